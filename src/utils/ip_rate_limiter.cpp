#include "utils/ip_rate_limiter.hpp"

namespace utils {

struct IpRateLimiter::AddressLock::Slot {
    std::mutex mu;
    int64_t users = 0;  // holders and waiters; guarded by the limiter's slotsMu_
};

IpRateLimiter::IpRateLimiter(int64_t count, int64_t minutes, MonotonicClock clock, std::string_view name)
    : count_(count), minutes_(minutes), clock_(std::move(clock)),
      refusals_(ops::Metrics().limiterRefusals.With(name)) {}

IpRateLimiter::~IpRateLimiter() = default;

bool IpRateLimiter::CheckIp(const std::string& ip) {
    std::scoped_lock lock(mu_);
    const auto it = ips_.find(ip);
    if (it == ips_.end() || it->second.count < count_) {
        return true;
    }
    if (clock_() - it->second.time < std::chrono::minutes(minutes_)) {
        refusals_.Add();
        return false;
    }
    ips_.erase(it);
    return true;
}

int64_t IpRateLimiter::AddIp(const std::string& ip) {
    std::scoped_lock lock(mu_);
    ipInfo& info = ips_[ip];
    info.count += 1;
    info.time = clock_();
    return info.count;
}

IpRateLimiter::AddressLock IpRateLimiter::LockAddress(const std::string& ip) {
    AddressLock::Slot* slot = nullptr;
    {
        std::scoped_lock lock(slotsMu_);
        auto& entry = slots_[ip];
        if (!entry) {
            entry = std::make_unique<AddressLock::Slot>();
        }
        entry->users += 1;
        slot = entry.get();
    }
    slot->mu.lock();
    return AddressLock(this, ip, slot);
}

IpRateLimiter::AddressLock::AddressLock(IpRateLimiter* owner, std::string ip, Slot* slot)
    : owner_(owner), ip_(std::move(ip)), slot_(slot) {}

IpRateLimiter::AddressLock::AddressLock(AddressLock&& other) noexcept
    : owner_(other.owner_), ip_(std::move(other.ip_)), slot_(other.slot_) {
    other.slot_ = nullptr;
}

IpRateLimiter::AddressLock::~AddressLock() {
    if (slot_ == nullptr) {
        return;
    }
    slot_->mu.unlock();
    std::scoped_lock lock(owner_->slotsMu_);
    if (--slot_->users == 0) {
        owner_->slots_.erase(ip_);
    }
}

}  // namespace utils
