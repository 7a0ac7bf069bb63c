/*
 * Turns names that come from outside into ones the service can store, and picks the folders they
 * go under. SanitizeFilename reduces a name to its last path element and cleans it, while
 * IsPlainFileName only judges a name and changes nothing. GetFilePrefix and GetFileSuffix cut at
 * the same point, so joining their results gives the name back. The functions keep no state
 * between calls.
 */
#include "config/file_names.hpp"

#include <ctime>

#include <fmt/format.h>

namespace config {
namespace {

constexpr char kUnnamed[] = "unnamed_file";
constexpr size_t kMaxNameBytes = 255;

bool isReplaced(char c) {
    switch (c) {
        case '\\':
        case '/':
        case ':':
        case '*':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|':
        case ' ':
            return true;
        default:
            return false;
    }
}

// Returns the size of the name when there is no extension, so the prefix is then the whole name
// and the suffix is empty. "a.tar.gz" splits at 5 into "a.tar" and ".gz"; "v1.2/readme" has a
// separator after its last dot and stays whole.
size_t extensionStart(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || name.find_first_of("/\\", dot) != std::string_view::npos) {
        return name.size();
    }
    return dot;
}

}  // namespace

std::string SanitizeFilename(std::string_view name) {
    if (name.empty()) {
        return kUnnamed;
    }
    if (const size_t sep = name.find_last_of("/\\"); sep != std::string_view::npos) {
        name.remove_prefix(sep + 1);
    }
    // Replacing and collapsing in one pass: a run of underscores, whatever made them, becomes one.
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        const char r = isReplaced(c) ? '_' : c;
        if (r == '_' && !out.empty() && out.back() == '_') {
            continue;
        }
        out += r;
    }
    // Trimming dots and underscores from both ends also rules out "." and "..". "__a b.." has
    // become "_a_b.." by now and ends as "a_b"; a name with nothing else in it, or one that ended
    // in a separator, falls back to kUnnamed.
    const size_t first = out.find_first_not_of("._");
    if (first == std::string::npos) {
        return kUnnamed;
    }
    const size_t last = out.find_last_not_of("._");
    out = out.substr(first, last - first + 1);
    if (out.size() > kMaxNameBytes) {
        out.resize(kMaxNameBytes);
    }
    return out;
}

std::string GetFilePrefix(std::string_view name) {
    return std::string(name.substr(0, extensionStart(name)));
}

std::string GetFileSuffix(std::string_view name) {
    return std::string(name.substr(extensionStart(name)));
}

std::string GetDatePath(utils::TimePoint now) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
    std::tm tm{};
    localtime_r(&tt, &tm);
    return fmt::format("{:04d}/{:02d}/{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

bool IsPlainFileName(std::string_view name) {
    // The explicit length 3 keeps the NUL in the search set, which would otherwise end at it.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string CleanStoragePrefix(std::string_view storagePath) {
    if (storagePath.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) {
        return {};
    }
    const size_t first = storagePath.find_first_not_of('/');
    if (first == std::string_view::npos) {
        return {};
    }
    const size_t last = storagePath.find_last_not_of('/');
    const std::string_view prefix = storagePath.substr(first, last - first + 1);
    size_t start = 0;
    while (start <= prefix.size()) {
        size_t end = prefix.find('/', start);
        if (end == std::string_view::npos) {
            end = prefix.size();
        }
        // Whole elements are compared, so "a/../b" is refused but "a..b" passes.
        if (prefix.substr(start, end - start) == "..") {
            return {};
        }
        start = end + 1;
    }
    return std::string(prefix);
}

}  // namespace config
