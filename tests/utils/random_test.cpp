/*
 * Draws many times from the random helpers and checks the range, alphabet or layout of each
 * result, while a set of the values seen shows how well they spread. Each result is asserted to
 * hold a value before it is dereferenced, so a failed draw ends the test there.
 */
#include "utils/random.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Random, NumericCodesStayWithinFiveDigits) {
    std::set<int64_t> seen;
    for (int i = 0; i < 2000; ++i) {
        auto n = utils::GetRandomNum();
        ASSERT_TRUE(n);
        ASSERT_GE(*n, 10000);
        ASSERT_LE(*n, 99999);
        seen.insert(*n);
    }
    EXPECT_GT(seen.size(), 1900u);  // 2000 draws from 90,000 values almost never repeat much
}

TEST(Random, AlphanumericCodesUseUpperCaseAndDigitsOnly) {
    std::set<char> used;
    for (int i = 0; i < 500; ++i) {
        auto code = utils::GetRandomString();
        ASSERT_TRUE(code);
        ASSERT_EQ(code->size(), 5u);
        for (const char c : *code) {
            ASSERT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << *code;
            used.insert(c);
        }
    }
    EXPECT_EQ(used.size(), 36u);  // 2500 draws cover all 36 characters
}

TEST(Random, UuidIsVersionFourInLowerCaseHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = utils::UUID();
        ASSERT_TRUE(id);
        ASSERT_EQ(id->size(), 32u);
        EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
        // The text has no hyphens, so the version digit sits at index 12 and the variant digit at
        // 16. The variant's top two bits are 10, which leaves 8, 9, a or b.
        EXPECT_EQ((*id)[12], '4') << *id;
        EXPECT_NE(std::string("89ab").find((*id)[16]), std::string::npos) << *id;
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Random, RandomBelowCoversSmallRanges) {
    std::set<uint64_t> seen;
    for (int i = 0; i < 200; ++i) {
        auto n = utils::RandomBelow(3);
        ASSERT_TRUE(n);
        ASSERT_LT(*n, 3u);
        seen.insert(*n);
    }
    EXPECT_EQ(seen.size(), 3u);
    // A bound of 1 leaves 0 as the only possible result.
    auto one = utils::RandomBelow(1);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, 0u);
}

}  // namespace
