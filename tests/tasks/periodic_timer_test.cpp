/*
 * Checks that a periodic timer runs its job one at a time and that destroying it early is prompt.
 */
#include "tasks/periodic_timer.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace tasks {
namespace {

using namespace std::chrono_literals;

TEST(PeriodicTimerTest, AJobLongerThanItsPeriodIsNeverOverlapped) {
    std::mutex mu;
    std::condition_variable done;
    int runs = 0;
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    {
        PeriodicTimer timer(1ms, [&] {
            const int now = ++running;
            // Keeps the highest number of runs seen at once; an overlapping run would raise it to
            // 2.
            if (now > mostAtOnce) {
                mostAtOnce = now;
            }
            std::this_thread::sleep_for(5ms);  // five periods pass while it runs
            --running;
            std::scoped_lock lock(mu);
            ++runs;
            done.notify_all();
        });
        // Declared after the timer, so the mutex is released before the timer is destroyed and a
        // job still running can take it.
        std::unique_lock lock(mu);
        ASSERT_TRUE(done.wait_for(lock, 30s, [&] { return runs >= 5; }));
    }
    EXPECT_EQ(mostAtOnce.load(), 1);
}

TEST(PeriodicTimerTest, DestroyingStopsATimerThatHasNotFired) {
    std::atomic<int> runs{0};
    {
        // If destruction waited for the first firing, this would take an hour.
        PeriodicTimer timer(1h, [&] { ++runs; });
    }
    EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace tasks
