#include "storage/chunk_storage.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "utils/sha256.hpp"

namespace storage {
namespace {

namespace fs = std::filesystem;

constexpr char kId[] = "0123456789abcdef0123456789abcdef";
constexpr char kSavePath[] = "share/data/2025/03/07/0123456789abcdef0123456789abcdef/report.pdf";

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

class ChunkStorageTest : public ::testing::Test {
protected:
    fs::path data() const { return root_.Path() / "data"; }
    fs::path chunkDir() const { return *storage_.getChunkDir(kId, kSavePath); }
    fs::path finalFile() const { return data() / kSavePath; }
    models::UploadChunk head(int64_t total) const {
        return {.upload_id = kId, .total_chunks = total};
    }
    void save(int64_t index, const std::string& bytes) {
        ASSERT_EQ(storage_.SaveChunk(kId, index, ChunkData::InMemory(bytes), kSavePath),
                  std::nullopt);
    }

    support::TempDir root_;
    storage::FolderGuard folders_;
    ChunkStorage storage_{root_.Path() / "data", folders_};
};

TEST_F(ChunkStorageTest, ChunkFolderSitsBesideTheFinalFile) {
    const struct {
        std::string savePath;
        std::string expected;  // relative to the data root
    } cases[] = {
        {kSavePath,
         "share/data/2025/03/07/0123456789abcdef0123456789abcdef/.chunks/" + std::string(kId)},
        {"report.pdf", "report.pdf/.chunks/" + std::string(kId)},
        {"/report.pdf", "report.pdf/.chunks/" + std::string(kId)},
        {"files/share/data/x/a.txt", "files/share/data/x/.chunks/" + std::string(kId)},
        // The chunk folder is no final file's: a file named "chunks" lies beside it.
        {"share/data/x/chunks", "share/data/x/.chunks/" + std::string(kId)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.savePath);
        auto dir = storage_.getChunkDir(kId, c.savePath);
        ASSERT_TRUE(dir.has_value());
        EXPECT_EQ(*dir, (data() / c.expected).lexically_normal());
    }
    // Nothing leads outside the data root, whatever the id or path holds.
    EXPECT_FALSE(storage_.getChunkDir("../x", kSavePath).has_value());
    EXPECT_FALSE(storage_.getChunkDir("..", kSavePath).has_value());
    EXPECT_FALSE(storage_.getChunkDir(kId, "../../../etc/passwd").has_value());
    EXPECT_FALSE(storage_.getChunkDir(kId, "../x").has_value());
}

TEST_F(ChunkStorageTest, SavingCreatesFoldersAndReplacesTheWholeChunk) {
    save(3, "first, longer content");
    EXPECT_EQ(readFile(chunkDir() / "3.part"), "first, longer content");
    save(3, "new");
    EXPECT_EQ(readFile(chunkDir() / "3.part"), "new");
    // Only the finished chunk file is left: no temporary name survives a save.
    EXPECT_EQ(std::distance(fs::directory_iterator(chunkDir()), fs::directory_iterator()), 1);
    EXPECT_EQ(fs::status(chunkDir() / "3.part").permissions() & fs::perms::others_write,
              fs::perms::none);
}

TEST_F(ChunkStorageTest, ChunkOnDiskIsMovedIntoPlaceAndHashedWithoutLoadingIt) {
    const fs::path spilled = root_.Path() / "data" / "tmp" / "upload-1.part";
    const std::string content(3 * 1024 * 1024 + 17, 'z');
    writeFile(spilled, content);
    const ChunkData chunk = ChunkData::OnDisk(spilled, static_cast<int64_t>(content.size()));

    auto digest = HashChunk(chunk);
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(*digest, utils::SHA256(content));
    ASSERT_EQ(storage_.SaveChunk(kId, 0, chunk, kSavePath), std::nullopt);
    EXPECT_EQ(readFile(chunkDir() / "0.part"), content);
    EXPECT_FALSE(fs::exists(spilled));
}

TEST_F(ChunkStorageTest, MergeJoinsChunksInIndexOrderWithTheirDigest) {
    save(2, "e");
    save(0, "ab");
    save(1, "cd");
    save(3, "ignored: beyond the session's last index");

    auto merged = storage_.MergeChunks(kId, head(3), kSavePath);
    ASSERT_TRUE(merged) << merged.error().message;
    EXPECT_EQ(merged->path, finalFile());
    EXPECT_EQ(readFile(finalFile()), "abcde");
    EXPECT_EQ(merged->digest, utils::SHA256("abcde"));
    EXPECT_FALSE(fs::exists(chunkDir() / "merging"));
    // The chunks stay until the session ends, so a join cut off anywhere can run again.
    EXPECT_EQ(readFile(chunkDir() / "0.part"), "ab");
    EXPECT_EQ(readFile(chunkDir() / "3.part"), "ignored: beyond the session's last index");
    EXPECT_TRUE(storage_.HasChunk(kId, 2, kSavePath));
    EXPECT_FALSE(storage_.HasChunk(kId, 4, kSavePath));
    auto again = storage_.MergeChunks(kId, head(3), kSavePath);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(readFile(finalFile()), "abcde");
}

TEST_F(ChunkStorageTest, MergeCarriesOnADigestTakenAsChunksArrived) {
    save(0, "ab");
    save(1, "cd");
    save(2, "e");
    PrefixDigest prefix{.next = 2};
    prefix.sha.Update("abcd");
    auto merged = storage_.MergeChunks(kId, head(3), kSavePath, std::move(prefix));
    ASSERT_TRUE(merged) << merged.error().message;
    EXPECT_EQ(merged->digest, utils::SHA256("abcde"));

    // The chunks the prefix covers are not read for the digest again: it answers what was fed.
    PrefixDigest other{.next = 2};
    other.sha.Update("xyzw");
    merged = storage_.MergeChunks(kId, head(3), kSavePath, std::move(other));
    ASSERT_TRUE(merged) << merged.error().message;
    EXPECT_EQ(merged->digest, utils::SHA256("xyzwe"));
    EXPECT_EQ(readFile(finalFile()), "abcde");
}

TEST_F(ChunkStorageTest, MergeOfNoChunksGivesAnEmptyFile) {
    auto merged = storage_.MergeChunks(kId, head(0), kSavePath);
    ASSERT_TRUE(merged) << merged.error().message;
    EXPECT_EQ(fs::file_size(finalFile()), 0u);
    EXPECT_EQ(merged->digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(ChunkStorageTest, MergeWithAMissingChunkLeavesNoFileAndKeepsAnEarlierOne) {
    save(0, "ab");
    save(2, "e");
    auto merged = storage_.MergeChunks(kId, head(3), kSavePath);
    ASSERT_FALSE(merged);
    EXPECT_NE(merged.error().message.find("1.part"), std::string::npos) << merged.error().message;
    EXPECT_NE(merged.error().message.find("No such file"), std::string::npos)
        << merged.error().message;
    EXPECT_FALSE(fs::exists(finalFile()));
    EXPECT_FALSE(fs::exists(chunkDir() / "merging"));

    // A file already under the final name is replaced only by a join that succeeds.
    writeFile(finalFile(), "earlier");
    ASSERT_FALSE(storage_.MergeChunks(kId, head(3), kSavePath));
    EXPECT_EQ(readFile(finalFile()), "earlier");
    save(1, "cd");
    ASSERT_TRUE(storage_.MergeChunks(kId, head(3), kSavePath));
    EXPECT_EQ(readFile(finalFile()), "abcde");
}

TEST_F(ChunkStorageTest, MergeOfTheLongestCleanedNameStaysWithinNameLimits) {
    // 255 bytes is the most a cleaned name holds, and what the file system allows.
    const std::string savePath =
        "share/data/2025/03/07/0123456789abcdef0123456789abcdef/" + std::string(255, 'a');
    ASSERT_EQ(storage_.SaveChunk(kId, 0, ChunkData::InMemory("x"), savePath), std::nullopt);
    auto merged = storage_.MergeChunks(kId, head(1), savePath);
    ASSERT_TRUE(merged) << merged.error().message;
    EXPECT_EQ(readFile(data() / savePath), "x");
}

TEST_F(ChunkStorageTest, DigestTakenOnArrivalIsUsedAsGiven) {
    ChunkData chunk = ChunkData::InMemory("abc");
    chunk.sha256 = utils::SHA256("taken while it streamed");
    EXPECT_EQ(*HashChunk(chunk), utils::SHA256("taken while it streamed"));
    EXPECT_EQ(*HashChunk(ChunkData::InMemory("abc")), utils::SHA256("abc"));
}

TEST_F(ChunkStorageTest, MergeOfChunksLargerThanOneReadBlock) {
    std::string whole;
    for (int i = 0; i < 3; ++i) {
        const std::string part(1536 * 1024 + i, static_cast<char>('a' + i));
        save(i, part);
        whole += part;
    }
    auto merged = storage_.MergeChunks(kId, head(3), kSavePath);
    ASSERT_TRUE(merged) << merged.error().message;
    EXPECT_EQ(merged->digest, utils::SHA256(whole));
    EXPECT_EQ(readFile(finalFile()), whole);
}

TEST_F(ChunkStorageTest, CleaningRemovesTheChunksFolderOnlyWhenNothingElseIsInIt) {
    const std::string otherId = "fedcba9876543210fedcba9876543210";
    save(0, "x");
    ASSERT_EQ(storage_.SaveChunk(otherId, 0, ChunkData::InMemory("y"), kSavePath), std::nullopt);
    const fs::path chunks = chunkDir().parent_path();

    storage_.CleanChunks(kId, kSavePath);
    EXPECT_FALSE(fs::exists(chunkDir()));
    EXPECT_TRUE(fs::exists(chunks / otherId / "0.part"));

    storage_.CleanChunks(otherId, kSavePath);
    EXPECT_FALSE(fs::exists(chunks));
    EXPECT_TRUE(fs::exists(chunks.parent_path()));  // the final file's folder stays

    storage_.CleanChunks(kId, kSavePath);  // nothing left to remove: no error, no change
    EXPECT_TRUE(fs::exists(chunks.parent_path()));
}

}  // namespace
}  // namespace storage
