/*
 * Checks that the storage service saves, opens and deletes files below the data folder and issues
 * download keys that expire. SaveFile hands back an error that is empty on success, which is why a
 * successful save reads as ASSERT_FALSE. Saving and deleting are checked on the disk itself, not
 * through the service's own answers. The key tests pass the time in as an argument, so nothing has
 * to wait for a period to end.
 */
#include "services/storage_service.hpp"

#include "services/service_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class StorageServiceTest : public testing_support::ServiceFixture {};

TEST_F(StorageServiceTest, SavesFromMemoryAndFromDisk) {
    const auto storage = Storage();
    ASSERT_FALSE(storage.SaveFile(services::FileContent::InMemory("hello"), "share/data/x/a.txt"));
    EXPECT_EQ(ReadData("share/data/x/a.txt"), "hello");
    struct stat st {};
    ASSERT_EQ(::stat((paths_.data / "share/data/x/a.txt").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving read and write for the
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A movable source is renamed into place; another one is copied and stays.
    fs::create_directories(paths_.tmp);
    const fs::path spilled = paths_.tmp / "upload-1";
    // The temporary stream closes at the end of this statement, so all 7 bytes are on disk before
    // SaveFile is told the size.
    std::ofstream(spilled) << "spilled";
    ASSERT_FALSE(storage.SaveFile(services::FileContent::OnDisk(spilled, 7, true), "share/data/y/b.bin"));
    EXPECT_EQ(ReadData("share/data/y/b.bin"), "spilled");
    EXPECT_FALSE(fs::exists(spilled));

    fs::create_directories(paths_.local);
    const fs::path local = paths_.local / "keep.txt";
    std::ofstream(local) << "local";
    ASSERT_FALSE(storage.SaveFile(services::FileContent::OnDisk(local, 5, false), "share/data/z/c.txt"));
    EXPECT_EQ(ReadData("share/data/z/c.txt"), "local");
    EXPECT_TRUE(fs::exists(local));
    // Every way in leaves the stored file private, whatever mode its source had.
    for (const char* stored : {"share/data/y/b.bin", "share/data/z/c.txt"}) {
        SCOPED_TRACE(stored);
        ASSERT_EQ(::stat((paths_.data / stored).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }

    // A missing source reports the operating system's words and leaves nothing behind.
    auto err = storage.SaveFile(services::FileContent::OnDisk(paths_.tmp / "gone", 1, true), "share/data/w/d");
    ASSERT_TRUE(err);
    EXPECT_FALSE(err->message.empty());
    EXPECT_FALSE(fs::exists(paths_.data / "share/data/w/d"));
}

TEST_F(StorageServiceTest, PathsNeverLeaveTheDataFolder) {
    const auto storage = Storage();
    // Each path climbs above its start once normalised: share/../../escape.txt comes down to
    // ../escape.txt and a/../../b to ../b.
    for (const char* path : {"../escape.txt", "share/../../escape.txt", "a/../../b"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(storage.Resolve(path));
        EXPECT_TRUE(storage.SaveFile(services::FileContent::InMemory("x"), path));
    }
    EXPECT_FALSE(fs::exists(root_.Path() / "escape.txt"));
    // Joining an absolute path with operator/ would discard the data folder, so the leading slash
    // has to go first.
    EXPECT_EQ(*storage.Resolve("/share/a"), paths_.data / "share/a");  // stored paths are relative
}

TEST_F(StorageServiceTest, OpensFilesNotFolders) {
    const auto storage = Storage();
    ASSERT_FALSE(storage.SaveFile(services::FileContent::InMemory("12345"), "share/data/f/a.txt"));
    auto reader = storage.GetFileReader("share/data/f/a.txt");
    ASSERT_TRUE(reader) << reader.error().message;
    EXPECT_EQ(reader->Size(), 5);
    // The save above created this folder, so it is refused for being a folder and not for being
    // absent.
    EXPECT_FALSE(storage.GetFileReader("share/data/f"));
    EXPECT_FALSE(storage.GetFileReader("share/data/f/missing.txt"));
}

TEST_F(StorageServiceTest, DeletesOnlyTheNamedFile) {
    const auto storage = Storage();
    ASSERT_FALSE(storage.SaveFile(services::FileContent::InMemory("a"), "share/data/d/a.txt"));
    ASSERT_FALSE(storage.SaveFile(services::FileContent::InMemory("b"), "share/data/d/b.txt"));

    models::FileCodes text;
    text.text = "hello";
    storage.DeleteFile(text);  // names no file
    EXPECT_EQ(CountStoredFiles(), 2);

    models::FileCodes file;
    file.file_path = "share/data/d";
    file.uuid_file_name = "a.txt";
    storage.DeleteFile(file);
    storage.DeleteFile(file);  // already gone: nothing happens
    EXPECT_FALSE(fs::exists(paths_.data / "share/data/d/a.txt"));
    EXPECT_TRUE(fs::exists(paths_.data / "share/data/d/b.txt"));
}

TEST_F(StorageServiceTest, DownloadKeysBindShareCodePeriodAndPassword) {
    const auto storage = Storage();
    // Integer division drops the remainder: 486111 * 3600 = 1749999600, so the offsets below count
    // from a period's first second.
    const utils::TimePoint t0{seconds(1'750'000'000 / 3600 * 3600)};  // the start of a period
    models::FileCodes share{.id = 7, .code = "12345", .uuid_file_name = "report.pdf"};
    const auto changed = [&](auto change) {
        models::FileCodes other = share;
        change(other);
        return other;
    };

    const std::string key = storage.GetSelectToken(share, t0);
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(storage.GetSelectToken(share, t0 + seconds(3599)), key);
    EXPECT_NE(storage.GetSelectToken(share, t0 + seconds(3600)), key);

    // A key stays good through the next period and no longer.
    struct Case {
        int64_t after;
        bool accepted;
    };
    // Counted in periods of 3600 s, 3600 and 7199 fall in the one after the key's own, 7200 in the
    // second after it, and -1 in the one before, where the key is not valid yet. The first element
    // names Case so that the plain braces after it convert to that type.
    for (const Case c : {Case{0, true}, {3599, true}, {3600, true}, {7199, true}, {7200, false}, {-1, false}}) {
        SCOPED_TRACE(c.after);
        EXPECT_EQ(storage.VerifySelectToken(key, share, t0 + seconds(c.after)), c.accepted);
    }
    EXPECT_FALSE(storage.VerifySelectToken("", share, t0));

    // Any other share is refused: another code, or the same code drawn again by a later share.
    const models::FileCodes others[] = {
        changed([](auto& s) { s.code = "12346"; }),
        changed([](auto& s) { s.id = 8; }),
        changed([](auto& s) { s.uuid_file_name = "other.pdf"; }),
        // Fields run together differently must not make the same key.
        changed([](auto& s) {
            // 7 with 12345 and 71 with 2345 both read 712345 when simply joined, so the key has to
            // keep the fields apart.
            s.id = 71;
            s.code = "2345";
        }),
    };
    for (const auto& other : others) {
        SCOPED_TRACE(other.code + " " + std::to_string(other.id) + " " + other.uuid_file_name);
        EXPECT_NE(storage.GetSelectToken(other, t0), key);
        EXPECT_FALSE(storage.VerifySelectToken(key, other, t0));
    }

    // Another server secret or another password makes other keys.
    const services::StorageService other(*settings_, paths_, config::ServerSecret(std::string(32, 't')), *stores_);
    EXPECT_NE(other.GetSelectToken(share, t0), key);
    // Comes last because the checks above need key to stay valid. The same storage object is used
    // again, so the password has to be read at each call and not kept from construction.
    Set("admin_token", "111111");
    EXPECT_NE(storage.GetSelectToken(share, t0), key);
    EXPECT_FALSE(storage.VerifySelectToken(key, share, t0));
}

TEST_F(StorageServiceTest, FileUrl) {
    models::FileCodes share;
    share.code = "12345";
    const std::string url = Storage().GetFileUrl(share);
    // GetFileUrl takes no time, so the key varies between runs and only its shape can be matched.
    // regex_match covers the whole string, which rules out extra parameters.
    EXPECT_TRUE(std::regex_match(url, std::regex("/share/download\\?key=[0-9a-f]{64}&code=12345"))) << url;
}

}  // namespace
