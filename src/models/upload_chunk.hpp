// One row of a chunked upload session: the head (chunk_index -1) or one stored chunk.
#pragma once

#include <cstdint>
#include <string>

#include "models/db.hpp"
#include "utils/time_format.hpp"

namespace models {

struct UploadChunk {
    uint64_t id = 0;
    std::string upload_id = {};
    int64_t chunk_index = 0;
    std::string chunk_hash = {};
    int64_t total_chunks = 0;
    int64_t file_size = 0;
    int64_t chunk_size = 0;
    std::string file_name = {};
    utils::TimePoint created_at = {};
    bool completed = false;

    static constexpr char kTableName[] = "uploadchunk";
    static constexpr int64_t kHeadIndex = -1;
    static const TableSchema& Schema();
    Row Values() const;
    static UploadChunk FromRow(const Row& row);
};

}  // namespace models
