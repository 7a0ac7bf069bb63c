/*
 * Exercises chunked uploads, from opening a session through storing its chunks to completing or
 * cancelling it, against a real database and real files. A session is a head row with chunk_index
 * -1, plus one row and one .part file for each stored chunk. Completion joins the parts into one
 * file, records a share for it and then removes the rows and parts. The tests therefore compare
 * the service's answer with both the rows and the disk. Paths derive from the head row, so a test
 * that looks at them after the session has ended must work them out beforehand.
 */
#include "services/chunk_service.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/file_names.hpp"
#include "models/upload_chunk.hpp"
#include "services/service_fixture.hpp"
#include "storage/chunk_storage.hpp"
#include "storage/layout.hpp"
#include "utils/sha256.hpp"

namespace services {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMiB = 1024 * 1024;
// The hash that completion must record for a file with no bytes.
constexpr char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Adds upload sessions to the common service fixture. The sequential tests use svc_; the parallel
// ones build a service per thread with Service(), and all of these work over the same uploads_.
class ChunkServiceTest : public testing_support::ServiceFixture {
protected:
    // This body runs after uploads_ and svc_ have been initialised, so this migration comes later
    // than their construction.
    ChunkServiceTest() { db_->Migrate(models::UploadChunk::Schema()); }

    // A service as one request sees it; every request of the process shares the process's sessions.
    ChunkService Service() { return ChunkService(*db_, *settings_, Files(), uploads_); }

    // Opens a session and answers its id.
    std::string Open(const std::string& name, int64_t chunkSize, int64_t fileSize,
                     const std::string& hash = "fp") {
        // The default fingerprint means that two calls with the same name and file size find the
        // same session; a test that wants two must vary one of them. A refusal is reported here
        // and gives an empty id, so the error is never read as a value.
        auto opened = svc_.InitChunkUpload(name, chunkSize, fileSize, hash);
        EXPECT_TRUE(opened) << opened.error().message;
        return opened ? opened->upload_id : std::string();
    }
    // Hands back the result unchecked, so that callers can assert refusals as well as successes.
    utils::Result<StoredChunk> Put(const std::string& id, int64_t index, const std::string& bytes) {
        return svc_.UploadChunk(id, index, storage::ChunkData::InMemory(bytes));
    }
    int64_t Rows(const std::string& id) {
        // The head row is counted too: an open session with n stored chunks has n + 1 rows, and an
        // ended one has 0.
        return *db_->Count<models::UploadChunk>("upload_id = ?", {id});
    }
    models::UploadChunk Head(const std::string& id) {
        // Dereferences the look-up unchecked, so the session must still be open. Naming and
        // ChunkDir inherit this precondition.
        return *db_->First<models::UploadChunk>("upload_id = ? AND chunk_index = -1", {id});
    }
    // Where the session's share file goes, as the completion names it.
    FilePathInfo Naming(const std::string& id) {
        const models::UploadChunk head = Head(id);
        // The head's creation time picks the dated folder, not the current time, so the answer
        // stays the same for the whole life of the session.
        return Files().GetChunkFilePathName(head.file_name, id, head.created_at);
    }
    fs::path ChunkDir(const std::string& id) {
        // The stores name the session from the settings alone; they must agree.
        const std::string savePath = Naming(id).SavePath;
        EXPECT_EQ(storage::SessionSavePath(*settings_, Head(id)), savePath);
        // Only names the folder and does not create it, which lets a test ask whether it exists.
        return *storage::ChunkStorage(paths_.data, stores_->Folders()).getChunkDir(id, savePath);
    }

    // Must stay declared before svc_: members are initialised in order, and Service() hands
    // uploads_ to the service it builds.
    UploadSessions uploads_{*db_};
    ChunkService svc_ = Service();
};

TEST_F(ChunkServiceTest, SessionIsFoundAgainByFingerprintSizeAndName) {
    auto first = svc_.InitChunkUpload("a.bin", 4, 10, "fp");
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(first->created);
    EXPECT_EQ(first->chunk_size, 4);
    // Rounded up: 10 bytes in chunks of 4 are two full chunks and one of 2 bytes.
    EXPECT_EQ(first->total_chunks, 3);
    // A new session answers an empty list, not null; the resumed one below differs in just this
    // way.
    EXPECT_EQ(first->uploaded_chunks, std::vector<int64_t>());
    const std::string id = first->upload_id;
    EXPECT_EQ(id.size(), 32u);

    // Resumed with nothing stored: the list is null, and the session's sizes win over the
    // request's.
    auto again = svc_.InitChunkUpload("a.bin", 2, 10, "fp");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->created);
    EXPECT_EQ(again->upload_id, id);
    EXPECT_EQ(again->uploaded_chunks, std::nullopt);
    // The request's chunk size of 2 would have made 5 chunks. Keeping 4 and 3 matters because
    // stored chunks were cut to the session's size.
    EXPECT_EQ(again->chunk_size, 4);
    EXPECT_EQ(again->total_chunks, 3);

    ASSERT_TRUE(Put(id, 2, "ij"));
    ASSERT_TRUE(Put(id, 0, "abcd"));
    auto resumed = svc_.InitChunkUpload("a.bin", 4, 10, "fp");
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->uploaded_chunks,
              std::vector<int64_t>({2, 0}));  // storing order, not index order

    // Each entry changes one part of the key, and "FP" shows that the fingerprint is compared with
    // regard to case.
    for (const auto& [name, size, hash] :
         {std::tuple{"b.bin", 10, "fp"}, {"a.bin", 11, "fp"}, {"a.bin", 10, "FP"}}) {
        SCOPED_TRACE(std::string(name) + " " + std::to_string(size) + " " + hash);
        EXPECT_NE(Open(name, 4, size, hash), id);
    }
}

TEST_F(ChunkServiceTest, OpeningRefusesSizesThatCannotMakeASession) {
    // The limit applies to chunk count times chunk size, not to the file size alone. A 10 MiB file
    // in 3 MiB chunks needs 4 chunks, so up to 12 MiB, and is refused; in 5 MiB chunks it needs 2,
    // exactly 10 MiB, and is accepted.
    Set("uploadSize", 10 * kMiB);
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    const struct {
        int64_t chunkSize;
        int64_t fileSize;
        const char* message;
    } cases[] = {
        {0, 10, "分片参数无效"},
        {-1, 10, "分片参数无效"},
        {-4 * kMiB, kMax, "分片参数无效"},
        {kMin, kMin, "分片参数无效"},
        {4, -1, "分片参数无效"},
        {2, kMax, "分片参数无效"},  // file + chunk − 1 leaves 64 bits
        {kMax, kMax, "分片参数无效"},
        {kMax, 1,
         "文件大小超过限制，最大为 10.00 MB"},  // one chunk of that size is more than the limit
        {4 * kMiB, 3 * 4 * kMiB, "文件大小超过限制，最大为 10.00 MB"},
        {4 * kMiB, 10 * kMiB,
         "文件大小超过限制，最大为 10.00 MB"},  // three chunks could reach 12 MiB
        {3 * kMiB, 10 * kMiB, "文件大小超过限制，最大为 10.00 MB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.chunkSize) + " / " + std::to_string(c.fileSize));
        auto opened = svc_.InitChunkUpload("x", c.chunkSize, c.fileSize, "fp");
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message, c.message);
    }
    // A refused opening must not leave a head row behind, or a later request could resume it.
    EXPECT_EQ(*db_->Count<models::UploadChunk>("", {}), 0);

    for (const auto& [chunkSize, fileSize] :
         {std::pair{4 * kMiB, 8 * kMiB}, {5 * kMiB, 10 * kMiB}}) {
        SCOPED_TRACE(fileSize);
        EXPECT_TRUE(svc_.InitChunkUpload("x", chunkSize, fileSize, "fp"));
    }
}

TEST_F(ChunkServiceTest, ChunkChecksRefuseWithoutStoringAnything) {
    const std::string id = Open("a.bin", 4, 10);
    // The order of the checks shows in the messages: an unknown id with index -1 still answers
    // that the session is missing, so the session is looked up before the index is judged. For 10
    // bytes in chunks of 4 the valid indexes are 0 to 2. Index -1 belongs to the head row and must
    // never be taken for a chunk.
    const struct {
        std::string uploadId;
        int64_t index;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"nope", 0, "abcd", "上传会话不存在: record not found"},
        {"nope", -1, "abcd", "上传会话不存在: record not found"},
        {id, -1, "abcd", "无效的分片索引"},
        {id, 3, "abcd", "无效的分片索引"},
        {id, std::numeric_limits<int64_t>::max(), "abcd", "无效的分片索引"},
        {id, 0, "abcde", "分片大小超过声明值: 最大 4, 实际 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uploadId + " " + std::to_string(c.index));
        auto put = Put(c.uploadId, c.index, c.bytes);
        ASSERT_FALSE(put);
        EXPECT_EQ(put.error().message, c.message);
    }
    // Just the head row.
    EXPECT_EQ(Rows(id), 1);
    EXPECT_FALSE(fs::exists(ChunkDir(id)));
}

TEST_F(ChunkServiceTest, StoredChunkIsAnsweredAsSkippedWithItsFirstDigest) {
    const std::string id = Open("a.bin", 4, 10);
    auto put = Put(id, 1, "ab");  // shorter than the chunk size: fine at any index
    ASSERT_TRUE(put) << put.error().message;
    EXPECT_EQ(put->chunk_hash, utils::SHA256("ab"));
    EXPECT_FALSE(put->skipped);
    auto row = db_->First<models::UploadChunk>("upload_id = ? AND chunk_index = 1", {id});
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->completed);
    EXPECT_EQ(row->chunk_hash, utils::SHA256("ab"));
    // The chunk's row repeats the name and total of its session.
    EXPECT_EQ(row->file_name, "a.bin");
    EXPECT_EQ(row->total_chunks, 3);

    // These bytes exceed the chunk size of 4 and are still not refused: a stored chunk is answered
    // before the size is checked. The digest returned is that of the first bytes, which are the
    // ones kept.
    auto again = Put(id, 1, "longer than the chunk size");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->chunk_hash, utils::SHA256("ab"));
    EXPECT_TRUE(again->skipped);
    EXPECT_EQ(Rows(id), 2);
}

TEST_F(ChunkServiceTest, CumulativeCheckCatchesALimitLoweredMidSession) {
    Set("uploadSize", 16 * kMiB);
    const std::string id = Open("big.bin", 4 * kMiB, 16 * kMiB);
    ASSERT_TRUE(Put(id, 0, std::string(4 * kMiB, 'a')));
    ASSERT_TRUE(Put(id, 1, std::string(4 * kMiB, 'b')));
    Set("uploadSize", 10 * kMiB);

    // Two stored chunks make 8 MiB, which leaves 2 MiB under the lowered limit. One byte more is
    // refused, and the refusal leaves index 2 free for the next call.
    auto over = Put(id, 2, std::string(2 * kMiB + 1, 'c'));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "累计上传大小超过限制，最大为 10.00 MB");
    ASSERT_TRUE(Put(id, 2, std::string(2 * kMiB, 'c')));  // exactly at the limit

    // Completion counts every stored chunk at the full size: the session ends, nothing is kept.
    Set("uploadSize", 16 * kMiB);
    // The limit is raised for this call because the stored chunks already fill 10 MiB. With index
    // 3 the set is complete, so the refusal below comes from the limit and not from a missing
    // chunk.
    ASSERT_TRUE(Put(id, 3, "d"));
    Set("uploadSize", 10 * kMiB);
    // Worked out before the completion, which deletes the head row that ChunkDir reads.
    const fs::path chunks = ChunkDir(id);
    auto done = svc_.CompleteUpload(id, 1, "day");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "实际上传大小超过限制，最大为 10.00 MB");
    // Unlike a refused expiry, which leaves the session open, exceeding the limit here ends it.
    EXPECT_EQ(Rows(id), 0);
    EXPECT_FALSE(fs::exists(chunks));
    EXPECT_EQ(*db_->Count<models::FileCodes>("", {}), 0);
}

TEST_F(ChunkServiceTest, CompletionMakesAChunkedShareAndEndsTheSession) {
    const std::string id = Open("报告 final.pdf", 4, 10);
    ASSERT_TRUE(Put(id, 0, "abcd"));
    // Index 1 is left out to make a gap, so that a check of the highest index alone would not pass
    // for completeness.
    ASSERT_TRUE(Put(id, 2, "ij"));

    auto status = svc_.GetUploadStatus(id);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->uploaded_chunks, std::vector<int64_t>({0, 2}));
    // Progress counts chunks, not bytes: 2 of 3, though 6 of the 10 bytes are stored.
    EXPECT_DOUBLE_EQ(status->progress, 2.0 / 3.0 * 100);
    EXPECT_EQ(status->file_name, "报告 final.pdf");

    auto early = svc_.CompleteUpload(id, 1, "day");
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message, "分片不完整");
    // The head and two chunks: an early completion costs the client nothing.
    EXPECT_EQ(Rows(id), 3);

    ASSERT_TRUE(Put(id, 1, "efgh"));
    const fs::path chunks = ChunkDir(id);
    auto done = svc_.CompleteUpload(id, 1, "day");
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->name, "报告 final.pdf");
    const std::string code = done->code;

    auto share = db_->First<models::FileCodes>("code = ?", {code});
    ASSERT_TRUE(share);
    EXPECT_TRUE(share->is_chunked);
    EXPECT_EQ(share->upload_id, id);
    EXPECT_EQ(share->size, 10);
    // The digest covers the bytes in index order, although chunk 1 arrived last.
    EXPECT_EQ(share->file_hash, utils::SHA256("abcdefghij"));
    // The stored name has an underscore for the space, while the status and the completion answer
    // the name as it was sent.
    EXPECT_EQ(share->prefix, "报告_final");
    EXPECT_EQ(share->suffix, ".pdf");
    EXPECT_EQ(share->uuid_file_name, "报告_final.pdf");
    // The session id is the last folder, which keeps files of the same name from different
    // sessions apart.
    EXPECT_EQ(share->file_path, "share/data/" + config::GetDatePath() + "/" + id);
    EXPECT_EQ(share->expired_count, -1);
    EXPECT_TRUE(share->expired_at.has_value());
    EXPECT_EQ(ReadData(share->FullFilePath()), "abcdefghij");
    EXPECT_FALSE(fs::exists(chunks));
    // The folder above the chunk folder goes too once nothing is left in it.
    EXPECT_FALSE(fs::exists(chunks.parent_path()));

    // The session has ended: every operation on its id finds nothing.
    EXPECT_EQ(Rows(id), 0);
    EXPECT_EQ(Put(id, 0, "x").error().message, "上传会话不存在: record not found");
    EXPECT_EQ(svc_.GetUploadStatus(id).error().message, "上传会话不存在");
    EXPECT_EQ(svc_.CompleteUpload(id, 1, "day").error().message, "上传会话不存在");
    // CancelUpload answers an error or nothing, so a value here is the refusal.
    EXPECT_EQ(svc_.CancelUpload(id)->message, "上传会话不存在");
    // Name, size and fingerprint are the same as before, but no head row is left to match, so a
    // new session opens.
    EXPECT_NE(Open("报告 final.pdf", 4, 10), id);
}

TEST_F(ChunkServiceTest, EmptyFileCompletesAtOnce) {
    const std::string id = Open("empty.txt", 4, 0);
    auto status = svc_.GetUploadStatus(id);
    ASSERT_TRUE(status);
    // Zero bytes need zero chunks, so the progress cannot be a plain division; it must answer 100.
    EXPECT_EQ(status->total_chunks, 0);
    EXPECT_EQ(status->progress, 100.0);
    EXPECT_EQ(status->uploaded_chunks, std::nullopt);
    // With no chunks there is no valid index, not even 0 with empty data.
    EXPECT_EQ(Put(id, 0, "").error().message, "无效的分片索引");

    // Completion must accept a session that has no chunk rows and still write an empty file.
    auto done = svc_.CompleteUpload(id, 1, "forever");
    ASSERT_TRUE(done) << done.error().message;
    auto share = db_->First<models::FileCodes>("code = ?", {done->code});
    ASSERT_TRUE(share);
    EXPECT_EQ(share->file_hash, kEmptyDigest);
    EXPECT_FALSE(share->expired_at.has_value());
    EXPECT_EQ(ReadData(share->FullFilePath()), "");
}

TEST_F(ChunkServiceTest, OpeningBoundsTheNameAndTheFingerprint) {
    const std::string han = "报";  // three bytes, one character
    const struct {
        std::string name;
        std::string hash;
        bool accepted;
    } cases[] = {
        {std::string(4096, 'n'), "fp", true},
        {std::string(4097, 'n'), "fp", false},
        {"a.bin", std::string(256, 'h'), true},
        {"a.bin", std::string(257, 'h'), false},
        {"b.bin",
         [&] {
             // 256 characters of three bytes each are 768 bytes, which a limit on bytes would
             // refuse.
             std::string h;
             for (int i = 0; i < 256; ++i) {
                 h += han;
             }
             return h;
         }(),
         true},  // characters are counted, not bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.name.size()) + " / " + std::to_string(c.hash.size()));
        auto opened = svc_.InitChunkUpload(c.name, 4, 8, c.hash);
        EXPECT_EQ(static_cast<bool>(opened), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(opened.error().message, "分片参数无效");
        }
    }
    // One head row for each accepted case; they differ in name or fingerprint, so none resumes
    // another.
    EXPECT_EQ(*db_->Count<models::UploadChunk>("", {}), 3);
}

TEST_F(ChunkServiceTest, RefusedExpiryChangesNothingAndLeavesNoFile) {
    const std::string id = Open("a.txt", 4, 4);
    ASSERT_TRUE(Put(id, 0, "abcd"));
    const fs::path chunks = ChunkDir(id);
    // Kept from before the completions, since the last one removes the head row that Naming reads.
    const FilePathInfo naming = Naming(id);

    // Round after round of refusals adds nothing to the disk.
    for (int round = 0; round < 3; ++round) {
        auto done = svc_.CompleteUpload(id, 8, "day");
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message, "限制最长时间为 7天，可换用其他方式");
    }
    // The head and its chunk are both still there, which is what makes the retry below possible.
    EXPECT_EQ(Rows(id), 2);
    EXPECT_TRUE(fs::exists(chunks / "0.part"));
    EXPECT_FALSE(fs::exists(paths_.data / naming.SavePath));
    // Only 0.part: no joined file is left over from the three rounds.
    EXPECT_EQ(CountStoredFiles(), 1);
    EXPECT_EQ(*db_->Count<models::FileCodes>("", {}), 0);

    // The session is still open: a completion with an allowed expiry finishes it.
    auto retry = svc_.CompleteUpload(id, 7, "day");
    ASSERT_TRUE(retry) << retry.error().message;
    EXPECT_EQ(ReadData(naming.SavePath), "abcd");
    EXPECT_EQ(CountStoredFiles(), 1);
}

TEST_F(ChunkServiceTest, FailedJoinOrRecordLeavesNoFileAndCanBeRetried) {
    const std::string id = Open("a.txt", 4, 8);
    ASSERT_TRUE(Put(id, 0, "abcd"));
    ASSERT_TRUE(Put(id, 1, "efgh"));
    const fs::path chunks = ChunkDir(id);
    // The place of the final file is needed before the completion in order to block it, and after
    // it to check what is left.
    const fs::path finalFile = paths_.data / Naming(id).SavePath;

    // A folder holding a file where the final file goes: the join cannot be renamed into place.
    fs::create_directories(finalFile / "in the way");
    auto blocked = svc_.CompleteUpload(id, 1, "day");
    ASSERT_FALSE(blocked);
    // rfind from position 0 compares the beginning only, so the cause that follows the name may be
    // worded differently.
    EXPECT_EQ(blocked.error().message.rfind("文件合并失败: rename a.txt: ", 0), 0u)
        << blocked.error().message;
    // The unfinished join is removed from the chunk folder, while the parts stay for the next
    // attempt.
    EXPECT_FALSE(fs::exists(chunks / "merging"));
    EXPECT_TRUE(fs::exists(chunks / "1.part"));
    fs::remove_all(finalFile);

    // The record cannot be written: the joined file goes again.
    ASSERT_TRUE(
        db_->Exec("CREATE TRIGGER refuse BEFORE INSERT ON filecodes "
                  "BEGIN SELECT RAISE(ABORT, 'refused by test'); END",
                  {}));
    // The join now succeeds and the insert fails after it. Without removal the joined file would
    // stay on disk with no share naming it.
    auto refused = svc_.CompleteUpload(id, 1, "day");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("refused by test"), std::string::npos)
        << refused.error().message;
    EXPECT_FALSE(fs::exists(finalFile));
    EXPECT_EQ(CountStoredFiles(), 2);  // the two chunks, nothing else

    ASSERT_TRUE(db_->Exec("DROP TRIGGER refuse", {}));
    auto done = svc_.CompleteUpload(id, 1, "day");
    ASSERT_TRUE(done) << done.error().message;
    // ReadData takes a path relative to the data folder, hence the conversion.
    EXPECT_EQ(ReadData(finalFile.lexically_relative(paths_.data).string()), "abcdefgh");
    EXPECT_EQ(CountStoredFiles(), 1);
}

TEST_F(ChunkServiceTest, ChunkWhoseFileIsGoneCountsAsMissing) {
    const std::string id = Open("a.bin", 4, 12);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(Put(id, i, std::string(4, static_cast<char>('a' + i))));
    }
    // The row stays and still says the chunk is completed, so a service that trusted rows alone
    // would report it and then fail at the join.
    fs::remove(ChunkDir(id) / "1.part");

    EXPECT_EQ(svc_.GetUploadStatus(id)->uploaded_chunks, std::vector<int64_t>({0, 2}));
    EXPECT_EQ(svc_.InitChunkUpload("a.bin", 4, 12, "fp")->uploaded_chunks,
              std::vector<int64_t>({0, 2}));
    auto early = svc_.CompleteUpload(id, 1, "day");
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message, "分片不完整");

    // Sent again, the chunk is stored, not skipped, and the session completes.
    auto again = Put(id, 1, "BBBB");
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->chunk_hash, utils::SHA256("BBBB"));
    EXPECT_FALSE(again->skipped);
    // Three chunks and the head: the old row was replaced, not joined by a second one for the same
    // index.
    EXPECT_EQ(Rows(id), 4);
    auto done = svc_.CompleteUpload(id, 1, "day");
    ASSERT_TRUE(done) << done.error().message;
    auto share = db_->First<models::FileCodes>("upload_id = ?", {id});
    ASSERT_TRUE(share);
    EXPECT_EQ(ReadData(share->FullFilePath()), "aaaaBBBBcccc");
    EXPECT_EQ(share->file_hash, utils::SHA256("aaaaBBBBcccc"));
}

TEST_F(ChunkServiceTest, CompletionCutOffAfterItsShareWasRecordedAnswersThatShare) {
    const std::string id = Open("a.txt", 4, 4);
    ASSERT_TRUE(Put(id, 0, "abcd"));
    const fs::path chunks = ChunkDir(id);
    // What a completion killed between recording the share and ending the session leaves.
    const FilePathInfo naming = Naming(id);
    // Joins the parts directly through the storage, which leaves the rows and parts in place, as
    // the cut-off would.
    ASSERT_TRUE(storage::ChunkStorage(paths_.data, stores_->Folders())
                    .MergeChunks(id, Head(id), naming.SavePath));
    // upload_id is what ties the share to the session and lets the next completion find it.
    models::FileCodes recorded{.code = "54321",
                               .prefix = naming.Prefix,
                               .suffix = naming.Suffix,
                               .uuid_file_name = naming.UUIDFileName,
                               .file_path = naming.Path,
                               .size = 4,
                               .is_chunked = true,
                               .upload_id = id};
    ASSERT_EQ(db_->Insert(recorded), std::nullopt);

    // The client never received its code, so asking again must give the recorded one and not make
    // a second share. The call also finishes the clean-up that was cut off.
    auto done = svc_.CompleteUpload(id, 1, "day");
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->code, "54321");
    EXPECT_EQ(done->name, "a.txt");
    EXPECT_EQ(*db_->Count<models::FileCodes>("", {}), 1);
    EXPECT_EQ(Rows(id), 0);
    EXPECT_FALSE(fs::exists(chunks));
    EXPECT_EQ(ReadData(naming.SavePath), "abcd");
}

TEST_F(ChunkServiceTest, CancelDropsChunksAndRows) {
    const std::string id = Open("a.txt", 4, 8);
    // A second session with the same bytes shows that cancelling is limited to the id it is given.
    const std::string other = Open("b.txt", 4, 8);
    ASSERT_TRUE(Put(id, 0, "abcd"));
    ASSERT_TRUE(Put(other, 0, "abcd"));
    const fs::path chunks = ChunkDir(id);

    // No value means success.
    EXPECT_EQ(svc_.CancelUpload(id), std::nullopt);
    EXPECT_EQ(Rows(id), 0);
    EXPECT_FALSE(fs::exists(chunks));
    EXPECT_EQ(Rows(other), 2);
    EXPECT_TRUE(fs::exists(ChunkDir(other) / "0.part"));
    EXPECT_EQ(svc_.GetUploadStatus(id).error().message, "上传会话不存在");
}

TEST_F(ChunkServiceTest, CancelRemovesAJoinThatNoShareNames) {
    const std::string id = Open("a.txt", 4, 4);
    ASSERT_TRUE(Put(id, 0, "abcd"));
    // A completion cut off between its join and its share's record.
    const FilePathInfo naming = Naming(id);
    // No share is inserted this time, in contrast to the test of a completion cut off later.
    ASSERT_TRUE(storage::ChunkStorage(paths_.data, stores_->Folders())
                    .MergeChunks(id, Head(id), naming.SavePath));

    EXPECT_EQ(svc_.CancelUpload(id), std::nullopt);
    // Once the rows are gone nothing would lead to this file any more, so cancelling has to remove
    // it along with the parts.
    EXPECT_FALSE(fs::exists(paths_.data / naming.SavePath));
    EXPECT_EQ(CountStoredFiles(), 0);
}

TEST_F(ChunkServiceTest, SessionOpenedYesterdayStillCompletes) {
    const std::string id = Open("a.txt", 4, 8);
    models::UploadChunk head = Head(id);
    head.created_at -= std::chrono::hours(30);  // opened before the last local midnight
    // Saved before any chunk is sent, so that parts and final file alike are placed by the shifted
    // time.
    ASSERT_EQ(db_->Save(head), std::nullopt);
    const std::string opened = config::GetDatePath(head.created_at);
    // Guards the test itself: with equal dates the checks below would prove nothing.
    ASSERT_NE(opened, config::GetDatePath());

    ASSERT_TRUE(Put(id, 0, "abcd"));
    ASSERT_TRUE(Put(id, 1, "efgh"));
    const fs::path chunks = ChunkDir(id);
    // Chunks sent today still go to the folder of the opening day, where the completion will look
    // for them.
    EXPECT_NE(chunks.string().find(opened), std::string::npos) << chunks;
    EXPECT_TRUE(fs::exists(chunks / "1.part"));

    auto done = svc_.CompleteUpload(id, 1, "day");
    ASSERT_TRUE(done) << done.error().message;
    auto share = db_->First<models::FileCodes>("upload_id = ?", {id});
    ASSERT_TRUE(share);
    EXPECT_EQ(share->file_path, "share/data/" + opened + "/" + id);
    EXPECT_EQ(ReadData(share->FullFilePath()), "abcdefgh");
}

TEST_F(ChunkServiceTest, DigestIsRightInAnyOrderOfArrival) {
    // 26 letters in chunks of 4 make 7 chunks, the last one holding "yz".
    const std::string file = "abcdefghijklmnopqrstuvwxyz";
    // In order, reversed, with a gap that is filled later, and with the first two swapped. A
    // digest built up as chunks arrive would have to cope with each of these.
    const std::vector<std::vector<int>> orders = {
        {0, 1, 2, 3, 4, 5, 6}, {6, 5, 4, 3, 2, 1, 0}, {0, 1, 4, 2, 3, 6, 5}, {1, 0, 2, 3, 4, 5, 6}};
    int n = 0;
    for (const auto& order : orders) {
        SCOPED_TRACE(n);
        // A new name for each round opens a new session even though size and fingerprint repeat.
        const std::string id = Open("f" + std::to_string(n++), 4, 26);
        for (const int i : order) {
            // substr stops at the end of the string: index 6 starts at 24 and yields two letters.
            ASSERT_TRUE(Put(id, i, file.substr(i * 4, 4)));
        }
        auto done = svc_.CompleteUpload(id, 1, "day");
        ASSERT_TRUE(done) << done.error().message;
        auto share = db_->First<models::FileCodes>("upload_id = ?", {id});
        ASSERT_TRUE(share);
        EXPECT_EQ(share->file_hash, utils::SHA256(file));
        EXPECT_EQ(ReadData(share->FullFilePath()), file);
    }
}

TEST_F(ChunkServiceTest, ParallelUploadsOfOneIndexStoreOneRow) {
    const std::string id = Open("a.bin", 4, 12);
    std::vector<std::thread> threads;
    std::atomic<int> stored{0};
    std::atomic<int> skipped{0};
    for (int i = 0; i < 20; ++i) {
        // i is captured by value because the loop changes it while the threads run; each thread
        // sends its own letter, 'a' to 't'.
        threads.emplace_back([&, i] {
            ChunkService own = Service();  // each request has its view; the locks are the process's
            auto put = own.UploadChunk(
                id, 1, storage::ChunkData::InMemory(std::string(4, static_cast<char>('a' + i))));
            // Inside the lambda a failed ASSERT only leaves this thread's function. That thread
            // then counts as neither stored nor skipped, and the totals below show it.
            ASSERT_TRUE(put) << put.error().message;
            (put->skipped ? skipped : stored)++;
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(skipped, 19);
    EXPECT_EQ(Rows(id), 2);
    // The one row describes the bytes that stayed on disk.
    auto row = db_->First<models::UploadChunk>("upload_id = ? AND chunk_index = 1", {id});
    ASSERT_TRUE(row);
    const std::string onDisk =
        ReadData((ChunkDir(id) / "1.part").lexically_relative(paths_.data).string());
    // Which thread wins is not fixed, so the row is compared with the file and not with a known
    // letter.
    EXPECT_EQ(utils::SHA256(onDisk), row->chunk_hash);
}

TEST_F(ChunkServiceTest, ParallelCompletionsMakeOneShare) {
    const std::string id = Open("a.bin", 4, 8);
    ASSERT_TRUE(Put(id, 0, "abcd"));
    ASSERT_TRUE(Put(id, 1, "efgh"));
    std::vector<std::thread> threads;
    std::atomic<int> done{0};
    std::atomic<int> gone{0};
    for (int i = 0; i < 10; ++i) {
        threads.emplace_back([&] {
            ChunkService own = Service();
            // One thread completes the session, and those that get their turn later must find it
            // gone, not an incomplete or half-joined one.
            auto completed = own.CompleteUpload(id, 1, "day");
            if (completed) {
                ++done;
            } else if (completed.error().message == "上传会话不存在") {
                // Any other error is counted nowhere, so the sum of ten below also rules out
                // unexpected failures.
                ++gone;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(done, 1);
    EXPECT_EQ(gone, 9);
    // The answers alone could hide a second record, so the shares are counted in the database too.
    EXPECT_EQ(*db_->Count<models::FileCodes>("upload_id = ?", {id}), 1);
}

}  // namespace
}  // namespace services
