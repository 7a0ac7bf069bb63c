#include "services/upload_sessions.hpp"

#include <limits>
#include <optional>
#include <utility>

namespace services {

namespace {

// Marks a guard that holds the whole session rather than one index.
constexpr int64_t kNoIndex = std::numeric_limits<int64_t>::min();

}  // namespace

// ---- session locks ----

struct SessionLockTable::Entry {
    struct IndexSlot {
        std::mutex mu;
        int64_t users = 0;
    };
    std::shared_mutex session;
    int64_t users = 0;
    std::map<int64_t, std::unique_ptr<IndexSlot>> indexes;
};

SessionLockTable::SessionLockTable() = default;
SessionLockTable::~SessionLockTable() = default;

SessionLockTable::Entry& SessionLockTable::acquire(const std::string& uploadId, int64_t index) {
    std::scoped_lock lock(mu_);
    auto& entry = entries_[uploadId];
    if (!entry) {
        entry = std::make_unique<Entry>();
    }
    ++entry->users;
    if (index != kNoIndex) {
        auto& slot = entry->indexes[index];
        if (!slot) {
            slot = std::make_unique<Entry::IndexSlot>();
        }
        ++slot->users;
    }
    return *entry;
}

void SessionLockTable::release(const std::string& uploadId, int64_t index) {
    std::scoped_lock lock(mu_);
    auto it = entries_.find(uploadId);
    if (index != kNoIndex) {
        auto slot = it->second->indexes.find(index);
        if (--slot->second->users == 0) {
            it->second->indexes.erase(slot);
        }
    }
    if (--it->second->users == 0) {
        entries_.erase(it);
    }
}

SessionLockTable::Guard::Guard(SessionLockTable* owner, std::string uploadId, int64_t index,
                               bool exclusive, models::Records& records)
    : owner_(owner), uploadId_(std::move(uploadId)), index_(index), exclusive_(exclusive) {
    // Entries stay put while anyone uses them, so the locks are taken outside the registry's own
    // lock.
    Entry& entry = owner_->acquire(uploadId_, index_);
    if (exclusive_) {
        entry.session.lock();
    } else {
        entry.session.lock_shared();
    }
    if (index_ != kNoIndex) {
        std::mutex* slot = nullptr;
        {
            std::scoped_lock lock(owner_->mu_);
            slot = &entry.indexes.at(index_)->mu;
        }
        slot->lock();
    }
    // After this process's own locks, so at most one task of the process waits on the database for
    // it.
    acrossInstances_ = records.HoldUploadSession(
        uploadId_, index_ != kNoIndex ? std::optional<int64_t>(index_) : std::nullopt);
}

SessionLockTable::Guard::Guard(Guard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      uploadId_(std::move(other.uploadId_)),
      index_(other.index_),
      exclusive_(other.exclusive_),
      acrossInstances_(std::move(other.acrossInstances_)) {}

SessionLockTable::Guard::~Guard() {
    if (owner_ == nullptr) {
        return;
    }
    acrossInstances_.reset();
    Entry* entry = nullptr;
    std::mutex* slot = nullptr;
    {
        std::scoped_lock lock(owner_->mu_);
        entry = owner_->entries_.at(uploadId_).get();
        if (index_ != kNoIndex) {
            slot = &entry->indexes.at(index_)->mu;
        }
    }
    if (slot != nullptr) {
        slot->unlock();
    }
    if (exclusive_) {
        entry->session.unlock();
    } else {
        entry->session.unlock_shared();
    }
    owner_->release(uploadId_, index_);
}

SessionLockTable::Guard SessionLockTable::Chunk(std::string_view uploadId, int64_t index,
                                                models::Records& records) {
    // kNoIndex is no index a chunk can have: those below 0 are refused before any lock is taken.
    return Guard(this, std::string(uploadId), index, false, records);
}

SessionLockTable::Guard SessionLockTable::Session(std::string_view uploadId,
                                                  models::Records& records) {
    return Guard(this, std::string(uploadId), kNoIndex, true, records);
}

// ---- prefix digests ----

void PrefixDigests::Add(std::string_view uploadId, int64_t index,
                        const std::function<bool(utils::Sha256&)>& feed) {
    std::shared_ptr<Entry> entry;
    {
        std::scoped_lock lock(mu_);
        auto it = entries_.find(uploadId);
        if (it != entries_.end()) {
            entry = it->second;
        } else if (index == 0) {
            entry =
                entries_.emplace(std::string(uploadId), std::make_shared<Entry>()).first->second;
        } else {
            return;
        }
    }
    // Chunks of one session may be stored side by side, each under its own index lock.
    std::scoped_lock lock(entry->mu);
    if (index > entry->digest.next) {
        return;
    }
    if (index == entry->digest.next && feed(entry->digest.sha)) {
        ++entry->digest.next;
        return;
    }
    // Bytes already hashed were replaced, or could not be read: the join hashes them instead.
    std::scoped_lock registry(mu_);
    entries_.erase(std::string(uploadId));
}

storage::PrefixDigest PrefixDigests::Take(std::string_view uploadId) {
    std::shared_ptr<Entry> entry;
    {
        std::scoped_lock lock(mu_);
        auto it = entries_.find(uploadId);
        if (it == entries_.end()) {
            return {};
        }
        entry = std::move(it->second);
        entries_.erase(it);
    }
    std::scoped_lock lock(entry->mu);
    return std::move(entry->digest);
}

// ---- ending a session ----

bool UploadSessions::End(storage::ContentStores& stores, const models::UploadChunk& head,
                         FinalFile finalFile) {
    (void)digests_.Take(head.upload_id);
    bool unshared = false;
    if (finalFile == FinalFile::kRemoveUnshared) {
        // A completion cut off after its join but before its share was recorded left a final file
        // that nothing names; it goes with the chunks. A failed count keeps it: a shared file must
        // never go.
        const auto shares = records_.Shares().CountByUploadId(head.upload_id);
        unshared = shares && *shares == 0;
    }
    stores.OfSession(head).Abort(stores.SessionOf(head), unshared);
    return records_.Chunks().DeleteSession(head.upload_id);
}

}  // namespace services
