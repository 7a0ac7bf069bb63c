// Files and folders served from disk: content types, modification-time validation, byte ranges,
// folder redirects and listings.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"

namespace http {

// Guesses a content type from the first bytes of a file (at most 512 are looked at): well-known
// signatures, then text versus binary.
std::string_view DetectContentType(std::string_view head);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHttpDate(std::time_t t);
// Reads the three date forms HTTP allows; nullopt when none fits.
std::optional<std::time_t> ParseHttpDate(std::string_view text);

// The HTML page listing a folder's entries; names ending in "/" are folders.
std::string FolderListing(const std::vector<std::string>& names);

// Answers req with the file or folder at onDisk. A request path ending in "/index.html" is
// redirected to its folder, and a folder asked for without a final "/" to the path with one; a
// folder is answered with its index.html or else a listing. Files carry Last-Modified;
// If-Modified-Since gives 304 and a Range 206. Unreadable entries give 404, 403 or 500 with a short
// text.
Response ServeStatic(const Request& req, const std::filesystem::path& onDisk);

// The content coding to send, of those on offer, for an Accept-Encoding value: "br", "gzip" or ""
// (the plain bytes). The highest q-value wins, brotli on a tie; a q of 0 refuses a coding.
std::string_view PickEncoding(std::string_view acceptEncoding, bool brOffered, bool gzipOffered);

// ServeStatic for a file that may have compressed copies beside it ("app.js.br", "app.js.gz"): the
// best one the client accepts is sent with Content-Encoding, provided it is at least as new as the
// file, so a file edited after its copies were made goes plain, never stale. Range requests get the
// plain bytes. Every reply says Vary: Accept-Encoding.
Response ServeStaticEncoded(const Request& req, const std::filesystem::path& onDisk);

}  // namespace http
