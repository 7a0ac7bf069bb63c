// The one table of content types by file extension.
#pragma once

#include <string_view>

namespace utils {

// The type of a file served from disk, from its name's extension compared without regard to case;
// empty when the table has no entry for it (the caller then guesses from the content).
std::string_view ContentTypeByExtension(std::string_view name);

// The fixed type of an asset carried inside the binary: its extension compared as written, and
// "application/octet-stream" for any extension the carried assets do not use.
std::string_view CarriedContentType(std::string_view path);

}  // namespace utils
