// The records in PostgreSQL, for several instances sharing one database: the same tables and
// meanings as in SQLite, every statement in PostgreSQL's spelling.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "models/records.hpp"
#include "utils/result.hpp"

namespace models {

class PgDb;
class PgFileCodesRepo;
class PgUploadChunkRepo;
class PgKeyValueRepo;
class PgSharedHits;
class PgChannelWatch;

// A database URI without the pool_size parameter, and the connections it asks each instance to keep
// open at most (48 without one).
struct PoolSizedUri {
    std::string uri;
    size_t size;
};
utils::Result<PoolSizedUri> SplitPoolSize(const std::string& uri);

class PgRecords final : public Records {
public:
    // Connects to `uri` (a libpq connection URI, with pool_size=N among its parameters to keep up
    // to N connections open) and creates or completes the tables; the server's words when either
    // fails.
    static utils::Result<std::unique_ptr<PgRecords>> Open(const std::string& uri);
    ~PgRecords() override;
    PgRecords(const PgRecords&) = delete;
    PgRecords& operator=(const PgRecords&) = delete;

    FileCodesRepo& Shares() override;
    UploadChunkRepo& Chunks() override;
    KeyValueRepo& KeyValues() override;
    std::optional<std::string> Probe(std::chrono::milliseconds wait) override;
    // The server keeps its own files whole.
    std::optional<utils::Error> Checkpoint() override { return std::nullopt; }
    utils::SharedHits* LimiterHits() override;
    // Under pg_try_advisory_xact_lock, held on a connection of its own while the pass runs.
    bool RunAlone(const std::string& name, const std::function<void()>& pass) override;
    bool SharedByInstances() const override { return true; }
    // Advisory locks inside a transaction on a connection of their own, so an instance that dies
    // lets go.
    std::shared_ptr<void> HoldUploadSession(std::string_view uploadId,
                                            std::optional<int64_t> index) override;
    // LISTENs on a channel named after the schema the records live in; a stored row NOTIFYs it.
    void WatchKeyValues(std::function<void(const std::string& key)> changed) override;
    PgDb& Db() { return *db_; }

private:
    PgRecords(std::string uri, std::string channel, std::unique_ptr<PgDb> db,
              std::unique_ptr<PgSharedHits> hits);

    const std::string uri_;
    const std::string channel_;  // where stored keyvalue rows are announced

    std::unique_ptr<PgDb> db_;
    std::unique_ptr<PgFileCodesRepo> shares_;
    std::unique_ptr<PgUploadChunkRepo> chunks_;
    std::unique_ptr<PgKeyValueRepo> keyValues_;
    std::unique_ptr<PgSharedHits> hits_;
    std::unique_ptr<PgChannelWatch> watch_;
};

}  // namespace models
