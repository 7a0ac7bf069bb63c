#include "models/db.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sqlite3.h>

#include "models/db_probe.hpp"
#include "models/key_value.hpp"
#include "models/sqlite_repos.hpp"
#include "ops/metrics.hpp"
#include "utils/log.hpp"

namespace models {
namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr auto kSlowStatement = std::chrono::milliseconds(200);
constexpr size_t kMaxIdleConnections = 16;

std::string quoteIdent(std::string_view name) {
    return fmt::format("`{}`", name);
}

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

// The statement with its parameters filled in, for the log only: "?" takes the next one, "$n" (as
// PostgreSQL writes them) the n-th.
std::string fillIn(std::string_view sql, const Params& params) {
    const bool redact = holdsSecrets(sql);
    const auto value = [&](size_t index) {
        return redact ? std::string("<redacted>") : describe(params[index]);
    };
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (c == '?' && next < params.size()) {
            out += value(next++);
            continue;
        }
        if (c == '$') {
            size_t end = i + 1;
            while (end < sql.size() && end - i <= 4 &&
                   std::isdigit(static_cast<unsigned char>(sql[end]))) {
                ++end;
            }
            const size_t number =
                end > i + 1 ? std::stoul(std::string(sql.substr(i + 1, end - i - 1))) : 0;
            if (number >= 1 && number <= params.size()) {
                out += value(number - 1);
                i = end - 1;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

// Failed and slow statements go to standard output, in colour when it is a terminal. Failures are
// written out at once; slow statements and misses wait for the next flush of the buffer.
void logStatement(std::string_view sql, const Params& params, std::chrono::nanoseconds elapsed,
                  int64_t rows, std::string_view error, bool flushNow) {
    static const bool colour = ::isatty(STDOUT_FILENO) == 1;
    const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    const std::string stmt = fillIn(sql, params);
    std::string line;
    if (!error.empty()) {
        line = colour
                   ? fmt::format(
                         "\033[31m[db] {}\033[0m\n\033[33m[{:.3f}ms] \033[34m[rows:{}]\033[0m {}\n",
                         error, ms, rows, stmt)
                   : fmt::format("[db] {}\n[{:.3f}ms] [rows:{}] {}\n", error, ms, rows, stmt);
    } else {
        line = colour ? fmt::format(
                            "\033[33m[db] SLOW SQL >= 200ms\n\033[31m[{:.3f}ms] "
                            "\033[34m[rows:{}]\033[0m {}\n",
                            ms, rows, stmt)
                      : fmt::format("[db] SLOW SQL >= 200ms\n[{:.3f}ms] [rows:{}] {}\n", ms, rows,
                                    stmt);
    }
    utils::WriteStdout(line, flushNow);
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
        case SQLITE_INTEGER:
            return static_cast<int64_t>(column.getInt64());
        case SQLITE_FLOAT:
            return column.getDouble();
        case SQLITE_NULL:
            return nullptr;
        default:
            return column.getString();
    }
}

}  // namespace

namespace {

// Dynamic statement texts (conditions built from input) must not grow a connection's cache without
// end.
constexpr size_t kMaxCachedStatements = 64;

// Gives a statement back to SQLite's idle state however its use ends, so no read transaction stays
// open (an open one would keep the WAL from being checkpointed and let it grow without bound).
class ResetOnExit {
public:
    explicit ResetOnExit(SQLite::Statement& stmt) : stmt_(stmt) {}
    ~ResetOnExit() {
        stmt_.tryReset();
        stmt_.clearBindings();
    }
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;

private:
    SQLite::Statement& stmt_;
};

template <typename T, typename Fn>
utils::Result<T> timedImpl(std::string_view sql, const Params& params, const Fn& fn) {
    const auto start = std::chrono::steady_clock::now();
    try {
        T result = fn();
        const auto elapsed = std::chrono::steady_clock::now() - start;
        ops::Metrics().dbStatement.Observe(elapsed);
        if (elapsed >= kSlowStatement) {
            int64_t rows = 0;
            if constexpr (std::is_integral_v<T>) {
                rows = result;
            } else {
                rows = static_cast<int64_t>(result.size());
            }
            logStatement(sql, params, elapsed, rows, "", false);
        }
        return result;
    } catch (const std::exception& e) {
        ops::Metrics().dbStatement.Observe(std::chrono::steady_clock::now() - start);
        logStatement(sql, params, std::chrono::steady_clock::now() - start, 0, e.what(), true);
        return utils::Error{e.what()};
    }
}

}  // namespace

utils::Result<int64_t> Timed(std::string_view sql, const Params& params,
                             const std::function<int64_t()>& fn) {
    return timedImpl<int64_t>(sql, params, fn);
}

utils::Result<std::vector<Row>> Timed(std::string_view sql, const Params& params,
                                      const std::function<std::vector<Row>()>& fn) {
    return timedImpl<std::vector<Row>>(sql, params, fn);
}

utils::Result<std::vector<Row>> TimedSince(std::chrono::steady_clock::time_point start,
                                           std::string_view sql, const Params& params,
                                           utils::Result<std::vector<Row>> outcome) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ops::Metrics().dbStatement.Observe(elapsed);
    if (!outcome) {
        logStatement(sql, params, elapsed, 0, outcome.error().message, true);
    } else if (elapsed >= kSlowStatement) {
        logStatement(sql, params, elapsed, static_cast<int64_t>(outcome->size()), "", false);
    }
    return outcome;
}

namespace {

// SQLite counts every allocation under one process-wide lock unless told not to before it starts;
// nothing here reads those counts, and the lock is contended by every thread that reads or writes
// at once.
[[maybe_unused]] const bool sqliteConfigured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
}();

}  // namespace

Connection::Connection(const std::filesystem::path& file)
    : db_(std::make_unique<SQLite::Database>(
          file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX)) {
    db_->setBusyTimeout(kBusyTimeoutMs);
    db_->exec("PRAGMA journal_mode=WAL");
    db_->exec("PRAGMA synchronous=NORMAL");
}

Connection::~Connection() {
    statements_.clear();  // statements first: a connection with live statements cannot close
}

SQLite::Statement& Connection::Prepared(std::string_view sql) {
    auto it = statements_.find(sql);
    if (it == statements_.end()) {
        if (statements_.size() >= kMaxCachedStatements) {
            statements_.clear();
        }
        std::string text(sql);
        auto stmt = std::make_unique<SQLite::Statement>(*db_, text);
        it = statements_.emplace(std::move(text), std::move(stmt)).first;
    }
    return *it->second;
}

int64_t Connection::Exec(std::string_view sql, const Params& params) {
    SQLite::Statement& stmt = Prepared(sql);
    ResetOnExit reset(stmt);
    bindAll(stmt, params);
    return stmt.exec();
}

std::vector<Row> Connection::Query(std::string_view sql, const Params& params) {
    SQLite::Statement& stmt = Prepared(sql);
    ResetOnExit reset(stmt);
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
}

int64_t Connection::LastInsertId() {
    return db_->getLastInsertRowid();
}

// Connections for reads. They stay open for the life of the handle: there are never more of them
// than tasks that read at once (the request workers and the maintenance task).
class Db::Pool {
public:
    explicit Pool(std::filesystem::path file) : file_(std::move(file)) {}

    std::unique_ptr<Connection> Acquire() {
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<Connection> conn;
        {
            std::scoped_lock lock(mu_);
            if (!idle_.empty()) {
                conn = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        if (!conn) {
            conn = std::make_unique<Connection>(file_);
            ops::Metrics().dbConnectionsOpened.Add();
        }
        ops::Metrics().dbPoolWait.Observe(std::chrono::steady_clock::now() - start);
        return conn;
    }

    void Release(std::unique_ptr<Connection> conn) {
        std::scoped_lock lock(mu_);
        idle_.push_back(std::move(conn));
    }

private:
    std::filesystem::path file_;
    std::mutex mu_;  // guards idle_
    std::vector<std::unique_ptr<Connection>> idle_;
};

// The one writer connection. Writes queue their jobs, and the jobs waiting when a batch starts run
// in one transaction. A batch runs on the writer's own thread, except that a caller who waits for
// its write and finds nothing else queued or running runs it at once on its own thread, with no
// hand-off. A caller who does not wait hands over a completion, which the writer's thread calls
// once the batch is committed.
class Db::Writer {
public:
    using Job = std::function<std::optional<utils::Error>(Connection&)>;
    using Done = std::function<void(std::optional<utils::Error>)>;

    explicit Writer(const std::filesystem::path& file)
        : conn_(std::make_unique<Connection>(file)),
          checkpointConn_(std::make_unique<Connection>(file)),
          thread_([this] { loop(); }),
          checkpointer_([this] { checkpointLoop(); }) {
        // In place of SQLite's own checkpoint at commit, which would hold up every write queued
        // behind it.
        sqlite3_wal_hook(conn_->Raw().getHandle(), &Writer::walGrew, this);
    }

    // Runs what is still queued, then stops the threads.
    ~Writer() {
        {
            std::scoped_lock lock(mu_);
            stopping_ = true;
        }
        ready_.notify_one();
        thread_.join();
        {
            std::scoped_lock lock(checkpointMu_);
            checkpointStopping_ = true;
        }
        checkpointDue_.notify_one();
        checkpointer_.join();
    }

    std::optional<utils::Error> Run(const Job& job) {
        Pending pending{&job};
        std::unique_lock lock(mu_);
        if (!committing_ && queue_.empty()) {
            committing_ = true;
            lock.unlock();
            runBatch({&pending});
            lock.lock();
            committing_ = false;
            if (!queue_.empty() || stopping_) {
                ready_.notify_one();
            }
            return std::move(pending.error);
        }
        queue_.push_back(&pending);
        ready_.notify_one();
        pending.wake.wait(lock, [&] { return pending.done; });
        return std::move(pending.error);
    }

    void Submit(Job job, Done done) {
        auto* pending = new Pending{nullptr};
        pending->owned = std::move(job);
        pending->job = &pending->owned;
        pending->then = std::move(done);
        {
            std::scoped_lock lock(mu_);
            queue_.push_back(pending);
        }
        ready_.notify_one();
    }

private:
    struct Pending {
        const Job* job;
        std::optional<utils::Error> error = {};
        bool done = false;
        std::condition_variable wake = {};
        Job owned = {};  // a submitted job, which the queue owns
        Done then =
            {};  // set for a submitted job: called after the commit instead of waking a caller
    };

    // Called by SQLite after each commit of the writer connection with the pages the log holds.
    // Past kCheckpointPages the checkpointer copies them into the database file beside the writes.
    // Those checkpoints cannot catch up with a steady stream of writes, so the log could only grow;
    // past kLogPagesLimit the committing thread checkpoints all of it itself, so the next write
    // starts it over.
    static int walGrew(void* self, sqlite3* db, const char*, int pages) {
        auto* writer = static_cast<Writer*>(self);
        if (pages >= kLogPagesLimit) {
            // SQLite refuses a second checkpoint at once without waiting, so this one waits for the
            // checkpointer's own to end; then (as long as the busy time-out allows) for readers of
            // the old log.
            std::scoped_lock running(writer->checkpointRunning_);
            sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
        } else if (pages >= kCheckpointPages) {
            {
                std::scoped_lock lock(writer->checkpointMu_);
                writer->checkpointWanted_ = true;
            }
            writer->checkpointDue_.notify_one();
        }
        return SQLITE_OK;
    }

    void checkpointLoop() {
        std::unique_lock lock(checkpointMu_);
        for (;;) {
            checkpointDue_.wait(lock, [&] { return checkpointWanted_ || checkpointStopping_; });
            if (checkpointStopping_) {
                return;
            }
            checkpointWanted_ = false;
            lock.unlock();
            // Passive: it copies what no reader still needs and waits for no one.
            std::unique_lock running(checkpointRunning_);
            const int rc = sqlite3_wal_checkpoint_v2(checkpointConn_->Raw().getHandle(), nullptr,
                                                     SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            running.unlock();
            if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
                logStatement("PRAGMA wal_checkpoint(PASSIVE)", {}, {}, 0,
                             sqlite3_errmsg(checkpointConn_->Raw().getHandle()), true);
            }
            lock.lock();
        }
    }

    void loop() {
        std::unique_lock lock(mu_);
        for (;;) {
            ready_.wait(lock, [&] {
                return (!queue_.empty() && !committing_) || (stopping_ && !committing_);
            });
            if (queue_.empty()) {
                return;  // stopping, and nothing left
            }
            committing_ = true;
            // At most kMaxBatch jobs a transaction, so one batch neither keeps its first job
            // waiting long nor grows the log past its limit by much.
            const auto end =
                queue_.begin() + static_cast<std::ptrdiff_t>(std::min(queue_.size(), kMaxBatch));
            std::vector<Pending*> batch(queue_.begin(), end);
            queue_.erase(queue_.begin(), end);
            lock.unlock();
            runBatch(batch);
            lock.lock();
            committing_ = false;
            std::vector<Pending*> submitted;
            for (Pending* p : batch) {
                if (p->then) {
                    submitted.push_back(p);
                } else {
                    p->done = true;
                    p->wake.notify_one();
                }
            }
            lock.unlock();
            // Outside the lock: a completion may queue another write.
            for (Pending* p : submitted) {
                try {
                    p->then(std::move(p->error));
                } catch (const std::exception& e) {
                    utils::Logf("database: a write's completion failed: {}",
                                utils::QuoteForLog(e.what()));
                }
                delete p;
            }
            lock.lock();
        }
    }

    void runBatch(const std::vector<Pending*>& batch) {
        SQLite::Database& db = conn_->Raw();
        if (auto err = begin()) {
            for (Pending* p : batch) {
                p->error = err;
            }
            return;
        }
        size_t committedUpTo = 0;  // jobs before this index are lost if the transaction ends early
        for (size_t i = 0; i < batch.size(); ++i) {
            Pending* p = batch[i];
            try {
                p->error = (*p->job)(*conn_);
            } catch (const std::exception& e) {
                p->error = utils::Error{e.what()};
            }
            if (sqlite3_get_autocommit(db.getHandle()) != 0) {
                // A failure serious enough for SQLite to roll the whole transaction back: the jobs
                // before this one are undone with it; the rest start a new transaction.
                for (size_t j = committedUpTo; j < i; ++j) {
                    if (!batch[j]->error) {
                        batch[j]->error =
                            p->error ? p->error : utils::Error{"transaction rolled back"};
                    }
                }
                committedUpTo = i + 1;
                if (auto err = begin()) {
                    for (size_t j = i + 1; j < batch.size(); ++j) {
                        batch[j]->error = err;
                    }
                    return;
                }
            }
        }
        try {
            db.exec("COMMIT");
        } catch (const std::exception& e) {
            logStatement("COMMIT", {}, {}, 0, e.what(), true);
            try {
                db.exec("ROLLBACK");
            } catch (const std::exception&) {
                // already rolled back
            }
            for (size_t j = committedUpTo; j < batch.size(); ++j) {
                batch[j]->error = utils::Error{e.what()};
            }
        }
    }

    std::optional<utils::Error> begin() {
        try {
            conn_->Raw().exec("BEGIN IMMEDIATE");
            return std::nullopt;
        } catch (const std::exception& e) {
            logStatement("BEGIN IMMEDIATE", {}, {}, 0, e.what(), true);
            return utils::Error{e.what()};
        }
    }

    std::unique_ptr<Connection> conn_;  // used by the one thread running a batch
    std::mutex mu_;  // guards queue_, committing_, stopping_ and every queued Pending's done
    std::condition_variable ready_;  // the writer's thread waits here for a batch to run
    std::deque<Pending*> queue_;
    bool committing_ = false;
    bool stopping_ = false;

    static constexpr size_t kMaxBatch = 256;
    // A longer log between checkpoints lets each copy a page once for many writes to it: a share's
    // code lands on a random page of the code index, so short intervals copy nearly a page per
    // share.
    static constexpr int kCheckpointPages = 8000;  // about 32 MiB of log
    static constexpr int kLogPagesLimit = 16000;   // about 64 MiB of log
    std::unique_ptr<Connection> checkpointConn_;   // used by the checkpointer alone
    std::mutex checkpointMu_;       // guards checkpointWanted_ and checkpointStopping_
    std::mutex checkpointRunning_;  // held while either thread checkpoints
    std::condition_variable checkpointDue_;
    bool checkpointWanted_ = false;
    bool checkpointStopping_ = false;

    std::thread thread_;  // the threads last: they start once the rest is in place
    std::thread checkpointer_;
};

Db::Db(const std::filesystem::path& file)
    : file_(file),
      pool_(std::make_unique<Pool>(file)),
      shares_(std::make_unique<SqliteFileCodesRepo>(*this)),
      chunks_(std::make_unique<SqliteUploadChunkRepo>(*this)),
      keyValues_(std::make_unique<SqliteKeyValueRepo>(*this)) {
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
    // Opening the connections now makes an unusable file fail at start, not at the first request.
    pool_->Release(pool_->Acquire());
    writer_ = std::make_unique<Writer>(file);
    tighten();
}

Db::~Db() = default;

FileCodesRepo& Db::Shares() {
    return *shares_;
}

std::optional<std::string> Db::Probe(std::chrono::milliseconds wait) {
    return ProbeDatabase(file_, wait);
}
UploadChunkRepo& Db::Chunks() {
    return *chunks_;
}
KeyValueRepo& Db::KeyValues() {
    return *keyValues_;
}

std::string Db::whereClause(std::string_view where) {
    return where.empty() ? std::string() : " WHERE " + std::string(where);
}

namespace {

// Lends a pooled connection and gives it back on every way out.
template <typename Pool>
class Lease {
public:
    explicit Lease(Pool& pool) : pool_(pool), conn_(pool.Acquire()) {}
    ~Lease() { pool_.Release(std::move(conn_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Connection& operator*() { return *conn_; }

private:
    Pool& pool_;
    std::unique_ptr<Connection> conn_;
};

}  // namespace

void Db::Migrate(const TableSchema& schema) {
    Lease lease(*pool_);
    SQLite::Database& conn = (*lease).Raw();
    std::vector<std::string> existing;
    {
        SQLite::Statement info(conn,
                               fmt::format("PRAGMA table_info({})", quoteIdent(schema.table)));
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
        conn.exec(fmt::format("CREATE {}INDEX IF NOT EXISTS {} ON {}({})",
                              index.unique ? "UNIQUE " : "", quoteIdent(index.name),
                              quoteIdent(schema.table), quoteIdent(index.column)));
    }
}

std::optional<utils::Error> Db::Write(
    const std::function<std::optional<utils::Error>(Connection&)>& job) {
    return writer_->Run(job);
}

utils::Awaitable<std::optional<utils::Error>> Db::AsyncWrite(
    std::function<std::optional<utils::Error>(Connection&)> job) {
    namespace asio = boost::asio;
    // Answered straight from the initiation, without a coroutine frame of its own: every write of a
    // share or a retrieval passes here.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<utils::Error>)>(
        [this](auto handler, Writer::Job&& job) {
            // The waiting coroutine travels with the job and is handed back to its own executor
            // once the batch is committed: the writer's thread only posts it.
            auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
            writer_->Submit(std::move(job), [waiting](std::optional<utils::Error> err) {
                auto resume = std::move(*waiting);
                const auto executor = asio::get_associated_executor(resume);
                asio::post(executor, [resume = std::move(resume), err = std::move(err)]() mutable {
                    std::move(resume)(std::move(err));
                });
            });
        },
        asio::use_awaitable, std::move(job));
}

utils::Result<int64_t> Db::Exec(std::string_view sql, const Params& params) {
    utils::Result<int64_t> result = int64_t{0};
    auto err = Write([&](Connection& conn) -> std::optional<utils::Error> {
        result = Timed(sql, params, [&] { return conn.Exec(sql, params); });
        return result ? std::nullopt : std::optional<utils::Error>(result.error());
    });
    if (err) {
        return *err;
    }
    return result;
}

utils::Result<std::vector<Row>> Db::Query(std::string_view sql, const Params& params) {
    Lease lease(*pool_);
    return Timed(sql, params, [&] { return (*lease).Query(sql, params); });
}

std::optional<utils::Error> Db::Checkpoint() {
    auto done = Query("PRAGMA wal_checkpoint(TRUNCATE)", {});
    return done ? std::nullopt : std::optional<utils::Error>(done.error());
}

void Db::LogNotFound(std::string_view sql, const Params& params) {
    logStatement(sql, params, {}, 0, "record not found", false);
}

utils::Result<int64_t> Db::insertRow(const TableSchema& schema, const Row& values) {
    // The same text for every row of the table, so its prepared statement is reused.
    const std::string sql = InsertColumns(schema);
    utils::Result<int64_t> id = int64_t{0};
    auto err = Write([&](Connection& conn) -> std::optional<utils::Error> {
        id = Timed(sql, values, [&] {
            conn.Exec(sql, values);
            return conn.LastInsertId();
        });
        return id ? std::nullopt : std::optional<utils::Error>(id.error());
    });
    if (err) {
        return *err;
    }
    return id;
}

std::optional<utils::Error> Db::saveRow(const TableSchema& schema, int64_t id, const Row& values) {
    std::string sets;
    for (size_t i = 1; i < schema.columns.size(); ++i) {
        sets += fmt::format("{}{}=?", i > 1 ? "," : "", quoteIdent(schema.columns[i].name));
    }
    Params params = values;
    params.emplace_back(id);
    auto changed =
        Exec(fmt::format("UPDATE {} SET {} WHERE `id`=?", quoteIdent(schema.table), sets), params);
    if (!changed) {
        return changed.error();
    }
    return std::nullopt;
}

std::string InsertColumns(const TableSchema& schema) {
    std::string names;
    std::string marks;
    for (size_t i = 1; i < schema.columns.size(); ++i) {
        names += fmt::format("{}{}", i > 1 ? "," : "", quoteIdent(schema.columns[i].name));
        marks += i > 1 ? ",?" : "?";
    }
    return fmt::format("INSERT INTO {} ({}) VALUES ({})", quoteIdent(schema.table), names, marks);
}

std::string SelectColumns(const TableSchema& schema) {
    std::string names;
    for (size_t i = 0; i < schema.columns.size(); ++i) {
        names += fmt::format("{}{}", i ? "," : "", quoteIdent(schema.columns[i].name));
    }
    return fmt::format("SELECT {} FROM {}", names, quoteIdent(schema.table));
}

utils::Result<std::vector<Row>> Db::selectRows(const TableSchema& schema, std::string_view where,
                                               const Params& params, std::string_view orderBy,
                                               int64_t offset, int64_t limit, bool single) {
    std::string sql = SelectColumns(schema) + whereClause(where);
    if (!orderBy.empty()) {
        sql += fmt::format(" ORDER BY {}", orderBy);
    }
    Params all = params;
    if (limit >= 0 || offset >= 0) {
        // Bound, not spliced: the text stays the same whatever the page, so its statement is
        // reused.
        sql += " LIMIT ? OFFSET ?";
        all.emplace_back(limit >= 0 ? limit : int64_t{-1});
        all.emplace_back(offset > 0 ? offset : int64_t{0});
    }
    auto rows = Query(sql, all);
    if (rows && single && rows->empty()) {
        // A look-up of one record that finds nothing is logged like a failed statement.
        LogNotFound(sql, all);
    }
    return rows;
}

utils::Result<int64_t> Db::countRows(const TableSchema& schema, std::string_view where,
                                     const Params& params) {
    auto rows = Query(
        fmt::format("SELECT count(*) FROM {}{}", quoteIdent(schema.table), whereClause(where)),
        params);
    if (!rows) {
        return rows.error();
    }
    return IntFrom(rows->front().front());
}

}  // namespace models
