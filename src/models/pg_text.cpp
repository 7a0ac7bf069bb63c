/*
 * Turns arbitrary bytes into text that a PostgreSQL column accepts, and back. The check and the
 * encoder both step through their input with keptLength, so they agree on which bytes need
 * escaping. The decoder looks only for complete escapes and copies the stretches between them
 * unchanged.
 */
#include "models/pg_text.hpp"

#include <cstring>

#include "utils/utf8.hpp"

namespace models {
namespace {

// U+10FF00 + b in UTF-8 is F4 8F (BC + b / 64) (80 + b % 64).
constexpr unsigned char kLead0 = 0xF4;
constexpr unsigned char kLead1 = 0x8F;
constexpr unsigned char kHighBase = 0xBC;

unsigned char at(std::string_view s, size_t i) {
    return static_cast<unsigned char>(s[i]);
}

// The length of the character at s[i] when it can be stored as it is, 0 when its bytes must be
// escaped.
size_t keptLength(std::string_view s, size_t i) {
    if (s[i] == '\0') {
        return 0;
    }
    const size_t len = utils::Utf8SequenceLength(s, i);
    if (len == 4 && at(s, i) == kLead0 && at(s, i + 1) == kLead1 && at(s, i + 2) >= kHighBase) {
        return 0;  // a character of the escape range itself
    }
    return len;
}

}  // namespace

bool PgTextKeepsAsIs(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        const size_t len = keptLength(bytes, i);
        if (len == 0) {
            return false;
        }
        i += len;
    }
    return true;
}

std::string PgTextFromBytes(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        if (const size_t len = keptLength(bytes, i)) {
            text.append(bytes.substr(i, len));
            i += len;
            continue;
        }
        // Takes one byte only, so the next round judges the rest afresh: F4 8F BD 81, a character
        // of the escape range, becomes four escapes.
        const unsigned char b = at(bytes, i++);
        text += static_cast<char>(kLead0);
        text += static_cast<char>(kLead1);
        // The top two bits go here and the low six in the next byte: E9 gives BC + 3 = BF, then 80
        // + 29 = A9.
        text += static_cast<char>(kHighBase + (b >> 6));
        text += static_cast<char>(0x80 + (b & 0x3F));
    }
    return text;
}

std::string BytesFromPgText(std::string_view text) {
    std::string bytes;
    size_t done = 0;
    for (size_t i = 0; i + 4 <= text.size(); ++i) {
        const void* found = std::memchr(text.data() + i, kLead0, text.size() - i);
        if (found == nullptr) {
            break;
        }
        i = static_cast<const char*>(found) - text.data();
        // The length test must come first, since memchr may find a lead byte among the last three.
        if (i + 4 > text.size() || at(text, i + 1) != kLead1 || at(text, i + 2) < kHighBase ||
            at(text, i + 2) > 0xBF || (at(text, i + 3) & 0xC0) != 0x80) {
            continue;
        }
        if (bytes.empty() && done == 0) {
            bytes.reserve(text.size());
        }
        bytes.append(text.substr(done, i - done));
        bytes += static_cast<char>(((at(text, i + 2) - kHighBase) << 6) | (at(text, i + 3) & 0x3F));
        done = i + 4;
        // With the loop's own increment, i lands on done.
        i += 3;
    }
    // Any decoded escape leaves done at 4 or more, so 0 means there was none.
    if (done == 0) {
        return std::string(text);
    }
    bytes.append(text.substr(done));
    return bytes;
}

}  // namespace models
