#include "cli/names.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(CliNamesTest, NamesFromTheServerStayInsideTheFolder) {
    struct Case {
        std::string given;
        std::string name;  // as a single file's name
        std::string path;  // as a bundle's path
    };
    const Case cases[] = {
        {"report.pdf", "report.pdf", "report.pdf"},
        {"../../etc/passwd", "passwd", "etc/passwd"},
        {"/etc/shadow", "shadow", "etc/shadow"},
        {"a\\..\\..\\b.txt", "b.txt", "a/b.txt"},
        {"photos/./2026//a.jpg", "a.jpg", "photos/2026/a.jpg"},
        {"bad\x01name\x7f.txt", "badname.txt", "badname.txt"},
        {"..", "download", ""},
        {"dir/...", "download", "dir"},
        {"", "download", ""},
        {std::string(300, 'x'), std::string(255, 'x'), std::string(255, 'x')},
        // Cut at a character's start: 254 bytes and a two-byte letter at 254..255 loses the letter.
        {std::string(254, 'x') + "é", std::string(254, 'x'), std::string(254, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(cli::CleanName(c.given), c.name);
        EXPECT_EQ(cli::CleanPath(c.given), c.path);
    }
}

}  // namespace
