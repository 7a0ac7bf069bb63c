/*
 * Checks how the built-in themes are unpacked into a "themes" folder at start-up. Most tests
 * prepare that folder in some state, run InitThemes with stderr captured, and compare the disk and
 * the log with what is expected. A missing or empty folder gets filled, and one with any content
 * is left alone. The last test calls ExtractTree directly with a small tree to see where a failure
 * stops it.
 */
#include "themes/init_themes.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "themes/file_tree.hpp"

namespace themes {
namespace {

namespace fs = std::filesystem;

constexpr char kExist[] = "themes 目录已存在，跳过解压";
constexpr char kExtracting[] = "正在解压 themes 资源到当前目录...";
constexpr char kDone[] = "themes 解压完成";
// Ends in a colon and a blank because the cause follows; the tests search for this part alone.
constexpr char kFailed[] = "解压 themes 失败: ";

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

class InitThemesTest : public ::testing::Test {
protected:
    // Permissions are checked exactly, so the usual mask is set for the test.
    void SetUp() override { oldMask_ = ::umask(022); }
    void TearDown() override { ::umask(oldMask_); }

    // Runs InitThemes and answers what it logged.
    std::string run() {
        ::testing::internal::CaptureStderr();
        InitThemes(config::Paths::At(root_.Path()));
        return ::testing::internal::GetCapturedStderr();
    }

    // Walks the built-in entries and looks each up on disk, so it finds missing or altered ones
    // but not extra files.
    void expectFullTree() {
        for (const CarriedEntry& entry : files_2023().Entries()) {
            const fs::path onDisk = themes_ / fs::path(entry.path);
            SCOPED_TRACE(entry.path);
            struct stat st {};
            ASSERT_EQ(::stat(onDisk.c_str(), &st), 0);
            if (entry.isDir) {
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                // st_mode also carries the file type, so it is masked down to the permission bits.
                EXPECT_EQ(st.st_mode & 0777, 0755u);
            } else {
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(st.st_mode & 0777, 0644u);
                EXPECT_EQ(readFile(onDisk), entry.content);
            }
        }
    }

    support::TempDir root_;
    const fs::path themes_ = root_.Path() / "themes";
    mode_t oldMask_ = 0;
};

TEST_F(InitThemesTest, FirstStartWritesEveryEntryByteForByte) {
    const std::string log = run();
    expectFullTree();
    const auto extracting = log.find(kExtracting);
    const auto done = log.find(kDone);
    ASSERT_NE(extracting, std::string::npos) << log;
    ASSERT_NE(done, std::string::npos) << log;
    EXPECT_LT(extracting, done);
    EXPECT_EQ(log.find(kFailed), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(themes_ / "2023" / "y"));
    EXPECT_EQ(fs::file_size(themes_ / "2023" / "y"), 0u);
}

TEST_F(InitThemesTest, SecondStartTouchesNothing) {
    run();
    // One file is changed and another removed, so both overwriting and restoring would show.
    writeFile(themes_ / "2024" / "index.html", "edited");
    fs::remove(themes_ / "2023" / "y");

    const std::string log = run();
    EXPECT_NE(log.find(kExist), std::string::npos) << log;
    EXPECT_EQ(log.find(kExtracting), std::string::npos) << log;
    EXPECT_EQ(readFile(themes_ / "2024" / "index.html"), "edited");
    EXPECT_FALSE(fs::exists(themes_ / "2023" / "y"));
}

TEST_F(InitThemesTest, EmptyThemesFolderIsFilled) {
    fs::create_directory(themes_);
    const std::string log = run();
    EXPECT_NE(log.find(kDone), std::string::npos) << log;
    expectFullTree();
}

// A single file the themes know nothing of is enough to count as content, so nothing is unpacked
// beside it.
TEST_F(InitThemesTest, FolderWithAnUnrelatedFileIsLeftAlone) {
    fs::create_directory(themes_);
    writeFile(themes_ / "notes.txt", "mine");
    const std::string log = run();
    EXPECT_NE(log.find(kExist), std::string::npos) << log;
    EXPECT_EQ(std::distance(fs::directory_iterator(themes_), fs::directory_iterator()), 1);
    EXPECT_EQ(readFile(themes_ / "notes.txt"), "mine");
}

// The attempt is logged before it fails, and the error ends up in the log instead of leaving
// InitThemes as an exception. The file in the way keeps its content.
TEST_F(InitThemesTest, ThemesAsAFileIsLoggedAsAFailure) {
    writeFile(themes_, "not a folder");
    const std::string log = run();
    EXPECT_NE(log.find(kExtracting), std::string::npos) << log;
    EXPECT_NE(log.find(kFailed), std::string::npos) << log;
    EXPECT_EQ(log.find(kDone), std::string::npos) << log;
    EXPECT_EQ(readFile(themes_), "not a folder");
}

TEST_F(InitThemesTest, WriteFailureStopsTheWalkAndKeepsWhatWasWritten) {
    // A folder where the shell should go makes that one write fail; entries before it stay.
    fs::create_directories(themes_ / "2024" / "index.html");
    const CarriedEntry entries[] = {
        {"2023", {}, true},
        {"2023/y", "", false},
        {"2024", {}, true},
        {"2024/index.html", "<html>", false},
        {"2024/later.txt", "x", false},
    };
    // Entries are written in list order: the first two succeed, "2024" already exists and is
    // accepted, the fourth fails, and later.txt is never reached. Nothing written earlier is
    // rolled back.
    auto err = ExtractTree(FileTree(entries), themes_);
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->message.find("index.html"), std::string::npos) << err->message;
    EXPECT_TRUE(fs::is_regular_file(themes_ / "2023" / "y"));
    EXPECT_FALSE(fs::exists(themes_ / "2024" / "later.txt"));
}

}  // namespace
}  // namespace themes
