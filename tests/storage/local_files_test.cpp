#include "storage/local_files.hpp"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/paths.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

class LocalFilesTest : public ::testing::Test {
protected:
    support::TempDir root_;
    config::Paths paths_ = config::Paths::At(root_.Path());

    fs::path Local() const { return paths_.local; }

    void Write(const fs::path& path, const std::string& content) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
};

TEST_F(LocalFilesTest, MissingFolderIsCreatedAndListsNothing) {
    fs::create_directories(paths_.data);
    EXPECT_TRUE(storage::ListLocalFiles(Local()).empty());
    EXPECT_TRUE(fs::is_directory(Local()));
}

TEST_F(LocalFilesTest, ListsFilesSortedByNameWithoutFolders) {
    Write(Local() / "b.txt", "bb");
    Write(Local() / "B.txt", "B");  // upper case sorts first in byte order
    Write(Local() / "a.bin", "");
    fs::create_directories(Local() / "a-folder");
    Write(Local() / "a-folder" / "inner.txt", "x");

    setenv("TZ", "UTC0", 1);
    tzset();
    const struct timespec times[2] = {{1772683629, 0}, {1772683629, 0}};  // 2026-03-05 04:07:09 UTC
    ASSERT_EQ(utimensat(AT_FDCWD, (Local() / "b.txt").c_str(), times, 0), 0);
    const auto files = storage::ListLocalFiles(Local());
    unsetenv("TZ");
    tzset();

    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].file, "B.txt");
    EXPECT_EQ(files[1].file, "a.bin");
    EXPECT_EQ(files[1].size, 0);
    EXPECT_EQ(files[2].file, "b.txt");
    EXPECT_EQ(files[2].size, 2);
    EXPECT_EQ(files[2].ctime, "2026-03-05 04:07:09");
}

TEST_F(LocalFilesTest, DeleteTakesOnlyPlainNamesInsideTheFolder) {
    Write(paths_.data / "outside.txt", "keep");
    Write(Local() / "sub" / "x", "keep");
    Write(Local() / "a\\b", "keep");
    const char* refused[] = {"",      ".",    "..",          "../outside.txt",
                             "sub/x", "a\\b", "missing.txt", "sub"};
    for (const char* name : refused) {
        SCOPED_TRACE(name);
        auto err = storage::DeleteLocalFile(Local(), name);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message, "文件不存在");
    }
    EXPECT_TRUE(fs::exists(paths_.data / "outside.txt"));
    EXPECT_TRUE(fs::exists(Local() / "sub" / "x"));
    EXPECT_TRUE(fs::exists(Local() / "a\\b"));
}

TEST_F(LocalFilesTest, DeleteRemovesAFileOrAnEmptyFolder) {
    Write(Local() / "report.pdf", "pdf");
    fs::create_directories(Local() / "empty");
    EXPECT_FALSE(storage::DeleteLocalFile(Local(), "report.pdf"));
    EXPECT_FALSE(storage::DeleteLocalFile(Local(), "empty"));
    EXPECT_TRUE(fs::is_empty(Local()));
}

}  // namespace
