// The rate limiters' hits and address locks in PostgreSQL, shared by every instance over one
// database: one UNLOGGED table (losing it in a crash only forgets recent hits) and advisory locks.
#pragma once

#include <atomic>
#include <memory>
#include <string>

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
    // its run-out chains are dropped as after Add.
    void Counted(const std::string& limiter, std::chrono::minutes window,
                 std::chrono::milliseconds shift) {
        purgeNowAndLater(limiter, window, shift);
    }
    // For a statement that counts hits and drops the run-out ones itself: true once every
    // kPurgeEvery calls, as the hits counted here purge.
    bool PurgeDue();

private:
    explicit PgSharedHits(PgDb& db) : db_(db) {}
    // Every kPurgeEvery calls, drops the rows of `limiter` whose latest hit is older than `age`.
    void purgeNowAndLater(const std::string& limiter, std::chrono::milliseconds age,
                          std::chrono::milliseconds shift);

    PgDb& db_;
    std::atomic<uint64_t> adds_{0};
};

}  // namespace models
