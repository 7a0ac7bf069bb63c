#include "models/file_codes.hpp"

namespace models {

const TableSchema& FileCodes::Schema() {
    static const TableSchema schema{
        kTableName,
        {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
         {"code", "text NOT NULL"},
         {"prefix", "text DEFAULT \"\""},
         {"suffix", "text DEFAULT \"\""},
         {"uuid_file_name", "text"},
         {"file_path", "text"},
         {"size", "integer DEFAULT 0"},
         {"text", "text"},
         {"expired_at", "datetime"},
         {"expired_count", "integer DEFAULT 0"},
         {"used_count", "integer DEFAULT 0"},
         {"created_at", "datetime"},
         {"file_hash", "text"},
         {"is_chunked", "numeric DEFAULT false"},
         {"upload_id", "text"}},
        {{"idx_filecodes_code", "code", true}},
    };
    return schema;
}

Row FileCodes::Values() const {
    return {code,      prefix,        suffix,     uuid_file_name,        file_path,
            size,      text,          TimeValue(expired_at), expired_count, used_count,
            TimeValue(created_at),    file_hash,  int64_t{is_chunked ? 1 : 0}, upload_id};
}

FileCodes FileCodes::FromRow(const Row& r) {
    FileCodes f;
    f.id = static_cast<uint64_t>(IntFrom(r[0]));
    f.code = TextFrom(r[1]);
    f.prefix = TextFrom(r[2]);
    f.suffix = TextFrom(r[3]);
    f.uuid_file_name = TextFrom(r[4]);
    f.file_path = TextFrom(r[5]);
    f.size = IntFrom(r[6]);
    f.text = TextFrom(r[7]);
    f.expired_at = TimeFrom(r[8]);
    f.expired_count = IntFrom(r[9]);
    f.used_count = IntFrom(r[10]);
    f.created_at = TimeFrom(r[11]).value_or(utils::TimePoint{});
    f.file_hash = TextFrom(r[12]);
    f.is_chunked = IntFrom(r[13]) != 0;
    f.upload_id = TextFrom(r[14]);
    return f;
}

utils::OrderedJson ToJson(const FileCodes& f) {
    utils::OrderedJson j;
    j["id"] = f.id;
    j["code"] = f.code;
    j["prefix"] = f.prefix;
    j["suffix"] = f.suffix;
    j["uuid_file_name"] = f.uuid_file_name;
    j["file_path"] = f.file_path;
    j["size"] = f.size;
    j["text"] = f.text;
    j["expired_at"] = f.expired_at ? utils::OrderedJson(utils::FormatRfc3339(*f.expired_at)) : nullptr;
    j["expired_count"] = f.expired_count;
    j["used_count"] = f.used_count;
    j["created_at"] = utils::FormatRfc3339(f.created_at);
    j["file_hash"] = f.file_hash;
    j["is_chunked"] = f.is_chunked;
    j["upload_id"] = f.upload_id;
    return j;
}

}  // namespace models
