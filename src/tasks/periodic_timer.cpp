/*
 * One thread sleeps until the next grid point or a stop, and runs the job with the lock released.
 */
#include "tasks/periodic_timer.hpp"

#include <utility>

namespace tasks {

using SteadyClock = std::chrono::steady_clock;

PeriodicTimer::PeriodicTimer(SteadyClock::duration period, std::function<void()> job)
    : period_(period), job_(std::move(job)), thread_([this] { run(); }) {}

PeriodicTimer::~PeriodicTimer() {
    {
        // Without the lock, the wake-up could fall between the thread's check of the flag and its
        // sleep, and the join would last until the next firing.
        std::scoped_lock lock(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void PeriodicTimer::run() {
    SteadyClock::time_point next = SteadyClock::now() + period_;
    bool missed = false;
    while (true) {
        {
            std::unique_lock lock(mu_);
            if (!missed) {
                wake_.wait_until(lock, next, [this] { return stop_; });
            }
            if (stop_) {
                return;
            }
        }
        if (!missed) {
            next += period_;
        }
        missed = false;
        job_();
        const SteadyClock::time_point now = SteadyClock::now();
        if (now >= next) {
            // Firings fell due while the job ran: keep one, drop the rest, stay on the grid.
            missed = true;
            // With a period of 10 from 0, a job running from 10 to 35 moves next from 20 to 40:
            // the kept firing runs at 35, the following one at 40.
            while (next <= now) {
                next += period_;
            }
        }
    }
}

}  // namespace tasks
