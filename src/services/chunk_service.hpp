// Chunked, resumable uploads: sessions found again by the client's fingerprint, size and name of
// the file, chunks stored one by one in any order, and completion into an ordinary file share
// marked as chunked.
//
// A session is its UploadChunk rows: one head row (chunk_index -1) and one row per stored chunk,
// written only after the chunk's bytes are on disk. Everything about a session lives in the
// database and on disk; the service keeps nothing between calls but what UploadSessions holds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_settings.hpp"
#include "models/records.hpp"
#include "models/upload_chunk.hpp"
#include "services/chunk_storage.hpp"
#include "services/content_store.hpp"
#include "services/file_service.hpp"
#include "services/upload_sessions.hpp"
#include "utils/json.hpp"
#include "utils/result.hpp"

namespace services {

class ChunkService {
public:
    ChunkService(models::Records& db, config::AppSettings& settings, const FileService& fileSvc,
                 UploadSessions& sessions)
        : db_(db), settings_(settings), fileSvc_(fileSvc), sessions_(sessions) {}

    // {existed, upload_id, chunk_size, total_chunks, uploaded_chunks}: [] for a new session, the
    // stored indexes in storing order (null when none) for a resumed one.
    utils::Result<utils::Json> InitChunkUpload(std::string_view fileName, int64_t chunkSize,
                                               int64_t fileSize, std::string_view fileHash);
    // {chunk_hash}, plus skipped true when the index was already stored.
    utils::Result<utils::Json> UploadChunk(std::string_view uploadId, int64_t chunkIndex,
                                           const ChunkData& data);
    std::optional<utils::Error> CancelUpload(std::string_view uploadId);
    // {upload_id, file_name, file_size, chunk_size, total_chunks, uploaded_chunks, progress}
    utils::Result<utils::Json> GetUploadStatus(std::string_view uploadId);
    // {code, name}
    utils::Result<utils::Json> CompleteUpload(std::string_view uploadId, int64_t expireValue,
                                              std::string_view expireStyle);
    // The chunk size the session declared; nullopt when there is no such session.
    std::optional<int64_t> SessionChunkSize(std::string_view uploadId);

private:
    // The head row; the error is the look-up's ("record not found" when there is none).
    utils::Result<models::UploadChunk> findHead(std::string_view uploadId);
    // The stored chunk rows in storing order.
    utils::Result<std::vector<models::UploadChunk>> storedChunks(std::string_view uploadId);
    // The stored chunk rows whose chunk files are on disk, in storing order.
    std::vector<models::UploadChunk> presentChunks(const models::UploadChunk& head);
    void deleteSession(std::string_view uploadId);
    std::string limitMb() const;
    ContentStores& stores() const;
    ChunkSession sessionOf(const models::UploadChunk& head) const;
    // Adds a chunk that arrived in order to the session's running file digest.
    void feedSessionDigest(const models::UploadChunk& head, int64_t chunkIndex, const ChunkData& data,
                           const ChunkSession& session);

    models::Records& db_;
    config::AppSettings& settings_;
    const FileService& fileSvc_;
    UploadSessions& sessions_;
};

}  // namespace services
