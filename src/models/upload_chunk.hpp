// One row of a chunked upload session: the head (chunk_index -1) or one stored chunk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/row.hpp"
#include "utils/result.hpp"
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
    std::string store_upload_id = {};  // head row: the object store's id of the session, if any
    // A chunk row: the CRC-32 of its bytes, taken as they arrived, so a zip of the file needs no
    // second read; -1 for rows stored before CRCs were kept.
    int64_t chunk_crc = kNoCrc;

    static constexpr int64_t kNoCrc = -1;

    static constexpr char kTableName[] = "uploadchunk";
    static constexpr int64_t kHeadIndex = -1;
    static const TableSchema& Schema();
    Row Values() const;
    static UploadChunk FromRow(const Row& row);
};

// Every statement on the uploadchunk table.
class UploadChunkRepo {
public:
    virtual ~UploadChunkRepo() = default;

    // The session's head row; none (not logged) when there is none.
    virtual utils::Result<std::optional<UploadChunk>> FindHead(std::string_view uploadId) const = 0;
    // The first session opened for this file: the client's fingerprint, size and name.
    virtual utils::Result<std::optional<UploadChunk>> FindSession(
        std::string_view fileHash, int64_t fileSize, std::string_view fileName) const = 0;
    // The row of one chunk; none (logged) when there is none or the look-up fails.
    virtual std::optional<UploadChunk> FindChunk(std::string_view uploadId,
                                                 int64_t chunkIndex) const = 0;
    // The session's stored chunk rows, in the order they were inserted.
    virtual utils::Result<std::vector<UploadChunk>> StoredChunks(
        std::string_view uploadId) const = 0;
    virtual utils::Result<int64_t> CountStored(std::string_view uploadId) const = 0;
    virtual std::optional<utils::Error> Insert(UploadChunk& row) const = 0;
    // Writes every column of the row by its id.
    virtual std::optional<utils::Error> Save(const UploadChunk& row) const = 0;
    virtual void DeleteById(uint64_t id) const = 0;

    // Head rows of sessions the database reads as opened before `before` (as instants, to the
    // millisecond: callers compare the instants themselves).
    virtual utils::Result<std::vector<UploadChunk>> HeadsCreatedBefore(
        utils::TimePoint before) const = 0;
    // Every row of the session, its head and its chunks; false when the statement failed.
    virtual bool DeleteSession(std::string_view uploadId) const = 0;
};

}  // namespace models
