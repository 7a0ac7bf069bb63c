/*
 * Parses decimal text into signed 64-bit integers with differing strictness. ParseDecimalInt64
 * reports no failure, so its caller cannot tell "0" from "abc", while the other two answer nullopt
 * for malformed and out-of-range text alike. ParseWholeNumber deals with a sign itself and leaves
 * unsigned text to ParseDigits. Blanks are not skipped: " 5" counts as malformed.
 */
#include "utils/decimal.hpp"

#include <charconv>
#include <cstdint>

namespace utils {

int64_t ParseDecimalInt64(std::string_view text) {
    size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    if (pos == text.size()) {
        return 0;
    }
    // Accumulated as a negative number, whose range reaches one further than the positive one.
    int64_t value = 0;
    // The scan goes on after an overflow, because a later character that is no digit must still
    // turn the result into 0.
    bool overflow = false;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c < '0' || c > '9') {
            return 0;
        }
        const int digit = c - '0';
        if (!overflow) {
            // Tested before multiplying, since signed overflow is undefined. At
            // -922337203685477580 a next digit of 8 still fits and gives exactly INT64_MIN; for a
            // 9 the bound is -922337203685477579, so it overflows.
            if (value < (INT64_MIN + digit) / 10) {
                overflow = true;
            } else {
                value = value * 10 - digit;
            }
        }
    }
    if (overflow) {
        return negative ? INT64_MIN : INT64_MAX;
    }
    if (!negative) {
        // "9223372036854775808" gets here without the overflow flag, and INT64_MIN cannot be
        // negated.
        return value == INT64_MIN ? INT64_MAX : -value;
    }
    return value;
}

std::optional<int64_t> ParseDigits(std::string_view text) {
    // Checked first because from_chars would accept a leading "-"; after this only a number out of
    // range can fail.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<int64_t> ParseWholeNumber(std::string_view text) {
    if (text.empty() || (text.front() != '+' && text.front() != '-')) {
        return ParseDigits(text);
    }
    const bool negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    // A negative number reaches one further than the positive range.
    uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    constexpr uint64_t kMaxPositive = INT64_MAX;
    if (ec != std::errc() || magnitude > kMaxPositive + (negative ? 1 : 0)) {
        return std::nullopt;
    }
    if (!negative) {
        return static_cast<int64_t>(magnitude);
    }
    // The magnitude 2^63 does not fit an int64_t before it is negated, so that one value is named
    // outright.
    return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
}

}  // namespace utils
