/*
 * Counts failed guesses over a sliding minute, turns the excess over a budget into a delay, and
 * limits how many guesses are in progress. A caller takes a Seat, looks the guess up, and then
 * either drops the Seat, which frees it at once, or calls its Fail, which moves it from underWay_
 * to waitsEnd_ until the delay is over. Ended waits are cleared when TakeSeat or RetryAfterSeconds
 * next runs, so no timer is needed. The counts and the seats have separate mutexes, which are not
 * held together.
 */
#include "utils/guess_budget.hpp"

#include <algorithm>
#include <utility>

#include "utils/ip_rate_limiter.hpp"

namespace utils {

GuessBudget::GuessBudget(MonotonicClock clock, std::string name)
    : clock_(std::move(clock)), name_(std::move(name)) {
    // Puts every slot outside the window from second 0 on: 0 - (-60) is not below 60.
    seconds_.fill(-kSeconds);
}

std::chrono::milliseconds GuessBudget::shift(std::chrono::steady_clock::time_point at) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at -
                                                                 std::chrono::steady_clock::now());
}

std::chrono::milliseconds GuessBudget::Fail(int64_t budget) {
    const auto at = clock_();
    const int64_t recent =
        shared_
            ? shared_->CountRecent(name_, std::chrono::seconds(kSeconds), shift(at))
            : countLocally(
                  std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count());
    return waitFor(recent, budget);
}

std::optional<GuessBudget::SharedCount> GuessBudget::SharedCountOf() const {
    if (shared_ == nullptr) {
        return std::nullopt;
    }
    return SharedCount{name_, std::chrono::seconds(kSeconds)};
}

std::chrono::milliseconds GuessBudget::waitFor(int64_t recent, int64_t budget) {
    if (budget <= 0 || recent <= budget) {
        return std::chrono::milliseconds(0);
    }
    // The wait grows in step with the excess: nothing at the budget, the longest at twice the
    // budget.
    const double excess = static_cast<double>(std::min(recent - budget, budget));
    return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(kMaxWait.count()) *
                                                          excess / static_cast<double>(budget)));
}

int64_t GuessBudget::countLocally(int64_t now) {
    std::scoped_lock lock(mu_);
    // Adding kSeconds and taking the remainder again keeps the slot within 0 to 59 for a negative
    // second as well: -1 gives 59.
    const size_t slot = static_cast<size_t>(((now % kSeconds) + kSeconds) % kSeconds);
    // A slot comes round every 60 seconds, so second 125 finds in slot 5 what second 65 left there
    // and must clear it before counting.
    if (seconds_[slot] != now) {
        seconds_[slot] = now;
        counts_[slot] = 0;
    }
    counts_[slot] += 1;
    int64_t recent = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
        // Slots not used lately still hold old counts. At second 125, second 66 is counted and
        // second 65 no longer is.
        if (now - seconds_[i] < kSeconds) {
            recent += counts_[i];
        }
    }
    return recent;
}

std::optional<GuessBudget::Seat> GuessBudget::TakeSeat(bool counting) {
    {
        std::scoped_lock lock(seatsMu_);
        // Without this, failures whose wait is over would still take up seats.
        endWaits(clock_());
        if (underWay_ + static_cast<int64_t>(waitsEnd_.size()) < kMaxSeats) {
            underWay_ += 1;
            return Seat(this);
        }
    }
    // Runs after the lock is released, so the callback may use this object without deadlocking on
    // seatsMu_.
    if (counting && countRefusal_) {
        countRefusal_();
    }
    return std::nullopt;
}

int64_t GuessBudget::RetryAfterSeconds() {
    std::scoped_lock lock(seatsMu_);
    const auto now = clock_();
    endWaits(now);
    if (waitsEnd_.empty()) {
        return 1;  // every seat is a guess being looked up, a matter of milliseconds
    }
    // Rounded up because a retry after 1 second would come too early for a wait with 1.2 seconds
    // left.
    return std::max<int64_t>(
        1, std::chrono::ceil<std::chrono::seconds>(waitsEnd_.top() - now).count());
}

void GuessBudget::endWaits(std::chrono::steady_clock::time_point now) {
    while (!waitsEnd_.empty() && waitsEnd_.top() <= now) {
        waitsEnd_.pop();
    }
}

void GuessBudget::leaveSeat(std::chrono::steady_clock::time_point freeAt) {
    std::scoped_lock lock(seatsMu_);
    underWay_ -= 1;
    // A guess that was dropped or failed without a wait is already due, so its seat is free as
    // soon as underWay_ goes down.
    if (freeAt > clock_()) {
        waitsEnd_.push(freeAt);
    }
}

GuessBudget::Seat::Seat(Seat&& other) noexcept : owner_(other.owner_) {
    // Otherwise both destructors would give back the same seat and underWay_ would drop twice.
    other.owner_ = nullptr;
}

GuessBudget::Seat::~Seat() {
    if (owner_ != nullptr) {
        owner_->leaveSeat(owner_->clock_());
    }
}

std::chrono::milliseconds GuessBudget::Seat::Fail(int64_t budget) {
    // Taking the owner out leaves the destructor nothing to give back, as leaveSeat is called
    // below. It also means a Seat can fail only once: afterwards there is no owner to call.
    GuessBudget* owner = std::exchange(owner_, nullptr);
    const std::chrono::milliseconds wait = owner->Fail(budget);
    // The reply's wait starts as it is sent, moments from now.
    owner->leaveSeat(owner->clock_() + wait);
    return wait;
}

std::chrono::milliseconds GuessBudget::Seat::Fail(int64_t budget, int64_t recent) {
    GuessBudget* owner = std::exchange(owner_, nullptr);
    // Works out the wait alone; going through the owner's Fail would count the same failure twice.
    const std::chrono::milliseconds wait = waitFor(recent, budget);
    owner->leaveSeat(owner->clock_() + wait);
    return wait;
}

}  // namespace utils
