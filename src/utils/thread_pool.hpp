// A fixed number of threads that run queued jobs in the order they came. Whoever owns the pool
// decides how long a job may take; going away, the pool lets every queued job run, then joins its
// threads, so no job outlives what it uses.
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
    void work();

    std::mutex mu_;  // guards jobs_, closing_ and busy_
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool closing_ = false;
    size_t busy_ = 0;  // threads running a job
    const size_t threadCount_;
    const size_t maxWaiting_;
    std::vector<std::thread> threads_;
};

}  // namespace utils
