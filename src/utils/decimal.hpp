// Decimal integers as clients and stored settings write them.
#pragma once

#include <cstdint>
#include <string_view>

namespace utils {

// An optional "+" or "-" followed by decimal digits and nothing else; anything else gives 0, and a number
// beyond the signed 64-bit range the nearest limit of that range.
int64_t ParseDecimalInt64(std::string_view text);

}  // namespace utils
