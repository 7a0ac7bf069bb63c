/*
 * Maps an upload session's rows to records and runs the SQL that finds, stores and removes them.
 * The schema's column order is the contract: the select list is built from it, and the record is
 * read back by position in that same order. Reads go through the Db as raw rows and become records
 * in FromRow, while inserts and saves hand the record to the Db. Statement texts are built once,
 * on first use, and values are bound as parameters rather than joined into the text.
 */
#include "models/upload_chunk.hpp"

#include "models/sqlite_repos.hpp"

namespace models {

// A new column has to be added here, in Values and in FromRow at the same position. Neither index
// is unique, so the database itself does not stop a second row with the same upload_id and
// chunk_index.
const TableSchema& UploadChunk::Schema() {
    static const TableSchema schema{
        kTableName,
        {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
         {"upload_id", "text NOT NULL"},
         {"chunk_index", "integer NOT NULL"},
         {"chunk_hash", "text NOT NULL"},
         {"total_chunks", "integer NOT NULL"},
         {"file_size", "integer NOT NULL"},
         {"chunk_size", "integer NOT NULL"},
         {"file_name", "text NOT NULL"},
         {"created_at", "datetime"},
         {"completed", "numeric NOT NULL DEFAULT false"},
         // On the head row: the object store's id of the session, when its chunks go there.
         {"store_upload_id", "text DEFAULT ''"},
         {"chunk_crc", "integer DEFAULT -1"}},
        // Sessions are found again by the client's fingerprint, kept in the head row's chunk_hash.
        {{"idx_uploadchunk_upload_id", "upload_id", false},
         {"idx_uploadchunk_chunk_hash", "chunk_hash", false}},
    };
    return schema;
}

// Holds the columns in schema order without the id, so 11 values stand for 12 columns and the
// value at position 0 belongs to column 1. Changing the order here alone would put values in the
// wrong columns.
Row UploadChunk::Values() const {
    return {upload_id,
            chunk_index,
            chunk_hash,
            total_chunks,
            file_size,
            chunk_size,
            file_name,
            TimeValue(created_at),
            int64_t{completed ? 1 : 0},
            store_upload_id,
            chunk_crc};
}

// Reads by position and checks the length only for the last column, so a row needs at least 11
// values.
UploadChunk UploadChunk::FromRow(const Row& r) {
    UploadChunk c;
    c.id = static_cast<uint64_t>(IntFrom(r[0]));
    c.upload_id = TextFrom(r[1]);
    c.chunk_index = IntFrom(r[2]);
    c.chunk_hash = TextFrom(r[3]);
    c.total_chunks = IntFrom(r[4]);
    c.file_size = IntFrom(r[5]);
    c.chunk_size = IntFrom(r[6]);
    c.file_name = TextFrom(r[7]);
    // A null time becomes the default time point, since the record's field cannot be empty.
    c.created_at = TimeFrom(r[8]).value_or(utils::TimePoint{});
    c.completed = IntFrom(r[9]) != 0;
    c.store_upload_id = TextFrom(r[10]);
    // A row of just 11 values has no CRC column and is marked as having none, instead of being
    // read past its end.
    c.chunk_crc = r.size() > 11 ? IntFrom(r[11]) : kNoCrc;
    return c;
}

namespace {

const std::string& selectRows() {
    static const std::string sql = SelectColumns(UploadChunk::Schema());
    return sql;
}

// Keeps three outcomes apart: the error when the query failed, an empty optional when it found
// nothing, and otherwise the first row as a record.
utils::Result<std::optional<UploadChunk>> first(utils::Result<std::vector<Row>> rows) {
    if (!rows) {
        return rows.error();
    }
    if (rows->empty()) {
        return std::optional<UploadChunk>();
    }
    return std::optional<UploadChunk>(UploadChunk::FromRow(rows->front()));
}

}  // namespace

utils::Result<std::optional<UploadChunk>> SqliteUploadChunkRepo::FindHead(
    std::string_view uploadId) const {
    // Should a session have several head rows, the lowest id wins, so repeated calls agree on one.
    // The -1 is kHeadIndex written out.
    static const std::string sql =
        selectRows() + " WHERE `upload_id` = ? AND `chunk_index` = -1 ORDER BY `id` LIMIT 1";
    return first(db_.Query(sql, {std::string(uploadId)}));
}

utils::Result<std::optional<UploadChunk>> SqliteUploadChunkRepo::FindSession(
    std::string_view fileHash, int64_t fileSize, std::string_view fileName) const {
    // On a head row chunk_hash holds the file's fingerprint, not a chunk's hash, so the
    // chunk_index condition keeps out a chunk whose own hash happens to be equal.
    static const std::string sql =
        selectRows() +
        " WHERE `chunk_hash` = ? AND `chunk_index` = -1 AND `file_size` = ? AND "
        "`file_name` = ? ORDER BY `id` LIMIT 1";
    return first(db_.Query(sql, {std::string(fileHash), fileSize, std::string(fileName)}));
}

std::optional<UploadChunk> SqliteUploadChunkRepo::FindChunk(std::string_view uploadId,
                                                            int64_t chunkIndex) const {
    static const std::string sql =
        selectRows() + " WHERE `upload_id` = ? AND `chunk_index` = ? ORDER BY `id` LIMIT 1";
    return db_.QueryOne<UploadChunk>(sql, {std::string(uploadId), chunkIndex});
}

utils::Result<std::vector<UploadChunk>> SqliteUploadChunkRepo::StoredChunks(
    std::string_view uploadId) const {
    // Selects by completed and not by chunk_index, so a head row stays out only while it is not
    // marked completed. CountStored uses the same condition and must change along with this one.
    static const std::string sql =
        selectRows() + " WHERE `upload_id` = ? AND `completed` = 1 ORDER BY `id`";
    return Db::AsRecords<UploadChunk>(db_.Query(sql, {std::string(uploadId)}));
}

utils::Result<int64_t> SqliteUploadChunkRepo::CountStored(std::string_view uploadId) const {
    return db_.Count<UploadChunk>("`upload_id` = ? AND `completed` = 1", {std::string(uploadId)});
}

std::optional<utils::Error> SqliteUploadChunkRepo::Insert(UploadChunk& row) const {
    return db_.Insert(row);
}

std::optional<utils::Error> SqliteUploadChunkRepo::Save(const UploadChunk& row) const {
    return db_.Save(row);
}

void SqliteUploadChunkRepo::DeleteById(uint64_t id) const {
    static const std::string sql = "DELETE FROM `uploadchunk` WHERE `id` = ?";
    (void)db_.Exec(sql, {static_cast<int64_t>(id)});
}

utils::Result<std::vector<UploadChunk>> SqliteUploadChunkRepo::HeadsCreatedBefore(
    utils::TimePoint before) const {
    // julianday turns both times into numbers, so they compare as instants and not as text. A null
    // created_at gives null, which is not less than anything, so such a head is not returned.
    static const std::string sql =
        SelectColumns(UploadChunk::Schema()) +
        " WHERE `chunk_index` = ? AND julianday(`created_at`) < julianday(?)";
    return Db::AsRecords<UploadChunk>(
        db_.Query(sql, {UploadChunk::kHeadIndex, utils::FormatDbTime(before)}));
}

bool SqliteUploadChunkRepo::DeleteSession(std::string_view uploadId) const {
    static const std::string sql = "DELETE FROM `uploadchunk` WHERE `upload_id` = ?";
    // Tells whether the statement ran, not whether it removed anything: a session without rows
    // also gives true.
    return static_cast<bool>(db_.Exec(sql, {std::string(uploadId)}));
}

}  // namespace models
