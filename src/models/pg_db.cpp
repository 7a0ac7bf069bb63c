#include "models/pg_db.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pqxx/pqxx>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "models/pg_text.hpp"
#include "ops/metrics.hpp"
#include "utils/time_format.hpp"

namespace models {
namespace {

// A caller waits this long for a connection when all of them are busy, then gets an error.
constexpr auto kAcquireWait = std::chrono::seconds(30);
// Texts built from input must not grow a connection's prepared statements without end: past this
// many, new texts run unprepared.
constexpr size_t kMaxPreparedStatements = 256;
// The advisory lock migrations take ("quillet" in ASCII), the same in every instance.

// OIDs of PostgreSQL's built-in types (pg_type.dat): a result names each column's type by one.
enum : pqxx::oid {
    kBool = 16,
    kInt8 = 20,
    kInt2 = 21,
    kInt4 = 23,
    kOid = 26,
    kFloat4 = 700,
    kFloat8 = 701,
    kTimestamp = 1114,
    kTimestampTz = 1184,
    kNumeric = 1700,
};

std::string quoteIdent(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return out + "\"";
}

// The server's message, first line only and without its "ERROR:  " label: the DETAIL lines quote
// values of the row (a unique key, a password), which have no place in an error a client may see.
std::string serverWords(const char* what) {
    std::string_view text(what);
    text = text.substr(0, text.find('\n'));
    for (std::string_view label : {"ERROR:  ", "FATAL:  "}) {
        if (text.substr(0, label.size()) == label) {
            text.remove_prefix(label.size());
        }
    }
    return std::string(text);
}

template <typename T>
std::optional<T> parseWhole(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

Value fieldValue(const pqxx::field& field, pqxx::oid type) {
    if (field.is_null()) {
        return nullptr;
    }
    const std::string_view text(field.c_str(), field.size());
    switch (type) {
        case kInt2:
        case kInt4:
        case kInt8:
        case kOid:
            if (auto i = parseWhole<int64_t>(text)) {
                return *i;
            }
            break;
        case kBool:
            return int64_t{text == "t" ? 1 : 0};
        case kFloat4:
        case kFloat8:
            if (auto d = parseWhole<double>(text)) {
                return *d;
            }
            break;
        case kNumeric:
            // sum() and friends over bigint answer numeric: whole ones read as integers
            if (auto i = parseWhole<int64_t>(text)) {
                return *i;
            }
            if (auto d = parseWhole<double>(text)) {
                return *d;
            }
            break;
        case kTimestamp:
        case kTimestampTz:
            return DbTimeFromPg(text);
        default:
            return BytesFromPgText(text);
    }
    return std::string(text);
}

}  // namespace

std::string DbTimeFromPg(std::string_view text) {
    // The offset is the last '+' or '-' after the date; ISO output writes a whole hour as "+HH".
    std::string normal(text);
    const size_t sign = normal.find_last_of("+-");
    if (sign != std::string::npos && sign > 10 && normal.size() - sign == 3) {
        normal += ":00";
    }
    if (auto t = utils::ParseDbTime(normal)) {
        return utils::FormatDbTime(*t);
    }
    return std::string(text);
}

// One open connection and the names of the statements prepared on it.
class PgConnection {
public:
    explicit PgConnection(const std::string& uri) : conn_(uri) {
        // Times come back in one zone and one form whatever the server's settings, and its notices
        // ("relation already exists, skipping") stay out of the service's output.
        conn_.set_variable("TimeZone", "'UTC'");
        // Texts travel as UTF-8 (see pg_text.hpp). An SQL_ASCII database converts nothing, but it
        // checks what it sends a UTF8 client, and the bytes earlier builds stored in it are not
        // all UTF-8: such a connection says SQL_ASCII too.
        conn_.set_client_encoding(conn_.get_variable("server_encoding") == "SQL_ASCII" ? "SQL_ASCII"
                                                                                       : "UTF8");
        conn_.set_variable("DateStyle", "'ISO'");
        conn_.set_variable("client_min_messages", "warning");
    }

    pqxx::connection& Raw() { return conn_; }

    // Runs one statement inside `txn` with `params` bound to $1, $2, …
    pqxx::result Run(pqxx::transaction_base& txn, std::string_view sql, const Params& params) {
        std::vector<std::string> texts(params.size());
        std::vector<const char*> values(params.size(), nullptr);  // nullptr is NULL
        for (size_t i = 0; i < params.size(); ++i) {
            if (const auto* s = std::get_if<std::string>(&params[i])) {
                if (PgTextKeepsAsIs(*s)) {
                    values[i] = s->c_str();
                } else {
                    texts[i] = PgTextFromBytes(*s);
                    values[i] = texts[i].c_str();
                }
            } else if (const auto* n = std::get_if<int64_t>(&params[i])) {
                texts[i] = std::to_string(*n);
                values[i] = texts[i].c_str();
            } else if (const auto* d = std::get_if<double>(&params[i])) {
                texts[i] =
                    fmt::format("{}", *d);  // the shortest text that reads back as the same double
                values[i] = texts[i].c_str();
            }
        }
        auto bound = pqxx::prepare::make_dynamic_params(values);
        try {
            if (const std::string* name = prepared(sql)) {
                return txn.exec_prepared(*name, bound);
            }
            return txn.exec_params(std::string(sql), bound);
        } catch (const pqxx::broken_connection& e) {
            broken_ = true;
            throw std::runtime_error("lost the database connection: " + serverWords(e.what()));
        } catch (const pqxx::sql_error& e) {
            throw std::runtime_error(serverWords(e.what()));
        }
    }

    // A connection that broke is dropped instead of going back to the pool.
    bool Broken() const { return broken_ || !conn_.is_open(); }
    void MarkBroken() { broken_ = true; }

private:
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };

    // The name `sql` is prepared under on this connection (prepared on first use); none past the
    // cap.
    const std::string* prepared(std::string_view sql) {
        if (auto it = names_.find(sql); it != names_.end()) {
            return &it->second;
        }
        if (names_.size() >= kMaxPreparedStatements) {
            return nullptr;
        }
        std::string name = "q" + std::to_string(names_.size() + 1);
        conn_.prepare(name, std::string(sql));
        try {
            conn_.prepare_now(name);
        } catch (...) {
            // A text the server refused is forgotten: next time it is tried (and refused) afresh.
            conn_.unprepare(name);
            throw;
        }
        return &names_.emplace(std::string(sql), std::move(name)).first->second;
    }

    pqxx::connection conn_;
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> names_;
    bool broken_ = false;
};

namespace {

std::vector<Row> rowsOf(const pqxx::result& result) {
    std::vector<Row> rows;
    rows.reserve(result.size());
    const auto columns = result.columns();
    std::vector<pqxx::oid> types(columns);
    for (pqxx::row::size_type c = 0; c < columns; ++c) {
        types[c] = result.column_type(c);
    }
    for (const pqxx::row& r : result) {
        Row row;
        row.reserve(columns);
        for (pqxx::row::size_type c = 0; c < columns; ++c) {
            row.push_back(fieldValue(r[c], types[c]));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

// Connections opened on demand up to a cap and kept open; a caller finding all busy waits for one.
class PgDb::Pool {
public:
    // A connection lent to one caller; back to the pool (or closed, if it broke) when it ends.
    class Lease {
    public:
        Lease(Pool& pool, std::unique_ptr<PgConnection> conn)
            : pool_(&pool), conn_(std::move(conn)) {}
        Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) {}
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        ~Lease() {
            if (conn_) {
                pool_->release(std::move(conn_));
            }
        }
        PgConnection& operator*() { return *conn_; }
        PgConnection* operator->() { return conn_.get(); }

    private:
        Pool* pool_;
        std::unique_ptr<PgConnection> conn_;
    };

    Pool(std::string uri, size_t maxConnections) : uri_(std::move(uri)), max_(maxConnections) {}

    utils::Result<Lease> Acquire() {
        const auto start = std::chrono::steady_clock::now();
        std::unique_lock lock(mu_);
        if (!freed_.wait_for(lock, kAcquireWait, [&] { return !idle_.empty() || open_ < max_; })) {
            return utils::Error{
                fmt::format("no database connection came free within {} s", kAcquireWait.count())};
        }
        if (!idle_.empty()) {
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            ops::Metrics().dbPoolWait.Observe(std::chrono::steady_clock::now() - start);
            return Lease(*this, std::move(conn));
        }
        ++open_;
        lock.unlock();
        try {
            auto conn = std::make_unique<PgConnection>(uri_);
            ops::Metrics().dbConnectionsOpened.Add();
            ops::Metrics().dbPoolWait.Observe(std::chrono::steady_clock::now() - start);
            return Lease(*this, std::move(conn));
        } catch (const std::exception& e) {
            lock.lock();
            --open_;
            freed_.notify_one();
            return utils::Error{"cannot connect to the database: " + serverWords(e.what())};
        }
    }

private:
    void release(std::unique_ptr<PgConnection> conn) {
        {
            std::scoped_lock lock(mu_);
            if (conn->Broken()) {
                --open_;
            } else {
                idle_.push_back(std::move(conn));
            }
        }
        freed_.notify_one();
        // a broken connection closes here, outside the lock
    }

    const std::string uri_;
    const size_t max_;
    std::mutex mu_;  // guards idle_ and open_
    std::condition_variable freed_;
    std::vector<std::unique_ptr<PgConnection>> idle_;
    size_t open_ = 0;  // idle and lent
};

utils::Result<int64_t> PgTransaction::Exec(std::string_view sql, const Params& params) {
    if (failed_) {
        return *failed_;
    }
    auto changed = Timed(sql, params, [&] {
        return static_cast<int64_t>(conn_.Run(txn_, sql, params).affected_rows());
    });
    if (!changed) {
        failed_ = changed.error();
    }
    return changed;
}

utils::Result<std::vector<Row>> PgTransaction::Query(std::string_view sql, const Params& params) {
    if (failed_) {
        return *failed_;
    }
    auto rows = Timed(sql, params, [&] { return rowsOf(conn_.Run(txn_, sql, params)); });
    if (!rows) {
        failed_ = rows.error();
    }
    return rows;
}

utils::Result<std::unique_ptr<PgDb>> PgDb::Open(const std::string& uri, size_t maxConnections) {
    auto pool = std::make_unique<Pool>(uri, maxConnections < 1 ? 1 : maxConnections);
    if (auto lease = pool->Acquire(); !lease) {
        return lease.error();
    }
    return std::unique_ptr<PgDb>(new PgDb(std::move(pool)));
}

PgDb::PgDb(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}

PgDb::~PgDb() = default;

utils::Result<int64_t> PgDb::Exec(std::string_view sql, const Params& params) {
    auto lease = pool_->Acquire();
    if (!lease) {
        return lease.error();
    }
    return Timed(sql, params, [&] {
        pqxx::nontransaction txn((*lease)->Raw());
        return static_cast<int64_t>((*lease)->Run(txn, sql, params).affected_rows());
    });
}

utils::Result<std::vector<Row>> PgDb::Query(std::string_view sql, const Params& params) {
    auto lease = pool_->Acquire();
    if (!lease) {
        return lease.error();
    }
    return Timed(sql, params, [&] {
        pqxx::nontransaction txn((*lease)->Raw());
        return rowsOf((*lease)->Run(txn, sql, params));
    });
}

utils::Awaitable<utils::Result<std::vector<Row>>> PgDb::QueryAsync(std::string_view sql,
                                                                   Params params) {
    co_return Query(sql, params);
}

std::optional<utils::Error> PgDb::InTransaction(
    const std::function<std::optional<utils::Error>(PgTransaction&)>& job) {
    auto lease = pool_->Acquire();
    if (!lease) {
        return lease.error();
    }
    PgConnection& conn = **lease;
    try {
        pqxx::work txn(conn.Raw());
        PgTransaction statements(conn, txn);
        std::optional<utils::Error> err;
        try {
            err = job(statements);
        } catch (const std::exception& e) {
            err = utils::Error{e.what()};
        }
        if (!err && statements.failed_) {
            err = statements.failed_;
        }
        if (err) {
            txn.abort();
            return err;
        }
        auto committed = Timed("COMMIT", {}, [&] {
            txn.commit();
            return int64_t{0};
        });
        if (!committed) {
            return committed.error();
        }
        return std::nullopt;
    } catch (const pqxx::broken_connection& e) {
        conn.MarkBroken();
        return utils::Error{"lost the database connection: " + serverWords(e.what())};
    } catch (const std::exception& e) {
        return utils::Error{serverWords(e.what())};
    }
}

utils::Result<std::shared_ptr<void>> PgDb::HoldLock(int32_t space, std::string_view key) {
    return holdLocks(space, {{std::string(key)}}, true);
}

utils::Result<std::shared_ptr<void>> PgDb::HoldLocks(int32_t space,
                                                     const std::vector<LockKey>& keys) {
    return holdLocks(space, keys, true);
}

utils::Result<std::shared_ptr<void>> PgDb::TryHoldLock(int32_t space, std::string_view key) {
    return holdLocks(space, {{std::string(key)}}, false);
}

utils::Result<std::shared_ptr<void>> PgDb::holdLocks(int32_t space,
                                                     const std::vector<LockKey>& keys, bool wait) {
    // The transaction is opened and the locks taken in one message, and ended by one COMMIT: two
    // round trips for a lock held across a request. The connection goes back to the pool (or is
    // closed, if it broke) after the transaction ends.
    struct Held {
        Pool::Lease lease;
        std::optional<pqxx::nontransaction> txn;
        bool open = false;  // a BEGIN was sent
        void end(const char* how) {
            if (!open) {
                return;
            }
            open = false;
            try {
                txn->exec(how);
            } catch (const std::exception&) {
                lease->MarkBroken();  // its state is unknown: never lend it again
            }
        }
        ~Held() { end("COMMIT"); }
    };
    auto lease = pool_->Acquire();
    if (!lease) {
        return lease.error();
    }
    std::shared_ptr<Held> held(new Held{std::move(*lease), std::nullopt});
    try {
        held->txn.emplace(held->lease->Raw());
        // A waiting lock answers nothing, so the statement ends in a true of its own; a try answers
        // whether it got the lock (TryHoldLock takes one). The keys go in as any text does.
        std::string sql = "BEGIN; SELECT ";
        for (size_t i = 0; i < keys.size(); ++i) {
            const LockKey& lock = keys[i];
            const char* function = !wait         ? "pg_try_advisory_xact_lock"
                                   : lock.shared ? "pg_advisory_xact_lock_shared"
                                                 : "pg_advisory_xact_lock";
            sql += fmt::format("{}{}({}, hashtext({}))", i ? ", " : "", function, space,
                               held->txn->quote(PgTextFromBytes(lock.key)));
        }
        if (wait) {
            sql += ", true";
        }
        held->open = true;
        auto locked = Timed(sql, {}, [&] { return rowsOf(held->txn->exec(sql)); });
        if (!locked) {
            held->end("ROLLBACK");
            return locked.error();
        }
        if (locked->empty() || IntFrom(locked->front().back()) == 0) {
            held->end("ROLLBACK");
            return std::shared_ptr<void>();  // another connection holds it
        }
    } catch (const pqxx::broken_connection& e) {
        held->lease->MarkBroken();
        held->open = false;
        return utils::Error{"lost the database connection: " + serverWords(e.what())};
    } catch (const std::exception& e) {
        held->end("ROLLBACK");
        return utils::Error{serverWords(e.what())};
    }
    return std::shared_ptr<void>(held);
}

std::optional<utils::Error> PgDb::Migrate(const PgTableSchema& schema) {
    const std::string table = quoteIdent(schema.table);
    auto err = InTransaction([&](PgTransaction& txn) -> std::optional<utils::Error> {
        if (auto locked = txn.Exec("SELECT pg_advisory_xact_lock($1)", {PgDb::kMigrationLock});
            !locked) {
            return locked.error();
        }
        // The columns the table has now (none when it is missing), resolved through the search path
        // the way the statements below resolve the table's name.
        auto existing = txn.Query(
            "SELECT attname FROM pg_attribute WHERE attrelid = to_regclass($1) AND attnum > 0 AND "
            "NOT attisdropped",
            {table});
        if (!existing) {
            return existing.error();
        }
        std::vector<std::string> have;
        for (const Row& row : *existing) {
            have.push_back(TextFrom(row[0]));
        }
        if (have.empty()) {
            std::string ddl = "CREATE TABLE IF NOT EXISTS " + table + " (";
            for (size_t i = 0; i < schema.columns.size(); ++i) {
                ddl += fmt::format("{}{} {}", i ? ", " : "", quoteIdent(schema.columns[i].name),
                                   schema.columns[i].declaration);
            }
            if (auto created = txn.Exec(ddl + ")", {}); !created) {
                return created.error();
            }
        } else {
            for (const Column& column : schema.columns) {
                if (std::find(have.begin(), have.end(), column.name) != have.end()) {
                    continue;
                }
                auto added =
                    txn.Exec(fmt::format("ALTER TABLE {} ADD COLUMN IF NOT EXISTS {} {}", table,
                                         quoteIdent(column.name), column.declaration),
                             {});
                if (!added) {
                    return added.error();
                }
            }
        }
        for (const Index& index : schema.indexes) {
            auto made = txn.Exec(fmt::format("CREATE {}INDEX IF NOT EXISTS {} ON {} ({})",
                                             index.unique ? "UNIQUE " : "", quoteIdent(index.name),
                                             table, quoteIdent(index.column)),
                                 {});
            if (!made) {
                return made.error();
            }
        }
        return std::nullopt;
    });
    if (err) {
        return err->Wrap(fmt::format("migrating table {}", schema.table));
    }
    return std::nullopt;
}

}  // namespace models
