#include "utils/guess_budget.hpp"

#include <vector>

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

TEST(GuessBudget, SeatsAreHeldByGuessesUnderWayAndFailuresWaiting) {
    FakeClock clock;
    utils::GuessBudget budget(clock.Fn());
    const int64_t seats = utils::GuessBudget::kMaxSeats;
    // Right guesses give their seat back as they end.
    for (int i = 0; i < 3 * seats; ++i) {
        ASSERT_TRUE(budget.TakeSeat());
    }
    // Failures within the budget wait for nothing and hold nothing.
    for (int i = 0; i < seats; ++i) {
        auto seat = budget.TakeSeat();
        ASSERT_TRUE(seat);
        ASSERT_EQ(seat->Fail(INT64_MAX), milliseconds(0));
    }
    // Past it, each failure keeps its seat until its wait ends. With a budget of 1 and the failures
    // above in the minute, each waits the longest.
    std::vector<utils::GuessBudget::Seat> underWay;
    for (int64_t i = 0; i < seats; ++i) {
        auto seat = budget.TakeSeat();
        ASSERT_TRUE(seat) << i;
        if (i % 2 == 0) {
            ASSERT_EQ(seat->Fail(1), utils::GuessBudget::kMaxWait);
        } else {
            underWay.push_back(std::move(*seat));  // still being looked up
        }
        clock.now += milliseconds(10);
    }
    EXPECT_FALSE(budget.TakeSeat());
    // The first wait ends 3 s after it began, 640 ms ago.
    EXPECT_EQ(budget.RetryAfterSeconds(), 3);
    underWay.pop_back();  // a guess that ends frees its seat at once
    auto freed = budget.TakeSeat();
    EXPECT_TRUE(freed);
    EXPECT_FALSE(budget.TakeSeat());
    clock.now += milliseconds(3000 - 640);  // the first wait has ended
    auto again = budget.TakeSeat();
    EXPECT_TRUE(again);
    EXPECT_FALSE(budget.TakeSeat());
    clock.now += utils::GuessBudget::kMaxWait;  // all have
    underWay.clear();
    freed.reset();
    again.reset();
    for (int64_t i = 0; i < seats; ++i) {
        underWay.push_back(std::move(*budget.TakeSeat()));
    }
    EXPECT_FALSE(budget.TakeSeat());
    EXPECT_EQ(budget.RetryAfterSeconds(), 1);  // none waits: the guesses under way end soon
}

// A failure another statement counted waits as that count says and holds its seat meanwhile, but
// counts nothing here; a seat asked for without counting its refusal leaves that to a later try.
TEST(GuessBudget, AFailureCountedElsewhereWaitsAsItsCountSays) {
    FakeClock clock;
    utils::GuessBudget budget(clock.Fn());
    int refusals = 0;
    budget.CountRefusalsWith([&] { ++refusals; });
    struct Case {
        int64_t recent;
        int64_t budget;
        milliseconds wait;
    };
    const Case cases[] = {
        {60, 60, milliseconds(0)},     {61, 60, milliseconds(50)}, {120, 60, milliseconds(3000)},
        {500, 60, milliseconds(3000)}, {500, 0, milliseconds(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recent);
        auto seat = budget.TakeSeat();
        ASSERT_TRUE(seat);
        EXPECT_EQ(seat->Fail(c.budget, c.recent), c.wait);
    }
    EXPECT_EQ(budget.Fail(1), milliseconds(0)) << "the failures counted elsewhere counted here";

    std::vector<utils::GuessBudget::Seat> taken;
    while (auto seat = budget.TakeSeat(false)) {
        taken.push_back(std::move(*seat));
    }
    // The three failures that wait hold their seats; the rest are taken here.
    EXPECT_EQ(static_cast<int64_t>(taken.size()), utils::GuessBudget::kMaxSeats - 3);
    EXPECT_EQ(refusals, 0);
    EXPECT_FALSE(budget.TakeSeat());
    EXPECT_EQ(refusals, 1);
}

}  // namespace
