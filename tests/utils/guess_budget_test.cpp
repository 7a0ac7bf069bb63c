#include "utils/guess_budget.hpp"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct FakeClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    utils::GuessBudget::MonotonicClock Fn() {
        return [this] { return now; };
    }
};

TEST(GuessBudget, FailuresPastTheBudgetWaitLongerAsTheRateGrows) {
    FakeClock clock;
    utils::GuessBudget budget(clock.Fn());
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(budget.Fail(60), milliseconds(0));  // within the budget
    }
    EXPECT_EQ(budget.Fail(60), milliseconds(50));  // one past it
    milliseconds last{0};
    for (int i = 62; i <= 120; ++i) {
        const milliseconds wait = budget.Fail(60);
        EXPECT_GT(wait, last);
        last = wait;
    }
    EXPECT_EQ(last, utils::GuessBudget::kMaxWait);             // twice the budget
    EXPECT_EQ(budget.Fail(60), utils::GuessBudget::kMaxWait);  // and no further
}

TEST(GuessBudget, OnlyTheLastMinuteCounts) {
    FakeClock clock;
    utils::GuessBudget budget(clock.Fn());
    for (int i = 0; i < 10; ++i) {
        budget.Fail(10);
        clock.now += milliseconds(5900);  // ten failures spread over 59 s
    }
    EXPECT_GT(budget.Fail(10), milliseconds(0));
    clock.now += seconds(61);
    EXPECT_EQ(budget.Fail(10), milliseconds(0));  // the earlier ones have left the window
}

TEST(GuessBudget, ZeroOrLessTurnsTheWaitsOff) {
    FakeClock clock;
    utils::GuessBudget budget(clock.Fn());
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(budget.Fail(0), milliseconds(0));
        ASSERT_EQ(budget.Fail(-5), milliseconds(0));
    }
    // The failures were counted all the same: with a budget again, the next one waits the longest.
    EXPECT_EQ(budget.Fail(60), utils::GuessBudget::kMaxWait);
    // A huge budget neither overflows nor waits.
    EXPECT_EQ(budget.Fail(INT64_MAX), milliseconds(0));
}

}  // namespace
