#include "utils/ip_rate_limiter.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

TEST(IpRateLimiter, UploadLimiterCountsHitsLessThanAWindowApart) {
    FakeClock clock;
    utils::IpRateLimiter limiter(10, 1, clock.Fn());
    for (int i = 0; i < 9; ++i) {
        limiter.AddIp("a");
        clock.now += seconds(59);  // each hit within a minute of the one before keeps the chain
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

    // Hits a full window apart are forgotten: nine over nine days leave the address with a count of
    // one.
    for (int i = 0; i < 9; ++i) {
        limiter.AddIp("b");
        clock.now += std::chrono::hours(24);
    }
    EXPECT_EQ(limiter.AddIp("b"), 1);
    EXPECT_TRUE(limiter.CheckIp("b"));
}

TEST(IpRateLimiter, RetryAfterTellsTheRestOfTheBlockRoundedUp) {
    FakeClock clock;
    utils::IpRateLimiter limiter(2, 1, clock.Fn());
    EXPECT_EQ(limiter.RetryAfterSeconds("a"), 0);  // unknown
    limiter.AddIp("a");
    EXPECT_EQ(limiter.RetryAfterSeconds("a"), 0);  // below the limit
    limiter.AddIp("a");
    EXPECT_EQ(limiter.RetryAfterSeconds("a"), 60);
    clock.now += std::chrono::milliseconds(20500);
    EXPECT_EQ(limiter.RetryAfterSeconds("a"), 40);  // 39.5 s left
    clock.now += std::chrono::milliseconds(39499);
    EXPECT_EQ(limiter.RetryAfterSeconds("a"), 1);  // 1 ms left
    clock.now += std::chrono::milliseconds(1);
    EXPECT_EQ(limiter.RetryAfterSeconds("a"), 0);
    EXPECT_TRUE(limiter.CheckIp("a"));
}

TEST(IpRateLimiter, AFloodOfAddressesStaysWithinTheCapAndFreesNoBlockedOne) {
    FakeClock clock;
    utils::IpRateLimiter limiter(1, 1, clock.Fn());
    limiter.AddIp("blocked");
    clock.now += std::chrono::microseconds(100);
    // Fifty thousand guessing addresses inside one window, each checked and then hit as the
    // handlers do: every record is a running block, so none makes room for the newer ones.
    int refused = 0;
    for (int i = 0; i < 50000; ++i) {
        const std::string ip = "10." + std::to_string(i / 65536) + "." +
                               std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
        if (limiter.CheckIp(ip)) {
            limiter.AddIp(ip);
        } else {
            ++refused;
        }
        clock.now += std::chrono::microseconds(100);
    }
    EXPECT_EQ(limiter.Size(), utils::IpRateLimiter::kMaxAddresses);
    EXPECT_EQ(refused, 50000 - static_cast<int>(utils::IpRateLimiter::kMaxAddresses) + 1);
    EXPECT_FALSE(limiter.CheckIp("blocked"));
    EXPECT_FALSE(limiter.CheckIp("10.0.0.0"));
    // A new address waits for the first block to end: 55 s after five seconds of flood.
    EXPECT_FALSE(limiter.CheckIp("new"));
    EXPECT_EQ(limiter.RetryAfterSeconds("new"), 55);
    EXPECT_EQ(limiter.AddIp("new"), 1);  // a hit that raced past the check counts as refused
    EXPECT_EQ(limiter.Size(), utils::IpRateLimiter::kMaxAddresses);

    clock.now += seconds(55) - std::chrono::microseconds(50);
    EXPECT_TRUE(limiter.CheckIp("blocked"));  // its block has ended, and so room is made
    EXPECT_TRUE(limiter.CheckIp("new"));
    EXPECT_FALSE(limiter.CheckIp("10.0.0.0"));  // blocked a moment later than "blocked"

    // Once their window has passed, the next hit clears them all out.
    clock.now += std::chrono::minutes(1);
    limiter.AddIp("fresh");
    EXPECT_EQ(limiter.Size(), 1u);

    // Below the limit, a small cap keeps the addresses hit most recently, whatever order they
    // first came in.
    utils::IpRateLimiter small(3, 1, clock.Fn(), "small", 2);
    small.AddIp("a");
    small.AddIp("b");
    small.AddIp("a");
    small.AddIp("c");  // "b" is now the one hit longest ago
    EXPECT_EQ(small.Size(), 2u);
    EXPECT_EQ(small.AddIp("a"), 3);  // and now "a" is blocked
    EXPECT_EQ(small.AddIp("b"), 1);  // "c", hit later than "a" but not blocked, made room
    EXPECT_FALSE(small.CheckIp("a"));
    EXPECT_TRUE(small.CheckIp("b"));
    EXPECT_EQ(small.AddIp("d"), 1);  // "b" goes
    EXPECT_EQ(small.AddIp("d"), 2);
    EXPECT_EQ(small.AddIp("d"), 3);
    EXPECT_FALSE(small.CheckIp("e"));  // two blocks: no room until one ends
    EXPECT_FALSE(small.CheckIp("a"));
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

TEST(IpRateLimiter, TryLockNeverWaitsAndALockLetGoOnAnotherThreadFreesTheWaiter) {
    utils::IpRateLimiter limiter(1, 1);
    auto held = limiter.TryLockAddress("a");
    ASSERT_TRUE(held);
    EXPECT_FALSE(limiter.TryLockAddress("a"));
    EXPECT_TRUE(limiter.TryLockAddress("b"));

    std::atomic<bool> entered{false};
    std::thread waiter([&] {
        auto lock = limiter.LockAddress("a");
        entered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered.load());
    // Handed on, as a queued write's completion holds it, and let go there.
    std::thread([lock = std::move(*held)] {}).join();
    waiter.join();
    EXPECT_TRUE(entered.load());
    EXPECT_TRUE(limiter.TryLockAddress("a"));
}

TEST(IpRateLimiter, WaitingUntilFreeTakesNothingAndEveryKindOfWaiterWakes) {
    utils::IpRateLimiter limiter(1, 1);
    limiter.WaitUntilFree("a");  // nobody holds it: no wait
    auto held = limiter.TryLockAddress("a");
    ASSERT_TRUE(held);

    // One waiter only looks, one takes the lock: a single release must wake both.
    std::atomic<bool> free{false};
    std::atomic<bool> taken{false};
    std::thread looker([&] {
        limiter.WaitUntilFree("a");
        free = true;
    });
    std::thread taker([&] {
        auto lock = limiter.LockAddress("a");
        taken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(free.load());
    EXPECT_FALSE(taken.load());
    held.reset();
    looker.join();
    taker.join();
    EXPECT_TRUE(free.load());
    EXPECT_TRUE(taken.load());
    EXPECT_TRUE(limiter.TryLockAddress("a"));  // the looker left it free
}

}  // namespace
