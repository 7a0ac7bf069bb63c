#include <chrono>
#include <filesystem>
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
    return v.is_number_integer() ? "integer" : v.is_number_float() ? "float" : v.type_name();
}

class AdminConfigApiTest : public AdminApiTest {
protected:
    utils::Json Settings() { return Call("GET", "/admin/config/get", {}, token_).json["detail"]; }
    // Answers once every instance has the change.
    support::Reply Update(const utils::Json& body) {
        auto reply = Call("PATCH", "/admin/config/update", body, token_);
        server_->AwaitSameSettings();
        return reply;
    }

    std::string token_ = Login();
};

TEST_F(AdminConfigApiTest, SettingsReadAnswersEveryEffectiveValue) {
    auto reply = Call("GET", "/admin/config/get", {}, token_);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const utils::Json& detail = reply.json["detail"];
    EXPECT_EQ(detail["admin_token"], InitialPassword());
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
        utils::Json body = Settings();
        body[c.key] = c.sent;
        auto reply = Update(body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.json["detail"], "更新成功");
        const utils::Json stored = Settings()[c.key];
        EXPECT_EQ(stored, c.stored);
        EXPECT_EQ(kind(stored), kind(c.stored));
    }
}

TEST_F(AdminConfigApiTest, AnS3EndpointMustBeAnHttpAddressWithHostAndPortOnly) {
    const struct {
        const char* endpoint;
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
    utils::Json body = Settings();
    body["s3_endpoint_url"] = 9000;
    EXPECT_EQ(Update(body).status, 400);
}

// An endpoint stored before addresses were checked (or written into the database by hand) reaches
// no other protocol: an upload fails and writes nothing where a file:// address points.
TEST_F(AdminConfigApiTest, AStoredFileEndpointWritesNothing) {
    const std::filesystem::path target = DataDir() / "written-through-the-endpoint";
    server_->UpdateSettings({{"file_storage", "s3"},
                             {"s3_endpoint_url", "file://" + target.string() + "?"},
                             {"s3_bucket_name", "b"},
                             {"s3_access_key_id", "k"},
                             {"s3_secret_access_key", "s"}});
    auto upload =
        client().PostMultipart("/share/file/", {{"expire_style", "day"}, {"expire_value", "1"}},
                               {{"file", "x.txt", "bytes for another path"}});
    EXPECT_NE(upload.status, 200) << upload.body;
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(std::filesystem::exists(target.string() + "?"));
    EXPECT_FALSE(std::filesystem::exists(target.parent_path() / "b"));
}

TEST_F(AdminConfigApiTest, OpacityWithoutFiniteValueIsLeftAsItWas) {
    for (const char* text : {"inf", "-Infinity", "NaN"}) {
        SCOPED_TRACE(text);
        utils::Json body = Settings();
        body["opacity"] = text;
        body["name"] = std::string("site ") + text;
        ASSERT_EQ(Update(body).status, 200);
        auto read = Call("GET", "/admin/config/get", {}, token_);
        ASSERT_EQ(read.status, 200) << read.body;
        EXPECT_EQ(read.json["detail"]["opacity"], 0.9);
        EXPECT_EQ(read.json["detail"]["name"], std::string("site ") + text);  // the rest is applied
    }
    Restart();
    token_ = Login();
    EXPECT_EQ(Settings()["name"], "site NaN");
}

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

TEST_F(AdminConfigApiTest, UpdateWithoutAdminPasswordChangesNothing) {
    const Refusal refusals[] = {
        {"missing", R"({"name":"changed"})", 400, "管理员密码不能为空"},
        {"null", R"({"name":"changed","admin_token":null})", 400, "管理员密码不能为空"},
        {"empty", R"({"name":"changed","admin_token":""})", 400, "管理员密码不能为空"},
        {"whole body null", "null", 400, "管理员密码不能为空"},
        {"not JSON", "name=changed", 400, "参数错误"},
        {"an array", R"([{"name":"changed"}])", 400, "参数错误"},
    };
    const utils::Json before = Settings();
    ExpectRefusals("PATCH", "/admin/config/update", refusals, token_,
                   [&] { EXPECT_EQ(Settings(), before); });
}

TEST_F(AdminConfigApiTest, NumericAdminPasswordIsStoredAsSent) {
    utils::Json body = Settings();
    body["admin_token"] = 123456.0;
    ASSERT_EQ(Update(body).status, 200);
    EXPECT_EQ(Settings()["admin_token"], 123456);
    EXPECT_EQ(LoginWith("123456").status, 200);
}

class AdminDashboardApiTest : public AdminApiTest {
protected:
    // A share created at `at`, of `size` bytes.
    void AddShare(utils::TimePoint at, int64_t size) {
        models::FileCodes share{.code = std::to_string(10000 + ++made_), .size = size, .text = "t"};
        ASSERT_FALSE(App().Records().Shares().Insert(share));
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
    while (sinceMidnight(now) < std::chrono::seconds(5) ||
           sinceMidnight(now) > hours(24) - std::chrono::minutes(1)) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        now = utils::Now();
    }
    const utils::TimePoint todayStart = std::chrono::floor<std::chrono::days>(now);
    AddShare(now - std::chrono::seconds(1), 1);
    AddShare(todayStart, 20);
    AddShare(todayStart - std::chrono::nanoseconds(1000), 300);  // the last moment of yesterday
    AddShare(todayStart - hours(23), 4000);
    AddShare(todayStart - hours(48), 50000);  // older than yesterday
    AddShare(now + hours(1), 600000);         // clock skew: not yet

    auto reply = Call("GET", "/admin/dashboard", {}, Login());
    ASSERT_EQ(reply.status, 200) << reply.body;
    const utils::Json& d = reply.json["detail"];
    EXPECT_EQ(d["totalFiles"], 6);
    EXPECT_EQ(d["storageUsed"], "654321");
    EXPECT_EQ(d["todayCount"], 2);
    EXPECT_EQ(d["todaySize"], "21");
    EXPECT_EQ(d["yesterdayCount"], 2);
    EXPECT_EQ(d["yesterdaySize"], "4300");
}

}  // namespace
