// Chunked, resumable uploads: sessions found again by the client's fingerprint, size and name of
// the file, chunks stored one by one in any order, and completion into an ordinary file share
// marked as chunked.
//
// A session is its UploadChunk rows: one head row (chunk_index -1) and one row per stored chunk,
// written only after the chunk's bytes are on disk. Everything about a session lives in the
// database and on disk; the service keeps nothing between calls but the per-session locks below.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "config/app_settings.hpp"
#include "models/records.hpp"
#include "models/upload_chunk.hpp"
#include "services/chunk_storage.hpp"
#include "services/content_store.hpp"
#include "services/file_service.hpp"
#include "utils/json.hpp"
#include "utils/result.hpp"

namespace services {

// Locks per upload session, for every task of the process. Uploads of one index of a session are
// serialised, so two of them cannot both insert a row; whatever ends a session (completion,
// cancellation, the abandoned-upload pass) holds the session exclusively, so it never runs beside a
// chunk write or another end of the same session. Different sessions, and different indexes of one
// session, never wait on each other. Where several instances share the records, each guard also holds
// the same lock across them (models::Records::HoldUploadSession).
class UploadSessionLocks {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&&) = delete;
        ~Guard();

    private:
        friend class UploadSessionLocks;
        Guard(UploadSessionLocks* owner, std::string uploadId, int64_t index, bool exclusive,
              models::Records& records);
        UploadSessionLocks* owner_;
        std::string uploadId_;
        int64_t index_;
        bool exclusive_;
        std::shared_ptr<void> acrossInstances_;
    };

    // Shared on the session, exclusive on one of its indexes: a chunk write.
    [[nodiscard]] Guard Chunk(std::string_view uploadId, int64_t index, models::Records& records);
    // Exclusive on the whole session: anything that joins, or removes the session.
    [[nodiscard]] Guard Session(std::string_view uploadId, models::Records& records);

private:
    struct Entry;
    Entry& acquire(const std::string& uploadId, int64_t index);
    void release(const std::string& uploadId, int64_t index);

    std::mutex mu_;  // guards entries_ and the use counts inside them
    std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;
};

// The one set of session locks of the process.
UploadSessionLocks& SessionLocks();

// Running digests of open sessions' in-order prefixes, for every task of the process: a chunk is
// fed once it is stored and recorded, if it is the next one of its session's prefix. A session
// whose prefix is lost (the process restarted, a chunk came out of order) is hashed from that point
// at its join instead. Callers hold the session's lock (UploadSessionLocks) around each call.
class PrefixDigests {
public:
    // Feeds chunk `index` through `feed` when it extends the session's prefix (a session starts
    // one at chunk 0); a chunk stored anew inside the prefix, or a feed that fails, drops it.
    void Add(std::string_view uploadId, int64_t index,
             const std::function<bool(utils::Sha256&)>& feed);
    // Hands the session's prefix over (empty when there is none) and forgets it.
    PrefixDigest Take(std::string_view uploadId);

private:
    struct Entry {
        std::mutex mu;  // guards digest
        PrefixDigest digest;
    };
    std::mutex mu_;  // guards entries_
    std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
};

// The one set of prefix digests of the process.
PrefixDigests& SessionDigests();

class ChunkService {
public:
    ChunkService(models::Records& db, config::AppSettings& settings, FileService fileSvc)
        : db_(db), settings_(settings), fileSvc_(std::move(fileSvc)) {}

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
    FileService fileSvc_;
};

}  // namespace services
