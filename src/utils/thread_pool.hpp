// A fixed number of threads that run queued jobs in the order they came. Whoever owns the pool
// decides how long a job may take; going away, the pool lets every queued job run, then joins its
// threads, so no job outlives what it uses. A job goes to the thread that became idle last, so
// jobs that come one after another keep to one or two threads, whose stacks and caches are
// already in memory, instead of touching every thread of the pool in turn.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace utils {

class ThreadPool {
public:
    // At most `maxWaiting` jobs wait for a thread; Submit refuses more.
    explicit ThreadPool(size_t threads, size_t maxWaiting = SIZE_MAX);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues the job; false once the pool is closing or its queue is full, when the job is dropped
    // unrun.
    bool Submit(std::function<void()> job);
    // True once the pool is going away: long jobs should end early.
    bool Closing();

private:
    // A thread waiting for a job, which Submit hands it directly.
    struct Idle {
        std::condition_variable wake;
        std::function<void()> job;
        bool handed = false;
    };
    void work();

    std::mutex mu_;  // guards jobs_, idle_, closing_ and busy_
    std::deque<std::function<void()>> jobs_;
    std::vector<Idle*> idle_;  // the last one to become idle on top
    bool closing_ = false;
    size_t busy_ = 0;  // threads running a job, or handed one
    const size_t threadCount_;
    const size_t maxWaiting_;
    std::vector<std::thread> threads_;
};

}  // namespace utils
