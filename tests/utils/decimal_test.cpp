/*
 * Runs a table of texts through a parser that accepts an optional sign and digits and answers 0
 * for other input.
 */
#include "utils/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(ParseDecimalInt64, ReadsSignedDigitsOnlyAndSaturates) {
    struct Case {
        std::string text;
        int64_t want;
    };
    // The last row is too large and also ends in a letter: it must give 0, so reaching the limit
    // may not end the scan early.
    const Case cases[] = {
        {"7", 7},
        {"+7", 7},
        {"-7", -7},
        {"007", 7},
        {"", 0},
        {"-", 0},
        {"abc", 0},
        {"1.5", 0},
        {" 1", 0},
        {"1 ", 0},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"-9223372036854775809", INT64_MIN},
        {"99999999999999999999999999", INT64_MAX},
        {"-99999999999999999999999999", INT64_MIN},
        {"99999999999999999999999999x", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(utils::ParseDecimalInt64(c.text), c.want);
    }
}

}  // namespace
