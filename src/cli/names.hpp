// Names that come from a server, made safe to touch the disk: never absolute, never "..", no
// control characters, each element at most 255 bytes.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// One file name: any folder part is dropped. Empty or all dots gives `fallback`.
std::string CleanName(std::string_view name, std::string_view fallback = "download");

// A relative path of a bundle's file ("photos/a.jpg"): "." and ".." elements and empty ones are
// dropped, each element cleaned as a name. Empty when nothing is left.
std::string CleanPath(std::string_view path);

}  // namespace cli
