/*
 * Checks FileCodes::IsExpired over combinations of time limit and remaining count. The current
 * time is passed in, not read by the method, so the case of a limit falling exactly on it can be
 * tested.
 */
#include <gtest/gtest.h>

#include "models/file_codes.hpp"

namespace {

TEST(FileCodesExpiry, IsExpired) {
    const utils::TimePoint now = utils::Now();
    const auto past = now - std::chrono::seconds(1);
    const auto future = now + std::chrono::hours(1);
    struct Case {
        const char* name;
        std::optional<utils::TimePoint> expiredAt;
        int64_t expiredCount;
        bool want;
    };
    // Without a time limit a share stays valid, even at count 0. With one, a count of -1 leaves
    // the decision to the time; otherwise the count decides, so 2 left outlives a passed time and
    // 0 left expires an hour early.
    const Case cases[] = {
        {"no time limit, count used up", std::nullopt, 0, false},
        {"no time limit, unlimited", std::nullopt, -1, false},
        {"counted, some left, time passed", past, 2, false},
        {"counted, none left, time ahead", future, 0, true},
        {"time only, passed", past, -1, true},
        {"time only, ahead", future, -1, false},
        {"time only, exactly now", now, -1, false},  // strictly later is needed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        models::FileCodes share;
        share.expired_at = c.expiredAt;
        share.expired_count = c.expiredCount;
        EXPECT_EQ(share.IsExpired(now), c.want);
    }
}

}  // namespace
