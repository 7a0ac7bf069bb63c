/*
 * Picks the database by whether databaseUrl is empty and hands back either kind as an owned
 * Records. Exceptions from the SQLite side become error values, so both branches report failure
 * the same way.
 */
#include "models/open_records.hpp"

#include "models/db.hpp"
#include "models/file_codes.hpp"
#include "models/key_value.hpp"
#include "models/pg_records.hpp"
#include "models/upload_chunk.hpp"
#include "utils/messages.hpp"

namespace models {

namespace msg = utils::msg;

utils::Result<std::unique_ptr<Records>> OpenRecords(const std::string& databaseUrl,
                                                    const std::filesystem::path& sqliteFile) {
    if (!databaseUrl.empty()) {
        // The PostgreSQL records bring their own tables up to date as they open.
        auto records = PgRecords::Open(databaseUrl);
        if (!records) {
            return utils::Error{std::string(msg::kDbOpenFailed) + records.error().message};
        }
        return std::unique_ptr<Records>(std::move(*records));
    }
    std::unique_ptr<Db> db;
    try {
        db = std::make_unique<Db>(sqliteFile);
    } catch (const std::exception& e) {
        return utils::Error{std::string(msg::kDbOpenFailed) + e.what()};
    }
    // Kept apart from the opening, so the message tells a file that would not open from a table
    // that would not migrate. The first throw skips the remaining tables, and db is destroyed as
    // the error returns.
    try {
        db->Migrate(FileCodes::Schema());
        db->Migrate(UploadChunk::Schema());
        db->Migrate(KeyValue::Schema());
    } catch (const std::exception& e) {
        return utils::Error{std::string(msg::kMigrateFailed) + e.what()};
    }
    return std::unique_ptr<Records>(std::move(db));
}

}  // namespace models
