#include "utils/thread_pool.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(ThreadPool, RunsAtMostItsThreadsAtOnceAndEveryQueuedJobBeforeItGoes) {
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    {
        utils::ThreadPool pool(2);
        for (int i = 0; i < 8; ++i) {
            ASSERT_TRUE(pool.Submit([&] {
                const int now = ++running;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(5ms);
                --running;
                ++done;
            }));
        }
    }  // joined here, with the queue run to its end
    EXPECT_EQ(done.load(), 8);
    EXPECT_EQ(most.load(), 2);
}

// Jobs that hold their threads (a client that takes nothing) fill the pool and its short queue;
// the next job is refused at once instead of waiting behind them.
TEST(ThreadPool, PastItsThreadsAndWaitingJobsItRefusesAtOnce) {
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    std::atomic<int> done{0};
    {
        utils::ThreadPool pool(2, 1);
        const auto holding = [&] {
            ++started;
            released.wait();
            ++done;
        };
        EXPECT_TRUE(pool.Submit(holding));
        EXPECT_TRUE(pool.Submit(holding));
        while (started.load() < 2) {
            std::this_thread::sleep_for(1ms);
        }
        // (Expectations only from here on: the jobs must be released before the pool goes.)
        EXPECT_TRUE(pool.Submit(holding));  // waits for a thread
        EXPECT_FALSE(pool.Submit(holding));
        EXPECT_FALSE(pool.Submit(holding));
        release.set_value();
        // Once a thread is free, the queue takes a job again.
        while (done.load() < 3) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(pool.Submit(holding));
    }
    EXPECT_EQ(done.load(), 4);
}

// Jobs one after another go to the thread idle last, not to each thread of the pool in turn: the
// others' stacks and caches are never touched. Each job is submitted a moment after the one before
// has ended, so its thread is idle again (a pool that takes turns uses all sixteen).
TEST(ThreadPool, JobsOneAfterAnotherKeepToFewThreads) {
    utils::ThreadPool pool(16);
    std::set<std::thread::id> used;
    for (int i = 0; i < 32; ++i) {
        std::promise<std::thread::id> ran;
        ASSERT_TRUE(pool.Submit([&] { ran.set_value(std::this_thread::get_id()); }));
        used.insert(ran.get_future().get());
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_LE(used.size(), 4u);
}

TEST(ThreadPool, ClosingEndsLongJobsAndRefusesNewOnes) {
    std::promise<void> started;
    bool refused = false;
    {
        utils::ThreadPool pool(1);
        ASSERT_TRUE(pool.Submit([&] {
            started.set_value();
            while (!pool.Closing()) {
                std::this_thread::sleep_for(1ms);
            }
            refused = !pool.Submit([] {});
        }));
        started.get_future().wait();
    }
    EXPECT_TRUE(refused);
}

}  // namespace
