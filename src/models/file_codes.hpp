// A share: a text or a stored file, found by its pickup code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "models/db.hpp"
#include "utils/json.hpp"
#include "utils/time_format.hpp"

namespace models {

struct FileCodes {
    uint64_t id = 0;
    std::string code = {};
    std::string prefix = {};
    std::string suffix = {};
    std::string uuid_file_name = {};
    std::string file_path = {};
    int64_t size = 0;
    std::string text = {};
    std::optional<utils::TimePoint> expired_at = {};  // none: never runs out by time
    int64_t expired_count = 0;                        // retrievals left; -1 when not limited
    int64_t used_count = 0;
    utils::TimePoint created_at = {};
    std::string file_hash = {};
    bool is_chunked = false;
    std::string upload_id = {};

    static constexpr char kTableName[] = "filecodes";
    static const TableSchema& Schema();
    Row Values() const;
    static FileCodes FromRow(const Row& row);

    // The stored file's path relative to the data root.
    std::string FullFilePath() const { return file_path + "/" + uuid_file_name; }
    bool IsTextShare() const { return !text.empty(); }
    bool IsExpired(utils::TimePoint now) const;
};

// The record as clients see it: one member per column, in column order.
utils::OrderedJson ToJson(const FileCodes& record);

}  // namespace models
