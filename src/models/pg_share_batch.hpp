// Text shares stored in PostgreSQL together: the shares an I/O thread's requests make while a
// statement of theirs is on its way go in as one statement after it, each with its sender's check
// and hit as if it had gone alone. Under load a round trip, a transaction and a commit then serve
// many shares; a lone share waits for nobody.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "models/file_codes.hpp"
#include "utils/awaitable.hpp"
#include "utils/result.hpp"
#include "utils/sender_hit.hpp"

namespace models {

class PgDb;
class PgSharedHits;

class PgShareBatches {
public:
    // The most shares one statement stores.
    static constexpr size_t kMaxBatch = 32;
    // The statements of one I/O thread's shares in flight at once.
    static constexpr int kInFlight = 1;

    PgShareBatches(PgDb& db, PgSharedHits& hits);
    ~PgShareBatches();
    PgShareBatches(const PgShareBatches&) = delete;
    PgShareBatches& operator=(const PgShareBatches&) = delete;

    // What FileCodesRepo::InsertCountingHit answers. On an I/O thread (a context one thread runs)
    // the share joins that thread's next statement; elsewhere it goes alone, waited for there.
    utils::Awaitable<utils::Result<FileCodesRepo::CountedInsert>> Insert(
        FileCodes& share, const utils::SenderHit& hit);

private:
    struct Pending;
    struct Lane;
    Lane& laneOf(const void* context);
    // Runs statements while the lane's shares wait, each taking the next batch of them.
    utils::Awaitable<void> drain(Lane& lane);
    // Stores `batch` in one statement, sets each share's outcome and wakes it.
    utils::Awaitable<void> store(const std::vector<Pending*>& batch);

    PgDb& db_;
    PgSharedHits& hits_;
    std::mutex mu_;  // guards lanes_ (each lane is its own thread's alone)
    std::map<const void*, std::unique_ptr<Lane>> lanes_;
};

}  // namespace models
