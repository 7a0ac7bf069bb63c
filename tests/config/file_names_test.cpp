/*
 * Checks the name functions against tables of inputs and expected results. They treat bad input
 * differently: SanitizeFilename repairs a name and always has something to return in these cases,
 * CleanStoragePrefix gives an empty string for a prefix it won't take, and IsPlainFileName only
 * answers yes or no.
 */
#include "config/file_names.hpp"

#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(FileNames, SanitizeFilename) {
    struct Case {
        std::string name;
        std::string want;
    };
    // Only what follows the last slash or backslash counts, so "dir/" leaves nothing and becomes
    // "unnamed_file". The cut to 255 bytes takes the end of the name, extension included.
    const Case cases[] = {
        {"", "unnamed_file"},
        {"a/b\\c d.txt", "c_d.txt"},
        {"my  file??.txt", "my_file_.txt"},
        {"...hidden_", "hidden"},
        {"___", "unnamed_file"},
        {"report.pdf.", "report.pdf"},
        {"a:b*c", "a_b_c"},
        {std::string(300, 'a') + ".txt", std::string(255, 'a')},
        {"x_ _y", "x_y"},  // underscores already there join the run
        {"dir/", "unnamed_file"},
        {"报告 final.pdf", "报告_final.pdf"},
        {"a<b>c|d\"e", "a_b_c_d_e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(config::SanitizeFilename(c.name), c.want);
    }
}

TEST(FileNames, PrefixAndSuffix) {
    struct Case {
        std::string name, prefix, suffix;
    };
    // The last dot splits the name, and prefix plus suffix always give the input back.
    const Case cases[] = {
        {"archive.tar.gz", "archive.tar", ".gz"},
        {"README", "README", ""},
        {".bashrc", "", ".bashrc"},
        {"a.b/c", "a.b/c", ""},  // a dot followed by a separator starts no extension
        {"a.b\\c", "a.b\\c", ""},
        {"name.", "name", "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(config::GetFilePrefix(c.name), c.prefix);
        EXPECT_EQ(config::GetFileSuffix(c.name), c.suffix);
    }
}

TEST(FileNames, DatePathIsTheLocalDate) {
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so month 2 is March.
    tm.tm_year = 2025 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    // A negative value lets mktime work out whether daylight saving time applies.
    tm.tm_isdst = -1;
    const auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    EXPECT_EQ(config::GetDatePath(t), "2025/03/07");
}

TEST(FileNames, PlainFileNamesAndStoragePrefix) {
    for (const char* name : {"", ".", "..", "../x", "sub/x", "a\\b"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(config::IsPlainFileName(name));
    }
    // The explicit length keeps the NUL byte, where a plain literal would end.
    EXPECT_FALSE(config::IsPlainFileName(std::string("a\0b", 3)));
    for (const char* name : {"x", "..x", "报告.pdf", "a b"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(config::IsPlainFileName(name));
    }

    struct Case {
        std::string value, want;
    };
    // Slashes at the ends are stripped, but a ".." element, a backslash or a NUL byte empties the
    // whole result. Dots within a longer element, as in "..a", do no harm.
    const Case cases[] = {
        {"", ""},
        {"/files/", "files"},
        {"//a/b//", "a/b"},
        {"///", ""},
        {"a/../b", ""},
        {"..", ""},
        {"/../", ""},
        {"a\\b", ""},
        {std::string("a\0b", 3), ""},
        {"..a/b..", "..a/b.."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(config::CleanStoragePrefix(c.value), c.want);
    }
}

}  // namespace
