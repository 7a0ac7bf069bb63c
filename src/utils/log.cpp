#include "utils/log.hpp"

#include <unistd.h>

#include <ctime>
#include <string>

#include "utils/utf8.hpp"

namespace utils {

std::string QuoteForLog(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x80) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            // Valid multi-byte UTF-8 is printed as is, except C1 controls (U+0080..U+009F).
            const size_t len = Utf8SequenceLength(s, i);
            const bool valid =
                len > 1 && !(c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0);
            if (valid) {
                out.append(s.substr(i, len));
                i += len - 1;
            } else {
                out += fmt::format("\\x{:02x}", c);
            }
        }
    }
    out.push_back('"');
    return out;
}

void LogLine(std::string_view text) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line(stamp, n);
    line.append(text);
    line.push_back('\n');
    // One write call per line keeps lines whole when several threads log at once.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t w = ::write(STDERR_FILENO, p, left);
        if (w <= 0) {
            break;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
}

}  // namespace utils
