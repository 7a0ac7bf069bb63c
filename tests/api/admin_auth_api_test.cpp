/*
 * Sends each of ten wrong credentials to each of ten administrator routes, a hundred requests in
 * all, and expects the same 401 reply from every one. A share, a local file and a settings
 * snapshot are put in place first. They are compared once after the loops, so a request that was
 * refused but still took effect shows up there. A last call with a well-formed token shows that
 * the refusals came from the credentials and not from the routes.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "admin_fixture.hpp"
#include "models/file_codes.hpp"
#include "utils/jwt_util.hpp"

namespace {

namespace fs = std::filesystem;
using admin_test::AdminApiTest;

TEST_F(AdminApiTest, EveryRouteButLoginRefusesMissingOrInvalidTokensWithoutEffect) {
    // A good token, reused below in badly formed headers, so that only the form of the header can
    // be the reason for those refusals.
    const std::string valid = Login();
    const int64_t now = utils::UnixNow();
    models::FileCodes share{.code = "12345", .prefix = "p", .text = "t", .expired_count = -1};
    ASSERT_FALSE(App().Records().Shares().Insert(share));
    fs::create_directories(DataDir() / "local");
    std::ofstream(DataDir() / "local" / "a.txt") << "a";
    const utils::Json settingsBefore = App().Settings().GetAllConfig();
    utils::Json changedSettings = settingsBefore;
    changedSettings["name"] = "changed";

    struct Credential {
        const char* name;
        std::string header;  // empty: no Authorization header
    };
    // The first five fail on the form of the header, the rest on the token itself. The expired one
    // gets a life of 10 seconds counted from now - 11, so it ended one second ago. The last three
    // are signed like a good token and differ only in the is_admin claim, which has to be the JSON
    // value true.
    const Credential credentials[] = {
        {"no header", ""},
        {"lower-case prefix", "bearer " + valid},
        {"no space", "Bearer" + valid},
        {"two spaces", "Bearer  " + valid},
        {"prefix only", "Bearer "},
        {"another key",
         "Bearer " + utils::JWTUtil("other").CreateToken({{"is_admin", true}}, 86400)},
        {"expired", "Bearer " + SignedToken({{"is_admin", true}}, 10, now - 11)},
        {"is_admin as text", "Bearer " + SignedToken({{"is_admin", "true"}}, 86400, now)},
        {"is_admin false", "Bearer " + SignedToken({{"is_admin", false}}, 86400, now)},
        {"no is_admin", "Bearer " + SignedToken({{"admin", true}}, 86400, now)},
    };
    struct Route {
        const char* method;
        std::string target;
        utils::Json body;
    };
    // The changing routes name the real share, the real file or a really changed setting. With
    // made-up targets, a request that got through could leave no trace for the checks after the
    // loops.
    const Route routes[] = {
        {"GET", "/admin/dashboard", {}},
        {"GET", "/admin/config/get", {}},
        {"PATCH", "/admin/config/update", changedSettings},
        {"GET", "/admin/file/list", {}},
        {"DELETE", "/admin/file/delete", {{"id", share.id}}},
        {"GET", "/admin/file/download?id=" + std::to_string(share.id), {}},
        {"PATCH", "/admin/file/update", {{"id", share.id}, {"code", "54321"}}},
        {"GET", "/admin/local/lists", {}},
        {"DELETE", "/admin/local/delete", {{"filename", "a.txt"}}},
        {"POST",
         "/admin/local/share",
         {{"filename", "a.txt"}, {"expire_value", 1}, {"expire_style", "day"}}},
    };
    for (const Route& route : routes) {
        for (const Credential& credential : credentials) {
            SCOPED_TRACE(std::string(route.method) + " " + route.target + " with " +
                         credential.name);
            support::Fields headers = {{"Content-Type", "application/json"}};
            if (!credential.header.empty()) {
                headers.emplace_back("Authorization", credential.header);
            }
            // A route declared with {} holds a null body, which is sent as no bytes at all rather
            // than as the text "null".
            auto reply = client().Send(
                route.method, route.target,
                route.body.is_null() ? std::string() : utils::WriteJson(route.body), headers);
            EXPECT_EQ(reply.status, 401);
            EXPECT_EQ(reply.body, R"({"code":401,"message":"未授权或授权校验失败"})");
        }
    }

    // Each check answers for certain routes: the record for delete and update, used_count for
    // download, and the count of 1 for local/share, which would have added a second share.
    const auto kept = App().Records().Shares().FindById(share.id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->code, "12345");
    EXPECT_EQ(kept->used_count, 0);
    EXPECT_EQ(ShareCount(), 1);
    EXPECT_TRUE(fs::exists(DataDir() / "local" / "a.txt"));
    EXPECT_EQ(App().Settings().GetAllConfig(), settingsBefore);

    // The same token in the right form is admitted.
    EXPECT_EQ(Call("GET", "/admin/dashboard", {}, valid).status, 200);
}

}  // namespace
