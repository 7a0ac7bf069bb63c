// Where shared content is kept: the local disk below the data root, or an S3-compatible object store.
// Both stores answer the same calls, so the services need not know which one holds a file. Every
// share record remembers the store its file went to; a new file goes to the store `file_storage`
// names at the time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_settings.hpp"
#include "config/paths.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "models/file_codes.hpp"
#include "models/upload_chunk.hpp"
#include "services/chunk_storage.hpp"
#include "services/storage_service.hpp"
#include "utils/result.hpp"
#include "utils/sha256.hpp"
#include "utils/time_format.hpp"

namespace storage {
class S3Client;
}

namespace services {

inline constexpr char kLocalStore[] = "local";
inline constexpr char kS3Store[] = "s3";

// A stored file as a download sees it.
struct StoredFile {
    std::string key = {};  // its save path: relative to the data root, or the object's key
    int64_t size = 0;      // as recorded when it was stored
    utils::TimePoint stored = {};
};

// A chunked upload session as a store sees it.
struct ChunkSession {
    std::string uploadId = {};
    std::string savePath = {};       // where the final file goes
    std::string storeUploadId = {};  // the store's own id of the session; empty: chunks on local disk
    int64_t totalChunks = 0;
};

// The store id of an object-store session whose chunks are too small (or too large) for multipart parts:
// each chunk is an object of its own, joined when the session completes, so any instance serving the
// site can take any chunk. Never an id a store hands out.
inline constexpr char kChunkObjectsSession[] = "chunk-objects";

class ContentStore {
public:
    virtual ~ContentStore() = default;
    // "local" or "s3", as share records name their store.
    virtual std::string_view Kind() const = 0;

    // Stores the content under `key` (a save path), replacing what was there.
    virtual std::optional<utils::Error> Save(const FileContent& content, std::string_view key) = 0;
    // The reply to a download of the file, honouring Range. An error whose message starts with
    // "NoSuchKey" when the file is not there.
    virtual utils::Result<http::Response> Send(const http::Request& req, const StoredFile& file) = 0;
    // A file already gone is no failure.
    virtual std::optional<utils::Error> Remove(std::string_view key) = 0;
    // Feeds every byte of the stored file to `sha`, in one streaming read.
    virtual std::optional<utils::Error> Hash(std::string_view key, utils::Sha256& sha) = 0;

    // Starts a session whose chunks this store takes directly: the store's id for it, or empty when
    // the session keeps its chunks on local disk (the final file is stored whole at completion).
    virtual utils::Result<std::string> OpenSession(std::string_view key, int64_t chunkSize,
                                                   int64_t totalChunks) = 0;
    virtual std::optional<utils::Error> StoreChunk(const ChunkSession& session, int64_t index,
                                                   const ChunkData& chunk) = 0;
    // True while chunk `index` is held.
    virtual bool HasChunk(const ChunkSession& session, int64_t index) = 0;
    // Makes the final file of chunks 0 … total_chunks−1 and answers its digest, carrying `prefix` on
    // over the chunks it does not cover. The chunks stay until Abort, so a completion cut off at any
    // point can run again.
    virtual utils::Result<MergedFile> Complete(const ChunkSession& session,
                                               const models::UploadChunk& head,
                                               PrefixDigest prefix) = 0;
    // Removes the session's chunks; with `unshared`, also a final file that a completion cut off
    // before its share was recorded left behind. Failures are logged, not reported.
    virtual void Abort(const ChunkSession& session, bool unshared) = 0;
};

// True for a store's error that says the file is not there.
inline bool IsMissingFile(const utils::Error& err) {
    return err.message.rfind("NoSuchKey", 0) == 0 || err.message.find(" NoSuchKey ") != std::string::npos;
}

// The stores of one process, built once at start.
class ContentStores {
public:
    ContentStores(config::AppSettings& settings, const config::Paths& paths);
    ~ContentStores();
    ContentStores(const ContentStores&) = delete;
    ContentStores& operator=(const ContentStores&) = delete;

    ContentStore& Local() { return *local_; }
    // The guard of the local store's folders, for the sweep of empty ones.
    storage::FolderGuard& Folders() { return folders_; }
    ContentStore& S3() { return *s3_; }
    // The store new files go to: the one `file_storage` names ("s3"; anything else is the local disk).
    ContentStore& ForNew();
    // The store a share's file is in.
    ContentStore& Of(const models::FileCodes& share);
    // The store holding a session's chunks.
    ContentStore& OfSession(const models::UploadChunk& head);

private:
    config::AppSettings& settings_;
    storage::FolderGuard folders_;  // before the local store, which uses it
    std::unique_ptr<ContentStore> local_;
    std::unique_ptr<ContentStore> s3_;
};

// The local disk below the data root, laid out as it always was.
std::unique_ptr<ContentStore> NewLocalStore(const config::Paths& paths, storage::FolderGuard& folders);
// An S3-compatible object store, configured by the `s3_*` settings read afresh for every request.
std::unique_ptr<ContentStore> NewS3Store(config::AppSettings& settings, const config::Paths& paths);

}  // namespace services
