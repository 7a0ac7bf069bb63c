// The program's own log: one line per message on standard error, prefixed with the local time.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace utils {

// Writes "2006/01/02 15:04:05 <text>\n" to standard error as one write, so lines never interleave.
void LogLine(std::string_view text);

// A value from outside (a client, a file name) made safe for a log line: in double quotes, with
// quotes, backslashes, control bytes and invalid UTF-8 escaped, so it can neither fake a line nor
// send terminal escape sequences to the operator's console.
std::string QuoteForLog(std::string_view text);

// Standard output (the request log and the statement log) goes through one buffer: lines are
// appended under a lock and written out by a background thread at least every 100 ms, and at exit,
// so a busy server makes one write call per batch of lines instead of a flush per line. `flushNow`
// writes the buffer out before returning, for lines the operator must not wait for (failed
// statements).
void WriteStdout(std::string_view text, bool flushNow = false);
void FlushStdout();
// Writes every line out at once instead, as the in-process test server needs to read the log
// right after each reply.
void SetStdoutWriteThrough(bool on);

// The local time as "2006/01/02 - 15:04:05", formatted at most once a second per thread.
std::string_view RequestLogStamp();

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
    LogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace utils
