/*
 * Formats fixed instants under several time zones, compares the database and RFC 3339 texts, and
 * parses the database text back to the same instant. Each case sets its zone before it formats,
 * since the expected texts depend on it.
 */
#include "utils/time_format.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "support/time_zone.hpp"

namespace {

using namespace std::chrono;

// Adds the time since midnight UTC to the day, then casts the sum to the tick of TimePoint.
utils::TimePoint at(sys_days day, nanoseconds sinceMidnight) {
    return utils::TimePoint(
        duration_cast<utils::TimePoint::duration>(day.time_since_epoch() + sinceMidnight));
}

TEST(TimeFormat, DatabaseAndRfc3339TextsInTheLocalZone) {
    const sys_days march7 = year_month_day(year(2026), month(3), std::chrono::day(7));
    struct Case {
        const char* zone;
        utils::TimePoint t;
        const char* db;
        const char* rfc3339;
    };
    // POSIX zone texts count hours west of UTC, so their sign is the reverse of the printed
    // offset: IST-5:30 prints +05:30, and 20:00 on March 7 becomes 01:30 on March 8. Fractions
    // lose their trailing zeros, so 120000000 ns prints as .12.
    const Case cases[] = {
        {"UTC0", at(march7, hours(9) + minutes(5) + seconds(3)), "2026-03-07 09:05:03+00:00",
         "2026-03-07T09:05:03Z"},
        {"UTC0", at(march7, seconds(1) + nanoseconds(120000000)), "2026-03-07 00:00:01.12+00:00",
         "2026-03-07T00:00:01.12Z"},
        {"UTC0", at(march7, nanoseconds(999999999)), "2026-03-07 00:00:00.999999999+00:00",
         "2026-03-07T00:00:00.999999999Z"},
        // the local date moves with the zone
        {"IST-5:30", at(march7, hours(20)), "2026-03-08 01:30:00+05:30",
         "2026-03-08T01:30:00+05:30"},
        {"PST8", at(march7, hours(3) + nanoseconds(1000)), "2026-03-06 19:00:00.000001-08:00",
         "2026-03-06T19:00:00.000001-08:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.db);
        support::ZoneGuard zone(c.zone);
        EXPECT_EQ(utils::FormatDbTime(c.t), c.db);
        EXPECT_EQ(utils::FormatRfc3339(c.t), c.rfc3339);
        EXPECT_EQ(utils::ParseDbTime(utils::FormatDbTime(c.t)), c.t);
    }
}

}  // namespace
