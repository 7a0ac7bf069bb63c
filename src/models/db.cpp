#include "models/db.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>

#include "models/key_value.hpp"
#include "utils/log.hpp"

#include "ops/metrics.hpp"

namespace models {
namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr auto kSlowStatement = std::chrono::milliseconds(200);
constexpr size_t kMaxIdleConnections = 16;

std::string quoteIdent(std::string_view name) { return fmt::format("`{}`", name); }

std::string describe(const Value& v) {
    if (std::holds_alternative<std::nullptr_t>(v)) {
        return "NULL";
    }
    if (const auto* i = std::get_if<int64_t>(&v)) {
        return std::to_string(*i);
    }
    if (const auto* d = std::get_if<double>(&v)) {
        return fmt::format("{}", *d);
    }
    const std::string& text = std::get<std::string>(v);
    // Texts come from clients: quoted, so none can fake a log line or drive the terminal.
    if (text.size() > 200) {
        return utils::QuoteForLog(std::string_view(text).substr(0, 200)) + "...";
    }
    return utils::QuoteForLog(text);
}

// The key_value table holds the administrator password (in the settings row), so no value bound
// in a statement on it is ever written out.
bool holdsSecrets(std::string_view sql) {
    std::string lower(sql);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find(KeyValue::kTableName) != std::string::npos;
}

// The statement with its parameters filled in, for the log only.
std::string fillIn(std::string_view sql, const Params& params) {
    const bool redact = holdsSecrets(sql);
    std::string out;
    size_t next = 0;
    for (char c : sql) {
        if (c == '?' && next < params.size()) {
            out += redact ? std::string("<redacted>") : describe(params[next]);
            ++next;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Failed and slow statements go to standard output, in colour when it is a terminal.
void logStatement(std::string_view sql, const Params& params, std::chrono::nanoseconds elapsed,
                  int64_t rows, std::string_view error) {
    static const bool colour = ::isatty(STDOUT_FILENO) == 1;
    const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    const std::string stmt = fillIn(sql, params);
    std::string line;
    if (!error.empty()) {
        line = colour ? fmt::format("\033[31m[db] {}\033[0m\n\033[33m[{:.3f}ms] \033[34m[rows:{}]\033[0m {}\n",
                                    error, ms, rows, stmt)
                      : fmt::format("[db] {}\n[{:.3f}ms] [rows:{}] {}\n", error, ms, rows, stmt);
    } else {
        line = colour ? fmt::format("\033[33m[db] SLOW SQL >= 200ms\n\033[31m[{:.3f}ms] \033[34m[rows:{}]\033[0m {}\n",
                                    ms, rows, stmt)
                      : fmt::format("[db] SLOW SQL >= 200ms\n[{:.3f}ms] [rows:{}] {}\n", ms, rows, stmt);
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void bindAll(SQLite::Statement& stmt, const Params& params) {
    for (size_t i = 0; i < params.size(); ++i) {
        const int index = static_cast<int>(i + 1);
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::nullptr_t>) {
                    stmt.bind(index);
                } else if constexpr (std::is_same_v<T, int64_t>) {
                    stmt.bind(index, static_cast<int64_t>(v));
                } else if constexpr (std::is_same_v<T, double>) {
                    stmt.bind(index, v);
                } else {
                    stmt.bindNoCopy(index, v);
                }
            },
            params[i]);
    }
}

Value columnValue(const SQLite::Column& column) {
    switch (column.getType()) {
        case SQLITE_INTEGER: return static_cast<int64_t>(column.getInt64());
        case SQLITE_FLOAT: return column.getDouble();
        case SQLITE_NULL: return nullptr;
        default: return column.getString();
    }
}

}  // namespace

Value TimeValue(const std::optional<utils::TimePoint>& t) {
    if (!t) {
        return nullptr;
    }
    return utils::FormatDbTime(*t);
}

std::optional<utils::TimePoint> TimeFrom(const Value& v) {
    if (const auto* text = std::get_if<std::string>(&v)) {
        return utils::ParseDbTime(*text);
    }
    return std::nullopt;
}

int64_t IntFrom(const Value& v) {
    if (const auto* i = std::get_if<int64_t>(&v)) {
        return *i;
    }
    if (const auto* d = std::get_if<double>(&v)) {
        return static_cast<int64_t>(*d);
    }
    if (const auto* s = std::get_if<std::string>(&v)) {
        try {
            return std::stoll(*s);
        } catch (...) {
            return 0;
        }
    }
    return 0;
}

std::string TextFrom(const Value& v) {
    if (const auto* s = std::get_if<std::string>(&v)) {
        return *s;
    }
    if (const auto* i = std::get_if<int64_t>(&v)) {
        return std::to_string(*i);
    }
    if (const auto* d = std::get_if<double>(&v)) {
        return fmt::format("{}", *d);
    }
    return {};
}

// Idle connections wait here; a busy moment opens more, and the extras close when they come back.
class Db::Pool {
public:
    explicit Pool(std::filesystem::path file) : file_(std::move(file)) {}

    std::unique_ptr<SQLite::Database> Acquire() {
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<SQLite::Database> conn;
        {
            std::scoped_lock lock(mu_);
            if (!idle_.empty()) {
                conn = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        if (!conn) {
            conn = open();
            ops::Metrics().dbConnectionsOpened.Add();
        }
        ops::Metrics().dbPoolWait.Observe(std::chrono::steady_clock::now() - start);
        return conn;
    }

    void Release(std::unique_ptr<SQLite::Database> conn) {
        std::scoped_lock lock(mu_);
        if (idle_.size() < kMaxIdleConnections) {
            idle_.push_back(std::move(conn));
        }
    }

private:
    std::unique_ptr<SQLite::Database> open() {
        auto conn = std::make_unique<SQLite::Database>(
            file_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX);
        conn->setBusyTimeout(kBusyTimeoutMs);
        conn->exec("PRAGMA journal_mode=WAL");
        conn->exec("PRAGMA synchronous=NORMAL");
        return conn;
    }

    std::filesystem::path file_;
    std::mutex mu_;  // guards idle_
    std::vector<std::unique_ptr<SQLite::Database>> idle_;
};

namespace {

// Lends a pooled connection for one statement and gives it back on every way out.
class Lease {
public:
    template <typename Pool>
    explicit Lease(Pool& pool) : release_([&pool](auto c) { pool.Release(std::move(c)); }),
                                 conn_(pool.Acquire()) {}
    ~Lease() { release_(std::move(conn_)); }
    SQLite::Database& operator*() { return *conn_; }

private:
    std::function<void(std::unique_ptr<SQLite::Database>)> release_;
    std::unique_ptr<SQLite::Database> conn_;
};

template <typename Fn>
auto timed(std::string_view sql, const Params& params, Fn&& fn) -> utils::Result<decltype(fn())> {
    const auto start = std::chrono::steady_clock::now();
    try {
        auto result = fn();
        const auto elapsed = std::chrono::steady_clock::now() - start;
        ops::Metrics().dbStatement.Observe(elapsed);
        if (elapsed >= kSlowStatement) {
            int64_t rows = 0;
            if constexpr (std::is_integral_v<decltype(result)>) {
                rows = result;
            } else {
                rows = static_cast<int64_t>(result.size());
            }
            logStatement(sql, params, elapsed, rows, "");
        }
        return result;
    } catch (const std::exception& e) {
        ops::Metrics().dbStatement.Observe(std::chrono::steady_clock::now() - start);
        logStatement(sql, params, std::chrono::steady_clock::now() - start, 0, e.what());
        return utils::Error{e.what()};
    }
}

}  // namespace

Db::Db(const std::filesystem::path& file) : pool_(std::make_unique<Pool>(file)) {
    // The settings row holds the administrator password: the file and its companions are the
    // owner's alone. SQLite gives new -wal and -shm files the mode of the database, so it is
    // tightened first; companions left by an earlier version are tightened once the first
    // connection has opened them.
    const auto tighten = [&file] {
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::error_code ec;
            std::filesystem::permissions(
                file.string() + suffix,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                std::filesystem::perm_options::replace, ec);
        }
    };
    tighten();
    // Opening one connection now makes an unusable file fail at start, not at the first request.
    pool_->Release(pool_->Acquire());
    tighten();
}

Db::~Db() = default;

std::string Db::whereClause(std::string_view where) {
    return where.empty() ? std::string() : " WHERE " + std::string(where);
}

void Db::Migrate(const TableSchema& schema) {
    Lease lease(*pool_);
    SQLite::Database& conn = *lease;
    std::vector<std::string> existing;
    {
        SQLite::Statement info(conn, fmt::format("PRAGMA table_info({})", quoteIdent(schema.table)));
        while (info.executeStep()) {
            existing.push_back(info.getColumn(1).getString());
        }
    }
    if (existing.empty()) {
        std::string ddl = fmt::format("CREATE TABLE {} (", quoteIdent(schema.table));
        for (size_t i = 0; i < schema.columns.size(); ++i) {
            ddl += fmt::format("{}{} {}", i ? "," : "", quoteIdent(schema.columns[i].name),
                               schema.columns[i].declaration);
        }
        ddl += ")";
        conn.exec(ddl);
    } else {
        for (const Column& column : schema.columns) {
            if (std::find(existing.begin(), existing.end(), column.name) == existing.end()) {
                conn.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", quoteIdent(schema.table),
                                      quoteIdent(column.name), column.declaration));
            }
        }
    }
    for (const Index& index : schema.indexes) {
        conn.exec(fmt::format("CREATE {}INDEX IF NOT EXISTS {} ON {}({})", index.unique ? "UNIQUE " : "",
                              quoteIdent(index.name), quoteIdent(schema.table),
                              quoteIdent(index.column)));
    }
}

utils::Result<int64_t> Db::Exec(std::string_view sql, const Params& params) {
    Lease lease(*pool_);
    return timed(sql, params, [&]() -> int64_t {
        SQLite::Statement stmt(*lease, std::string(sql));
        bindAll(stmt, params);
        return stmt.exec();
    });
}

utils::Result<std::vector<Row>> Db::Query(std::string_view sql, const Params& params) {
    Lease lease(*pool_);
    return timed(sql, params, [&]() {
        SQLite::Statement stmt(*lease, std::string(sql));
        bindAll(stmt, params);
        std::vector<Row> rows;
        const int columns = stmt.getColumnCount();
        while (stmt.executeStep()) {
            Row row;
            row.reserve(static_cast<size_t>(columns));
            for (int i = 0; i < columns; ++i) {
                row.push_back(columnValue(stmt.getColumn(i)));
            }
            rows.push_back(std::move(row));
        }
        return rows;
    });
}

utils::Result<int64_t> Db::insertRow(const TableSchema& schema, const Row& values) {
    std::string names;
    std::string marks;
    for (size_t i = 1; i < schema.columns.size(); ++i) {
        names += fmt::format("{}{}", i > 1 ? "," : "", quoteIdent(schema.columns[i].name));
        marks += i > 1 ? ",?" : "?";
    }
    const std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", quoteIdent(schema.table),
                                        names, marks);
    Lease lease(*pool_);
    return timed(sql, values, [&]() -> int64_t {
        SQLite::Statement stmt(*lease, sql);
        bindAll(stmt, values);
        stmt.exec();
        return (*lease).getLastInsertRowid();
    });
}

std::optional<utils::Error> Db::saveRow(const TableSchema& schema, int64_t id, const Row& values) {
    std::string sets;
    for (size_t i = 1; i < schema.columns.size(); ++i) {
        sets += fmt::format("{}{}=?", i > 1 ? "," : "", quoteIdent(schema.columns[i].name));
    }
    Params params = values;
    params.emplace_back(id);
    auto changed = Exec(fmt::format("UPDATE {} SET {} WHERE `id`=?", quoteIdent(schema.table), sets), params);
    if (!changed) {
        return changed.error();
    }
    return std::nullopt;
}

utils::Result<std::vector<Row>> Db::selectRows(const TableSchema& schema, std::string_view where,
                                               const Params& params, std::string_view orderBy,
                                               int64_t offset, int64_t limit, bool single) {
    std::string sql = fmt::format("SELECT * FROM {}{}", quoteIdent(schema.table), whereClause(where));
    if (!orderBy.empty()) {
        sql += fmt::format(" ORDER BY {}", orderBy);
    }
    if (limit >= 0 || offset >= 0) {
        sql += fmt::format(" LIMIT {}", limit >= 0 ? limit : -1);
        if (offset > 0) {
            sql += fmt::format(" OFFSET {}", offset);
        }
    }
    auto rows = Query(sql, params);
    if (rows && single && rows->empty()) {
        // A look-up of one record that finds nothing is logged like a failed statement.
        logStatement(sql, params, {}, 0, "record not found");
    }
    return rows;
}

utils::Result<int64_t> Db::countRows(const TableSchema& schema, std::string_view where,
                                     const Params& params) {
    auto rows = Query(fmt::format("SELECT count(*) FROM {}{}", quoteIdent(schema.table), whereClause(where)),
                      params);
    if (!rows) {
        return rows.error();
    }
    return IntFrom(rows->front().front());
}

}  // namespace models
