#pragma once

#include <string>
#include <string_view>

namespace utils {

// `data` in the gzip format, for a reply made at request time (the page, whose settings are filled
// in as it is sent).
std::string Gzip(std::string_view data);

}  // namespace utils
