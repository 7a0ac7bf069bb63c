/*
 * Checks the sweep that removes empty folders below a base folder. Each test builds a small tree
 * in a temporary folder, calls the sweep once and looks at what is left. The base must survive,
 * and nothing reached through a link may be touched.
 */
#include "tasks/empty_folders.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tasks {
namespace {

namespace fs = std::filesystem;

class EmptyFoldersTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(base_); }
    void touch(const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "x";
    }

    support::TempDir dir_;
    const fs::path root_ = dir_.Path();
    const fs::path base_ = root_ / "share" / "data";
    storage::FolderGuard folders_;
};

// One pass is enough just when children go before parents: "c" leaves "b" empty, and "b" leaves
// "a" empty. "e" loses "g" but stays for the file in "f".
TEST_F(EmptyFoldersTest, NestedEmptyFoldersGoInOnePassAndFilledOnesStay) {
    fs::create_directories(base_ / "a" / "b" / "c");
    touch(base_ / "d" / "kept.txt");
    touch(base_ / "e" / "f" / "kept.txt");
    fs::create_directories(base_ / "e" / "g" / "h");
    touch(base_ / "top.txt");

    cleanEmptyDirectories(base_, folders_);

    EXPECT_FALSE(fs::exists(base_ / "a"));
    EXPECT_TRUE(fs::exists(base_ / "d" / "kept.txt"));
    EXPECT_TRUE(fs::exists(base_ / "e" / "f" / "kept.txt"));
    EXPECT_FALSE(fs::exists(base_ / "e" / "g"));
    EXPECT_TRUE(fs::exists(base_ / "top.txt"));
}

TEST_F(EmptyFoldersTest, TheSweptFolderItselfStaysWhenItEndsUpEmpty) {
    fs::create_directories(base_ / "2025" / "03" / "07" / "0123456789abcdef0123456789abcdef");
    cleanEmptyDirectories(base_, folders_);
    EXPECT_TRUE(fs::is_directory(base_));
    EXPECT_TRUE(fs::is_empty(base_));
}

// The link's target holds an empty folder, which a sweep that followed links would delete.
TEST_F(EmptyFoldersTest, LinksAreNotFollowed) {
    const fs::path outside = root_ / "outside" / "empty";
    fs::create_directories(outside);
    fs::create_directory_symlink(root_ / "outside", base_ / "link");

    cleanEmptyDirectories(base_, folders_);

    EXPECT_TRUE(fs::is_directory(outside));
    EXPECT_TRUE(fs::is_symlink(base_ / "link"));
}

// The call must neither throw nor create the folder.
TEST_F(EmptyFoldersTest, AMissingFolderIsNoError) {
    cleanEmptyDirectories(root_ / "nowhere", folders_);
    EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

}  // namespace
}  // namespace tasks
