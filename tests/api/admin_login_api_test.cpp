/*
 * Checks the administrator login over HTTP: what the issued token holds, which bodies are refused,
 * how failed attempts lock out an address or a whole network, and what a password change or a
 * restart does to tokens. Most tests use the shared fixture, which gives each test a new server on
 * its own temporary folder, so failures counted in one test do not reach the next. The end of a
 * lockout is tested on a separately built server whose clock the test moves by hand.
 */
#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "admin_fixture.hpp"
#include "app/app.hpp"
#include "utils/jwt_util.hpp"
#include "utils/sha256.hpp"

namespace {

using admin_test::AdminApiTest;

// Decodes the part between the first two dots, so "a.b.c" yields "b", without checking the
// signature. If the decoding fails, it records a failure and returns a null value, which the
// caller must test before reading claims.
utils::Json tokenPayload(const std::string& token) {
    const size_t first = token.find('.');
    const size_t second = token.find('.', first + 1);
    auto decoded = utils::Base64UrlDecode(token.substr(first + 1, second - first - 1));
    EXPECT_TRUE(decoded);
    return decoded ? utils::ParseJson(*decoded) : utils::Json();
}

TEST_F(AdminApiTest, LoginIssuesAdminTokenForOneDay) {
    const int64_t before = utils::UnixNow();
    auto reply = LoginWith(InitialPassword());
    const int64_t after = utils::UnixNow();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json["detail"]["token_type"], "Bearer");

    const std::string token = reply.json["detail"]["token"];
    const utils::Json payload = tokenPayload(token);
    ASSERT_TRUE(payload.is_object()) << token;
    EXPECT_EQ(payload.size(), 2u) << payload.dump();
    EXPECT_EQ(payload["is_admin"], true);
    ASSERT_TRUE(payload["exp"].is_number_integer());
    // The server reads its clock somewhere between the two readings taken here, so the expiry is
    // checked as a range. With readings of 1000 and 1001 it must lie from 87400 to 87401.
    EXPECT_GE(payload["exp"].get<int64_t>(), before + 86400);
    EXPECT_LE(payload["exp"].get<int64_t>(), after + 86400);

    auto dashboard = Call("GET", "/admin/dashboard", {}, token);
    EXPECT_EQ(dashboard.status, 200) << dashboard.body;
}

TEST_F(AdminApiTest, LoginRefusesWrongOrMalformedInput) {
    // Only four entries are wrong passwords, one short of the five that lock an address out. A
    // fifth would turn the 400 answers after it into 423.
    const Refusal refusals[] = {
        {"wrong password", R"({"password":"not-it"})", 401, "密码错误"},
        {"no password", "{}", 401, "密码错误"},
        {"empty password", R"({"password":""})", 401, "密码错误"},
        {"password with a space added", R"({"password":")" + InitialPassword() + R"( "})", 401,
         "密码错误"},
        {"not JSON", "password=x", 400, "参数错误"},
        {"password as a number", R"({"password":123456})", 400, "参数错误"},
        {"an array", "[]", 400, "参数错误"},
    };
    ExpectRefusals("POST", "/admin/login", refusals);
}

TEST_F(AdminApiTest, PasswordKeyMatchesWithoutRegardToCase) {
    auto reply = client().PostJson("/admin/login", {{"PassWord", InitialPassword()}});
    EXPECT_EQ(reply.status, 200) << reply.body;
}

TEST_F(AdminApiTest, SixthFailedLoginWithinAMinuteIsRefused) {
    // Successful logins in between neither count nor forgive the failures before them.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(LoginWith("wrong").status, 401);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(LoginWith(InitialPassword()).status, 200);
    }
    EXPECT_EQ(LoginWith("wrong").status, 401);

    // The right password is sent here, so the refusal can only come from the five failures counted
    // so far (four, then one after the successes).
    auto refused = LoginWith(InitialPassword());
    EXPECT_EQ(refused.status, 423) << refused.body;
    EXPECT_EQ(refused.json["message"], "请求次数过多，请稍后再试");
    // Malformed bodies are refused the same way once the address is locked out.
    auto malformed = client().Send("POST", "/admin/login", "not json");
    EXPECT_EQ(malformed.status, 423);
}

// Wrong passwords spread over the addresses of one network count against the network: the tenth
// blocks every address in it, and nobody outside.
TEST_F(AdminApiTest, TenWrongPasswordsFromOneNetworkBlockIt) {
    // Only the header's name is kept from the helper; its value is replaced by the literal address
    // the test needs.
    const auto loginFrom = [&](const std::string& password, const std::string& address) {
        auto header = support::TestServer::FromHeader("login-network");
        header.second = address;
        return client().PostJson("/admin/login", {{"password", password}}, support::Fields{header});
    };
    for (int i = 1; i <= 10; ++i) {
        // The fourth group runs from 1 to a, so each address fails once, far below its own limit,
        // and only the shared 2001:db8:5 prefix gathers ten failures. The tenth is itself still
        // answered 401.
        ASSERT_EQ(loginFrom("wrong", fmt::format("2001:db8:5:{:x}::1", i)).status, 401) << i;
    }
    EXPECT_EQ(loginFrom(InitialPassword(), "2001:db8:5:ff::1").status, 423);
    EXPECT_EQ(loginFrom(InitialPassword(), "2001:db8:6::1").status, 200);
}

TEST_F(AdminApiTest, WrongPasswordsPastTheLoginBudgetAreAnsweredLate) {
    server_->UpdateSettings({{"login_budget", 2}});
    const auto from = [](const std::string& name) {
        return support::Fields{support::TestServer::FromHeader(name)};
    };
    // Each attempt comes from a different sender, so no single address gets near its lockout and
    // only the common budget of two is used up.
    for (const char* name : {"login-a", "login-b"}) {
        EXPECT_EQ(client().PostJson("/admin/login", {{"password", "wrong"}}, from(name)).status,
                  401);
    }
    // The third failure within the minute waits 1.5 s; the right password is never held up.
    const auto start = std::chrono::steady_clock::now();
    auto late = client().PostJson("/admin/login", {{"password", "wrong"}}, from("login-c"));
    // The bound is 100 ms below the expected wait, to leave room for timing differences.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
    EXPECT_EQ(late.status, 401);
    EXPECT_EQ(client()
                  .PostJson("/admin/login", {{"password", InitialPassword()}}, from("login-d"))
                  .status,
              200);
}

TEST_F(AdminApiTest, MalformedLoginBodiesDoNotCount) {
    // Eight attempts are more than the five failures that would lock the address out.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(client().Send("POST", "/admin/login", "not json").status, 400);
    }
    EXPECT_EQ(LoginWith(InitialPassword()).status, 200);
}

TEST(AdminLoginLimit, AddressIsAdmittedAgainAMinuteAfterItsLastFailure) {
    support::TempDir root;
    auto now =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    // The clock reads a time point shared with the test, so adding to it moves the server's time
    // without sleeping. The lambda holds its own shared pointer, which keeps the value alive as
    // long as the server has the clock.
    support::TestServer server(root.Path(), {}, {}, [now] { return *now; });
    app::App& app = server.App();
    support::TestClient client(server.Port());
    const std::string password = app.Settings().GetString("admin_token");

    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(client.PostJson("/admin/login", {{"password", "wrong"}}).status, 401);
    }
    *now += std::chrono::seconds(59);
    EXPECT_EQ(client.PostJson("/admin/login", {{"password", password}}).status, 423);
    *now += std::chrono::seconds(2);
    // The clock is now 61 seconds past the failures. The attempt refused at 59 seconds did not
    // prolong the lockout, or this login would fail too.
    EXPECT_EQ(client.PostJson("/admin/login", {{"password", password}}).status, 200);
}

TEST_F(AdminApiTest, PasswordChangeAppliesToNextLoginWhileIssuedTokensLastUntilRestart) {
    const std::string oldToken = Login();
    utils::Json settings = Call("GET", "/admin/config/get", {}, oldToken).json["detail"];
    // The current settings are read first and sent back with this one value changed, so the update
    // leaves the others as they were.
    settings["admin_token"] = "a new password";
    ASSERT_EQ(Call("PATCH", "/admin/config/update", settings, oldToken).status, 200);
    // The next logins depend on the new password being in force, so the test waits before trying
    // them.
    server_->AwaitSameSettings();

    EXPECT_EQ(LoginWith(InitialPassword()).status, 401);
    auto fresh = LoginWith("a new password");
    ASSERT_EQ(fresh.status, 200) << fresh.body;
    EXPECT_EQ(Call("GET", "/admin/dashboard", {}, oldToken).status, 200);
    EXPECT_EQ(Call("GET", "/admin/dashboard", {}, fresh.json["detail"]["token"]).status, 200);

    Restart();
    // The restarted server uses the same folder, so the new password still works below while the
    // token from before is refused.
    EXPECT_EQ(Call("GET", "/admin/dashboard", {}, oldToken).status, 401);
    auto afterRestart = LoginWith("a new password");
    ASSERT_EQ(afterRestart.status, 200) << afterRestart.body;
    EXPECT_EQ(Call("GET", "/admin/dashboard", {}, afterRestart.json["detail"]["token"]).status,
              200);
}

}  // namespace
