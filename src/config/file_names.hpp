// How an uploaded file's name becomes a safe stored name, and the date folders content is filed
// under.
#pragma once

#include <string>
#include <string_view>

#include "utils/time_format.hpp"

namespace config {

// A file name safe to store: never empty, no separators or shell-special characters, at most 255
// bytes.
std::string SanitizeFilename(std::string_view name);
// The name without its extension (from the last "." not followed by "/" or "\").
std::string GetFilePrefix(std::string_view name);
// The extension that GetFilePrefix removes, dot included, or empty.
std::string GetFileSuffix(std::string_view name);
// The local date of `now` as "YYYY/MM/DD".
std::string GetDatePath(utils::TimePoint now = utils::Now());

// True for a name that stands for one file directly inside a folder: not empty, not "." or "..",
// no "/", "\" or NUL.
bool IsPlainFileName(std::string_view name);
// The storage prefix from the `storage_path` setting: leading and trailing "/" removed. A value
// that could lead outside the data folder (a ".." element, a "\" or a NUL) gives the empty prefix.
std::string CleanStoragePrefix(std::string_view storagePath);

}  // namespace config
