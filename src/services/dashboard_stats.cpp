#include "services/dashboard_stats.hpp"

#include <chrono>
#include <ctime>
#include <string_view>

#include "models/file_codes.hpp"
#include "models/key_value.hpp"

namespace services {
namespace {

constexpr char kStartKey[] = "sys_start";

ShareTotals sumCreatedBetween(const models::FileCodesRepo& codes, utils::TimePoint from,
                              utils::TimePoint to) {
    ShareTotals totals;
    auto rows = codes.CreatedAround(from, to);
    if (!rows) {
        return totals;
    }
    for (const models::CreatedSize& row : *rows) {
        if (row.created_at >= from && row.created_at <= to) {
            totals.count += 1;
            totals.size += row.size;
        }
    }
    return totals;
}

}  // namespace

DayBounds GetDayBounds(utils::TimePoint now) {
    using std::chrono::days;
    using std::chrono::nanoseconds;
    using std::chrono::seconds;
    // Year 1 and the Unix epoch are a whole number of days apart, so whole days since either are
    // the same boundaries: the most recent UTC midnight.
    const utils::TimePoint todayStart = std::chrono::floor<days>(now);

    const std::time_t todaySeconds = static_cast<std::time_t>(
        std::chrono::duration_cast<seconds>(todayStart.time_since_epoch()).count());
    std::tm local{};
    localtime_r(&todaySeconds, &local);
    local.tm_mday -= 1;
    local.tm_isdst = -1;  // a day earlier may be on the other side of a daylight-saving change
    const std::time_t yesterdaySeconds = std::mktime(&local);

    DayBounds bounds;
    bounds.todayStart = todayStart;
    bounds.yesterdayStart = utils::TimePoint(seconds(yesterdaySeconds));
    bounds.yesterdayEnd = todayStart - nanoseconds(1);
    return bounds;
}

DashboardStats GetDashboardStats(models::Records& db, utils::TimePoint now) {
    const DayBounds bounds = GetDayBounds(now);
    const models::FileCodesRepo& codes = db.Shares();
    DashboardStats stats;
    const models::CountAndSize all = codes.Totals();
    stats.all = {all.count, all.size};
    stats.yesterday = sumCreatedBetween(codes, bounds.yesterdayStart, bounds.yesterdayEnd);
    stats.today = sumCreatedBetween(codes, bounds.todayStart, now);
    auto start = db.KeyValues().FindByKey(kStartKey);
    if (start && !start->value.empty()) {
        stats.sysUptime = start->value;
    }
    return stats;
}

}  // namespace services
