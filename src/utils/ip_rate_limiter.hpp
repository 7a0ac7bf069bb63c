// Counts events per client address and refuses an address for a while once it reaches a limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ops/metrics.hpp"

namespace utils {

class IpRateLimiter {
public:
    using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

    // `count` hits refuse an address until `minutes` have passed since its latest hit. Refusals are counted
    // in the process's figures under `name`.
    IpRateLimiter(int64_t count, int64_t minutes,
                  MonotonicClock clock = [] { return std::chrono::steady_clock::now(); },
                  std::string_view name = "unnamed");
    IpRateLimiter(const IpRateLimiter&) = delete;
    IpRateLimiter& operator=(const IpRateLimiter&) = delete;
    ~IpRateLimiter();

    // True when the address may go on. Forgets the address once its block has run out.
    bool CheckIp(const std::string& ip);
    // Records a hit; answers the address's count afterwards.
    int64_t AddIp(const std::string& ip);

    // Holds the address's own lock while alive. A caller that checks, decides and records a hit under it
    // cannot be outrun by parallel requests from the same address: they wait and then see the hit.
    class AddressLock {
    public:
        AddressLock(AddressLock&& other) noexcept;
        AddressLock& operator=(AddressLock&&) = delete;
        ~AddressLock();

    private:
        friend class IpRateLimiter;
        struct Slot;
        AddressLock(IpRateLimiter* owner, std::string ip, Slot* slot);
        IpRateLimiter* owner_;
        std::string ip_;
        Slot* slot_;
    };
    [[nodiscard]] AddressLock LockAddress(const std::string& ip);

private:
    struct ipInfo {
        int64_t count = 0;
        std::chrono::steady_clock::time_point time = {};
    };

    const int64_t count_;
    const int64_t minutes_;
    const MonotonicClock clock_;
    ops::Counter& refusals_;

    std::mutex mu_;  // guards ips_
    std::map<std::string, ipInfo> ips_;

    std::mutex slotsMu_;  // guards slots_
    // One lock per address while someone holds or waits for it; removed when the last one lets go.
    std::map<std::string, std::unique_ptr<AddressLock::Slot>> slots_;
};

}  // namespace utils
