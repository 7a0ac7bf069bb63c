#include "models/pg_records.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "models/db.hpp"
#include "models/file_codes.hpp"
#include "models/io_turns.hpp"
#include "models/key_value.hpp"
#include "models/pg_db.hpp"
#include "models/pg_schema.hpp"
#include "models/pg_share_batch.hpp"
#include "models/pg_shared_hits.hpp"
#include "models/pg_watch.hpp"
#include "models/upload_chunk.hpp"
#include "utils/log.hpp"
#include "utils/sha256.hpp"

namespace models {
namespace {

// Twice the request workers, and some for the maintenance passes and the inline admission steps.
constexpr size_t kConnections = 48;
// The URI parameter that sizes the pool; libpq would refuse it, so it is taken out before.
constexpr std::string_view kPoolSizeParameter = "pool_size=";
// The advisory lock space of the maintenance passes.
constexpr int32_t kPassLocks = 0x7071;
// The advisory lock space of upload sessions.
constexpr int32_t kUploadSessionLocks = 0x7573;
// The advisory lock space of the selections of one code.
constexpr int32_t kShareLocks = 0x7363;

std::string quoted(std::string_view name) {
    return fmt::format("\"{}\"", name);
}

// "SELECT "id","code",… FROM "table"": every column by name, in the schema's order.
std::string selectAll(const PgTableSchema& schema) {
    std::string names;
    // Listing the columns fixes their positions in the row. With * a column that Migrate added to
    // an existing table would come last, wherever the schema lists it.
    for (const Column& column : schema.columns) {
        names += (names.empty() ? "" : ",") + quoted(column.name);
    }
    return fmt::format("SELECT {} FROM {}", names, quoted(schema.table));
}

// Every column but the identity, with their placeholders $1…$n.
std::string insertAll(const PgTableSchema& schema, std::string_view tail) {
    std::string names;
    std::string marks;
    for (size_t i = 1; i < schema.columns.size(); ++i) {
        names += (i > 1 ? "," : "") + quoted(schema.columns[i].name);
        marks += fmt::format("{}${}", i > 1 ? "," : "", i);
    }
    return fmt::format("INSERT INTO {} ({}) VALUES ({}) {}", quoted(schema.table), names, marks,
                       tail);
}

// Sets every column but the identity from $1…$n, for the row whose id is $(n+1).
std::string updateAll(const PgTableSchema& schema) {
    std::string sets;
    for (size_t i = 1; i < schema.columns.size(); ++i) {
        sets += fmt::format("{}{}=${}", i > 1 ? "," : "", quoted(schema.columns[i].name), i);
    }
    return fmt::format("UPDATE {} SET {} WHERE \"id\"=${}", quoted(schema.table), sets,
                       schema.columns.size());
}

// The first row as a record; none when there is none (logged as not found) or the statement failed.
template <typename R>
std::optional<R> queryOne(PgDb& db, const std::string& sql, const Params& params) {
    auto rows = db.Query(sql, params);
    if (!rows) {
        return std::nullopt;
    }
    if (rows->empty()) {
        Db::LogNotFound(sql, params);
        return std::nullopt;
    }
    return R::FromRow(rows->front());
}

// Reads the first column of the first row. A failed statement stays an error, so callers can tell
// it from a count of zero.
utils::Result<int64_t> count(PgDb& db, const std::string& sql, const Params& params) {
    auto rows = db.Query(sql, params);
    if (!rows) {
        return rows.error();
    }
    return rows->empty() || rows->front().empty() ? 0 : IntFrom(rows->front()[0]);
}

// Inserts the record with RETURNING "id" (and whatever else `tail` says); answers the new id, or 0
// when the statement stored nothing.
template <typename R>
utils::Result<int64_t> insertReturningId(PgDb& db, const PgTableSchema& schema, const R& record,
                                         std::string_view tail) {
    // Built on each call, not kept in a static, because one record type can come with different
    // tails: FileCodes has a plain insert and one with ON CONFLICT.
    const std::string sql = insertAll(schema, tail);
    auto rows = db.Query(sql, record.Values());
    if (!rows) {
        return rows.error();
    }
    // An insert that ON CONFLICT DO NOTHING skips returns no row, and 0 stands for that; this
    // relies on no stored row having the id 0.
    return rows->empty() ? 0 : IntFrom(rows->front()[0]);
}

// Now, to the microsecond PostgreSQL keeps, so a record inserted reads the same as when it is read
// back.
utils::TimePoint storedNow() {
    return std::chrono::floor<std::chrono::microseconds>(utils::Now());
}

// Fills in the record as well as the table: created_at is replaced before the statement runs, so
// it has changed even when the insert fails, while id is set only on success.
template <typename R>
std::optional<utils::Error> insert(PgDb& db, const PgTableSchema& schema, R& record) {
    record.created_at = storedNow();
    auto id = insertReturningId(db, schema, record, "RETURNING \"id\"");
    if (!id) {
        return id.error();
    }
    record.id = static_cast<uint64_t>(*id);
    return std::nullopt;
}

// Writes all columns but the id from the record, so values read earlier overwrite what another
// writer stored since. An id that matches no row is not an error here, because the number of
// changed rows is not looked at.
template <typename R>
std::optional<utils::Error> save(PgDb& db, const PgTableSchema& schema, const R& record) {
    // There is one static per record type, not per schema: the first schema passed for a type
    // fixes its statement, so a type must be saved with one schema only.
    static const std::string sql = updateAll(schema);
    Params params = record.Values();
    // The id goes last because updateAll gives it the placeholder after those of the values.
    params.emplace_back(static_cast<int64_t>(record.id));
    auto changed = db.Exec(sql, params);
    return changed ? std::nullopt : std::optional<utils::Error>(changed.error());
}

// The function behind PgFileCodesRepo::RetrieveGuarded, one transaction whose end lets its locks
// go. It answers one row: what it decided ('address' or 'network': that limiter refused;
// 'counted', 'protected', 'missing'), the seconds a refusal lasts, a failure's count of recent
// failures, and the share's columns (NULL but for a share counted or protected, as it was before
// the count). Its column names stand for the tables' inside it, and the share's columns are cast
// to its declared types, so a table whose columns an earlier release made otherwise still fits.
//
// Its locks are taken in one order (the address, the code, the share's row, the hits' rows), and
// the purge at the end skips rows others hold, so two calls never wait for each other in a circle.
constexpr std::string_view kGuardedFunction = R"(CREATE OR REPLACE FUNCTION {name}(
    p_key text, p_limiter text, p_ip text, p_count bigint, p_minutes double precision,
    p_net_limiter text, p_net text, p_net_count bigint, p_net_minutes double precision,
    p_failures text, p_failure_seconds double precision, p_shift double precision, p_code text,
    p_now timestamptz, p_purge boolean)
RETURNS TABLE (outcome text, retry_after bigint, recent_failures bigint{declared})
LANGUAGE plpgsql AS $fn$
#variable_conflict use_column
DECLARE
    t timestamptz;
    a_hits bigint;
    a_age bigint;
    n_hits bigint;
    n_age bigint;
    a_left bigint := 0;
    n_left bigint := 0;
    f_second text;
    f_hits bigint;
BEGIN
    PERFORM pg_advisory_xact_lock({address_locks}, hashtext(p_key));
    -- The limiters' clock once the lock is held: a guess that waited for it reads, and stamps its
    -- hits, after the one before.
    t := clock_timestamp() + p_shift * interval '1 millisecond';

    -- Each limiter's check as the process makes it over shared hits: the chain's count, and its
    -- latest hit's age in whole milliseconds.
    SELECT r."hits", GREATEST(0, (extract(epoch FROM (t - r."latest")) * 1000)::bigint)
        INTO a_hits, a_age FROM "ratelimit" r WHERE r."limiter" = p_limiter AND r."ip" = p_ip;
    SELECT r."hits", GREATEST(0, (extract(epoch FROM (t - r."latest")) * 1000)::bigint)
        INTO n_hits, n_age FROM "ratelimit" r WHERE r."limiter" = p_net_limiter AND r."ip" = p_net;
    IF a_hits >= p_count AND a_age < p_minutes * 60000 THEN
        a_left := ceil((p_minutes * 60000 - a_age) / 1000);
    END IF;
    IF n_hits >= p_net_count AND n_age < p_net_minutes * 60000 THEN
        n_left := ceil((p_net_minutes * 60000 - n_age) / 1000);
    END IF;

    IF a_left > 0 OR n_left > 0 THEN
        outcome := CASE WHEN a_left > 0 THEN 'address' ELSE 'network' END;
        retry_after := GREATEST(a_left, n_left);
        RETURN NEXT;
    ELSE
        -- Retrievals of one code take turns here rather than on its row: a crowd waiting on the
        -- row costs PostgreSQL a fresh look at it for each waiter, a lock's queue a hand-over.
        PERFORM pg_advisory_xact_lock({share_locks}, hashtext(p_code));
        -- The look-up, the expiry check and the count, as RetrieveByCode's statement makes them.
        RETURN QUERY WITH o AS ({select} WHERE "code" = p_code ORDER BY "id" LIMIT 1 FOR UPDATE),
        u AS (UPDATE "filecodes" f SET "used_count" = f."used_count" + 1,
            "expired_count" = CASE WHEN f."expired_count" > 0 THEN f."expired_count" - 1
                              ELSE f."expired_count" END,
            "pickups" = CASE WHEN length(f."pickups") < 1500 THEN f."pickups" || ',' ||
                        (extract(epoch from clock_timestamp()) * 1000)::bigint ELSE f."pickups" END
            FROM o WHERE f."id" = o."id" AND o."password_hash" = ''
            AND (f."expired_at" IS NULL OR (f."expired_count" >= 0 AND f."expired_count" > 0)
                 OR (f."expired_count" < 0 AND f."expired_at" >= p_now))
            RETURNING f."id")
        SELECT CASE WHEN EXISTS (SELECT 1 FROM u) THEN 'counted' ELSE 'protected' END,
            0::bigint, 0::bigint{columns} FROM o
        WHERE EXISTS (SELECT 1 FROM u) OR (o."password_hash" <> '' AND (o."expired_at" IS NULL
            OR o."expired_count" > 0 OR (o."expired_count" < 0 AND o."expired_at" >= p_now)));
        IF NOT FOUND THEN
            -- No live share: the failed guess's hits, as the address's and the network's limiters
            -- and the guess budget count them.
            INSERT INTO "ratelimit" AS r ("limiter", "ip", "hits", "latest")
                VALUES (p_limiter, p_ip, 1, t)
                ON CONFLICT ("limiter", "ip") DO UPDATE SET "hits" = CASE WHEN r."latest" >
                EXCLUDED."latest" - p_minutes * interval '1 minute' THEN r."hits" + 1 ELSE 1 END,
                "latest" = EXCLUDED."latest";
            INSERT INTO "ratelimit" AS r ("limiter", "ip", "hits", "latest")
                VALUES (p_net_limiter, p_net, 1, t)
                ON CONFLICT ("limiter", "ip") DO UPDATE SET "hits" = CASE WHEN r."latest" >
                EXCLUDED."latest" - p_net_minutes * interval '1 minute' THEN r."hits" + 1 ELSE 1
                END, "latest" = EXCLUDED."latest";
            INSERT INTO "ratelimit" AS r ("limiter", "ip", "hits", "latest")
                VALUES (p_failures, floor(extract(epoch FROM t))::bigint::text, 1, t)
                ON CONFLICT ("limiter", "ip") DO UPDATE SET "hits" = r."hits" + 1,
                "latest" = EXCLUDED."latest"
                RETURNING r."ip", r."hits" INTO f_second, f_hits;
            SELECT f_hits + COALESCE(sum(k."hits"), 0) INTO recent_failures FROM "ratelimit" k
                WHERE k."limiter" = p_failures AND k."ip" <> f_second
                AND k."latest" > t - p_failure_seconds * interval '1 second';
            outcome := 'missing';
            retry_after := 0;
            RETURN NEXT;
        END IF;
    END IF;

    -- The run-out chains of the three, now and then.
    IF p_purge THEN
        DELETE FROM "ratelimit" d USING (SELECT k."limiter", k."ip" FROM "ratelimit" k
            WHERE (k."limiter" = p_limiter AND k."latest" < t - p_minutes * interval '1 minute')
            OR (k."limiter" = p_net_limiter AND k."latest" < t - p_net_minutes * interval '1 minute')
            OR (k."limiter" = p_failures AND k."latest" < t - p_failure_seconds * interval '1 second')
            FOR UPDATE SKIP LOCKED) s
        WHERE d."limiter" = s."limiter" AND d."ip" = s."ip";
    END IF;
END
$fn$)";

struct GuardedFunction {
    std::string name;
    std::string definition;
};

// Named after a digest of its text, so a release that changes it (a new column changes what it
// answers) makes its own beside the one older instances still call.
const GuardedFunction& guardedFunction() {
    static const GuardedFunction made = [] {
        const PgTableSchema& schema = PgFileCodesSchema();
        std::string declared;
        std::string columns;
        for (const Column& column : schema.columns) {
            std::string_view type(column.declaration);
            type = type.substr(0, type.find(' '));
            if (type == "bigserial") {
                type = "bigint";
            }
            declared += fmt::format(", {} {}", quoted(column.name), type);
            columns += fmt::format(", o.{}::{}", quoted(column.name), type);
        }
        const auto text = [&](std::string_view name) {
            return fmt::format(fmt::runtime(kGuardedFunction), fmt::arg("name", name),
                               fmt::arg("declared", declared), fmt::arg("columns", columns),
                               fmt::arg("select", selectAll(schema)),
                               fmt::arg("address_locks", PgSharedHits::kAddressLocks),
                               fmt::arg("share_locks", kShareLocks));
        };
        std::string name = "quillet_select_" + utils::SHA256(text("quillet_select")).substr(0, 12);
        std::string definition = text(name);
        return GuardedFunction{std::move(name), std::move(definition)};
    }();
    return made;
}

GuardedRetrieval::Outcome outcomeNamed(std::string_view name) {
    using Outcome = GuardedRetrieval::Outcome;
    if (name == "address") {
        return Outcome::kAddressRefused;
    }
    if (name == "network") {
        return Outcome::kNetworkRefused;
    }
    if (name == "counted") {
        return Outcome::kCounted;
    }
    if (name == "protected") {
        return Outcome::kProtected;
    }
    return Outcome::kNotFound;
}

}  // namespace

class PgFileCodesRepo final : public FileCodesRepo {
public:
    PgFileCodesRepo(PgDb& db, PgSharedHits& hits) : db_(db), hits_(hits), batches_(db, hits) {}

    std::optional<FileCodes> FindByCode(std::string_view code) const override {
        // The text is built once, on the first call, and stays identical afterwards, so each
        // pooled connection prepares it only once; what varies travels as a parameter.
        static const std::string sql = select() + " WHERE \"code\" = $1 ORDER BY \"id\" LIMIT 1";
        return queryOne<FileCodes>(db_, sql, {std::string(code)});
    }

    std::optional<FileCodes> FindById(uint64_t id) const override {
        static const std::string sql = select() + " WHERE \"id\" = $1";
        return queryOne<FileCodes>(db_, sql, {static_cast<int64_t>(id)});
    }

    utils::Result<int64_t> CountByCode(std::string_view code) const override {
        return count(db_, "SELECT count(*) FROM \"filecodes\" WHERE \"code\" = $1",
                     {std::string(code)});
    }

    std::optional<utils::Error> Insert(FileCodes& share) const override {
        return insert(db_, PgFileCodesSchema(), share);
    }

    // Waits on the server on the awaiting thread, which is a worker's.
    utils::Awaitable<utils::Result<bool>> InsertIfCodeFree(FileCodes& share) const override {
        // The unique index on code decides: of two inserts of one code, the second stores nothing.
        share.created_at = storedNow();
        auto id = insertReturningId(db_, PgFileCodesSchema(), share,
                                    "ON CONFLICT (\"code\") DO NOTHING RETURNING \"id\"");
        if (!id) {
            co_return id.error();
        }
        if (*id == 0) {
            co_return false;
        }
        share.id = static_cast<uint64_t>(*id);
        co_return true;
    }

    // The sender's check, the insert and the hit in one statement, with the other text shares of
    // the I/O thread waiting at the same time.
    utils::Awaitable<utils::Result<CountedInsert>> InsertCountingHit(
        FileCodes& share, const utils::SenderHit& hit) const override {
        co_return co_await batches_.Insert(share, hit);
    }

    std::optional<utils::Error> Save(const FileCodes& share) const override {
        return save(db_, PgFileCodesSchema(), share);
    }

    bool CountRetrieval(uint64_t id) const override {
        static const std::string sql =
            "UPDATE \"filecodes\" SET \"used_count\" = \"used_count\" + 1, \"expired_count\" = "
            "CASE WHEN "
            "\"expired_count\" > 0 THEN \"expired_count\" - 1 ELSE \"expired_count\" END, "
            "\"pickups\" = CASE WHEN length(\"pickups\") < 1500 THEN \"pickups\" || ',' || "
            "(extract(epoch from clock_timestamp()) * 1000)::bigint ELSE \"pickups\" END "
            "WHERE \"id\" = $1 AND (\"expired_at\" IS NULL OR \"expired_count\" <> 0)";
        auto changed = db_.Exec(sql, {static_cast<int64_t>(id)});
        return changed && *changed == 1;
    }

    utils::Result<bool> SetPassword(uint64_t id,
                                    const std::optional<std::string>& hash) const override {
        auto changed = db_.Exec(
            "UPDATE \"filecodes\" SET \"password_hash\" = coalesce($1, \"password_hash\"), "
            "\"password_failures\" = 0, \"password_window\" = 0 WHERE \"id\" = $2",
            {hash ? Value(*hash) : Value(nullptr), static_cast<int64_t>(id)});
        if (!changed) {
            return changed.error();
        }
        return *changed == 1;
    }

    std::optional<utils::Error> CountPasswordFailure(uint64_t id,
                                                     int64_t nowSeconds) const override {
        static const std::string sql = PasswordFailureSql("$1", "$2", "$3", "$4", "\"");
        auto changed = db_.Exec(sql, PasswordFailureParams(id, nowSeconds));
        return changed ? std::nullopt : std::optional<utils::Error>(changed.error());
    }

    // One statement: the look-up, the expiry check and the count, with the pickup's time. The row
    // is locked as it is read, so of two retrievals of a share with one count left the second reads
    // the counted row, finds it run out and changes nothing. A protected share is found uncounted:
    // its password is checked first. The share comes back as it was before this count.
    utils::Awaitable<std::optional<FileCodes>> RetrieveByCode(std::string code,
                                                              utils::TimePoint now) const override {
        static const std::string sql = [] {
            std::string columns;
            for (const Column& column : PgFileCodesSchema().columns) {
                columns += (columns.empty() ? "o." : ",o.") + quoted(column.name);
            }
            return "WITH o AS (" + select() +
                   " WHERE \"code\" = $1 ORDER BY \"id\" LIMIT 1 FOR UPDATE), "
                   "u AS (UPDATE \"filecodes\" f SET \"used_count\" = f.\"used_count\" + 1, "
                   "\"expired_count\" = CASE WHEN f.\"expired_count\" > 0 THEN "
                   "f.\"expired_count\" - 1 ELSE f.\"expired_count\" END, "
                   "\"pickups\" = CASE WHEN length(f.\"pickups\") < 1500 THEN f.\"pickups\" || "
                   "',' || (extract(epoch from clock_timestamp()) * 1000)::bigint ELSE "
                   "f.\"pickups\" END FROM o WHERE f.\"id\" = o.\"id\" AND o.\"password_hash\" = "
                   "'' "
                   "AND (f.\"expired_at\" IS NULL OR (f.\"expired_count\" >= 0 AND "
                   "f.\"expired_count\" > 0) OR (f.\"expired_count\" < 0 AND f.\"expired_at\" >= "
                   "$2)) RETURNING f.\"id\") SELECT " +
                   columns + ", (SELECT count(*) FROM u) FROM o";
        }();
        const Params params{std::move(code), TimeValue(now)};
        auto rows = db_.Query(sql, params);
        if (!rows || rows->empty()) {
            if (rows) {
                Db::LogNotFound(sql, params);
            }
            co_return std::nullopt;
        }
        const Row& row = rows->front();
        const bool counted = IntFrom(row.back()) == 1;
        FileCodes share = FileCodes::FromRow(row);
        if (counted || (share.IsProtected() && !share.IsExpired(now))) {
            co_return share;
        }
        co_return std::nullopt;
    }

    // One call of the function the start-up made (guardedFunction), awaited as QueryAsync awaits.
    // Calls for one address, and then for one code, from one I/O thread take turns before they
    // take a connection, in the order the function takes their locks: many guesses from one
    // address, or a share many pick up at once, keep one connection per thread waiting on a lock,
    // not the whole pool.
    utils::Awaitable<utils::Result<GuardedRetrieval>> RetrieveGuarded(
        std::string code, utils::TimePoint now, GuessHits hits) const override {
        const utils::SenderHit& address = hits.address;
        const utils::SenderHit& network = hits.network;
        std::string lockKey = PgSharedHits::AddressLockKey(address.limiter, address.ip);
        // named first: GCC 12 mishandles temporaries inside a co_await
        std::string addressKey = "address " + lockKey;
        std::string codeKey = "code " + code;
        const IoTurns::Turn addressTurn = co_await turns_.Take(std::move(addressKey));
        const IoTurns::Turn codeTurn = co_await turns_.Take(std::move(codeKey));
        static const std::string sql =
            "SELECT * FROM " + guardedFunction().name +
            "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15)";
        Params params{std::move(lockKey),
                      address.limiter,
                      address.ip,
                      address.count,
                      static_cast<int64_t>(address.window.count()),
                      network.limiter,
                      network.ip,
                      network.count,
                      static_cast<int64_t>(network.window.count()),
                      std::move(hits.failures),
                      static_cast<int64_t>(hits.failureWindow.count()),
                      static_cast<int64_t>(address.shift.count()),
                      std::move(code),
                      TimeValue(now),
                      int64_t{hits_.PurgeDue("selection") ? 1 : 0}};
        auto rows = co_await db_.QueryAsync(sql, std::move(params));
        if (!rows) {
            co_return rows.error();
        }
        if (rows->size() != 1 || rows->front().size() < 4) {
            co_return utils::Error{"the selection's function answered no row"};
        }
        const Row& row = rows->front();
        GuardedRetrieval out;
        out.outcome = outcomeNamed(TextFrom(row[0]));
        out.retryAfterSeconds = IntFrom(row[1]);
        out.recentFailures = IntFrom(row[2]);
        if (out.outcome == GuardedRetrieval::Outcome::kCounted ||
            out.outcome == GuardedRetrieval::Outcome::kProtected) {
            out.share = FileCodes::FromRow(Row(row.begin() + 3, row.end()));
        }
        co_return out;
    }

    utils::Result<int64_t> DeleteById(uint64_t id) const override {
        return db_.Exec("DELETE FROM \"filecodes\" WHERE \"id\" = $1", {static_cast<int64_t>(id)});
    }

    utils::Result<bool> SetExpiry(uint64_t id, std::optional<utils::TimePoint> expiredAt,
                                  int64_t expiredCount) const override {
        auto changed = db_.Exec(
            "UPDATE \"filecodes\" SET \"expired_at\" = $1, \"expired_count\" = $2 WHERE \"id\" = "
            "$3",
            {TimeValue(expiredAt), expiredCount, static_cast<int64_t>(id)});
        if (!changed) {
            return changed.error();
        }
        return *changed == 1;
    }

    std::optional<FileCodes> FindByUploadId(std::string_view uploadId) const override {
        static const std::string sql = select() +
                                       " WHERE \"upload_id\" = $1 OR position($2 in \"upload_id\") "
                                       "> 0 ORDER BY \"id\" LIMIT 1";
        return queryOne<FileCodes>(db_, sql,
                                   {std::string(uploadId), BundleUploadIdsText({uploadId})});
    }

    utils::Result<int64_t> CountByUploadId(std::string_view uploadId) const override {
        return count(db_,
                     "SELECT count(*) FROM \"filecodes\" WHERE \"upload_id\" = $1 OR "
                     "position($2 in \"upload_id\") > 0",
                     {std::string(uploadId), BundleUploadIdsText({uploadId})});
    }

    // Names match as in SQLite: letter case aside, "%" and "_" as wildcards, no escape character.
    utils::Result<int64_t> CountMatching(std::string_view keyword) const override {
        // Counting without a pattern includes rows whose prefix is NULL, which no ILIKE would
        // match; ListPage makes the same choice, so totals and pages agree.
        if (keyword.empty()) {
            return count(db_, "SELECT count(*) FROM \"filecodes\"", {});
        }
        return count(db_, "SELECT count(*) FROM \"filecodes\" WHERE \"prefix\" ILIKE $1 ESCAPE ''",
                     {likePattern(keyword)});
    }

    utils::Result<std::vector<FileCodes>> ListPage(std::string_view keyword, int64_t offset,
                                                   int64_t limit) const override {
        static const std::string all = select() + " ORDER BY \"id\" DESC LIMIT $1 OFFSET $2";
        static const std::string matching =
            select() +
            " WHERE \"prefix\" ILIKE $1 ESCAPE '' ORDER BY \"id\" DESC LIMIT $2 OFFSET $3";
        Params params;
        if (!keyword.empty()) {
            params.emplace_back(likePattern(keyword));
        }
        params.emplace_back(limit >= 0 ? Value(limit) : Value(nullptr));  // LIMIT NULL: no limit
        params.emplace_back(offset > 0 ? offset : int64_t{0});
        return Db::AsRecords<FileCodes>(db_.Query(keyword.empty() ? all : matching, params));
    }

    utils::Result<std::vector<FileCodes>> ExpiredBefore(utils::TimePoint now) const override {
        static const std::string sql =
            select() + " WHERE \"expired_at\" IS NOT NULL AND \"expired_at\" < $1";
        return Db::AsRecords<FileCodes>(db_.Query(sql, {utils::FormatDbTime(now)}));
    }

    CountAndSize Totals() const override {
        auto rows =
            db_.Query("SELECT count(*), COALESCE(SUM(\"size\"), 0)::bigint FROM \"filecodes\"", {});
        if (!rows || rows->empty() || rows->front().size() < 2) {
            return {};
        }
        return {IntFrom(rows->front()[0]), IntFrom(rows->front()[1])};
    }

    utils::Result<std::vector<CreatedSize>> CreatedAround(utils::TimePoint from,
                                                          utils::TimePoint to) const override {
        using std::chrono::seconds;
        return CreatedSizesFrom(
            db_.Query("SELECT \"created_at\", \"size\" FROM \"filecodes\" WHERE \"created_at\" "
                      "BETWEEN $1 AND $2",
                      {TimeValue(from - seconds(1)), TimeValue(to + seconds(1))}));
    }

private:
    static const std::string& select() {
        static const std::string sql = selectAll(PgFileCodesSchema());
        return sql;
    }
    static std::string likePattern(std::string_view keyword) {
        return "%" + std::string(keyword) + "%";
    }

    PgDb& db_;
    PgSharedHits& hits_;
    mutable PgShareBatches batches_;
    mutable IoTurns turns_;
};

class PgUploadChunkRepo final : public UploadChunkRepo {
public:
    explicit PgUploadChunkRepo(PgDb& db) : db_(db) {}

    // Unlike FindChunk, keeps a failed statement apart from a missing head, so a caller does not
    // take a database error for an unknown session.
    utils::Result<std::optional<UploadChunk>> FindHead(std::string_view uploadId) const override {
        static const std::string sql =
            select() + " WHERE \"upload_id\" = $1 AND \"chunk_index\" = -1 ORDER BY \"id\" LIMIT 1";
        return first(db_.Query(sql, {std::string(uploadId)}));
    }

    utils::Result<std::optional<UploadChunk>> FindSession(
        std::string_view fileHash, int64_t fileSize, std::string_view fileName) const override {
        static const std::string sql =
            select() +
            " WHERE \"chunk_hash\" = $1 AND \"chunk_index\" = -1 AND \"file_size\" = $2 "
            "AND \"file_name\" = $3 ORDER BY \"id\" LIMIT 1";
        return first(db_.Query(sql, {std::string(fileHash), fileSize, std::string(fileName)}));
    }

    std::optional<UploadChunk> FindChunk(std::string_view uploadId,
                                         int64_t chunkIndex) const override {
        static const std::string sql =
            select() + " WHERE \"upload_id\" = $1 AND \"chunk_index\" = $2 ORDER BY \"id\" LIMIT 1";
        return queryOne<UploadChunk>(db_, sql, {std::string(uploadId), chunkIndex});
    }

    utils::Result<std::vector<UploadChunk>> StoredChunks(std::string_view uploadId) const override {
        static const std::string sql =
            select() + " WHERE \"upload_id\" = $1 AND \"completed\" = 1 ORDER BY \"id\"";
        return Db::AsRecords<UploadChunk>(db_.Query(sql, {std::string(uploadId)}));
    }

    utils::Result<int64_t> CountStored(std::string_view uploadId) const override {
        return count(
            db_,
            "SELECT count(*) FROM \"uploadchunk\" WHERE \"upload_id\" = $1 AND \"completed\" = 1",
            {std::string(uploadId)});
    }

    std::optional<utils::Error> Insert(UploadChunk& row) const override {
        return insert(db_, PgUploadChunkSchema(), row);
    }

    std::optional<utils::Error> Save(const UploadChunk& row) const override {
        return save(db_, PgUploadChunkSchema(), row);
    }

    // Best effort: a failure is dropped, and the caller does not learn whether the row went.
    void DeleteById(uint64_t id) const override {
        (void)db_.Exec("DELETE FROM \"uploadchunk\" WHERE \"id\" = $1", {static_cast<int64_t>(id)});
    }

    utils::Result<std::vector<UploadChunk>> HeadsCreatedBefore(
        utils::TimePoint before) const override {
        static const std::string sql =
            select() + " WHERE \"chunk_index\" = $1 AND \"created_at\" < $2";
        return Db::AsRecords<UploadChunk>(
            db_.Query(sql, {UploadChunk::kHeadIndex, utils::FormatDbTime(before)}));
    }

    bool DeleteSession(std::string_view uploadId) const override {
        return static_cast<bool>(db_.Exec("DELETE FROM \"uploadchunk\" WHERE \"upload_id\" = $1",
                                          {std::string(uploadId)}));
    }

private:
    static const std::string& select() {
        static const std::string sql = selectAll(PgUploadChunkSchema());
        return sql;
    }
    // Keeps three outcomes apart: an error, an empty optional when no row matched, and the record.
    // Unlike queryOne, it does not log a missing row.
    static utils::Result<std::optional<UploadChunk>> first(utils::Result<std::vector<Row>> rows) {
        if (!rows) {
            return rows.error();
        }
        if (rows->empty()) {
            return std::optional<UploadChunk>();
        }
        return std::optional<UploadChunk>(UploadChunk::FromRow(rows->front()));
    }

    PgDb& db_;
};

class PgKeyValueRepo final : public KeyValueRepo {
public:
    PgKeyValueRepo(PgDb& db, std::string channel) : db_(db), channel_(std::move(channel)) {}

    std::optional<KeyValue> FindByKey(std::string_view key) const override {
        static const std::string sql =
            selectAll(PgKeyValueSchema()) + " WHERE \"key\" = $1 ORDER BY \"id\" LIMIT 1";
        return queryOne<KeyValue>(db_, sql, {std::string(key)});
    }

    std::optional<utils::Error> Insert(KeyValue& row) const override {
        return insert(db_, PgKeyValueSchema(), row);
    }

    std::optional<utils::Error> Put(std::string_view key, std::string_view value) const override {
        // One statement: two instances putting the same new key cannot both insert it, and the
        // other instances hear of the change when it commits.
        static const std::string sql =
            "WITH put AS (INSERT INTO \"keyvalue\" (\"key\",\"value\",\"created_at\") VALUES "
            "($1,$2,$3) "
            "ON CONFLICT (\"key\") DO UPDATE SET \"value\" = EXCLUDED.\"value\" RETURNING 1) "
            "SELECT pg_notify($4, $1) FROM put";
        auto changed = db_.Query(
            sql, {std::string(key), std::string(value), TimeValue(utils::Now()), channel_});
        return changed ? std::nullopt : std::optional<utils::Error>(changed.error());
    }

private:
    PgDb& db_;
    const std::string channel_;
};

PgRecords::PgRecords(std::string uri, std::string channel, std::unique_ptr<PgDb> db,
                     std::unique_ptr<PgSharedHits> hits)
    : uri_(std::move(uri)),
      channel_(std::move(channel)),
      db_(std::move(db)),
      shares_(std::make_unique<PgFileCodesRepo>(*db_, *hits)),
      chunks_(std::make_unique<PgUploadChunkRepo>(*db_)),
      keyValues_(std::make_unique<PgKeyValueRepo>(*db_, channel_)),
      hits_(std::move(hits)) {}

PgRecords::~PgRecords() = default;

utils::Result<PoolSizedUri> SplitPoolSize(const std::string& uri) {
    PoolSizedUri out{uri, kConnections};
    const size_t query = uri.find('?');
    if (query == std::string::npos) {
        return out;
    }
    for (size_t at = query + 1; at < uri.size();) {
        const size_t end = std::min(uri.find('&', at), uri.size());
        const std::string_view item = std::string_view(uri).substr(at, end - at);
        if (item.substr(0, kPoolSizeParameter.size()) != kPoolSizeParameter) {
            at = end + 1;
            continue;
        }
        const std::string_view digits = item.substr(kPoolSizeParameter.size());
        size_t size = 0;
        const auto [stop, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
        if (ec != std::errc() || stop != digits.data() + digits.size() || size < 2 || size > 1000) {
            return utils::Error{fmt::format(
                "pool_size in the database URL must be a whole number from 2 to 1000, not \"{}\"",
                digits)};
        }
        out.size = size;
        // the parameter and the separator before it ('?' stays when others follow)
        if (end < uri.size()) {
            out.uri = uri.substr(0, at) + uri.substr(end + 1);
        } else {
            out.uri = uri.substr(0, at - 1);
        }
        return out;
    }
    return out;
}

utils::Result<std::unique_ptr<PgRecords>> PgRecords::Open(const std::string& givenUri) {
    auto sized = SplitPoolSize(givenUri);
    if (!sized) {
        return sized.error();
    }
    const std::string& uri = sized->uri;
    // A request may hold an address lock on one connection while its statements use another.
    auto db = PgDb::Open(uri, sized->size);
    if (!db) {
        return db.error();
    }
    // Texts go in as UTF-8 with the bytes that are not escaped (pg_text.hpp): a UTF8 database, as
    // createdb and managed services make them, keeps them as they are, and so does an SQL_ASCII
    // one, as earlier builds asked for. Any other would convert the escapes into something else.
    auto encoding = (*db)->Query("SHOW server_encoding", {});
    if (!encoding) {
        return encoding.error();
    }
    const std::string name = encoding->empty() ? "unknown" : TextFrom(encoding->front().front());
    if (name != "UTF8" && name != "SQL_ASCII") {
        return utils::Error{fmt::format(
            "the database's encoding is {}; it must be UTF8 (createdb's default with a UTF-8 "
            "locale, or CREATE DATABASE … ENCODING 'UTF8' TEMPLATE template0)",
            name)};
    }
    for (const PgTableSchema* schema : PgSchemas()) {
        if (auto err = (*db)->Migrate(*schema)) {
            return *err;
        }
    }
    auto hits = PgSharedHits::Open(**db);
    if (!hits) {
        return hits.error();
    }
    auto made = (*db)->InTransaction([](PgTransaction& txn) -> std::optional<utils::Error> {
        // Instances starting at once take turns, as for the tables.
        if (auto locked = txn.Exec("SELECT pg_advisory_xact_lock($1)", {PgDb::kMigrationLock});
            !locked) {
            return locked.error();
        }
        auto created = txn.Exec(guardedFunction().definition, {});
        return created ? std::nullopt : std::optional<utils::Error>(created.error());
    });
    if (made) {
        return made->Wrap("creating the selection's function");
    }
    // Notifications reach every listener of the database, so the channel is named after the schema:
    // two sites (or test runs) sharing one database in different schemas never hear each other.
    auto channel = (*db)->Query("SELECT 'quillet_' || md5(current_schema())", {});
    if (!channel) {
        return channel.error();
    }
    return std::unique_ptr<PgRecords>(
        new PgRecords(uri, TextFrom(channel->front().front()), std::move(*db), std::move(*hits)));
}

std::shared_ptr<void> PgRecords::HoldUploadSession(std::string_view uploadId,
                                                   std::optional<int64_t> index) {
    std::vector<PgDb::LockKey> keys;
    if (index) {
        keys = {{std::string(uploadId), true}, {fmt::format("{}/{}", uploadId, *index), false}};
    } else {
        keys = {{std::string(uploadId), false}};
    }
    auto held = db_->HoldLocks(kUploadSessionLocks, keys);
    if (!held) {
        // This process's own lock still holds; only other instances could overlap.
        utils::Logf("upload session lock across instances unavailable: {}", held.error().message);
        return nullptr;
    }
    return std::move(*held);
}

// An empty function only stops the current watch. Calls must not overlap, because watch_ is
// replaced without a lock.
void PgRecords::WatchKeyValues(std::function<void(const std::string& key)> changed) {
    watch_.reset();  // stops the previous watch, if any, before its function goes
    if (changed) {
        watch_ = std::make_unique<PgChannelWatch>(uri_, channel_, std::move(changed));
    }
}

FileCodesRepo& PgRecords::Shares() {
    return *shares_;
}
UploadChunkRepo& PgRecords::Chunks() {
    return *chunks_;
}
KeyValueRepo& PgRecords::KeyValues() {
    return *keyValues_;
}
utils::SharedHits* PgRecords::LimiterHits() {
    return hits_.get();
}

bool PgRecords::RunAlone(const std::string& name, const std::function<void()>& pass) {
    auto held = db_->TryHoldLock(kPassLocks, name);
    if (!held) {
        utils::Logf("{}: skipped, the database cannot say whether another instance runs it: {}",
                    name, held.error().message);
        return false;
    }
    if (!*held) {
        return false;  // another instance is running it
    }
    pass();
    return true;
}

std::optional<std::string> PgRecords::Probe(std::chrono::milliseconds wait) {
    // A trivial read on a pooled connection, cut short by the server after `wait`.
    std::optional<std::string> failure;
    auto err = db_->InTransaction([&](PgTransaction& txn) -> std::optional<utils::Error> {
        if (auto set = txn.Exec(fmt::format("SET LOCAL statement_timeout = {}", wait.count()), {});
            !set) {
            return set.error();
        }
        auto rows = txn.Query("SELECT 1", {});
        return rows ? std::nullopt : std::optional<utils::Error>(rows.error());
    });
    if (err) {
        failure = err->message;
    }
    return failure;
}

}  // namespace models
