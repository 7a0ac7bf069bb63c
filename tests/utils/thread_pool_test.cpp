#include "utils/thread_pool.hpp"

#include <atomic>
#include <chrono>
#include <future>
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
