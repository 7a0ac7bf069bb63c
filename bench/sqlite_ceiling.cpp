// What SQLite itself does with the service's hot statements, one transaction per statement, on one
// connection with prepared statements, WAL and synchronous NORMAL: the ceilings the service's rates
// are read against.
//
//   code check + insert: a count of the code, then the insert of a text share;
//   select + update:     the look-up of a share by its code, then the counted retrieval by its id.
//
// Beside them, the same work through the service's own data layer (models::FileCodesRepo) from as
// many threads as the server has workers, without HTTP: what the repositories add or save on top of
// SQLite.
//
// Usage: sqlite_ceiling [seconds per figure, default 3]. Works in a scratch folder it removes
// again.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <sqlite3.h>

#include "models/db.hpp"
#include "models/file_codes.hpp"
#include "utils/time_format.hpp"

namespace {

// Runs one awaited repository call to its end on this thread, as a blocking caller waits for it.
template <typename T>
T awaitHere(utils::Awaitable<T> task) {
    thread_local boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(
        io, [&]() -> utils::Awaitable<void> { out.emplace(co_await std::move(task)); },
        boost::asio::detached);
    io.restart();
    io.run();
    return std::move(*out);
}

constexpr int kWorkers = 16;  // the server's request workers

using Clock = std::chrono::steady_clock;

void check(int rc, sqlite3* db, int want = SQLITE_OK) {
    if (rc != want) {
        throw std::runtime_error(sqlite3_errmsg(db));
    }
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), db);
    return stmt;
}

void exec(sqlite3* db, const char* sql) {
    check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db);
}

void bindText(sqlite3_stmt* stmt, int index, const std::string& text) {
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Steps a statement to its end and readies it for the next use; answers whether a row came back.
bool run(sqlite3* db, sqlite3_stmt* stmt) {
    int rc = sqlite3_step(stmt);
    const bool row = rc == SQLITE_ROW;
    while (rc == SQLITE_ROW) {
        rc = sqlite3_step(stmt);
    }
    check(rc, db, SQLITE_DONE);
    sqlite3_reset(stmt);
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const auto length =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const auto dir =
        std::filesystem::temp_directory_path() / ("sqlite_ceiling." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "quillet.db";
    {
        models::Db schema(file);  // the tables exactly as the service makes them
        schema.Migrate(models::FileCodes::Schema());
    }

    sqlite3* db = nullptr;
    check(sqlite3_open(file.c_str(), &db), db);
    sqlite3_busy_timeout(db, 5000);
    exec(db, "PRAGMA journal_mode=WAL");
    exec(db, "PRAGMA synchronous=NORMAL");

    sqlite3_stmt* count = prepare(db, "SELECT count(*) FROM `filecodes` WHERE `code` = ?");
    sqlite3_stmt* insert =
        prepare(db,
                "INSERT INTO `filecodes` "
                "(`code`,`prefix`,`suffix`,`uuid_file_name`,`file_path`,`size`,`text`,"
                "`expired_at`,`expired_count`,`used_count`,`created_at`,`file_hash`,`is_chunked`,`"
                "upload_id`) "
                "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    sqlite3_stmt* select = prepare(
        db,
        "SELECT "
        "`id`,`code`,`prefix`,`suffix`,`uuid_file_name`,`file_path`,`size`,`text`,`expired_at`,"
        "`expired_count`,`used_count`,`created_at`,`file_hash`,`is_chunked`,`upload_id` FROM "
        "`filecodes` "
        "WHERE `code` = ? ORDER BY `id` LIMIT 1");
    sqlite3_stmt* retrieve = prepare(
        db,
        "UPDATE `filecodes` SET `used_count` = `used_count` + 1, `expired_count` = CASE WHEN "
        "`expired_count` > 0 THEN `expired_count` - 1 ELSE `expired_count` END WHERE `id` = ? AND "
        "(`expired_at` IS NULL OR `expired_count` <> 0)");

    // Five letters or digits, as for a share that never runs out: a run of several seconds would
    // use up a good part of the 90,000 five-digit codes, and then measure the redraws rather than
    // the statements.
    std::mt19937 random(42);
    const auto drawCode = [](std::mt19937& draw) {
        static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        std::uniform_int_distribution<int> pick(0, 35);
        std::string code(5, ' ');
        for (char& c : code) {
            c = kAlphabet[pick(draw)];
        }
        return code;
    };

    // --- code check + insert ---
    long shares = 0;
    auto start = Clock::now();
    while (Clock::now() - start < length) {
        std::string code = drawCode(random);
        check(sqlite3_bind_text(count, 1, code.data(), static_cast<int>(code.size()),
                                SQLITE_TRANSIENT),
              db);
        check(sqlite3_step(count), db, SQLITE_ROW);
        const bool taken = sqlite3_column_int64(count, 0) > 0;
        sqlite3_reset(count);
        if (taken) {
            continue;
        }
        const auto now = utils::Now();
        bindText(insert, 1, code);
        bindText(insert, 2, "Text");
        bindText(insert, 3, "");
        bindText(insert, 4, "");
        bindText(insert, 5, "");
        sqlite3_bind_int64(insert, 6, 11);
        bindText(insert, 7, "hello bench");
        bindText(insert, 8, utils::FormatDbTime(now + std::chrono::minutes(5)));
        sqlite3_bind_int64(insert, 9, -1);
        sqlite3_bind_int64(insert, 10, 0);
        bindText(insert, 11, utils::FormatDbTime(now));
        bindText(insert, 12, "");
        sqlite3_bind_int64(insert, 13, 0);
        bindText(insert, 14, "");
        run(db, insert);
        ++shares;
    }
    const double insertRate = shares / std::chrono::duration<double>(Clock::now() - start).count();

    // --- select + update, all on one share as the bench's selections are ---
    const std::string code = "SELECTED";
    {
        bindText(insert, 1, code);
        sqlite3_bind_null(insert, 8);
        run(db, insert);
    }
    long selections = 0;
    start = Clock::now();
    while (Clock::now() - start < length) {
        bindText(select, 1, code);
        check(sqlite3_step(select), db, SQLITE_ROW);
        const sqlite3_int64 id = sqlite3_column_int64(select, 0);
        for (int i = 1; i < 15; ++i) {
            (void)sqlite3_column_text(select,
                                      i);  // read every column, as the service decodes the record
        }
        sqlite3_reset(select);
        sqlite3_bind_int64(retrieve, 1, id);
        run(db, retrieve);
        ++selections;
    }
    const double selectRate =
        selections / std::chrono::duration<double>(Clock::now() - start).count();

    for (sqlite3_stmt* stmt : {count, insert, select, retrieve}) {
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);

    // --- the same through the repositories, from the workers at once ---
    double repoInsertRate = 0;
    double repoSelectRate = 0;
    {
        models::Db layer(file);
        const models::FileCodesRepo& codes = layer.Shares();
        models::FileCodes selected{.code = "SELECTED2", .text = "selected", .expired_count = -1};
        (void)codes.Insert(selected);
        const auto runWorkers = [&](const auto& work) {
            std::atomic<long> done{0};
            const auto begin = Clock::now();
            std::vector<std::thread> workers;
            for (int w = 0; w < kWorkers; ++w) {
                workers.emplace_back([&, w] {
                    std::mt19937 draw(static_cast<unsigned>(w));
                    long n = 0;
                    while (Clock::now() - begin < length) {
                        n += work(draw) ? 1 : 0;
                    }
                    done += n;
                });
            }
            for (auto& t : workers) {
                t.join();
            }
            return done.load() / std::chrono::duration<double>(Clock::now() - begin).count();
        };
        repoInsertRate = runWorkers([&](std::mt19937& draw) {
            models::FileCodes share{.code = drawCode(draw),
                                    .prefix = "Text",
                                    .size = 11,
                                    .text = "hello bench",
                                    .expired_at = utils::Now() + std::chrono::minutes(5),
                                    .expired_count = -1};
            auto taken = codes.CountByCode(share.code);
            if (!taken || *taken > 0) {
                return false;
            }
            auto stored = awaitHere(codes.InsertIfCodeFree(share));
            return stored && *stored;
        });
        repoSelectRate = runWorkers([&](std::mt19937&) {
            auto share = codes.FindByCode("SELECTED2");
            return share && codes.CountRetrieval(share->id);
        });
    }

    std::filesystem::remove_all(dir);
    std::printf("sqlite check+insert:    %.0f /s (one transaction each)\n", insertRate);
    std::printf("sqlite select+update:   %.0f /s (one transaction each)\n", selectRate);
    std::printf("repositories, %d threads: check+insert %.0f /s, select+update %.0f /s\n", kWorkers,
                repoInsertRate, repoSelectRate);
    return 0;
}
