// The rate limiters' hits and address locks in PostgreSQL, shared by every instance over one
// database: one UNLOGGED table (losing it in a crash only forgets recent hits) and advisory locks.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "utils/awaitable.hpp"
#include "utils/ip_rate_limiter.hpp"
#include "utils/result.hpp"

namespace models {

class PgDb;

class PgSharedHits final : public utils::SharedHits {
public:
    // The advisory lock space of the limiters' address locks, and an address's key in it.
    static constexpr int32_t kAddressLocks = 0x716c;
    static std::string AddressLockKey(const std::string& limiter, const std::string& ip) {
        return limiter + "/" + ip;
    }

    // Creates the table when it is missing.
    static utils::Result<std::unique_ptr<PgSharedHits>> Open(PgDb& db);

    std::optional<Latest> Read(const std::string& limiter, const std::string& ip,
                               std::chrono::milliseconds shift) override;
    std::pair<std::optional<Latest>, std::optional<Latest>> ReadTwo(
        const std::string& firstLimiter, const std::string& firstIp,
        const std::string& secondLimiter, const std::string& secondIp,
        std::chrono::milliseconds shift) override;
    int64_t Add(const std::string& limiter, const std::string& ip, std::chrono::minutes window,
                std::chrono::milliseconds shift) override;
    int64_t CountRecent(const std::string& name, std::chrono::seconds window,
                        std::chrono::milliseconds shift) override;
    std::shared_ptr<void> Lock(const std::string& limiter, const std::string& ip) override;
    // Says that a hit of `limiter` was counted by another statement (one that stored a share), so
    // its run-out rows are dropped as after Add; awaited, so an I/O thread holds no wait for it.
    utils::Awaitable<void> Counted(const std::string& limiter, std::chrono::minutes window,
                                   std::chrono::milliseconds shift);
    // For a statement that counts hits of `what` and drops the run-out ones itself: true at most
    // once every kPurgeInterval, as the hits counted here purge.
    bool PurgeDue(const std::string& what) { return purgeDue(what); }

private:
    explicit PgSharedHits(PgDb& db) : db_(db) {}
    // True at most once every kPurgeInterval for each limiter: then its rows whose latest hit is
    // older than its window are dropped. Each purge reads all of the limiter's rows, so it runs
    // by the clock, not by the number of hits: under load that would be many times a second.
    bool purgeDue(const std::string& limiter);
    // Now and then (purgeDue), drops the rows of `limiter` whose latest hit is older than `age`.
    void purgeNowAndLater(const std::string& limiter, std::chrono::milliseconds age,
                          std::chrono::milliseconds shift);

    PgDb& db_;
    std::mutex purgedMu_;
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> purged_;
};

}  // namespace models
