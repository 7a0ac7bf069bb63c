#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "models/db.hpp"
#include "models/file_codes.hpp"
#include "models/key_value.hpp"
#include "models/pg_db.hpp"
#include "models/pg_records.hpp"
#include "models/upload_chunk.hpp"
#include "support/await.hpp"
#include "support/pg_test_schema.hpp"
#include "support/temp_dir.hpp"
#include "utils/ip_rate_limiter.hpp"
#include "utils/log.hpp"

namespace {

using namespace std::chrono_literals;

// Tables whose columns were added over time in an order other than the records' own.
void makeShuffledTables(models::Db& db) {
    ASSERT_TRUE(db.Exec(
        "CREATE TABLE `filecodes` (`id` integer PRIMARY KEY AUTOINCREMENT, `text` text, "
        "`upload_id` text, `code` text NOT NULL, `used_count` integer DEFAULT 0, `size` integer "
        "DEFAULT 0, `expired_at` datetime, `prefix` text DEFAULT \"\", `is_chunked` numeric "
        "DEFAULT false, `created_at` datetime, `suffix` text DEFAULT \"\")",
        {}));
    ASSERT_TRUE(db.Exec(
        "CREATE TABLE `keyvalue` (`value` text, `created_at` datetime, `key` text NOT NULL, "
        "`id` integer PRIMARY KEY AUTOINCREMENT)",
        {}));
    db.Migrate(models::FileCodes::Schema());  // adds the missing columns at the end
    db.Migrate(models::KeyValue::Schema());
    db.Migrate(models::UploadChunk::Schema());
}

// The records of one test, in an SQLite file or in a PostgreSQL schema of their own (skipped when
// no server is given), behind the same repositories.
class RecordsTest : public ::testing::TestWithParam<std::string> {
protected:
    // The parameter picks the database. When a skip or a fatal failure ends this method, records_
    // stays null and GoogleTest does not run the test body, so records() is not reached.
    void SetUp() override {
        if (GetParam() == "sqlite") {
            // Kept under its own type until the three tables exist, because Migrate is called on
            // Db; only then is it moved into the base pointer. The PostgreSQL branch below makes
            // no such calls after Open.
            auto db = std::make_unique<models::Db>(dir_.Path() / "q.db");
            db->Migrate(models::FileCodes::Schema());
            db->Migrate(models::UploadChunk::Schema());
            db->Migrate(models::KeyValue::Schema());
            records_ = std::move(db);
            return;
        }
        if (support::PgTestUrl().empty()) {
            GTEST_SKIP() << "no PostgreSQL given (QUILLET_TEST_DATABASE_URL)";
        }
        schema_ = std::make_unique<support::PgTestSchema>(support::PgTestUrl());
        auto records = models::PgRecords::Open(schema_->Url());
        ASSERT_TRUE(records) << records.error().message;
        records_ = std::move(*records);
    }
    // Runs before the fixture's members are destroyed, so the database is closed while its
    // directory or schema still exists. After a skipped SetUp the pointer is null and reset does
    // nothing.
    void TearDown() override { records_.reset(); }

    models::Records& records() { return *records_; }

    // Declared first and so destroyed last, after the database whose file lies in it.
    support::TempDir dir_;
    std::unique_ptr<support::PgTestSchema> schema_;  // outlives the records in it
    std::unique_ptr<models::Records> records_;
};

// The parameter doubles as the test name's suffix, so a value added here must consist of
// characters GoogleTest accepts in names: letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Databases, RecordsTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

TEST(Repositories, ReadColumnsByNameWhateverTheirOrderInTheTable) {
    support::TempDir dir;
    models::Db db(dir.Path() / "q.db");
    makeShuffledTables(db);
    const models::FileCodesRepo& codes = db.Shares();

    const auto expires = utils::ParseDbTime("2020-01-02 03:04:05.5+08:00");
    models::FileCodes share{.code = "12345",
                            .prefix = "report",
                            .suffix = ".pdf",
                            .uuid_file_name = "report.pdf",
                            .file_path = "share/data/2020/01/02/abc",
                            .size = 42,
                            .text = "",
                            .expired_at = expires,
                            .expired_count = 3,
                            .used_count = 1,
                            .file_hash = "ff",
                            .is_chunked = true,
                            .upload_id = "abc"};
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

TEST_P(RecordsTest, ListPageCountsPagesFromTheNewest) {
    const models::FileCodesRepo& codes = records().Shares();
    for (int i = 0; i < 5; ++i) {
        models::FileCodes share{.code = std::to_string(10000 + i),
                                .prefix = i % 2 ? "odd" : "even"};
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
        {"d", -1, -1, {"10003", "10001"}},
        {"e_e", -1, -1, {"10004", "10002", "10000"}},  // "_" stands for one character
        {"o%d", -1, -1, {"10003", "10001"}},           // "%" for any run of them
        {"\\", -1, -1, {}},                            // a backslash escapes nothing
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

// Inserts from many threads are committed in shared transactions; a code taken twice fails for one
// insert only, and every other insert of that batch is stored and answered with its own id.
TEST_P(RecordsTest, InsertsCommittedTogetherFailAndSucceedOneByOne) {
    const models::FileCodesRepo& codes = records().Shares();
    constexpr int kThreads = 8;
    constexpr int kEach = 40;
    std::atomic<int> duplicateWins{0};
    std::atomic<int> failures{0};
    // Sized before the threads start, so each thread appends to its own element and no lock is
    // needed.
    std::vector<std::vector<uint64_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Every thread also tries the one shared code once, at the same point of its run.
                models::FileCodes share{.code = i == 7 ? "SHARE" : std::to_string(t * 1000 + i)};
                if (auto err = codes.Insert(share)) {
                    ++failures;
                    // The numbered codes differ between threads (thread 2 uses 2000 to 2039, less
                    // 2007), so the shared code is the one insert that may fail.
                    EXPECT_EQ(share.code, "SHARE") << err->message;
                } else {
                    ids[t].push_back(share.id);
                    if (share.code == "SHARE") {
                        ++duplicateWins;
                    }
                    auto stored = codes.FindById(share.id);  // answered only once committed
                    // A failed assertion returns from the lambda, which ends this thread's
                    // remaining inserts but not the test itself.
                    ASSERT_TRUE(stored);
                    EXPECT_EQ(stored->code, share.code);
                }
            }
        });
    }
    // The lists in ids may be read only after every thread has ended.
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(duplicateWins.load(), 1);
    EXPECT_EQ(failures.load(), kThreads - 1);
    std::set<uint64_t> distinct;
    for (const auto& list : ids) {
        distinct.insert(list.begin(), list.end());
    }
    // Each of the 8 threads stores 39 codes of its own, 312 together, and one of them stores the
    // shared code as well: 313 rows, each with a different id.
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * (kEach - 1) + 1));
    EXPECT_EQ(*codes.CountMatching(""), kThreads * (kEach - 1) + 1);
}

// Of many shares racing for one code exactly one gets it; the others are told so and store nothing.
TEST_P(RecordsTest, InsertIfCodeFreeLetsOneOfManyTakeACode) {
    const models::FileCodesRepo& codes = records().Shares();
    std::atomic<int> stored{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            models::FileCodes share{.code = "54321", .text = "from " + std::to_string(t)};
            auto result = support::Await(codes.InsertIfCodeFree(share));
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
    EXPECT_TRUE(*support::Await(codes.InsertIfCodeFree(other)));
    EXPECT_EQ(codes.FindByCode("54322")->text, "free");
}

// Awaited writes hold no thread: many of them wait at once on one thread, alongside writes that
// block, and each resumes on that thread once committed. A stored share can be read back then, one
// of two racing for a code gets it, and a share with one retrieval left is handed out once (one run
// out by time, or missing, not at all).
TEST_P(RecordsTest, AwaitedWritesResumeOnTheirOwnThreadOnceCommitted) {
    const models::FileCodesRepo& codes = records().Shares();
    models::FileCodes once{.code = "ONCE1", .expired_at = utils::Now() + 1h, .expired_count = 1};
    ASSERT_FALSE(codes.Insert(once));
    models::FileCodes past{.code = "PAST1", .expired_at = utils::Now() - 1h};
    ASSERT_FALSE(codes.Insert(past));

    constexpr int kAwaited = 200;
    boost::asio::io_context io;
    const auto home = std::this_thread::get_id();  // io runs here
    int readBack = 0;
    int duplicateWins = 0;
    int elsewhere = 0;
    std::vector<bool> counted;
    for (int i = 0; i < kAwaited; ++i) {
        boost::asio::co_spawn(
            io,
            [&, i]() -> utils::Awaitable<void> {
                models::FileCodes share{.code = i < 2 ? "TWICE" : "H" + std::to_string(i),
                                        .text = "t"};
                auto stored = co_await codes.InsertIfCodeFree(share);
                elsewhere += std::this_thread::get_id() != home ? 1 : 0;
                readBack += stored && *stored && codes.FindById(share.id).has_value() ? 1 : 0;
                duplicateWins += stored && *stored && share.code == "TWICE" ? 1 : 0;
            },
            boost::asio::detached);
    }
    for (const char* code : {"ONCE1", "ONCE1", "PAST1", "NONE1"}) {
        boost::asio::co_spawn(
            io,
            [&, code]() -> utils::Awaitable<void> {
                auto share = co_await codes.RetrieveByCode(code, utils::Now());
                elsewhere += std::this_thread::get_id() != home ? 1 : 0;
                counted.push_back(share && share->code == "ONCE1" && share->expired_count == 1);
            },
            boost::asio::detached);
    }
    std::thread blocking([&] {  // writes that wait, meanwhile
        for (int i = 0; i < 50; ++i) {
            models::FileCodes share{.code = "W" + std::to_string(i)};
            EXPECT_FALSE(codes.Insert(share));
        }
    });
    io.run();
    blocking.join();
    EXPECT_EQ(elsewhere, 0);
    EXPECT_EQ(readBack, kAwaited - 1);
    EXPECT_EQ(duplicateWins, 1);
    ASSERT_EQ(counted.size(), 4u);
    EXPECT_EQ(std::count(counted.begin(), counted.end(), true), 1);
    EXPECT_EQ(codes.FindByCode("ONCE1")->expired_count, 0);
    EXPECT_EQ(*codes.CountMatching(""), 2 + 50 + kAwaited - 1);
}

// Closing the database runs the writes still queued and hands each back to its waiting coroutine.
TEST(Repositories, ClosingTheDatabaseCompletesTheQueuedWrites) {
    support::TempDir dir;
    boost::asio::io_context io;
    int stored = 0;
    {
        models::Db db(dir.Path() / "q.db");
        db.Migrate(models::FileCodes::Schema());
        for (int i = 0; i < 100; ++i) {
            boost::asio::co_spawn(
                io,
                [&, i]() -> utils::Awaitable<void> {
                    models::FileCodes share{.code = "C" + std::to_string(i)};
                    auto ok = co_await db.Shares().InsertIfCodeFree(share);
                    stored += ok && *ok ? 1 : 0;
                },
                boost::asio::detached);
        }
        io.poll();  // each coroutine queues its write and waits
    }
    io.run();
    EXPECT_EQ(stored, 100);
    models::Db reopened(dir.Path() / "q.db");
    EXPECT_EQ(*reopened.Shares().CountMatching(""), 100);
}

// The log is copied into the database file beside the writes; a steady stream of them, too fast for
// those copies to catch up, still finds the log starting over before it passes about 32 MiB.
TEST(Repositories, TheWriteAheadLogStaysBoundedUnderASteadyStreamOfWrites) {
    support::TempDir dir;
    const auto file = dir.Path() / "q.db";
    constexpr int kShares = 24000;  // a page of text each: about 96 MiB in all
    std::uintmax_t largestLog = 0;
    {
        models::Db db(file);
        db.Migrate(models::FileCodes::Schema());
        std::atomic<int> stored{0};
        boost::asio::io_context io;
        auto keepRunning = boost::asio::make_work_guard(io);
        std::thread runner([&] { io.run(); });
        for (int i = 0; i < kShares; ++i) {
            boost::asio::co_spawn(
                io,
                [&, i]() -> utils::Awaitable<void> {
                    models::FileCodes share{.code = "L" + std::to_string(i),
                                            .text = std::string(4000, 'x')};
                    auto ok = co_await db.Shares().InsertIfCodeFree(share);
                    stored += ok && *ok ? 1 : 0;
                },
                boost::asio::detached);
            if (i % 500 == 0) {
                std::error_code ec;
                largestLog =
                    std::max(largestLog, std::filesystem::file_size(file.string() + "-wal", ec));
            }
        }
        while (stored.load() < kShares) {
            std::error_code ec;
            largestLog =
                std::max(largestLog, std::filesystem::file_size(file.string() + "-wal", ec));
            std::this_thread::sleep_for(5ms);
        }
        keepRunning.reset();
        runner.join();
    }
    EXPECT_GT(largestLog, 0u);
    EXPECT_LT(largestLog, 80u * 1024 * 1024);
    models::Db reopened(file);
    EXPECT_EQ(*reopened.Shares().CountMatching(""), kShares);
}

TEST_P(RecordsTest, ALookUpThatFindsNothingIsLoggedWithTheClientValueQuoted) {
    // Empties what earlier code left buffered, so the capture holds only the output of the lookup;
    // the second flush brings that output in before it is read.
    utils::FlushStdout();
    ::testing::internal::CaptureStdout();
    // Holds a real escape byte and a real line break, which printed raw could clear a terminal or
    // look like a separate log entry.
    EXPECT_FALSE(records().Shares().FindByCode("\x1b[2J\nfake line"));
    utils::FlushStdout();
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("record not found"), std::string::npos) << log;
    // The raw string expects the two characters spelled out as backslash sequences inside quotes,
    // all on one line.
    EXPECT_NE(log.find(R"("\x1b[2J\nfake line")"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST_P(RecordsTest, SessionHeadsBeforeATimeAndTheirRemoval) {
    const models::UploadChunkRepo& chunks = records().Chunks();
    const auto now = utils::Now();
    for (const auto& [id, index] :
         std::vector<std::pair<std::string, int64_t>>{{"old", -1}, {"old", 0}, {"new", -1}}) {
        models::UploadChunk row{.upload_id = id, .chunk_index = index, .chunk_hash = "h"};
        ASSERT_FALSE(chunks.Insert(row));
        if (id == "old") {
            // Written in another zone's offset: the heads are compared as instants.
            row.created_at = now - 48h;
            ASSERT_FALSE(chunks.Save(row));
        }
    }
    auto heads = chunks.HeadsCreatedBefore(now - 24h);
    ASSERT_TRUE(heads);
    ASSERT_EQ(heads->size(), 1u);
    EXPECT_EQ(heads->front().upload_id, "old");
    EXPECT_EQ(heads->front().chunk_index, -1);
    EXPECT_TRUE(chunks.DeleteSession("old"));
    EXPECT_FALSE(chunks.FindChunk("old", 0));
    EXPECT_FALSE(*chunks.FindHead("old"));
    EXPECT_TRUE(*chunks.FindHead("new"));
}

// What every service relies on, the same in each database: a share's fields come back as written, a
// limited share is handed out as often as it allows, a chunked session is found by its fingerprint
// with its chunks in order, and a setting is stored once however often it is put.
TEST_P(RecordsTest, RecordsRoundTripAndCountAsTheServicesExpect) {
    const models::FileCodesRepo& codes = records().Shares();
    const auto expires = utils::ParseDbTime("2020-01-02 03:04:05.5+08:00");
    models::FileCodes share{.code = "AB12C",
                            .prefix = "report",
                            .suffix = ".pdf",
                            .uuid_file_name = "u.pdf",
                            .file_path = "share/data/2020/01/02/abc",
                            .size = 5'000'000'000,
                            .text = "",
                            .expired_at = expires,
                            .expired_count = 2,
                            .file_hash = "ff",
                            .is_chunked = true,
                            .upload_id = "up1",
                            .file_store = "s3"};
    ASSERT_FALSE(codes.Insert(share));
    auto stored = codes.FindById(share.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(models::ToJson(*stored).dump(), models::ToJson(share).dump());
    EXPECT_EQ(stored->file_store, "s3");
    EXPECT_EQ(codes.FindByUploadId("up1")->id, share.id);
    EXPECT_EQ(*codes.CountByUploadId("up1"), 1);
    EXPECT_TRUE(codes.Insert(share)) << "a second share with the same code";

    EXPECT_TRUE(codes.CountRetrieval(share.id));
    EXPECT_TRUE(codes.CountRetrieval(share.id));
    EXPECT_FALSE(codes.CountRetrieval(share.id)) << "the share had two retrievals";
    stored = codes.FindByCode("AB12C");
    EXPECT_EQ(stored->used_count, 2);
    EXPECT_EQ(stored->expired_count, 0);
    models::FileCodes forever{.code = "FOREV", .text = "t", .expired_count = -1};
    ASSERT_FALSE(codes.Insert(forever));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(codes.CountRetrieval(forever.id));
    }

    stored->prefix = "renamed";
    stored->expired_at = std::nullopt;
    ASSERT_FALSE(codes.Save(*stored));
    EXPECT_EQ(codes.FindById(share.id)->prefix, "renamed");
    EXPECT_FALSE(codes.FindById(share.id)->expired_at);
    const auto totals = codes.Totals();
    EXPECT_EQ(totals.count, 2);
    EXPECT_EQ(totals.size, 5'000'000'000);
    auto around = codes.CreatedAround(share.created_at, share.created_at);
    ASSERT_TRUE(around);
    EXPECT_EQ(around->size(), 2u);
    EXPECT_EQ(*codes.DeleteById(share.id), 1);
    EXPECT_EQ(*codes.DeleteById(share.id), 0);

    const models::UploadChunkRepo& chunks = records().Chunks();
    models::UploadChunk head{.upload_id = "s1",
                             .chunk_index = -1,
                             .chunk_hash = "fp",
                             .total_chunks = 2,
                             .file_size = 10,
                             .chunk_size = 5,
                             .file_name = "a.bin"};
    ASSERT_FALSE(chunks.Insert(head));
    for (int64_t index : {1, 0}) {
        models::UploadChunk chunk{.upload_id = "s1",
                                  .chunk_index = index,
                                  .chunk_hash = "c" + std::to_string(index),
                                  .completed = true};
        ASSERT_FALSE(chunks.Insert(chunk));
    }
    auto session = chunks.FindSession("fp", 10, "a.bin");
    ASSERT_TRUE(session && *session);
    EXPECT_EQ((*session)->id, head.id);
    EXPECT_FALSE(*chunks.FindSession("fp", 11, "a.bin"));
    auto inOrder = chunks.StoredChunks("s1");
    ASSERT_TRUE(inOrder);
    ASSERT_EQ(inOrder->size(), 2u);
    EXPECT_EQ((*inOrder)[0].chunk_index, 1);  // the order they were stored in
    EXPECT_EQ(*chunks.CountStored("s1"), 2);

    const models::KeyValueRepo& values = records().KeyValues();
    ASSERT_FALSE(values.Put("settings", "{}"));
    ASSERT_FALSE(values.Put("settings", R"({"name":"x"})"));
    EXPECT_EQ(values.FindByKey("settings")->value, R"({"name":"x"})");
    models::KeyValue duplicate{.key = "settings", .value = "again"};
    EXPECT_TRUE(values.Insert(duplicate)) << "a key is stored once";
}

// With several instances over one database, a maintenance pass runs on one of them at a time.
TEST_P(RecordsTest, AMaintenancePassRunsOnOneInstanceAtATime) {
    std::unique_ptr<models::Records> other;  // a second instance over the same records
    if (GetParam() == "postgresql") {
        auto opened = models::PgRecords::Open(schema_->Url());
        ASSERT_TRUE(opened) << opened.error().message;
        other = std::move(*opened);
    }
    int runs = 0;
    EXPECT_TRUE(records().RunAlone("expired-shares", [&] {
        ++runs;
        if (other) {
            bool ran = false;
            EXPECT_FALSE(other->RunAlone("expired-shares", [&] { ran = true; }));
            EXPECT_FALSE(ran) << "two instances ran the same pass at once";
            EXPECT_TRUE(other->RunAlone("abandoned-uploads", [&] { ran = true; }));
            EXPECT_TRUE(ran) << "another pass was held back";
        }
    }));
    EXPECT_EQ(runs, 1);
    if (other) {
        EXPECT_TRUE(other->RunAlone("expired-shares", [&] { ++runs; }))
            << "the pass stayed locked after it ended";
        EXPECT_EQ(runs, 2);
    }
}

// Clients' texts and names come back as the bytes they sent, whichever bytes they are.
TEST_P(RecordsTest, TextsAndNamesRoundTripByteForByte) {
    const models::FileCodesRepo& codes = records().Shares();
    struct Case {
        std::string what;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"NUL bytes", std::string("a\0b\0\0c", 6)},
        {"only a NUL", std::string(1, '\0')},
        {"a cut character", "name\xe4\xb8"},
        {"stray bytes", "\xff\xfe\x80 \xc0\xaf \xed\xa0\x80"},
        {"a character of the escape range", "\xf4\x8f\xbc\x80 \xf4\x8f\xbf\xbf"},
        {"escape range cut short", "\xf4\x8f\xbc"},
        {"valid UTF-8", "h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80"},
        {"4 MiB of every byte",
         [] {
             std::string big(4 << 20, '\0');
             for (size_t i = 0; i < big.size(); ++i) {
                 big[i] = static_cast<char>(i * 7);
             }
             return big;
         }()},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = c.bytes.substr(0, 4096) + std::string(4096, '\xe9');
        models::FileCodes share{.code = "B" + std::to_string(n++),
                                .prefix = name.substr(0, 4096),
                                .suffix = c.bytes.substr(0, 16),
                                .uuid_file_name = name,
                                .text = c.bytes};
        ASSERT_FALSE(codes.Insert(share));
        auto got = codes.FindByCode(share.code);
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->text == c.bytes) << "text of " << got->text.size() << " bytes";
        EXPECT_TRUE(got->prefix == share.prefix);
        EXPECT_TRUE(got->suffix == share.suffix);
        EXPECT_TRUE(got->uuid_file_name == name);
    }
    ASSERT_FALSE(records().KeyValues().Put("bytes", cases[0].bytes));
    auto row = records().KeyValues().FindByKey("bytes");
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->value == cases[0].bytes);
}

// A database created in the cluster's default UTF8 works, and so does one made SQL_ASCII the way
// earlier builds asked, with the bytes those builds stored in it read back as they are. One that
// would convert texts (LATIN1) is refused at start, saying what it needs.
TEST(PgRecordsTest, UnicodeAndEarlierSqlAsciiDatabasesWorkAndOthersAreRefused) {
    const std::string server = support::PgTestUrl();
    if (server.empty()) {
        GTEST_SKIP() << "no PostgreSQL given (QUILLET_TEST_DATABASE_URL)";
    }
    auto admin = models::PgDb::Open(server, 1);
    ASSERT_TRUE(admin) << admin.error().message;
    const auto urlOf = [&](const std::string& name) {
        const size_t query = server.find('?');
        const size_t slash = server.rfind('/', query);
        return server.substr(0, slash + 1) + name +
               (query == std::string::npos ? "" : server.substr(query));
    };
    const std::string stored = "r\xe9sum\xe9\xe4\xb8";  // Latin-1 bytes and a cut character
    struct Case {
        std::string name;
        std::string options;
        bool works;
    };
    const std::vector<Case> cases = {
        {"quillet_test_utf8", "ENCODING 'UTF8'", true},
        {"quillet_test_sql_ascii", "ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C'", true},
        {"quillet_test_latin1", "ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C'", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)(*admin)->Exec("DROP DATABASE IF EXISTS " + c.name, {});
        auto created = (*admin)->Exec(
            "CREATE DATABASE " + c.name + " " + c.options + " TEMPLATE template0", {});
        ASSERT_TRUE(created) << created.error().message;
        if (c.name == "quillet_test_sql_ascii") {
            // A share as an earlier build stored it: the name's bytes themselves.
            auto old = models::PgDb::Open(urlOf(c.name), 1);
            ASSERT_TRUE(old) << old.error().message;
            ASSERT_TRUE(
                (*old)->Exec("CREATE TABLE filecodes (id bigserial PRIMARY KEY, code text "
                             "NOT NULL, prefix text DEFAULT '', text text)",
                             {}));
            ASSERT_TRUE((*old)->Exec(
                "INSERT INTO filecodes (code, prefix, text) VALUES ('OLD01', E'r\\351sum\\351\\344"
                "\\270', 'kept')",
                {}));
        }
        {
            auto records = models::PgRecords::Open(urlOf(c.name));
            if (!c.works) {
                ASSERT_FALSE(records);
                EXPECT_NE(records.error().message.find("must be UTF8"), std::string::npos)
                    << records.error().message;
            } else {
                ASSERT_TRUE(records) << records.error().message;
                models::FileCodes share{
                    .code = "NEW01", .prefix = stored, .text = std::string("a\0b", 3)};
                ASSERT_FALSE((*records)->Shares().Insert(share));
                auto got = (*records)->Shares().FindByCode("NEW01");
                ASSERT_TRUE(got);
                EXPECT_TRUE(got->prefix == stored);
                EXPECT_TRUE(got->text == share.text);
                if (c.name == "quillet_test_sql_ascii") {
                    auto old = (*records)->Shares().FindByCode("OLD01");
                    ASSERT_TRUE(old);
                    EXPECT_TRUE(old->prefix == stored) << old->prefix;
                    EXPECT_EQ(old->text, "kept");
                }
            }
        }
        EXPECT_TRUE((*admin)->Exec("DROP DATABASE " + c.name + " WITH (FORCE)", {}));
    }
}

// The records of the service in a schema of their own, for the tests of their statements.
class PgRecordsInSchema : public ::testing::Test {
protected:
    void SetUp() override {
        if (support::PgTestUrl().empty()) {
            GTEST_SKIP() << "no PostgreSQL given (QUILLET_TEST_DATABASE_URL)";
        }
        schema_.emplace(support::PgTestUrl());
        auto records = models::PgRecords::Open(schema_->Url());
        ASSERT_TRUE(records) << records.error().message;
        records_ = std::move(*records);
    }

    std::optional<support::PgTestSchema> schema_;
    std::unique_ptr<models::PgRecords> records_;  // declared after: gone before its schema
};

// The text share's one statement: a share is stored with its sender's hit, a taken code stores
// neither, and a sender at the limit stores nothing until its chain has run out.
TEST_F(PgRecordsInSchema, AShareStoredWithItsSendersHitInOneStatement) {
    const models::FileCodesRepo& codes = records_->Shares();
    utils::SharedHits& hits = *records_->LimiterHits();
    using Counted = models::FileCodesRepo::CountedInsert;
    utils::SenderHit hit{
        .limiter = "upload", .ip = "198.51.100.7", .count = 2, .window = std::chrono::minutes(1)};
    const auto share = [&](const std::string& code) {
        models::FileCodes s{.code = code, .prefix = "Text", .text = "t"};
        auto got = support::Await(codes.InsertCountingHit(s, hit));
        EXPECT_TRUE(got) << got.error().message;
        return got ? *got : Counted::kCodeTaken;
    };
    const auto count = [&] {
        auto latest = hits.Read("upload", hit.ip, hit.shift);
        return latest ? latest->count : 0;
    };
    EXPECT_EQ(share("HIT01"), Counted::kStored);
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(share("HIT01"), Counted::kCodeTaken);
    EXPECT_EQ(count(), 1) << "a share not stored was counted";
    EXPECT_EQ(share("HIT02"), Counted::kStored);
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(share("HIT03"), Counted::kSenderRefused);
    EXPECT_FALSE(codes.FindByCode("HIT03"));
    EXPECT_EQ(count(), 2);
    hit.shift = std::chrono::minutes(2);  // the chain has run out
    EXPECT_EQ(share("HIT03"), Counted::kStored);
    EXPECT_EQ(hits.Read("upload", hit.ip, hit.shift)->count, 1) << "the chain did not start again";
    auto stored = codes.FindByCode("HIT03");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->text, "t");
}

// Text shares made at once on one I/O thread go in together: each still gets its own answer, a
// sender's hits are exact however many of its shares wait, and of two shares drawing one code the
// second finds it taken.
TEST_F(PgRecordsInSchema, SharesMadeAtOnceAreStoredTogetherEachAsIfAlone) {
    const models::FileCodesRepo& codes = records_->Shares();
    utils::SharedHits& hits = *records_->LimiterHits();
    using Counted = models::FileCodesRepo::CountedInsert;
    models::FileCodes earlier{.code = "TAKEN", .prefix = "Text", .text = "before"};
    ASSERT_FALSE(codes.Insert(earlier));

    struct Case {
        std::string ip;
        std::string code;
        int64_t limit;
        std::vector<Counted> allowed;  // what it may get (shares racing for one code: either)
    };
    const std::vector<Case> cases = {
        {"192.0.2.1", "BAT01", 2, {Counted::kStored}},
        {"192.0.2.1", "BAT02", 2, {Counted::kStored}},
        {"192.0.2.1", "BAT03", 2, {Counted::kSenderRefused}},
        {"192.0.2.1", "BAT04", 2, {Counted::kSenderRefused}},
        {"192.0.2.2", "TAKEN", 2, {Counted::kCodeTaken}},
        {"192.0.2.3", "TWICE", 2, {Counted::kStored, Counted::kCodeTaken}},
        {"192.0.2.4", "TWICE", 2, {Counted::kStored, Counted::kCodeTaken}},
        // another limiter's settings go in a statement of their own
        {"192.0.2.5", "BAT05", 1, {Counted::kStored}},
    };
    boost::asio::io_context io;
    std::vector<models::FileCodes> shares(cases.size());
    std::vector<utils::SenderHit> senders(cases.size());
    std::vector<std::optional<utils::Result<Counted>>> got(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        shares[i] = {.code = cases[i].code, .prefix = "Text", .text = "text " + cases[i].code};
        senders[i] = {.limiter = "upload",
                      .ip = cases[i].ip,
                      .count = cases[i].limit,
                      .window = std::chrono::minutes(1)};
        boost::asio::co_spawn(
            io,
            [&, i]() -> utils::Awaitable<void> {
                got[i] = co_await codes.InsertCountingHit(shares[i], senders[i]);
            },
            boost::asio::detached);
    }
    io.run();
    int twiceStored = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].code + " from " + cases[i].ip);
        ASSERT_TRUE(got[i] && *got[i]) << (got[i] ? got[i]->error().message : "no answer");
        const Counted outcome = **got[i];
        EXPECT_NE(std::find(cases[i].allowed.begin(), cases[i].allowed.end(), outcome),
                  cases[i].allowed.end());
        auto latest = hits.Read("upload", cases[i].ip, {});
        if (outcome == Counted::kStored) {
            auto stored = codes.FindById(shares[i].id);
            ASSERT_TRUE(stored);
            EXPECT_EQ(stored->text, "text " + cases[i].code);
            twiceStored += cases[i].code == "TWICE";
        }
        if (cases[i].code == "TAKEN" || (cases[i].code == "TWICE" && outcome != Counted::kStored)) {
            EXPECT_FALSE(latest) << "a share not stored was counted";
        }
    }
    EXPECT_EQ(twiceStored, 1);
    EXPECT_EQ(hits.Read("upload", "192.0.2.1", {})->count, 2);
    EXPECT_EQ(codes.FindByCode("TAKEN")->text, "before");
    EXPECT_FALSE(codes.FindByCode("BAT03"));
}

// The selection's one call decides as the limiters' checks, the look-up and the count do one by
// one: a refused address or network is answered without a look-up, a live share is counted, a
// protected one is answered uncounted and without a hit, and a guess that finds no live share
// counts its hits on the address, the network and the failures of every guess.
TEST_F(PgRecordsInSchema, ASelectionsOneCallChecksLooksUpAndCountsAsTheStepsDid) {
    const models::FileCodesRepo& codes = records_->Shares();
    utils::SharedHits& hits = *records_->LimiterHits();
    using Outcome = models::GuardedRetrieval::Outcome;

    const utils::TimePoint now = utils::Now();
    const auto share = [&](std::optional<utils::TimePoint> expiredAt, int64_t count,
                           std::string passwordHash = {}) {
        models::FileCodes s;
        s.text = "t";
        s.expired_at = expiredAt;
        s.expired_count = count;
        s.password_hash = std::move(passwordHash);
        return std::optional<models::FileCodes>(s);
    };
    struct Case {
        const char* name;
        std::optional<models::FileCodes> share;  // stored under the case's code; none: no such code
        int64_t addressHits = 0;                 // counted just before the call
        int64_t networkHits = 0;
        std::chrono::seconds networkAgo{};  // how long before the call the network's were counted
        std::chrono::seconds shift{};       // how far the call's clock runs ahead
        Outcome outcome = Outcome::kNotFound;
        int64_t retryAfter = 0;
    };
    const Case cases[] = {
        {"address at its limit", share(now + 1h, 2), 1, 0, {}, {}, Outcome::kAddressRefused, 60},
        {"address blocked half a minute ago",
         share(now + 1h, 2),
         1,
         0,
         {},
         30s,
         Outcome::kAddressRefused,
         30},
        {"address's block run out", share(now + 1h, 2), 1, 0, {}, 61s, Outcome::kCounted},
        {"network at its limit", share(now + 1h, 2), 0, 20, {}, {}, Outcome::kNetworkRefused, 60},
        {"network blocked half a minute ago",
         share(now + 1h, 2),
         0,
         20,
         30s,
         {},
         Outcome::kNetworkRefused,
         30},
        {"both blocked: the longer wait",
         share(now + 1h, 2),
         1,
         20,
         30s,
         {},
         Outcome::kAddressRefused,
         60},
        {"network one below its limit", share(now + 1h, 2), 0, 19, {}, {}, Outcome::kCounted},
        {"limited by count and time", share(now + 1h, 1), 0, 0, {}, {}, Outcome::kCounted},
        {"limited by time alone", share(now + 1h, -1), 0, 0, {}, {}, Outcome::kCounted},
        {"never runs out", share(std::nullopt, 0), 0, 0, {}, {}, Outcome::kCounted},
        {"run out by its count", share(now + 1h, 0), 0, 0, {}, {}, Outcome::kNotFound},
        {"run out by time", share(now - 1h, -1), 0, 0, {}, {}, Outcome::kNotFound},
        {"no such code", std::nullopt, 0, 0, {}, {}, Outcome::kNotFound},
        {"protected", share(now + 1h, 1, "$argon2id$x"), 0, 0, {}, {}, Outcome::kProtected},
        {"protected but run out",
         share(now + 1h, 0, "$argon2id$x"),
         0,
         0,
         {},
         {},
         Outcome::kNotFound},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        const std::string code = fmt::format("SEL{:02}", n);
        const models::GuessHits guess{.address = {.limiter = "error",
                                                  .ip = fmt::format("198.51.100.{}", n),
                                                  .count = 1,
                                                  .window = std::chrono::minutes(1),
                                                  .shift = c.shift},
                                      .network = {.limiter = "error_network",
                                                  .ip = fmt::format("net-{}", n),
                                                  .count = 20,
                                                  .window = std::chrono::minutes(1),
                                                  .shift = c.shift},
                                      .failures = fmt::format("guesses-{}", n),
                                      .failureWindow = std::chrono::seconds(60)};
        if (c.share) {
            models::FileCodes stored = *c.share;
            stored.code = code;
            ASSERT_FALSE(codes.Insert(stored));
        }
        for (int i = 0; i < c.addressHits; ++i) {
            hits.Add("error", guess.address.ip, std::chrono::minutes(1), {});
        }
        for (int i = 0; i < c.networkHits; ++i) {
            hits.Add("error_network", guess.network.ip, std::chrono::minutes(1), -c.networkAgo);
        }

        auto got = support::Await(codes.RetrieveGuarded(code, now, guess));
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->outcome, c.outcome);
        EXPECT_EQ(got->retryAfterSeconds, c.retryAfter);
        const bool counted = c.outcome == Outcome::kCounted;
        const bool failed = c.outcome == Outcome::kNotFound;
        EXPECT_EQ(got->recentFailures, failed ? 1 : 0);
        // The share as it was before the count; a refusal and a failure answer none.
        EXPECT_EQ(got->share.has_value(), counted || c.outcome == Outcome::kProtected);
        if (got->share) {
            EXPECT_EQ(got->share->code, code);
            EXPECT_EQ(got->share->used_count, 0);
            EXPECT_EQ(got->share->expired_count, c.share->expired_count);
            EXPECT_EQ(got->share->password_hash, c.share->password_hash);
        }
        if (c.share) {
            auto after = codes.FindByCode(code);
            ASSERT_TRUE(after);
            EXPECT_EQ(after->used_count, counted ? 1 : 0);
            const int64_t left = c.share->expired_count;
            EXPECT_EQ(after->expired_count, counted && left > 0 ? left - 1 : left);
            EXPECT_EQ(after->pickups.empty(), !counted);
        }
        // A failure is one hit on the address and one on the network; nothing else counts any.
        const auto count = [&](const std::string& limiter, const utils::SenderHit& hit) {
            auto latest = hits.Read(limiter, hit.ip, {});
            return latest ? latest->count : 0;
        };
        EXPECT_EQ(count("error", guess.address), c.addressHits + (failed ? 1 : 0));
        EXPECT_EQ(count("error_network", guess.network), c.networkHits + (failed ? 1 : 0));
    }
}

// Now and then the selection's call drops the run-out chains of its limiters and of the failures'
// count, as their own hits do, and leaves every other chain alone.
TEST_F(PgRecordsInSchema, TheSelectionsCallDropsRunOutChainsNowAndThen) {
    const models::FileCodesRepo& codes = records_->Shares();
    utils::SharedHits& hits = *records_->LimiterHits();
    models::FileCodes forever{.code = "KEEP1", .text = "t", .expired_count = -1};
    ASSERT_FALSE(codes.Insert(forever));

    const auto minute = std::chrono::minutes(1);
    // Written straight into the table: the limiters' own hits would purge them first.
    const auto chain = [&](const std::string& limiter, const std::string& ip, int64_t ageSeconds) {
        auto stored = records_->Db().Exec(
            "INSERT INTO \"ratelimit\" (\"limiter\", \"ip\", \"hits\", \"latest\") VALUES ($1, $2, "
            "1, now() - $3::double precision * interval '1 second')",
            {limiter, ip, ageSeconds});
        ASSERT_TRUE(stored) << stored.error().message;
    };
    chain("error", "198.51.100.1", 120);
    chain("error", "198.51.100.2", 0);
    chain("error_network", "198.51.100.0/24", 120);
    chain("guesses", "1000", 120);  // a second's row of the failures' count, long past
    chain("upload", "198.51.100.1", 120);
    const models::GuessHits guess{
        .address = {.limiter = "error", .ip = "203.0.113.1", .count = 1, .window = minute},
        .network = {.limiter = "error_network",
                    .ip = "203.0.113.0/24",
                    .count = 20,
                    .window = minute},
        .failures = "guesses",
        .failureWindow = 60s};
    // The first call of an instance purges (and then one every ten seconds).
    auto got = support::Await(codes.RetrieveGuarded("KEEP1", utils::Now(), guess));
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->outcome, models::GuardedRetrieval::Outcome::kCounted);
    EXPECT_FALSE(hits.Read("error", "198.51.100.1", {}));
    EXPECT_TRUE(hits.Read("error", "198.51.100.2", {}));
    EXPECT_FALSE(hits.Read("error_network", "198.51.100.0/24", {}));
    EXPECT_EQ(hits.CountRecent("guesses", std::chrono::hours(1), {}), 1);
    EXPECT_TRUE(hits.Read("upload", "198.51.100.1", {})) << "another limiter's chain was dropped";
}

// pool_size sizes the pool and is taken out of the URI libpq sees; other parameters stay.
TEST(PgRecordsTest, PoolSizeComesFromTheUriAndLeavesTheRestForLibpq) {
    struct Case {
        std::string uri;
        std::string libpq;  // empty: refused
        size_t size;
    };
    const std::vector<Case> cases = {
        {"postgresql://h/db", "postgresql://h/db", 48},
        {"postgresql://h/db?pool_size=8", "postgresql://h/db", 8},
        {"postgresql://h/db?pool_size=8&sslmode=verify-full",
         "postgresql://h/db?sslmode=verify-full", 8},
        {"postgresql://h/db?sslmode=require&pool_size=200", "postgresql://h/db?sslmode=require",
         200},
        {"postgresql://h/db?a=1&pool_size=3&b=2", "postgresql://h/db?a=1&b=2", 3},
        {"postgresql://h/db?pool_size=1", "", 0},
        {"postgresql://h/db?pool_size=", "", 0},
        {"postgresql://h/db?pool_size=8x", "", 0},
        {"postgresql://h/db?pool_size=100000", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        auto got = models::SplitPoolSize(c.uri);
        if (c.libpq.empty()) {
            ASSERT_FALSE(got);
            EXPECT_NE(got.error().message.find("pool_size"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->uri, c.libpq);
        EXPECT_EQ(got->size, c.size);
    }
}

}  // namespace

// Wrong passwords count in one statement per failure: ten within the window lock the share for an
// hour from the tenth, and a failure after the window has passed starts counting again.
TEST_P(RecordsTest, WrongPasswordsLockAShareForAnHourAndCountAgainAfterIt) {
    const models::FileCodesRepo& codes = records().Shares();
    models::FileCodes share{.code = "24680", .password_hash = "$argon2id$stand-in"};
    ASSERT_FALSE(codes.Insert(share));
    const int64_t start = 1'800'000'000;
    const auto reread = [&] { return *codes.FindById(share.id); };
    for (int i = 0; i < 9; ++i) {
        ASSERT_FALSE(codes.CountPasswordFailure(share.id, start + i * 60));
    }
    EXPECT_EQ(reread().password_failures, 9);
    EXPECT_EQ(reread().password_window, start);
    EXPECT_FALSE(reread().PasswordLockedUntil(start + 540));

    const int64_t tenth = start + 3000;  // still within the hour of the first
    ASSERT_FALSE(codes.CountPasswordFailure(share.id, tenth));
    EXPECT_EQ(reread().PasswordLockedUntil(tenth), tenth + 3600);
    EXPECT_EQ(reread().PasswordLockedUntil(tenth + 3599), tenth + 3600);
    EXPECT_FALSE(reread().PasswordLockedUntil(tenth + 3600));

    ASSERT_FALSE(codes.CountPasswordFailure(share.id, tenth + 3600));
    EXPECT_EQ(reread().password_failures, 1);
    EXPECT_EQ(reread().password_window, tenth + 3600);
    EXPECT_EQ(reread().password_hash, "$argon2id$stand-in");
}

// Nine failures an hour apart never lock: each starts a window of its own.
TEST_P(RecordsTest, FailuresSpreadOverHoursNeverLock) {
    const models::FileCodesRepo& codes = records().Shares();
    models::FileCodes share{.code = "13579", .password_hash = "$argon2id$stand-in"};
    ASSERT_FALSE(codes.Insert(share));
    for (int i = 0; i < 20; ++i) {
        ASSERT_FALSE(codes.CountPasswordFailure(share.id, 1'800'000'000 + i * 3600));
    }
    EXPECT_EQ(codes.FindById(share.id)->password_failures, 1);
}
