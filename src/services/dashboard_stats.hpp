// The administrator's usage figures: all shares, and those created yesterday and today.
#pragma once

#include <cstdint>
#include <string>

#include "models/records.hpp"
#include "utils/time_format.hpp"

namespace services {

// "Today" starts at the most recent midnight in UTC; "yesterday" starts at the same wall-clock time
// one calendar day earlier in the server's zone and ends one nanosecond before today starts.
struct DayBounds {
    utils::TimePoint yesterdayStart = {};
    utils::TimePoint yesterdayEnd = {};
    utils::TimePoint todayStart = {};
};

DayBounds GetDayBounds(utils::TimePoint now);

struct ShareTotals {
    int64_t count = 0;
    int64_t size = 0;
};

struct DashboardStats {
    ShareTotals all = {};
    ShareTotals yesterday = {};
    ShareTotals today = {};
    std::string sysUptime = "0";  // milliseconds since the epoch of the first start, as stored
};

// Failed reads count as no records: the figures are informative only.
DashboardStats GetDashboardStats(models::Records& db, utils::TimePoint now = utils::Now());

}  // namespace services
