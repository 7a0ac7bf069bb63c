// Slows every failed guess once failures across all addresses pass a budget a minute, so guessing
// from many addresses at once gets slower for the guessers alone: only failures wait, and a caller
// that knows the answer is never held up by anyone else's failures.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace utils {

class SharedHits;

class GuessBudget {
public:
    using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

    // The longest wait, reached when failures run at twice the budget.
    static constexpr std::chrono::milliseconds kMaxWait{3000};

    // `name` is the row the failures are counted under when they are shared.
    explicit GuessBudget(
        MonotonicClock clock = [] { return std::chrono::steady_clock::now(); },
        std::string name = "guesses");

    // Counts failures together with every instance counting through `shared` (null: in this
    // process).
    void ShareThrough(SharedHits* shared) { shared_ = shared; }

    // Records one failure and answers how long its reply should wait. `budget` is the number of
    // failures a minute that pass without a wait; 0 or less turns the waits off (failures are still
    // counted).
    std::chrono::milliseconds Fail(int64_t budget);

private:
    static constexpr int64_t kSeconds = 60;

    int64_t countLocally(int64_t now);

    const MonotonicClock clock_;
    const std::string name_;
    SharedHits* shared_ = nullptr;
    std::mutex mu_;  // guards counts_ and seconds_
    // Failures per second of the last minute, in a ring indexed by the second.
    std::array<int64_t, kSeconds> counts_ = {};
    std::array<int64_t, kSeconds> seconds_ = {};  // which second each slot counts
};

}  // namespace utils
