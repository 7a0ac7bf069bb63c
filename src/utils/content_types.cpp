/*
 * Maps a file name's extension to a content type by scanning one table that has two columns of
 * types. Both lookups cut out the extension with extensionOf and take the first row that fits, but
 * they differ in the column they read, in whether letter case counts and in what a miss gives. The
 * results are views of string literals, so a caller may keep them for as long as it likes.
 */
#include "utils/content_types.hpp"

#include <array>
#include <string>

#include "utils/text.hpp"

namespace utils {

namespace {

// The extension is written with its dot and in lower case. The case matters for carried assets,
// which are compared exactly: ".CSS" is found for a file on disk, but as a carried asset it gets
// the default type.
struct ContentType {
    std::string_view ext;
    std::string_view served;  // a file served from disk
    std::string_view
        carried;  // an asset carried inside the binary; empty: the carried assets never have it
};

// Common types of what a theme holds. The carried assets keep the shorter types they were always
// served with.
constexpr std::array kTypes{
    ContentType{".avif", "image/avif", ""},
    ContentType{".bmp", "image/bmp", ""},
    ContentType{".css", "text/css; charset=utf-8", "text/css"},
    ContentType{".csv", "text/csv; charset=utf-8", ""},
    ContentType{".gif", "image/gif", "image/gif"},
    ContentType{".htm", "text/html; charset=utf-8", ""},
    ContentType{".html", "text/html; charset=utf-8", "text/html"},
    ContentType{".ico", "image/x-icon", ""},
    ContentType{".jpeg", "image/jpeg", "image/jpeg"},
    ContentType{".jpg", "image/jpeg", "image/jpeg"},
    ContentType{".js", "text/javascript; charset=utf-8", "application/javascript"},
    ContentType{".json", "application/json", ""},
    ContentType{".map", "application/json", ""},
    ContentType{".md", "text/markdown; charset=utf-8", ""},
    ContentType{".mjs", "text/javascript; charset=utf-8", ""},
    ContentType{".mp3", "audio/mpeg", ""},
    ContentType{".mp4", "video/mp4", ""},
    ContentType{".otf", "font/otf", ""},
    ContentType{".pdf", "application/pdf", ""},
    ContentType{".png", "image/png", "image/png"},
    ContentType{".svg", "image/svg+xml", "image/svg+xml"},
    ContentType{".ttf", "font/ttf", "font/ttf"},
    ContentType{".txt", "text/plain; charset=utf-8", ""},
    ContentType{".wasm", "application/wasm", ""},
    ContentType{".webm", "video/webm", ""},
    ContentType{".webmanifest", "application/manifest+json", ""},
    ContentType{".webp", "image/webp", ""},
    ContentType{".woff", "font/woff", "font/woff"},
    ContentType{".woff2", "font/woff2", "font/woff2"},
    ContentType{".xml", "text/xml; charset=utf-8", ""},
    ContentType{".zip", "application/zip", ""},
};

// What follows the last "." of the last path element; empty when that element has none.
std::string_view extensionOf(std::string_view path, std::string_view separators) {
    // The dot is part of the result, as it is in the table. "app.min.js" gives ".js";
    // "v1.2/readme" gives nothing, because a separator follows its last dot, which therefore
    // belongs to a folder. A name such as ".json" is all extension.
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos ||
        path.find_first_of(separators, dot) != std::string_view::npos) {
        return {};
    }
    return path.substr(dot);
}

}  // namespace

std::string_view ContentTypeByExtension(std::string_view name) {
    // Only "/" separates folders here; a backslash is an ordinary character of the name.
    const std::string_view ext = extensionOf(name, "/");
    if (ext.empty()) {
        return {};
    }
    for (const ContentType& entry : kTypes) {
        if (EqualsIgnoreCase(entry.ext, ext)) {
            return entry.served;
        }
    }
    return {};
}

std::string_view CarriedContentType(std::string_view path) {
    // A backslash ends a folder name here too. An empty extension needs no test of its own: no row
    // has one, so it reaches the default below.
    const std::string_view ext = extensionOf(path, "/\\");
    for (const ContentType& entry : kTypes) {
        // A row without a carried type counts as a miss, so ".pdf" gets the default here although
        // the table lists it.
        if (entry.ext == ext && !entry.carried.empty()) {
            return entry.carried;
        }
    }
    return "application/octet-stream";
}

}  // namespace utils
