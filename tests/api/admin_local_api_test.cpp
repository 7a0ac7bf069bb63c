/*
 * Drives the admin endpoints that list, delete and share the files in the `local` folder under the
 * data directory. Each test puts files on disk itself, calls an endpoint over HTTP with an admin
 * token, and then checks the reply together with what is left on disk or in the share records.
 * Tests that expect a refusal also check that nothing was removed or created.
 */
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "admin_fixture.hpp"
#include "models/file_codes.hpp"

namespace {

namespace fs = std::filesystem;
using admin_test::AdminApiTest;

// token_ is initialised while the fixture is constructed, before SetUp runs, so Login() can rely
// only on what the base class has ready after its own construction.
class AdminLocalApiTest : public AdminApiTest {
protected:
    // Skipping here keeps the test body from running as well.
    void SetUp() override {
        if (support::TestServer::Clustered()) {
            GTEST_SKIP() << "each instance has its own local folder; a request may reach any";
        }
    }

    fs::path Local() const { return DataDir() / "local"; }

    // The temporary stream is closed at the end of its statement, so the content is on disk before
    // the next request. Binary mode keeps the file size equal to content.size().
    void Place(const std::string& name, const std::string& content) {
        fs::create_directories(Local());
        std::ofstream(Local() / name, std::ios::binary) << content;
    }

    std::string token_ = Login();
};

TEST_F(AdminLocalApiTest, FreshInstallationCreatesFolderAndListsNull) {
    // Neither start-up nor the login may create the folder; the listing call below does. Place()
    // would create it too, so it must not be used here.
    ASSERT_FALSE(fs::exists(Local()));
    auto reply = Call("GET", "/admin/local/lists", {}, token_);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Checked first because operator[] on a non-const Json inserts null for a missing key, which
    // would satisfy is_null() by itself.
    EXPECT_TRUE(reply.json.contains("detail"));
    EXPECT_TRUE(reply.json["detail"].is_null());
    EXPECT_TRUE(fs::is_directory(Local()));
}

TEST_F(AdminLocalApiTest, ListsFilesSortedAndSkipsFolders) {
    // Placed in reverse name order, so a listing in creation order fails.
    Place("zeta.bin", "12345");
    Place("alpha.txt", "ab");
    fs::create_directories(Local() / "folder");

    auto reply = Call("GET", "/admin/local/lists", {}, token_);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const utils::Json& files = reply.json["detail"];
    ASSERT_EQ(files.size(), 2u) << reply.body;
    EXPECT_EQ(files[0]["file"], "alpha.txt");
    EXPECT_EQ(files[0]["size"], 2);
    EXPECT_EQ(files[1]["file"], "zeta.bin");
    EXPECT_EQ(files[1]["size"], 5);
    EXPECT_TRUE(std::regex_match(files[0]["ctime"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
    // Members of each object in name order.
    EXPECT_NE(reply.body.find(R"({"ctime":)"), std::string::npos) << reply.body;
}

TEST_F(AdminLocalApiTest, DeleteRemovesOnlyPlainNamesFromTheFolder) {
    Place("keep.txt", "k");
    Place("remove.txt", "r");
    // This file and sub/inner.txt really exist, so the 404 answers below cannot come from a
    // missing target.
    std::ofstream(DataDir() / "outside.txt") << "o";
    fs::create_directories(Local() / "sub");
    std::ofstream(Local() / "sub" / "inner.txt") << "i";

    for (const char* name :
         {"missing.txt", "../outside.txt", "sub/inner.txt", "..", ".", "", "sub"}) {
        SCOPED_TRACE(name);
        auto reply = Call("DELETE", "/admin/local/delete", {{"filename", name}}, token_);
        EXPECT_EQ(reply.status, 404) << reply.body;
        EXPECT_EQ(reply.json["message"], "文件不存在");
    }
    EXPECT_TRUE(fs::exists(DataDir() / "outside.txt"));
    EXPECT_TRUE(fs::exists(Local() / "sub" / "inner.txt"));

    // A number is a malformed request (400), unlike a string that names no deletable file (404).
    auto bad = Call("DELETE", "/admin/local/delete", {{"filename", 5}}, token_);
    EXPECT_EQ(bad.status, 400);

    auto reply = Call("DELETE", "/admin/local/delete", {{"filename", "remove.txt"}}, token_);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json["detail"], "删除成功");
    EXPECT_FALSE(fs::exists(Local() / "remove.txt"));
    EXPECT_TRUE(fs::exists(Local() / "keep.txt"));
}

TEST_F(AdminLocalApiTest, ShareMakesANewShareAndLeavesTheFile) {
    Place("movie.mp4", "frames");
    auto reply =
        Call("POST", "/admin/local/share",
             {{"filename", "movie.mp4"}, {"expire_value", 1}, {"expire_style", "day"}}, token_);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string code = reply.json["detail"]["code"];
    EXPECT_EQ(reply.json["detail"]["name"], "movie.mp4");
    EXPECT_EQ(code.size(), 5u);

    auto share = App().Records().Shares().FindByCode(code);
    ASSERT_TRUE(share);
    EXPECT_EQ(share->size, 6);
    // The stored content is read through the share's own path, not from the local folder.
    std::ifstream stored(DataDir() / share->FullFilePath(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), "frames");

    auto list = Call("GET", "/admin/local/lists", {}, token_);
    ASSERT_EQ(list.json["detail"].size(), 1u);
    EXPECT_EQ(list.json["detail"][0]["file"], "movie.mp4");
}

TEST_F(AdminLocalApiTest, ShareRefusalsCreateNothing) {
    Place("a.txt", "a");
    std::ofstream(DataDir() / "outside.txt") << "o";
    struct Case {
        utils::Json body;
        int status;
        const char* message;
    };
    // The last two rows name an existing file, so the refusal comes from the expiry: an unknown
    // style gives 404, a string in place of the number gives 400.
    const Case cases[] = {
        {{{"filename", "missing.txt"}, {"expire_value", 1}, {"expire_style", "day"}},
         404,
         "文件不存在"},
        {{{"filename", "../outside.txt"}, {"expire_value", 1}, {"expire_style", "day"}},
         404,
         "文件不存在"},
        {{{"filename", ".."}, {"expire_value", 1}, {"expire_style", "day"}}, 404, "文件不存在"},
        {{{"filename", "a.txt"}, {"expire_value", 1}, {"expire_style", "week"}},
         404,
         "过期时间类型错误"},
        {{{"filename", "a.txt"}, {"expire_value", "1"}, {"expire_style", "day"}}, 400, "参数错误"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.dump());
        auto reply = Call("POST", "/admin/local/share", c.body, token_);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply.json["message"], c.message);
    }
    EXPECT_EQ(ShareCount(), 0);
}

}  // namespace
