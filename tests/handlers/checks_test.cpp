#include "handlers/checks.hpp"

#include "config/app_settings.hpp"
#include "models/key_value.hpp"
#include "support/temp_dir.hpp"
#include "utils/json.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

http::Request requestFrom(std::string peer, std::vector<std::pair<std::string, std::string>> headers) {
    http::Request req;
    req.peer = std::move(peer);
    for (auto& [name, value] : headers) {
        req.headers.Add(name, value);
    }
    return req;
}

TEST(Checks, ResolveIPBelievesForwardingOnlyFromNearbyProxies) {
    struct Case {
        const char* name;
        std::string peer;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string want;
    };
    const Case cases[] = {
        {"no headers", "203.0.113.7", {}, "203.0.113.7"},
        {"real ip via loopback", "127.0.0.1", {{"X-Real-IP", "any text"}, {"X-Forwarded-For", "1.1.1.1"}},
         "any text"},
        {"header names in any case", "::1", {{"x-real-ip", "9.9.9.9"}}, "9.9.9.9"},
        {"first value counts", "10.0.0.2", {{"X-Real-IP", "1.1.1.1"}, {"X-Real-IP", "2.2.2.2"}}, "1.1.1.1"},
        {"right-most forwarded entry", "192.168.1.1", {{"X-Forwarded-For", "1.2.3.4, 5.6.7.8"}}, "5.6.7.8"},
        {"forwarded without spaces", "172.16.0.1", {{"X-Forwarded-For", "1.2.3.4,5.6.7.8"}}, "5.6.7.8"},
        {"empty real ip falls through", "172.31.255.255", {{"X-Real-IP", ""}, {"X-Forwarded-For", "4.4.4.4"}},
         "4.4.4.4"},
        {"empty forwarded entry", "127.0.0.1", {{"X-Forwarded-For", "1.2.3.4, "}}, "127.0.0.1"},
        {"mapped private v4", "::ffff:10.1.2.3", {{"X-Real-IP", "8.8.8.8"}}, "8.8.8.8"},
        {"unique local v6", "fd00::1", {{"X-Real-IP", "8.8.8.8"}}, "8.8.8.8"},
        {"public peer: headers ignored", "203.0.113.7", {{"X-Real-IP", "1.1.1.1"}, {"X-Forwarded-For", "2.2.2.2"}},
         "203.0.113.7"},
        {"public v6 peer", "2001:db8::1", {{"X-Real-IP", "1.1.1.1"}}, "2001:db8::1"},
        {"just outside 172.16/12", "172.32.0.1", {{"X-Real-IP", "1.1.1.1"}}, "172.32.0.1"},
        {"mapped public v4", "::ffff:8.8.8.8", {{"X-Real-IP", "1.1.1.1"}}, "::ffff:8.8.8.8"},
        {"unknown peer", "", {{"X-Real-IP", "1.1.1.1"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(handlers::resolveIP(requestFrom(c.peer, c.headers)), c.want);
    }
}

class PermissionTest : public ::testing::Test {
protected:
    PermissionTest() {
        std::filesystem::create_directories(dir_.Path());
        db_ = std::make_unique<models::Db>(dir_.Path() / "test.db");
        db_->Migrate(models::KeyValue::Schema());
        settings_ = std::make_unique<config::AppSettings>(*db_, "907183");
        settings_->LoadConfig();
    }

    // Status of the refusal, or 0 when admitted.
    static int statusOf(const std::optional<http::Response>& refusal) { return refusal ? refusal->status : 0; }

    support::TempDir dir_;
    std::unique_ptr<models::Db> db_;
    std::unique_ptr<config::AppSettings> settings_;
    utils::JWTUtil jwt_{"key"};
};

TEST_F(PermissionTest, UploadAndAdminChecks) {
    const std::string admin = jwt_.CreateToken({{"is_admin", true}}, 60);
    const std::string notAdmin = jwt_.CreateToken({{"is_admin", false}}, 60);
    const std::string textTrue = jwt_.CreateToken({{"is_admin", "true"}}, 60);
    const std::string foreign = utils::JWTUtil("other").CreateToken({{"is_admin", true}}, 60);
    struct Case {
        const char* name;
        std::optional<std::string> authorization;
        int closedUpload;  // status with guest uploads closed
        int adminCheck;    // status of the administrator check
    };
    const Case cases[] = {
        {"no header", std::nullopt, 403, 401},
        {"Bearer without space", "Bearer" + admin, 403, 401},
        {"lower-case prefix", "bearer " + admin, 403, 401},
        {"prefix only", "Bearer ", 401, 401},
        {"two spaces", "Bearer  " + admin, 401, 401},
        {"other key", "Bearer " + foreign, 401, 401},
        {"is_admin false", "Bearer " + notAdmin, 401, 401},
        {"is_admin as text", "Bearer " + textTrue, 401, 401},
        {"administrator", "Bearer " + admin, 0, 0},
    };
    for (const int openUpload : {0, 2}) {
        settings_->UpdateConfig({{"openUpload", openUpload}});
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << " openUpload=" << openUpload);
            http::Request req;
            if (c.authorization) {
                req.headers.Add("Authorization", *c.authorization);
            }
            const auto upload = handlers::checkUploadPermission(req, *settings_, jwt_);
            EXPECT_EQ(statusOf(upload), c.closedUpload);
            if (upload) {
                const auto body = utils::ParseJson(upload->body);
                EXPECT_EQ(body["code"], c.closedUpload);
                EXPECT_EQ(body["message"], c.closedUpload == 403 ? "本站未开启游客上传，如需上传请先登录后台"
                                                                 : "未授权或授权校验失败");
            }
            EXPECT_EQ(statusOf(handlers::checkAdminPermission(req, jwt_)), c.adminCheck);
        }
    }

    // Open uploads let everyone through, even with a broken token.
    settings_->UpdateConfig({{"openUpload", 1}});
    http::Request broken;
    broken.headers.Add("Authorization", "Bearer x.y.z");
    EXPECT_FALSE(handlers::checkUploadPermission(broken, *settings_, jwt_));
}

}  // namespace
