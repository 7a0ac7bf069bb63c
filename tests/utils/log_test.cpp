/*
 * Checks that QuoteForLog wraps text in quotes and escapes control characters, quotes, backslashes
 * and invalid UTF-8, while printable non-ASCII text stays readable.
 */
#include "utils/log.hpp"

#include <gtest/gtest.h>

namespace {

TEST(QuoteForLog, EscapesEverythingThatCouldSteerATerminal) {
    // The last row ends in a cut-off UTF-8 sequence, whose bytes are escaped one by one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/share/select/?code=12345", R"("/share/select/?code=12345")"},
        {"/a\"b\\c", R"("/a\"b\\c")"},
        {"/\x1b[31mred\x1b[0m", R"("/\x1b[31mred\x1b[0m")"},
        {"/line\r\nbreak\t\x7f", R"("/line\r\nbreak\t\x7f")"},
        {"/报告.pdf", "\"/报告.pdf\""},
        {"/\xc2\x9b"
         "2J",
         R"("/\xc2\x9b2J")"},  // C1 control sequence introducer
        {"/bad\xff\xe6\x8a", R"("/bad\xff\xe6\x8a")"},
    };
    for (const auto& [raw, quoted] : cases) {
        SCOPED_TRACE(quoted);
        EXPECT_EQ(utils::QuoteForLog(raw), quoted);
    }
}

}  // namespace
