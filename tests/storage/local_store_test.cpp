#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "services/service_fixture.hpp"
#include "storage/layout.hpp"
#include "storage/store.hpp"

namespace {

namespace fs = std::filesystem;

class LocalStoreTest : public testing_support::ServiceFixture {};

TEST_F(LocalStoreTest, SavesFromMemoryAndFromDisk) {
    storage::ContentStore& store = stores_->Local();
    ASSERT_FALSE(store.Save(storage::FileContent::InMemory("hello"), "share/data/x/a.txt"));
    EXPECT_EQ(ReadData("share/data/x/a.txt"), "hello");
    struct stat st {};
    ASSERT_EQ(::stat((paths_.data / "share/data/x/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A movable source is renamed into place; another one is copied and stays.
    fs::create_directories(paths_.tmp);
    const fs::path spilled = paths_.tmp / "upload-1";
    std::ofstream(spilled) << "spilled";
    ASSERT_FALSE(store.Save(storage::FileContent::OnDisk(spilled, 7, true), "share/data/y/b.bin"));
    EXPECT_EQ(ReadData("share/data/y/b.bin"), "spilled");
    EXPECT_FALSE(fs::exists(spilled));

    fs::create_directories(paths_.local);
    const fs::path local = paths_.local / "keep.txt";
    std::ofstream(local) << "local";
    ASSERT_FALSE(store.Save(storage::FileContent::OnDisk(local, 5, false), "share/data/z/c.txt"));
    EXPECT_EQ(ReadData("share/data/z/c.txt"), "local");
    EXPECT_TRUE(fs::exists(local));
    // Every way in leaves the stored file private, whatever mode its source had.
    for (const char* stored : {"share/data/y/b.bin", "share/data/z/c.txt"}) {
        SCOPED_TRACE(stored);
        ASSERT_EQ(::stat((paths_.data / stored).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }

    // A missing source reports the operating system's words and leaves nothing behind.
    auto err =
        store.Save(storage::FileContent::OnDisk(paths_.tmp / "gone", 1, true), "share/data/w/d");
    ASSERT_TRUE(err);
    EXPECT_FALSE(err->message.empty());
    EXPECT_FALSE(fs::exists(paths_.data / "share/data/w/d"));
}

TEST_F(LocalStoreTest, PathsNeverLeaveTheDataFolder) {
    storage::ContentStore& store = stores_->Local();
    for (const char* path : {"../escape.txt", "share/../../escape.txt", "a/../../b"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(storage::ResolveStoredPath(paths_.data, path));
        EXPECT_TRUE(store.Save(storage::FileContent::InMemory("x"), path));
    }
    EXPECT_FALSE(fs::exists(root_.Path() / "escape.txt"));
    EXPECT_EQ(*storage::ResolveStoredPath(paths_.data, "/share/a"),
              paths_.data / "share/a");  // stored paths are relative
}

TEST_F(LocalStoreTest, OpensFilesNotFolders) {
    storage::ContentStore& store = stores_->Local();
    ASSERT_FALSE(store.Save(storage::FileContent::InMemory("12345"), "share/data/f/a.txt"));
    auto opened = store.Open({.key = "share/data/f/a.txt"});
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->size, 5);
    EXPECT_TRUE(opened->file.Valid());
    for (const char* missing : {"share/data/f", "share/data/f/missing.txt", "../escape.txt"}) {
        SCOPED_TRACE(missing);
        auto none = store.Open({.key = missing});
        ASSERT_FALSE(none);
        EXPECT_TRUE(storage::IsMissingFile(none.error())) << none.error().message;
    }
}

TEST_F(LocalStoreTest, DeletesOnlyTheNamedFile) {
    storage::ContentStore& store = stores_->Local();
    ASSERT_FALSE(store.Save(storage::FileContent::InMemory("a"), "share/data/d/a.txt"));
    ASSERT_FALSE(store.Save(storage::FileContent::InMemory("b"), "share/data/d/b.txt"));

    models::FileCodes text;
    text.text = "hello";
    stores_->DeleteFile(text);  // names no file
    EXPECT_EQ(CountStoredFiles(), 2);

    models::FileCodes file;
    file.file_path = "share/data/d";
    file.uuid_file_name = "a.txt";
    stores_->DeleteFile(file);
    stores_->DeleteFile(file);  // already gone: nothing happens
    EXPECT_FALSE(fs::exists(paths_.data / "share/data/d/a.txt"));
    EXPECT_TRUE(fs::exists(paths_.data / "share/data/d/b.txt"));
}

}  // namespace
