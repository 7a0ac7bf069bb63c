/*
 * Turns JSON values into compact text, appending to one growing string, and parses text back into
 * values. Both WriteJson overloads go through a single recursive walk, which hands strings and
 * object keys to AppendJsonString and floating-point numbers to AppendJsonDouble. The string
 * writer escapes more than JSON demands, so its output can also stand inside an HTML script block.
 * Nothing is shared between calls, and input with no JSON form becomes null or a replacement
 * character instead of an error.
 */
#include "utils/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "utils/utf8.hpp"

namespace utils {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, uint32_t unit) {
    out += "\\u";
    out.push_back(kHex[(unit >> 12) & 0xF]);
    out.push_back(kHex[(unit >> 8) & 0xF]);
    out.push_back(kHex[(unit >> 4) & 0xF]);
    out.push_back(kHex[unit & 0xF]);
}

// A template so that both JSON types share one walk. It recurses once per nesting level, so stack
// use grows with the depth of the value.
template <typename J>
void appendValue(std::string& out, const J& value) {
    switch (value.type()) {
        case nlohmann::detail::value_t::null:
        // A failed ParseJson yields a discarded value, which is therefore written as null unless
        // the caller checks for it first.
        case nlohmann::detail::value_t::discarded:
            out += "null";
            break;
        case nlohmann::detail::value_t::boolean:
            out += value.template get<bool>() ? "true" : "false";
            break;
        case nlohmann::detail::value_t::number_integer:
            out += std::to_string(value.template get<int64_t>());
            break;
        // Kept apart from signed integers: a value above the int64_t maximum would come out
        // negative through the case above.
        case nlohmann::detail::value_t::number_unsigned:
            out += std::to_string(value.template get<uint64_t>());
            break;
        case nlohmann::detail::value_t::number_float:
            AppendJsonDouble(out, value.template get<double>());
            break;
        case nlohmann::detail::value_t::string:
            AppendJsonString(out, value.template get_ref<const std::string&>());
            break;
        case nlohmann::detail::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) {
                    out.push_back(',');
                }
                first = false;
                appendValue(out, element);
            }
            out.push_back(']');
            break;
        }
        case nlohmann::detail::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) {
                    out.push_back(',');
                }
                first = false;
                AppendJsonString(out, it.key());
                out.push_back(':');
                appendValue(out, it.value());
            }
            out.push_back('}');
            break;
        }
        // JSON has no form for raw bytes, so their content is dropped.
        case nlohmann::detail::value_t::binary:
            out += "null";
            break;
    }
}

}  // namespace

// Appends `s` quoted and escaped. `s` must not view `out` itself, since growing `out` may move its
// buffer.
void AppendJsonString(std::string& out, std::string_view s) {
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                // Escaped so that text such as "</script>" cannot end a surrounding script
                // element; a JSON parser still reads back the same characters.
                case '<':
                case '>':
                case '&':
                    appendUnicodeEscape(out, c);
                    break;
                default:
                    if (c < 0x20) {
                        appendUnicodeEscape(out, c);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        const size_t len = Utf8SequenceLength(s, i);
        // Only one byte is skipped, so decoding resumes at the very next byte and each byte
        // rejected here gets its own U+FFFD.
        if (len == 0) {
            appendUnicodeEscape(out, 0xFFFD);
            ++i;
            continue;
        }
        // U+2028 and U+2029 end lines in JavaScript, so they are escaped like in a script block.
        if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
            // The last byte is A8 or A9, and its low bit picks the character: E2 80 A9 gives
            // 0x2028 | 1 = 0x2029.
            appendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    out.push_back('"');
}

void AppendJsonDouble(std::string& out, double value) {
    // JSON has no NaN or infinity.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[64];
    const double magnitude = std::fabs(value);
    // The same bounds at which JavaScript switches to exponents. They also keep fixed notation
    // short enough for `buf`; 1e300 written out would need 301 digits.
    const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
    // Without a precision, to_chars writes the fewest digits that read back as the same double, so
    // 1.0 becomes "1" and 0.1 stays "0.1".
    const auto res =
        std::to_chars(buf, buf + sizeof buf, value,
                      plain ? std::chars_format::fixed : std::chars_format::scientific);
    std::string text(buf, res.ptr);
    if (!plain) {
        // "1e-07" is written "1e-7": a single exponent digit keeps no leading zero.
        const size_t n = text.size();
        // For "1e-07" n is 5, so the tests see 'e', '-' and '0' at 1 to 3, and the '0' goes.
        // "1e-10" and "1e-100" do not match. Positive exponents start at 21 here and have no
        // leading zero.
        if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
            text.erase(n - 2, 1);
        }
    }
    out += text;
}

std::string WriteJson(const Json& value) {
    std::string out;
    appendValue(out, value);
    return out;
}

std::string WriteJson(const OrderedJson& value) {
    std::string out;
    appendValue(out, value);
    return out;
}

// Converts in place, through arrays and object values at any depth; keys and other types stay as
// they are. Integers beyond 2^53 in magnitude may be rounded.
void NumbersToDouble(Json& value) {
    if (value.is_number()) {
        value = value.get<double>();
    } else if (value.is_structured()) {
        for (auto& element : value) {
            NumbersToDouble(element);
        }
    }
}

// The last argument turns exceptions off: malformed or empty text gives a discarded value, which
// callers detect with is_discarded().
Json ParseJson(std::string_view text) {
    return Json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace utils
