/*
 * Turns decimal text into a signed 64-bit integer in one pass, saturating on overflow.
 */
#include "utils/decimal.hpp"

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
    bool overflow = false;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c < '0' || c > '9') {
            return 0;
        }
        const int digit = c - '0';
        // After an overflow the scan goes on, because a later non-digit must still give 0.
        if (!overflow) {
            // With value at -922337203685477580, a digit 8 lands exactly on INT64_MIN, while 9
            // would pass it and sets overflow.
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
        return value == INT64_MIN ? INT64_MAX : -value;
    }
    return value;
}

}  // namespace utils
