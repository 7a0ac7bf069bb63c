#include "services/share_events.hpp"

#include <gtest/gtest.h>

#include "services/service_fixture.hpp"
#include "support/webhook_receiver.hpp"
#include "utils/json.hpp"

namespace {

using namespace std::chrono_literals;
using services::ShareEvent;
using services::ShareEvents;

class ShareEventsTest : public testing_support::ServiceFixture {
protected:
    models::FileCodes Share() {
        models::FileCodes share;
        share.code = "48213";
        share.text = "secret text";
        share.created_at = utils::Now();
        return share;
    }
    ShareEvents::Options Quick() {
        return {.queueLimit = 100, .attempts = 4, .firstPause = 10ms, .timeout = 2000ms};
    }
};

TEST_F(ShareEventsTest, AnEventIsSignedAndNamesTheShareOnlyByAKeyedHash) {
    support::WebhookReceiver receiver;
    Set("webhook_url", receiver.Url());
    ShareEvents events(*settings_, Quick());
    events.Post(ShareEvent::kPickedUp, Share(), 3);
    const auto got = receiver.WaitFor(1);
    ASSERT_EQ(got.size(), 1U);
    const std::string secret = settings_->GetString("webhook_secret");
    EXPECT_EQ(secret.size(), 64U) << "a signing key is drawn at start";
    EXPECT_EQ(got[0].headers.at("x-quillet-signature"),
              ShareEvents::Signature(secret, got[0].body));
    EXPECT_EQ(got[0].headers.at("x-quillet-event"), "picked_up");
    const utils::Json body = utils::Json::parse(got[0].body);
    EXPECT_EQ(body["event"], "picked_up");
    EXPECT_EQ(body["kind"], "text");
    EXPECT_EQ(body["pickups"], 3);
    EXPECT_EQ(got[0].body.find("48213"), std::string::npos) << "the code went out";
    EXPECT_EQ(got[0].body.find("secret text"), std::string::npos) << "the text went out";
    EXPECT_EQ(body["code_hash"].get<std::string>().size(), 64U);
}

TEST_F(ShareEventsTest, AFailedDeliveryIsTriedAgainUntilItIsTaken) {
    support::WebhookReceiver receiver({500, 503, 200});
    Set("webhook_url", receiver.Url());
    ShareEvents events(*settings_, Quick());
    events.Post(ShareEvent::kCreated, Share(), 0);
    const auto got = receiver.WaitFor(3);
    ASSERT_EQ(got.size(), 3U);
    EXPECT_EQ(got[0].body, got[2].body) << "a retry sends the same event";
    for (int i = 0; i < 100 && events.Totals().sent == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(events.Totals().sent, 1U);
    EXPECT_EQ(events.Totals().retried, 2U);
}

TEST_F(ShareEventsTest, AWebhookThatNeverAnswersFillsABoundedQueueAndTheRestIsDropped) {
    support::WebhookReceiver receiver({0});
    Set("webhook_url", receiver.Url());
    ShareEvents events(*settings_,
                       {.queueLimit = 3, .attempts = 1, .firstPause = 10ms, .timeout = 300ms});
    for (int i = 0; i < 50; ++i) {
        events.Post(ShareEvent::kCreated, Share(), 0);
    }
    // At most the one being sent and the three waiting got in; the others were dropped at once.
    EXPECT_GE(events.Totals().dropped, 46U);
    receiver.WaitFor(1);
}

TEST_F(ShareEventsTest, NothingIsQueuedWithoutAWebhook) {
    ShareEvents events(*settings_, Quick());
    events.Post(ShareEvent::kCreated, Share(), 0);
    const auto totals = events.Totals();
    EXPECT_EQ(totals.sent + totals.dropped + totals.retried, 0U);
}

TEST(ShareEventsUrl, OnlyHttpAddressesWithAHostAndNoUserAreAccepted) {
    const struct {
        const char* url;
        bool valid;
    } cases[] = {
        {"http://ntfy.example/quillet", true},  {"https://hooks.example:8443/a/b?x=1", true},
        {"http://127.0.0.1:9/hook", true},      {"file:///etc/passwd", false},
        {"gopher://127.0.0.1:6379/_x", false},  {"ftp://example.org/", false},
        {"http://user:pw@example.org/", false}, {"http:///nohost", false},
        {"http://example.org/a b", false},      {"example.org/hook", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShareEvents::UrlIsValid(c.url), c.valid) << c.url;
    }
}

}  // namespace
