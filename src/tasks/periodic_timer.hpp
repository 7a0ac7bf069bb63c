// Runs a job on a thread of its own once per period until destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tasks {

// Firings follow a fixed grid from the start. A job that outlasts its period is never overlapped:
// at most one missed firing is kept (the job runs again at once when it ends) and the rest are
// dropped.
class PeriodicTimer {
public:
    PeriodicTimer(std::chrono::steady_clock::duration period, std::function<void()> job);
    ~PeriodicTimer();  // waits for a running job, then stops
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;

private:
    void run();

    const std::chrono::steady_clock::duration period_;
    const std::function<void()> job_;
    std::mutex mu_;  // guards stop_
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;  // last, so it starts after everything it reads
};

}  // namespace tasks
