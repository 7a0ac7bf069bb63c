#include "handlers/share_handler.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "services/service_fixture.hpp"
#include "support/await.hpp"

namespace {

TEST(ShareHandler, UrlEncodeKeepsOnlyAttributeCharacters) {
    struct Case {
        std::string name;
        std::string want;
    };
    const Case cases[] = {
        {"a b.txt", "a%20b.txt"},
        {"报告.pdf", "%E6%8A%A5%E5%91%8A.pdf"},
        {"AZaz09!#$&+-.^_`|~", "AZaz09!#$&+-.^_`|~"},
        {"a\r\nSet-Cookie: x", "a%0D%0ASet-Cookie%3A%20x"},
        {"q\"u'o;t,e%", "q%22u%27o%3Bt%2Ce%25"},
        {"x/y\\z", "x%2Fy%5Cz"},
        {std::string("n\0l", 3), "n%00l"},
        {"bad\xff", "bad%EF%BF%BD"},         // a byte outside UTF-8
        {"\xe6\x8a", "%EF%BF%BD%EF%BF%BD"},  // a cut sequence: one replacement per byte
        {"\xc0\xaf", "%EF%BF%BD%EF%BF%BD"},  // overlong form of "/"
        {"\xed\xa0\x80", "%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // a surrogate
        {"\xf0\x9f\x98\x80", "%F0%9F%98%80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(handlers::urlEncode(c.name), c.want);
    }
}

class ShareHandlerTest : public testing_support::ServiceFixture {
protected:
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
    services::UploadSessions uploads_{*db_};
    services::ChunkService chunks_{*db_, *settings_, Files(), uploads_};
    utils::JWTUtil adminTokens_{secret_.AdminJwt(settings_->GetString("admin_token"))};
    handlers::Limiters limiters_{[this] { return now_; }, nullptr};
    http::Workers workers_{2};
    services::SharePasswords passwords_{1};
    handlers::ShareHandler handler_{handlers::Deps{*settings_, paths_, *db_, adminTokens_,
                                                   Storage(), Files(), chunks_, limiters_, workers_,
                                                   passwords_}};

    // A retrieval from its own address, so only the budget across all addresses can slow it.
    http::Response Get(const std::string& target) {
        return GetFrom(fmt::format("203.0.113.{}", ++sender_), target);
    }
    http::Response GetFrom(const std::string& peer, const std::string& target) {
        http::Request req;
        req.peer = peer;
        req.rawQuery = target;
        return support::Await(target.starts_with("key=") ? handler_.DownloadFile(req)
                                                         : handler_.GetCodeFile(req));
    }

private:
    int sender_ = 0;
};

TEST_F(ShareHandlerTest, FailuresPastTheGuessBudgetWaitAndRightCodesNever) {
    using std::chrono::milliseconds;
    Set("guess_budget", 3);
    const std::string code = (*support::Await(Files().ShareText("hello", 1, "forever")))["code"];
    for (int i = 0; i < 3; ++i) {
        const http::Response miss = Get("code=00000");
        EXPECT_EQ(miss.status, 404);
        EXPECT_EQ(miss.delay, milliseconds(0));
    }
    EXPECT_EQ(Get("code=00000").delay, milliseconds(1000));  // one past a budget of three
    const http::Response hit = Get("code=" + code);
    EXPECT_EQ(hit.status, 200);
    EXPECT_EQ(hit.delay, milliseconds(0));
    const http::Response badKey = Get("key=0&code=" + code);  // download keys are guesses too
    EXPECT_EQ(badKey.status, 403);
    EXPECT_EQ(badKey.delay, milliseconds(2000));
    EXPECT_EQ(Get("code=" + code).delay, milliseconds(0));

    Set("guess_budget", 0);
    EXPECT_EQ(Get("code=00000").delay, milliseconds(0));

    // The count is of the last minute only.
    Set("guess_budget", 3);
    now_ += std::chrono::seconds(60);
    EXPECT_EQ(Get("code=00000").delay, milliseconds(0));
}

// A flood that keeps every seat waiting is refused before its guesses are looked up, so a refusal
// costs nothing and tells nothing; the seats come back as the waits end.
TEST_F(ShareHandlerTest, PastTheSeatsEveryGuessIsRefusedAtOnce) {
    Set("guess_budget", 1);
    const std::string code = (*support::Await(Files().ShareText("hello", 1, "forever")))["code"];
    // Each from a network of its own, so only the seats can refuse them; the first is within the
    // budget and waits for nothing.
    for (int64_t i = 0; i <= utils::GuessBudget::kMaxSeats; ++i) {
        const http::Response miss = GetFrom(fmt::format("198.51.{}.1", i), "code=00000");
        ASSERT_EQ(miss.status, 404) << i;
    }
    for (const std::string& target :
         std::vector<std::string>{"code=00000", "code=" + code, "key=0&code=" + code}) {
        SCOPED_TRACE(target);
        const http::Response refused = GetFrom("192.0.2.1", target);
        EXPECT_EQ(refused.status, 423);
        EXPECT_EQ(refused.delay, std::chrono::milliseconds(0));
        EXPECT_EQ(refused.headers.Get("Retry-After"), "3");
    }
    now_ += utils::GuessBudget::kMaxWait;
    EXPECT_EQ(GetFrom("192.0.2.1", "code=" + code).status, 200);
    // The refusals were not counted against the sender.
    EXPECT_EQ(GetFrom("192.0.2.1", "code=00000").status, 404);
}

// Twenty failures from one network block it, whichever of its addresses they came from; other
// networks go on.
TEST_F(ShareHandlerTest, ANetworkIsBlockedAfterTwentyFailuresFromItsAddresses) {
    struct Case {
        const char* name;
        std::string (*address)(int);  // the i-th address of the network
        const char* neighbour;        // just outside it
    };
    const Case cases[] = {
        {"IPv4 /24", [](int i) { return fmt::format("192.0.2.{}", i + 1); }, "192.0.3.1"},
        {"IPv6 /48", [](int i) { return fmt::format("2001:db8:7:{:x}::1", i * 3000); },
         "2001:db8:8::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(GetFrom(c.address(i), "code=00000").status, 404) << i;
            now_ += std::chrono::seconds(2);  // a chain of failures less than a minute apart
        }
        const http::Response refused = GetFrom(c.address(20), "code=00000");
        EXPECT_EQ(refused.status, 423);
        EXPECT_EQ(refused.headers.Get("Retry-After"), "58");
        EXPECT_EQ(GetFrom(c.neighbour, "code=00000").status, 404);
        now_ += std::chrono::seconds(58);
        EXPECT_EQ(GetFrom(c.address(21), "code=00000").status, 404);
        now_ += std::chrono::minutes(2);  // past every block of this case
    }
}

}  // namespace
