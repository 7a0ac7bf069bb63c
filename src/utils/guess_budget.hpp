// Slows every failed guess once failures across all addresses pass a budget a minute, so guessing
// from many addresses at once gets slower for the guessers alone: only failures wait, and a caller
// that knows the answer is never held up by anyone else's failures.
//
// A wait alone bounds how long a guesser waits, not how often it guesses: with enough connections
// it guesses on all of them at once. So every guess holds a seat while it is looked up, a failure
// keeps it through its wait, and past kMaxSeats a guess is refused at once, before it is looked up
// (so the refusal says nothing about the guess). Failures then run at most kMaxSeats a wait.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <vector>

namespace utils {

class SharedHits;

class GuessBudget {
public:
    using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

    // The longest wait, reached when failures run at twice the budget.
    static constexpr std::chrono::milliseconds kMaxWait{3000};
    // Guesses under way and failures waiting, at once, in this process: at the longest wait about
    // twenty failures a second, and far more than a busy site's right guesses in flight at once.
    static constexpr int64_t kMaxSeats = 64;

    // `name` is the row the failures are counted under when they are shared.
    explicit GuessBudget(
        MonotonicClock clock = [] { return std::chrono::steady_clock::now(); },
        std::string name = "guesses");

    // Counts failures together with every instance counting through `shared` (null: in this
    // process).
    void ShareThrough(SharedHits* shared) { shared_ = shared; }
    // From now on `count` runs once for every guess refused a seat (the process's figures).
    void CountRefusalsWith(std::function<void()> count) { countRefusal_ = std::move(count); }

    // Records one failure and answers how long its reply should wait. `budget` is the number of
    // failures a minute that pass without a wait; 0 or less turns the waits off (failures are still
    // counted).
    std::chrono::milliseconds Fail(int64_t budget);

    // Where failures are shared, what a statement that counts one itself needs: the row they are
    // counted under (as SharedHits::CountRecent counts) and the window. None when they are counted
    // in this process.
    struct SharedCount {
        std::string name = {};
        std::chrono::seconds window{};
    };
    std::optional<SharedCount> SharedCountOf() const;

    // A guess's place among those under way; letting it go frees it at once.
    class Seat {
    public:
        Seat(Seat&& other) noexcept;
        Seat& operator=(Seat&&) = delete;
        ~Seat();
        // Records the guess as failed, as Fail does; the seat stays taken until its wait ends.
        std::chrono::milliseconds Fail(int64_t budget);
        // The same for a failure another statement already counted (SharedCountOf), `recent`
        // being the failures it found within the window, this one included.
        std::chrono::milliseconds Fail(int64_t budget, int64_t recent);

    private:
        friend class GuessBudget;
        explicit Seat(GuessBudget* owner) : owner_(owner) {}
        GuessBudget* owner_;  // none once moved from or failed
    };
    // A seat for one guess; none when all are taken, and the guess is to be refused. A caller that
    // leaves the refusal to a later try (one that sees more first) asks without `counting` it.
    [[nodiscard]] std::optional<Seat> TakeSeat(bool counting = true);
    // Whole seconds, rounded up and at least one, until the first waiting failure frees its seat.
    int64_t RetryAfterSeconds();

private:
    static constexpr int64_t kSeconds = 60;

    int64_t countLocally(int64_t now);
    // How long a failure's reply waits when `recent` failures fell within the last minute.
    static std::chrono::milliseconds waitFor(int64_t recent, int64_t budget);
    // How far the clock runs ahead of the steady clock (zero but in tests).
    std::chrono::milliseconds shift(std::chrono::steady_clock::time_point at) const;
    // Drops the waits that have ended. Needs seatsMu_.
    void endWaits(std::chrono::steady_clock::time_point now);
    void leaveSeat(std::chrono::steady_clock::time_point freeAt);

    const MonotonicClock clock_;
    const std::string name_;
    SharedHits* shared_ = nullptr;
    std::function<void()> countRefusal_;
    std::mutex mu_;  // guards counts_ and seconds_
    // Failures per second of the last minute, in a ring indexed by the second.
    std::array<int64_t, kSeconds> counts_ = {};
    std::array<int64_t, kSeconds> seconds_ = {};  // which second each slot counts

    std::mutex seatsMu_;  // guards underWay_ and waitsEnd_
    int64_t underWay_ = 0;
    // When each waiting failure's seat frees, the first on top.
    std::priority_queue<std::chrono::steady_clock::time_point,
                        std::vector<std::chrono::steady_clock::time_point>, std::greater<>>
        waitsEnd_;
};

}  // namespace utils
