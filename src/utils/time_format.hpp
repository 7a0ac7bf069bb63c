// Points in time as the database stores them and as JSON carries them.
//
// Stored form (local zone): "2026-03-05 14:07:09.1234+08:00" — fraction up to nine digits with
// trailing zeros dropped, no "." when it is zero. JSON form: RFC 3339 with the same fraction, "Z"
// for UTC.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace utils {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

TimePoint Now();

std::string FormatDbTime(TimePoint t);
std::string FormatRfc3339(TimePoint t);

// Reads the stored form, and also: "T" for the space; either without an offset (taken as UTC, a
// trailing "Z" allowed); either to the minute only; the date alone.
std::optional<TimePoint> ParseDbTime(std::string_view text);

// Milliseconds since the Unix epoch.
int64_t UnixMillis(TimePoint t);

}  // namespace utils
