// The one database handle: a pool of SQLite connections over one file, shared by every task.
//
// Every statement is parameterised: conditions are SQL fragments with "?" placeholders and their values travel
// separately. Each write runs in a transaction of its own; nothing here spans several statements.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/result.hpp"
#include "utils/time_format.hpp"

namespace SQLite {
class Database;
}

namespace models {

using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;
using Params = std::vector<Value>;
using Row = std::vector<Value>;

struct Column {
    const char* name;
    const char* declaration;
};

struct Index {
    const char* name;
    const char* column;
    bool unique;
};

// What the data layer knows of a table: its columns in order (the first is the integer identity) and indexes.
struct TableSchema {
    const char* table;
    std::vector<Column> columns;
    std::vector<Index> indexes;
};

// Encodings shared by the records.
Value TimeValue(const std::optional<utils::TimePoint>& t);
std::optional<utils::TimePoint> TimeFrom(const Value& v);
int64_t IntFrom(const Value& v);
std::string TextFrom(const Value& v);

class Db {
public:
    // Opens (creating) the file in WAL mode; throws std::exception with the database's words on failure.
    explicit Db(const std::filesystem::path& file);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Creates missing tables, columns and indexes; never drops anything. Throws on failure.
    void Migrate(const TableSchema& schema);

    // A record type R offers: static const TableSchema& Schema(); Row Values() const (every column after id);
    // static R FromRow(const Row&) (every column, id first); fields `id` and `created_at`.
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
        auto rows = selectRows(R::Schema(), where, params, orderBy, offset, limit, false);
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

    // Runs one statement; answers the number of rows it changed.
    utils::Result<int64_t> Exec(std::string_view sql, const Params& params);

    // Runs a query and answers its rows (every column as a Value).
    utils::Result<std::vector<Row>> Query(std::string_view sql, const Params& params);

private:
    class Pool;
    static std::string whereClause(std::string_view where);
    utils::Result<int64_t> insertRow(const TableSchema& schema, const Row& values);
    std::optional<utils::Error> saveRow(const TableSchema& schema, int64_t id, const Row& values);
    utils::Result<std::vector<Row>> selectRows(const TableSchema& schema, std::string_view where,
                                               const Params& params, std::string_view orderBy,
                                               int64_t offset, int64_t limit, bool single);
    utils::Result<int64_t> countRows(const TableSchema& schema, std::string_view where,
                                     const Params& params);

    std::unique_ptr<Pool> pool_;
};

}  // namespace models
