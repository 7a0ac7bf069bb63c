#include "models/db_probe.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

namespace models {

std::optional<std::string> ProbeDatabase(const std::filesystem::path& file,
                                         std::chrono::milliseconds wait) {
    try {
        // Never OPEN_CREATE: a missing file is a fault to report, not to paper over.
        SQLite::Database conn(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX);
        conn.setBusyTimeout(static_cast<int>(wait.count()));
        {
            SQLite::Statement read(conn, "SELECT count(*) FROM sqlite_master");
            read.executeStep();
        }  // ends the read, so the write lock below is waited for rather than refused at once
        // Readers never wait in WAL mode; taking the write lock for a moment shows whether shares
        // could be written now, or whether another connection has held it for longer than `wait`.
        conn.exec("BEGIN IMMEDIATE");
        conn.exec("ROLLBACK");
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

}  // namespace models
