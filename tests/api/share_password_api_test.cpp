/*
 * Runs a real server on a temporary directory and drives it over HTTP to test shares protected by
 * a password, checking both the replies and the stored records. A test makes a share by text form,
 * file upload, bundle or chunked upload, then asks for it by code from made-up client addresses.
 * Those addresses matter: one wrong password or unknown code blocks its sender, so a step that
 * expects a fresh client must use a name not yet spent. Failures are also counted on the share
 * itself, which locks for everybody after ten. The fixture gives each test its own server, so
 * counts start at zero.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "models/file_codes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"
#include "support/test_server.hpp"

namespace {

using support::Fields;
using utils::Json;

// Eight characters, well above the minimum of four that applies until a test raises it.
constexpr char kPassword[] = "tulip-42";

// The service with shares that carry a password, sent by every way a share is made.
class SharePasswordApiTest : public ::testing::Test {
protected:
    // Changes the running server, so it affects the requests sent after it and not the shares
    // already made.
    void Set(const char* key, const Json& value) { server_.UpdateSettings({{key, value}}); }
    const support::TestClient& Client() const { return client_; }
    // Direct access to the server's own objects, which lets a test read stored counters that the
    // replies do not show.
    app::App& App() { return server_.App(); }

    // Static because Make uses it in a default argument, where no object is available. The address
    // header is added after whatever `extra` already holds.
    static Fields From(const std::string& ip, Fields extra = {}) {
        extra.push_back(support::TestServer::FromHeader(ip));
        return extra;
    }
    // Signs a token with the same secret the server derives from its current admin_token setting,
    // so no login request is needed. The token is made afresh on each call.
    Fields Admin() {
        const std::string token = App()
                                      .Secret()
                                      .AdminJwt(App().Settings().GetString("admin_token"))
                                      .CreateToken({{"is_admin", true}}, 60);
        return From("admin", {{"Authorization", "Bearer " + token}});
    }

    // The fields of a share lasting a day, with a password unless `password` is absent.
    static Fields Form(const std::optional<std::string>& password, Fields fields = {}) {
        // The expiry is sent as text here, as form fields are; the chunked path sends the same day
        // as a JSON number.
        fields.push_back({"expire_style", "day"});
        fields.push_back({"expire_value", "1"});
        if (password) {
            fields.push_back({"password", *password});
        }
        return fields;
    }

    // The last test turns these values into numbers for client addresses, so they must stay
    // distinct.
    enum class Kind { kText, kFile, kBundle, kChunked };
    // Makes a share of `kind` holding "hello" (a bundle: two files) and answers its creation reply.
    support::Reply Make(Kind kind, const std::optional<std::string>& password,
                        const Fields& headers = From("sender")) {
        switch (kind) {
            case Kind::kText:
                return Client().PostForm("/share/text/", Form(password, {{"text", "hello"}}),
                                         headers);
            case Kind::kFile:
                return Client().PostMultipart("/share/file/", Form(password),
                                              {{"file", "a.txt", "hello"}}, headers);
            case Kind::kBundle:
                return Client().PostMultipart(
                    "/share/file/", Form(password),
                    {{"file", "d/a.txt", "hello"}, {"file", "d/b.txt", "world"}}, headers);
            case Kind::kChunked: {
                // Five bytes in chunks of five make a single chunk, index 0. The password is not
                // sent at this step but with the completing request, so a refusal over the
                // password shows up only there.
                auto opened = Client().PostJson("/chunk/upload/init/",
                                                {{"file_name", "c.txt"},
                                                 {"chunk_size", 5},
                                                 {"file_size", 5},
                                                 {"file_hash", "h"}},
                                                headers);
                // Throws if the reply has no upload id, which ends the test here and not at a
                // confusing later step.
                const std::string id = opened.json["detail"]["upload_id"];
                auto put = Client().PostMultipart("/chunk/upload/chunk/" + id + "/0", {},
                                                  {{"chunk", "blob", "hello"}}, headers);
                EXPECT_EQ(put.status, 200) << put.body;
                Json body{{"expire_value", 1}, {"expire_style", "day"}};
                if (password) {
                    body["password"] = *password;
                }
                return Client().PostJson("/chunk/upload/complete/" + id, body, headers);
            }
        }
        // Reached only by a value outside the enum, as each named kind returns above.
        return {};
    }
    std::string MakeCode(Kind kind, const std::optional<std::string>& password) {
        auto made = Make(kind, password);
        // EXPECT and not ASSERT, because ASSERT needs a function returning void. If creation
        // failed, reading the code on the next line throws and ends the test anyway.
        EXPECT_EQ(made.status, 200) << made.body;
        return made.json["detail"]["code"].get<std::string>();
    }

    support::Reply Select(const std::string& code, const std::string& ip,
                          const std::optional<std::string>& password = std::nullopt) {
        // An absent password leaves the key out, while an empty one is sent as "". The tests rely
        // on being able to send both.
        Json body{{"code", code}};
        if (password) {
            body["password"] = *password;
        }
        return Client().PostJson("/share/select/", body, From(ip));
    }
    models::FileCodes Record(const std::string& code) {
        // Dereferences the lookup directly, so the code must belong to a share that is still
        // stored.
        return *App().Records().Shares().FindByCode(code);
    }
    int64_t Count() { return App().Records().Shares().Totals().count; }

    static void ExpectError(const support::Reply& r, int status, const std::string& message) {
        // The body is compared whole, so an extra field fails the check too. That is why the 401
        // prompt, which carries a detail, is compared with its own constant.
        EXPECT_EQ(r.status, status) << r.body;
        EXPECT_EQ(r.json, (Json{{"code", status}, {"message", message}})) << r.body;
    }

    support::TempDir root_;
    // Declaration order matters: the server needs the directory's path and the client needs the
    // server's port. Destruction runs the other way, so the directory outlives the server.
    support::TestServer server_{root_.Path()};
    support::TestClient client_{server_.Port()};
};

const Json kPasswordRequired = {
    {"code", 401}, {"detail", {{"password_required", true}}}, {"message", "需要提取密码"}};

TEST_F(SharePasswordApiTest, EveryKindOfShareAsksForItsPasswordAndCountsOnlyTheRightOne) {
    const std::vector<std::pair<const char*, Kind>> kinds = {{"text", Kind::kText},
                                                             {"file", Kind::kFile},
                                                             {"bundle", Kind::kBundle},
                                                             {"chunked", Kind::kChunked}};
    for (const auto& [name, kind] : kinds) {
        SCOPED_TRACE(name);
        const std::string code = MakeCode(kind, kPassword);
        // All four kinds run against one server, so the prefix keeps an address blocked in one
        // round from spoiling the next.
        const std::string prefix = std::string(name) + "-";
        // The record holds an Argon2id hash in its encoded form, not the password itself.
        EXPECT_TRUE(Record(code).password_hash.starts_with("$argon2id$"));

        // Asked without a password, or with an empty one: no failure, no retrieval.
        for (const auto& none : {std::optional<std::string>(), std::optional<std::string>("")}) {
            const auto asked = Select(code, prefix + "asker", none);
            EXPECT_EQ(asked.status, 401);
            EXPECT_EQ(asked.json, kPasswordRequired);
        }
        EXPECT_EQ(Select(code, prefix + "asker", kPassword).status, 200);  // not blocked

        // A wrong one: 403, the address blocked, the share's failure counted.
        ExpectError(Select(code, prefix + "guesser", "tulip-43"), 403, "提取密码错误");
        // Even the right password is refused from this address, and the attempt leaves the share's
        // failure count at 1. Other addresses still get through, as the receiver below shows.
        EXPECT_EQ(Select(code, prefix + "guesser", kPassword).status, 423);
        EXPECT_EQ(Record(code).password_failures, 1);

        // The right one: handed out and counted.
        const auto right = Select(code, prefix + "receiver", kPassword);
        ASSERT_EQ(right.status, 200) << right.body;
        EXPECT_EQ(right.json["detail"]["code"], code);
        // One retrieval by the asker and one by the receiver; the prompts and refusals added
        // nothing.
        EXPECT_EQ(Record(code).used_count, 2);
        if (kind == Kind::kText) {
            EXPECT_EQ(right.json["detail"]["text"], "hello");
        } else {
            // Following the link adds no retrieval: the count stands at 2 before it and reaches 3
            // only through the GET further down.
            EXPECT_EQ(Client().Get(right.json["detail"]["text"].get<std::string>()).status, 200);
        }
        if (kind == Kind::kBundle) {
            ASSERT_EQ(right.json["detail"]["files"].size(), 2u);
            const auto second = Client().Get(right.json["detail"]["files"][1]["text"]);
            EXPECT_EQ(second.body, "world");
        }

        // GET takes the password from X-Share-Password only, never from the query string.
        const std::string target = "/share/select/?code=" + code;
        // Two prompts in a row do not block this address, so it can still succeed below. The wrong
        // header value comes from an address of its own for the same reason.
        EXPECT_EQ(Client().Get(target, From(prefix + "get")).json, kPasswordRequired);
        EXPECT_EQ(Client()
                      .Get(target + "&password=" + kPassword + "&X-Share-Password=" + kPassword,
                           From(prefix + "get"))
                      .json,
                  kPasswordRequired);
        ExpectError(Client().Get(target, From(prefix + "get-wrong", {{"X-Share-Password", "x"}})),
                    403, "提取密码错误");
        const auto got =
            Client().Get(target, From(prefix + "get", {{"X-Share-Password", kPassword}}));
        ASSERT_EQ(got.status, 200) << got.body;
        if (kind == Kind::kText) {
            EXPECT_EQ(got.json["detail"], "hello");
        } else if (kind != Kind::kBundle) {
            // A bundle is left out because its reply is not the plain content of one file.
            EXPECT_EQ(got.body, "hello");
        }
        EXPECT_EQ(Record(code).used_count, 3);
        // The guesser's failure plus the wrong header. The successful retrieval in between did not
        // reset the count.
        EXPECT_EQ(Record(code).password_failures, 2);

        // Without a password the share is as it always was, whatever a receiver sends.
        const std::string open = MakeCode(kind, std::nullopt);
        EXPECT_TRUE(Record(open).password_hash.empty());
        EXPECT_EQ(Select(open, prefix + "open").status, 200);
        EXPECT_EQ(Select(open, prefix + "open", "anything").status, 200);
        EXPECT_EQ(Client().Get("/share/select/?code=" + open, From(prefix + "open")).status, 200);
    }
}

TEST_F(SharePasswordApiTest, AnUnknownCodeIsNotFoundWithOrWithoutAPassword) {
    // The first miss blocks "prober", so the second request needs another address to be answered
    // 404 and not 423.
    ExpectError(Select("99999", "prober"), 404, "文件不存在");
    ExpectError(Select("99998", "prober-2", kPassword), 404, "文件不存在");
    EXPECT_EQ(Select("99997", "prober", kPassword).status, 423);  // the miss counted
}

TEST_F(SharePasswordApiTest, AShareOfOneRetrievalGoesToOneOfTwentyRightClients) {
    auto made = Client().PostForm("/share/text/",
                                  {{"text", "once"},
                                   {"expire_style", "count"},
                                   {"expire_value", "1"},
                                   {"password", kPassword}},
                                  From("sender"));
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string code = made.json["detail"]["code"];

    ExpectError(Select(code, "wrong", "nope"), 403, "提取密码错误");
    // For a share that expires by count this is the number of retrievals left, starting at the 1
    // asked for.
    EXPECT_EQ(Record(code).expired_count, 1);  // a wrong password uses nothing up
    EXPECT_EQ(Record(code).used_count, 0);

    // Both counters are raised from several threads at once, so they must be atomic.
    std::atomic<int> handedOut{0};
    std::atomic<int> notFound{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 20; ++i) {
        // `i` is captured by value because the loop goes on changing it while the threads run.
        clients.emplace_back([&, i] {
            // Each client has its own address, so a block on one cannot reach another. A status
            // other than 200 or 404 adds 0, which leaves the sum short of 20 and fails the test.
            const auto r = Select(code, fmt::format("receiver-{}", i), kPassword);
            (r.status == 200 ? handedOut : notFound) += r.status == 200 || r.status == 404 ? 1 : 0;
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    EXPECT_EQ(handedOut.load(), 1);
    EXPECT_EQ(notFound.load(), 19);
    EXPECT_EQ(Record(code).used_count, 1);
}

TEST_F(SharePasswordApiTest, TenWrongPasswordsFromTenAddressesLockTheShareUntilTheAdminLiftsIt) {
    const std::string code = MakeCode(Kind::kFile, kPassword);
    for (int i = 0; i < 10; ++i) {
        // A new address for each guess, since a repeated one would be blocked after its first miss
        // and add nothing to the share's count. The tenth guess still gets 403; the lock shows
        // from the next request on.
        ExpectError(Select(code, fmt::format("botnet-{}", i), fmt::format("guess-{}", i)), 403,
                    "提取密码错误");
    }
    // Locked for everybody, the right password too; no failure is counted meanwhile.
    const auto locked = Select(code, "owner", kPassword);
    ExpectError(locked, 423, "提取密码错误次数过多，请稍后再试");
    const int64_t retryAfter = std::stoll(locked.Header("Retry-After"));
    // The lock lasts an hour; the lower bound leaves about 100 seconds for a slow run.
    EXPECT_GT(retryAfter, 3500);
    EXPECT_LE(retryAfter, 3600);
    ExpectError(Client().Get("/share/select/?code=" + code,
                             From("owner-get", {{"X-Share-Password", kPassword}})),
                423, "提取密码错误次数过多，请稍后再试");
    EXPECT_EQ(Record(code).used_count, 0);

    // The administrator sees it protected and locked, and lifts the lock.
    const auto list = Client().Get("/admin/file/list?keyword=a", Admin());
    ASSERT_EQ(list.status, 200) << list.body;
    // The only share on this server, so the first row must be it.
    const Json& row = list.json["detail"]["data"][0];
    EXPECT_EQ(row["password"], true);
    EXPECT_TRUE(row["password_locked_until"].is_string()) << row.dump();
    EXPECT_EQ(Client()
                  .Send("PATCH", "/admin/file/update",
                        Json{{"id", Record(code).id}, {"unlock", true}}.dump(), Admin())
                  .status,
              200);
    EXPECT_TRUE(Client()
                    .Get("/admin/file/list", Admin())
                    .json["detail"]["data"][0]["password_locked_until"]
                    .is_null());
    // The same address that met the lock succeeds now, so being turned away by a locked share does
    // not block the sender.
    EXPECT_EQ(Select(code, "owner", kPassword).status, 200);
    // The zero comes from the unlock, as a successful retrieval alone leaves earlier failures
    // standing.
    EXPECT_EQ(Record(code).password_failures, 0);
}

TEST_F(SharePasswordApiTest, RequirePasswordBindsGuestsButNotTheAdministrator) {
    Set("require_password", 1);
    for (Kind kind : {Kind::kText, Kind::kFile, Kind::kBundle, Kind::kChunked}) {
        // For the chunked kind the opening and the chunk are still accepted; the completing
        // request is the one refused.
        ExpectError(Make(kind, std::nullopt), 403, "本站要求为分享设置提取密码");
    }
    EXPECT_EQ(Count(), 0);
    EXPECT_EQ(Make(Kind::kText, kPassword).status, 200);
    EXPECT_EQ(Make(Kind::kText, std::nullopt, Admin()).status, 200);
    // The guest's share with a password and the administrator's without one.
    EXPECT_EQ(Count(), 2);
}

TEST_F(SharePasswordApiTest, PasswordsThatCannotProtectAShareAreRefusedAndNothingIsStored) {
    struct Case {
        std::string password;
        int status;
        std::string message;
    };
    // An empty password is refused here, although it means "none" when asking for a share and
    // "remove" in an admin update. The strings with a zero byte and with a stray 0xff both have at
    // least four characters before or around it, so their 400 is not about length. The explicit 5
    // keeps the string from ending at the zero byte.
    const std::vector<Case> cases = {
        {"", 403, "提取密码至少 4 个字符"},
        {"abc", 403, "提取密码至少 4 个字符"},
        {std::string(1025, 'a'), 400, "参数错误"},
        {std::string(1 << 20, 'a'), 400, "参数错误"},
        {std::string("ab\0cd", 5), 400, "参数错误"},
        {"abcd\xff", 400, "参数错误"},
        {"\xe5\xaf\x86", 403, "提取密码至少 4 个字符"},  // one character of three bytes
    };
    for (const Case& c : cases) {
        // Shortened so that the megabyte case does not flood the output of a failure.
        SCOPED_TRACE(c.password.substr(0, 16));
        ExpectError(Make(Kind::kFile, c.password), c.status, c.message);
        if (c.password.size() < 2048) {  // a form of text is kept short
            ExpectError(Make(Kind::kText, c.password), c.status, c.message);
        }
        if (c.password.size() < 2048 && c.password.find('\xff') == std::string::npos) {
            ExpectError(Make(Kind::kChunked, c.password), c.status, c.message);  // JSON: UTF-8
        }
    }
    EXPECT_EQ(Count(), 0);

    // Characters count, not bytes; the minimum follows the setting.
    EXPECT_EQ(Make(Kind::kText, "密码密码").status, 200);
    Set("min_password_length", 8);
    // Seven characters would pass the default of four, so the refusal shows that the new minimum
    // applies at once.
    ExpectError(Make(Kind::kText, "1234567"), 403, "提取密码至少 8 个字符");
    // The longest accepted length; the case of 1025 above is one too many.
    EXPECT_EQ(Make(Kind::kText, std::string(1024, 'a')).status, 200);
}

TEST_F(SharePasswordApiTest, ANewPasswordEndsTheLinksHandedOutAndRemovingItOpensTheShare) {
    for (Kind kind : {Kind::kFile, Kind::kBundle}) {
        const std::string code = MakeCode(kind, kPassword);
        const auto first =
            Select(code, fmt::format("receiver-{}", static_cast<int>(kind)), kPassword);
        ASSERT_EQ(first.status, 200) << first.body;
        std::vector<std::string> links = {first.json["detail"]["text"]};
        // A single file may have no list, so the default is an empty array and only the main link
        // is tried.
        for (const Json& file : first.json["detail"].value("files", Json::array())) {
            links.push_back(file["text"]);
        }
        for (const std::string& link : links) {
            // Each link must work first, so that its refusal below can be put down to the new
            // password.
            EXPECT_EQ(Client().Get(link, From("downloader")).status, 200) << link;
        }

        const auto changed = Client().Send(
            "PATCH", "/admin/file/update",
            Json{{"id", Record(code).id}, {"password", "another-one"}}.dump(), Admin());
        ASSERT_EQ(changed.status, 200) << changed.body;
        for (const std::string& link : links) {
            // The end of the link gives each refused download its own address, so one refusal
            // cannot change the answer to the next. The link must have at least six characters, or
            // substr throws.
            ExpectError(Client().Get(link, From("downloader-" + link.substr(link.size() - 6))), 403,
                        "下载鉴权失败");
        }
        const auto again =
            Select(code, fmt::format("second-{}", static_cast<int>(kind)), "another-one");
        ASSERT_EQ(again.status, 200) << again.body;
        // The link handed out under the new password works, so only the earlier ones ended.
        EXPECT_EQ(Client().Get(again.json["detail"]["text"], From("downloader-2")).status, 200);

        // "" removes the password: the share opens as any other.
        EXPECT_EQ(Client()
                      .Send("PATCH", "/admin/file/update",
                            Json{{"id", Record(code).id}, {"password", ""}}.dump(), Admin())
                      .status,
                  200);
        EXPECT_EQ(Select(code, fmt::format("third-{}", static_cast<int>(kind))).status, 200);
    }
    // The administrator downloads a protected share without its password.
    const std::string code = MakeCode(Kind::kFile, kPassword);
    const auto download =
        Client().Get(fmt::format("/admin/file/download?id={}", Record(code).id), Admin());
    EXPECT_EQ(download.body, "hello");
}

}  // namespace
