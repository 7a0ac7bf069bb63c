/*
 * Drives the settings and dashboard routes over HTTP and compares the replies with what the
 * service then holds. A settings test usually reads the whole set, alters a few keys, sends
 * everything back and reads again. Several instances serve the requests, so each update is
 * followed by a wait until they agree; without it the next read could come from one that still has
 * the old values. Where a route would refuse a value, the test stores it directly through the
 * server helper. The dashboard tests insert share records with chosen times and sizes and check
 * the sums by day.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "admin_fixture.hpp"
#include "models/file_codes.hpp"
#include "models/key_value.hpp"
#include "utils/time_format.hpp"

namespace {

using admin_test::AdminApiTest;

// JSON types as a client tells them apart (the parser reads 123 as unsigned, our own value is
// signed).
std::string kind(const utils::Json& v) {
    // The integer test is true for signed and unsigned alike, which is what makes the two compare
    // as one kind. It has to be asked before type_name(), which says "number" for integers and
    // floats both.
    return v.is_number_integer() ? "integer" : v.is_number_float() ? "float" : v.type_name();
}

class AdminConfigApiTest : public AdminApiTest {
protected:
    // Read through the route, so secrets arrive masked. A body built from this carries the masks
    // back to the service.
    utils::Json Settings() { return Call("GET", "/admin/config/get", {}, token_).json["detail"]; }
    // Answers once every instance has the change.
    support::Reply Update(const utils::Json& body) {
        auto reply = Call("PATCH", "/admin/config/update", body, token_);
        server_->AwaitSameSettings();
        return reply;
    }

    // Initialised after the base class is constructed but before SetUp runs, so the service must
    // already answer logins by then.
    std::string token_ = Login();
};

// The test changes nothing beforehand, so these are the values in force on a service nobody has
// configured.
TEST_F(AdminConfigApiTest, SettingsReadAnswersEveryEffectiveValue) {
    auto reply = Call("GET", "/admin/config/get", {}, token_);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const utils::Json& detail = reply.json["detail"];
    EXPECT_EQ(detail["admin_token"], "********");
    EXPECT_EQ(detail["uploadSize"], 10485760);
    EXPECT_EQ(detail["opacity"], 0.9);
    EXPECT_TRUE(detail["themesChoices"].is_array());
    EXPECT_TRUE(detail["expireStyle"].is_array());
}

TEST_F(AdminConfigApiTest, UpdateConvertsValuesTheFormSendsAsText) {
    struct Case {
        const char* key;
        utils::Json sent;
        utils::Json stored;
    };
    // Text becomes a number only if the whole of it is one that fits: "+7" gives 7, while "12MB",
    // " 1" with its space and the twenty-digit number stay text. A fraction sent for an integer
    // setting is cut toward zero, so 1.9 gives 1 and -2.7 gives -2. The name is a text setting, so
    // "42" is not converted.
    const Case cases[] = {
        {"uploadSize", "123", 123},
        {"uploadSize", "12MB", "12MB"},
        {"uploadSize", 1.9, 1},
        {"uploadCount", -2.7, -2},
        {"errorCount", "+7", 7},
        {"errorMinute", "-3", -3},
        {"max_save_seconds", "99999999999999999999", "99999999999999999999"},
        {"openUpload", " 1", " 1"},
        {"opacity", "0.5", 0.5},
        {"opacity", 0.25, 0.25},
        {"opacity", "half", "half"},
        {"name", "42", "42"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.sent.dump());
        // Starts from what the earlier cases left, so the stored "12MB" is what the 1.9 case
        // replaces. Each case checks just its own key.
        utils::Json body = Settings();
        body[c.key] = c.sent;
        auto reply = Update(body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.json["detail"], "更新成功");
        const utils::Json stored = Settings()[c.key];
        EXPECT_EQ(stored, c.stored);
        // Comparing JSON numbers ignores their type, so 123 equals 123.0. The kind tells an
        // integer setting stored as a float from a correct one.
        EXPECT_EQ(kind(stored), kind(c.stored));
    }
}

TEST_F(AdminConfigApiTest, AnS3EndpointMustBeAnHttpAddressWithHostAndPortOnly) {
    const struct {
        const char* endpoint;
        // The refused addresses each break one part of the rule: another scheme, a user and
        // password, a path, or a query. A lone trailing slash does not count as a path.
        bool accepted;
    } cases[] = {
        {"http://127.0.0.1:27780", true},
        {"https://s3.example.org/", true},
        {"", true},
        {"file:///tmp/x?", false},
        {"gopher://127.0.0.1:6379/_x", false},
        {"http://user:pw@s3.example.org", false},
        {"http://s3.example.org/other/path", false},
        {"http://s3.example.org?x=1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        // Read anew for every case, because an accepted address becomes the value that a later
        // refusal has to leave in place.
        const std::string before = Settings()["s3_endpoint_url"];
        utils::Json body = Settings();
        body["s3_endpoint_url"] = c.endpoint;
        auto reply = Update(body);
        if (c.accepted) {
            ASSERT_EQ(reply.status, 200) << reply.body;
            EXPECT_EQ(Settings()["s3_endpoint_url"], c.endpoint);
        } else {
            ASSERT_EQ(reply.status, 400) << reply.body;
            EXPECT_EQ(reply.json["message"], "S3 地址无效，只能是 http(s)://主机[:端口]");
            EXPECT_EQ(Settings()["s3_endpoint_url"], before);  // nothing of the update is kept
        }
    }
    // A number is refused, not turned into its text as a numeric admin password is.
    utils::Json body = Settings();
    body["s3_endpoint_url"] = 9000;
    EXPECT_EQ(Update(body).status, 400);
}

// An endpoint stored before addresses were checked (or written into the database by hand) reaches
// no other protocol: an upload fails and writes nothing where a file:// address points.
TEST_F(AdminConfigApiTest, AStoredFileEndpointWritesNothing) {
    const std::filesystem::path target = DataDir() / "written-through-the-endpoint";
    // Stored through the server helper, because the update route would answer 400 to this address.
    // The "?" at the end would turn whatever is appended to the endpoint into a query, leaving the
    // target as the path.
    server_->UpdateSettings({{"file_storage", "s3"},
                             {"s3_endpoint_url", "file://" + target.string() + "?"},
                             {"s3_bucket_name", "b"},
                             {"s3_access_key_id", "k"},
                             {"s3_secret_access_key", "s"}});
    auto upload =
        client().PostMultipart("/share/file/", {{"expire_style", "day"}, {"expire_value", "1"}},
                               {{"file", "x.txt", "bytes for another path"}});
    EXPECT_NE(upload.status, 200) << upload.body;
    // Three places are checked: the target itself, the same name with the "?" taken literally, and
    // a file or folder named after the bucket beside it.
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(std::filesystem::exists(target.string() + "?"));
    EXPECT_FALSE(std::filesystem::exists(target.parent_path() / "b"));
}

// JSON has no way to write infinity or NaN, so such an opacity could not be sent back to a client
// as a number. The update still answers 200 and drops only that value.
TEST_F(AdminConfigApiTest, OpacityWithoutFiniteValueIsLeftAsItWas) {
    for (const char* text : {"inf", "-Infinity", "NaN"}) {
        SCOPED_TRACE(text);
        utils::Json body = Settings();
        body["opacity"] = text;
        // A different name on each pass proves that this very update was applied, not just the one
        // before it.
        body["name"] = std::string("site ") + text;
        ASSERT_EQ(Update(body).status, 200);
        auto read = Call("GET", "/admin/config/get", {}, token_);
        ASSERT_EQ(read.status, 200) << read.body;
        EXPECT_EQ(read.json["detail"]["opacity"], 0.9);
        EXPECT_EQ(read.json["detail"]["name"], std::string("site ") + text);  // the rest is applied
    }
    // After a restart the settings have to come from storage, so this shows that what was saved
    // can be loaded again. The name expected is the one from the last pass of the loop.
    Restart();
    // A fresh token, so the read below does not depend on the earlier one outliving the restart.
    token_ = Login();
    EXPECT_EQ(Settings()["name"], "site NaN");
}

// Both keys are passed over without an error: the reply is 200 and the next read shows neither the
// added theme nor the unknown key.
TEST_F(AdminConfigApiTest, ThemeListAndUnknownKeysAreNotTaken) {
    const utils::Json themes = Settings()["themesChoices"];
    utils::Json body = Settings();
    body["themesChoices"] = utils::Json::array({{{"key", "themes/evil"}, {"name", "evil"}}});
    body["notASetting"] = "x";
    ASSERT_EQ(Update(body).status, 200);
    const utils::Json after = Settings();
    EXPECT_EQ(after["themesChoices"], themes);
    EXPECT_FALSE(after.contains("notASetting"));
}

TEST_F(AdminConfigApiTest, UpdateWithAnEmptyAdminPasswordChangesNothing) {
    // The bodies that parse also carry a new name. Since the settings must equal the earlier
    // snapshot, a refused password has to stop the rest of the update too.
    const Refusal refusals[] = {
        {"null", R"({"name":"changed","admin_token":null})", 400, "管理员密码不能为空"},
        {"empty", R"({"name":"changed","admin_token":""})", 400, "管理员密码不能为空"},
        {"not JSON", "name=changed", 400, "参数错误"},
        {"an array", R"([{"name":"changed"}])", 400, "参数错误"},
    };
    const utils::Json before = Settings();
    ExpectRefusals("PATCH", "/admin/config/update", refusals, token_,
                   [&] { EXPECT_EQ(Settings(), before); });
    // A body of null names no setting, the password included: nothing to change.
    auto nothing = client().Send(
        "PATCH", "/admin/config/update", "null",
        {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token_}});
    EXPECT_EQ(nothing.status, 200) << nothing.body;
    // This request did not go through Update(), so the wait for the other instances has to be made
    // here.
    server_->AwaitSameSettings();
    EXPECT_EQ(Settings(), before);
}

TEST_F(AdminConfigApiTest, NumericAdminPasswordIsTakenAsItsText) {
    utils::Json body = Settings();
    // Sent as a float on purpose: the password becomes "123456", without a ".0" at the end.
    body["admin_token"] = 123456.0;
    // Goes along because the password really changes here. The updates further down that send the
    // mask or the same password do without it.
    body["current_password"] = InitialPassword();
    ASSERT_EQ(Update(body).status, 200);
    EXPECT_EQ(LoginWith("123456").status, 200);
    EXPECT_EQ(LoginWith(InitialPassword()).status, 401);
}

// The read hides the password and the S3 secret; the page sends back what it read, or leaves the
// secrets out, and neither changes them.
TEST_F(AdminConfigApiTest, MaskedSecretsRoundTripThroughAnUpdateUnchanged) {
    server_->UpdateSettings({{"s3_secret_access_key", "the S3 secret"}});
    // Kept in the form the service stores, to be compared with every instance after each update.
    const std::string password = App().Settings().GetString("admin_token");
    const utils::Json read = Settings();
    EXPECT_EQ(read["admin_token"], "********");
    EXPECT_EQ(read["s3_secret_access_key"], "********");
    EXPECT_EQ(read["webdav_password"], "");  // none set, nothing to hide
    // The raw body is searched as well, which would also find a secret that leaked under some
    // other key.
    const std::string body = Call("GET", "/admin/config/get", {}, token_).body;
    EXPECT_EQ(body.find("the S3 secret"), std::string::npos);
    EXPECT_EQ(body.find(password), std::string::npos);

    utils::Json sentBack = read;
    sentBack["name"] = "renamed";
    utils::Json leftOut = read;
    leftOut.erase("admin_token");
    leftOut.erase("s3_secret_access_key");
    leftOut["name"] = "renamed again";
    // Scripts written for earlier releases send the password itself with every change.
    utils::Json asBefore = read;
    asBefore["admin_token"] = InitialPassword();
    asBefore["name"] = "renamed by a script";
    // Three ways to leave the secrets alone: the masks sent back, the keys left out, and the
    // current password sent in full.
    for (const utils::Json& update : {sentBack, leftOut, asBefore}) {
        SCOPED_TRACE(update["name"]);
        ASSERT_EQ(Update(update).status, 200);
        EXPECT_EQ(Settings()["name"], update["name"]);
        // Each instance is asked directly, since a read over HTTP shows only the one that happened
        // to answer.
        for (app::App* instance : server_->Instances()) {
            EXPECT_EQ(instance->Settings().GetString("s3_secret_access_key"), "the S3 secret");
            EXPECT_EQ(instance->Settings().GetString("admin_token"), password);
            // An unchanged generation goes with the dashboard call below: the token from before
            // the update must still be admitted.
            EXPECT_EQ(instance->Settings().GetInt("token_generation"), 0);
        }
        EXPECT_EQ(Call("GET", "/admin/dashboard", {}, token_).status, 200);
    }
    EXPECT_EQ(LoginWith(InitialPassword()).status, 200);

    // A new secret is taken as sent, and a generation sent along is not.
    utils::Json changed = Settings();
    changed["s3_secret_access_key"] = "a new S3 secret";
    changed["token_generation"] = 7;
    ASSERT_EQ(Update(changed).status, 200);
    EXPECT_EQ(App().Settings().GetString("s3_secret_access_key"), "a new S3 secret");
    EXPECT_EQ(App().Settings().GetInt("token_generation"), 0);
}

// A theme is a folder right below themes/: one the operator adds there is offered and taken; a
// share's folder under data/, or any other path, is refused, and one stored anyway serves the
// default theme.
TEST_F(AdminConfigApiTest, OnlyAFolderBelowThemesIsATheme) {
    // The theme is put into the working folder of every instance, so it is found whichever one
    // answers.
    for (const std::filesystem::path& folder : support::TestServer::WorkingFolders(root_.Path())) {
        std::filesystem::create_directories(folder / "themes" / "mine");
        std::ofstream(folder / "themes" / "mine" / "index.html") << "<p>my own theme</p>";
        // A folder without an index.html. It is not offered, which is why just two choices are
        // expected, and selecting it is refused further down.
        std::filesystem::create_directories(folder / "themes" / "no page");
    }
    const utils::Json choices = Settings()["themesChoices"];
    ASSERT_EQ(choices.size(), 2u) << choices.dump();
    EXPECT_EQ(choices[0]["key"], "themes/2024");
    EXPECT_EQ(
        choices[1],
        (utils::Json{{"author", ""}, {"key", "themes/mine"}, {"name", "mine"}, {"version", ""}}));
    utils::Json mine = Settings();
    mine["themesSelect"] = "themes/mine";
    ASSERT_EQ(Update(mine).status, 200);
    EXPECT_EQ(client().Get("/").body, "<p>my own theme</p>");

    const std::filesystem::path share = DataDir() / "share" / "evil";
    // A real page is placed here, so the refusals below cannot be explained by a missing file.
    std::filesystem::create_directories(share);
    std::ofstream(share / "index.html") << "<script>steal()</script>";
    // Covers the direct path, paths that climb out of themes/ (themes/2024/../../data/share/evil
    // ends at data/share/evil), a theme that does not exist, the folder without a page, a trailing
    // slash, an empty name and a number. The match is exact: themes/mine is accepted, themes/mine/
    // is not.
    for (const utils::Json& theme :
         {utils::Json("data/share/evil"), utils::Json("./data/share/evil"),
          utils::Json("themes/../data/share/evil"),
          utils::Json("themes/2024/../../data/share/evil"), utils::Json("themes/unlisted"),
          utils::Json("themes/no page"), utils::Json("themes/mine/"), utils::Json("themes/"),
          utils::Json(""), utils::Json(7)}) {
        SCOPED_TRACE(theme.dump());
        utils::Json body = Settings();
        body["themesSelect"] = theme;
        // A valid change sent along with the bad theme, to show that the whole update is turned
        // down.
        body["name"] = "not taken";
        auto reply = Update(body);
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_EQ(reply.json["message"], "主题不存在，只能从 themes 目录中选择");
        EXPECT_EQ(Settings()["themesSelect"], "themes/mine");
        EXPECT_NE(Settings()["name"], "not taken");
    }
    utils::Json body = Settings();
    body["themesSelect"] = "themes/2024";
    EXPECT_EQ(Update(body).status, 200);
    // The default theme's page, fetched while it is properly selected, is the reference for the
    // fallback below.
    const auto standard = client().Get("/");

    // Skips the route's check, so that serving the page has to reject the path by itself.
    server_->UpdateSettings({{"themesSelect", "data/share/evil"}});
    auto page = client().Get("/");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find("steal()"), std::string::npos);
    EXPECT_EQ(page.body, standard.body);
    EXPECT_EQ(page.Header("Content-Security-Policy"), standard.Header("Content-Security-Policy"));
}

class AdminDashboardApiTest : public AdminApiTest {
protected:
    // A share created at `at`, of `size` bytes.
    void AddShare(utils::TimePoint at, int64_t size) {
        // The counter gives every share its own code, starting at 10001.
        models::FileCodes share{.code = std::to_string(10000 + ++made_), .size = size, .text = "t"};
        ASSERT_FALSE(App().Records().Shares().Insert(share));
        // Set after the insert and saved separately, so the chosen time replaces whatever time the
        // insert recorded. A failed ASSERT here leaves only this helper; the calling test goes on.
        share.created_at = at;
        ASSERT_FALSE(App().Records().Shares().Save(share));
    }

    int made_ = 0;
};

TEST_F(AdminDashboardApiTest, EmptyServiceCountsNothing) {
    auto reply = Call("GET", "/admin/dashboard", {}, Login());
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto start = App().Records().KeyValues().FindByKey("sys_start");
    ASSERT_TRUE(start);
    // Counts are JSON numbers, while sizes and the start time are text. The start time is compared
    // with the stored sys_start value and not with a clock.
    const utils::Json expected = {
        {"totalFiles", 0},     {"storageUsed", "0"},   {"sysUptime", start->value},
        {"yesterdayCount", 0}, {"yesterdaySize", "0"}, {"todayCount", 0},
        {"todaySize", "0"},
    };
    EXPECT_EQ(reply.json["detail"], expected);
}

TEST_F(AdminDashboardApiTest, SharesCountByUtcDay) {
    using std::chrono::hours;
    // The service reads its own clock, so its day must be the one `now` falls on, a second or more
    // into it: a run in the last minute of a UTC day or the first seconds of one waits them out.
    const auto sinceMidnight = [](utils::TimePoint t) {
        return t - std::chrono::floor<std::chrono::days>(t);
    };
    utils::TimePoint now = utils::Now();
    // A run that starts at 23:59:30 sleeps for about 35 seconds, until 00:00:05. The five seconds
    // also keep the share made at now - 1 second within today.
    while (sinceMidnight(now) < std::chrono::seconds(5) ||
           sinceMidnight(now) > hours(24) - std::chrono::minutes(1)) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        now = utils::Now();
    }
    const utils::TimePoint todayStart = std::chrono::floor<std::chrono::days>(now);
    // Every size uses a decimal place of its own, so a sum tells which shares were counted: 21 is
    // 1 + 20, 4300 is 300 + 4000, and 654321 is all six.
    AddShare(now - std::chrono::seconds(1), 1);
    AddShare(todayStart, 20);
    AddShare(todayStart - std::chrono::nanoseconds(1000), 300);  // the last moment of yesterday
    // One o'clock yesterday morning. The share at minus 48 hours falls on the midnight that begins
    // the day before, outside yesterday.
    AddShare(todayStart - hours(23), 4000);
    AddShare(todayStart - hours(48), 50000);  // older than yesterday
    AddShare(now + hours(1), 600000);         // clock skew: not yet

    auto reply = Call("GET", "/admin/dashboard", {}, Login());
    ASSERT_EQ(reply.status, 200) << reply.body;
    const utils::Json& d = reply.json["detail"];
    // The total takes in every share, even the old one and the one dated in the future, which
    // belong to neither day.
    EXPECT_EQ(d["totalFiles"], 6);
    EXPECT_EQ(d["storageUsed"], "654321");
    EXPECT_EQ(d["todayCount"], 2);
    EXPECT_EQ(d["todaySize"], "21");
    EXPECT_EQ(d["yesterdayCount"], 2);
    EXPECT_EQ(d["yesterdaySize"], "4300");
}

}  // namespace
