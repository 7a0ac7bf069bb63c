// The program's own log: one line per message on standard error, prefixed with the local time.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace utils {

// Writes "2006/01/02 15:04:05 <text>\n" to standard error as one write, so lines never interleave.
void LogLine(std::string_view text);

// A value from outside (a client, a file name) made safe for a log line: in double quotes, with
// quotes, backslashes, control bytes and invalid UTF-8 escaped, so it can neither fake a line nor
// send terminal escape sequences to the operator's console.
std::string QuoteForLog(std::string_view text);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
    LogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace utils
