// What PostgreSQL itself does with the minimum statements of the service's everyday requests, one
// round trip each, from many connections at once: the ceiling the service's rates over PostgreSQL
// are read against.
//
//   text share: the insert of a text share that leaves a taken code alone, with its limiter hit,
//               as one statement;
//   selection:  the counted retrieval of a share by its code, looked up, checked and counted in one
//               statement.
//
// Usage: pg_ceiling URI [seconds per figure, default 5] [connections, default 64]. The tables must
// exist (the service made them); the text shares it inserts stay, under codes of its own.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <pqxx/pqxx>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kShareText[] =
    "WITH hit AS (INSERT INTO \"ratelimit\" AS r (\"limiter\", \"ip\", \"hits\", \"latest\") "
    "VALUES ('upload', $3, 1, now()) ON CONFLICT (\"limiter\", \"ip\") DO UPDATE SET \"hits\" = "
    "r.\"hits\" + 1, \"latest\" = now() RETURNING 1) "
    "INSERT INTO \"filecodes\" (\"code\", \"prefix\", \"size\", \"text\", \"expired_count\", "
    "\"used_count\", \"created_at\") SELECT $1, 'Text', length($2), $2, -1, 0, now() FROM hit "
    "ON CONFLICT (\"code\") DO NOTHING RETURNING \"id\"";
constexpr char kSelect[] =
    "UPDATE \"filecodes\" f SET \"used_count\" = f.\"used_count\" + 1 FROM (SELECT \"id\" FROM "
    "\"filecodes\" WHERE \"code\" = $1 ORDER BY \"id\" LIMIT 1 FOR UPDATE) o WHERE f.\"id\" = "
    "o.\"id\" AND (f.\"expired_at\" IS NULL OR f.\"expired_count\" > 0) RETURNING f.\"code\", "
    "f.\"prefix\", f.\"suffix\", f.\"size\", f.\"text\"";

// Runs `step` on `connections` connections for `seconds`; answers the rate of steps per second.
template <typename Step>
double rate(const std::string& uri, int connections, int seconds, Step step) {
    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < connections; ++t) {
        threads.emplace_back([&, t] {
            try {
                pqxx::connection conn(uri);
                conn.prepare("share", kShareText);
                conn.prepare("select", kSelect);
                long n = 0;
                while (!stop.load(std::memory_order_relaxed)) {
                    pqxx::nontransaction txn(conn);
                    step(txn, t, n++);
                }
                done += n;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "pg_ceiling: %s\n", e.what());
                std::exit(1);
            }
        });
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
    return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: pg_ceiling URI [seconds] [connections]\n");
        return 2;
    }
    const std::string uri = argv[1];
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
    const int connections = argc > 3 ? std::atoi(argv[3]) : 64;
    {
        pqxx::connection conn(uri);
        pqxx::nontransaction txn(conn);
        txn.exec(
            "INSERT INTO \"filecodes\" (\"code\", \"prefix\", \"text\", \"expired_count\", "
            "\"created_at\") VALUES ('CEIL0', 'Text', 'selected', -1, now()) ON CONFLICT "
            "DO NOTHING");
    }
    const double texts =
        rate(uri, connections, seconds, [](pqxx::transaction_base& txn, int t, long n) {
            // codes of six characters never meet the service's five
            const std::string code = "c" + std::to_string(t) + "_" + std::to_string(n);
            txn.exec_prepared("share", code, "hello bench", "2001:db8::" + std::to_string(t));
        });
    const double selects =
        rate(uri, connections, seconds,
             [](pqxx::transaction_base& txn, int, long) { txn.exec_prepared("select", "CEIL0"); });
    std::printf("%.0f %.0f\n", texts, selects);
    return 0;
}
