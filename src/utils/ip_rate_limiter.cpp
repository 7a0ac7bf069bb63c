#include "utils/ip_rate_limiter.hpp"

namespace utils {

struct IpRateLimiter::AddressLock::Slot {
    std::mutex mu;
    int64_t users = 0;  // holders and waiters; guarded by the limiter's slotsMu_
};

IpRateLimiter::IpRateLimiter(int64_t count, int64_t minutes, MonotonicClock clock, std::string_view name,
                             size_t maxAddresses)
    : count_(count), minutes_(minutes), clock_(std::move(clock)), maxAddresses_(maxAddresses),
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
    erase(it);
    return true;
}

int64_t IpRateLimiter::AddIp(const std::string& ip) {
    std::scoped_lock lock(mu_);
    const auto now = clock_();
    purge(now);
    auto [it, added] = ips_.try_emplace(ip);
    ipInfo& info = it->second;
    if (added) {
        info.age = byAge_.insert(byAge_.end(), it);
    } else {
        byAge_.splice(byAge_.end(), byAge_, info.age);
    }
    info.count += 1;
    info.time = now;
    if (ips_.size() > maxAddresses_) {
        erase(byAge_.front());
    }
    return info.count;
}

int64_t IpRateLimiter::RetryAfterSeconds(const std::string& ip) {
    std::scoped_lock lock(mu_);
    const auto it = ips_.find(ip);
    if (it == ips_.end() || it->second.count < count_) {
        return 0;
    }
    const auto left = std::chrono::minutes(minutes_) - (clock_() - it->second.time);
    if (left <= std::chrono::steady_clock::duration::zero()) {
        return 0;
    }
    return std::chrono::ceil<std::chrono::seconds>(left).count();
}

size_t IpRateLimiter::Size() {
    std::scoped_lock lock(mu_);
    return ips_.size();
}

void IpRateLimiter::purge(std::chrono::steady_clock::time_point now) {
    while (!byAge_.empty() && now - byAge_.front()->second.time >= std::chrono::minutes(minutes_)) {
        erase(byAge_.front());
    }
}

void IpRateLimiter::erase(IpMap::iterator it) {
    byAge_.erase(it->second.age);
    ips_.erase(it);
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
