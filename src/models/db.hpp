// The one database handle over one SQLite file, shared by every task.
//
// Reads run on a pool of connections that stay open, each keeping its prepared statements. Writes
// go through one writer connection, which runs the writes waiting at that moment in one transaction
// and answers each of them once that transaction is committed: SQLite takes one writer at a time
// anyway, and a commit per batch instead of per statement lets many writers through at the cost of
// one.
//
// Every statement is parameterised: conditions are SQL fragments with "?" placeholders and their
// values travel separately.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "models/records.hpp"
#include "models/row.hpp"
#include "utils/awaitable.hpp"
#include "utils/result.hpp"
#include "utils/time_format.hpp"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace models {

// One open connection and the statements prepared on it, reused for as long as it lives.
class Connection {
public:
    explicit Connection(const std::filesystem::path& file);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    SQLite::Database& Raw() { return *db_; }
    // The statement for `sql`, prepared on first use, reset and with no bindings.
    SQLite::Statement& Prepared(std::string_view sql);
    // Runs one statement; answers the number of rows it changed.
    int64_t Exec(std::string_view sql, const Params& params);
    std::vector<Row> Query(std::string_view sql, const Params& params);
    int64_t LastInsertId();

private:
    // Looked up by the statement's text without copying it.
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };

    std::unique_ptr<SQLite::Database> db_;
    std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>, TextHash, std::equal_to<>>
        statements_;
};

// "INSERT INTO `table` (`code`,…) VALUES (?,…)": every column of the schema but the first (the id
// the database assigns), in the schema's order.
std::string InsertColumns(const TableSchema& schema);
// "SELECT `id`,`code`,… FROM `table`": every column of the schema by name, in the schema's order.
std::string SelectColumns(const TableSchema& schema);

class SqliteFileCodesRepo;
class SqliteUploadChunkRepo;
class SqliteKeyValueRepo;

class Db final : public Records {
public:
    // Opens (creating) the file in WAL mode; throws std::exception with the database's words on
    // failure.
    explicit Db(const std::filesystem::path& file);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Creates missing tables, columns and indexes; never drops anything. Throws on failure.
    void Migrate(const TableSchema& schema);

    // A record type R offers: static const TableSchema& Schema(); Row Values() const (every column
    // after id); static R FromRow(const Row&) (every column, id first); fields `id` and
    // `created_at`.
    template <typename R>
    std::optional<utils::Error> Insert(R& record) {
        record.created_at = utils::Now();
        auto id = insertRow(R::Schema(), record.Values());
        if (!id) {
            return id.error();
        }
        record.id = static_cast<uint64_t>(*id);
        return std::nullopt;
    }

    template <typename R>
    std::optional<utils::Error> Save(const R& record) {
        return saveRow(R::Schema(), static_cast<int64_t>(record.id), record.Values());
    }

    template <typename R>
    std::optional<R> First(std::string_view where, const Params& params) {
        auto rows = selectRows(R::Schema(), where, params, "id", 0, 1, true);
        if (!rows || rows->empty()) {
            return std::nullopt;
        }
        return R::FromRow(rows->front());
    }

    template <typename R>
    utils::Result<std::vector<R>> Find(std::string_view where, const Params& params,
                                       std::string_view orderBy = "", int64_t offset = -1,
                                       int64_t limit = -1) {
        return AsRecords<R>(selectRows(R::Schema(), where, params, orderBy, offset, limit, false));
    }

    // The rows a statement answered, as records.
    template <typename R>
    static utils::Result<std::vector<R>> AsRecords(utils::Result<std::vector<Row>> rows) {
        if (!rows) {
            return rows.error();
        }
        std::vector<R> records;
        records.reserve(rows->size());
        for (const Row& row : *rows) {
            records.push_back(R::FromRow(row));
        }
        return records;
    }

    template <typename R>
    utils::Result<int64_t> Count(std::string_view where, const Params& params) {
        return countRows(R::Schema(), where, params);
    }

    template <typename R>
    utils::Result<int64_t> Delete(std::string_view where, const Params& params) {
        return Exec(std::string("DELETE FROM ") + R::Schema().table + whereClause(where), params);
    }

    // Runs one writing statement; answers the number of rows it changed once it is committed.
    utils::Result<int64_t> Exec(std::string_view sql, const Params& params);

    // Runs a query and answers its rows (every column as a Value).
    utils::Result<std::vector<Row>> Query(std::string_view sql, const Params& params);
    // The first row a statement answers, as a record; none when it answers none (logged as not
    // found) or fails.
    template <typename R>
    std::optional<R> QueryOne(std::string_view sql, const Params& params) {
        auto rows = Query(sql, params);
        if (!rows) {
            return std::nullopt;
        }
        if (rows->empty()) {
            LogNotFound(sql, params);
            return std::nullopt;
        }
        return R::FromRow(rows->front());
    }

    // Runs `job` on the writer connection inside the current batch's transaction and returns once
    // that transaction is committed. A statement of the job that fails undoes only itself; the
    // error the job answers (or the commit's) comes back here. `job` must not call back into this
    // Db.
    std::optional<utils::Error> Write(
        const std::function<std::optional<utils::Error>(Connection&)>& job);
    // The same for a coroutine, which holds no thread while the batch commits and then resumes on
    // its own executor, so what it does next never runs on the writer's thread.
    utils::Awaitable<std::optional<utils::Error>> AsyncWrite(
        std::function<std::optional<utils::Error>(Connection&)> job);

    // Folds the write-ahead log into the database file, so a copy of the file taken now is whole.
    std::optional<utils::Error> Checkpoint() override;
    // On a connection of its own, so a lock held elsewhere cannot keep it waiting longer than it
    // allows.
    std::optional<std::string> Probe(std::chrono::milliseconds wait) override;

    // Logs a look-up that found no row, as the data layer logs a failed statement.
    static void LogNotFound(std::string_view sql, const Params& params);

    FileCodesRepo& Shares() override;
    UploadChunkRepo& Chunks() override;
    KeyValueRepo& KeyValues() override;

private:
    class Pool;
    class Writer;
    static std::string whereClause(std::string_view where);
    utils::Result<int64_t> insertRow(const TableSchema& schema, const Row& values);
    std::optional<utils::Error> saveRow(const TableSchema& schema, int64_t id, const Row& values);
    utils::Result<std::vector<Row>> selectRows(const TableSchema& schema, std::string_view where,
                                               const Params& params, std::string_view orderBy,
                                               int64_t offset, int64_t limit, bool single);
    utils::Result<int64_t> countRows(const TableSchema& schema, std::string_view where,
                                     const Params& params);

    std::filesystem::path file_;
    std::unique_ptr<Pool> pool_;
    std::unique_ptr<Writer> writer_;
    std::unique_ptr<SqliteFileCodesRepo> shares_;
    std::unique_ptr<SqliteUploadChunkRepo> chunks_;
    std::unique_ptr<SqliteKeyValueRepo> keyValues_;
};

// Runs `fn` (answering a value) timed, logging it when it fails or is slow; exceptions become
// errors.
utils::Result<int64_t> Timed(std::string_view sql, const Params& params,
                             const std::function<int64_t()>& fn);
utils::Result<std::vector<Row>> Timed(std::string_view sql, const Params& params,
                                      const std::function<std::vector<Row>()>& fn);
// The same for a statement that was awaited: `outcome` came in after running since `start`.
utils::Result<std::vector<Row>> TimedSince(std::chrono::steady_clock::time_point start,
                                           std::string_view sql, const Params& params,
                                           utils::Result<std::vector<Row>> outcome);

}  // namespace models
