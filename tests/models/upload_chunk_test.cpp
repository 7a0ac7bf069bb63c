/*
 * Checks that look-ups of an upload session, by chunk hash or by upload id, are answered from an
 * index and not by a scan. The test fills a temporary database, then searches the text of SQLite's
 * query plan for the index name, so renaming or dropping either index fails it.
 */
#include "models/upload_chunk.hpp"

#include <string>

#include <gtest/gtest.h>

#include "models/db.hpp"
#include "support/temp_dir.hpp"

namespace {

// What SQLite plans for a statement, one line per step.
std::string planOf(models::Db& db, const std::string& sql) {
    auto rows = db.Query("EXPLAIN QUERY PLAN " + sql, {});
    std::string plan;
    for (const auto& row : *rows) {
        plan += models::TextFrom(row.back()) + "\n";
    }
    return plan;
}

TEST(UploadChunkSchema, SessionLookUpsUseAnIndex) {
    support::TempDir dir;
    models::Db db(dir.Path() / "q.db");
    db.Migrate(models::UploadChunk::Schema());
    // Many chunk rows, so a scan would cost the planner more than the index.
    for (int i = 0; i < 200; ++i) {
        // Ten rows share each upload id while each hash is unique, so both columns narrow a
        // search.
        models::UploadChunk row{.upload_id = "u" + std::to_string(i % 20),
                                .chunk_index = i,
                                .chunk_hash = "h" + std::to_string(i),
                                .completed = true};
        ASSERT_FALSE(db.Insert(row).has_value());
    }
    // ANALYZE has to follow the inserts, since its statistics describe the rows present when it
    // runs.
    ASSERT_TRUE(db.Exec("ANALYZE", {}));

    const std::string byFingerprint =
        planOf(db,
               "SELECT * FROM uploadchunk WHERE chunk_hash = 'x' AND chunk_index = -1 AND "
               "file_size = 1 AND file_name = 'a' ORDER BY id LIMIT 1");
    EXPECT_NE(byFingerprint.find("USING INDEX idx_uploadchunk_chunk_hash"), std::string::npos)
        << byFingerprint;
    const std::string byId =
        planOf(db, "SELECT * FROM uploadchunk WHERE upload_id = 'u1' AND chunk_index = -1");
    EXPECT_NE(byId.find("USING INDEX idx_uploadchunk_upload_id"), std::string::npos) << byId;
}

}  // namespace
