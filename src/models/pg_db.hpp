// A handle on a PostgreSQL database, for records that several instances of the service share.
//
// Statements run on a pool of connections that stay open; each connection keeps the statements it
// has prepared (a text is prepared on a connection the first time that connection runs it). A
// statement is either waited for on the calling thread, or awaited: then the coroutine's I/O thread
// waits on the connection's socket among its other work, and no thread is held.
// Placeholders are $1, $2, …; values travel separately, as Params, and come back as Rows: NULL as
// nullptr, integers (and booleans, as 0/1) as int64_t, floating-point numbers as double, times
// (timestamptz) as the text utils::FormatDbTime makes, so records read them with TimeFrom as they
// do from SQLite; everything else as text.
//
// Nothing here throws: failures come back as errors carrying the server's words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/db.hpp"
#include "utils/awaitable.hpp"
#include "utils/result.hpp"

namespace models {

// A table as PostgreSQL declares it: the same names as its SQLite schema, in PostgreSQL's types.
struct PgTableSchema {
    const char* table;
    std::vector<Column> columns;  // the first is the identity
    std::vector<Index> indexes;
};

class PgConnection;

// The statements of one transaction, all on one connection (see PgDb::InTransaction).
class PgTransaction {
public:
    utils::Result<int64_t> Exec(std::string_view sql, const Params& params);
    utils::Result<std::vector<Row>> Query(std::string_view sql, const Params& params);

private:
    friend class PgDb;
    explicit PgTransaction(PgConnection& conn) : conn_(conn) {}

    PgConnection& conn_;
    // After a failed statement PostgreSQL refuses the rest of the transaction: it is rolled back.
    std::optional<utils::Error> failed_;
};

class PgDb {
public:
    static constexpr size_t kDefaultMaxConnections = 32;
    // The advisory lock under which instances change tables, one at a time.
    static constexpr int64_t kMigrationLock = 0x7175696c6c6574;

    // Connects once, to prove the address and the credentials. `uri` is a libpq connection URI.
    static utils::Result<std::unique_ptr<PgDb>> Open(
        const std::string& uri, size_t maxConnections = kDefaultMaxConnections);
    ~PgDb();
    PgDb(const PgDb&) = delete;
    PgDb& operator=(const PgDb&) = delete;

    // Runs one statement on its own (committed at once); answers the number of rows it changed.
    utils::Result<int64_t> Exec(std::string_view sql, const Params& params);
    // Runs a query and answers its rows.
    utils::Result<std::vector<Row>> Query(std::string_view sql, const Params& params);
    // The same without holding a thread, for the statements of everyday requests: awaited on an
    // I/O thread (a context one thread runs), that thread waits on the connection's socket among
    // its other work; awaited anywhere else, it waits as Query does. `sql` must outlive the await.
    utils::Awaitable<utils::Result<std::vector<Row>>> QueryAsync(std::string_view sql,
                                                                 Params params);

    // Runs `job` inside one transaction on one connection: committed when the job answers no error
    // and none of its statements failed, rolled back otherwise; the first error comes back here. A
    // lock taken with pg_advisory_xact_lock is held until then, and the server frees it too when
    // this process dies. `job` must not call back into this PgDb (it could wait for a connection it
    // holds itself).
    std::optional<utils::Error> InTransaction(
        const std::function<std::optional<utils::Error>(PgTransaction&)>& job);

    // Waits until no other connection holds the advisory lock (`space`, hash of `key`), then holds
    // it until the returned handle goes: it is taken inside a transaction kept open on a connection
    // of its own, so the server frees it when the transaction ends, or when this process dies.
    utils::Result<std::shared_ptr<void>> HoldLock(int32_t space, std::string_view key);
    // One advisory lock of a set taken together; a shared one only excludes exclusive holders.
    struct LockKey {
        std::string key;
        bool shared = false;
    };
    // The same for several locks at once, in the order given, all on one connection and one
    // transaction.
    utils::Result<std::shared_ptr<void>> HoldLocks(int32_t space, const std::vector<LockKey>& keys);
    // The same without waiting: an empty handle when another connection holds the lock.
    utils::Result<std::shared_ptr<void>> TryHoldLock(int32_t space, std::string_view key);

    // Creates the table when missing, adds missing columns and indexes; never drops anything.
    // Instances starting at once take turns: it all runs in one transaction under an advisory lock.
    std::optional<utils::Error> Migrate(const PgTableSchema& schema);

private:
    class Pool;
    explicit PgDb(std::unique_ptr<Pool> pool);
    utils::Result<std::shared_ptr<void>> holdLocks(int32_t space, const std::vector<LockKey>& keys,
                                                   bool wait);

    std::unique_ptr<Pool> pool_;
};

// The text form FormatDbTime makes, from PostgreSQL's ISO output of a timestamptz ("2026-03-05
// 06:07:09.1234+00"); text it cannot read comes back as it is.
std::string DbTimeFromPg(std::string_view text);

}  // namespace models
