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
    // Compared as instants, not as text: created_at carries the offset of the zone it was written
    // in. SQLite reads instants to the millisecond only, so it picks the rows within a second of
    // the bounds and the exact bounds are applied here.
    using std::chrono::seconds;
    std::string sql = "SELECT created_at, size FROM ";
    sql += models::FileCodes::kTableName;
    sql += " WHERE julianday(created_at) BETWEEN julianday(?) AND julianday(?)";
    auto rows =
        db.Query(sql, {models::TimeValue(from - seconds(1)), models::TimeValue(to + seconds(1))});
    ShareTotals totals;
    if (!rows) {
        return totals;
    }
    for (const models::Row& row : *rows) {
        const auto created = row.size() < 2 ? std::nullopt : models::TimeFrom(row[0]);
        if (created && *created >= from && *created <= to) {
            totals.count += 1;
            totals.size += models::IntFrom(row[1]);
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
