/*
 * Runs jobs on a fixed set of threads, each looping in work(). Submit gives a job straight to an
 * idle thread, or queues it in jobs_ when none is idle. The destructor sets closing_ and wakes the
 * idle threads; busy ones empty the queue before they leave.
 */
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
        for (Idle* idle : idle_) {
            idle->wake.notify_one();
        }
    }
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

bool ThreadPool::Submit(std::function<void()> job) {
    std::scoped_lock lock(mu_);
    // Past the threads, a job waits for one.
    const size_t wanted = jobs_.size() + busy_;
    // With 4 threads, 4 busy and 3 queued, 3 jobs wait: a limit of 3 refuses the next, 4 takes it.
    const size_t waiting = wanted > threadCount_ ? wanted - threadCount_ : 0;
    if (closing_ || waiting >= maxWaiting_) {
        return false;
    }
    if (idle_.empty()) {
        jobs_.push_back(std::move(job));
        return true;
    }
    Idle* idle = idle_.back();
    idle_.pop_back();
    idle->job = std::move(job);
    idle->handed = true;
    ++busy_;
    // Notified under the lock because the Idle lives on the worker's stack and is gone once work()
    // moves on.
    idle->wake.notify_one();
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
            if (!jobs_.empty()) {
                job = std::move(jobs_.front());
                jobs_.pop_front();
                ++busy_;
            } else if (closing_) {
                return;  // closing, and nothing left to run
            } else {
                Idle me;
                idle_.push_back(&me);
                me.wake.wait(lock, [&] { return me.handed || closing_; });
                // A job handed over before closing still runs; otherwise the pointer must leave
                // idle_ before `me` is destroyed.
                if (!me.handed) {
                    std::erase(idle_, &me);
                    return;
                }
                job = std::move(me.job);
            }
        }
        job();
    }
}

}  // namespace utils
