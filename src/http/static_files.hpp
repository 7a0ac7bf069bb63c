// Files and folders served from disk: content types, modification-time validation, byte ranges, folder
// redirects and listings.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// The content type for a file name from its extension (compared without regard to case), or empty when
// the table has no entry for it.
std::string_view ContentTypeByExtension(std::string_view name);

// Guesses a content type from the first bytes of a file (at most 512 are looked at): well-known
// signatures, then text versus binary.
std::string_view DetectContentType(std::string_view head);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHttpDate(std::time_t t);
// Reads the three date forms HTTP allows; nullopt when none fits.
std::optional<std::time_t> ParseHttpDate(std::string_view text);

// The HTML page listing a folder's entries; names ending in "/" are folders.
std::string FolderListing(const std::vector<std::string>& names);

}  // namespace http
