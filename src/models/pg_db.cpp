#include "models/pg_db.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <libpq-fe.h>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "models/pg_text.hpp"
#include "ops/metrics.hpp"
#include "utils/time_format.hpp"

namespace models {
namespace {

namespace asio = boost::asio;

// A caller waits this long for a connection when all of them are busy, then gets an error.
constexpr auto kAcquireWait = std::chrono::seconds(30);
// An awaited connection to the server gives up after this long, as libpq's connect_timeout would.
constexpr auto kConnectWait = std::chrono::seconds(10);
// Texts built from input must not grow a connection's prepared statements without end: past this
// many, new texts run unprepared.
constexpr size_t kMaxPreparedStatements = 256;

// OIDs of PostgreSQL's built-in types (pg_type.dat): a result names each column's type by one.
enum : Oid {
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
    std::string_view text(what == nullptr ? "" : what);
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

Value fieldValue(std::string_view text, Oid type) {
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

struct ResultFree {
    void operator()(PGresult* result) const { PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

// What one statement answered: its rows, and how many rows it changed.
struct Answer {
    std::vector<Row> rows;
    int64_t changed = 0;
};

Answer answerOf(const PGresult* result) {
    Answer answer;
    const int rows = PQntuples(result);
    const int columns = PQnfields(result);
    std::vector<Oid> types(static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c) {
        types[static_cast<size_t>(c)] = PQftype(result, c);
    }
    answer.rows.reserve(static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) {
        Row row;
        row.reserve(static_cast<size_t>(columns));
        for (int c = 0; c < columns; ++c) {
            if (PQgetisnull(result, r, c)) {
                row.emplace_back(nullptr);
            } else {
                row.push_back(
                    fieldValue(std::string_view(PQgetvalue(result, r, c),
                                                static_cast<size_t>(PQgetlength(result, r, c))),
                               types[static_cast<size_t>(c)]));
            }
        }
        answer.rows.push_back(std::move(row));
    }
    answer.changed = parseWhole<int64_t>(PQcmdTuples(const_cast<PGresult*>(result))).value_or(0);
    return answer;
}

// The values of `params` as libpq takes them: text, or a null pointer for NULL. They point into
// `params` and into this, so both must outlive the statement's sending.
class Bound {
public:
    explicit Bound(const Params& params) : texts_(params.size()), values_(params.size(), nullptr) {
        for (size_t i = 0; i < params.size(); ++i) {
            if (const auto* s = std::get_if<std::string>(&params[i])) {
                if (PgTextKeepsAsIs(*s)) {
                    values_[i] = s->c_str();
                } else {
                    texts_[i] = PgTextFromBytes(*s);
                    values_[i] = texts_[i].c_str();
                }
            } else if (const auto* n = std::get_if<int64_t>(&params[i])) {
                texts_[i] = std::to_string(*n);
                values_[i] = texts_[i].c_str();
            } else if (const auto* d = std::get_if<double>(&params[i])) {
                // the shortest text that reads back as the same double
                texts_[i] = fmt::format("{}", *d);
                values_[i] = texts_[i].c_str();
            }
        }
    }
    int Count() const { return static_cast<int>(values_.size()); }
    const char* const* Values() const { return values_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<const char*> values_;
};

// Times come back in one zone and one form whatever the server's settings, and its notices
// ("relation already exists, skipping") stay out of the service's output. Texts travel as UTF-8
// (see pg_text.hpp). An SQL_ASCII database converts nothing, but it checks what it sends a UTF8
// client, and the bytes earlier builds stored in it are not all UTF-8: such a connection says
// SQL_ASCII too.
std::string sessionSettings(PGconn* conn) {
    const char* encoding = PQparameterStatus(conn, "server_encoding");
    const bool ascii = encoding != nullptr && std::string_view(encoding) == "SQL_ASCII";
    return fmt::format(
        "SET TimeZone = 'UTC'; SET DateStyle = 'ISO'; SET client_min_messages = warning; SET "
        "client_encoding = '{}'",
        ascii ? "SQL_ASCII" : "UTF8");
}

void ignoreNotice(void* /*arg*/, const char* /*message*/) {}

// True when `executor` belongs to a context one thread runs (the server's I/O threads): there a
// socket is waited on between the coroutine's steps, so no readiness can slip by unseen.
bool runsOnOneThread(const asio::any_io_executor& executor) {
    return executor.target<asio::io_context::executor_type>() != nullptr;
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

// One open connection and the names of the statements prepared on it. Its statements are either
// waited for (Run) or awaited (RunAsync); a connection is lent to one caller at a time.
class PgConnection {
public:
    ~PgConnection() { PQfinish(conn_); }
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // Connects, waiting on this thread; throws with the server's words.
    static std::unique_ptr<PgConnection> Open(const std::string& uri) {
        std::unique_ptr<PgConnection> conn(new PgConnection(PQconnectdb(uri.c_str())));
        if (PQstatus(conn->conn_) != CONNECTION_OK) {
            throw std::runtime_error(serverWords(PQerrorMessage(conn->conn_)));
        }
        conn->RunText(sessionSettings(conn->conn_));
        return conn;
    }

    // Connects without holding the thread: the coroutine's I/O thread waits on the socket.
    static utils::Awaitable<utils::Result<std::unique_ptr<PgConnection>>> OpenAsync(
        std::string uri) {
        std::unique_ptr<PgConnection> conn(new PgConnection(PQconnectStart(uri.c_str())));
        const auto deadline = std::chrono::steady_clock::now() + kConnectWait;
        PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
        while (PQstatus(conn->conn_) != CONNECTION_BAD && polled != PGRES_POLLING_OK &&
               polled != PGRES_POLLING_FAILED) {
            const bool ready =
                co_await conn->waitFor(polled == PGRES_POLLING_READING ? kRead : kWrite, deadline);
            if (!ready) {
                co_return utils::Error{
                    fmt::format("no answer from the database within {} s", kConnectWait.count()),
                    utils::ErrorKind::kUnavailable};
            }
            polled = PQconnectPoll(conn->conn_);
        }
        if (PQstatus(conn->conn_) != CONNECTION_OK) {
            co_return utils::Error{serverWords(PQerrorMessage(conn->conn_)),
                                   utils::ErrorKind::kUnavailable};
        }
        const std::string settings = sessionSettings(conn->conn_);
        if (auto set = co_await conn->sendAndCollect(
                [&] { return PQsendQuery(conn->conn_, settings.c_str()); });
            !set) {
            co_return set.error();
        }
        co_return std::move(conn);
    }

    // Runs one statement with `params` bound to $1, $2, …, waiting on this thread; throws with the
    // server's words.
    Answer Run(std::string_view sql, const Params& params) {
        const Bound bound(params);
        const std::string* name = prepared(sql);
        ResultPtr result(name != nullptr
                             ? PQexecPrepared(conn_, name->c_str(), bound.Count(), bound.Values(),
                                              nullptr, nullptr, 0)
                             : PQexecParams(conn_, std::string(sql).c_str(), bound.Count(), nullptr,
                                            bound.Values(), nullptr, nullptr, 0));
        auto answer = checked(result.get());
        if (!answer) {
            throw std::runtime_error(answer.error().message);
        }
        return std::move(*answer);
    }

    // Runs a text of statements without parameters, waiting on this thread; the last one's answer.
    Answer RunText(const std::string& sql) {
        ResultPtr result(PQexec(conn_, sql.c_str()));
        auto answer = checked(result.get());
        if (!answer) {
            throw std::runtime_error(answer.error().message);
        }
        return std::move(*answer);
    }

    // Runs one statement as Run does, with the coroutine's I/O thread waiting on the socket.
    utils::Awaitable<utils::Result<Answer>> RunAsync(std::string_view sql, const Params& params) {
        Naming naming = namingOf(sql);
        const std::string* name = naming.known;
        if (!naming.fresh.empty()) {
            const std::string text(sql);
            auto made = co_await sendAndCollect([&] {
                return PQsendPrepare(conn_, naming.fresh.c_str(), text.c_str(), 0, nullptr);
            });
            if (!made) {
                co_return made.error();
            }
            name = remember(sql, std::move(naming.fresh));
        }
        const Bound bound(params);
        const std::string text = name != nullptr ? std::string() : std::string(sql);
        co_return co_await sendAndCollect([&] {
            return name != nullptr ? PQsendQueryPrepared(conn_, name->c_str(), bound.Count(),
                                                         bound.Values(), nullptr, nullptr, 0)
                                   : PQsendQueryParams(conn_, text.c_str(), bound.Count(), nullptr,
                                                       bound.Values(), nullptr, nullptr, 0);
        });
    }

    // `text` as a literal of the server's (quotes doubled, in the connection's encoding).
    std::string Quote(const std::string& text) {
        char* quoted = PQescapeLiteral(conn_, text.data(), text.size());
        if (quoted == nullptr) {
            throw std::runtime_error(serverWords(PQerrorMessage(conn_)));
        }
        std::string out(quoted);
        PQfreemem(quoted);
        return out;
    }

    // A connection the server ended, or that failed in a way that leaves its state unknown.
    bool Lost() const { return broken_ || PQstatus(conn_) != CONNECTION_OK; }
    // A connection that was lost, or left in the middle of a statement, is dropped instead of
    // going back to the pool.
    bool Broken() const { return Lost() || awaiting_; }
    void MarkBroken() { broken_ = true; }

private:
    using Wait = asio::posix::descriptor_base::wait_type;
    static constexpr Wait kRead = asio::posix::descriptor_base::wait_read;
    static constexpr Wait kWrite = asio::posix::descriptor_base::wait_write;

    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };

    explicit PgConnection(PGconn* conn) : conn_(conn) {
        if (conn_ == nullptr) {
            throw std::bad_alloc();
        }
        PQsetNoticeProcessor(conn_, ignoreNotice, nullptr);
    }

    // The answer of `result`, or the error it carries: a lost connection's marks it broken.
    utils::Result<Answer> checked(const PGresult* result) {
        const ExecStatusType status =
            result != nullptr ? PQresultStatus(result) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
            return answerOf(result);
        }
        if (PQstatus(conn_) != CONNECTION_OK || result == nullptr) {
            return lost();
        }
        return utils::Error{serverWords(PQresultErrorMessage(result))};
    }

    // How `sql` runs on this connection: under the name it was prepared as, or prepared now under
    // a fresh name, or (past the cap) unprepared, when both are empty.
    struct Naming {
        const std::string* known = nullptr;
        std::string fresh;
    };
    Naming namingOf(std::string_view sql) const {
        if (auto it = names_.find(sql); it != names_.end()) {
            return {&it->second, {}};
        }
        if (names_.size() >= kMaxPreparedStatements) {
            return {};
        }
        return {nullptr, "q" + std::to_string(names_.size() + 1)};
    }
    // Only once the server has prepared it: a text it refused is tried (and refused) afresh.
    const std::string* remember(std::string_view sql, std::string name) {
        return &names_.emplace(std::string(sql), std::move(name)).first->second;
    }

    // The name `sql` is prepared under on this connection (prepared on first use); none past the
    // cap. Throws when the server refuses the text.
    const std::string* prepared(std::string_view sql) {
        Naming naming = namingOf(sql);
        if (naming.fresh.empty()) {
            return naming.known;
        }
        const std::string text(sql);
        ResultPtr result(PQprepare(conn_, naming.fresh.c_str(), text.c_str(), 0, nullptr));
        if (auto made = checked(result.get()); !made) {
            throw std::runtime_error(made.error().message);
        }
        return remember(sql, std::move(naming.fresh));
    }

    // Waits until the socket is ready for `wait`, or until `deadline`; false when it was not.
    // The socket stays libpq's: it is watched for this one wait and let go after it.
    utils::Awaitable<bool> waitFor(Wait wait, std::chrono::steady_clock::time_point deadline) {
        struct Watched {
            Watched(const asio::any_io_executor& executor, int fd) : socket(executor, fd) {}
            Watched(const Watched&) = delete;
            Watched& operator=(const Watched&) = delete;
            ~Watched() { socket.release(); }
            asio::posix::stream_descriptor socket;
        };
        auto executor = co_await asio::this_coro::executor;
        auto watched = std::make_shared<Watched>(executor, PQsocket(conn_));
        asio::steady_timer timer(executor, deadline);
        timer.async_wait([weak = std::weak_ptr<Watched>(watched)](boost::system::error_code ec) {
            if (auto still = weak.lock(); still && !ec) {
                still->socket.cancel();
            }
        });
        boost::system::error_code ec;
        co_await watched->socket.async_wait(wait, asio::redirect_error(asio::use_awaitable, ec));
        timer.cancel();
        co_return !ec;
    }

    // Sends what `send` queues, then reads until the statements' results are all in; the first
    // result's answer, or the first failure. While this runs the connection counts as broken, so a
    // coroutine dropped halfway never lends it out again.
    template <typename Send>
    utils::Awaitable<utils::Result<Answer>> sendAndCollect(const Send& send) {
        const auto never = std::chrono::steady_clock::time_point::max();
        awaiting_ = true;
        PQsetnonblocking(conn_, 1);
        if (send() == 0) {
            co_return lost();
        }
        for (int flushed = PQflush(conn_); flushed != 0; flushed = PQflush(conn_)) {
            if (flushed < 0 || !co_await waitFor(kWrite, never)) {
                co_return lost();
            }
        }
        std::optional<utils::Result<Answer>> first;
        for (;;) {
            if (PQconsumeInput(conn_) == 0) {
                co_return lost();
            }
            while (PQisBusy(conn_) == 0) {
                ResultPtr result(PQgetResult(conn_));
                if (!result) {
                    awaiting_ = false;
                    PQsetnonblocking(conn_, 0);
                    co_return first ? std::move(*first) : lost();
                }
                // the first answer, unless a later statement of the text failed
                if (!first || (*first && PQresultStatus(result.get()) == PGRES_FATAL_ERROR)) {
                    first = checked(result.get());
                }
            }
            if (!co_await waitFor(kRead, never)) {
                co_return lost();
            }
        }
    }

    utils::Result<Answer> lost() {
        broken_ = true;
        return utils::Error{"lost the database connection: " + serverWords(PQerrorMessage(conn_)),
                            utils::ErrorKind::kUnavailable};
    }

    PGconn* conn_;
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> names_;
    bool broken_ = false;
    bool awaiting_ = false;  // a statement was sent and its results are not all in
};

// Connections opened on demand up to a cap and kept open. A caller finding all busy queues, on its
// thread or, awaiting, on a timer; a connection that comes free goes to the first in the queue
// (or, when it broke, the first may open one instead), so no caller is overtaken for long.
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
            if (!conn_) {
                return;
            }
            try {
                pool_->release(std::move(conn_));
            } catch (...) {
                // Only a failed allocation for a waiter's wake-up; a destructor must not throw.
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
        Turn turn = take();
        if (turn.waiter) {
            freed_.wait_until(lock, start + kAcquireWait, [&] { return turn.waiter->served; });
            turn = served(*turn.waiter);
        }
        lock.unlock();
        if (turn.conn) {
            return lent(std::move(turn.conn), start);
        }
        if (!turn.mayOpen) {
            return waitedTooLong();
        }
        try {
            return opened(PgConnection::Open(uri_), start);
        } catch (const std::exception& e) {
            return failedToOpen(e.what());
        }
    }

    utils::Awaitable<utils::Result<Lease>> AcquireAsync() {
        const auto start = std::chrono::steady_clock::now();
        auto executor = co_await asio::this_coro::executor;
        Turn turn;
        {
            std::scoped_lock lock(mu_);
            turn = take();
            if (turn.waiter) {
                turn.waiter->timer.emplace(executor, start + kAcquireWait);
            }
        }
        if (turn.waiter) {
            // cut short (operation_aborted) when served, or run out
            boost::system::error_code ec;
            co_await turn.waiter->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            std::scoped_lock lock(mu_);
            turn = served(*turn.waiter);
        }
        if (turn.conn) {
            co_return lent(std::move(turn.conn), start);
        }
        if (!turn.mayOpen) {
            co_return waitedTooLong();
        }
        auto conn = co_await PgConnection::OpenAsync(uri_);
        if (!conn) {
            co_return failedToOpen(conn.error().message.c_str());
        }
        co_return opened(std::move(*conn), start);
    }

private:
    // A caller in the queue; what it was served is set under mu_.
    struct Waiter {
        std::optional<asio::steady_timer> timer;  // an awaiting caller's; none for a thread
        std::unique_ptr<PgConnection> conn;       // handed over
        bool mayOpen = false;                     // room for a connection of its own instead
        bool served = false;
    };
    // What a caller gets: a connection, room to open one, or a place in the queue.
    struct Turn {
        std::unique_ptr<PgConnection> conn;
        bool mayOpen = false;
        std::shared_ptr<Waiter> waiter;
    };

    // Called with mu_ held.
    Turn take() {
        Turn turn;
        if (!idle_.empty()) {
            turn.conn = std::move(idle_.back());
            idle_.pop_back();
        } else if (open_ < max_) {
            ++open_;
            turn.mayOpen = true;
        } else {
            turn.waiter = std::make_shared<Waiter>();
            waiters_.push_back(turn.waiter);
        }
        return turn;
    }

    // Called with mu_ held, once the waiter was served or its wait ran out.
    Turn served(Waiter& waiter) {
        Turn turn;
        if (!waiter.served) {
            std::erase_if(waiters_, [&](const auto& w) { return w.get() == &waiter; });
            return turn;
        }
        turn.conn = std::move(waiter.conn);
        turn.mayOpen = waiter.mayOpen;
        return turn;
    }

    // Called with mu_ held: the first waiter gets `conn`, or room to open one when it is null.
    // False when nobody waits.
    bool serveFirst(std::unique_ptr<PgConnection>& conn) {
        if (waiters_.empty()) {
            return false;
        }
        std::shared_ptr<Waiter> waiter = std::move(waiters_.front());
        waiters_.pop_front();
        waiter->served = true;
        if (conn) {
            waiter->conn = std::move(conn);
        } else {
            ++open_;
            waiter->mayOpen = true;
        }
        if (waiter->timer) {
            // the timer is the awaiting caller's: cut short on its own thread
            asio::post(waiter->timer->get_executor(), [waiter] { waiter->timer->cancel(); });
        } else {
            freed_.notify_all();
        }
        return true;
    }

    Lease lent(std::unique_ptr<PgConnection> conn, std::chrono::steady_clock::time_point start) {
        ops::Metrics().dbPoolWait.Observe(std::chrono::steady_clock::now() - start);
        return Lease(*this, std::move(conn));
    }

    Lease opened(std::unique_ptr<PgConnection> conn, std::chrono::steady_clock::time_point start) {
        ops::Metrics().dbConnectionsOpened.Add();
        return lent(std::move(conn), start);
    }

    utils::Error failedToOpen(const char* words) {
        std::unique_ptr<PgConnection> none;
        std::scoped_lock lock(mu_);
        --open_;
        serveFirst(none);  // the next in the queue tries for itself
        return utils::Error{"cannot connect to the database: " + serverWords(words),
                            utils::ErrorKind::kUnavailable};
    }

    static utils::Error waitedTooLong() {
        return utils::Error{
            fmt::format("no database connection came free within {} s", kAcquireWait.count()),
            utils::ErrorKind::kUnavailable};
    }

    void release(std::unique_ptr<PgConnection> conn) {
        std::unique_ptr<PgConnection> broken;
        std::vector<std::unique_ptr<PgConnection>> dropped;
        std::scoped_lock lock(mu_);
        if (conn->Lost()) {
            // The server went away or restarted: the idle connections are as dead as this one, and
            // each would fail a request of its own before the pool learnt it. New ones are opened
            // as needed, and each slot freed lets a waiter open one.
            dropped = std::move(idle_);
            idle_.clear();
        }
        if (conn->Broken()) {
            broken = std::move(conn);
        }
        open_ -= (broken ? 1 : 0) + dropped.size();
        for (size_t freed = (broken ? 1 : 0) + dropped.size(); freed > 0; --freed) {
            std::unique_ptr<PgConnection> none;
            if (!serveFirst(none)) {
                break;
            }
        }
        if (conn && !serveFirst(conn)) {
            idle_.push_back(std::move(conn));
        }
        // broken and dropped connections close after the lock is let go (declared before it)
    }

    const std::string uri_;
    const size_t max_;
    std::mutex mu_;  // guards idle_, open_, waiters_ and what they were served
    std::condition_variable freed_;
    std::vector<std::unique_ptr<PgConnection>> idle_;
    size_t open_ = 0;  // idle, lent, and being opened
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

utils::Result<int64_t> PgTransaction::Exec(std::string_view sql, const Params& params) {
    if (failed_) {
        return *failed_;
    }
    auto changed = Timed(sql, params, [&] { return conn_.Run(sql, params).changed; });
    if (!changed) {
        failed_ = changed.error();
    }
    return changed;
}

utils::Result<std::vector<Row>> PgTransaction::Query(std::string_view sql, const Params& params) {
    if (failed_) {
        return *failed_;
    }
    auto rows = Timed(sql, params, [&] { return std::move(conn_.Run(sql, params).rows); });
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

namespace {

// A failure on a connection that was lost says the database is unreachable, not what the statement
// did wrong.
template <typename T>
utils::Result<T> unavailableIfLost(utils::Result<T> result, const PgConnection& conn) {
    if (!result && conn.Lost()) {
        return utils::Error{result.error().message, utils::ErrorKind::kUnavailable};
    }
    return result;
}

}  // namespace

utils::Result<int64_t> PgDb::Exec(std::string_view sql, const Params& params) {
    auto lease = pool_->Acquire();
    if (!lease) {
        return lease.error();
    }
    return unavailableIfLost(Timed(sql, params, [&] { return (*lease)->Run(sql, params).changed; }),
                             **lease);
}

utils::Result<std::vector<Row>> PgDb::Query(std::string_view sql, const Params& params) {
    auto lease = pool_->Acquire();
    if (!lease) {
        return lease.error();
    }
    return unavailableIfLost(
        Timed(sql, params, [&] { return std::move((*lease)->Run(sql, params).rows); }), **lease);
}

utils::Awaitable<utils::Result<std::vector<Row>>> PgDb::QueryAsync(std::string_view sql,
                                                                   Params params) {
    if (!runsOnOneThread(co_await asio::this_coro::executor)) {
        co_return Query(sql, params);
    }
    const auto start = std::chrono::steady_clock::now();
    auto lease = co_await pool_->AcquireAsync();
    if (!lease) {
        co_return lease.error();
    }
    auto answer = co_await (*lease)->RunAsync(sql, params);
    utils::Result<std::vector<Row>> rows =
        answer ? utils::Result<std::vector<Row>>(std::move(answer->rows))
               : utils::Result<std::vector<Row>>(answer.error());
    co_return TimedSince(start, sql, params, std::move(rows));
}

std::optional<utils::Error> PgDb::InTransaction(
    const std::function<std::optional<utils::Error>(PgTransaction&)>& job) {
    auto lease = pool_->Acquire();
    if (!lease) {
        return lease.error();
    }
    PgConnection& conn = **lease;
    try {
        conn.RunText("BEGIN");
    } catch (const std::exception& e) {
        return utils::Error{e.what()};
    }
    PgTransaction statements(conn);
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
        try {
            conn.RunText("ROLLBACK");
        } catch (const std::exception&) {
            conn.MarkBroken();  // its state is unknown: never lend it again
        }
        return err;
    }
    auto committed = Timed("COMMIT", {}, [&] { return conn.RunText("COMMIT").changed; });
    if (!committed) {
        return committed.error();
    }
    return std::nullopt;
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
        bool open = false;  // a BEGIN was sent
        void end(const char* how) {
            if (!open) {
                return;
            }
            open = false;
            try {
                lease->RunText(how);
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
    std::shared_ptr<Held> held(new Held{std::move(*lease)});
    // A waiting lock answers nothing, so the statement ends in a true of its own; a try answers
    // whether it got the lock (TryHoldLock takes one). The keys go in as any text does.
    std::string sql = "BEGIN; SELECT ";
    try {
        for (size_t i = 0; i < keys.size(); ++i) {
            const LockKey& lock = keys[i];
            const char* function = !wait         ? "pg_try_advisory_xact_lock"
                                   : lock.shared ? "pg_advisory_xact_lock_shared"
                                                 : "pg_advisory_xact_lock";
            sql += fmt::format("{}{}({}, hashtext({}))", i ? ", " : "", function, space,
                               held->lease->Quote(PgTextFromBytes(lock.key)));
        }
    } catch (const std::exception& e) {
        return utils::Error{e.what()};
    }
    if (wait) {
        sql += ", true";
    }
    held->open = true;
    auto locked = Timed(sql, {}, [&] { return std::move(held->lease->RunText(sql).rows); });
    if (!locked) {
        held->end("ROLLBACK");
        return locked.error();
    }
    if (locked->empty() || IntFrom(locked->front().back()) == 0) {
        held->end("ROLLBACK");
        return std::shared_ptr<void>();  // another connection holds it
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
