// UTF-8 validation shared by everything that writes client text somewhere stricter (JSON, headers,
// logs).
#pragma once

#include <cstddef>
#include <string_view>

namespace utils {

// Length of the valid UTF-8 sequence starting at text[i] (1 for ASCII), or 0 when none starts
// there: stray continuation bytes, overlong forms, surrogates and values past U+10FFFF are not
// UTF-8.
size_t Utf8SequenceLength(std::string_view text, size_t i);

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace utils
