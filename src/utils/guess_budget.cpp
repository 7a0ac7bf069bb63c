#include "utils/guess_budget.hpp"

#include <algorithm>

namespace utils {

GuessBudget::GuessBudget(MonotonicClock clock) : clock_(std::move(clock)) {
    seconds_.fill(-kSeconds);
}

std::chrono::milliseconds GuessBudget::Fail(int64_t budget) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
    int64_t recent = 0;
    {
        std::scoped_lock lock(mu_);
        const size_t slot = static_cast<size_t>(((now % kSeconds) + kSeconds) % kSeconds);
        if (seconds_[slot] != now) {
            seconds_[slot] = now;
            counts_[slot] = 0;
        }
        counts_[slot] += 1;
        for (size_t i = 0; i < counts_.size(); ++i) {
            if (now - seconds_[i] < kSeconds) {
                recent += counts_[i];
            }
        }
    }
    if (budget <= 0 || recent <= budget) {
        return std::chrono::milliseconds(0);
    }
    // The wait grows in step with the excess: nothing at the budget, the longest at twice the
    // budget.
    const double excess = static_cast<double>(std::min(recent - budget, budget));
    return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(kMaxWait.count()) *
                                                          excess / static_cast<double>(budget)));
}

}  // namespace utils
