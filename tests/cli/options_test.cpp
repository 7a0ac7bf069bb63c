/*
 * Feeds expiry and rate spellings to their parsers and checks the parsed result, or the empty
 * optional that marks a refusal.
 */
#include "cli/options.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace {

TEST(CliOptionsTest, ExpiryAndRateSpellings) {
    struct Case {
        const char* text;
        bool valid;
        int64_t value;
        const char* style;
    };
    // Refused rows' value and style are never compared. 99999999999999 itself fits an int64_t, yet
    // must be refused.
    const Case cases[] = {
        {"1d", true, 1, "day"},
        {"12h", true, 12, "hour"},
        {"30m", true, 30, "minute"},
        {"3x", true, 3, "count"},
        {"forever", true, 1, "forever"},
        {"0d", false, 0, ""},
        {"d", false, 0, ""},
        {"3w", false, 0, ""},
        {"-1h", false, 0, ""},
        {"99999999999999d", false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto expiry = cli::ParseExpire(c.text);
        // A mismatch here ends the whole test, skipping later rows and the rate checks.
        ASSERT_EQ(expiry.has_value(), c.valid);
        if (expiry) {
            EXPECT_EQ(expiry->value, c.value);
            EXPECT_EQ(expiry->style, c.style);
        }
    }
    // Suffixes multiply by powers of 1024, so 500k is 512000.
    EXPECT_EQ(cli::ParseRate("10M"), 10 * 1024 * 1024);
    EXPECT_EQ(cli::ParseRate("500k"), 500 * 1024);
    EXPECT_EQ(cli::ParseRate("4096"), 4096);
    EXPECT_EQ(cli::ParseRate("fast"), std::nullopt);
}

}  // namespace
