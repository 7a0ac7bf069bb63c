/*
 * Two running byte totals coordinate the caller and one hashing thread: Update copies input into
 * the ring and raises fed_, run hashes it and raises hashed_, and the difference is what still
 * waits. The totals and flags change only under mu_, while copying and hashing happen outside it.
 * One condition variable serves both directions, so each wait tests its own condition.
 */
#include "cli/background_digest.hpp"

#include <algorithm>
#include <cstring>

namespace cli {

BackgroundDigest::BackgroundDigest() : ring_(kRingSize), thread_([this] { run(); }) {}

BackgroundDigest::~BackgroundDigest() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void BackgroundDigest::Update(const char* data, size_t size) {
    while (size > 0) {
        uint64_t at = 0;
        size_t room = 0;
        {
            std::unique_lock lock(mu_);
            changed_.wait(lock, [&] { return fed_ - hashed_ < kRingSize; });
            at = fed_;
            room = kRingSize - static_cast<size_t>(fed_ - hashed_);
        }
        // The free part of the ring is the writer's alone until fed_ moves past it.
        const size_t offset = static_cast<size_t>(at % kRingSize);
        // The copy also stops at the ring's end: with an empty ring at offset 7 MiB, 3 MiB of
        // input goes in as 1 MiB here and 2 MiB from offset 0 on the next pass.
        const size_t n = std::min({size, room, kRingSize - offset});
        std::memcpy(ring_.data() + offset, data, n);
        bool wake = false;
        {
            std::lock_guard lock(mu_);
            fed_ += n;
            wake = fed_ - hashed_ >= kBatch;
        }
        if (wake) {
            changed_.notify_all();
        }
        data += n;
        size -= n;
    }
}

void BackgroundDigest::waitUntilHashed(std::unique_lock<std::mutex>& lock) {
    flush_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return hashed_ == fed_; });
    flush_ = false;
}

void BackgroundDigest::Restart() {
    std::unique_lock lock(mu_);
    waitUntilHashed(lock);
    sha_ = utils::Sha256();
}

std::string BackgroundDigest::HexDigest() {
    std::unique_lock lock(mu_);
    waitUntilHashed(lock);
    return sha_.HexDigest();
}

void BackgroundDigest::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        changed_.wait(
            lock, [&] { return stop_ || fed_ - hashed_ >= kBatch || (flush_ && fed_ > hashed_); });
        if (fed_ == hashed_) {
            return;  // stopped, with nothing left
        }
        const size_t offset = static_cast<size_t>(hashed_ % kRingSize);
        const size_t n = std::min(static_cast<size_t>(fed_ - hashed_), kRingSize - offset);
        // Hashing runs unlocked so Update can go on copying; the writer cannot reuse these bytes
        // until hashed_ moves past them.
        lock.unlock();
        sha_.Update(ring_.data() + offset, n);
        lock.lock();
        hashed_ += n;
        changed_.notify_all();
    }
}

}  // namespace cli
