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

// Defined here because destroying slots_ needs the complete Slot type.
IpRateLimiter::~IpRateLimiter() = default;

std::chrono::milliseconds IpRateLimiter::shift() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_() -
                                                                 std::chrono::steady_clock::now());
}

std::optional<std::chrono::milliseconds> IpRateLimiter::sharedRefusal(const std::string& ip) {
    const auto latest = shared_->Read(name_, ip, shift());
    if (!refusesShared(latest)) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(std::chrono::minutes(minutes_)) - latest->age;
}

bool IpRateLimiter::refusesShared(const std::optional<SharedHits::Latest>& latest) const {
    return latest && latest->count >= count_ && latest->age < std::chrono::minutes(minutes_);
}

bool IpRateLimiter::CheckBoth(IpRateLimiter& first, const std::string& a, IpRateLimiter& second,
                              const std::string& b) {
    if (first.shared_ == nullptr || first.shared_ != second.shared_ ||
        first.shift() != second.shift()) {
        return first.CheckIp(a) && second.CheckIp(b);
    }
    const auto [latestA, latestB] =
        first.shared_->ReadTwo(first.name_, a, second.name_, b, first.shift());
    if (first.refusesShared(latestA)) {
        first.countRefusal();
        return false;
    }
    if (second.refusesShared(latestB)) {
        second.countRefusal();
        return false;
    }
    return true;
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
    if (localRefusal(ip, clock_())) {
        countRefusal();
        return false;
    }
    return true;
}

int64_t IpRateLimiter::AddIp(const std::string& ip) {
    if (shared_ != nullptr) {
        return shared_->Add(name_, ip, std::chrono::minutes(minutes_), shift());
    }
    std::scoped_lock lock(mu_);
    const auto now = clock_();
    purge(now);
    auto found = ips_.find(ip);
    const bool added = found == ips_.end();
    if (added) {
        if (ips_.size() >= maxAddresses_) {
            if (open_.empty()) {
                // Every record is a block still running: none goes early, and this address is
                // refused as if blocked until room frees.
                return count_;
            }
            erase(open_.front());
        }
        found = ips_.try_emplace(ip).first;
        found->second.place = open_.insert(open_.end(), &*found);
    }
    ipInfo& info = found->second;
    std::list<IpRecord*>& from = !added && info.count >= count_ ? blocked_ : open_;
    info.count += 1;
    info.time = now;
    std::list<IpRecord*>& to = info.count >= count_ ? blocked_ : open_;
    to.splice(to.end(), from, info.place);
    return info.count;
}

int64_t IpRateLimiter::RetryAfterSeconds(const std::string& ip) {
    std::optional<std::chrono::milliseconds> left;
    if (shared_ != nullptr) {
        left = sharedRefusal(ip);
    } else {
        std::scoped_lock lock(mu_);
        left = localRefusal(ip, clock_());
    }
    return left ? std::chrono::ceil<std::chrono::seconds>(*left).count() : 0;
}

std::optional<std::chrono::milliseconds> IpRateLimiter::localRefusal(
    const std::string& ip, std::chrono::steady_clock::time_point now) {
    purge(now);
    const std::chrono::steady_clock::duration window = std::chrono::minutes(minutes_);
    const auto it = ips_.find(ip);
    if (it != ips_.end()) {
        if (it->second.count < count_) {
            return std::nullopt;
        }
        return std::chrono::ceil<std::chrono::milliseconds>(window - (now - it->second.time));
    }
    if (ips_.size() < maxAddresses_ || !open_.empty()) {
        return std::nullopt;
    }
    // Full of running blocks: a new address waits for the first of them to end.
    return std::chrono::ceil<std::chrono::milliseconds>(window -
                                                        (now - blocked_.front()->second.time));
}

size_t IpRateLimiter::Size() {
    std::scoped_lock lock(mu_);
    return ips_.size();
}

void IpRateLimiter::purge(std::chrono::steady_clock::time_point now) {
    for (std::list<IpRecord*>* list : {&open_, &blocked_}) {
        while (!list->empty() &&
               now - list->front()->second.time >= std::chrono::minutes(minutes_)) {
            erase(list->front());
        }
    }
}

void IpRateLimiter::erase(IpRecord* record) {
    (record->second.count >= count_ ? blocked_ : open_).erase(record->second.place);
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
