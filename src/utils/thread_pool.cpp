#include "utils/thread_pool.hpp"

#include <utility>

namespace utils {

ThreadPool::ThreadPool(size_t threads, size_t maxWaiting)
    : threadCount_(threads), maxWaiting_(maxWaiting) {
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { work(); });
    }
}

ThreadPool::~ThreadPool() {
    {
        std::scoped_lock lock(mu_);
        closing_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

bool ThreadPool::Submit(std::function<void()> job) {
    {
        std::scoped_lock lock(mu_);
        // Past the threads, a job waits for one.
        const size_t wanted = jobs_.size() + busy_;
        const size_t waiting = wanted > threadCount_ ? wanted - threadCount_ : 0;
        if (closing_ || waiting >= maxWaiting_) {
            return false;
        }
        jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
}

bool ThreadPool::Closing() {
    std::scoped_lock lock(mu_);
    return closing_;
}

void ThreadPool::work() {
    for (bool ran = false;; ran = true) {
        std::function<void()> job;
        {
            std::unique_lock lock(mu_);
            if (ran) {
                --busy_;
            }
            ready_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
            if (jobs_.empty()) {
                return;  // closing, and nothing left to run
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
            ++busy_;
        }
        job();
    }
}

}  // namespace utils
