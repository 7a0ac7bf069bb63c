// The PostgreSQL data layer against a real server, which QUILLET_TEST_DATABASE_URL names
// (scripts/pg.sh up starts one); without it these tests are skipped. Each test works in a schema of
// its own.
#include "models/pg_db.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <latch>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "models/file_codes.hpp"
#include "models/key_value.hpp"
#include "models/pg_schema.hpp"
#include "models/upload_chunk.hpp"
#include "support/await.hpp"
#include "utils/time_format.hpp"

// libpqxx 6.4 leaks the error result of a statement sent on a connection the server has closed: it
// asks the closed connection for its encoding before it takes the result over. Only the
// lost-connection test meets it (a few KiB per lost connection); no code of ours holds libpq's
// results.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:pqxx::connection_base::exec\n";
}

namespace {

using models::Params;
using models::PgDb;
using models::Row;
using models::Value;

std::string testUrl() {
    const char* url = std::getenv("QUILLET_TEST_DATABASE_URL");
    return url ? url : "";
}

// The same server, with every unqualified name resolved in `schema`.
std::string inSchema(const std::string& url, const std::string& schema) {
    return url + (url.find('?') == std::string::npos ? "?" : "&") + "options=-c%20search_path%3D" +
           schema;
}

std::string randomName() {
    std::random_device rd;
    return "quillet_test_" + std::to_string(rd()) + std::to_string(rd());
}

std::vector<Row> rowsOf(PgDb& db, std::string_view sql, const Params& params = {}) {
    auto rows = db.Query(sql, params);
    EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().message);
    return rows ? *rows : std::vector<Row>{};
}

class PgDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        url_ = testUrl();
        if (url_.empty()) {
            GTEST_SKIP()
                << "no PostgreSQL given (QUILLET_TEST_DATABASE_URL); scripts/pg.sh up starts one";
        }
        auto admin = PgDb::Open(url_, 2);
        ASSERT_TRUE(admin) << admin.error().message;
        admin_ = std::move(*admin);
        schema_ = randomName();
        ASSERT_TRUE(admin_->Exec("CREATE SCHEMA " + schema_, {}));
        db_ = Open();
        ASSERT_NE(db_, nullptr);
    }

    void TearDown() override {
        db_.reset();
        if (admin_) {
            EXPECT_TRUE(admin_->Exec("DROP SCHEMA " + schema_ + " CASCADE", {}));
        }
    }

    // Another handle on this test's schema, as another instance of the service would hold.
    std::unique_ptr<PgDb> Open(size_t maxConnections = PgDb::kDefaultMaxConnections) {
        auto db = PgDb::Open(inSchema(url_, schema_), maxConnections);
        EXPECT_TRUE(db) << db.error().message;
        return db ? std::move(*db) : nullptr;
    }

    void MustExec(std::string_view sql, const Params& params = {}) {
        auto done = db_->Exec(sql, params);
        ASSERT_TRUE(done) << sql << ": " << done.error().message;
    }

    std::string url_;
    std::string schema_;
    std::unique_ptr<PgDb> admin_;
    std::unique_ptr<PgDb> db_;
};

TEST_F(PgDbTest, EachValueTypeAndNullRoundTrips) {
    MustExec("CREATE TABLE v (i bigint, f double precision, t text)");
    const std::string longText(100000, 'x');
    const std::vector<Row> rows = {
        {int64_t{0}, 0.0, std::string()},
        {std::numeric_limits<int64_t>::max(), 0.1,
         std::string("h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c")},
        {std::numeric_limits<int64_t>::min(), -2.5e300, std::string("' \" \\ $1 ? ;--")},
        {int64_t{-1}, 1.0 / 3, longText},
        {nullptr, nullptr, nullptr},
    };
    for (const Row& row : rows) {
        MustExec("INSERT INTO v (i, f, t) VALUES ($1, $2, $3)", row);
        const auto back =
            rowsOf(*db_, "SELECT i, f, t FROM v WHERE i IS NOT DISTINCT FROM $1", {row[0]});
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0], row) << "row " << &row - rows.data();
    }
    // Other types the server answers: booleans, small integers and whole numerics as integers
    const auto other = rowsOf(
        *db_,
        "SELECT true, false, 2::smallint, 3::integer, 12345678901234::numeric, 1.5::numeric, "
        "'x'::varchar, sum(i) FROM v WHERE i > 0");
    ASSERT_EQ(other.size(), 1u);
    const Row expected = {int64_t{1},
                          int64_t{0},
                          int64_t{2},
                          int64_t{3},
                          int64_t{12345678901234},
                          1.5,
                          std::string("x"),
                          std::numeric_limits<int64_t>::max()};
    EXPECT_EQ(other[0], expected);
    EXPECT_EQ(*db_->Exec("UPDATE v SET t = 'y' WHERE i <= 0", {}), 3) << "rows changed";
}

TEST_F(PgDbTest, TimesRoundTripThroughTimestamptzAsTheStoredTextForm) {
    MustExec("CREATE TABLE ts (n bigint, t timestamptz)");
    const auto micros = std::chrono::time_point_cast<std::chrono::microseconds>(utils::Now());
    struct Case {
        std::string written;
        utils::TimePoint expected;
    };
    const std::vector<Case> cases = {
        {utils::FormatDbTime(micros), micros},
        {utils::FormatDbTime(std::chrono::floor<std::chrono::seconds>(micros)),
         std::chrono::floor<std::chrono::seconds>(micros)},
        {"2026-03-05 14:07:09.1234+08:00", *utils::ParseDbTime("2026-03-05T06:07:09.1234Z")},
        {"2026-03-05 02:37:09.000001-03:30", *utils::ParseDbTime("2026-03-05T06:07:09.000001Z")},
        {"2099-12-31 23:59:59.999999+00:00", *utils::ParseDbTime("2099-12-31T23:59:59.999999Z")},
        // The server keeps microseconds: finer digits are rounded to the nearest one.
        {"2026-03-05 06:07:09.123456789+00:00", *utils::ParseDbTime("2026-03-05T06:07:09.123457Z")},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        MustExec("INSERT INTO ts (n, t) VALUES ($1, $2)", {int64_t(i), cases[i].written});
        const auto back = rowsOf(*db_, "SELECT t FROM ts WHERE n = $1", {int64_t(i)});
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0][0], Value(utils::FormatDbTime(cases[i].expected))) << cases[i].written;
        EXPECT_EQ(models::TimeFrom(back[0][0]), cases[i].expected) << cases[i].written;
    }
    MustExec("INSERT INTO ts (n, t) VALUES (-1, $1)", {models::TimeValue(std::nullopt)});
    const auto none = rowsOf(*db_, "SELECT t FROM ts WHERE n = -1");
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(models::TimeFrom(none[0][0]), std::nullopt);

    // Compared as instants, not as text: 14:07 at +08:00 is before 07:00 UTC.
    const auto earlier = rowsOf(
        *db_, "SELECT $1::timestamptz < $2::timestamptz",
        {std::string("2026-03-05 14:07:09+08:00"), std::string("2026-03-05 07:00:00+00:00")});
    ASSERT_EQ(earlier.size(), 1u);
    EXPECT_EQ(earlier[0][0], Value(int64_t{1}));
}

TEST(PgTimeText, PostgresOutputFormsReadAsTheStoredForm) {
    const auto t = *utils::ParseDbTime("2026-03-05T06:07:09.1234Z");
    EXPECT_EQ(models::DbTimeFromPg("2026-03-05 06:07:09.1234+00"), utils::FormatDbTime(t));
    EXPECT_EQ(models::DbTimeFromPg("2026-03-05 11:37:09.1234+05:30"), utils::FormatDbTime(t));
    EXPECT_EQ(models::DbTimeFromPg("2026-03-05 03:07:09.1234-03"), utils::FormatDbTime(t));
    EXPECT_EQ(models::DbTimeFromPg("2026-03-05 06:07:09"),
              utils::FormatDbTime(*utils::ParseDbTime("2026-03-05T06:07:09Z")));
    EXPECT_EQ(models::DbTimeFromPg("infinity"), "infinity");
}

TEST_F(PgDbTest, FailuresComeBackAsErrorsAndTheConnectionStaysUsable) {
    db_ = Open(1);  // one connection: every statement below runs on it
    ASSERT_NE(db_, nullptr);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto bad = db_->Query("SELEC 1", {});
        ASSERT_FALSE(bad);
        EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos)
            << bad.error().message;
    }
    auto missing = db_->Exec("DELETE FROM no_such_table", {});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("no_such_table"), std::string::npos)
        << missing.error().message;

    MustExec("CREATE TABLE u (k text UNIQUE)");
    MustExec("INSERT INTO u (k) VALUES ($1)", {std::string("secret-value")});
    auto twice = db_->Exec("INSERT INTO u (k) VALUES ($1)", {std::string("secret-value")});
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().message.find("duplicate key"), std::string::npos)
        << twice.error().message;
    // the server's detail line quotes the value; an error a client may see does not
    EXPECT_EQ(twice.error().message.find("secret-value"), std::string::npos)
        << twice.error().message;

    MustExec("INSERT INTO u (k) VALUES ($1)", {std::string("other")});
    EXPECT_EQ(rowsOf(*db_, "SELECT count(*) FROM u").at(0).at(0), Value(int64_t{2}));

    auto wrongType = db_->Query("SELECT $1::bigint", {std::string("not a number")});
    EXPECT_FALSE(wrongType);
}

TEST_F(PgDbTest, OpeningAnUnreachableOrRefusingServerAnswersAnError) {
    auto refused = PgDb::Open("postgresql://nobody:wrong@127.0.0.1:1/none?connect_timeout=5");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("cannot connect"), std::string::npos)
        << refused.error().message;

    // the real server, a wrong password
    std::string wrong = url_;
    const size_t at = wrong.find('@');
    const size_t colon = wrong.rfind(':', at);
    ASSERT_NE(at, std::string::npos);
    wrong.replace(colon + 1, at - colon - 1, "wrong-password");
    auto denied = PgDb::Open(wrong);
    ASSERT_FALSE(denied);
    EXPECT_NE(denied.error().message.find("password authentication failed"), std::string::npos)
        << denied.error().message;
}

// A server that drops a connection (a restart, an administrator) costs at most the statement that
// was on it: the broken connection is not lent again.
TEST_F(PgDbTest, ALostConnectionIsReplaced) {
    db_ = Open(1);
    ASSERT_NE(db_, nullptr);
    const auto before = rowsOf(*db_, "SELECT pg_backend_pid()");
    ASSERT_EQ(before.size(), 1u);
    ASSERT_TRUE(admin_->Query("SELECT pg_terminate_backend($1::integer)", {before[0][0]}));
    auto first = db_->Query("SELECT pg_backend_pid()", {});
    auto second = db_->Query("SELECT pg_backend_pid()", {});
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_NE(second->at(0).at(0), before[0][0]);
    if (!first) {
        EXPECT_NE(first.error().message.find("lost the database connection"), std::string::npos)
            << first.error().message;
    }
    EXPECT_EQ(db_->InTransaction([](models::PgTransaction& txn) -> std::optional<utils::Error> {
        return txn.Exec("SELECT 1", {}) ? std::nullopt : std::optional<utils::Error>{"failed"};
    }),
              std::nullopt);
}

// A server that went away (here: every connection of the pool ended by the server) fails one
// statement as unavailable, waited for or awaited, and the next succeeds on a fresh connection: the
// idle connections, dead as well, go with the one that broke instead of failing a statement each.
TEST_F(PgDbTest, AServerThatWentAwayFailsOneStatementAsUnavailable) {
    // Named, so that only this pool's connections are ended: other tests share the server.
    auto named = PgDb::Open(inSchema(url_, schema_) + "&application_name=" + schema_, 4);
    ASSERT_TRUE(named) << named.error().message;
    PgDb& db = **named;
    const auto endAll = [&](int open) {
        const Params name{schema_};
        auto ended = admin_->Query(
            "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
            "application_name = $1",
            name);
        ASSERT_TRUE(ended) << ended.error().message;
        ASSERT_EQ(models::IntFrom(ended->at(0).at(0)), open);
        // Ending a backend is asked for, not waited for.
        while (models::IntFrom(rowsOf(*admin_,
                                      "SELECT count(*) FROM pg_stat_activity WHERE "
                                      "application_name = $1",
                                      name)
                                   .at(0)
                                   .at(0)) > 0) {
            std::this_thread::yield();
        }
    };
    // Three connections open and then idle: each transaction waits for the others.
    std::latch together(3);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            auto err = db.InTransaction([&](models::PgTransaction& txn) {
                together.arrive_and_wait();
                auto done = txn.Exec("SELECT 1", {});
                return done ? std::nullopt : std::optional<utils::Error>(done.error());
            });
            EXPECT_EQ(err, std::nullopt);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    endAll(3);
    auto first = db.Query("SELECT 1", {});
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().Is(utils::ErrorKind::kUnavailable)) << first.error().message;
    auto second = db.Query("SELECT 1", {});
    EXPECT_TRUE(second) << second.error().message;

    endAll(1);
    auto awaited = support::Await(db.QueryAsync("SELECT 1", {}));
    ASSERT_FALSE(awaited);
    EXPECT_TRUE(awaited.error().Is(utils::ErrorKind::kUnavailable)) << awaited.error().message;
    auto again = support::Await(db.QueryAsync("SELECT 1", {}));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->at(0).at(0), Value(int64_t{1}));
}

TEST_F(PgDbTest, TransactionCommitsOnlyWhenItsJobSucceeds) {
    db_ = Open(1);
    ASSERT_NE(db_, nullptr);
    MustExec("CREATE TABLE log (what text)");
    auto insert = [](models::PgTransaction& txn, const std::string& what) {
        return txn.Exec("INSERT INTO log (what) VALUES ($1)", {what});
    };

    EXPECT_EQ(db_->InTransaction([&](models::PgTransaction& txn) -> std::optional<utils::Error> {
        EXPECT_TRUE(insert(txn, "kept"));
        EXPECT_EQ(txn.Query("SELECT count(*) FROM log", {})->at(0).at(0), Value(int64_t{1}))
            << "own write seen";
        return std::nullopt;
    }),
              std::nullopt);

    auto refused =
        db_->InTransaction([&](models::PgTransaction& txn) -> std::optional<utils::Error> {
            EXPECT_TRUE(insert(txn, "job said no"));
            return utils::Error{"no"};
        });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message, "no");

    // A failed statement the job ignores still ends the transaction in a rollback, and the
    // statements after it answer the same error without running.
    auto ignored =
        db_->InTransaction([&](models::PgTransaction& txn) -> std::optional<utils::Error> {
            EXPECT_TRUE(insert(txn, "before a failure"));
            EXPECT_FALSE(txn.Exec("INSERT INTO no_such_table VALUES (1)", {}));
            EXPECT_FALSE(insert(txn, "after a failure"));
            return std::nullopt;
        });
    ASSERT_TRUE(ignored);
    EXPECT_NE(ignored->message.find("no_such_table"), std::string::npos) << ignored->message;

    auto thrown =
        db_->InTransaction([&](models::PgTransaction& txn) -> std::optional<utils::Error> {
            EXPECT_TRUE(insert(txn, "then a throw"));
            throw std::runtime_error("thrown");
        });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->message, "thrown");

    std::vector<Row> expected = {{std::string("kept")}};
    EXPECT_EQ(rowsOf(*db_, "SELECT what FROM log"), expected);
}

// The use the transaction helper is for: an advisory lock held to the end of the transaction makes
// a read-then-write safe between instances.
// A held lock keeps a second instance waiting until its handle goes, and a lock on another key does
// not.
TEST_F(PgDbTest, AHeldLockKeepsOtherInstancesWaitingUntilItsHandleGoes) {
    auto other = Open();
    ASSERT_NE(other, nullptr);
    auto held = db_->HoldLock(7, "198.18.0.1");
    ASSERT_TRUE(held) << held.error().message;
    auto elsewhere = other->HoldLock(7, "198.18.0.2");
    ASSERT_TRUE(elsewhere) << elsewhere.error().message;
    elsewhere->reset();

    std::atomic<bool> taken = false;
    std::thread waiter([&] {
        auto second = other->HoldLock(7, "198.18.0.1");
        EXPECT_TRUE(second) << second.error().message;
        taken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(taken) << "the second holder did not wait";
    held->reset();
    waiter.join();
    EXPECT_TRUE(taken);
    // Every connection went back: the transactions that held the locks ended.
    EXPECT_EQ(rowsOf(*db_,
                     "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND classid = 7 "
                     "AND objsubid = 2")
                  .at(0)
                  .at(0),
              Value(int64_t{0}));
}

TEST_F(PgDbTest, AdvisoryTransactionLockSerialisesReadThenWrite) {
    MustExec("CREATE TABLE counter (n bigint)");
    MustExec("INSERT INTO counter VALUES (0)");
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    auto other = Open();  // a second instance
    ASSERT_NE(other, nullptr);
    std::atomic<int> failures = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            PgDb& db = t % 2 ? *other : *db_;
            for (int i = 0; i < kRounds; ++i) {
                auto err =
                    db.InTransaction([](models::PgTransaction& txn) -> std::optional<utils::Error> {
                        if (auto locked = txn.Exec("SELECT pg_advisory_xact_lock(4242)", {});
                            !locked) {
                            return locked.error();
                        }
                        auto n = txn.Query("SELECT n FROM counter", {});
                        if (!n) {
                            return n.error();
                        }
                        std::this_thread::yield();
                        if (auto set = txn.Exec("UPDATE counter SET n = $1",
                                                {models::IntFrom(n->at(0).at(0)) + 1});
                            !set) {
                            return set.error();
                        }
                        return std::nullopt;
                    });
                failures += err ? 1 : 0;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(rowsOf(*db_, "SELECT n FROM counter").at(0).at(0),
              Value(int64_t{kThreads * kRounds}));
}

// "name type nullable default" for each column of `table` in order, then "name: kind" per index.
std::vector<std::string> describeTable(PgDb& db, const std::string& table) {
    std::vector<std::string> out;
    for (const Row& r : rowsOf(
             db,
             "SELECT column_name, data_type, is_nullable, coalesce(column_default, '') FROM "
             "information_schema.columns WHERE table_schema = current_schema() AND table_name = $1 "
             "ORDER BY ordinal_position",
             {table})) {
        std::string defaultText = models::TextFrom(r[3]);
        if (defaultText.rfind("nextval(", 0) == 0) {
            defaultText = "nextval";
        }
        out.push_back(models::TextFrom(r[0]) + " " + models::TextFrom(r[1]) + " " +
                      models::TextFrom(r[2]) + " " + defaultText);
    }
    for (const Row& r : rowsOf(
             db,
             "SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = current_schema() AND "
             "tablename = $1 ORDER BY indexname",
             {table})) {
        std::string def = models::TextFrom(r[1]);
        def = def.substr(0, def.find(" ON "));
        out.push_back(models::TextFrom(r[0]) + ": " + def);
    }
    return out;
}

std::optional<utils::Error> migrateAll(PgDb& db) {
    for (const models::PgTableSchema* schema : models::PgSchemas()) {
        if (auto err = db.Migrate(*schema)) {
            return err;
        }
    }
    return std::nullopt;
}

TEST_F(PgDbTest, MigrationMakesTheTablesAndASecondRunChangesNothing) {
    ASSERT_EQ(migrateAll(*db_), std::nullopt);
    const std::vector<std::string> fileCodes = {
        "id bigint NO nextval",
        "code text NO ",
        "prefix text YES ''::text",
        "suffix text YES ''::text",
        "uuid_file_name text YES ",
        "file_path text YES ",
        "size bigint YES 0",
        "text text YES ",
        "expired_at timestamp with time zone YES ",
        "expired_count bigint YES 0",
        "used_count bigint YES 0",
        "created_at timestamp with time zone YES ",
        "file_hash text YES ",
        "is_chunked bigint YES 0",
        "upload_id text YES ",
        "file_store text YES 'local'::text",
        "files text YES ''::text",
        "password_hash text YES ''::text",
        "password_failures bigint YES 0",
        "password_window bigint YES 0",
        "manage_hash text YES ''::text",
        "pickups text YES ''::text",
        "e2e text YES ''::text",
        "filecodes_pkey: CREATE UNIQUE INDEX filecodes_pkey",
        "idx_filecodes_code: CREATE UNIQUE INDEX idx_filecodes_code",
    };
    const std::vector<std::string> uploadChunk = {
        "id bigint NO nextval",
        "upload_id text NO ",
        "chunk_index bigint NO ",
        "chunk_hash text NO ",
        "total_chunks bigint NO ",
        "file_size bigint NO ",
        "chunk_size bigint NO ",
        "file_name text NO ",
        "created_at timestamp with time zone YES ",
        "completed bigint NO 0",
        "store_upload_id text YES ''::text",
        "chunk_crc bigint YES '-1'::integer",
        "idx_uploadchunk_chunk_hash: CREATE INDEX idx_uploadchunk_chunk_hash",
        "idx_uploadchunk_upload_id: CREATE INDEX idx_uploadchunk_upload_id",
        "uploadchunk_pkey: CREATE UNIQUE INDEX uploadchunk_pkey",
    };
    const std::vector<std::string> keyValue = {
        "id bigint NO nextval",
        "key text NO ",
        "value text YES ",
        "created_at timestamp with time zone YES ",
        "idx_keyvalue_key: CREATE UNIQUE INDEX idx_keyvalue_key",
        "keyvalue_pkey: CREATE UNIQUE INDEX keyvalue_pkey",
    };
    EXPECT_EQ(describeTable(*db_, "filecodes"), fileCodes);
    EXPECT_EQ(describeTable(*db_, "uploadchunk"), uploadChunk);
    EXPECT_EQ(describeTable(*db_, "keyvalue"), keyValue);

    MustExec("INSERT INTO keyvalue (key, value) VALUES ('k', 'v')");
    ASSERT_EQ(migrateAll(*db_), std::nullopt);
    EXPECT_EQ(describeTable(*db_, "filecodes"), fileCodes);
    EXPECT_EQ(describeTable(*db_, "uploadchunk"), uploadChunk);
    EXPECT_EQ(describeTable(*db_, "keyvalue"), keyValue);
    EXPECT_EQ(rowsOf(*db_, "SELECT id, key, value FROM keyvalue"),
              (std::vector<Row>{{int64_t{1}, std::string("k"), std::string("v")}}));
}

TEST_F(PgDbTest, MigrationAddsMissingColumnsToAnOlderTableAndKeepsItsRows) {
    MustExec(
        "CREATE TABLE filecodes (id bigserial PRIMARY KEY, code text NOT NULL, text text, "
        "created_at timestamptz)");
    const std::string created = "2026-03-05 14:07:09.25+08:00";
    MustExec("INSERT INTO filecodes (code, text, created_at) VALUES ('abc12', 'hello', $1)",
             {created});
    ASSERT_EQ(db_->Migrate(models::PgFileCodesSchema()), std::nullopt);

    std::string select = "SELECT ";
    for (const models::Column& column : models::PgFileCodesSchema().columns) {
        select += std::string(select.size() > 7 ? ", " : "") + column.name;
    }
    const auto rows = rowsOf(*db_, select + " FROM filecodes");
    ASSERT_EQ(rows.size(), 1u);
    const models::FileCodes share = models::FileCodes::FromRow(rows[0]);
    EXPECT_EQ(share.id, 1u);
    EXPECT_EQ(share.code, "abc12");
    EXPECT_EQ(share.text, "hello");
    EXPECT_EQ(share.created_at, *utils::ParseDbTime(created));
    EXPECT_EQ(share.prefix, "");
    EXPECT_EQ(share.size, 0);
    EXPECT_EQ(share.expired_at, std::nullopt);
    EXPECT_EQ(share.is_chunked, false);
    EXPECT_EQ(share.file_store, "local");
    // the unique code index came too
    EXPECT_FALSE(db_->Exec("INSERT INTO filecodes (code) VALUES ('abc12')", {}));
}

TEST_F(PgDbTest, InstancesMigratingAtOnceAllSucceed) {
    constexpr int kInstances = 4;
    std::vector<std::unique_ptr<PgDb>> instances;
    for (int i = 0; i < kInstances; ++i) {
        instances.push_back(Open(2));
        ASSERT_NE(instances.back(), nullptr);
    }
    for (int round = 0; round < 5; ++round) {
        MustExec("DROP TABLE IF EXISTS filecodes, uploadchunk, keyvalue");
        std::latch start(kInstances);
        std::vector<std::future<std::optional<utils::Error>>> results;
        for (auto& db : instances) {
            results.push_back(std::async(std::launch::async, [&start, &db] {
                start.arrive_and_wait();
                return migrateAll(*db);
            }));
        }
        for (auto& result : results) {
            const auto err = result.get();
            EXPECT_EQ(err, std::nullopt) << "round " << round << ": " << err->message;
        }
    }
    EXPECT_EQ(describeTable(*db_, "keyvalue").size(), 6u);
}

TEST_F(PgDbTest, PoolReusesItsConnectionsUnderSixteenThreads) {
    constexpr int kThreads = 16;
    constexpr int kQueries = 50;
    std::mutex mu;
    std::set<int64_t> backends;
    std::atomic<int> wrong = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kQueries; ++i) {
                const int64_t n = t * 1000 + i;
                auto rows = db_->Query("SELECT pg_backend_pid(), $1::bigint * 2", {n});
                if (!rows || rows->size() != 1 || rows->at(0).at(1) != Value(n * 2)) {
                    ++wrong;
                    continue;
                }
                std::scoped_lock lock(mu);
                backends.insert(models::IntFrom(rows->at(0).at(0)));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(backends.size(), 1u);
    EXPECT_LE(backends.size(), size_t{kThreads}) << "never more connections than callers at once";
    for (int i = 0; i < 20; ++i) {
        const auto rows = rowsOf(*db_, "SELECT pg_backend_pid(), $1::bigint * 2", {int64_t{i}});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_TRUE(backends.count(models::IntFrom(rows[0][0])))
            << "a connection opened after the rush";
    }

    // A connection prepares a text once and keeps it.
    const std::string sql = "SELECT $1::bigint + 1";
    auto err = db_->InTransaction([&](models::PgTransaction& txn) -> std::optional<utils::Error> {
        EXPECT_EQ(txn.Query(sql, {int64_t{1}})->at(0).at(0), Value(int64_t{2}));
        EXPECT_EQ(txn.Query(sql, {int64_t{2}})->at(0).at(0), Value(int64_t{3}));
        auto prepared =
            txn.Query("SELECT count(*) FROM pg_prepared_statements WHERE statement = $1", {sql});
        EXPECT_EQ(prepared->at(0).at(0), Value(int64_t{1}));
        return std::nullopt;
    });
    EXPECT_EQ(err, std::nullopt);
}

// `count` transactions that hold a connection each until Release; Join waits for them to end.
class BusyConnections {
public:
    BusyConnections(PgDb& db, int count) : holding_(count) {
        for (int i = 0; i < count; ++i) {
            holders_.push_back(std::async(std::launch::async, [&] {
                return db.InTransaction([&](models::PgTransaction&) -> std::optional<utils::Error> {
                    holding_.count_down();
                    released_.wait();
                    return std::nullopt;
                });
            }));
        }
        holding_.wait();
    }
    // Lets go of them however the test ends, so it never waits forever on a failed assertion.
    ~BusyConnections() { Release(); }
    BusyConnections(const BusyConnections&) = delete;
    BusyConnections& operator=(const BusyConnections&) = delete;
    void Release() {
        if (!releasedOnce_) {
            releasedOnce_ = true;
            release_.set_value();
        }
    }
    void Join() {
        for (auto& holder : holders_) {
            EXPECT_EQ(holder.get(), std::nullopt);
        }
    }

private:
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    bool releasedOnce_ = false;
    std::latch holding_;
    std::vector<std::future<std::optional<utils::Error>>> holders_;
};

TEST_F(PgDbTest, CallersWaitWhileEveryConnectionIsBusy) {
    db_ = Open(2);
    ASSERT_NE(db_, nullptr);
    BusyConnections busy(*db_, 2);
    auto waiting = std::async(std::launch::async, [&] { return db_->Query("SELECT 7", {}); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "a third caller got a connection while both were lent";
    busy.Release();
    auto rows = waiting.get();
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(rows->at(0).at(0), Value(int64_t{7}));
    busy.Join();
}

// Awaiting callers queue with waiting threads for the same connections: while both are lent none
// gets one, and once they come back every caller is served, each with its own statement's answer.
TEST_F(PgDbTest, AwaitingCallersQueueWithWaitingThreads) {
    db_ = Open(2);
    ASSERT_NE(db_, nullptr);
    BusyConnections busy(*db_, 2);
    constexpr int64_t kAwaiting = 6;
    std::atomic<int64_t> answered{0};
    std::atomic<int64_t> sum{0};
    auto awaiting = std::async(std::launch::async, [&] {
        boost::asio::io_context io;
        for (int64_t i = 1; i <= kAwaiting; ++i) {
            boost::asio::co_spawn(
                io,
                [&, i]() -> utils::Awaitable<void> {
                    Params params{i};  // named: GCC 12 cannot take a braced list into co_await
                    auto rows = co_await db_->QueryAsync("SELECT $1::bigint", std::move(params));
                    EXPECT_TRUE(rows) << rows.error().message;
                    if (rows) {
                        sum += models::IntFrom(rows->at(0).at(0));
                    }
                    ++answered;
                },
                boost::asio::detached);
        }
        io.run();
    });
    auto waiting = std::async(std::launch::async, [&] { return db_->Query("SELECT 7", {}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(answered, 0) << "an awaiting caller got a connection while both were lent";
    busy.Release();
    awaiting.get();
    EXPECT_EQ(answered, kAwaiting);
    EXPECT_EQ(sum, kAwaiting * (kAwaiting + 1) / 2);
    auto rows = waiting.get();
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(rows->at(0).at(0), Value(int64_t{7}));
    busy.Join();
}

// The same tables, columns in the same order and indexes as the SQLite schemas; times are instants.
TEST(PgSchema, MatchesTheSqliteSchemas) {
    const std::vector<std::pair<const models::TableSchema*, const models::PgTableSchema*>> pairs = {
        {&models::FileCodes::Schema(), &models::PgFileCodesSchema()},
        {&models::UploadChunk::Schema(), &models::PgUploadChunkSchema()},
        {&models::KeyValue::Schema(), &models::PgKeyValueSchema()},
    };
    ASSERT_EQ(models::PgSchemas().size(), pairs.size());
    for (const auto& [sqlite, pg] : pairs) {
        EXPECT_STREQ(sqlite->table, pg->table);
        ASSERT_EQ(sqlite->columns.size(), pg->columns.size()) << pg->table;
        for (size_t i = 0; i < pg->columns.size(); ++i) {
            EXPECT_STREQ(sqlite->columns[i].name, pg->columns[i].name) << pg->table;
            if (std::string_view(sqlite->columns[i].declaration) == "datetime") {
                EXPECT_STREQ(pg->columns[i].declaration, "timestamptz") << pg->columns[i].name;
            }
        }
        ASSERT_EQ(sqlite->indexes.size(), pg->indexes.size()) << pg->table;
        for (size_t i = 0; i < pg->indexes.size(); ++i) {
            EXPECT_STREQ(sqlite->indexes[i].name, pg->indexes[i].name);
            EXPECT_STREQ(sqlite->indexes[i].column, pg->indexes[i].column);
            EXPECT_EQ(sqlite->indexes[i].unique, pg->indexes[i].unique) << pg->indexes[i].name;
        }
    }
}

}  // namespace
