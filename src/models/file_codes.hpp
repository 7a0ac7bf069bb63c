// A share: a text or a stored file, found by its pickup code.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/row.hpp"
#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "utils/result.hpp"
#include "utils/sender_hit.hpp"
#include "utils/time_format.hpp"

namespace models {

struct FileCodes {
    uint64_t id = 0;
    std::string code = {};
    std::string prefix = {};
    std::string suffix = {};
    std::string uuid_file_name = {};
    std::string file_path = {};
    int64_t size = 0;
    std::string text = {};
    std::optional<utils::TimePoint> expired_at = {};  // none: never runs out by time
    int64_t expired_count = 0;                        // retrievals left; -1 when not limited
    int64_t used_count = 0;
    utils::TimePoint created_at = {};
    std::string file_hash = {};
    bool is_chunked = false;
    std::string upload_id = {};
    std::string file_store = "local";  // "local" or "s3": where the file is kept
    std::string files = {};            // a bundle's files (BundleFilesOf); empty otherwise
    std::string password_hash = {};    // its password's Argon2id hash, or an end-to-end verifier
    // Wrong passwords since `password_window` (seconds since the epoch). The share refuses every
    // password while PasswordLockedUntil says so.
    int64_t password_failures = 0;
    int64_t password_window = 0;

    // The SHA-256 (hex) of the token its sender manages it with; empty for shares made before.
    std::string manage_hash = {};
    // When it was picked up: ",<unix ms>" for each of the first pickups (PickupTimesOf).
    std::string pickups = {};
    // An end-to-end share's header and sealed manifest (services::EndToEnd), as JSON; its verifier
    // is its password_hash. Empty for every other share.
    std::string e2e = {};

    // Ten wrong passwords within an hour, from any mix of addresses, lock a share for an hour: a
    // botnet gets ten guesses an hour at one share, and the owner still gets in after a typo.
    static constexpr int64_t kPasswordFailureLimit = 10;
    static constexpr int64_t kPasswordWindowSeconds = 3600;

    static constexpr char kTableName[] = "filecodes";
    static const TableSchema& Schema();
    Row Values() const;
    static FileCodes FromRow(const Row& row);

    // The stored file's path relative to the data root.
    std::string FullFilePath() const { return file_path + "/" + uuid_file_name; }
    bool IsTextShare() const { return !text.empty(); }
    // A share of several files, downloaded one by one or together as a zip.
    bool IsBundle() const { return !files.empty(); }
    bool IsExpired(utils::TimePoint now) const;
    bool IsProtected() const { return !password_hash.empty(); }
    bool IsEndToEnd() const { return !e2e.empty(); }
    // When the lock on its passwords ends (seconds since the epoch); none when it is not locked
    // at `nowSeconds`.
    std::optional<int64_t> PasswordLockedUntil(int64_t nowSeconds) const;
};

// One file of a bundle: the path its receiver sees, and what the zip needs to know in advance.
struct BundleFile {
    std::string path = {};  // cleaned, relative, "/" between folders
    int64_t size = 0;
    uint32_t crc32 = 0;
    // Where the store keeps it, when not at its place in the bundle's folder: a file sent in chunks
    // stays where its session joined it.
    std::string key = {};
};
// The files of a bundle, in the order they were sent; empty when the record holds none (or
// unreadable ones).
std::vector<BundleFile> BundleFilesOf(const FileCodes& share);
// The text the files column keeps for `files`.
std::string BundleFilesText(const std::vector<BundleFile>& files);
// The upload_id of a bundle made of chunked sessions: ",id1,id2,", so the session of any of its
// files finds the share (the text of one id is how a look-up searches for it).
std::string BundleUploadIdsText(const std::vector<std::string_view>& uploadIds);

// The statement of FileCodesRepo::CountPasswordFailure, its placeholders and identifier quote as
// each database spells them, and its parameters in placeholder order.
std::string PasswordFailureSql(std::string_view now, std::string_view staleBefore,
                               std::string_view limit, std::string_view id, std::string_view quote);
Params PasswordFailureParams(uint64_t id, int64_t nowSeconds);

// The first pickups' times, oldest first; used_count tells how many there were in all.
std::vector<utils::TimePoint> PickupTimesOf(const FileCodes& share);

// The record as the administrator sees it: one member per column, in column order (a bundle's
// files as their number), but for the sender's management hash and the pickup times.
utils::OrderedJson ToJson(const FileCodes& record);

struct CountAndSize {
    int64_t count = 0;
    int64_t size = 0;
};

struct CreatedSize {
    utils::TimePoint created_at = {};
    int64_t size = 0;
};
// Rows of (created_at, size) as CreatedSize, skipping a time that does not read.
utils::Result<std::vector<CreatedSize>> CreatedSizesFrom(utils::Result<std::vector<Row>> rows);

// What a guess at a pickup code is checked against and counted on where the limiters' hits are
// shared: the client's address, the network around it, and the failures of every guess. The
// limiters and the budget read one clock, so the address's shift stands for all three.
struct GuessHits {
    utils::SenderHit address = {};
    utils::SenderHit network = {};
    std::string failures = {};  // the row the guess budget counts failures under
    std::chrono::seconds failureWindow{};
};

// What FileCodesRepo::RetrieveGuarded decided.
struct GuardedRetrieval {
    enum class Outcome {
        kAddressRefused,  // nothing was looked up
        kNetworkRefused,  // likewise
        kCounted,         // `share` as it was before this retrieval was counted
        kProtected,       // `share` uncounted, with no hit: its password is checked apart
        kNotFound,        // no live share: the failure's hits are counted
    };
    Outcome outcome = Outcome::kNotFound;
    int64_t retryAfterSeconds = 0;  // of a refusal: the longer of the two blocks, rounded up
    int64_t recentFailures = 0;     // of kNotFound: within failureWindow, this one included
    std::optional<FileCodes> share = {};
};

// Every statement on the filecodes table. Look-ups of one share that find none are logged and
// answer none.
class FileCodesRepo {
public:
    virtual ~FileCodesRepo() = default;

    virtual std::optional<FileCodes> FindByCode(std::string_view code) const = 0;
    virtual std::optional<FileCodes> FindById(uint64_t id) const = 0;
    // How many shares hold `code` (0 or 1, the code being unique).
    virtual utils::Result<int64_t> CountByCode(std::string_view code) const = 0;
    // Fills id and created_at; fails on a code already present. Returns once the row is committed.
    virtual std::optional<utils::Error> Insert(FileCodes& share) const = 0;
    // Inserts the share unless another holds its code, the check and the insert being one
    // statement, so two shares can never race for a code. False (nothing stored) when the code was
    // taken; id and created_at are filled in when stored. A database that queues its writes holds
    // no thread meanwhile; one that does not answers before the first suspension, on the awaiting
    // thread.
    virtual utils::Awaitable<utils::Result<bool>> InsertIfCodeFree(FileCodes& share) const = 0;
    enum class CountedInsert { kStored, kCodeTaken, kSenderRefused };
    // InsertIfCodeFree with the sender checked against a shared limiter and its hit counted once
    // the share is stored, in the same statement: a refused sender's share is never stored, nor a
    // hit counted for a share that was not. Only records that keep the limiters' hits
    // (Records::LimiterHits) can; the others answer an error.
    virtual utils::Awaitable<utils::Result<CountedInsert>> InsertCountingHit(
        FileCodes& share, const utils::SenderHit& hit) const;
    // Writes every column of the share by its id.
    virtual std::optional<utils::Error> Save(const FileCodes& share) const = 0;
    // Counts one retrieval unless the share ran out in the meantime (its counter is re-checked by
    // the same statement); false when no row changed.
    virtual bool CountRetrieval(uint64_t id) const = 0;
    // Looks up the share holding `code` and, unless it has run out at `now`, counts one retrieval:
    // the share as found, or none when there is none, it has run out, or another retrieval took its
    // last count first. A protected share is answered uncounted: its retrieval counts once its
    // password is found right (CountRetrieval). Awaited as InsertIfCodeFree is.
    virtual utils::Awaitable<std::optional<FileCodes>> RetrieveByCode(std::string code,
                                                                      utils::TimePoint now) const;
    // RetrieveByCode under the client's address lock, after both limiters' checks, with a failed
    // guess's hits on the address, the network and the failures counted before the lock goes: one
    // call, whose statements each see what committed before it, so a guess that waited for the
    // lock sees the hits of the one before. Only records that keep the limiters' hits
    // (Records::LimiterHits) can; the others answer an error. The awaiting thread is not held
    // while the database works.
    virtual utils::Awaitable<utils::Result<GuardedRetrieval>> RetrieveGuarded(std::string code,
                                                                              utils::TimePoint now,
                                                                              GuessHits hits) const;
    // Counts one wrong password at `nowSeconds` in one statement, so failures from instances and
    // requests at the same time all count: a window older than kPasswordWindowSeconds starts again
    // at one, and the failure that reaches the limit starts the lock's hour.
    virtual std::optional<utils::Error> CountPasswordFailure(uint64_t id,
                                                             int64_t nowSeconds) const = 0;
    // The number of rows removed (0 or 1).
    virtual utils::Result<int64_t> DeleteById(uint64_t id) const = 0;
    // Sets when the share runs out and the retrievals it has left, one statement that touches
    // nothing else, so a retrieval counted meanwhile is not undone. False when no row changed (the
    // share is gone).
    virtual utils::Result<bool> SetExpiry(uint64_t id, std::optional<utils::TimePoint> expiredAt,
                                          int64_t expiredCount) const = 0;
    // Sets the password's hash (none: keeps it; empty: no password) and forgets its wrong guesses,
    // in one statement that touches nothing else. False when the share is gone.
    virtual utils::Result<bool> SetPassword(uint64_t id,
                                            const std::optional<std::string>& hash) const = 0;
    // The share a chunked upload session made; none (logged) when there is none.
    virtual std::optional<FileCodes> FindByUploadId(std::string_view uploadId) const = 0;
    // How many shares a chunked upload session made (0 or 1).
    virtual utils::Result<int64_t> CountByUploadId(std::string_view uploadId) const = 0;

    // Shares whose name (prefix) contains `keyword`, letter case aside; all when it is empty.
    virtual utils::Result<int64_t> CountMatching(std::string_view keyword) const = 0;
    // One page of those, newest first: `limit` < 0 means no limit, `offset` < 0 none.
    virtual utils::Result<std::vector<FileCodes>> ListPage(std::string_view keyword, int64_t offset,
                                                           int64_t limit) const = 0;

    // Shares with a time limit the database reads as before `now` (to the millisecond: callers
    // compare the instants themselves).
    virtual utils::Result<std::vector<FileCodes>> ExpiredBefore(utils::TimePoint now) const = 0;

    virtual CountAndSize Totals() const = 0;
    // Creation times and sizes of the shares created from `from` to `to`, give or take a second
    // (the database reads the stored instants to the millisecond): callers apply the exact bounds.
    virtual utils::Result<std::vector<CreatedSize>> CreatedAround(utils::TimePoint from,
                                                                  utils::TimePoint to) const = 0;
};

}  // namespace models
