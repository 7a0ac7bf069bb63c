#include "utils/ip_rate_limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using std::chrono::seconds;

// A monotonic clock the test moves by hand.
struct FakeClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    utils::IpRateLimiter::MonotonicClock Fn() {
        return [this] { return now; };
    }
};

TEST(IpRateLimiter, ErrorLimiterBlocksForOneMinuteAfterTheHit) {
    FakeClock clock;
    utils::IpRateLimiter limiter(1, 1, clock.Fn());

    EXPECT_TRUE(limiter.CheckIp("a"));
    EXPECT_TRUE(limiter.CheckIp("a"));  // checking alone records nothing
    EXPECT_EQ(limiter.AddIp("a"), 1);
    EXPECT_FALSE(limiter.CheckIp("a"));
    EXPECT_TRUE(limiter.CheckIp("b"));  // other addresses are not affected

    clock.now += seconds(59);
    EXPECT_FALSE(limiter.CheckIp("a"));
    clock.now += seconds(1);  // exactly the window: passed
    EXPECT_TRUE(limiter.CheckIp("a"));
    // The record is gone, so one more hit is needed to block again.
    EXPECT_TRUE(limiter.CheckIp("a"));
    EXPECT_EQ(limiter.AddIp("a"), 1);
    EXPECT_EQ(limiter.AddIp("a"), 2);
}

TEST(IpRateLimiter, UploadLimiterCountsHitsThatNeverAge) {
    FakeClock clock;
    utils::IpRateLimiter limiter(10, 1, clock.Fn());
    for (int i = 0; i < 9; ++i) {
        limiter.AddIp("a");
        clock.now += std::chrono::hours(24);  // nine hits over nine days still count
    }
    EXPECT_TRUE(limiter.CheckIp("a"));
    limiter.AddIp("a");
    EXPECT_FALSE(limiter.CheckIp("a"));

    // Refused requests record nothing, so they do not extend the block.
    for (int i = 0; i < 5; ++i) {
        clock.now += seconds(10);
        EXPECT_FALSE(limiter.CheckIp("a"));
    }
    clock.now += seconds(10);
    EXPECT_TRUE(limiter.CheckIp("a"));
}

TEST(IpRateLimiter, WindowRunsFromTheLatestHit) {
    FakeClock clock;
    utils::IpRateLimiter limiter(1, 1, clock.Fn());
    limiter.AddIp("a");
    clock.now += seconds(50);
    limiter.AddIp("a");  // a hit recorded by a request that passed earlier
    clock.now += seconds(50);
    EXPECT_FALSE(limiter.CheckIp("a"));
    clock.now += seconds(10);
    EXPECT_TRUE(limiter.CheckIp("a"));
}

TEST(IpRateLimiter, AddressLockLetsOneParallelGuessThrough) {
    utils::IpRateLimiter limiter(1, 1);
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 32; ++i) {
        threads.emplace_back([&] {
            auto lock = limiter.LockAddress("a");
            if (limiter.CheckIp("a")) {
                passed.fetch_add(1);
                std::this_thread::yield();  // widen the gap between check and hit
                limiter.AddIp("a");         // every guess fails
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(passed.load(), 1);

    // Locks of different addresses are independent, and a released address can be locked again.
    auto a = limiter.LockAddress("a");
    auto b = limiter.LockAddress("b");
    auto moved = std::move(b);
    EXPECT_FALSE(limiter.CheckIp("a"));
}

}  // namespace
