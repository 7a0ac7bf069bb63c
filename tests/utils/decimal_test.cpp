/*
 * Checks how three decimal readers treat signs, stray text and numbers beyond 64 bits. Each test
 * walks a table and traces the text of the row. ParseDecimalInt64 returns a plain number, so
 * unreadable text becomes 0 and overflow clamps to the nearest limit, while ParseWholeNumber and
 * ParseDigits return an optional that is empty in both cases.
 */
#include "utils/decimal.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ParseDecimalInt64, ReadsSignedDigitsOnlyAndSaturates) {
    struct Case {
        std::string text;
        int64_t want;
    };
    // A stray character outranks overflow: the long run of digits alone clamps to INT64_MAX, but
    // the same run followed by "x" gives 0.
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

TEST(ParseDecimalInt64, WholeNumbersAndDigitsFillTheTextOrGiveNothing) {
    struct Case {
        std::string text;
        std::optional<int64_t> whole;   // ParseWholeNumber
        std::optional<int64_t> digits;  // ParseDigits
    };
    // The two readers differ on signs: "+42" and "-42" are whole numbers but not digits alone.
    // INT64_MIN lies one further from zero than INT64_MAX, so 9223372036854775808 fits only after
    // a minus.
    const Case cases[] = {
        {"42", 42, 42},
        {"007", 7, 7},
        {"+42", 42, std::nullopt},
        {"-42", -42, std::nullopt},
        {"+-4", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"4 ", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"9223372036854775807", INT64_MAX, INT64_MAX},
        {"9223372036854775808", std::nullopt, std::nullopt},
        {"-9223372036854775808", INT64_MIN, std::nullopt},
        {"-9223372036854775809", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(utils::ParseWholeNumber(c.text), c.whole);
        EXPECT_EQ(utils::ParseDigits(c.text), c.digits);
    }
}

}  // namespace
