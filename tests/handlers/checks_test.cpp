/*
 * Checks how a request is resolved to a client address, how its Authorization header leads to
 * admission or refusal, and what the answer to too many requests looks like. The fixture opens a
 * database in a temporary directory and loads the settings from it; the tests then steer the
 * handlers through UpdateConfig. Requests are built by hand and passed straight to the handler
 * functions, with no server involved. Settings stay changed for the rest of a test, so each loop
 * sets the values it depends on before calling a handler.
 */
#include "handlers/checks.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "config/app_settings.hpp"
#include "models/db.hpp"
#include "models/key_value.hpp"
#include "support/temp_dir.hpp"
#include "utils/json.hpp"

namespace {

http::Request requestFrom(std::string peer,
                          std::vector<std::pair<std::string, std::string>> headers) {
    http::Request req;
    req.peer = std::move(peer);
    for (auto& [name, value] : headers) {
        // Added one by one, so a name given twice stays two header lines in the order given. The
        // cases with a repeated X-Real-IP or X-Forwarded-For rely on this.
        req.headers.Add(name, value);
    }
    return req;
}

class PermissionTest : public ::testing::Test {
protected:
    // The order matters: the directory must exist before the database file is opened in it, and
    // the schema must be in place before the settings are loaded from it.
    PermissionTest() {
        std::filesystem::create_directories(dir_.Path());
        db_ = std::make_unique<models::Db>(dir_.Path() / "test.db");
        db_->Migrate(models::KeyValue::Schema());
        settings_ = std::make_unique<config::AppSettings>(*db_, "907183");
        settings_->LoadConfig();
    }

    // Status of the refusal, or 0 when admitted.
    static int statusOf(const std::optional<http::Response>& refusal) {
        // No refusal carries status 0, which lets the tables below state the expected outcome as
        // one number.
        return refusal ? refusal->status : 0;
    }

    // Members are destroyed in reverse order, so settings_ goes before the database it was built
    // on, and the database before the directory object. Keep the declarations in this order.
    support::TempDir dir_;
    std::unique_ptr<models::Db> db_;
    std::unique_ptr<config::AppSettings> settings_;
    utils::JWTUtil jwt_{"key"};
};

TEST_F(PermissionTest, ResolveIPReadsForwardingHeadersOnlyFromTrustedProxies) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // Read before any case changes the settings, so that the loop can go back to the default proxy
    // list.
    const utils::Json defaults = settings_->GetAllConfig();
    std::string longList = "1.1.1.1";
    // Puts 9999 proxies to the right of one client, so the search has to pass all of them to reach
    // 1.1.1.1.
    for (int i = 0; i < 9999; ++i) {
        longList += ", 10.0.0.1";
    }
    struct Case {
        const char* name;
        utils::Json settings;  // changes from the defaults
        std::string peer;
        Headers headers;
        std::string want;
    };
    // An empty object and not null, so that a case without changes can still be passed to
    // UpdateConfig.
    const utils::Json none = utils::Json::object();
    // Proxies in neighbouring containers or on the LAN, as a deployment behind one lists them.
    const utils::Json privateRanges = {
        {"trusted_proxies",
         {"127.0.0.0/8", "::1", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"}}};
    // clang-format off: one case a line reads better than one field a line
    const Case cases[] = {
        // Who is believed: loopback alone, until told otherwise.
        {"public peer, no headers", none, "203.0.113.7", {}, "203.0.113.7"},
        {"NAT'd container peer: headers ignored",
         none,
         "10.0.2.100",
         {{"X-Real-IP", "1.1.1.1"}, {"X-Forwarded-For", "2.2.2.2"}},
         "10.0.2.100"},
        {"LAN peer: headers ignored",
         none,
         "192.168.1.20",
         {{"X-Forwarded-For", "1.1.1.1"}},
         "192.168.1.20"},
        {"unique local peer: headers ignored",
         none,
         "fd00::1",
         {{"X-Real-IP", "8.8.8.8"}},
         "fd00::/64"},
        {"LAN entries are clients",
         none,
         "127.0.0.1",
         {{"X-Forwarded-For", "1.1.1.1, 192.168.1.20"}},
         "192.168.1.20"},
        {"public peer: headers ignored",
         none,
         "203.0.113.7",
         {{"X-Real-IP", "1.1.1.1"}, {"X-Forwarded-For", "2.2.2.2"}},
         "203.0.113.7"},
        {"just outside 172.16/12",
         privateRanges,
         "172.32.0.1",
         {{"X-Real-IP", "1.1.1.1"}},
         "172.32.0.1"},
        {"loopback proxy, real ip", none, "127.0.0.1", {{"X-Real-IP", "9.9.9.9"}}, "9.9.9.9"},
        {"header names in any case", none, "::1", {{"x-real-ip", "9.9.9.9"}}, "9.9.9.9"},
        {"first real ip counts",
         privateRanges,
         "10.0.0.2",
         {{"X-Real-IP", "1.1.1.1"}, {"X-Real-IP", "2.2.2.2"}},
         "1.1.1.1"},
        {"mapped private peer",
         privateRanges,
         "::ffff:10.1.2.3",
         {{"X-Real-IP", "8.8.8.8"}},
         "8.8.8.8"},
        {"unique local peer", privateRanges, "fd00::1", {{"X-Real-IP", "8.8.8.8"}}, "8.8.8.8"},
        // X-Forwarded-For: the right-most entry that is not a proxy of ours.
        {"forwarded wins over a passed-through real ip",
         none,
         "127.0.0.1",
         {{"X-Real-IP", "6.6.6.6"}, {"X-Forwarded-For", "5.6.7.8"}},
         "5.6.7.8"},
        {"client's own entries on the left",
         privateRanges,
         "192.168.1.1",
         {{"X-Forwarded-For", "1.2.3.4, 5.6.7.8"}},
         "5.6.7.8"},
        {"chain of proxies",
         privateRanges,
         "127.0.0.1",
         {{"X-Forwarded-For", "6.6.6.6,5.6.7.8, 10.0.0.5 ,172.16.0.9"}},
         "5.6.7.8"},
        {"a proxy that adds its own line",
         none,
         "127.0.0.1",
         {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", "5.6.7.8"}},
         "5.6.7.8"},
        {"every entry a proxy: the farthest",
         privateRanges,
         "127.0.0.1",
         {{"X-Forwarded-For", "10.0.0.9, 192.168.1.5"}},
         "10.0.0.9"},
        {"ten thousand entries",
         privateRanges,
         "127.0.0.1",
         {{"X-Forwarded-For", longList}},
         "1.1.1.1"},
        {"empty forwarded: real ip",
         privateRanges,
         "172.31.255.255",
         {{"X-Forwarded-For", ""}, {"X-Real-IP", "4.4.4.4"}},
         "4.4.4.4"},
        // Text that is not an address: the peer counts.
        {"real ip not an address", none, "127.0.0.1", {{"X-Real-IP", "any text"}}, "127.0.0.1"},
        {"real ip with a port", none, "127.0.0.1", {{"X-Real-IP", "1.2.3.4:80"}}, "127.0.0.1"},
        {"real ip of 64 KiB",
         none,
         "127.0.0.1",
         {{"X-Real-IP", std::string(65536, '1')}},
         "127.0.0.1"},
        {"forwarded entry not an address",
         none,
         "127.0.0.1",
         {{"X-Forwarded-For", "1.2.3.4, junk"}},
         "127.0.0.1"},
        {"empty forwarded entry",
         none,
         "127.0.0.1",
         {{"X-Forwarded-For", "1.2.3.4, "}},
         "127.0.0.1"},
        {"junk left of a proxy",
         privateRanges,
         "127.0.0.1",
         {{"X-Forwarded-For", "junk, 10.0.0.1"}},
         "127.0.0.1"},
        // Address forms.
        {"IPv6 by its /64", none, "2001:db8:1:2:3:4:5:6", {}, "2001:db8:1:2::/64"},
        {"forwarded IPv6 by its /64",
         none,
         "::1",
         {{"X-Forwarded-For", "2001:db8::7"}},
         "2001:db8::/64"},
        {"zone id dropped", none, "::1", {{"X-Real-IP", "fe80::1%eth0"}}, "fe80::/64"},
        {"mapped client taken as IPv4", none, "::1", {{"X-Real-IP", "::ffff:8.8.8.8"}}, "8.8.8.8"},
        {"mapped public peer", none, "::ffff:8.8.8.8", {{"X-Real-IP", "1.1.1.1"}}, "8.8.8.8"},
        {"unknown peer", none, "", {{"X-Real-IP", "1.1.1.1"}}, ""},
        // Settings.
        {"none: headers ignored",
         {{"client_ip_header", "none"}},
         "127.0.0.1",
         {{"X-Real-IP", "1.1.1.1"}, {"X-Forwarded-For", "2.2.2.2"}},
         "127.0.0.1"},
        {"X-Real-IP only",
         {{"client_ip_header", "X-Real-IP"}},
         "127.0.0.1",
         {{"X-Real-IP", "1.1.1.1"}, {"X-Forwarded-For", "2.2.2.2"}},
         "1.1.1.1"},
        {"X-Real-IP only, none sent",
         {{"client_ip_header", "x-real-ip"}},
         "127.0.0.1",
         {{"X-Forwarded-For", "2.2.2.2"}},
         "127.0.0.1"},
        {"X-Forwarded-For only",
         {{"client_ip_header", "X-Forwarded-For"}},
         "127.0.0.1",
         {{"X-Real-IP", "1.1.1.1"}},
         "127.0.0.1"},
        {"unknown header setting reads as auto",
         {{"client_ip_header", "Forwarded"}},
         "127.0.0.1",
         {{"X-Real-IP", "1.1.1.1"}},
         "1.1.1.1"},
        {"LAN narrowed to loopback",
         {{"trusted_proxies", {"127.0.0.1", "::1"}}},
         "192.168.1.20",
         {{"X-Real-IP", "1.1.1.1"}},
         "192.168.1.20"},
        {"narrowed list: LAN entries are clients",
         {{"trusted_proxies", {"127.0.0.1"}}},
         "127.0.0.1",
         {{"X-Forwarded-For", "1.1.1.1, 192.168.1.20"}},
         "192.168.1.20"},
        {"garbage entries skipped one by one",
         {{"trusted_proxies", {"junk", "10.0.0.0/33", "127.0.0.1", ""}}},
         "127.0.0.1",
         {{"X-Real-IP", "1.1.1.1"}},
         "1.1.1.1"},
        {"a garbage entry trusts nobody",
         {{"trusted_proxies", {"10.0.0.0/33"}}},
         "10.0.0.1",
         {{"X-Real-IP", "1.1.1.1"}},
         "10.0.0.1"},
        {"list written as one text",
         {{"trusted_proxies", "127.0.0.1, 203.0.113.0/24"}},
         "203.0.113.9",
         {{"X-Real-IP", "1.1.1.1"}},
         "1.1.1.1"},
        {"empty list trusts nobody",
         {{"trusted_proxies", utils::Json::array()}},
         "127.0.0.1",
         {{"X-Real-IP", "1.1.1.1"}},
         "127.0.0.1"},
        {"trusted IPv6 network",
         {{"trusted_proxies", {"2001:db8::/32"}}},
         "2001:db8:5::1",
         {{"X-Real-IP", "1.1.1.1"}},
         "1.1.1.1"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the previous case. UpdateConfig leaves keys it is not given as they are, so
        // without this reset a narrowed proxy list or a fixed header choice would leak into the
        // cases after it. These two keys are the ones the cases change; a case that changes
        // another must have it restored here as well.
        settings_->UpdateConfig(
            {{"trusted_proxies", defaults["trusted_proxies"]}, {"client_ip_header", "auto"}});
        settings_->UpdateConfig(c.settings);
        EXPECT_EQ(handlers::resolveIP(requestFrom(c.peer, c.headers), *settings_), c.want);
    }
}

// The wait is raised to at least 1, so 0 and -3 both give "1"; a Retry-After of 0 would invite the
// client to try again at once. The status is repeated as code in the JSON body.
TEST(Checks, TooManyRequestsNamesTheWait) {
    // The first pair is spelled out in full so that the braced ones after it take its type.
    for (const auto& [given, header] :
         {std::pair<int64_t, const char*>{37, "37"}, {0, "1"}, {-3, "1"}}) {
        SCOPED_TRACE(given);
        const http::Response res = handlers::TooManyRequests(given);
        EXPECT_EQ(res.status, 423);
        EXPECT_EQ(res.headers.Get("Retry-After"), header);
        EXPECT_EQ(utils::ParseJson(res.body),
                  (utils::Json{{"code", 423}, {"message", "请求次数过多，请稍后再试"}}));
    }
}

// For uploads, a request without the exact prefix "Bearer " counts as a guest and gets 403 while
// guest uploads are closed. Once the prefix is there, the rest is checked as a token, and any
// failure gives 401. So "Bearer" joined directly to a valid token is a guest, while two spaces
// leave a token that starts with a space and fails. The administrator check knows no guests and
// answers 401 in both situations.
TEST_F(PermissionTest, UploadAndAdminChecks) {
    const std::string admin = jwt_.CreateToken({{"is_admin", true}}, 60);
    const std::string notAdmin = jwt_.CreateToken({{"is_admin", false}}, 60);
    // The claim must be the JSON value true; the text "true" is expected to be refused although
    // the signature is valid.
    const std::string textTrue = jwt_.CreateToken({{"is_admin", "true"}}, 60);
    // Carries the right claim but is signed with another key, so a refusal can come only from the
    // signature check.
    const std::string foreign = utils::JWTUtil("other").CreateToken({{"is_admin", true}}, 60);
    struct Case {
        const char* name;
        // Without a value no header is added at all, which differs from the "prefix only" case,
        // where the header is there but its token is empty.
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
    // Besides 0, the value 2 is tried to show that not every non-zero number opens uploads; 1 is
    // tested on its own below.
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
            // An admitted request has no response to look into, so the body is read for refusals
            // alone.
            if (upload) {
                const auto body = utils::ParseJson(upload->body);
                EXPECT_EQ(body["code"], c.closedUpload);
                // The text follows the status: 403 tells a guest to log in first, 401 says that
                // authorisation failed.
                EXPECT_EQ(body["message"], c.closedUpload == 403
                                               ? "本站未开启游客上传，如需上传请先登录后台"
                                               : "未授权或授权校验失败");
            }
            // This check takes no settings, so its outcome must be the same for both values of
            // openUpload.
            EXPECT_EQ(statusOf(handlers::checkAdminPermission(req, jwt_)), c.adminCheck);
        }
    }

    // Open uploads let everyone through, even with a broken token.
    settings_->UpdateConfig({{"openUpload", 1}});
    http::Request broken;
    // This token would get 401 while guest uploads are closed; being admitted here shows that the
    // setting is decided before the token is looked at.
    broken.headers.Add("Authorization", "Bearer x.y.z");
    EXPECT_FALSE(handlers::checkUploadPermission(broken, *settings_, jwt_));
}

}  // namespace
