// Pickup-code digits, code letters and content identifiers, all drawn from the OS's secure random
// source.
#pragma once

#include <cstdint>
#include <string>

#include "utils/result.hpp"

namespace utils {

// Uniform over 10000..99999: the numeric pickup codes.
Result<int64_t> GetRandomNum();
// Five characters, each uniform over A–Z then 0–9: the alphanumeric pickup codes.
Result<std::string> GetRandomString();
// A random version-4 UUID as 32 lower-case hex digits, no hyphens.
Result<std::string> UUID();
// `count` bytes from the secure source.
Result<std::string> RandomBytes(size_t count);
// Uniform over 0..bound-1 (bound > 0), without the bias of a plain modulo.
Result<uint64_t> RandomBelow(uint64_t bound);

}  // namespace utils
