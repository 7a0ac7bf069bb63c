/*
 * Stateless helpers that compare, trim, escape and split text byte by byte, treating only ASCII
 * characters specially.
 */
#include "utils/text.hpp"

#include <algorithm>

namespace utils {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    // ASCII letters only, without a library call per byte.
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    // The sizes are compared first because std::equal reads as many bytes of b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

// The result points into the caller's text and must not outlive it; text of blanks alone gives an
// empty view.
std::string_view TrimSpaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Text already escaped is escaped again: "&lt;" becomes "&amp;lt;". Call it once per value.
std::string EscapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::vector<std::string> SplitList(std::string_view text) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        const size_t end = text.find_first_of(", \t\r\n", i);
        const size_t stop = end == std::string_view::npos ? text.size() : end;
        // Neighbouring separators enclose no word: in "a, b" the comma ends "a", the space is
        // skipped, then "b" follows.
        if (stop > i) {
            words.emplace_back(text.substr(i, stop - i));
        }
        i = stop + 1;
    }
    return words;
}

}  // namespace utils
