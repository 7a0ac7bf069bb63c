/*
 * Describes the three record tables as data: a table name, columns paired with their SQL
 * declarations, and indexes. Each description is built on the first call of its function and
 * shared by later callers. Other code derives SQL from these lists, so column order and the
 * wording of a declaration matter beyond table creation.
 */
#include "models/pg_schema.hpp"

#include "models/file_codes.hpp"
#include "models/key_value.hpp"
#include "models/upload_chunk.hpp"

namespace models {

// The batch insert skips the first column as the identity and binds the rest in order to
// FileCodes::Values(), so both must change together. It casts each parameter to the declaration's
// text before the first space: "bigint DEFAULT 0" gives bigint, so a type must be one word. Its ON
// CONFLICT ("code") needs the unique index on code.
const PgTableSchema& PgFileCodesSchema() {
    static const PgTableSchema schema{
        FileCodes::kTableName,
        {{"id", "bigserial PRIMARY KEY"},
         {"code", "text NOT NULL"},
         {"prefix", "text DEFAULT ''"},
         {"suffix", "text DEFAULT ''"},
         {"uuid_file_name", "text"},
         {"file_path", "text"},
         {"size", "bigint DEFAULT 0"},
         {"text", "text"},
         {"expired_at", "timestamptz"},
         {"expired_count", "bigint DEFAULT 0"},
         {"used_count", "bigint DEFAULT 0"},
         {"created_at", "timestamptz"},
         {"file_hash", "text"},
         {"is_chunked", "bigint DEFAULT 0"},
         {"upload_id", "text"},
         {"file_store", "text DEFAULT 'local'"},
         {"files", "text DEFAULT ''"},
         {"password_hash", "text DEFAULT ''"},
         {"password_failures", "bigint DEFAULT 0"},
         {"password_window", "bigint DEFAULT 0"},
         {"manage_hash", "text DEFAULT ''"},
         {"pickups", "text DEFAULT ''"},
         {"e2e", "text DEFAULT ''"}},
        {{"idx_filecodes_code", "code", true}},
    };
    return schema;
}

// Neither index is unique: an upload's chunks are separate rows with the same upload_id.
const PgTableSchema& PgUploadChunkSchema() {
    static const PgTableSchema schema{
        UploadChunk::kTableName,
        {{"id", "bigserial PRIMARY KEY"},
         {"upload_id", "text NOT NULL"},
         {"chunk_index", "bigint NOT NULL"},
         {"chunk_hash", "text NOT NULL"},
         {"total_chunks", "bigint NOT NULL"},
         {"file_size", "bigint NOT NULL"},
         {"chunk_size", "bigint NOT NULL"},
         {"file_name", "text NOT NULL"},
         {"created_at", "timestamptz"},
         {"completed", "bigint NOT NULL DEFAULT 0"},
         {"store_upload_id", "text DEFAULT ''"},
         {"chunk_crc", "bigint DEFAULT -1"}},
        {{"idx_uploadchunk_upload_id", "upload_id", false},
         {"idx_uploadchunk_chunk_hash", "chunk_hash", false}},
    };
    return schema;
}

// The unique index allows one row per key.
const PgTableSchema& PgKeyValueSchema() {
    static const PgTableSchema schema{
        KeyValue::kTableName,
        {{"id", "bigserial PRIMARY KEY"},
         {"key", "text NOT NULL"},
         {"value", "text"},
         {"created_at", "timestamptz"}},
        {{"idx_keyvalue_key", "key", true}},
    };
    return schema;
}

const std::vector<const PgTableSchema*>& PgSchemas() {
    // These pointers stay valid because the schemas are function statics.
    static const std::vector<const PgTableSchema*> all{&PgFileCodesSchema(), &PgUploadChunkSchema(),
                                                       &PgKeyValueSchema()};
    return all;
}

}  // namespace models
