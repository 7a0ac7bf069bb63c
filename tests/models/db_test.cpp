/*
 * Exercises models::Db on SQLite files in temporary directories, along with the time format of its
 * columns and what it logs on failure. Migrate brings a table to its schema and must run before
 * records of that type are stored or read. Insert returns an optional error, so an empty result
 * means success, the reverse of Exec and Query, whose results are true on success. Tests that need
 * a database open one of their own, so they can run in any order.
 */
#include "models/db.hpp"

#include <gtest/gtest.h>

#include "models/file_codes.hpp"
#include "models/key_value.hpp"
#include "models/upload_chunk.hpp"
#include "support/temp_dir.hpp"

namespace {

// Gives one "type name: sql" line for each table and index. Sorting by name makes the result
// independent of creation order, and the filter drops SQLite's own entries, such as the
// sqlite_sequence table that AUTOINCREMENT brings.
std::vector<std::string> schemaLines(models::Db& db) {
    auto rows = db.Query(
        "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name",
        {});
    std::vector<std::string> out;
    for (const auto& row : *rows) {
        out.push_back(models::TextFrom(row[0]) + " " + models::TextFrom(row[1]) + ": " +
                      models::TextFrom(row[2]));
    }
    return out;
}

void migrateAll(models::Db& db) {
    db.Migrate(models::FileCodes::Schema());
    db.Migrate(models::UploadChunk::Schema());
    db.Migrate(models::KeyValue::Schema());
}

TEST(DbSchema, FreshFileHasTheThreeTablesAndIndexesAndASecondRunChangesNothing) {
    support::TempDir dir;
    models::Db db(dir.Path() / "q.db");
    migrateAll(db);
    // SQLite keeps the text of a table's definition, so even a changed space or column order in a
    // schema fails this comparison.
    const std::vector<std::string> expected = {
        "table filecodes: CREATE TABLE `filecodes` (`id` integer PRIMARY KEY AUTOINCREMENT,`code` "
        "text NOT "
        "NULL,`prefix` text DEFAULT \"\",`suffix` text DEFAULT \"\",`uuid_file_name` "
        "text,`file_path` "
        "text,`size` integer DEFAULT 0,`text` text,`expired_at` datetime,`expired_count` integer "
        "DEFAULT "
        "0,`used_count` integer DEFAULT 0,`created_at` datetime,`file_hash` text,`is_chunked` "
        "numeric DEFAULT "
        "false,`upload_id` text,`file_store` text DEFAULT 'local',`files` text DEFAULT "
        "'',`password_hash` text DEFAULT '',`password_failures` integer DEFAULT "
        "0,`password_window` integer DEFAULT 0,`manage_hash` text DEFAULT '',`pickups` text "
        "DEFAULT '',`e2e` text DEFAULT '')",
        "index idx_filecodes_code: CREATE UNIQUE INDEX `idx_filecodes_code` ON `filecodes`(`code`)",
        "index idx_keyvalue_key: CREATE UNIQUE INDEX `idx_keyvalue_key` ON `keyvalue`(`key`)",
        "index idx_uploadchunk_chunk_hash: CREATE INDEX `idx_uploadchunk_chunk_hash` ON "
        "`uploadchunk`(`chunk_hash`)",
        "index idx_uploadchunk_upload_id: CREATE INDEX `idx_uploadchunk_upload_id` ON "
        "`uploadchunk`(`upload_id`)",
        "table keyvalue: CREATE TABLE `keyvalue` (`id` integer PRIMARY KEY AUTOINCREMENT,`key` "
        "text NOT "
        "NULL,`value` text,`created_at` datetime)",
        "table uploadchunk: CREATE TABLE `uploadchunk` (`id` integer PRIMARY KEY "
        "AUTOINCREMENT,`upload_id` "
        "text NOT NULL,`chunk_index` integer NOT NULL,`chunk_hash` text NOT NULL,`total_chunks` "
        "integer NOT "
        "NULL,`file_size` integer NOT NULL,`chunk_size` integer NOT NULL,`file_name` text NOT "
        "NULL,`created_at` datetime,`completed` numeric NOT NULL DEFAULT false,`store_upload_id` "
        "text DEFAULT '',`chunk_crc` integer DEFAULT -1)",
    };
    EXPECT_EQ(schemaLines(db), expected);
    migrateAll(db);
    EXPECT_EQ(schemaLines(db), expected);
}

TEST(DbSchema, ExistingTableGainsMissingColumnsAndIndexesAndKeepsRows) {
    support::TempDir dir;
    models::Db db(dir.Path() / "q.db");
    // The table starts with two of the schema's columns, id and code, and one the schema does not
    // know. Migration has to add the other 21, which makes 3 + 21 = 24.
    ASSERT_TRUE(db.Exec(
        "CREATE TABLE `filecodes` (`id` integer PRIMARY KEY AUTOINCREMENT,`code` text NOT NULL,"
        "`extra` text)",
        {}));
    ASSERT_TRUE(db.Exec("INSERT INTO filecodes (code, extra) VALUES ('12345', 'kept')", {}));
    db.Migrate(models::FileCodes::Schema());
    auto cols = db.Query("SELECT name FROM pragma_table_info('filecodes')", {});
    ASSERT_TRUE(cols);
    EXPECT_EQ(cols->size(), 24u);  // twenty-three columns plus the one nobody asked to drop
    auto row = db.First<models::FileCodes>("code = ?", {std::string("12345")});
    ASSERT_TRUE(row);
    // The row is older than the size and file_store columns, so what is read here are their
    // defaults from the schema.
    EXPECT_EQ(row->size, 0);
    EXPECT_EQ(row->file_store,
              "local");  // a share from before the choice of store is on the local disk
    EXPECT_EQ(*db.Count<models::FileCodes>("", {}), 1);
    auto indexes = db.Query(
        "SELECT name FROM sqlite_master WHERE type='index' AND name='idx_filecodes_code'", {});
    EXPECT_EQ(indexes->size(), 1u);
}

TEST(DbRecords, RoundTripUniqueCodesAndIdsNeverReused) {
    support::TempDir dir;
    models::Db db(dir.Path() / "q.db");
    migrateAll(db);
    // The offset and the half second are there to show that the stored text gives back the same
    // instant.
    const auto expires = utils::ParseDbTime("2030-01-02 03:04:05.5+08:00");
    models::FileCodes share{.code = "12345",
                            .prefix = "a b",
                            .suffix = ".txt",
                            .size = 9,
                            .expired_at = expires,
                            .expired_count = -1,
                            .is_chunked = true};
    // Insert also writes the generated id back into the record, which the next line relies on.
    ASSERT_FALSE(db.Insert(share));
    EXPECT_EQ(share.id, 1u);
    auto loaded = db.First<models::FileCodes>("code = ?", {std::string("12345")});
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->expired_at, expires);
    EXPECT_EQ(loaded->expired_count, -1);
    EXPECT_TRUE(loaded->is_chunked);
    EXPECT_EQ(models::ToJson(*loaded).begin().key(), "id");

    // The unique index on code refuses the second "12345", so Insert returns an error.
    models::FileCodes same{.code = "12345"};
    EXPECT_TRUE(db.Insert(same).has_value());

    // With no expired_at set, the column is stored as NULL, which the condition below has to
    // exclude.
    models::FileCodes forever{.code = "ABCDE"};
    ASSERT_FALSE(db.Insert(forever));
    // The cutoff lies ten years ahead so that the deadline in 2030 counts as passed.
    auto expired = db.Count<models::FileCodes>(
        "expired_at IS NOT NULL AND expired_at < ?",
        {utils::FormatDbTime(utils::Now() + std::chrono::hours(24 * 365 * 10))});
    EXPECT_EQ(*expired, 1);  // the share without a time limit is never selected

    // An empty condition selects all rows, so this clears the table.
    ASSERT_TRUE(db.Delete<models::FileCodes>("", {}));
    models::FileCodes next{.code = "54321"};
    ASSERT_FALSE(db.Insert(next));
    // Ids 1 and 2 were given out and the refused duplicate took none, so the next is 3. Without
    // AUTOINCREMENT, SQLite would start again at 1 in the emptied table.
    EXPECT_EQ(next.id, 3u);
}

TEST(DbTimes, ReadsEveryStoredForm) {
    const auto base = utils::ParseDbTime("2026-03-05 14:07:09.1234+08:00");
    ASSERT_TRUE(base);
    struct Case {
        std::string text;
        std::string utc;  // RFC 3339 in UTC, via a fixed reading
    };
    // An offset is subtracted, so 14:07 at +08:00 is 06:07 UTC. Text without an offset is taken as
    // UTC, missing seconds are zero, and a date alone means midnight.
    const std::vector<Case> cases = {
        {"2026-03-05 14:07:09.1234+08:00", "2026-03-05T06:07:09.1234"},
        {"2026-03-05T14:07:09.1234+08:00", "2026-03-05T06:07:09.1234"},
        {"2026-03-05 06:07:09.1234", "2026-03-05T06:07:09.1234"},
        {"2026-03-05T06:07:09Z", "2026-03-05T06:07:09"},
        {"2026-03-05 06:07", "2026-03-05T06:07:00"},
        {"2026-03-05", "2026-03-05T00:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto t = utils::ParseDbTime(c.text);
        ASSERT_TRUE(t);
        const auto expected = utils::ParseDbTime(c.utc + "Z");
        EXPECT_EQ(*t, *expected);
    }
    EXPECT_FALSE(utils::ParseDbTime("yesterday"));
    // This has the shape of a date but names no real day; it must be refused, not carried over
    // into March.
    EXPECT_FALSE(utils::ParseDbTime("2026-02-30"));
    const auto now = utils::Now();
    // The comparison is exact, so FormatDbTime must write all the precision that Now returns.
    EXPECT_EQ(utils::ParseDbTime(utils::FormatDbTime(now)), now);
}

TEST(DbLog, SettingsValuesNeverReachTheLogAndClientTextsAreQuoted) {
    support::TempDir dir;
    models::Db db(dir.Path() / "test.db");
    migrateAll(db);
    models::KeyValue settings{.key = "settings", .value = R"({"admin_token":"907183"})"};
    // This insert has to succeed, since the next one fails only by colliding with its key.
    ASSERT_FALSE(db.Insert(settings));

    // Failed statements are logged with their parameters: none of the key_value table's, whatever
    // the statement's spelling.
    ::testing::internal::CaptureStdout();
    models::KeyValue again = settings;
    EXPECT_TRUE(db.Insert(again));  // the key is unique
    // There is no column nosuch, so SQLite rejects the statement. It ignores case in table names,
    // so KeyValue is still the keyvalue table.
    EXPECT_FALSE(db.Exec("UPDATE KeyValue SET value = ? WHERE nosuch = ?", {"907183", "x"}));
    // This call also ends the capture, which must happen before another one can start.
    const std::string secretLog = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(secretLog.find("907183"), std::string::npos) << secretLog;
    EXPECT_NE(secretLog.find("<redacted>"), std::string::npos) << secretLog;

    // Other tables' parameters are shown, quoted: no line breaks or terminal escapes of the
    // client's.
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(db.Query("SELECT * FROM filecodes WHERE code = ? AND nosuch = 1",
                          {"\x1b[2J\nfake \"line\""}));
    const std::string clientLog = ::testing::internal::GetCapturedStdout();
    // The raw string looks for the escape written out as the four characters \x1b, while the check
    // after it looks for the real escape byte.
    EXPECT_NE(clientLog.find(R"("\x1b[2J\nfake \"line\"")"), std::string::npos) << clientLog;
    EXPECT_EQ(clientLog.find("\x1b[2J"), std::string::npos);
}

}  // namespace
