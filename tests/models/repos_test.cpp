#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "models/db.hpp"
#include "models/file_codes.hpp"
#include "models/key_value.hpp"
#include "models/upload_chunk.hpp"
#include "support/temp_dir.hpp"
#include "utils/log.hpp"

namespace {

using namespace std::chrono_literals;

// Tables whose columns were added over time in an order other than the records' own.
void makeShuffledTables(models::Db& db) {
    ASSERT_TRUE(db.Exec("CREATE TABLE `filecodes` (`id` integer PRIMARY KEY AUTOINCREMENT, `text` text, "
                        "`upload_id` text, `code` text NOT NULL, `used_count` integer DEFAULT 0, `size` integer "
                        "DEFAULT 0, `expired_at` datetime, `prefix` text DEFAULT \"\", `is_chunked` numeric "
                        "DEFAULT false, `created_at` datetime, `suffix` text DEFAULT \"\")",
                        {}));
    ASSERT_TRUE(db.Exec("CREATE TABLE `keyvalue` (`value` text, `created_at` datetime, `key` text NOT NULL, "
                        "`id` integer PRIMARY KEY AUTOINCREMENT)",
                        {}));
    db.Migrate(models::FileCodes::Schema());  // adds the missing columns at the end
    db.Migrate(models::KeyValue::Schema());
    db.Migrate(models::UploadChunk::Schema());
}

TEST(Repositories, ReadColumnsByNameWhateverTheirOrderInTheTable) {
    support::TempDir dir;
    models::Db db(dir.Path() / "q.db");
    makeShuffledTables(db);
    const models::FileCodesRepo& codes = db.Shares();

    const auto expires = utils::ParseDbTime("2020-01-02 03:04:05.5+08:00");
    models::FileCodes share{.code = "12345", .prefix = "report", .suffix = ".pdf", .uuid_file_name = "report.pdf",
                            .file_path = "share/data/2020/01/02/abc", .size = 42, .text = "",
                            .expired_at = expires, .expired_count = 3, .used_count = 1,
                            .file_hash = "ff", .is_chunked = true, .upload_id = "abc"};
    ASSERT_FALSE(codes.Insert(share));

    const auto expectShare = [&](const models::FileCodes& got) {
        EXPECT_EQ(got.id, share.id);
        EXPECT_EQ(got.code, "12345");
        EXPECT_EQ(got.prefix, "report");
        EXPECT_EQ(got.suffix, ".pdf");
        EXPECT_EQ(got.uuid_file_name, "report.pdf");
        EXPECT_EQ(got.file_path, "share/data/2020/01/02/abc");
        EXPECT_EQ(got.size, 42);
        EXPECT_EQ(got.expired_at, expires);
        EXPECT_EQ(got.expired_count, 3);
        EXPECT_EQ(got.used_count, 1);
        EXPECT_EQ(got.created_at, share.created_at);
        EXPECT_EQ(got.file_hash, "ff");
        EXPECT_TRUE(got.is_chunked);
        EXPECT_EQ(got.upload_id, "abc");
    };
    auto byCode = codes.FindByCode("12345");
    ASSERT_TRUE(byCode);
    expectShare(*byCode);
    auto page = codes.ListPage("REP", -1, 10);  // the keyword ignores letter case
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 1u);
    expectShare(page->front());
    auto expired = codes.ExpiredBefore(utils::Now());
    ASSERT_TRUE(expired);
    ASSERT_EQ(expired->size(), 1u);
    expectShare(expired->front());

    ASSERT_TRUE(codes.CountRetrieval(share.id));
    byCode = codes.FindByCode("12345");
    EXPECT_EQ(byCode->used_count, 2);
    EXPECT_EQ(byCode->expired_count, 2);

    const models::KeyValueRepo& values = db.KeyValues();
    ASSERT_FALSE(values.Put("settings", "{}"));
    ASSERT_FALSE(values.Put("settings", R"({"name":"x"})"));  // the second put changes the one row
    auto row = values.FindByKey("settings");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->key, "settings");
    EXPECT_EQ(row->value, R"({"name":"x"})");
    EXPECT_EQ(*db.Count<models::KeyValue>("", {}), 1);
}

TEST(Repositories, ListPageCountsPagesFromTheNewest) {
    support::TempDir dir;
    models::Db db(dir.Path() / "q.db");
    db.Migrate(models::FileCodes::Schema());
    const models::FileCodesRepo& codes = db.Shares();
    for (int i = 0; i < 5; ++i) {
        models::FileCodes share{.code = std::to_string(10000 + i), .prefix = i % 2 ? "odd" : "even"};
        ASSERT_FALSE(codes.Insert(share));
    }
    struct Case {
        std::string keyword;
        int64_t offset, limit;
        std::vector<std::string> codes;
    };
    const std::vector<Case> cases = {
        {"", -1, -1, {"10004", "10003", "10002", "10001", "10000"}},
        {"", 1, 2, {"10003", "10002"}},
        {"", 4, 10, {"10000"}},
        {"", 5, 10, {}},
        {"odd", -1, -1, {"10003", "10001"}},
        {"EVEN", 1, -1, {"10002", "10000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyword + " " + std::to_string(c.offset) + " " + std::to_string(c.limit));
        auto page = codes.ListPage(c.keyword, c.offset, c.limit);
        ASSERT_TRUE(page);
        std::vector<std::string> got;
        for (const auto& s : *page) {
            got.push_back(s.code);
        }
        EXPECT_EQ(got, c.codes);
    }
    EXPECT_EQ(*codes.CountMatching(""), 5);
    EXPECT_EQ(*codes.CountMatching("Odd"), 2);
}

// Inserts from many threads are committed in shared transactions; a code taken twice fails for one insert
// only, and every other insert of that batch is stored and answered with its own id.
TEST(Repositories, InsertsCommittedTogetherFailAndSucceedOneByOne) {
    support::TempDir dir;
    models::Db db(dir.Path() / "q.db");
    db.Migrate(models::FileCodes::Schema());
    const models::FileCodesRepo& codes = db.Shares();
    constexpr int kThreads = 8;
    constexpr int kEach = 40;
    std::atomic<int> duplicateWins{0};
    std::atomic<int> failures{0};
    std::vector<std::vector<uint64_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Every thread also tries the one shared code once, at the same point of its run.
                models::FileCodes share{.code = i == 7 ? "SHARE" : std::to_string(t * 1000 + i)};
                if (auto err = codes.Insert(share)) {
                    ++failures;
                    EXPECT_EQ(share.code, "SHARE") << err->message;
                } else {
                    ids[t].push_back(share.id);
                    if (share.code == "SHARE") {
                        ++duplicateWins;
                    }
                    auto stored = codes.FindById(share.id);  // answered only once committed
                    ASSERT_TRUE(stored);
                    EXPECT_EQ(stored->code, share.code);
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(duplicateWins.load(), 1);
    EXPECT_EQ(failures.load(), kThreads - 1);
    std::set<uint64_t> distinct;
    for (const auto& list : ids) {
        distinct.insert(list.begin(), list.end());
    }
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * (kEach - 1) + 1));
    EXPECT_EQ(*codes.CountMatching(""), kThreads * (kEach - 1) + 1);
}

// Of many shares racing for one code exactly one gets it; the others are told so and store nothing.
TEST(Repositories, InsertIfCodeFreeLetsOneOfManyTakeACode) {
    support::TempDir dir;
    models::Db db(dir.Path() / "q.db");
    db.Migrate(models::FileCodes::Schema());
    const models::FileCodesRepo& codes = db.Shares();
    std::atomic<int> stored{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            models::FileCodes share{.code = "54321", .text = "from " + std::to_string(t)};
            auto result = codes.InsertIfCodeFree(share);
            ASSERT_TRUE(result);
            if (*result) {
                ++stored;
                EXPECT_GT(share.id, 0u);
            } else {
                ++refused;
                EXPECT_EQ(share.id, 0u);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(stored.load(), 1);
    EXPECT_EQ(refused.load(), 7);
    EXPECT_EQ(*codes.CountByCode("54321"), 1);
    models::FileCodes other{.code = "54322", .text = "free"};
    EXPECT_TRUE(*codes.InsertIfCodeFree(other));
    EXPECT_EQ(codes.FindByCode("54322")->text, "free");
}

TEST(Repositories, ALookUpThatFindsNothingIsLoggedWithTheClientValueQuoted) {
    support::TempDir dir;
    models::Db db(dir.Path() / "q.db");
    db.Migrate(models::FileCodes::Schema());
    utils::FlushStdout();
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(db.Shares().FindByCode("\x1b[2J\nfake line"));
    utils::FlushStdout();
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("record not found"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("\x1b[2J\nfake line")"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST(Repositories, SessionHeadsBeforeATimeAndTheirRemoval) {
    support::TempDir dir;
    models::Db db(dir.Path() / "q.db");
    db.Migrate(models::UploadChunk::Schema());
    const auto now = utils::Now();
    for (const auto& [id, index] : std::vector<std::pair<std::string, int64_t>>{
             {"old", -1}, {"old", 0}, {"new", -1}}) {
        models::UploadChunk row{.upload_id = id, .chunk_index = index, .chunk_hash = "h"};
        ASSERT_FALSE(db.Insert(row));
        if (id == "old") {
            ASSERT_TRUE(db.Exec("UPDATE uploadchunk SET created_at = ? WHERE id = ?",
                                {utils::FormatDbTime(now - 48h), static_cast<int64_t>(row.id)}));
        }
    }
    const models::UploadChunkRepo& chunks = db.Chunks();
    auto heads = chunks.HeadsCreatedBefore(now - 24h);
    ASSERT_TRUE(heads);
    ASSERT_EQ(heads->size(), 1u);
    EXPECT_EQ(heads->front().upload_id, "old");
    EXPECT_EQ(heads->front().chunk_index, -1);
    chunks.DeleteSession("old");
    EXPECT_EQ(*db.Count<models::UploadChunk>("", {}), 1);
}

}  // namespace
