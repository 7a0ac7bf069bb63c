#include "config/bundle_paths.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "config/file_names.hpp"

namespace config {
namespace {

// macOS opens no path longer than 1,024 bytes (PATH_MAX), and Linux's 4,096 then still leaves room
// for the folder a receiver extracts into and for our storage prefix.
constexpr size_t kMaxPathBytes = 1024;
// A dropped folder is a few levels deep; the cap bounds the work and the folder set per name.
constexpr size_t kMaxDepth = 32;
constexpr size_t kMaxNameBytes = 255;  // SanitizeFilename's cap, and most file systems'
// Kept free below kMaxPathBytes, so a " (n)" counter (20 digits at most) never pushes a path over.
constexpr size_t kCounterRoom = 24;

bool isDriveLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Cuts without splitting a UTF-8 character.
void cutUtf8(std::string& s, size_t maxBytes) {
    if (s.size() <= maxBytes) {
        return;
    }
    size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) {
        --end;
    }
    s.resize(end);
}

std::string cleanPath(std::string_view name) {
    std::string raw;
    raw.reserve(name.size());
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            continue;
        }
        raw += c == '\\' ? '/' : c;
    }

    // Dropping ".." instead of climbing: no name can reach above the bundle or into a sibling.
    std::vector<std::string_view> elements;
    bool atStart = true;
    for (size_t start = 0; start <= raw.size();) {
        const size_t end = std::min(raw.find('/', start), raw.size());
        std::string_view element(raw.data() + start, end - start);
        start = end + 1;
        if (element.empty()) {
            continue;
        }
        if (atStart && element.size() >= 2 && element[1] == ':' && isDriveLetter(element[0])) {
            element.remove_prefix(2);
        }
        atStart = false;
        if (element.empty() || element == "." || element == "..") {
            continue;
        }
        elements.push_back(element);
    }
    if (elements.empty()) {
        return SanitizeFilename("");
    }

    // SanitizeFilename never returns empty, so cutting before cleaning keeps the count right. The
    // outer folders are the ones kept: they carry the structure the sender dropped.
    const std::string file = SanitizeFilename(elements.back());
    elements.pop_back();
    if (elements.size() > kMaxDepth - 1) {
        elements.resize(kMaxDepth - 1);
    }
    size_t room = kMaxPathBytes - kCounterRoom - file.size();
    std::string path;
    for (const std::string_view element : elements) {
        const std::string folder = SanitizeFilename(element);
        if (folder.size() + 1 > room) {
            break;
        }
        room -= folder.size() + 1;
        path += folder;
        path += '/';
    }
    return path + file;
}

// "dir/name (n).ext", kept within the element cap by shortening the name, never the counter.
std::string withCounter(std::string_view path, size_t n) {
    const size_t slash = path.rfind('/');
    const std::string_view dir = path.substr(0, slash == std::string_view::npos ? 0 : slash + 1);
    const std::string_view file = path.substr(dir.size());
    const std::string tag = " (" + std::to_string(n) + ")";
    const size_t room = kMaxNameBytes - tag.size();
    std::string stem = GetFilePrefix(file);
    std::string ext = GetFileSuffix(file);
    if (ext.size() >= room) {
        stem = std::string(file);  // an "extension" that long is no extension worth keeping whole
        ext.clear();
    }
    cutUtf8(stem, room - ext.size());
    return std::string(dir) + stem + tag + ext;
}

}  // namespace

std::vector<std::string> CleanBundlePaths(const std::vector<std::string>& names) {
    std::vector<std::string> cleaned;
    cleaned.reserve(names.size());
    for (const std::string& name : names) {
        cleaned.push_back(cleanPath(name));
    }

    // Every folder some path lies in: a file of the same path would stop a zip from extracting.
    std::unordered_set<std::string_view> folders;
    for (const std::string_view path : cleaned) {
        for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
             slash = path.rfind('/', slash - 1)) {
            if (!folders.insert(path.substr(0, slash)).second) {
                break;  // the set holds every folder of a folder it holds
            }
        }
    }

    // Every path as given, so a renamed duplicate can't take the path a later name arrives with.
    // Today the counter's space already sets it apart (SanitizeFilename turns spaces into "_"),
    // but that shouldn't be what keeps two files apart.
    std::unordered_set<std::string_view> taken(cleaned.begin(), cleaned.end());
    std::unordered_set<std::string_view> handedOut;
    // Where each path's counter resumes, so n copies of one name cost n tries, not n²/2.
    std::unordered_map<std::string_view, size_t> nextCounter;
    std::vector<std::string> out;
    out.reserve(cleaned.size());  // never reallocates, so the views `taken` holds stay valid
    for (const std::string& path : cleaned) {
        if (!folders.contains(path) && handedOut.insert(path).second) {
            out.push_back(path);
            continue;
        }
        // Renaming keeps the folders, which are all in `folders` already.
        size_t& n = nextCounter.try_emplace(path, 2).first->second;
        std::string candidate = withCounter(path, n++);
        while (taken.contains(candidate) || folders.contains(candidate)) {
            candidate = withCounter(path, n++);
        }
        out.push_back(std::move(candidate));
        taken.insert(out.back());
    }
    return out;
}

}  // namespace config
