#include "models/pg_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/utf8.hpp"

namespace {

bool validUtf8WithoutNul(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const size_t len = text[i] == '\0' ? 0 : utils::Utf8SequenceLength(text, i);
        if (len == 0) {
            return false;
        }
        i += len;
    }
    return true;
}

// What goes in is what PostgreSQL accepts in a UTF8 text, and reading it back gives the bytes.
TEST(PgText, AnyBytesBecomeStorableTextAndComeBack) {
    struct Case {
        std::string bytes;
        bool asIs;
    };
    std::string everyByte;
    for (int b = 0; b < 256; ++b) {
        everyByte += static_cast<char>(b);
    }
    const std::vector<Case> cases = {
        {"", true},
        {"plain ascii", true},
        {"h\xc3\xa9llo \xe4\xb8\x96 \xf0\x9f\x98\x80 \xf4\x8f\xbb\xbf", true},
        {std::string("\0", 1), false},
        {"cut \xe4\xb8", false},
        {"\xed\xa0\x80", false},      // a surrogate
        {"\xc0\xaf", false},          // overlong
        {"\xf4\x8f\xbc\x80", false},  // U+10FF00, the first of the escapes
        {"\xf4\x8f\xbf\xbf", false},  // U+10FFFF, the last
        {"x\xf4\x8f\xbc", false},     // an escape cut short
        {everyByte, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(models::PgTextKeepsAsIs(c.bytes), c.asIs);
        const std::string text = models::PgTextFromBytes(c.bytes);
        EXPECT_TRUE(validUtf8WithoutNul(text));
        if (c.asIs) {
            EXPECT_EQ(text, c.bytes);
        }
        EXPECT_EQ(models::BytesFromPgText(text), c.bytes);
    }
}

// Bytes an earlier build stored as they were (an SQL_ASCII database) read back unchanged.
TEST(PgText, RawBytesOfEarlierBuildsReadAsTheyAre) {
    for (const std::string raw : {"r\xe9sum\xe9", "cut \xe4\xb8", "\xf4\x8f", "\xf4\x8f\xbc",
                                  "\xf4\x8f\x80\x80", "\xf4\xf4\x8f"}) {
        EXPECT_EQ(models::BytesFromPgText(raw), raw);
    }
}

}  // namespace
