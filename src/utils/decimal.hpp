// Decimal integers as clients and stored settings write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace utils {

// An optional "+" or "-" followed by decimal digits and nothing else; anything else gives 0, and a
// number beyond the signed 64-bit range the nearest limit of that range.
int64_t ParseDecimalInt64(std::string_view text);

// An optional "+" or "-" followed by decimal digits filling the whole text, within the signed
// 64-bit range; nullopt for anything else.
std::optional<int64_t> ParseWholeNumber(std::string_view text);
// Decimal digits alone filling the whole text (no sign), within the signed 64-bit range; nullopt
// otherwise.
std::optional<int64_t> ParseDigits(std::string_view text);

}  // namespace utils
