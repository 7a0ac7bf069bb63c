/*
 * Exercises the administrator's routes for listing, deleting, downloading and updating shares,
 * each time comparing the reply with the record or the stored file behind it. Text shares are
 * inserted straight into the records. File shares are made through the local-share route, so that
 * a stored file exists as well. All requests use one token taken when the fixture is built, and
 * the records are read back directly, not through the route under test.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin_fixture.hpp"
#include "models/file_codes.hpp"

namespace {

namespace fs = std::filesystem;
using admin_test::AdminApiTest;

class AdminFilesApiTest : public AdminApiTest {
protected:
    uint64_t AddText(const std::string& prefix, const std::string& code) {
        models::FileCodes share{
            .code = code, .prefix = prefix, .text = "text of " + prefix, .expired_count = -1};
        // The insert fills in the id returned below. EXPECT is used because ASSERT cannot stand in
        // a function that returns a value.
        EXPECT_FALSE(App().Records().Shares().Insert(share));
        return share.id;
    }

    // A file share made the way the administrator makes one, from the local folder (of every
    // instance, whichever answers).
    models::FileCodes AddFile(const std::string& name, const std::string& content) {
        for (app::App* instance : server_->Instances()) {
            fs::create_directories(instance->Paths().local);
            std::ofstream(instance->Paths().local / name, std::ios::binary) << content;
        }
        // A limit by count, so the share has a number of retrievals left that the download test
        // can watch.
        auto reply =
            Call("POST", "/admin/local/share",
                 {{"filename", name}, {"expire_value", 3}, {"expire_style", "count"}}, token_);
        EXPECT_EQ(reply.status, 200) << reply.body;
        auto share =
            App().Records().Shares().FindByCode(reply.json["detail"].value("code", std::string()));
        EXPECT_TRUE(share);
        // If the lookup failed, an empty record is returned and the test goes on with the failure
        // already noted.
        return share.value_or(models::FileCodes{});
    }

    std::optional<models::FileCodes> ById(uint64_t id) {
        return App().Records().Shares().FindById(id);
    }

    // The prefixes in the order of the reply, so comparing them checks both the selection and the
    // sorting.
    std::vector<std::string> Prefixes(const utils::Json& data) {
        std::vector<std::string> out;
        for (const auto& record : data) {
            out.push_back(record["prefix"]);
        }
        return out;
    }

    std::string token_ = Login();
};

TEST_F(AdminFilesApiTest, ListPagesNewestFirst) {
    for (int i = 1; i <= 12; ++i) {
        AddText("n" + std::to_string(i), std::to_string(20000 + i));
    }
    struct Case {
        const char* query;
        int64_t page;
        int64_t size;
        std::vector<std::string> prefixes;
    };
    // Page 3 of size 5 skips ten shares and leaves n2 and n1. A page that is no number is reported
    // as 0 and a negative one as sent; both get the first page's rows. Size 0 gives no rows, and
    // size -1 gives all of them even with page=2.
    const Case cases[] = {
        {"", 1, 10, {"n12", "n11", "n10", "n9", "n8", "n7", "n6", "n5", "n4", "n3"}},
        {"?page=2", 2, 10, {"n2", "n1"}},
        {"?page=3&size=5", 3, 5, {"n2", "n1"}},
        {"?page=4&size=5", 4, 5, {}},
        {"?page=x&size=2", 0, 2, {"n12", "n11"}},
        {"?page=-3&size=2", -3, 2, {"n12", "n11"}},
        {"?size=0", 1, 0, {}},
        {"?page=2&size=-1",
         2,
         -1,
         {"n12", "n11", "n10", "n9", "n8", "n7", "n6", "n5", "n4", "n3", "n2", "n1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        auto reply = Call("GET", std::string("/admin/file/list") + c.query, {}, token_);
        ASSERT_EQ(reply.status, 200) << reply.body;
        const utils::Json& d = reply.json["detail"];
        EXPECT_EQ(d["page"], c.page);
        EXPECT_EQ(d["size"], c.size);
        // The total counts all matching shares, so it stays 12 even where the page is empty.
        EXPECT_EQ(d["total"], 12);
        EXPECT_EQ(Prefixes(d["data"]), c.prefixes);
    }
}

TEST_F(AdminFilesApiTest, ListRecordsKeepColumnOrder) {
    AddText("only", "30000");
    auto reply = Call("GET", "/admin/file/list", {}, token_);
    ASSERT_EQ(reply.status, 200);
    // Parsed again from the raw body into the ordered type, which keeps members as they were sent.
    // The default JSON object sorts its keys and would hide the order.
    const auto detail = utils::OrderedJson::parse(reply.body)["detail"];
    std::vector<std::string> members;
    for (const auto& [key, value] : detail.items()) {
        members.push_back(key);
    }
    EXPECT_EQ(members, (std::vector<std::string>{"data", "page", "size", "total"}));
    std::vector<std::string> columns;
    for (const auto& [key, value] : detail["data"][0].items()) {
        columns.push_back(key);
    }
    EXPECT_EQ(columns,
              (std::vector<std::string>{
                  "id", "code", "prefix", "suffix", "uuid_file_name", "file_path", "size", "text",
                  "expired_at", "expired_count", "used_count", "created_at", "file_hash",
                  "is_chunked", "upload_id", "files", "password", "password_locked_until", "e2e"}));
}

TEST_F(AdminFilesApiTest, KeywordFiltersByPrefixWithUnderscoreAsWildcard) {
    AddText("report_2024", "40001");
    AddText("reportX2024", "40002");
    AddText("notes", "40003");
    AddText("old report", "40004");
    struct Case {
        const char* keyword;
        std::vector<std::string> prefixes;
    };
    // The keyword may match anywhere in the prefix, as "old report" shows. An underscore stands
    // for exactly one character, so "t_2" finds both "t_2" and "tX2". "%" matches everything
    // although no prefix contains it. Results are newest first here too.
    const Case cases[] = {
        {"report", {"old report", "reportX2024", "report_2024"}},
        {"t_2", {"reportX2024", "report_2024"}},
        {"%", {"old report", "notes", "reportX2024", "report_2024"}},
        {"none", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyword);
        // Encoded so that "%" arrives as itself and is not read as the start of an escape.
        auto reply =
            Call("GET", "/admin/file/list?keyword=" + support::TestClient::UrlEncode(c.keyword), {},
                 token_);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(Prefixes(reply.json["detail"]["data"]), c.prefixes);
        // With a keyword the total counts the matches, not the four shares that exist.
        EXPECT_EQ(reply.json["detail"]["total"], c.prefixes.size());
    }
}

TEST_F(AdminFilesApiTest, DeleteRemovesRecordAndStoredFile) {
    const models::FileCodes share = AddFile("a.txt", "hello");
    // Checked before the delete, so that its absence afterwards means it was removed and not that
    // it never existed.
    ASSERT_TRUE(Stored(share));

    auto reply = Call("DELETE", "/admin/file/delete", {{"id", share.id}}, token_);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json["detail"], "删除成功");
    EXPECT_FALSE(ById(share.id));
    EXPECT_FALSE(Stored(share));
    // The share has a stored file of its own; the one in the local folder it was made from must
    // survive.
    EXPECT_TRUE(fs::exists(DataDir() / "local" / "a.txt"));
}

TEST_F(AdminFilesApiTest, DeleteAnswersSuccessForUnknownIdAndRefusesBadIds) {
    const uint64_t kept = AddText("kept", "50000");
    struct Case {
        const char* body;
        int status;
    };
    // An id that matches nothing, or no id at all, still answers 200. The 400s are for a negative,
    // text or fractional id, for invalid JSON and for an array.
    const Case cases[] = {
        {R"({"id":999})", 200}, {R"({"ID":999})", 200}, {"{}", 200},       {R"({"id":-1})", 400},
        {R"({"id":"1"})", 400}, {R"({"id":1.5})", 400}, {"not json", 400}, {R"([1])", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Sent as raw text, since one of the bodies is not JSON.
        auto reply = client().Send("DELETE", "/admin/file/delete", c.body, Bearer(token_));
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.status == 400) {
            EXPECT_EQ(reply.json["message"], "参数错误");
        }
        EXPECT_TRUE(ById(kept));
    }
}

TEST_F(AdminFilesApiTest, DownloadServesFileWithoutCountingARetrieval) {
    // The name has Chinese characters and a space to test the download header: the characters come
    // out as percent-encoded UTF-8 and the space as an underscore.
    const models::FileCodes share = AddFile("报告 final.txt", "file content");
    auto reply = Call("GET", "/admin/file/download?id=" + std::to_string(share.id), {}, token_);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, "file content");
    EXPECT_EQ(reply.Header("Content-Type"), "application/octet-stream");
    // "file content" is 12 bytes long.
    EXPECT_EQ(reply.Header("Content-Length"), "12");
    EXPECT_EQ(reply.Header("Content-Disposition"),
              "attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A_final.txt");

    // Both counters are compared with the record as it was before the download, so an
    // administrator's download uses up none of the three retrievals.
    const auto after = ById(share.id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->used_count, share.used_count);
    EXPECT_EQ(after->expired_count, share.expired_count);
}

TEST_F(AdminFilesApiTest, DownloadOfTextShareAnswersTheText) {
    const uint64_t id = AddText("note", "60000");
    auto reply = Call("GET", "/admin/file/download?id=" + std::to_string(id), {}, token_);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The text comes inside the usual JSON reply, not as a file to save.
    EXPECT_EQ(reply.json["detail"], "text of note");
}

TEST_F(AdminFilesApiTest, DownloadOfMissingShareOrFileIsNotFound) {
    const models::FileCodes share = AddFile("gone.txt", "x");
    // Only the stored file is removed. The record remains, so the first query finds the share and
    // fails at its file.
    ASSERT_FALSE(App().Stores().Of(share).Remove(share.FullFilePath()));
    // A missing, malformed, unknown or negative id gets the same 404 here, whereas the delete
    // route answers 400 to a malformed one.
    for (const std::string& query :
         {"?id=" + std::to_string(share.id), std::string(), std::string("?id=abc"),
          std::string("?id=999"), std::string("?id=-1")}) {
        SCOPED_TRACE(query);
        auto reply = Call("GET", "/admin/file/download" + query, {}, token_);
        EXPECT_EQ(reply.status, 404) << reply.body;
        EXPECT_EQ(reply.json["message"], "文件不存在");
    }
}

// The steps build on one another: the prefix set by the first request is expected at the end,
// after three refused updates and one that does not mention it.
TEST_F(AdminFilesApiTest, UpdateChangesGivenFieldsOnly) {
    const uint64_t id = AddText("before", "70000");
    const uint64_t other = AddText("other", "70001");

    // The share's own code is not "taken".
    auto same = Call("PATCH", "/admin/file/update",
                     {{"id", id}, {"code", "70000"}, {"prefix", "after"}}, token_);
    ASSERT_EQ(same.status, 200) << same.body;
    EXPECT_EQ(same.json["detail"], "更新成功");

    auto taken = Call("PATCH", "/admin/file/update", {{"id", id}, {"code", "70001"}}, token_);
    EXPECT_EQ(taken.status, 400);
    EXPECT_EQ(taken.json["message"], "code已存在");

    auto missing = Call("PATCH", "/admin/file/update", {{"id", 999}, {"code", "70002"}}, token_);
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.json["message"], "文件不存在");

    // A number sent as text is refused here, unlike in the settings form, where it is converted.
    auto wrongType =
        Call("PATCH", "/admin/file/update", {{"id", id}, {"expired_count", "5"}}, token_);
    EXPECT_EQ(wrongType.status, 400);
    EXPECT_EQ(wrongType.json["message"], "参数错误");

    // Leaves the prefix out, so finding "after" below shows that fields not given are kept.
    auto full = Call("PATCH", "/admin/file/update",
                     {{"id", id},
                      {"code", "ABCDE"},
                      {"suffix", ".md"},
                      {"expired_count", 7},
                      {"expired_at", "2030-01-02 03:04:05"}},
                     token_);
    ASSERT_EQ(full.status, 200) << full.body;
    const auto updated = ById(id);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->code, "ABCDE");
    EXPECT_EQ(updated->prefix, "after");
    EXPECT_EQ(updated->suffix, ".md");
    EXPECT_EQ(updated->expired_count, 7);
    ASSERT_TRUE(updated->expired_at);
    // The share whose code was asked for earlier still owns it.
    EXPECT_EQ(ById(other)->code, "70001");

    // The list finds the share by its new prefix and shows its new code, so it reflects both
    // updates.
    auto list = Call("GET", "/admin/file/list?keyword=after", {}, token_);
    EXPECT_EQ(list.json["detail"]["data"][0]["code"], "ABCDE");
}

}  // namespace
