#include "models/upload_chunk.hpp"

namespace models {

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
         {"completed", "numeric NOT NULL DEFAULT false"}},
        // Sessions are found again by the client's fingerprint, kept in the head row's chunk_hash.
        {{"idx_uploadchunk_upload_id", "upload_id", false},
         {"idx_uploadchunk_chunk_hash", "chunk_hash", false}},
    };
    return schema;
}

Row UploadChunk::Values() const {
    return {upload_id, chunk_index, chunk_hash, total_chunks, file_size, chunk_size, file_name,
            TimeValue(created_at), int64_t{completed ? 1 : 0}};
}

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
    c.created_at = TimeFrom(r[8]).value_or(utils::TimePoint{});
    c.completed = IntFrom(r[9]) != 0;
    return c;
}

}  // namespace models
