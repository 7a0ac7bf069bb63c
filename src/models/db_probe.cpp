#include "models/db_probe.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

namespace models {

std::optional<std::string> ProbeDatabase(const std::filesystem::path& file, std::chrono::milliseconds wait) {
    try {
        // Never OPEN_CREATE: a missing file is a fault to report, not to paper over.
        SQLite::Database conn(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX);
        conn.setBusyTimeout(static_cast<int>(wait.count()));
        // Reads the schema page, so a connection holding the file exclusively makes this fail.
        SQLite::Statement stmt(conn, "SELECT count(*) FROM sqlite_master");
        stmt.executeStep();
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

}  // namespace models
