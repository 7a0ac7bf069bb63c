// Counts events per client address and refuses an address for a while once it reaches a limit.
// Memory is bounded: an address is forgotten once its window has passed since its latest hit, and
// past a fixed number of addresses the one below the limit hit longest ago goes first. A block is
// never forgotten before it ends: when every address held is blocked, a new one is refused until
// the first block ends, so a flood of fresh addresses cannot buy a blocked one its freedom.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "utils/sender_hit.hpp"

namespace utils {

// Hits kept outside the process, so that instances serving one site count an address together.
// `shift` moves "now" (a test's own clock); it is zero in service.
class SharedHits {
public:
    struct Latest {
        int64_t count = 0;                // hits in the address's chain
        std::chrono::milliseconds age{};  // since its latest hit
    };
    virtual ~SharedHits() = default;

    // None when `limiter` holds no hits of the address.
    virtual std::optional<Latest> Read(const std::string& limiter, const std::string& ip,
                                       std::chrono::milliseconds shift) = 0;
    // Read of two addresses (of two limiters, say) at once; a store that can answers both in one
    // request.
    virtual std::pair<std::optional<Latest>, std::optional<Latest>> ReadTwo(
        const std::string& firstLimiter, const std::string& firstIp,
        const std::string& secondLimiter, const std::string& secondIp,
        std::chrono::milliseconds shift) {
        return {Read(firstLimiter, firstIp, shift), Read(secondLimiter, secondIp, shift)};
    }
    // Records a hit, a chain whose latest hit is `window` old or older starting again at 1; answers
    // the count afterwards.
    virtual int64_t Add(const std::string& limiter, const std::string& ip,
                        std::chrono::minutes window, std::chrono::milliseconds shift) = 0;
    // Records one hit of `name` (one count for all addresses) and answers its hits within the last
    // `window`, counted per second.
    virtual int64_t CountRecent(const std::string& name, std::chrono::seconds window,
                                std::chrono::milliseconds shift) = 0;
    // Waits until no other instance holds the address's lock and holds it until the handle goes.
    virtual std::shared_ptr<void> Lock(const std::string& limiter, const std::string& ip) = 0;
};

class IpRateLimiter {
public:
    using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

    // About 200 bytes each, so a flood of fresh addresses holds a limiter to a few MiB.
    static constexpr size_t kMaxAddresses = 10000;

    // `count` hits within a chain of hits less than `minutes` apart refuse an address until
    // `minutes` have passed since its latest hit. `name` keys its hits where they are shared.
    IpRateLimiter(
        int64_t count, int64_t minutes,
        MonotonicClock clock = [] { return std::chrono::steady_clock::now(); },
        std::string_view name = "unnamed", size_t maxAddresses = kMaxAddresses);
    IpRateLimiter(const IpRateLimiter&) = delete;
    IpRateLimiter& operator=(const IpRateLimiter&) = delete;
    ~IpRateLimiter();

    // True when the address may go on. Forgets the address once its block has run out.
    bool CheckIp(const std::string& ip);
    // CheckIp of `a` by `first`, then (when that lets it go on) of `b` by `second`: false when
    // either refuses. Limiters whose hits are kept in one shared place read both in one request.
    static bool CheckBoth(IpRateLimiter& first, const std::string& a, IpRateLimiter& second,
                          const std::string& b);
    // Records a hit; answers the address's count afterwards.
    int64_t AddIp(const std::string& ip);
    // Whole seconds, rounded up, until a refused address may go on again; 0 when it is not refused.
    int64_t RetryAfterSeconds(const std::string& ip);
    // The number of addresses remembered (here; none when the hits are shared).
    size_t Size();
    // From now on counts and address locks are kept in `shared` (not owned) instead of this
    // process.
    void ShareThrough(SharedHits* shared) { shared_ = shared; }
    // From now on `count` runs once for every refusal (the process's figures count them).
    void CountRefusalsWith(std::function<void()> count) { countRefusal_ = std::move(count); }
    // The sender's hit as a shared write checks and counts it; none when the hits are this
    // process's own.
    std::optional<SenderHit> SharedHitOf(const std::string& ip) const {
        if (shared_ == nullptr) {
            return std::nullopt;
        }
        return SenderHit{name_, ip, count_, std::chrono::minutes(minutes_), shift()};
    }
    // Counts a refusal that such a write made.
    void CountRefusal() const { countRefusal(); }

    // Holds the address's own lock while alive; it may be moved to and let go on another thread. A
    // caller that checks, decides and records a hit under it cannot be outrun by parallel requests
    // from the same address: they wait and then see the hit.
    class AddressLock {
    public:
        AddressLock(AddressLock&& other) noexcept;
        AddressLock& operator=(AddressLock&&) = delete;
        ~AddressLock();

    private:
        friend class IpRateLimiter;
        struct Slot;
        using Slots = std::map<std::string, std::unique_ptr<Slot>>;
        AddressLock(IpRateLimiter* owner, Slots::iterator entry);
        IpRateLimiter* owner_;  // none once moved from
        // The address's entry: letting go removes it by its place, with no search of the table.
        Slots::iterator entry_;
        std::shared_ptr<void>
            shared_;  // the other instances' side of the lock, when hits are shared
    };
    [[nodiscard]] AddressLock LockAddress(const std::string& ip);
    // The lock when nobody holds it, without waiting; none when somebody does (or when it is shared
    // with other instances, whose side can only be waited for). It may be let go on any thread.
    [[nodiscard]] std::optional<AddressLock> TryLockAddress(const std::string& ip);
    // Waits until nobody in this process holds the address, without taking it. A coroutine waits
    // here on a worker and then takes the lock with TryLockAddress on its own thread, so no
    // worker's way back ever has to carry a held lock (a pool whose every thread waits for that
    // lock could not hand it back).
    void WaitUntilFree(const std::string& ip);

private:
    struct ipInfo;
    // Hashed: a busy service holds a record for every sender of the last minutes, and each request
    // looks its sender up. Records stay where they are when the table grows, so open_ and blocked_
    // can point at them.
    using IpMap = std::unordered_map<std::string, ipInfo>;
    using IpRecord = IpMap::value_type;
    struct ipInfo {
        int64_t count = 0;
        std::chrono::steady_clock::time_point time = {};
        std::list<IpRecord*>::iterator place = {};  // in open_, or in blocked_ from count_ on
    };

    // Drops the records whose window has passed. Needs mu_.
    void purge(std::chrono::steady_clock::time_point now);
    void erase(IpRecord* record);
    // How much longer the address is refused here; none when it may go on. Needs mu_.
    std::optional<std::chrono::milliseconds> localRefusal(
        const std::string& ip, std::chrono::steady_clock::time_point now);
    // How far the limiter's clock runs ahead of the steady clock (zero but in tests).
    std::chrono::milliseconds shift() const;
    void countRefusal() const;
    // Whether shared hits refuse the address, and for how much longer.
    std::optional<std::chrono::milliseconds> sharedRefusal(const std::string& ip);
    // Whether `latest`, read from the shared hits, refuses its address.
    bool refusesShared(const std::optional<SharedHits::Latest>& latest) const;

    const std::string name_;
    const int64_t count_;
    const int64_t minutes_;
    const MonotonicClock clock_;
    const size_t maxAddresses_;
    std::function<void()> countRefusal_;

    std::mutex mu_;  // guards ips_, open_ and blocked_
    IpMap ips_;
    // The records below the limit and those at it, each latest hit last. Hits take the clock under
    // mu_, so the order is the order of times (and, for blocks, of their ends).
    std::list<IpRecord*> open_;
    std::list<IpRecord*> blocked_;

    std::mutex slotsMu_;  // guards slots_
    // One lock per address while someone holds or waits for it; removed when the last one lets go.
    AddressLock::Slots slots_;

    SharedHits* shared_ = nullptr;
};

}  // namespace utils
