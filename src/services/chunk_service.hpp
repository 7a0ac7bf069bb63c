// Chunked, resumable uploads: sessions found again by the client's fingerprint, size and name of
// the file, chunks stored one by one in any order, and completion into an ordinary file share
// marked as chunked.
//
// A session is its UploadChunk rows: one head row (chunk_index -1) and one row per stored chunk,
// written only after the chunk's bytes are in the store. Everything about a session lives in the
// database and the store; the service keeps nothing between calls but what UploadSessions holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_settings.hpp"
#include "models/records.hpp"
#include "models/upload_chunk.hpp"
#include "services/file_service.hpp"
#include "services/upload_sessions.hpp"
#include "storage/store.hpp"
#include "utils/result.hpp"

namespace services {

// The stored indexes of a session in storing order; none when no chunk is stored.
using ChunkIndexes = std::optional<std::vector<int64_t>>;

struct OpenedSession {
    bool created = false;  // a new session rather than one found again
    std::string upload_id = {};
    int64_t chunk_size = 0;
    int64_t total_chunks = 0;
    // A new session's list is empty; a resumed one's lists its stored chunks, or is none.
    ChunkIndexes uploaded_chunks = {};
};

struct StoredChunk {
    std::string chunk_hash = {};
    bool skipped = false;  // the index was already stored
};

struct UploadStatus {
    std::string upload_id = {};
    std::string file_name = {};
    int64_t file_size = 0;
    int64_t chunk_size = 0;
    int64_t total_chunks = 0;
    ChunkIndexes uploaded_chunks = {};
    double progress = 0;  // percent
};

struct CompletedUpload {
    std::string code = {};
    std::string name = {};
    std::string manage_token = {};  // empty when the share was made before (a repeated request)
};

// One file of a bundle made of chunked sessions: the session that holds its chunks, and the path
// its receiver sees (empty: the session's file name).
struct BundledSession {
    std::string uploadId = {};
    std::string path = {};
};

class ChunkService {
public:
    ChunkService(models::Records& db, config::AppSettings& settings, const FileService& fileSvc,
                 UploadSessions& sessions)
        : db_(db), settings_(settings), fileSvc_(fileSvc), sessions_(sessions) {}

    utils::Result<OpenedSession> InitChunkUpload(std::string_view fileName, int64_t chunkSize,
                                                 int64_t fileSize, std::string_view fileHash);
    utils::Result<StoredChunk> UploadChunk(std::string_view uploadId, int64_t chunkIndex,
                                           const storage::ChunkData& data);
    std::optional<utils::Error> CancelUpload(std::string_view uploadId);
    utils::Result<UploadStatus> GetUploadStatus(std::string_view uploadId);
    // `passwordHash` (SharePasswords::Hash) protects the share; empty leaves it open. `e2e`
    // (EndToEnd::Stored) makes it an end-to-end share, with its verifier as `passwordHash`; its
    // session must then bear the name every such share goes by.
    utils::Result<CompletedUpload> CompleteUpload(std::string_view uploadId, int64_t expireValue,
                                                  std::string_view expireStyle,
                                                  std::string passwordHash = {},
                                                  std::string e2e = {});
    // One share of every session's file, each session's chunks all stored; the sessions end in it.
    // Asked again after a cut-off, it answers the share already made.
    utils::Result<CompletedUpload> CompleteBundle(const std::vector<BundledSession>& files,
                                                  std::string_view label, int64_t expireValue,
                                                  std::string_view expireStyle,
                                                  std::string passwordHash = {});
    // The chunk size the session declared; nullopt when there is no such session.
    std::optional<int64_t> SessionChunkSize(std::string_view uploadId);

private:
    // The head row; the error is the look-up's ("record not found" when there is none).
    utils::Result<models::UploadChunk> findHead(std::string_view uploadId);
    // The stored chunk rows in storing order.
    utils::Result<std::vector<models::UploadChunk>> storedChunks(std::string_view uploadId);
    // The stored chunk rows whose chunks the store holds, in storing order.
    std::vector<models::UploadChunk> presentChunks(const models::UploadChunk& head);
    std::string limitMb() const;
    // The stored chunk rows whose chunks the store still holds (and, with `needCrc`, whose CRC is
    // known); the others are dropped.
    std::vector<models::UploadChunk> keptChunks(const models::UploadChunk& head, bool needCrc);
    storage::ContentStores& stores() const;
    // Adds a chunk that arrived in order to the session's running file digest.
    void feedSessionDigest(const models::UploadChunk& head, int64_t chunkIndex,
                           const storage::ChunkData& data, storage::ContentStore& store,
                           const storage::ChunkSession& session);

    models::Records& db_;
    config::AppSettings& settings_;
    const FileService& fileSvc_;
    UploadSessions& sessions_;
};

}  // namespace services
