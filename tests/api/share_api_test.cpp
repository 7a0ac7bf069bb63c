#include <atomic>
#include <csignal>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "config/server_secret.hpp"
#include "models/file_codes.hpp"
#include "models/pg_db.hpp"
#include "models/pg_records.hpp"
#include "storage/store.hpp"
#include "support/pg_test_schema.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"
#include "support/test_server.hpp"
#include "utils/json.hpp"
#include "utils/messages.hpp"
#include "utils/time_format.hpp"

namespace {

namespace fs = std::filesystem;
using support::Fields;

// The service on a free port with its own folder and a limiter clock the test moves by hand.
class ShareApiTest : public ::testing::Test {
protected:
    void Advance(int64_t seconds) { clockSeconds_ += seconds; }
    void Set(const char* key, const utils::Json& value) { server_.UpdateSettings({{key, value}}); }
    support::TestClient& Client() { return client_; }

    // Every request names its sender, so each test controls which limiter records it touches.
    static Fields From(const std::string& ip, Fields extra = {}) {
        extra.push_back(support::TestServer::FromHeader(ip));
        return extra;
    }

    std::string ShareText(const std::string& text, const std::string& style = "day",
                          const std::string& value = "1", const std::string& ip = "sender") {
        auto r = Client().PostForm(
            "/share/text/", {{"text", text}, {"expire_style", style}, {"expire_value", value}},
            From(ip));
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json["detail"]["code"].get<std::string>();
    }

    std::string ShareFile(const std::string& name, const std::string& content,
                          const std::string& style = "day", const std::string& value = "1") {
        auto r = Client().PostMultipart("/share/file/",
                                        {{"expire_style", style}, {"expire_value", value}},
                                        {{"file", name, content}}, From("sender"));
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json["detail"]["name"], name);
        return r.json["detail"]["code"].get<std::string>();
    }

    // A miss locks ip for a minute of the limiter clock, and later calls with it then get 423
    // whatever the code. Tests therefore switch to a new name after an expected 404.
    support::Reply Select(const std::string& code, const std::string& ip) {
        return Client().PostJson("/share/select/", {{"code", code}}, From(ip));
    }

    int64_t Count() { return app_.Records().Shares().Totals().count; }

    std::string AdminToken() { return app_.AdminTokens().CreateToken({{"is_admin", true}}, 60); }

    support::TempDir root_;
    std::atomic<int64_t> clockSeconds_{1'000'000};
    support::TestServer server_{root_.Path(), {}, {}, [this] {
                                    return std::chrono::steady_clock::time_point(
                                        std::chrono::seconds(clockSeconds_.load()));
                                }};
    app::App& app_ = server_.App();
    support::TestClient client_{server_.Port()};
};

TEST_F(ShareApiTest, TextSharedByOneClientIsReadByAnother) {
    const std::string code = ShareText("hello <b> & 你好");
    EXPECT_TRUE(std::regex_match(code, std::regex("[1-9][0-9]{4}")));

    const auto record = app_.Records().Shares().FindByCode(code);
    ASSERT_TRUE(record && record->expired_at);
    auto picked = Select(code, "receiver");
    ASSERT_EQ(picked.status, 200) << picked.body;
    EXPECT_EQ(picked.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(picked.json, (utils::Json{{"code", 200},
                                        {"message", "ok"},
                                        {"detail",
                                         {{"code", code},
                                          {"expires_at", utils::FormatRfc3339(*record->expired_at)},
                                          {"name", "Text"},
                                          {"pickups_left", nullptr},
                                          {"size", 18},
                                          {"text", "hello <b> & 你好"}}}}));
    EXPECT_NE(picked.body.find(R"(\u003cb\u003e \u0026)"), std::string::npos) << picked.body;
    // Byte for byte as every reply is written: members in name order, the same escapes.
    EXPECT_EQ(picked.body, utils::WriteJson(picked.json));

    // The direct retrieval answers the text itself.
    auto direct = Client().Get("/share/select/?code=" + code, From("receiver"));
    ASSERT_EQ(direct.status, 200);
    EXPECT_EQ(direct.json["detail"], "hello <b> & 你好");

    const std::string forever = ShareText("kept", "forever");
    EXPECT_TRUE(std::regex_match(forever, std::regex("[A-Z0-9]{5}")));
    EXPECT_EQ(Select(forever, "receiver").json["detail"]["expires_at"], nullptr);
}

// The receiver learns how many pickups are left after its own, so a page can warn at the last.
TEST_F(ShareApiTest, ASelectionTellsThePickupsLeftAfterIt) {
    const std::string code = ShareText("twice", "count", "2");
    EXPECT_EQ(Select(code, "receiver").json["detail"]["pickups_left"], 1);
    EXPECT_EQ(Select(code, "receiver").json["detail"]["pickups_left"], 0);
    EXPECT_EQ(Select(code, "receiver").status, 404);
}

// Whichever database keeps the records, a text comes back as its bytes were sent (the reply
// writes them as every reply writes text), and one past the limit is refused the same way.
TEST_F(ShareApiTest, TextsOfAnyBytesComeBackAsSentOrAreRefusedAlike) {
    const std::vector<std::string> kept = {
        std::string("nul\0in\0the middle\0", 19), "cut \xe4\xb8 and stray \xff\xfe bytes",
        "\xf4\x8f\xbc\x80 the first of the private plane's last 256",
        std::string(227328, '\x80'),  // the longest text, none of it UTF-8
    };
    for (const std::string& text : kept) {
        SCOPED_TRACE(text.substr(0, 24));
        const std::string code = ShareText(text);
        auto picked = Select(code, "receiver");
        ASSERT_EQ(picked.status, 200);
        std::string written;
        utils::AppendJsonString(written, text);
        EXPECT_NE(picked.body.find("\"text\":" + written + "}"), std::string::npos);
        EXPECT_EQ(picked.json["detail"]["size"], text.size());
    }
    auto tooLong =
        Client().PostForm("/share/text/", {{"text", std::string(227329, '\0')}}, From("sender"));
    EXPECT_EQ(tooLong.status, 403);
    EXPECT_EQ(tooLong.json["message"], utils::msg::kTextTooLong);
}

// A database whose connections all went away (a restart, a fail-over) costs the request that meets
// it a 503 that says so, and the request after it succeeds on a fresh connection.
TEST_F(ShareApiTest, ADatabaseThatWentAwayAnswers503ThenServesAgain) {
    if (!support::TestServer::RecordsInPostgres() || support::TestServer::Clustered()) {
        GTEST_SKIP() << "one instance over PostgreSQL";
    }
    auto& records = dynamic_cast<models::PgRecords&>(server_.App().Records());
    auto named = records.Db().Query("SELECT current_setting('application_name')", {});
    ASSERT_TRUE(named && !named->empty()) << (named ? "no row" : named.error().message);
    const models::Params name{named->front()[0]};
    auto admin = models::PgDb::Open(support::PgTestUrl(), 1);
    ASSERT_TRUE(admin) << admin.error().message;
    const auto endConnections = [&] {
        const std::string ours = "FROM pg_stat_activity WHERE application_name = $1";
        ASSERT_TRUE((*admin)->Query("SELECT pg_terminate_backend(pid) " + ours, name));
        for (auto left = (*admin)->Query("SELECT count(*) " + ours, name);
             left && models::IntFrom(left->front()[0]) > 0;
             left = (*admin)->Query("SELECT count(*) " + ours, name)) {
            std::this_thread::yield();  // ending a backend is asked for, not waited for
        }
    };
    const std::string code = ShareText("kept", "forever");

    endConnections();
    auto failed = Client().PostForm("/share/text/", {{"text", "t"}}, From("sender"));
    EXPECT_EQ(failed.status, 503) << failed.body;
    EXPECT_EQ(failed.json["message"], utils::msg::kDbUnavailable);
    const std::string after = ShareText("after");

    endConnections();
    auto unselected = Client().PostJson("/share/select/", {{"code", code}}, From("receiver"));
    EXPECT_EQ(unselected.status, 503) << unselected.body;
    EXPECT_EQ(unselected.json["message"], utils::msg::kDbUnavailable);
    EXPECT_EQ(Select(code, "receiver").json["detail"]["text"], "kept");
    EXPECT_EQ(Select(after, "receiver").json["detail"]["text"], "after");
}

TEST_F(ShareApiTest, FileTravelsByLinkWithItsName) {
    // Stored names are cleaned; the download name is whatever prefix and suffix the record holds,
    // so the cases set them directly, as an administrator's edit can.
    struct Case {
        std::string prefix, suffix;
        std::string disposition;
    };
    const Case cases[] = {
        {"a b", ".txt", "attachment; filename*=UTF-8''a%20b.txt"},
        {"报告", ".pdf", "attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf"},
        {"x\r\nSet-Cookie: 1;\"y%", ".bin",
         "attachment; filename*=UTF-8''x%0D%0ASet-Cookie%3A%201%3B%22y%25.bin"},
    };
    std::string content;
    for (int i = 0; i < 70000; ++i) {
        content += static_cast<char>(i * 7 % 256);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.disposition);
        const std::string code = ShareFile("报告 v1.pdf", content);
        auto share = app_.Records().Shares().FindByCode(code);
        share->prefix = c.prefix;
        share->suffix = c.suffix;
        ASSERT_FALSE(app_.Records().Shares().Save(*share));
        auto picked = Select(code, "receiver");
        ASSERT_EQ(picked.status, 200) << picked.body;
        EXPECT_EQ(picked.json["detail"]["size"], content.size());
        EXPECT_EQ(picked.json["detail"]["name"], c.prefix + c.suffix);
        const std::string link = picked.json["detail"]["text"];
        ASSERT_TRUE(
            std::regex_match(link, std::regex("/share/download\\?key=[0-9a-f]{64}&code=" + code)));

        auto download = Client().Get(link, From("receiver"));
        ASSERT_EQ(download.status, 200) << download.body;
        EXPECT_EQ(download.body, content);
        EXPECT_EQ(download.Header("Content-Disposition"), c.disposition);
        EXPECT_EQ(download.Header("Content-Type"), "application/octet-stream");
        EXPECT_EQ(download.Header("Content-Length"), std::to_string(content.size()));
        EXPECT_EQ(download.Header("Set-Cookie"), "");

        // Resumed downloads get the rest; a range beyond the end is refused.
        auto tail = Client().Get(link, From("receiver", {{"Range", "bytes=69990-"}}));
        ASSERT_EQ(tail.status, 206);
        EXPECT_EQ(tail.body, content.substr(69990));
        EXPECT_EQ(tail.Header("Content-Range"), "bytes 69990-69999/70000");
        EXPECT_EQ(Client().Get(link, From("receiver", {{"Range", "bytes=90000-"}})).status, 416);
    }
}

TEST_F(ShareApiTest, CountedShareIsHandedOutOnceUnderConcurrency) {
    for (const bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "GET /share/select/" : "POST /share/select/");
        const std::string code = direct ? ShareFile("once.bin", "payload", "count", "1")
                                        : ShareText("once", "count", "1");
        std::atomic<int> served{0};
        std::atomic<int> missing{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 20; ++i) {
            threads.emplace_back([&, i] {
                const std::string ip = fmt::format("10.9.{}.{}", direct, i);
                auto r = direct ? Client().Get("/share/select/?code=" + code, From(ip))
                                : Select(code, ip);
                (r.status == 200 ? served : missing).fetch_add(1);
                if (r.status == 200 && direct) {
                    EXPECT_EQ(r.body, "payload");
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        EXPECT_EQ(served.load(), 1);
        EXPECT_EQ(missing.load(), 19);
        auto share = app_.Records().Shares().FindByCode(code);
        ASSERT_TRUE(share);
        EXPECT_EQ(share->used_count, 1);
        EXPECT_EQ(share->expired_count, 0);
    }
}

TEST_F(ShareApiTest, ServiceRefusalsAnswer403AndStoreNothing) {
    Set("uploadSize", 1500000);
    Set("expireStyle", utils::Json::array({"day", "hour", "minute", "count"}));
    struct Case {
        const char* name;
        bool file;
        std::string content;
        std::string style;
        std::string value;
        std::string message;
    };
    const Case cases[] = {
        {"text too long", false, std::string(227329, 'a'), "day", "1", "内容过多,建议采用文件形式"},
        {"text beyond ceiling", false, "x", "day", "8", "限制最长时间为 7天，可换用其他方式"},
        {"file beyond ceiling", true, "x", "minute", "10081", "限制最长时间为 7天，可换用其他方式"},
        {"file too large", true, std::string(1500001, 'x'), "nonsense", "1",
         "大小超过限制,最大为1.43 MB"},
        {"style not listed", true, "x", "forever", "1", "过期时间类型错误"},
        {"huge value", true, "x", "day", "99999999999999999999",
         "限制最长时间为 7天，可换用其他方式"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Fields fields = {{"expire_style", c.style}, {"expire_value", c.value}};
        auto r =
            c.file ? Client().PostMultipart("/share/file/", fields, {{"file", "a.txt", c.content}},
                                            From("refused"))
                   : Client().PostForm("/share/text/", {{"text", c.content}, fields[0], fields[1]},
                                       From("refused"));
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.json, (utils::Json{{"code", 403}, {"message", c.message}}));
    }
    EXPECT_EQ(Count(), 0);
    if (!support::TestServer::Clustered()) {  // behind the proxy, files go to the object store
        EXPECT_FALSE(fs::exists(app_.Paths().data / "share"));
    }

    // A text may still use forever; at the limits both are accepted.
    ShareText("x", "forever");
    ShareText(std::string(227328, 'a'));
    ShareFile("max.bin", std::string(1500000, 'x'));
}

TEST_F(ShareApiTest, FormDefaultsAndOddInput) {
    // No style: a one-day share. A value that is not a number: zero days, expired at once.
    auto defaults = Client().PostForm("/share/text/", {{"text", "plain"}}, From("odd"));
    ASSERT_EQ(defaults.status, 200);
    auto share =
        app_.Records().Shares().FindByCode(defaults.json["detail"]["code"].get<std::string>());
    ASSERT_TRUE(share && share->expired_at);
    EXPECT_GT(*share->expired_at, utils::Now() + std::chrono::hours(23));

    const std::string stale = ShareText("stale", "day", "abc", "odd");
    EXPECT_EQ(Select(stale, "odd-reader").status, 404);

    // No text at all makes a share without text, which reads as a file that is not there.
    auto empty = Client().Send("POST", "/share/text/", "", From("odd"));
    ASSERT_EQ(empty.status, 200) << empty.body;
    auto picked = Select(empty.json["detail"]["code"], "odd-reader-2");
    ASSERT_EQ(picked.status, 200);
    auto download = Client().Get(picked.json["detail"]["text"], From("odd-reader-2"));
    EXPECT_EQ(download.status, 404);
    EXPECT_EQ(download.json["message"], "文件不存在");

    // A file request without a file part.
    for (const auto& r :
         {Client().PostForm("/share/file/", {{"expire_style", "day"}}, From("odd")),
          Client().PostMultipart("/share/file/", {}, {{"other", "a.txt", "x"}}, From("odd")),
          Client().PostMultipart("/share/file/", {}, {{"file", "", "x"}}, From("odd"))}) {
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.json, (utils::Json{{"code", 400}, {"message", "未找到文件"}}));
    }
}

TEST_F(ShareApiTest, OneFailedGuessBlocksEveryRetrievalForAMinute) {
    const std::string code = ShareText("secret");
    auto missed = Select("00000", "guesser");
    EXPECT_EQ(missed.status, 404);
    EXPECT_EQ(missed.json, (utils::Json{{"code", 404}, {"message", "文件不存在"}}));

    // Instances sharing their limiters through a database measure the minute with the database's
    // clock plus the test's shift, a few milliseconds off the test clock, so the checks keep a
    // second away from its end.
    const utils::Json locked = {{"code", 423}, {"message", "请求次数过多，请稍后再试"}};
    // Tries the three retrieval routes with a code that exists, so the lock alone explains the
    // refusals. Refused tries must not restart the minute: after the first round and 58 s, 60 - 58
    // = 2 s remain.
    auto expectLocked = [&](const char* when, int retryAfter) {
        SCOPED_TRACE(when);
        auto refused = Select(code, "guesser");
        EXPECT_EQ(refused.json, locked);
        // With the leading "0" a missing header becomes "0" and fails the comparison, where
        // std::stoi on an empty string would throw.
        EXPECT_NEAR(std::stoi("0" + refused.Header("Retry-After")), retryAfter, 1);
        EXPECT_EQ(Client().Get("/share/select/?code=" + code, From("guesser")).json, locked);
        // The key is wrong as well, which would give 403; 423 shows that the lock is looked at
        // first.
        EXPECT_EQ(Client().Get("/share/download?key=x&code=" + code, From("guesser")).status, 423);
    };
    expectLocked("right after", 60);
    Advance(58);
    expectLocked("58 s later", 2);
    EXPECT_EQ(Select(code, "someone else").status, 200);

    // 58 + 3 = 61 s since the miss, one past the minute.
    Advance(3);
    EXPECT_EQ(Select(code, "guesser").status, 200);

    // Each kind of failure counts: a malformed body, an empty object, a wrong key.
    struct Case {
        const char* name;
        std::string method, target, body;
        int status;
    };
    const Case failures[] = {
        {"empty body", "POST", "/share/select/", "", 400},
        {"not JSON", "POST", "/share/select/", "{", 400},
        {"code not text", "POST", "/share/select/", R"({"code":5})", 400},
        {"not an object", "POST", "/share/select/", R"(["12345"])", 400},
        {"no code", "POST", "/share/select/", "{}", 404},
        {"wrong key", "GET", "/share/download?key=0&code=" + code, "", 403},
        {"unknown code", "GET", "/share/select/?code=zzzzz", "", 404},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        // Ends the lock left by the round before, so the status checked next is that of the
        // failure itself.
        Advance(61);
        auto r = Client().Send(f.method, f.target, f.body, From("guesser"));
        EXPECT_EQ(r.status, f.status) << r.body;
        // The code is valid, so 423 means the request above was recorded as a failure.
        EXPECT_EQ(Select(code, "guesser").status, 423);
    }
}

TEST_F(ShareApiTest, FailuresPastTheGuessBudgetAreAnsweredLate) {
    Set("guess_budget", 4);
    const std::string code = ShareText("known");
    for (int i = 0; i < 4; ++i) {
        // A new name per guess keeps the per-address lock out of the way; the budget counts
        // failures across addresses. The limiter clock does not move, so the four fall within one
        // minute.
        EXPECT_EQ(Select("00000", fmt::format("spread-{}", i)).status, 404);
    }
    // The fifth failure within the minute waits 750 ms before its answer; the answer itself is
    // unchanged.
    const auto start = std::chrono::steady_clock::now();
    auto late = Select("00000", "spread-4");
    // Measured on the real clock, since the delay is real time; 700 ms leaves a margin below the
    // 750.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
    EXPECT_EQ(late.json, (utils::Json{{"code", 404}, {"message", "文件不存在"}}));
    EXPECT_EQ(late.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(Select(code, "knows-it").status, 200);
}

TEST_F(ShareApiTest, AClientCannotPickItsOwnAddressBehindAProxy) {
    const std::string code = ShareText("behind a proxy");
    // A proxy on this host that appends to X-Forwarded-For and passes the client's X-Real-IP
    // through: a fresh X-Real-IP per request changes nothing, the address the proxy saw counts.
    const auto viaProxy = [&](const std::string& forged, const std::string& seen) {
        return Client().PostJson(
            "/share/select/", {{"code", "00000"}},
            {{"X-Real-IP", forged}, {"X-Forwarded-For", forged + ", " + seen}});
    };
    EXPECT_EQ(viaProxy("198.51.100.1", "203.0.113.9").status, 404);
    auto second = viaProxy("198.51.100.2", "203.0.113.9");
    EXPECT_EQ(second.status, 423);
    EXPECT_EQ(second.Header("Retry-After"), "60");

    // Two addresses of one IPv6 /64 are one client; another /64 is another.
    EXPECT_EQ(viaProxy("::1", "2001:db8:1:2::a").status, 404);
    // A /64 is the first four groups, here 2001:db8:1:2 in both addresses; they differ from the
    // fifth group on. The address below has 3 as its fourth group and is therefore another client.
    EXPECT_EQ(viaProxy("::1", "2001:db8:1:2:ffff::b").status, 423);
    EXPECT_EQ(
        Client()
            .PostJson("/share/select/", {{"code", code}}, {{"X-Forwarded-For", "2001:db8:1:3::a"}})
            .status,
        200);
}

// A burst from one address, over the routes that lock it and, behind the proxy, over every
// instance: one failure gets through. The refused guesses count nowhere, so its network still takes
// its full twenty failures.
TEST_F(ShareApiTest, ParallelGuessesFromOneAddressGetOneTry) {
    const auto from = [](const std::string& address) {
        auto header = support::TestServer::FromHeader("burst");
        header.second = address;
        return Fields{header};
    };
    constexpr int kGuesses = 64;
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::atomic<int> locked{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kGuesses; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kGuesses) {
                std::this_thread::yield();  // start together
            }
            auto r =
                i % 2
                    ? Client().PostJson("/share/select/", {{"code", fmt::format("{}", 10000 + i)}},
                                        from("192.0.2.200"))
                    : Client().Get("/share/download?key=bad&code=12345", from("192.0.2.200"));
            (r.status == 423 ? locked : failures).fetch_add(1);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 1);
    EXPECT_EQ(locked.load(), kGuesses - 1);

    for (int i = 1; i < 20; ++i) {
        auto r = Client().PostJson("/share/select/", {{"code", "00000"}},
                                   from(fmt::format("192.0.2.{}", i)));
        ASSERT_EQ(r.status, 404) << i;
    }
    auto refused = Client().PostJson("/share/select/", {{"code", "00000"}}, from("192.0.2.20"));
    EXPECT_EQ(refused.status, 423);
    EXPECT_EQ(refused.Header("Retry-After"), "60");
}

TEST_F(ShareApiTest, DownloadKeysAndMissingFiles) {
    const std::string code = ShareFile("doc.txt", "content", "count", "1");
    const std::string link = Select(code, "reader").json["detail"]["text"];
    EXPECT_EQ(Select(code, "reader-2").status, 404);  // used up
    // The link from the last allowed selection still works.
    EXPECT_EQ(Client().Get(link, From("reader")).body, "content");

    std::string changed = link;
    // Replaces the key's first digit, four characters after "key=" begins, by a different one that
    // is still hexadecimal: "a" becomes "b", anything else "a".
    changed[link.find("key=") + 4] = changed[link.find("key=") + 4] == 'a' ? 'b' : 'a';
    // Sent under another name, because a wrong key locks its sender and "reader" is needed below.
    auto wrong = Client().Get(changed, From("tamper"));
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(wrong.json, (utils::Json{{"code", 403}, {"message", "下载鉴权失败"}}));

    // The share is gone and a later one draws the same code: the old link fetches nothing, and
    // counts as a failure like any other key that names no share.
    ASSERT_EQ(*app_.Records().Shares().DeleteById(app_.Records().Shares().FindByCode(code)->id), 1);
    const std::string later = ShareFile("later.txt", "someone else's");
    auto laterShare = app_.Records().Shares().FindByCode(later);
    // Gives the new share the old code directly, as waiting for a random draw to repeat would take
    // too long.
    laterShare->code = code;
    ASSERT_FALSE(app_.Records().Shares().Save(*laterShare));
    auto stale = Client().Get(link, From("reader"));
    EXPECT_EQ(stale.status, 403);
    EXPECT_EQ(stale.json["message"], "下载鉴权失败");
    // The 403 above locked "reader"; a stale link costs its holder the same as a guess.
    EXPECT_EQ(Client().Get(link, From("reader")).status, 423);
    const std::string fresh = Select(code, "reader-4").json["detail"]["text"];
    // Same code, different link: the key depends on more than the code, which is what makes the
    // old link useless for the new share.
    EXPECT_NE(fresh, link);
    EXPECT_EQ(Client().Get(fresh, From("reader-4")).body, "someone else's");

    // A stored file removed from its store: the direct retrieval counts it and answers 404.
    const std::string lost = ShareFile("lost.txt", "gone", "count", "2");
    auto share = app_.Records().Shares().FindByCode(lost);
    // Removes the stored content but leaves the record, so the code is still found and the failure
    // comes later, when the content is read.
    ASSERT_FALSE(app_.Stores().Of(*share).Remove(share->FullFilePath()));
    auto direct = Client().Get("/share/select/?code=" + lost, From("reader-3"));
    EXPECT_EQ(direct.status, 404);
    EXPECT_EQ(direct.json["message"], "文件不存在");
    EXPECT_EQ(app_.Records().Shares().FindByCode(lost)->used_count, 1);
}

TEST_F(ShareApiTest, UploadLimiterCountsOnlyCreatedShares) {
    for (int i = 0; i < 9; ++i) {
        ShareText("t", "day", "1", "busy");
    }
    // Refused shares do not count.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Client().PostForm("/share/text/", {{"expire_value", "9"}}, From("busy")).status,
                  403);
    }
    ShareText("tenth", "day", "1", "busy");
    auto refused =
        Client().PostMultipart("/share/file/", {}, {{"file", "a.txt", "x"}}, From("busy"));
    EXPECT_EQ(refused.status, 423);
    EXPECT_EQ(refused.json, (utils::Json{{"code", 423}, {"message", "请求次数过多，请稍后再试"}}));
    EXPECT_EQ(Client().PostForm("/share/text/", {{"text", "x"}}, From("busy")).status, 423);
    EXPECT_EQ(Count(), 10);

    Advance(61);  // a second past the minute: see OneFailedGuessBlocksEveryRetrievalForAMinute
    ShareText("again", "day", "1", "busy");
}

// A scan spread over the addresses of one network is stopped by the network's own count, and the
// network next door is not touched.
TEST_F(ShareApiTest, TwentyFailuresFromOneNetworkBlockItsEveryAddress) {
    const std::string code = ShareText("secret");
    const auto select = [&](const std::string& wanted, const std::string& address) {
        auto header = support::TestServer::FromHeader("network-test");
        header.second = address;
        return Client().PostJson("/share/select/", {{"code", wanted}}, Fields{header});
    };
    for (int i = 1; i <= 20; ++i) {
        ASSERT_EQ(select("00000", fmt::format("192.0.2.{}", i)).status, 404) << i;
    }
    const auto refused = select(code, "192.0.2.21");
    EXPECT_EQ(refused.status, 423);
    EXPECT_NEAR(std::stoi("0" + refused.Header("Retry-After")), 60, 1);
    EXPECT_EQ(select(code, "192.0.3.1").status, 200);
    Advance(61);  // a second past the minute: see OneFailedGuessBlocksEveryRetrievalForAMinute
    EXPECT_EQ(select(code, "192.0.2.21").status, 200);
}

// The request log shows which route was asked, never the code or key that would open the share.
TEST_F(ShareApiTest, TheRequestLogHidesCodesAndKeys) {
    const std::string code = ShareText("secret");
    testing::internal::CaptureStdout();
    EXPECT_EQ(Client().Get("/share/select/?code=" + code, From("reader")).status, 200);
    EXPECT_EQ(Client().Get("/share/download?file=1&key=k3y&code=" + code, From("other")).status,
              403);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("\"/share/select/?code=<redacted>\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"/share/download?file=1&key=<redacted>&code=<redacted>\""),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(code), std::string::npos) << log;
    EXPECT_EQ(log.find("k3y"), std::string::npos) << log;
}

TEST_F(ShareApiTest, ClosedUploadsAdmitOnlyTheAdministrator) {
    Set("openUpload", 0);
    auto guest = Client().PostForm("/share/text/", {{"text", "x"}}, From("guest"));
    EXPECT_EQ(guest.status, 403);
    EXPECT_EQ(guest.json, (utils::Json{{"code", 403},
                                       {"message", "本站未开启游客上传，如需上传请先登录后台"}}));
    auto forged = Client().PostMultipart("/share/file/", {}, {{"file", "a.txt", "x"}},
                                         From("guest", {{"Authorization", "Bearer a.b.c"}}));
    EXPECT_EQ(forged.status, 401);
    EXPECT_EQ(forged.json["message"], "未授权或授权校验失败");
    EXPECT_EQ(Count(), 0);

    const Fields admin = From("admin", {{"Authorization", "Bearer " + AdminToken()}});
    EXPECT_EQ(Client().PostForm("/share/text/", {{"text", "x"}}, admin).status, 200);
    EXPECT_EQ(Client().PostMultipart("/share/file/", {}, {{"file", "a.txt", "x"}}, admin).status,
              200);
    EXPECT_EQ(Count(), 2);
}

}  // namespace
