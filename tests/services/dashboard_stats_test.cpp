/*
 * Checks how shares are counted and summed for all time, yesterday and today, and how the stored
 * start time is reported. The first test feeds fixed instants to the day-bounds calculation; the
 * others fill a temporary database and read the statistics back. Days begin at UTC midnight
 * whatever zone the process runs in, so the shares are placed by UTC time.
 */
#include "services/dashboard_stats.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "models/db.hpp"
#include "models/file_codes.hpp"
#include "models/key_value.hpp"
#include "support/temp_dir.hpp"
#include "support/time_zone.hpp"

namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;

// A point in time from UTC calendar fields.
utils::TimePoint utc(int year, unsigned month, unsigned day, int hour, int minute = 0) {
    const std::chrono::sys_days date =
        std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day};
    return utils::TimePoint(date) + hours(hour) + std::chrono::minutes(minute);
}

TEST(DayBounds, TodayStartsAtUtcMidnightAndYesterdayOneLocalDayEarlier) {
    struct Case {
        const char* zone;
        utils::TimePoint now;
        utils::TimePoint todayStart;
        utils::TimePoint yesterdayStart;
    };
    // POSIX zone strings count westwards, so "UTC+5" is five hours behind UTC. In the last row,
    // midnight UTC on 9 March is 20:00 on the 8th in New York; 20:00 on the 7th, still winter
    // time, is 01:00 UTC on the 8th.
    const Case cases[] = {
        {"UTC0", utc(2026, 3, 5, 4), utc(2026, 3, 5, 0), utc(2026, 3, 4, 0)},
        {"UTC-8", utc(2026, 3, 5, 4), utc(2026, 3, 5, 0), utc(2026, 3, 4, 0)},
        {"UTC+5", utc(2026, 3, 5, 23, 59), utc(2026, 3, 5, 0), utc(2026, 3, 4, 0)},
        // Midnight itself starts the new day.
        {"UTC0", utc(2026, 1, 1, 0), utc(2026, 1, 1, 0), utc(2025, 12, 31, 0)},
        // New York moves its clocks forward on 8 March 2026: that local day is 23 hours long, so
        // the same wall-clock time a day earlier is 23 hours before.
        {"America/New_York", utc(2026, 3, 9, 12), utc(2026, 3, 9, 0), utc(2026, 3, 8, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        support::ZoneGuard zone(c.zone);
        const services::DayBounds bounds = services::GetDayBounds(c.now);
        EXPECT_EQ(bounds.todayStart, c.todayStart);
        EXPECT_EQ(bounds.yesterdayStart, c.yesterdayStart);
        EXPECT_EQ(bounds.yesterdayEnd, c.todayStart - nanoseconds(1));
    }
}

class DashboardStatsTest : public ::testing::Test {
protected:
    DashboardStatsTest() {
        db_.Migrate(models::FileCodes::Schema());
        db_.Migrate(models::KeyValue::Schema());
    }

    void AddShare(utils::TimePoint at, int64_t size) {
        // The codes run 10001, 10002 and so on, so no two shares in a test collide.
        models::FileCodes share{.code = std::to_string(10000 + ++made_), .size = size};
        ASSERT_FALSE(db_.Insert(share));
        // A second write sets the creation time, so the row ends with the chosen instant whatever
        // the insertion stored.
        share.created_at = at;
        ASSERT_FALSE(db_.Save(share));
    }

    // Declared before the database: members are destroyed in reverse order, so the folder outlives
    // the open file.
    support::TempDir dir_;
    models::Db db_{dir_.Path() / "test.db"};
    int made_ = 0;
};

TEST_F(DashboardStatsTest, MorningInAZoneEastOfUtcBelongsToTheUtcDay) {
    support::ZoneGuard zone("UTC-8");                 // eight hours east of UTC
    const utils::TimePoint now = utc(2026, 3, 5, 4);  // 12:00 local
    // Each size fills its own decimal digit, so a sum tells which shares are in it: 4321 is all
    // four, 20 only the second.
    AddShare(utc(2026, 3, 4, 23), 1);                 // 07:00 local today: yesterday by UTC
    AddShare(utc(2026, 3, 5, 1), 20);                 // 09:00 local
    AddShare(utc(2026, 3, 3, 23), 300);               // two UTC days ago
    AddShare(utc(2026, 3, 5, 5), 4000);               // after `now`

    const services::DashboardStats stats = services::GetDashboardStats(db_, now);
    EXPECT_EQ(stats.all.count, 4);
    EXPECT_EQ(stats.all.size, 4321);
    EXPECT_EQ(stats.yesterday.count, 1);
    EXPECT_EQ(stats.yesterday.size, 1);
    EXPECT_EQ(stats.today.count, 1);
    EXPECT_EQ(stats.today.size, 20);
}

TEST_F(DashboardStatsTest, DaysAreCountedByInstantAfterTheZoneChanges) {
    const utils::TimePoint now = utc(2026, 3, 5, 4);
    {
        support::ZoneGuard written("UTC-8");  // stored as "…+08:00"
        AddShare(utc(2026, 3, 4, 23), 1);     // "2026-03-05 07:00:00+08:00": yesterday by UTC
        AddShare(utc(2026, 3, 5, 3), 20);     // "2026-03-05 11:00:00+08:00": today
        AddShare(utc(2026, 3, 5, 5), 300);    // "2026-03-05 13:00:00+08:00": after now
    }
    support::ZoneGuard read("UTC+5");  // the host moved west: the bounds are written "…-05:00"
    // Here `now` is "2026-03-04 23:00:00-05:00". Compared as text, all three stored times would
    // sort after it and both days would come out empty.
    const services::DashboardStats stats = services::GetDashboardStats(db_, now);
    EXPECT_EQ(stats.yesterday.count, 1);
    EXPECT_EQ(stats.yesterday.size, 1);
    EXPECT_EQ(stats.today.count, 1);
    EXPECT_EQ(stats.today.size, 20);
}

TEST_F(DashboardStatsTest, SizesSumBeyond32Bits) {
    const utils::TimePoint now = utils::Now();
    // The low 32 bits of both sizes are zero, so a sum cut to 32 bits would give 0.
    AddShare(now - hours(1), int64_t{3} << 32);
    AddShare(now - hours(1), int64_t{5} << 32);
    const services::DashboardStats stats = services::GetDashboardStats(db_, now);
    EXPECT_EQ(stats.all.size, int64_t{8} << 32);
}

TEST_F(DashboardStatsTest, StartTimeIsTheStoredTextOrZero) {
    // A missing row and an empty value both read as "0"; other text comes back unchanged.
    EXPECT_EQ(services::GetDashboardStats(db_).sysUptime, "0");
    models::KeyValue empty{.key = "sys_start", .value = ""};
    ASSERT_FALSE(db_.Insert(empty));
    EXPECT_EQ(services::GetDashboardStats(db_).sysUptime, "0");
    empty.value = "1767225600000";
    ASSERT_FALSE(db_.Save(empty));
    EXPECT_EQ(services::GetDashboardStats(db_).sysUptime, "1767225600000");
}

}  // namespace
