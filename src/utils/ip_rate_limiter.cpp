#include "utils/ip_rate_limiter.hpp"

#include <condition_variable>

namespace utils {

// Not a mutex: a lock handed on to work that completes on another thread is let go there.
struct IpRateLimiter::AddressLock::Slot {
    bool held = false;              // guarded by the limiter's slotsMu_, as is users
    int64_t users = 0;              // holders and waiters
    std::condition_variable freed;  // waiters wait here, on slotsMu_
};

IpRateLimiter::IpRateLimiter(int64_t count, int64_t minutes, MonotonicClock clock,
                             std::string_view name, size_t maxAddresses)
    : name_(name),
      count_(count),
      minutes_(minutes),
      clock_(std::move(clock)),
      maxAddresses_(maxAddresses) {}

IpRateLimiter::~IpRateLimiter() = default;

std::chrono::milliseconds IpRateLimiter::shift() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_() -
                                                                 std::chrono::steady_clock::now());
}

std::optional<std::chrono::milliseconds> IpRateLimiter::sharedRefusal(const std::string& ip) {
    const auto latest = shared_->Read(name_, ip, shift());
    const std::chrono::milliseconds window = std::chrono::minutes(minutes_);
    if (!latest || latest->count < count_ || latest->age >= window) {
        return std::nullopt;
    }
    return window - latest->age;
}

void IpRateLimiter::countRefusal() const {
    if (countRefusal_) {
        countRefusal_();
    }
}

bool IpRateLimiter::CheckIp(const std::string& ip) {
    if (shared_ != nullptr) {
        if (sharedRefusal(ip)) {
            countRefusal();
            return false;
        }
        return true;
    }
    std::scoped_lock lock(mu_);
    const auto it = ips_.find(ip);
    if (it == ips_.end() || it->second.count < count_) {
        return true;
    }
    if (clock_() - it->second.time < std::chrono::minutes(minutes_)) {
        countRefusal();
        return false;
    }
    erase(&*it);
    return true;
}

int64_t IpRateLimiter::AddIp(const std::string& ip) {
    if (shared_ != nullptr) {
        return shared_->Add(name_, ip, std::chrono::minutes(minutes_), shift());
    }
    std::scoped_lock lock(mu_);
    const auto now = clock_();
    purge(now);
    auto [it, added] = ips_.try_emplace(ip);
    ipInfo& info = it->second;
    if (added) {
        info.age = byAge_.insert(byAge_.end(), &*it);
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
    if (shared_ != nullptr) {
        const auto left = sharedRefusal(ip);
        return left ? std::chrono::ceil<std::chrono::seconds>(*left).count() : 0;
    }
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

void IpRateLimiter::erase(IpRecord* record) {
    byAge_.erase(record->second.age);
    ips_.erase(ips_.find(record->first));
}

IpRateLimiter::AddressLock IpRateLimiter::LockAddress(const std::string& ip) {
    AddressLock::Slots::iterator entry;
    {
        std::unique_lock lock(slotsMu_);
        entry = slots_.try_emplace(ip).first;
        if (!entry->second) {
            entry->second = std::make_unique<AddressLock::Slot>();
        }
        AddressLock::Slot* slot = entry->second.get();
        slot->users += 1;
        slot->freed.wait(lock, [&] { return !slot->held; });
        slot->held = true;
    }
    AddressLock held(this, entry);
    // Within this process the slot already serialises the address, so only one request of it at a
    // time waits for the other instances.
    if (shared_ != nullptr) {
        held.shared_ = shared_->Lock(name_, ip);
    }
    return held;
}

std::optional<IpRateLimiter::AddressLock> IpRateLimiter::TryLockAddress(const std::string& ip) {
    if (shared_ != nullptr) {
        return std::nullopt;  // the other instances' side can only be waited for
    }
    std::scoped_lock lock(slotsMu_);
    const auto entry = slots_.try_emplace(ip).first;
    auto& slot = entry->second;
    if (!slot) {
        slot = std::make_unique<AddressLock::Slot>();
    } else if (slot->held) {
        return std::nullopt;
    }
    slot->users += 1;
    slot->held = true;
    return AddressLock(this, entry);
}

void IpRateLimiter::WaitUntilFree(const std::string& ip) {
    std::unique_lock lock(slotsMu_);
    const auto found = slots_.find(ip);
    if (found == slots_.end()) {
        return;
    }
    AddressLock::Slot* slot = found->second.get();
    slot->users += 1;  // keeps the slot while this waits
    slot->freed.wait(lock, [&] { return !slot->held; });
    if (--slot->users == 0) {
        slots_.erase(found);
    }
}

IpRateLimiter::AddressLock::AddressLock(IpRateLimiter* owner, Slots::iterator entry)
    : owner_(owner), entry_(entry) {}

IpRateLimiter::AddressLock::AddressLock(AddressLock&& other) noexcept
    : owner_(other.owner_), entry_(other.entry_), shared_(std::move(other.shared_)) {
    other.owner_ = nullptr;
}

IpRateLimiter::AddressLock::~AddressLock() {
    if (owner_ == nullptr) {
        return;
    }
    shared_.reset();  // the other instances' side first, then this process's
    std::scoped_lock lock(owner_->slotsMu_);
    Slot& slot = *entry_->second;
    slot.held = false;
    if (--slot.users == 0) {
        owner_->slots_.erase(entry_);
    } else {
        // Every waiter looks: one that only waits for the address to be free takes nothing, so
        // waking one alone could leave a waiter that would take it asleep.
        slot.freed.notify_all();
    }
}

}  // namespace utils
