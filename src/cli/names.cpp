#include "cli/names.hpp"

#include <vector>

namespace cli {
namespace {

constexpr size_t kMaxElementBytes = 255;

// Control characters and the separators go; what is left is the sender's own spelling.
std::string cleanElement(std::string_view element) {
    std::string out;
    for (const char c : element) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '/' || c == '\\') {
            continue;
        }
        out += c;
    }
    if (out.size() > kMaxElementBytes) {
        // Cut at a character's start, so no half UTF-8 sequence is left at the end.
        size_t cut = kMaxElementBytes;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        out.resize(cut);
    }
    if (out.find_first_not_of('.') == std::string::npos) {
        return {};  // "", ".", ".." and the like name no file
    }
    return out;
}

}  // namespace

std::string CleanName(std::string_view name, std::string_view fallback) {
    const size_t slash = name.find_last_of("/\\");
    std::string cleaned =
        cleanElement(slash == std::string_view::npos ? name : name.substr(slash + 1));
    return cleaned.empty() ? std::string(fallback) : cleaned;
}

std::string CleanPath(std::string_view path) {
    std::string out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string element = cleanElement(path.substr(start, end - start));
        if (!element.empty()) {
            if (!out.empty()) {
                out += '/';
            }
            out += element;
        }
        start = end + 1;
    }
    return out;
}

}  // namespace cli
