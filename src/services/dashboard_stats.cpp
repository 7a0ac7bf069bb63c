#include "services/dashboard_stats.hpp"

#include <chrono>
#include <ctime>
#include <string_view>

#include "models/file_codes.hpp"
#include "models/key_value.hpp"

namespace services {
namespace {

constexpr char kStartKey[] = "sys_start";

// Counted and summed by the database rather than by reading every record.
ShareTotals sumShares(models::Db& db, std::string_view where, const models::Params& params) {
    std::string sql = "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM ";
    sql += models::FileCodes::kTableName;
    if (!where.empty()) {
        sql += " WHERE ";
        sql += where;
    }
    auto rows = db.Query(sql, params);
    if (!rows || rows->empty() || rows->front().size() < 2) {
        return {};
    }
    return {models::IntFrom(rows->front()[0]), models::IntFrom(rows->front()[1])};
}

ShareTotals sumCreatedBetween(models::Db& db, utils::TimePoint from, utils::TimePoint to) {
    // Both bounds are compared with created_at in its stored text form.
    return sumShares(db, "created_at BETWEEN ? AND ?",
                     {models::TimeValue(from), models::TimeValue(to)});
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

DashboardStats GetDashboardStats(models::Db& db, utils::TimePoint now) {
    const DayBounds bounds = GetDayBounds(now);
    DashboardStats stats;
    stats.all = sumShares(db, "", {});
    stats.yesterday = sumCreatedBetween(db, bounds.yesterdayStart, bounds.yesterdayEnd);
    stats.today = sumCreatedBetween(db, bounds.todayStart, now);
    auto start = db.First<models::KeyValue>("`key` = ?", {std::string(kStartKey)});
    if (start && !start->value.empty()) {
        stats.sysUptime = start->value;
    }
    return stats;
}

}  // namespace services
