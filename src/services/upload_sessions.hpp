// What the process keeps of open upload sessions beside their records: the locks that order the
// tasks writing to or ending a session, and the running digests of their in-order prefixes. The app
// owns one UploadSessions; instances over shared records each own theirs, and their locks meet in
// the records.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "models/records.hpp"
#include "storage/store.hpp"

namespace services {

// Locks per upload session. Uploads of one index of a session are serialised, so two of them cannot
// both insert a row; whatever ends a session (completion, cancellation, the abandoned-upload pass)
// holds the session exclusively, so it never runs beside a chunk write or another end of the same
// session. Different sessions, and different indexes of one session, never wait on each other.
// Where several instances share the records, each guard also holds the same lock across them
// (models::Records::HoldUploadSession).
class SessionLockTable {
public:
    SessionLockTable();
    ~SessionLockTable();  // where Entry is complete
    SessionLockTable(const SessionLockTable&) = delete;
    SessionLockTable& operator=(const SessionLockTable&) = delete;

    class Guard {
    public:
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&&) = delete;
        ~Guard();

    private:
        friend class SessionLockTable;
        Guard(SessionLockTable* owner, std::string uploadId, int64_t index, bool exclusive,
              models::Records& records);
        SessionLockTable* owner_;
        std::string uploadId_;
        int64_t index_;
        bool exclusive_;
        std::shared_ptr<void> acrossInstances_;
    };

    // Shared on the session, exclusive on one of its indexes: a chunk write.
    [[nodiscard]] Guard Chunk(std::string_view uploadId, int64_t index, models::Records& records);
    // Exclusive on the whole session: anything that joins, or removes the session.
    [[nodiscard]] Guard Session(std::string_view uploadId, models::Records& records);

private:
    struct Entry;
    Entry& acquire(const std::string& uploadId, int64_t index);
    void release(const std::string& uploadId, int64_t index);

    std::mutex mu_;  // guards entries_ and the use counts inside them
    std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;
};

// Running digests of open sessions' in-order prefixes: a chunk is
// fed once it is stored and recorded, if it is the next one of its session's prefix. A session
// whose prefix is lost (the process restarted, a chunk came out of order) is hashed from that point
// at its join instead. Callers hold the session's lock (SessionLockTable) around each call.
class PrefixDigests {
public:
    // Feeds chunk `index` through `feed` when it extends the session's prefix (a session starts
    // one at chunk 0); a chunk stored anew inside the prefix, or a feed that fails, drops it.
    void Add(std::string_view uploadId, int64_t index,
             const std::function<bool(utils::Sha256&)>& feed);
    // Hands the session's prefix over (empty when there is none) and forgets it.
    storage::PrefixDigest Take(std::string_view uploadId);

private:
    struct Entry {
        std::mutex mu;  // guards digest
        storage::PrefixDigest digest;
    };
    std::mutex mu_;  // guards entries_
    std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
};

// The locks and digests of one process's upload sessions, its locks held across instances through
// the records where several share them.
class UploadSessions {
public:
    explicit UploadSessions(models::Records& records) : records_(records) {}
    UploadSessions(const UploadSessions&) = delete;
    UploadSessions& operator=(const UploadSessions&) = delete;

    // Shared on the session, exclusive on one of its indexes: a chunk write.
    [[nodiscard]] SessionLockTable::Guard LockChunk(std::string_view uploadId, int64_t index) {
        return locks_.Chunk(uploadId, index, records_);
    }
    // Exclusive on the whole session: anything that joins, or removes the session.
    [[nodiscard]] SessionLockTable::Guard LockSession(std::string_view uploadId) {
        return locks_.Session(uploadId, records_);
    }
    PrefixDigests& Digests() { return digests_; }

    // What ending a session does with a final file that no share names.
    enum class FinalFile { kKeep, kRemoveUnshared };
    // Ends a session for good: its running digest, its chunks in the store and its rows go. The
    // caller holds the session's lock. Answers whether the rows went; rows left behind are removed
    // by a later cancellation or the abandoned-upload pass.
    bool End(storage::ContentStores& stores, const models::UploadChunk& head, FinalFile finalFile);

private:
    models::Records& records_;
    SessionLockTable locks_;
    PrefixDigests digests_;
};

}  // namespace services
