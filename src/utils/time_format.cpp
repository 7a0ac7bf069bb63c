/*
 * Writes points in time as text in the process's local zone and reads such text back. Both
 * formatters go through format(), which splits the time with localParts and differs only in the
 * separator and in how a zero offset is written. ParseDbTime walks the text with one position that
 * digits() and expect() advance, then checks the fields and turns them into a UTC-based TimePoint.
 */
#include "utils/time_format.hpp"

#include <cctype>
#include <ctime>

#include <fmt/format.h>

namespace utils {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// nanos lies between 0 and 999999999; offsetSeconds is positive east of UTC.
struct Parts {
    std::tm tm{};
    int64_t nanos = 0;
    long offsetSeconds = 0;
};

Parts localParts(TimePoint t) {
    // Rounds down, not towards zero, so nanos is never negative before 1970: -0.25 s becomes
    // second -1 and 750000000 ns.
    const auto secs = std::chrono::floor<seconds>(t);
    Parts p;
    p.nanos = (t - secs).count();
    const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
    localtime_r(&tt, &p.tm);
    // The offset in force at that instant, so it follows daylight saving time.
    p.offsetSeconds = p.tm.tm_gmtoff;
    return p;
}

std::string fraction(int64_t nanos) {
    if (nanos == 0) {
        return {};
    }
    // Padding to nine digits keeps the leading zeros that give the digits their place: 5000 ns
    // becomes ".000005".
    std::string digits = fmt::format("{:09d}", nanos);
    while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
    }
    return "." + digits;
}

std::string offset(long offsetSeconds, bool zForUtc) {
    if (zForUtc && offsetSeconds == 0) {
        return "Z";
    }
    const char sign = offsetSeconds < 0 ? '-' : '+';
    // The sign is split off so that hours and minutes divide as positive numbers: -12600 gives
    // "-03:30".
    const long abs = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    return fmt::format("{}{:02d}:{:02d}", sign, abs / 3600, (abs % 3600) / 60);
}

// Writes `value` (0 <= value < 10^width) as exactly `width` digits.
char* putDigits(char* out, int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

std::string format(TimePoint t, char separator, bool zForUtc) {
    const Parts p = localParts(t);
    const int year = p.tm.tm_year + 1900;
    // putDigits has exactly four places for the year, so others go through fmt. Both ways must
    // write the same layout.
    if (year < 0 || year > 9999) {
        return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}{}{}", year, p.tm.tm_mon + 1,
                           p.tm.tm_mday, separator, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec,
                           fraction(p.nanos), offset(p.offsetSeconds, zForUtc));
    }
    // Every share's times are written with it, so the usual years are put together by hand.
    char text[48];
    // The longest text is 35 characters: 19 for date and time, 10 for the fraction, 6 for the
    // offset.
    char* out = putDigits(text, year, 4);
    *out++ = '-';
    out = putDigits(out, p.tm.tm_mon + 1, 2);
    *out++ = '-';
    out = putDigits(out, p.tm.tm_mday, 2);
    *out++ = separator;
    out = putDigits(out, p.tm.tm_hour, 2);
    *out++ = ':';
    out = putDigits(out, p.tm.tm_min, 2);
    *out++ = ':';
    out = putDigits(out, p.tm.tm_sec, 2);
    if (p.nanos != 0) {
        *out++ = '.';
        out = putDigits(out, p.nanos, 9);
        // Stops before the point, since nanos is not zero here and so has another digit to stop
        // at.
        while (out[-1] == '0') {
            --out;
        }
    }
    if (zForUtc && p.offsetSeconds == 0) {
        *out++ = 'Z';
    } else {
        const long abs = p.offsetSeconds < 0 ? -p.offsetSeconds : p.offsetSeconds;
        *out++ = p.offsetSeconds < 0 ? '-' : '+';
        // The remainder keeps the value within the two digits putDigits may write.
        out = putDigits(out, abs / 3600 % 100, 2);
        *out++ = ':';
        out = putDigits(out, (abs % 3600) / 60, 2);
    }
    return std::string(text, out);
}

// Reads exactly `count` digits at s[pos].
bool digits(std::string_view s, size_t& pos, int count, int& out) {
    if (pos + count > s.size()) {
        return false;
    }
    out = 0;
    for (int i = 0; i < count; ++i) {
        const char c = s[pos + i];
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        out = out * 10 + (c - '0');
    }
    // Moves only after all the digits matched, so a failed read leaves pos at the start of the
    // field.
    pos += count;
    return true;
}

// A mismatch leaves pos alone, which lets ParseDbTime also use this to probe for optional parts.
bool expect(std::string_view s, size_t& pos, char c) {
    if (pos < s.size() && s[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

}  // namespace

TimePoint Now() {
    return std::chrono::time_point_cast<nanoseconds>(Clock::now());
}

std::string FormatDbTime(TimePoint t) {
    // A zero offset is written "+00:00" here, not "Z".
    return format(t, ' ', false);
}

std::string FormatRfc3339(TimePoint t) {
    return format(t, 'T', true);
}

std::optional<TimePoint> ParseDbTime(std::string_view s) {
    size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int64_t nanos = 0;
    if (!digits(s, pos, 4, year) || !expect(s, pos, '-') || !digits(s, pos, 2, month) ||
        !expect(s, pos, '-') || !digits(s, pos, 2, day)) {
        return std::nullopt;
    }
    long offsetSeconds = 0;
    // The date alone means midnight UTC, as the time and offset keep their zeros.
    if (pos < s.size()) {
        if (s[pos] != ' ' && s[pos] != 'T') {
            return std::nullopt;
        }
        ++pos;
        if (!digits(s, pos, 2, hour) || !expect(s, pos, ':') || !digits(s, pos, 2, minute)) {
            return std::nullopt;
        }
        if (expect(s, pos, ':')) {
            if (!digits(s, pos, 2, second)) {
                return std::nullopt;
            }
            if (expect(s, pos, '.')) {
                int count = 0;
                while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
                    // Digits past the ninth are read but dropped, so nanos stays below one second.
                    if (count < 9) {
                        nanos = nanos * 10 + (s[pos] - '0');
                        ++count;
                    }
                    ++pos;
                }
                if (count == 0) {
                    return std::nullopt;
                }
                // Scales to nanoseconds: ".1234" gives 1234 after four digits, and five more tens
                // make 123400000.
                for (; count < 9; ++count) {
                    nanos *= 10;
                }
            }
        }
        if (pos < s.size()) {
            if (s[pos] == 'Z') {
                ++pos;
            } else if (s[pos] == '+' || s[pos] == '-') {
                const int sign = s[pos] == '-' ? -1 : 1;
                ++pos;
                int oh = 0, om = 0;
                if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om)) {
                    return std::nullopt;
                }
                // The sign covers the minutes too: "-03:30" is -12600 seconds.
                offsetSeconds = sign * (oh * 3600L + om * 60L);
            }
        }
        // The whole text must be used up; anything after the offset or "Z" is refused.
        if (pos != s.size()) {
            return std::nullopt;
        }
    }
    // Second 60 is let through for leap seconds and rolls over into the next minute when added
    // below.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                          std::chrono::day(day)};
    // Catches days the month does not have, such as 2026-02-30, which pass the range check above.
    if (!ymd.ok()) {
        return std::nullopt;
    }
    const auto days = std::chrono::sys_days(ymd);
    TimePoint t = days + std::chrono::hours(hour) + std::chrono::minutes(minute) + seconds(second) +
                  nanoseconds(nanos);
    // Local time is ahead of UTC by the offset, so 14:07:09+08:00 becomes 06:07:09 UTC.
    return t - seconds(offsetSeconds);
}

int64_t UnixMillis(TimePoint t) {
    // The part below a millisecond is cut towards zero, so 1.9 ms gives 1.
    return duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace utils
