#include "models/pg_share_batch.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "models/db.hpp"
#include "models/pg_db.hpp"
#include "models/pg_schema.hpp"
#include "models/pg_shared_hits.hpp"
#include "utils/time_format.hpp"

namespace models {
namespace {

namespace asio = boost::asio;

// The statement that stores `rows` shares: $1…$3 are the limiter's count, window (minutes) and
// clock shift (ms), then each share's limiter, address and columns but the identity. Its rows: each
// share's number (1…), its new id (NULL when its code was taken or its sender refused), and whether
// its sender was refused. Its parts see the tables as they were when it began, as one share's
// statement does: the batch holds no two shares of one code or one sender.
std::string batchStatement(size_t rows) {
    const PgTableSchema& schema = PgFileCodesSchema();
    std::string names;
    for (size_t c = 1; c < schema.columns.size(); ++c) {
        names += fmt::format("{}\"{}\"", c > 1 ? "," : "", schema.columns[c].name);
    }
    std::string values;
    size_t next = 4;
    for (size_t r = 0; r < rows; ++r) {
        values += fmt::format("{}({}, ${}::text, ${}::text", r ? ", " : "", r + 1, next, next + 1);
        next += 2;
        for (size_t c = 1; c < schema.columns.size(); ++c) {
            std::string_view type(schema.columns[c].declaration);
            values += fmt::format(", ${}::{}", next++, type.substr(0, type.find(' ')));
        }
        values += ")";
    }
    return fmt::format(
        "WITH input (\"i_\", \"limiter_\", \"ip_\", {0}) AS (VALUES {1}), "
        "now_ AS (SELECT now() + $3::double precision * interval '1 millisecond' AS t), "
        // Looked up share by share (LIMIT keeps the planner from joining the whole table).
        "refused AS (SELECT input.\"i_\" FROM input, now_, LATERAL (SELECT 1 FROM \"ratelimit\" r "
        "WHERE r.\"limiter\" = input.\"limiter_\" AND r.\"ip\" = input.\"ip_\" AND r.\"hits\" >= "
        "$1 "
        "AND r.\"latest\" > now_.t - $2::double precision * interval '1 minute' LIMIT 1) found), "
        "stored AS (INSERT INTO \"filecodes\" ({0}) SELECT {0} FROM input WHERE input.\"i_\" NOT "
        "IN (SELECT \"i_\" FROM refused) ON CONFLICT (\"code\") DO NOTHING RETURNING \"id\", "
        "\"code\"), "
        "hit AS (INSERT INTO \"ratelimit\" AS r (\"limiter\", \"ip\", \"hits\", \"latest\") SELECT "
        "input.\"limiter_\", input.\"ip_\", 1, now_.t FROM input JOIN stored ON stored.\"code\" = "
        "input.\"code\", now_ ON CONFLICT (\"limiter\", \"ip\") DO UPDATE SET \"hits\" = CASE WHEN "
        "r.\"latest\" > EXCLUDED.\"latest\" - $2::double precision * interval '1 minute' THEN "
        "r.\"hits\" + 1 ELSE 1 END, \"latest\" = EXCLUDED.\"latest\") "
        "SELECT input.\"i_\", stored.\"id\", input.\"i_\" IN (SELECT \"i_\" FROM refused) FROM "
        "input LEFT JOIN stored ON stored.\"code\" = input.\"code\"",
        names, values);
}

const std::vector<std::string>& batchStatements() {
    static const std::vector<std::string> statements = [] {
        std::vector<std::string> all;
        for (size_t rows = 1; rows <= PgShareBatches::kMaxBatch; ++rows) {
            all.push_back(batchStatement(rows));
        }
        return all;
    }();
    return statements;
}

}  // namespace

// A share waiting for its statement; it lives in the awaiting coroutine's frame.
struct PgShareBatches::Pending {
    FileCodes& share;
    const utils::SenderHit& hit;
    asio::steady_timer& woken;  // cut short once `outcome` is in
    std::optional<utils::Result<FileCodesRepo::CountedInsert>> outcome = {};
};

// One I/O thread's shares: only that thread touches it.
struct PgShareBatches::Lane {
    std::deque<Pending*> waiting;
    int inFlight = 0;
};

PgShareBatches::PgShareBatches(PgDb& db, PgSharedHits& hits) : db_(db), hits_(hits) {}

PgShareBatches::~PgShareBatches() = default;

PgShareBatches::Lane& PgShareBatches::laneOf(const void* context) {
    std::scoped_lock lock(mu_);
    auto& lane = lanes_[context];
    if (!lane) {
        lane = std::make_unique<Lane>();
    }
    return *lane;
}

utils::Awaitable<utils::Result<FileCodesRepo::CountedInsert>> PgShareBatches::Insert(
    FileCodes& share, const utils::SenderHit& hit) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer woken(executor, asio::steady_timer::time_point::max());
    Pending pending{share, hit, woken};
    if (executor.target<asio::io_context::executor_type>() == nullptr) {
        // a worker's: the statement is waited for there, alone
        const std::vector<Pending*> alone{&pending};
        co_await store(alone);
        co_return std::move(*pending.outcome);
    }
    Lane& lane = laneOf(&asio::query(executor, asio::execution::context));
    lane.waiting.push_back(&pending);
    if (lane.inFlight < kInFlight) {
        ++lane.inFlight;
        asio::co_spawn(executor, drain(lane), asio::detached);
    }
    while (!pending.outcome) {
        boost::system::error_code ec;
        co_await woken.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return std::move(*pending.outcome);
}

utils::Awaitable<void> PgShareBatches::drain(Lane& lane) {
    while (!lane.waiting.empty()) {
        // The first waiting share, and those after it that share neither its limiter's settings
        // nor anyone's code or sender; the rest wait for the next statement.
        std::vector<Pending*> batch;
        std::set<std::string> codes;
        std::set<std::pair<std::string, std::string>> senders;
        const utils::SenderHit& first = lane.waiting.front()->hit;
        for (auto it = lane.waiting.begin();
             it != lane.waiting.end() && batch.size() < kMaxBatch;) {
            const utils::SenderHit& hit = (*it)->hit;
            const bool fits = hit.count == first.count && hit.window == first.window &&
                              hit.shift == first.shift && !codes.contains((*it)->share.code) &&
                              !senders.contains({hit.limiter, hit.ip});
            if (!fits) {
                ++it;
                continue;
            }
            codes.insert((*it)->share.code);
            senders.emplace(hit.limiter, hit.ip);
            batch.push_back(*it);
            it = lane.waiting.erase(it);
        }
        co_await store(batch);
    }
    --lane.inFlight;
}

utils::Awaitable<void> PgShareBatches::store(const std::vector<Pending*>& batch) {
    // Copied: a share's coroutine may end once its outcome is in.
    const utils::SenderHit settings = batch.front()->hit;
    Params params{settings.count, static_cast<int64_t>(settings.window.count()),
                  static_cast<int64_t>(settings.shift.count())};
    const utils::TimePoint now = std::chrono::floor<std::chrono::microseconds>(utils::Now());
    for (Pending* pending : batch) {
        pending->share.created_at = now;  // to the microsecond PostgreSQL keeps
        params.emplace_back(pending->hit.limiter);
        params.emplace_back(pending->hit.ip);
        Params values = pending->share.Values();
        std::move(values.begin(), values.end(), std::back_inserter(params));
    }
    auto rows = co_await db_.QueryAsync(batchStatements()[batch.size() - 1], std::move(params));
    bool counted = false;
    for (size_t i = 0; i < batch.size(); ++i) {
        Pending& pending = *batch[i];
        const Row* row = nullptr;
        for (size_t r = 0; rows && r < rows->size(); ++r) {
            if ((*rows)[r].size() == 3 && IntFrom((*rows)[r][0]) == static_cast<int64_t>(i + 1)) {
                row = &(*rows)[r];  // rows come in any order: each names its share
            }
        }
        if (!rows) {
            pending.outcome = rows.error();
        } else if (row == nullptr) {
            pending.outcome = utils::Error{"the share's insert answered nothing"};
        } else if (IntFrom((*row)[2]) != 0) {
            pending.outcome = FileCodesRepo::CountedInsert::kSenderRefused;
        } else if (std::holds_alternative<std::nullptr_t>((*row)[1])) {
            pending.outcome = FileCodesRepo::CountedInsert::kCodeTaken;
        } else {
            pending.share.id = static_cast<uint64_t>(IntFrom((*row)[1]));
            pending.outcome = FileCodesRepo::CountedInsert::kStored;
            counted = true;
        }
        pending.woken.cancel();
    }
    if (counted) {
        co_await hits_.Counted(settings.limiter, settings.window, settings.shift);
    }
}

}  // namespace models
