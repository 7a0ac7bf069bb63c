/*
 * Runs a real server over a temporary directory and checks, by HTTP, how the sender of a share
 * looks at, changes and revokes it with the token handed out at creation. Tests typically create a
 * share, read manage_token and code from the reply, then send the token to /share/manage/ as GET,
 * PATCH or DELETE while receivers use the code at /share/select/. A few tests also reach into the
 * running application to read a record, backdate an expiry or mint an admin token. A failed token
 * blocks the name it came from, so the order of requests and the choice of sender names matter
 * throughout.
 */
#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "services/share_events.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"
#include "support/test_server.hpp"
#include "support/webhook_receiver.hpp"
#include "utils/json.hpp"
#include "utils/sha256.hpp"
#include "utils/time_format.hpp"

namespace {

using support::Fields;
using utils::Json;

// GoogleTest builds this fixture anew for each test, so shares, settings and blocked senders do
// not carry over from one test to the next.
class ManageApiTest : public ::testing::Test {
protected:
    const support::TestClient& Client() const { return client_; }
    void Set(const Json& values) { server_.UpdateSettings(values); }

    // Every request names its sender, so a wrong token blocks only that name.
    static Fields From(const std::string& name, Fields extra = {}) {
        extra.push_back(support::TestServer::FromHeader(name));
        return extra;
    }
    // Goes through From, so the result holds both the Authorization header and the sender's name.
    // Tests that expect a refusal pass a name of their own.
    static Fields Bearer(const std::string& token, const std::string& from = "sender") {
        return From(from, {{"Authorization", "Bearer " + token}});
    }

    // A share made the way a route makes it: its details.
    Json ShareText(const std::string& style = "day", const std::string& value = "1") {
        auto r = Client().PostForm(
            "/share/text/", {{"text", "hello"}, {"expire_style", style}, {"expire_value", value}},
            From("sender"));
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
        // function that returns Json.
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json["detail"];
    }

    support::Reply Status(const std::string& token, const std::string& from = "sender") {
        return Client().Get("/share/manage/", Bearer(token, from));
    }
    // Sends the body just as given, so a test can change only the password, only the expiry, or
    // both, or send an incomplete body to see it refused.
    support::Reply Change(const std::string& token, const Json& body,
                          const std::string& from = "sender") {
        return Client().Send("PATCH", "/share/manage/", body.dump(),
                             Bearer(token, from, {{"Content-Type", "application/json"}}));
    }
    support::Reply Revoke(const std::string& token) {
        return Client().Send("DELETE", "/share/manage/", {}, Bearer(token));
    }
    support::Reply Pickup(const std::string& code, const std::string& from) {
        return Client().PostJson("/share/select/", {{"code", code}}, From(from));
    }

    // The sender has no default here, so a call with one or two arguments can only mean the
    // overload above; only a call that passes extra headers lands here.
    static Fields Bearer(const std::string& token, const std::string& from, Fields extra) {
        Fields fields = Bearer(token, from);
        fields.insert(fields.end(), extra.begin(), extra.end());
        return fields;
    }

    // The order of these three matters: the server starts on this directory and the client needs
    // the server's port. They are destroyed in reverse, so the server is gone before its
    // directory.
    support::TempDir root_;
    support::TestServer server_{root_.Path()};
    support::TestClient client_{server_.Port()};
};

TEST_F(ManageApiTest, EveryCreationRouteHandsOutATokenThatManagesThatShare) {
    // 100 bytes against a chunk size of 1024 make a single chunk, so index 0 is the whole upload.
    const std::string big(100, 'b');
    auto session = Client().PostJson(
        "/chunk/upload/init/",
        {{"file_name", "c.bin"}, {"chunk_size", 1024}, {"file_size", 100}, {"file_hash", "c"}});
    const std::string id = session.json["detail"]["upload_id"];
    ASSERT_EQ(Client()
                  .PostMultipart(fmt::format("/chunk/upload/chunk/{}/0", id), {},
                                 {{"chunk", "blob", big}})
                  .status,
              200);
    auto second = Client().PostJson(
        "/chunk/upload/init/",
        {{"file_name", "d.bin"}, {"chunk_size", 1024}, {"file_size", 3}, {"file_hash", "d"}});
    const std::string id2 = second.json["detail"]["upload_id"];
    ASSERT_EQ(Client()
                  .PostMultipart(fmt::format("/chunk/upload/chunk/{}/0", id2), {},
                                 {{"chunk", "blob", "ddd"}})
                  .status,
              200);
    // The same one-day expiry twice: form routes take the value as text, JSON routes as a number.
    const Fields expiry = {{"expire_style", "day"}, {"expire_value", "1"}};
    const Json day{{"expire_style", "day"}, {"expire_value", 1}};
    // The requests run while this table is being initialised, from top to bottom, so both uploads
    // must have their chunk in place before it. The kind follows the route and the number of
    // files: two files in one form make a bundle, and /share/bundle/ reports a bundle even for one
    // file.
    const struct {
        const char* route;
        support::Reply reply;
        const char* kind;
    } made[] = {
        {"text", Client().PostForm("/share/text/", {{"text", "t"}, expiry[0], expiry[1]}), "text"},
        {"file", Client().PostMultipart("/share/file/", expiry, {{"file", "a.txt", "a"}}), "file"},
        {"bundle",
         Client().PostMultipart("/share/file/", expiry,
                                {{"file", "a.txt", "a"}, {"file", "b.txt", "b"}}),
         "bundle"},
        {"chunked", Client().PostJson("/chunk/upload/complete/" + id, day), "file"},
        {"chunked bundle",
         Client().PostJson("/share/bundle/",
                           {{"expire_style", "day"},
                            {"expire_value", 1},
                            {"files", {{{"upload_id", id2}, {"path", "x/d.bin"}}}}}),
         "bundle"},
    };
    for (const auto& m : made) {
        SCOPED_TRACE(m.route);
        ASSERT_EQ(m.reply.status, 200) << m.reply.body;
        // A missing manage_token becomes an empty string, which the pattern below refuses with a
        // readable failure.
        const std::string token = m.reply.json["detail"].value("manage_token", "");
        // The form is a decimal id without a leading zero, a dot, then exactly 32 lower-case hex
        // digits.
        EXPECT_TRUE(std::regex_match(token, std::regex("[1-9][0-9]*\\.[0-9a-f]{32}"))) << token;
        auto status = Status(token);
        ASSERT_EQ(status.status, 200) << status.body;
        EXPECT_EQ(status.json["detail"]["code"], m.reply.json["detail"]["code"]);
        EXPECT_EQ(status.json["detail"]["kind"], m.kind);
    }
    // The record keeps only the hash of the token's secret.
    const std::string token = made[0].reply.json["detail"]["manage_token"];
    // The server runs in this process, so the stored record can be read directly and compared with
    // the token.
    auto share = server_.App().Records().Shares().FindByCode(
        made[0].reply.json["detail"]["code"].get<std::string>());
    ASSERT_TRUE(share);
    EXPECT_EQ(token.substr(0, token.find('.')), std::to_string(share->id));
    // Only the part after the dot is hashed. For a token "7.ab...", the id is 7 and the hash is
    // that of "ab...", without the id or the dot.
    EXPECT_EQ(share->manage_hash, utils::SHA256(token.substr(token.find('.') + 1)));
}

TEST_F(ManageApiTest, StatusShowsEachPickupAndWhatIsLeft) {
    const Json made = ShareText("count", "3");
    const std::string token = made["manage_token"];
    const auto before = utils::Now();
    ASSERT_EQ(Pickup(made["code"], "r1").status, 200);
    ASSERT_EQ(Pickup(made["code"], "r2").status, 200);
    auto status = Status(token);
    ASSERT_EQ(status.status, 200) << status.body;
    const Json& s = status.json["detail"];
    // Three allowed less two made leaves one.
    EXPECT_EQ(s["pickups_left"], 1);
    EXPECT_EQ(s["pickup_count"], 2);
    ASSERT_EQ(s["pickups"].size(), 2U);
    for (const Json& at : s["pickups"]) {
        auto when = utils::ParseDbTime(at.get<std::string>());
        ASSERT_TRUE(when) << at;
        // The two seconds leave room for a stored time that is coarser than the clock read above.
        EXPECT_GE(*when, before - std::chrono::seconds(2));
    }
    // Searches the raw body rather than one field, so an address under any key would be found.
    EXPECT_EQ(status.body.find("127.0.0"), std::string::npos) << "a receiver's address is shown";

    // Used up, it still answers its sender, who may give it more.
    ASSERT_EQ(Pickup(made["code"], "r3").status, 200);
    EXPECT_EQ(Status(token).json["detail"]["pickups_left"], 0);
    // The new count is what remains from now on: three pickups were already made, yet a count of 2
    // leaves 2.
    auto more = Change(token, {{"expire_style", "count"}, {"expire_value", 2}});
    ASSERT_EQ(more.status, 200) << more.body;
    EXPECT_EQ(more.json["detail"]["pickups_left"], 2);
    EXPECT_EQ(Pickup(made["code"], "r4").status, 200);
}

TEST_F(ManageApiTest, ExpiryChangesWithinTheCapsAndIsRefusedPastThem) {
    const std::string token = ShareText()["manage_token"];
    // Whole hours left, cut towards zero, so three days less a moment gives 71, not 72. An
    // unreadable time gives -1, which falls outside both ranges used here.
    const auto expiresIn = [&](const support::Reply& r) {
        auto at = utils::ParseDbTime(r.json["detail"]["expires_at"].get<std::string>());
        return at ? std::chrono::duration_cast<std::chrono::hours>(*at - utils::Now()).count() : -1;
    };
    auto longer = Change(token, {{"expire_style", "day"}, {"expire_value", 3}});
    ASSERT_EQ(longer.status, 200) << longer.body;
    EXPECT_NEAR(expiresIn(longer), 71, 2);
    // Null means no limit on pickups, as opposed to 0, which means used up.
    EXPECT_EQ(longer.json["detail"]["pickups_left"], nullptr);
    auto shorter = Change(token, {{"expire_style", "hour"}, {"expire_value", 2}});
    ASSERT_EQ(shorter.status, 200) << shorter.body;
    EXPECT_NEAR(expiresIn(shorter), 1, 1);

    // A request that breaks a site rule gets 403, one with missing or unusable values gets 400.
    // Eight days are 691200 seconds, above the cap of 604800. All rows act on the same share,
    // which was just set to two hours, so the last check of this test covers them too.
    const struct {
        const char* name;
        Json body;
        int status;
        std::string message;
    } refused[] = {
        {"past the seven days",
         {{"expire_style", "day"}, {"expire_value", 8}},
         403,
         "超过最长保存时间（604800 秒）"},
        {"a numeric code kept forever",
         {{"expire_style", "forever"}, {"expire_value", 1}},
         403,
         "数字取件码的分享不能设为永久保存"},
        {"a style not offered",
         {{"expire_style", "year"}, {"expire_value", 1}},
         403,
         "过期时间类型错误"},
        {"no time", {{"expire_style", "day"}, {"expire_value", 0}}, 400, "参数错误"},
        {"no style", {{"expire_value", 1}}, 400, "参数错误"},
    };
    for (const auto& r : refused) {
        auto reply = Change(token, r.body);
        EXPECT_EQ(reply.status, r.status) << r.name;
        EXPECT_EQ(reply.json["message"], r.message) << r.name;
    }
    // Two hours are 7200 seconds. The same request passed above and now fails only because the cap
    // has dropped to 3600.
    Set({{"max_save_seconds", 3600}});
    auto capped = Change(token, {{"expire_style", "hour"}, {"expire_value", 2}});
    EXPECT_EQ(capped.status, 403);
    EXPECT_EQ(capped.json["message"], "超过最长保存时间（3600 秒）");
    EXPECT_NEAR(expiresIn(Status(token)), 1, 1) << "a refused change changed the share";
}

TEST_F(ManageApiTest, ItsSenderSetsChangesAndRemovesThePassword) {
    const Json made = ShareText("count", "5");
    const std::string token = made["manage_token"];
    const std::string code = made["code"];
    // An empty password leaves the field out altogether, which is how a receiver who was not asked
    // yet would send it.
    const auto pickup = [&](const std::string& password, const std::string& from) {
        Json body{{"code", code}};
        if (!password.empty()) {
            body["password"] = password;
        }
        return Client().PostJson("/share/select/", body, From(from)).status;
    };
    auto set = Change(token, {{"password", "first-pass"}});
    ASSERT_EQ(set.status, 200) << set.body;
    // The status says only whether there is a password, as true or false, not what it is.
    EXPECT_EQ(set.json["detail"]["password"], true);
    EXPECT_EQ(set.json["detail"]["password_locked_until"], nullptr);
    // No password gives 401, a wrong one 403, so a receiver's page can tell asking from refusing.
    EXPECT_EQ(pickup("", "p1"), 401);
    EXPECT_EQ(pickup("first-pass", "p2"), 200);

    ASSERT_EQ(Change(token, {{"password", "second-pass"}}).status, 200);
    EXPECT_EQ(pickup("first-pass", "p3"), 403);
    EXPECT_EQ(pickup("second-pass", "p4"), 200);

    // Too short for the site, or taken away where the site asks for one: refused, nothing changed.
    EXPECT_EQ(Change(token, {{"password", "ab"}}).status, 403);
    Set({{"require_password", 1}});
    // An empty string asks for the password to be removed; leaving the field out would not.
    auto kept = Change(token, {{"password", ""}});
    EXPECT_EQ(kept.status, 403);
    EXPECT_EQ(kept.json["message"], "本站要求为分享设置提取密码");
    Set({{"require_password", 0}});
    // One request may change password and expiry together. Two of the five pickups are spent by
    // now, and the count of 9 replaces what was left instead of adding to it.
    auto removed =
        Change(token, {{"password", ""}, {"expire_style", "count"}, {"expire_value", 9}});
    ASSERT_EQ(removed.status, 200) << removed.body;
    EXPECT_EQ(removed.json["detail"]["password"], false);
    EXPECT_EQ(removed.json["detail"]["pickups_left"], 9);
    EXPECT_EQ(pickup("", "p5"), 200);
}

TEST_F(ManageApiTest, RevokingEndsTheShareAndEveryLinkHandedOut) {
    auto made =
        Client().PostMultipart("/share/file/", {{"expire_style", "day"}, {"expire_value", "1"}},
                               {{"file", "a.txt", "content"}});
    const std::string token = made.json["detail"]["manage_token"];
    const std::string code = made.json["detail"]["code"];
    auto picked = Pickup(code, "receiver");
    const std::string link = picked.json["detail"]["text"];
    // Fetched once while the share lives, so that the failure after the revocation can only come
    // from the revocation.
    ASSERT_EQ(Client().Get(link, From("receiver")).body, "content");

    auto revoked = Revoke(token);
    ASSERT_EQ(revoked.status, 200) << revoked.body;
    EXPECT_NE(Client().Get(link, From("receiver2")).status, 200);
    EXPECT_EQ(Pickup(code, "receiver3").status, 404);
    // A fresh name for each try: the 401 blocks sender2, and a second request under that name
    // would get 423 instead of the 401 expected below.
    EXPECT_EQ(Status(token, "sender2").status, 401) << "a revoked share's token still works";
    EXPECT_EQ(Change(token, {{"expire_style", "day"}, {"expire_value", 1}}, "sender3").status, 401);
}

TEST_F(ManageApiTest, WrongTokensAre401AndCountAgainstTheAddress) {
    const std::string token = ShareText()["manage_token"];
    const std::string other = ShareText()["manage_token"];
    const std::string expired = ShareText("minute", "1")["manage_token"];
    const uint64_t expiredId = std::stoull(expired.substr(0, expired.find('.')));
    // Moves the expiry a minute into the past instead of waiting for the share to run out.
    ASSERT_TRUE(*server_.App().Records().Shares().SetExpiry(
        expiredId, utils::Now() - std::chrono::minutes(1), -1));
    const std::string otherSecret = other.substr(other.find('.') + 1);

    // Each row has its own sender, since a second failure under one name would answer 423. The row
    // with another share's secret joins two genuine halves: from "4.aaa" and "5.bbb" it makes
    // "4.bbb", which must not open share 4.
    const struct {
        const char* name;
        Fields headers;
    } wrong[] = {
        {"no header", From("g1")},
        {"not a bearer", From("g2", {{"Authorization", "Basic " + token}})},
        {"malformed", Bearer("xyz", "g3")},
        {"upper case", Bearer(std::to_string(expiredId) + "." + std::string(32, 'A'), "g4")},
        {"unknown", Bearer("999999." + std::string(32, 'a'), "g5")},
        {"another share's secret",
         Bearer(token.substr(0, token.find('.') + 1) + otherSecret, "g7")},
        {"no id", Bearer(otherSecret, "g8")},
        {"expired share", Bearer(expired, "g6")},
    };
    for (const auto& w : wrong) {
        auto r = Client().Get("/share/manage/", w.headers);
        EXPECT_EQ(r.status, 401) << w.name;
        // The message is the same in every row, so the reply does not tell an unknown id from a
        // wrong secret or an expired share.
        EXPECT_EQ(r.json["message"], "管理令牌无效") << w.name;
    }
    // One wrong try blocks the address (errorCount is 1), the right token included.
    EXPECT_EQ(Status(token, "g5").status, 423);
    // The same token works under a fresh name, so the block lies on the sender and not on the
    // share.
    EXPECT_EQ(Status(token, "fresh").json["detail"]["code"].is_string(), true);
    EXPECT_NE(Status(other, "fresh2").json["detail"]["code"],
              Status(token, "fresh3").json["detail"]["code"]);
}

// A change and a revocation at once, or a change while receivers pick up, lose no update, and
// nothing is handed out once the revocation has answered.
TEST_F(ManageApiTest, ChangesRevocationsAndPickupsRacingLoseNothing) {
    // The pickups refused after a revocation are failures; none of them may wait on the budget.
    Set({{"guess_budget", 1000000}});
    for (int round = 0; round < 5; ++round) {
        // Four receivers make at most 120 pickups in a round, well under both 1000 and the 500 set
        // by the changes, so the limit itself refuses none of them.
        const Json made = ShareText("count", "1000");
        const std::string token = made["manage_token"];
        const std::string code = made["code"];
        std::atomic<int> pickedUp{0};
        std::vector<std::thread> receivers;
        for (int i = 0; i < 4; ++i) {
            receivers.emplace_back([&, i] {
                // Each thread has its own client, so the threads share little more than the
                // counters and the server.
                support::TestClient client(server_.Port());
                for (int n = 0; n < 30; ++n) {
                    auto r = client.PostJson("/share/select/", {{"code", code}},
                                             From(fmt::format("r{}-{}-{}", round, i, n)));
                    if (r.status == 200) {
                        ++pickedUp;
                    }
                }
            });
        }
        std::thread changer([&] {
            support::TestClient client(server_.Port());
            for (int n = 0; n < 5; ++n) {
                client.Send(
                    "PATCH", "/share/manage/",
                    Json{{"expire_style", "count"}, {"expire_value", 500}}.dump(),
                    Bearer(token, fmt::format("c{}", n), {{"Content-Type", "application/json"}}));
            }
        });
        changer.join();
        for (auto& t : receivers) {
            t.join();
        }
        // Every pickup was counted, however the changes fell between them.
        auto after = Status(token, fmt::format("t{}", round));
        // A change that wrote back a record read before a pickup would undo that pickup's count
        // and leave this number below the successes seen by the receivers.
        EXPECT_EQ(after.json["detail"]["pickup_count"], pickedUp.load());

        std::atomic<bool> revoked{false};
        std::atomic<int> afterRevoke{0};
        std::thread late([&] {
            support::TestClient client(server_.Port());
            for (int n = 0; n < 60; ++n) {
                // Read before the request goes out. If it is true, the revocation had answered
                // before this pickup began, so a 200 is a failure. Read afterwards, it would also
                // blame pickups that were under way when the revocation came.
                const bool wasRevoked = revoked;
                auto r = client.PostJson("/share/select/", {{"code", code}},
                                         From(fmt::format("l{}-{}", round, n)));
                if (wasRevoked && r.status == 200) {
                    ++afterRevoke;
                }
            }
        });
        // Its reply is not checked, as the change may rightly land before or after the revocation.
        // What counts is the state once both are done.
        std::thread lateChange([&] {
            support::TestClient client(server_.Port());
            client.Send(
                "PATCH", "/share/manage/",
                Json{{"expire_style", "count"}, {"expire_value", 9}}.dump(),
                Bearer(token, fmt::format("lc{}", round), {{"Content-Type", "application/json"}}));
        });
        ASSERT_EQ(Revoke(token).status, 200);
        // Set only once the reply to the revocation has arrived, which is the moment from which no
        // pickup may succeed.
        revoked = true;
        late.join();
        lateChange.join();
        EXPECT_EQ(afterRevoke, 0) << "a pickup succeeded after the revocation answered";
        EXPECT_EQ(Status(token, fmt::format("u{}", round)).status, 401)
            << "a change racing the revocation brought the share back";
    }
}

TEST_F(ManageApiTest, TheWebhookHearsOfCreationPickupAndRevocation) {
    support::WebhookReceiver receiver;
    // Set before the share is made, so that its creation is already reported.
    Set({{"webhook_url", receiver.Url()}});
    const Json made = ShareText();
    ASSERT_EQ(Pickup(made["code"], "receiver").status, 200);
    ASSERT_EQ(Revoke(made["manage_token"]).status, 200);
    const auto got = receiver.WaitFor(3);
    ASSERT_EQ(got.size(), 3U);
    const std::string secret = server_.App().Settings().GetString("webhook_secret");
    std::vector<std::string> names;
    for (const auto& event : got) {
        // The signature is recomputed over the body exactly as received; parsing and writing the
        // JSON again could change its bytes.
        EXPECT_EQ(event.headers.at("x-quillet-signature"),
                  services::ShareEvents::Signature(secret, event.body));
        names.push_back(Json::parse(event.body)["event"]);
    }
    // Compares the order as well as the names: events must arrive in the order in which things
    // happened.
    EXPECT_EQ(names, (std::vector<std::string>{"created", "picked_up", "revoked"}));
}

TEST_F(ManageApiTest, AWebhookAddressOtherThanHttpIsRefused) {
    const std::string admin = server_.App().AdminTokens().CreateToken({{"is_admin", true}}, 60);
    // The last address does use http, but it carries a user name before the host and is refused as
    // well.
    for (const std::string url : {"file:///tmp/x", "gopher://127.0.0.1:70/", "http://u@h/"}) {
        auto r = Client().Send(
            "PATCH", "/admin/config/update", Json{{"webhook_url", url}}.dump(),
            {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + admin}});
        EXPECT_EQ(r.status, 400) << url;
        EXPECT_EQ(r.json["message"], "Webhook 地址无效，只能是 http(s) 地址") << url;
    }
    // Checks the stored setting too, since a 400 alone would not show that the address was left
    // out.
    EXPECT_EQ(server_.App().Settings().GetString("webhook_url"), "");
}

}  // namespace
