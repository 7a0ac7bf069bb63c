#include "models/pg_shared_hits.hpp"

#include "models/pg_db.hpp"
#include "utils/log.hpp"

namespace models {
namespace {

// At most this often, an instance drops the chains of a limiter that have run out.
constexpr auto kPurgeInterval = std::chrono::seconds(10);

}  // namespace

utils::Result<std::unique_ptr<PgSharedHits>> PgSharedHits::Open(PgDb& db) {
    auto err = db.InTransaction([](PgTransaction& txn) -> std::optional<utils::Error> {
        // Instances starting at once take turns, as for the records' tables.
        if (auto locked = txn.Exec("SELECT pg_advisory_xact_lock($1)", {PgDb::kMigrationLock});
            !locked) {
            return locked.error();
        }
        auto created = txn.Exec(
            "CREATE UNLOGGED TABLE IF NOT EXISTS \"ratelimit\" (\"limiter\" text NOT NULL, \"ip\" "
            "text NOT NULL, "
            "\"hits\" bigint NOT NULL, \"latest\" timestamptz NOT NULL, PRIMARY KEY (\"limiter\", "
            "\"ip\"))",
            {});
        return created ? std::nullopt : std::optional<utils::Error>(created.error());
    });
    if (err) {
        return *err;
    }
    return std::unique_ptr<PgSharedHits>(new PgSharedHits(db));
}

// A hit is never younger than nothing: with a shifted clock (tests) the instant a hit was stamped
// and the instant it is read come from two clocks and may seem a millisecond out of order.
std::optional<utils::SharedHits::Latest> PgSharedHits::Read(const std::string& limiter,
                                                            const std::string& ip,
                                                            std::chrono::milliseconds shift) {
    static const std::string sql =
        "SELECT \"hits\", GREATEST(0, (extract(epoch FROM (now() + $3::double precision * interval "
        "'1 millisecond' - "
        "\"latest\")) * 1000)::bigint) FROM \"ratelimit\" WHERE \"limiter\" = $1 AND \"ip\" = $2";
    auto rows = db_.Query(sql, {limiter, ip, static_cast<int64_t>(shift.count())});
    if (!rows || rows->empty()) {
        return std::nullopt;  // a failure is logged with the statement; the request goes on
    }
    return Latest{IntFrom(rows->front()[0]), std::chrono::milliseconds(IntFrom(rows->front()[1]))};
}

std::pair<std::optional<PgSharedHits::Latest>, std::optional<PgSharedHits::Latest>>
PgSharedHits::ReadTwo(const std::string& firstLimiter, const std::string& firstIp,
                      const std::string& secondLimiter, const std::string& secondIp,
                      std::chrono::milliseconds shift) {
    // Each row says which of the two it is, so one that is missing leaves its side empty.
    static const std::string sql =
        "SELECT CASE WHEN \"limiter\" = $1 AND \"ip\" = $2 THEN 1 ELSE 0 END, \"hits\", "
        "GREATEST(0, (extract(epoch FROM "
        "(now() + $5::double precision * interval '1 millisecond' - \"latest\")) * 1000)::bigint) "
        "FROM \"ratelimit\" WHERE (\"limiter\" = $1 AND \"ip\" = $2) OR (\"limiter\" = $3 AND "
        "\"ip\" = $4)";
    std::pair<std::optional<Latest>, std::optional<Latest>> both;
    auto rows = db_.Query(
        sql, {firstLimiter, firstIp, secondLimiter, secondIp, static_cast<int64_t>(shift.count())});
    if (!rows) {
        return both;  // a failure is logged with the statement; the request goes on
    }
    for (const Row& row : *rows) {
        const Latest latest{IntFrom(row[1]), std::chrono::milliseconds(IntFrom(row[2]))};
        (IntFrom(row[0]) != 0 ? both.first : both.second) = latest;
    }
    return both;
}

int64_t PgSharedHits::Add(const std::string& limiter, const std::string& ip,
                          std::chrono::minutes window, std::chrono::milliseconds shift) {
    // One statement: hits from several instances at once each count.
    static const std::string sql =
        "INSERT INTO \"ratelimit\" AS r (\"limiter\", \"ip\", \"hits\", \"latest\") "
        "VALUES ($1, $2, 1, now() + $4::double precision * interval '1 millisecond') "
        "ON CONFLICT (\"limiter\", \"ip\") DO UPDATE SET \"hits\" = CASE WHEN r.\"latest\" > "
        "EXCLUDED.\"latest\" - $3::double precision * interval '1 minute' THEN r.\"hits\" + 1 ELSE "
        "1 END, "
        "\"latest\" = EXCLUDED.\"latest\" RETURNING \"hits\"";
    const Params params{limiter, ip, static_cast<int64_t>(window.count()),
                        static_cast<int64_t>(shift.count())};
    auto rows = db_.Query(sql, params);
    purgeNowAndLater(limiter, window, shift);
    return rows && !rows->empty() ? IntFrom(rows->front()[0]) : 0;
}

int64_t PgSharedHits::CountRecent(const std::string& name, std::chrono::seconds window,
                                  std::chrono::milliseconds shift) {
    // One row per second (its number in the "ip" column); the hit and the sum in one statement. The
    // sum reads the table as it was before the statement, so this second's row comes from the
    // upsert.
    static const std::string sql =
        "WITH now_ AS (SELECT now() + $3::double precision * interval '1 millisecond' AS t), "
        "added AS (INSERT INTO \"ratelimit\" AS r (\"limiter\", \"ip\", \"hits\", \"latest\") "
        "SELECT $1, floor(extract(epoch FROM t))::bigint::text, 1, t FROM now_ "
        "ON CONFLICT (\"limiter\", \"ip\") DO UPDATE SET \"hits\" = r.\"hits\" + 1, \"latest\" = "
        "EXCLUDED.\"latest\" "
        "RETURNING \"ip\", \"hits\") "
        "SELECT (SELECT \"hits\" FROM added) + COALESCE((SELECT sum(k.\"hits\") FROM \"ratelimit\" "
        "k, added a, now_ "
        "WHERE k.\"limiter\" = $1 AND k.\"ip\" <> a.\"ip\" AND k.\"latest\" > now_.t - $2::double "
        "precision * "
        "interval '1 second'), 0)";
    auto rows = db_.Query(
        sql, {name, static_cast<int64_t>(window.count()), static_cast<int64_t>(shift.count())});
    purgeNowAndLater(name, window, shift);
    return rows && !rows->empty() ? IntFrom(rows->front()[0]) : 0;
}

namespace {

const std::string kPurge =
    "DELETE FROM \"ratelimit\" WHERE \"limiter\" = $1 AND \"latest\" < now() + $3::double "
    "precision * interval '1 millisecond' - $2::double precision * interval '1 millisecond'";

}  // namespace

bool PgSharedHits::purgeDue(const std::string& limiter) {
    const auto now = std::chrono::steady_clock::now();
    std::scoped_lock lock(purgedMu_);
    auto [last, first] = purged_.try_emplace(limiter, now);
    if (!first && now - last->second < kPurgeInterval) {
        return false;
    }
    last->second = now;
    return true;
}

void PgSharedHits::purgeNowAndLater(const std::string& limiter, std::chrono::milliseconds age,
                                    std::chrono::milliseconds shift) {
    if (purgeDue(limiter)) {
        (void)db_.Exec(kPurge, {limiter, static_cast<int64_t>(age.count()),
                                static_cast<int64_t>(shift.count())});
    }
}

utils::Awaitable<void> PgSharedHits::Counted(const std::string& limiter,
                                             std::chrono::minutes window,
                                             std::chrono::milliseconds shift) {
    if (purgeDue(limiter)) {
        const std::chrono::milliseconds age = window;
        // Named first: GCC 12 cannot make a braced list into a co_await's argument.
        Params params{limiter, static_cast<int64_t>(age.count()),
                      static_cast<int64_t>(shift.count())};
        (void)co_await db_.QueryAsync(kPurge, std::move(params));
    }
}

std::shared_ptr<void> PgSharedHits::Lock(const std::string& limiter, const std::string& ip) {
    auto held = db_.HoldLock(kAddressLocks, AddressLockKey(limiter, ip));
    if (!held) {
        // This process's own lock still holds; only other instances could overlap.
        utils::Logf("address lock across instances unavailable: {}", held.error().message);
        return nullptr;
    }
    return std::move(*held);
}

}  // namespace models
