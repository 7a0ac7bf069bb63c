#include "models/file_codes.hpp"

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "models/sqlite_repos.hpp"
#include "utils/decimal.hpp"
#include "utils/text.hpp"

namespace models {

const TableSchema& FileCodes::Schema() {
    static const TableSchema schema{
        kTableName,
        {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
         {"code", "text NOT NULL"},
         {"prefix", "text DEFAULT \"\""},
         {"suffix", "text DEFAULT \"\""},
         {"uuid_file_name", "text"},
         {"file_path", "text"},
         {"size", "integer DEFAULT 0"},
         {"text", "text"},
         {"expired_at", "datetime"},
         {"expired_count", "integer DEFAULT 0"},
         {"used_count", "integer DEFAULT 0"},
         {"created_at", "datetime"},
         {"file_hash", "text"},
         {"is_chunked", "numeric DEFAULT false"},
         {"upload_id", "text"},
         // The store holding the file; rows from before there was a choice are on the local disk.
         {"file_store", "text DEFAULT 'local'"},
         // A bundle's files as JSON; empty for a text or a single file.
         {"files", "text DEFAULT ''"},
         // A password's hash, and its wrong guesses (FileCodes::PasswordLockedUntil).
         {"password_hash", "text DEFAULT ''"},
         {"password_failures", "integer DEFAULT 0"},
         {"password_window", "integer DEFAULT 0"},
         {"manage_hash", "text DEFAULT ''"},
         {"pickups", "text DEFAULT ''"},
         // An end-to-end share's public part as JSON (services::EndToEnd); empty for any other.
         {"e2e", "text DEFAULT ''"}},
        {{"idx_filecodes_code", "code", true}},
    };
    return schema;
}

Row FileCodes::Values() const {
    return {code,
            prefix,
            suffix,
            uuid_file_name,
            file_path,
            size,
            text,
            TimeValue(expired_at),
            expired_count,
            used_count,
            TimeValue(created_at),
            file_hash,
            int64_t{is_chunked ? 1 : 0},
            upload_id,
            file_store,
            files,
            password_hash,
            password_failures,
            password_window,
            manage_hash,
            pickups,
            e2e};
}

FileCodes FileCodes::FromRow(const Row& r) {
    FileCodes f;
    f.id = static_cast<uint64_t>(IntFrom(r[0]));
    f.code = TextFrom(r[1]);
    f.prefix = TextFrom(r[2]);
    f.suffix = TextFrom(r[3]);
    f.uuid_file_name = TextFrom(r[4]);
    f.file_path = TextFrom(r[5]);
    f.size = IntFrom(r[6]);
    f.text = TextFrom(r[7]);
    f.expired_at = TimeFrom(r[8]);
    f.expired_count = IntFrom(r[9]);
    f.used_count = IntFrom(r[10]);
    f.created_at = TimeFrom(r[11]).value_or(utils::TimePoint{});
    f.file_hash = TextFrom(r[12]);
    f.is_chunked = IntFrom(r[13]) != 0;
    f.upload_id = TextFrom(r[14]);
    f.file_store = TextFrom(r[15]);
    if (f.file_store.empty()) {
        f.file_store = "local";
    }
    f.files = r.size() > 16 ? TextFrom(r[16]) : std::string();
    if (r.size() > 19) {
        f.password_hash = TextFrom(r[17]);
        f.password_failures = IntFrom(r[18]);
        f.password_window = IntFrom(r[19]);
    }
    f.manage_hash = r.size() > 20 ? TextFrom(r[20]) : std::string();
    f.pickups = r.size() > 21 ? TextFrom(r[21]) : std::string();
    f.e2e = r.size() > 22 ? TextFrom(r[22]) : std::string();
    return f;
}

std::optional<int64_t> FileCodes::PasswordLockedUntil(int64_t nowSeconds) const {
    const int64_t until = password_window + kPasswordWindowSeconds;
    if (password_failures >= kPasswordFailureLimit && nowSeconds < until) {
        return until;
    }
    return std::nullopt;
}

// A database that does not queue its writes looks up and counts in two statements; the count's own
// condition keeps a share from being handed out past its count.
utils::Awaitable<utils::Result<FileCodesRepo::CountedInsert>> FileCodesRepo::InsertCountingHit(
    FileCodes& /*share*/, const utils::SenderHit& /*hit*/) const {
    co_return utils::Error{"these records keep no limiter's hits"};
}

utils::Awaitable<utils::Result<GuardedRetrieval>> FileCodesRepo::RetrieveGuarded(
    std::string /*code*/, utils::TimePoint /*now*/, GuessHits /*hits*/) const {
    co_return utils::Error{"these records keep no limiter's hits"};
}

utils::Awaitable<std::optional<FileCodes>> FileCodesRepo::RetrieveByCode(
    std::string code, utils::TimePoint now) const {
    auto share = FindByCode(code);
    if (share && !share->IsExpired(now) && (share->IsProtected() || CountRetrieval(share->id))) {
        co_return share;
    }
    co_return std::nullopt;
}

std::string PasswordFailureSql(std::string_view now, std::string_view staleBefore,
                               std::string_view limit, std::string_view id,
                               std::string_view quote) {
    // Every expression reads the row as it was before the statement, in SQLite and PostgreSQL
    // alike.
    const auto q = [quote](std::string_view name) {
        return fmt::format("{}{}{}", quote, name, quote);
    };
    const std::string failures = q("password_failures");
    const std::string window = q("password_window");
    const std::string stale = fmt::format("{} <= {}", window, staleBefore);
    const std::string reaches = fmt::format("{} + 1 >= {}", failures, limit);
    return fmt::format(
        "UPDATE {} SET {} = CASE WHEN {} THEN 1 ELSE {} + 1 END, {} = CASE WHEN {} OR {} THEN {} "
        "ELSE {} END WHERE {} = {}",
        q(FileCodes::kTableName), failures, stale, failures, window, stale, reaches, now, window,
        q("id"), id);
}

Params PasswordFailureParams(uint64_t id, int64_t nowSeconds) {
    return {nowSeconds, nowSeconds - FileCodes::kPasswordWindowSeconds,
            FileCodes::kPasswordFailureLimit, static_cast<int64_t>(id)};
}

std::vector<BundleFile> BundleFilesOf(const FileCodes& share) {
    std::vector<BundleFile> files;
    const utils::Json list = utils::ParseJson(share.files);
    if (!list.is_array()) {
        return files;
    }
    files.reserve(list.size());
    for (const utils::Json& f : list) {
        if (!f.is_array() || f.size() < 3 || f.size() > 4 || !f[0].is_string() ||
            !f[1].is_number_integer() || !f[2].is_number_integer() ||
            (f.size() == 4 && !f[3].is_string())) {
            return {};
        }
        files.push_back({.path = f[0].get<std::string>(),
                         .size = f[1].get<int64_t>(),
                         .crc32 = f[2].get<uint32_t>(),
                         .key = f.size() == 4 ? f[3].get<std::string>() : std::string()});
    }
    return files;
}

std::vector<utils::TimePoint> PickupTimesOf(const FileCodes& share) {
    std::vector<utils::TimePoint> times;
    for (const std::string& item : utils::SplitList(share.pickups)) {
        if (auto ms = utils::ParseWholeNumber(item)) {
            times.emplace_back(std::chrono::milliseconds(*ms));
        }
    }
    return times;
}

std::string BundleUploadIdsText(const std::vector<std::string_view>& uploadIds) {
    std::string text = ",";
    for (std::string_view id : uploadIds) {
        text.append(id).append(",");
    }
    return text;
}

std::string BundleFilesText(const std::vector<BundleFile>& files) {
    // [path, size, crc] triples, and the key where it is not the file's place in the folder: a
    // thousand files stay a few dozen KiB in the record.
    utils::Json list = utils::Json::array();
    for (const BundleFile& f : files) {
        list.push_back(f.key.empty() ? utils::Json::array({f.path, f.size, f.crc32})
                                     : utils::Json::array({f.path, f.size, f.crc32, f.key}));
    }
    return utils::WriteJson(list);
}

utils::OrderedJson ToJson(const FileCodes& f) {
    utils::OrderedJson j;
    j["id"] = f.id;
    j["code"] = f.code;
    j["prefix"] = f.prefix;
    j["suffix"] = f.suffix;
    j["uuid_file_name"] = f.uuid_file_name;
    j["file_path"] = f.file_path;
    j["size"] = f.size;
    j["text"] = f.text;
    j["expired_at"] =
        f.expired_at ? utils::OrderedJson(utils::FormatRfc3339(*f.expired_at)) : nullptr;
    j["expired_count"] = f.expired_count;
    j["used_count"] = f.used_count;
    j["created_at"] = utils::FormatRfc3339(f.created_at);
    j["file_hash"] = f.file_hash;
    j["is_chunked"] = f.is_chunked;
    j["upload_id"] = f.upload_id;
    // A bundle's file count, not its list: a page of shares stays small however many files each
    // holds.
    j["files"] = f.IsBundle() ? BundleFilesOf(f).size() : 0;
    // Whether it has a password, never the hash; and until when wrong guesses lock it.
    j["password"] = f.IsProtected();
    const auto lockedUntil = f.PasswordLockedUntil(
        std::chrono::duration_cast<std::chrono::seconds>(utils::Now().time_since_epoch()).count());
    j["password_locked_until"] = lockedUntil
                                     ? utils::OrderedJson(utils::FormatRfc3339(
                                           utils::TimePoint(std::chrono::seconds(*lockedUntil))))
                                     : nullptr;
    j["e2e"] = f.IsEndToEnd();
    return j;
}

namespace {

// Built once, on first use, and shared by the statements below, which append their own conditions
// to it.
const std::string& selectShares() {
    static const std::string sql = SelectColumns(FileCodes::Schema());
    return sql;
}

// The first share holding a code (one at most: the code is unique).
const std::string& selectByCode() {
    static const std::string sql = selectShares() + " WHERE `code` = ? ORDER BY `id` LIMIT 1";
    return sql;
}

std::string likePattern(std::string_view keyword) {
    return "%" + std::string(keyword) + "%";
}

}  // namespace

std::optional<FileCodes> SqliteFileCodesRepo::FindByCode(std::string_view code) const {
    return db_.QueryOne<FileCodes>(selectByCode(), {std::string(code)});
}

std::optional<FileCodes> SqliteFileCodesRepo::FindById(uint64_t id) const {
    static const std::string sql = selectShares() + " WHERE `id` = ? LIMIT 1";
    // Parameters hold integers as int64_t, hence the cast from the unsigned id.
    return db_.QueryOne<FileCodes>(sql, {static_cast<int64_t>(id)});
}

utils::Result<int64_t> SqliteFileCodesRepo::CountByCode(std::string_view code) const {
    return db_.Count<FileCodes>("`code` = ?", {std::string(code)});
}

std::optional<utils::Error> SqliteFileCodesRepo::Insert(FileCodes& share) const {
    return db_.Insert(share);
}

namespace {

// Inserts the share unless its code is taken, on the writer connection: 1 stored (id filled in), 0
// taken. The check and the insert are two statements in the writer's transaction, so no other
// insert can come between them. (One INSERT … SELECT … WHERE NOT EXISTS reading its own table would
// make SQLite copy the selected row through a temporary table first, which costs more than the
// insert itself.)
std::optional<utils::Error> insertIfCodeFree(Connection& conn, FileCodes& share, bool& stored) {
    static const std::string taken = "SELECT 1 FROM `filecodes` WHERE `code` = ? LIMIT 1";
    static const std::string insert = InsertColumns(FileCodes::Schema());
    const Params code{share.code};
    auto found = Timed(taken, code, [&] { return conn.Query(taken, code); });
    if (!found) {
        return found.error();
    }
    stored = found->empty();
    if (!stored) {
        return std::nullopt;
    }
    const Params params = share.Values();
    auto id = Timed(insert, params, [&]() -> int64_t {
        return conn.Exec(insert, params) == 1 ? conn.LastInsertId() : 0;
    });
    if (!id) {
        return id.error();
    }
    stored = *id > 0;
    if (stored) {
        share.id = static_cast<uint64_t>(*id);
    }
    return std::nullopt;
}

// The pickup's time goes into the same statement, for the first hundred or so pickups: the list
// stays a small text however often a share is picked up.
const std::string kCountRetrieval =
    "UPDATE `filecodes` SET `used_count` = `used_count` + 1, "
    "`expired_count` = CASE WHEN `expired_count` > 0 THEN `expired_count` - 1 ELSE `expired_count` "
    "END, "
    "`pickups` = CASE WHEN length(`pickups`) < 1500 THEN `pickups` || ',' || "
    "CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER) ELSE `pickups` END "
    "WHERE `id` = ? AND (`expired_at` IS NULL OR `expired_count` <> 0)";

}  // namespace

utils::Awaitable<utils::Result<bool>> SqliteFileCodesRepo::InsertIfCodeFree(
    FileCodes& share) const {
    share.created_at = utils::Now();
    bool stored = false;
    if (auto err = co_await db_.AsyncWrite(
            [&](Connection& conn) { return insertIfCodeFree(conn, share, stored); })) {
        co_return *err;
    }
    co_return stored;
}

std::optional<utils::Error> SqliteFileCodesRepo::Save(const FileCodes& share) const {
    return db_.Save(share);
}

bool SqliteFileCodesRepo::CountRetrieval(uint64_t id) const {
    auto changed = db_.Exec(kCountRetrieval, {static_cast<int64_t>(id)});
    // False covers a failed statement as well as an unchanged row; the caller cannot tell them
    // apart.
    return changed && *changed == 1;
}

// The look-up and the count run together on the writer connection, in the batch's transaction: no
// read transaction of its own, and nothing can change the share between the two.
utils::Awaitable<std::optional<FileCodes>> SqliteFileCodesRepo::RetrieveByCode(
    std::string code, utils::TimePoint now) const {
    const Params params{std::move(code)};
    std::optional<FileCodes> found;
    auto job = [&](Connection& conn) -> std::optional<utils::Error> {
        const std::string& sql = selectByCode();
        auto rows = Timed(sql, params, [&] { return conn.Query(sql, params); });
        if (!rows) {
            return rows.error();
        }
        if (rows->empty()) {
            Db::LogNotFound(sql, params);
            return std::nullopt;
        }
        FileCodes share = FileCodes::FromRow(rows->front());
        if (share.IsExpired(now)) {
            return std::nullopt;
        }
        if (share.IsProtected()) {
            found = std::move(share);
            return std::nullopt;
        }
        const Params id{static_cast<int64_t>(share.id)};
        auto changed = Timed(kCountRetrieval, id, [&] { return conn.Exec(kCountRetrieval, id); });
        if (!changed) {
            return changed.error();
        }
        if (*changed == 1) {
            found = std::move(share);
        }
        return std::nullopt;
    };
    if (co_await db_.AsyncWrite(job)) {
        co_return std::nullopt;
    }
    co_return found;
}

utils::Result<bool> SqliteFileCodesRepo::SetExpiry(uint64_t id,
                                                   std::optional<utils::TimePoint> expiredAt,
                                                   int64_t expiredCount) const {
    static const std::string sql =
        "UPDATE `filecodes` SET `expired_at` = ?, `expired_count` = ? WHERE `id` = ?";
    auto changed = db_.Exec(sql, {TimeValue(expiredAt), expiredCount, static_cast<int64_t>(id)});
    if (!changed) {
        return changed.error();
    }
    return *changed == 1;
}

utils::Result<bool> SqliteFileCodesRepo::SetPassword(uint64_t id,
                                                     const std::optional<std::string>& hash) const {
    static const std::string sql =
        "UPDATE `filecodes` SET `password_hash` = coalesce(?, `password_hash`), "
        "`password_failures` = 0, `password_window` = 0 WHERE `id` = ?";
    auto changed = db_.Exec(sql, {hash ? Value(*hash) : Value(nullptr), static_cast<int64_t>(id)});
    if (!changed) {
        return changed.error();
    }
    return *changed == 1;
}

std::optional<utils::Error> SqliteFileCodesRepo::CountPasswordFailure(uint64_t id,
                                                                      int64_t nowSeconds) const {
    static const std::string sql = PasswordFailureSql("?1", "?2", "?3", "?4", "`");
    auto changed = db_.Exec(sql, PasswordFailureParams(id, nowSeconds));
    return changed ? std::nullopt : std::optional<utils::Error>(changed.error());
}

utils::Result<int64_t> SqliteFileCodesRepo::DeleteById(uint64_t id) const {
    static const std::string sql = "DELETE FROM `filecodes` WHERE `id` = ?";
    return db_.Exec(sql, {static_cast<int64_t>(id)});
}

std::optional<FileCodes> SqliteFileCodesRepo::FindByUploadId(std::string_view uploadId) const {
    static const std::string sql =
        selectShares() +
        " WHERE `upload_id` = ? OR instr(`upload_id`, ?) > 0 ORDER BY `id` LIMIT 1";
    return db_.QueryOne<FileCodes>(sql, {std::string(uploadId), BundleUploadIdsText({uploadId})});
}

utils::Result<int64_t> SqliteFileCodesRepo::CountByUploadId(std::string_view uploadId) const {
    return db_.Count<FileCodes>("`upload_id` = ? OR instr(`upload_id`, ?) > 0",
                                {std::string(uploadId), BundleUploadIdsText({uploadId})});
}

// Uses the same condition as ListPage, so the count and the pages describe the same set of shares.
// Change the two together.
utils::Result<int64_t> SqliteFileCodesRepo::CountMatching(std::string_view keyword) const {
    // SQLite's LIKE ignores the case of ASCII letters.
    return keyword.empty() ? db_.Count<FileCodes>("", {})
                           : db_.Count<FileCodes>("`prefix` LIKE ?", {likePattern(keyword)});
}

utils::Result<std::vector<FileCodes>> SqliteFileCodesRepo::ListPage(std::string_view keyword,
                                                                    int64_t offset,
                                                                    int64_t limit) const {
    static const std::string all = selectShares() + " ORDER BY `id` DESC LIMIT ? OFFSET ?";
    static const std::string matching =
        selectShares() + " WHERE `prefix` LIKE ? ORDER BY `id` DESC LIMIT ? OFFSET ?";
    Params params;
    if (!keyword.empty()) {
        params.emplace_back(likePattern(keyword));
    }
    params.emplace_back(limit >= 0 ? limit : int64_t{-1});  // -1: no limit
    params.emplace_back(offset > 0 ? offset : int64_t{0});
    return Db::AsRecords<FileCodes>(db_.Query(keyword.empty() ? all : matching, params));
}

utils::Result<std::vector<FileCodes>> SqliteFileCodesRepo::ExpiredBefore(
    utils::TimePoint now) const {
    // Compared as instants: the stored text carries its zone's offset, and text order goes wrong
    // across a daylight-saving change or a change of the host's zone.
    static const std::string sql =
        selectShares() +
        " WHERE `expired_at` IS NOT NULL AND julianday(`expired_at`) < julianday(?)";
    return Db::AsRecords<FileCodes>(db_.Query(sql, {utils::FormatDbTime(now)}));
}

CountAndSize SqliteFileCodesRepo::Totals() const {
    // SUM over an empty table is NULL, which COALESCE turns into 0.
    static const std::string sql = "SELECT count(*), COALESCE(SUM(`size`), 0) FROM `filecodes`";
    auto rows = db_.Query(sql, {});
    // A failed query also answers zeros, the same as an empty table.
    if (!rows || rows->empty() || rows->front().size() < 2) {
        return {};
    }
    return {IntFrom(rows->front()[0]), IntFrom(rows->front()[1])};
}

utils::Result<std::vector<CreatedSize>> SqliteFileCodesRepo::CreatedAround(
    utils::TimePoint from, utils::TimePoint to) const {
    // Compared as instants, not as text: created_at carries the offset of the zone it was written
    // in.
    static const std::string sql =
        "SELECT `created_at`, `size` FROM `filecodes` WHERE julianday(`created_at`) BETWEEN "
        "julianday(?) AND "
        "julianday(?)";
    using std::chrono::seconds;
    return CreatedSizesFrom(
        db_.Query(sql, {TimeValue(from - seconds(1)), TimeValue(to + seconds(1))}));
}

// Passes a failed query's error on unchanged; no rows give an empty list, not an error.
utils::Result<std::vector<CreatedSize>> CreatedSizesFrom(utils::Result<std::vector<Row>> rows) {
    if (!rows) {
        return rows.error();
    }
    std::vector<CreatedSize> out;
    for (const Row& row : *rows) {
        if (auto created = TimeFrom(row[0])) {
            out.push_back({*created, IntFrom(row[1])});
        }
    }
    return out;
}

}  // namespace models
