#include "utils/log.hpp"

#include <unistd.h>

#include <ctime>
#include <string>

namespace utils {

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
