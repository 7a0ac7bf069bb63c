// The administrator password as stored: a libsodium Argon2id hash string ("$argon2id$…"), which
// holds its own salt and costs, so a copy of the settings gives nobody the password.
#pragma once

#include <string>
#include <string_view>

#include "utils/result.hpp"

namespace utils {

// A new hash of `password` with a fresh salt. Slow on purpose (tens of milliseconds and 19 MiB):
// call it on a worker, never on a connection's thread.
Result<std::string> HashPassword(std::string_view password);

// True when `stored` is a hash HashPassword made and `password` is its password. A stored value
// that is not a hash is a password kept by an older release, compared as it is; an empty one
// matches nothing.
bool VerifyPassword(std::string_view password, std::string_view stored);

// True when `stored` has the form HashPassword gives.
bool IsPasswordHash(std::string_view stored);

}  // namespace utils
