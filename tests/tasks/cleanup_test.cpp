/*
 * Runs the two cleanup passes, for expired shares and for abandoned chunk uploads, against a real
 * database and a temporary data folder. Tests create records together with the files they name,
 * run a pass with a chosen current time, then check which rows, files and folders are left and, in
 * some tests, what was logged. The fixture keeps one fixed instant from which nearly all ages are
 * reckoned, so results don't depend on how long a test takes. The last test reaches the expired
 * pass through the scheduler instead of calling it directly.
 */
#include "tasks/cleanup.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "config/file_names.hpp"
#include "models/db.hpp"
#include "models/file_codes.hpp"
#include "models/key_value.hpp"
#include "models/upload_chunk.hpp"
#include "support/temp_dir.hpp"
#include "tasks/scheduler.hpp"

namespace tasks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An output stream doesn't create missing folders, so the parents are made first.
void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "content";
}

// Called from the initializer of db_, which runs before the constructor's body; the data folder
// has to exist by the time the database file is opened there.
fs::path dbFile(const config::Paths& paths) {
    fs::create_directories(paths.data);
    return paths.db;
}

// A real database and data folder, and the log lines a pass writes.
class CleanupTest : public ::testing::Test {
protected:
    // The tables are created before the settings are loaded, since the settings object works on
    // this same database.
    CleanupTest() {
        db_.Migrate(models::FileCodes::Schema());
        db_.Migrate(models::UploadChunk::Schema());
        db_.Migrate(models::KeyValue::Schema());
        settings_.LoadConfig();
    }

    // A file share stored as the storage service stores it, expiring at `expiry`.
    models::FileCodes fileShare(const std::string& code, std::optional<utils::TimePoint> expiry,
                                const std::string& prefix = "") {
        models::FileCodes share{.code = code, .expired_at = expiry, .expired_count = -1};
        // A five-character code plus the 27 fixed characters gives a folder name of 32, the length
        // of the upload ids used below. The code also keeps the folders of different shares apart.
        share.file_path = prefix + "share/data/2025/03/07/" + code + "0123456789abcdef0123456789a";
        share.uuid_file_name = "report.pdf";
        touch(paths_.data / share.FullFilePath());
        EXPECT_FALSE(db_.Insert(share).has_value());
        return share;
    }
    models::FileCodes textShare(const std::string& code, std::optional<utils::TimePoint> expiry) {
        models::FileCodes share{
            .code = code, .prefix = "Text", .text = "hello", .expired_at = expiry};
        EXPECT_FALSE(db_.Insert(share).has_value());
        return share;
    }
    bool exists(const std::string& code) {
        return db_.First<models::FileCodes>("code = ?", {code}).has_value();
    }

    // A session opened at `opened` with chunks 0 and 1 stored in its chunk folder.
    fs::path session(const std::string& uploadId, utils::TimePoint opened) {
        // Three chunks of 10 bytes make up the 30-byte file, but just chunks 0 and 1 are added
        // below, so the session stays incomplete.
        models::UploadChunk head{.upload_id = uploadId,
                                 .chunk_index = models::UploadChunk::kHeadIndex,
                                 .total_chunks = 3,
                                 .file_size = 30,
                                 .chunk_size = 10,
                                 .file_name = "big file.bin"};
        EXPECT_FALSE(db_.Insert(head).has_value());
        for (int64_t i = 0; i < 2; ++i) {
            models::UploadChunk chunk{.upload_id = uploadId, .chunk_index = i, .completed = true};
            EXPECT_FALSE(db_.Insert(chunk).has_value());
        }
        // The age is set by SQL after the inserts, so it comes from `opened` and not from the
        // moment the test runs. Three rows must change: the head and two chunks.
        auto changed = db_.Exec("UPDATE uploadchunk SET created_at = ? WHERE upload_id = ?",
                                {utils::FormatDbTime(opened), uploadId});
        EXPECT_TRUE(changed && *changed == 3);
        // Two levels above the returned folder lies the upload's own folder, where a joined file
        // would be stored; the tests reach it with parent_path() twice.
        const fs::path dir = paths_.data / "share" / "data" / config::GetDatePath(opened) /
                             uploadId / ".chunks" / uploadId;
        touch(dir / "0.part");
        touch(dir / "1.part");
        return dir;
    }
    // A failed query gives -1, so it can't be mistaken for a session whose rows are gone.
    int64_t rowsOf(const std::string& uploadId) {
        auto n = db_.Count<models::UploadChunk>("upload_id = ?", {uploadId});
        return n ? *n : -1;
    }

    // Returns what the pass wrote to stderr. The capture is ended on each run, as gtest allows a
    // single stderr capture at a time.
    std::string runExpired(utils::TimePoint now) {
        ::testing::internal::CaptureStderr();
        cleanExpiredFiles(db_, stores_, now);
        return ::testing::internal::GetCapturedStderr();
    }
    std::string runUploads(utils::TimePoint now) {
        ::testing::internal::CaptureStderr();
        cleanIncompleteUploads(db_, stores_, uploads_, now);
        return ::testing::internal::GetCapturedStderr();
    }

    // The order of these members matters: each is built from ones above it, and destruction runs
    // in reverse, so the database is closed before the temporary folder goes.
    support::TempDir root_;
    const config::Paths paths_ = config::Paths::At(root_.Path());
    models::Db db_{dbFile(paths_)};
    config::AppSettings settings_{db_, "secret"};
    storage::ContentStores stores_{settings_, paths_};
    services::UploadSessions uploads_{db_};
    const utils::TimePoint now_ = utils::Now();
};

TEST_F(CleanupTest, ExpiryIsComparedAsAnInstantWhateverOffsetItWasWrittenWith) {
    // 01:45 in New York on the night its clocks go back, the second time round (05:45 UTC).
    const utils::TimePoint now = *utils::ParseDbTime("2026-11-01 05:45:00Z");
    struct Case {
        const char* code;
        const char* expiredAt;  // as stored
        bool expired;
    };
    // 20003 is 04:30 UTC, 75 minutes before now. 20004 lies 0.1 s before now and 20005 0.5 s after
    // it, so dropping the fractions would not do for telling them from 05:45:00 reliably.
    const Case cases[] = {
        // 01:30 of the first pass (-04:00) is 05:30 UTC: gone, though "01:30" sorts after nothing
        // here.
        {"20001", "2026-11-01 01:30:00-04:00", true},
        // 01:50 of the second pass (-05:00) is 06:50 UTC: still running, though its text sorts
        // first.
        {"20002", "2026-11-01 01:50:00-05:00", false},
        // Written before the host's zone moved east: its text sorts after now, its instant is
        // before.
        {"20003", "2026-11-01 06:30:00+02:00", true},
        {"20004", "2026-11-01 05:44:59.9+00:00", true},
        {"20005", "2026-11-01 05:45:00.5+00:00", false},
        {"20006", "2026-11-01T05:44Z", true},  // older stored forms read the same way
    };
    for (const Case& c : cases) {
        // The share is inserted with a placeholder time, then the column is overwritten by SQL so
        // that it holds the exact text of the case, offset included.
        textShare(c.code, now);
        ASSERT_TRUE(
            db_.Exec("UPDATE filecodes SET expired_at = ?, expired_count = -1 WHERE code = ?",
                     {c.expiredAt, c.code}));
    }
    runExpired(now);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expiredAt);
        EXPECT_EQ(exists(c.code), !c.expired);
        if (!c.expired) {
            // Retrieval reads the same instant and agrees.
            EXPECT_FALSE(db_.First<models::FileCodes>("code = ?", {c.code})->IsExpired(now));
        }
    }
}

TEST_F(CleanupTest, ExpiredSharesGoWithTheirFilesAndTheRestStay) {
    const auto gone = fileShare("10001", now_ - 1h);
    const auto missingFile = fileShare("10002", now_ - 1min);
    // The record now names a file that isn't there; the pass must still delete the record and
    // count it.
    fs::remove(paths_.data / missingFile.FullFilePath());
    textShare("10003", now_ - 1s);
    const auto forever = fileShare("AAAAA", std::nullopt);
    fileShare("10005", now_ + 1h);  // count exhausted, time left: stays
    ASSERT_TRUE(db_.Exec("UPDATE filecodes SET expired_count = 0 WHERE code = ?", {"10005"}));
    touch(paths_.data / "share" / "data" / "2024" / "01" / "01" / "keep" / "file.txt");
    // Nothing but nested empty folders, so the whole branch has to go, up to the year.
    fs::create_directories(paths_.data / "share" / "data" / "2023" / "12" / "31" / "abc");

    const std::string log = runExpired(now_);

    EXPECT_FALSE(exists("10001"));
    EXPECT_FALSE(fs::exists(paths_.data / gone.FullFilePath()));
    EXPECT_FALSE(exists("10002"));
    EXPECT_FALSE(exists("10003"));
    EXPECT_TRUE(exists("AAAAA"));
    EXPECT_TRUE(fs::exists(paths_.data / forever.FullFilePath()));
    EXPECT_TRUE(exists("10005"));
    // Emptied folders go, filled ones and share/data itself stay.
    EXPECT_FALSE(fs::exists(paths_.data / gone.file_path));
    EXPECT_FALSE(fs::exists(paths_.data / "share" / "data" / "2023"));
    EXPECT_TRUE(
        fs::exists(paths_.data / "share" / "data" / "2024" / "01" / "01" / "keep" / "file.txt"));
    EXPECT_TRUE(fs::is_directory(paths_.data / "share" / "data"));

    const auto start = log.find("开始清理过期文件...");
    // The three are 10001, 10002 whose file was already missing, and 10003 which is text and has
    // no file.
    const auto end = log.find("过期文件清理完成，清理了 3 个文件");
    ASSERT_NE(start, std::string::npos) << log;
    ASSERT_NE(end, std::string::npos) << log;
    EXPECT_LT(start, end);
}

// Stored paths are data that may point anywhere. A path leading out of the data folder must not
// delete anything there, yet the record itself still goes, so it doesn't come back on later
// passes.
TEST_F(CleanupTest, RecordsNamingPathsOutsideTheDataFolderRemoveNothingThere) {
    touch(paths_.root / "outside.txt");
    touch(paths_.data / "inside.txt");
    // The first two rows both lead to the folder above the data folder, the second by way of
    // "share" and back. The third has an empty path and stays inside, so its file is really
    // removed.
    const struct {
        const char* code;
        const char* filePath;
        const char* name;
    } records[] = {
        {"40001", "..", "outside.txt"},
        {"40002", "share/../..", "outside.txt"},
        {"40003", "", "inside.txt"},  // read as relative to the data folder, never as "/inside.txt"
    };
    for (const auto& r : records) {
        models::FileCodes share{.code = r.code, .expired_at = now_ - 1h, .expired_count = -1};
        share.file_path = r.filePath;
        share.uuid_file_name = r.name;
        ASSERT_FALSE(db_.Insert(share).has_value());
    }

    runExpired(now_);

    for (const auto& r : records) {
        EXPECT_FALSE(exists(r.code)) << r.code;
    }
    EXPECT_TRUE(fs::exists(paths_.root / "outside.txt"));
    EXPECT_FALSE(fs::exists(paths_.data / "inside.txt"));
}

TEST_F(CleanupTest, OnlyLocalStorageBelowShareDataIsSwept) {
    // The prefix puts the file below files/share/data, outside the share/data folder that is swept
    // for empty folders.
    const auto prefixed = fileShare("20001", now_ - 1h, "files/");
    fs::create_directories(paths_.data / "share" / "data" / "2025" / "empty");

    // With S3 selected the expired share and its local file still go, but the empty folder stays
    // because the sweep is skipped.
    settings_.UpdateConfig({{"file_storage", "s3"}});
    runExpired(now_);
    EXPECT_FALSE(exists("20001"));
    EXPECT_FALSE(fs::exists(paths_.data / prefixed.FullFilePath()));
    EXPECT_TRUE(fs::exists(paths_.data / "share" / "data" / "2025" / "empty"));

    // Nothing is left to expire now, so this pass shows the sweep alone: "2025" held just an empty
    // folder and goes with it.
    settings_.UpdateConfig({{"file_storage", "local"}});
    runExpired(now_);
    EXPECT_FALSE(fs::exists(paths_.data / "share" / "data" / "2025"));
    // Folders below a storage prefix are not swept.
    EXPECT_TRUE(fs::is_directory(paths_.data / prefixed.file_path));
}

// Ages of 25 and 23 hours lie on either side of the one-day limit. The younger session keeps its
// three rows and its chunks, and its id must not appear in the log.
TEST_F(CleanupTest, SessionsOlderThanADayGoWithTheirChunkFolder) {
    const std::string oldId = "0123456789abcdef0123456789abcdef";
    const std::string newId = "fedcba9876543210fedcba9876543210";
    const fs::path oldDir = session(oldId, now_ - 25h);
    const fs::path newDir = session(newId, now_ - 23h);

    const std::string log = runUploads(now_);

    EXPECT_EQ(rowsOf(oldId), 0);
    EXPECT_FALSE(fs::exists(oldDir));
    EXPECT_FALSE(fs::exists(oldDir.parent_path()));  // ".chunks" held nothing else
    EXPECT_EQ(rowsOf(newId), 3);
    EXPECT_TRUE(fs::exists(newDir / "1.part"));
    EXPECT_NE(log.find("开始清理未完成的分片上传..."), std::string::npos) << log;
    EXPECT_NE(log.find("已清理过期上传会话 upload_id=" + oldId), std::string::npos) << log;
    EXPECT_EQ(log.find(newId), std::string::npos) << log;
    EXPECT_NE(log.find("未完成分片上传清理完成"), std::string::npos) << log;
}

// A join that finished without a share being recorded leaves a file nobody can retrieve, so it
// goes with the session. Where a share names the file, the rows and chunks go but the file must
// stay.
TEST_F(CleanupTest, FinalFileThatNoShareNamesGoesWithItsSession) {
    const std::string unshared = "0123456789abcdef0123456789abcde1";
    const std::string shared = "0123456789abcdef0123456789abcde2";
    // Both completions were cut off after the join; only the second recorded its share.
    const fs::path unsharedFile =
        session(unshared, now_ - 25h).parent_path().parent_path() / "big_file.bin";
    const fs::path sharedFile =
        session(shared, now_ - 25h).parent_path().parent_path() / "big_file.bin";
    touch(unsharedFile);
    touch(sharedFile);
    models::FileCodes share{.code = "50001", .expired_count = -1, .upload_id = shared};
    // Stored relative to the data folder, in the same form as the paths fileShare() writes.
    share.file_path = sharedFile.parent_path().lexically_relative(paths_.data).string();
    share.uuid_file_name = "big_file.bin";
    ASSERT_FALSE(db_.Insert(share).has_value());

    runUploads(now_);

    EXPECT_FALSE(fs::exists(unsharedFile));
    EXPECT_FALSE(fs::exists(unsharedFile.parent_path() / ".chunks"));
    EXPECT_TRUE(fs::exists(sharedFile));
    EXPECT_FALSE(fs::exists(sharedFile.parent_path() / ".chunks"));
    EXPECT_EQ(rowsOf(unshared), 0);
    EXPECT_EQ(rowsOf(shared), 0);
}

// The shared parent may be removed just when it is empty. Here the session's own folder goes,
// while "other", which has no rows in the database, keeps ".chunks" in place.
TEST_F(CleanupTest, ChunksFolderWithAnotherEntryKeepsIt) {
    const std::string id = "00000000000000000000000000000001";
    const fs::path dir = session(id, now_ - 48h);
    touch(dir.parent_path() / "other" / "0.part");

    runUploads(now_);

    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(fs::exists(dir.parent_path() / "other" / "0.part"));
}

TEST_F(CleanupTest, SchedulerRunsTheExpiredPassAtStart) {
    fileShare("30001", now_ - 1h);
    fileShare("30002", now_ + 1h);
    ::testing::internal::CaptureStderr();
    {
        // The clock passed in returns the fixture's fixed instant, so one share is an hour past
        // its expiry and the other an hour short of it.
        auto scheduler =
            StartScheduler(db_, settings_, paths_, stores_, uploads_, [this] { return now_; });
        // Waiting here makes sure the pass has finished before the scheduler is destroyed at the
        // end of the block and the records are checked.
        scheduler->WaitFirstPass();
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(exists("30001"));
    EXPECT_TRUE(exists("30002"));
}

}  // namespace
}  // namespace tasks
