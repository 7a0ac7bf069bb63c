// Where shared content is kept: the local disk below the data root, or an S3-compatible object
// store. Both answer the same calls, so no caller learns which one holds a file. Every share record
// remembers the store its file went to; a new file goes to the store `file_storage` names at the
// time.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_settings.hpp"
#include "config/paths.hpp"
#include "models/file_codes.hpp"
#include "models/upload_chunk.hpp"
#include "storage/folder_guard.hpp"
#include "utils/files.hpp"
#include "utils/result.hpp"
#include "utils/sha256.hpp"
#include "utils/thread_pool.hpp"
#include "utils/time_format.hpp"

namespace storage {

inline constexpr char kLocalStore[] = "local";
inline constexpr char kS3Store[] = "s3";

// The store id of an object-store session whose chunks are too small (or too large) for multipart
// parts: each chunk is an object of its own, joined when the session completes, so any instance
// serving the site can take any chunk. Never an id a store hands out.
inline constexpr char kChunkObjectsSession[] = "chunk-objects";

// The content of a new share: bytes in memory, or a file already on disk (an upload that spilled to
// a temporary file, or a file of the local folder). Content on disk is never read whole into
// memory.
struct FileContent {
    std::string_view data = {};         // the bytes, when in memory
    std::filesystem::path source = {};  // the file, when on disk
    int64_t size = 0;
    bool movable = false;  // the source file may be moved into place instead of copied

    static FileContent InMemory(std::string_view bytes) {
        return {.data = bytes, .size = static_cast<int64_t>(bytes.size())};
    }
    static FileContent OnDisk(std::filesystem::path file, int64_t bytes, bool mayMove) {
        return {.source = std::move(file), .size = bytes, .movable = mayMove};
    }
    bool InMemoryContent() const { return source.empty(); }
};

// One chunk as it arrived: its bytes in memory, or a temporary file of the request that the chunk
// file is moved out of. A chunk on disk is never read into memory whole.
struct ChunkData {
    std::string_view bytes = {};
    std::filesystem::path file = {};
    int64_t size = 0;
    // Lower-case hex SHA-256 of the content when it was computed as the content arrived; empty
    // otherwise.
    std::string sha256 = {};
    uint32_t crc32 = 0;  // of the content, taken as it arrived

    static ChunkData InMemory(std::string_view data) {
        return {.bytes = data, .size = static_cast<int64_t>(data.size())};
    }
    static ChunkData OnDisk(std::filesystem::path path, int64_t size) {
        return {.file = std::move(path), .size = size};
    }
    bool InMemoryData() const { return file.empty(); }
};

// The digest of a session's chunks 0 … next−1, taken in order as they arrived, so a join reads none
// of those bytes again.
struct PrefixDigest {
    int64_t next = 0;
    utils::Sha256 sha = {};
};

struct MergedFile {
    std::filesystem::path path = {};  // the joined file on local disk; empty in an object store
    std::string digest = {};          // lower-case hex SHA-256 of its content
};

// A finished chunked session's file where it now belongs.
struct FinishedFile {
    std::string digest = {};  // lower-case hex SHA-256 of its content
    std::string store = {};   // the kind of the store holding it, as the share record names it
};

// A stored file as a download sees it.
struct StoredFile {
    std::string key = {};  // its save path: relative to the data root, or the object's key
    int64_t size = 0;      // as recorded when it was stored
    utils::TimePoint stored = {};
};

// A chunked upload session as a store sees it.
struct ChunkSession {
    std::string uploadId = {};
    std::string savePath = {};  // where the final file goes
    std::string storeUploadId =
        {};  // the store's own id of the session; empty: chunks on local disk
    int64_t totalChunks = 0;
};

// Sends a range's bytes to a client once the reply's head is out. Called with a descriptor of the
// client's socket (non-blocking) and the write end of a pipe, both the feed's to close; when it is
// done it writes one byte to the pipe, 1 when every byte of the range went out. A reply never sent
// drops it uncalled.
using Feed = std::function<void(int socketFd, int doneFd)>;

// What a download reads: an open file of the local disk, or a feeder that reads a range from
// elsewhere once the range is known.
struct Download {
    int64_t size = 0;
    std::time_t modified = 0;
    utils::UniqueFd file = utils::UniqueFd();  // valid: the bytes are this file's
    // Otherwise: starts reading `length` bytes from `start`, and answers once the store has said
    // whether it has them.
    std::function<utils::Result<Feed>(int64_t start, int64_t length)> feeder = {};
};

// True for a store's error that says the file is not there.
inline bool IsMissingFile(const utils::Error& err) {
    return err.Is(utils::ErrorKind::kNotFound);
}

class ContentStore {
public:
    virtual ~ContentStore() = default;
    // "local" or "s3", as share records name their store.
    virtual std::string_view Kind() const = 0;

    // Stores the content under `key` (a save path), replacing what was there.
    virtual std::optional<utils::Error> Save(const FileContent& content, std::string_view key) = 0;
    // The file for a download; an error of kind kNotFound when it is not there.
    virtual utils::Result<Download> Open(const StoredFile& file) = 0;
    // None when the file is there with its recorded size; an error of kind kNotFound when it is
    // not (or holds another size), so a bundle's zip can be refused before a byte goes out.
    virtual std::optional<utils::Error> Check(const StoredFile& file) = 0;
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
    // True when the request's copy of a chunk stays where it is while StoreChunk runs, so its
    // digest can be taken meanwhile; false when the store takes the file itself.
    virtual bool LeavesChunkInPlace() const = 0;
    // Feeds chunk `index`, just stored from `chunk`, to `sha`: from wherever its bytes can be read.
    virtual std::optional<utils::Error> HashChunk(const ChunkSession& session, int64_t index,
                                                  const ChunkData& chunk, utils::Sha256& sha) = 0;
    // True while chunk `index` is held.
    virtual bool HasChunk(const ChunkSession& session, int64_t index) = 0;
    // Makes the final file of chunks 0 … total_chunks−1 where it belongs, `destination` being the
    // store new files go to, and answers its digest, carrying `prefix` on over the chunks it does
    // not cover. The chunks stay until Abort, so a completion cut off at any point can run again.
    virtual utils::Result<FinishedFile> Complete(const ChunkSession& session,
                                                 const models::UploadChunk& head,
                                                 PrefixDigest prefix,
                                                 ContentStore& destination) = 0;
    // Removes the session's chunks; with `unshared`, also a final file that a completion cut off
    // before its share was recorded left behind. Failures are logged, not reported.
    virtual void Abort(const ChunkSession& session, bool unshared) = 0;
};

// The stores of one process, built once at start.
class ContentStores {
public:
    ContentStores(config::AppSettings& settings, const config::Paths& paths);
    ~ContentStores();
    ContentStores(const ContentStores&) = delete;
    ContentStores& operator=(const ContentStores&) = delete;

    ContentStore& Local() { return *local_; }
    // The guard of the local store's folders, for the sweep of empty ones.
    FolderGuard& Folders() { return folders_; }
    ContentStore& S3() { return *s3_; }
    // The store new files go to: the one `file_storage` names ("s3"; anything else is the local
    // disk).
    ContentStore& ForNew();
    // The store a share's file is in.
    ContentStore& Of(const models::FileCodes& share);
    // The store holding a session's chunks.
    ContentStore& OfSession(const models::UploadChunk& head);
    // A session as its store sees it.
    ChunkSession SessionOf(const models::UploadChunk& head);

    // Stores a new share's file at `savePath` in the store new files go to; answers that store's
    // kind, which the record keeps.
    utils::Result<std::string> StoreNew(const FileContent& content, std::string_view savePath);
    // Stores a new bundle's files, in order, in the store new files go to, below `folder` (the
    // record's file_path); answers that store's kind. Nothing stays behind when one fails.
    utils::Result<std::string> StoreBundle(const std::vector<FileContent>& contents,
                                           std::string_view folder);
    // The file a share names, for a download; for a bundle, the zip of all its files (every file
    // checked to be there before this answers).
    utils::Result<Download> Open(const models::FileCodes& share);
    // File `index` of a bundle.
    utils::Result<Download> OpenBundleFile(const models::FileCodes& share, size_t index);
    // Removes the share's file from its store, if it names one; failures are logged, not reported.
    void DeleteFile(const models::FileCodes& share);
    // The same for a share that was never recorded: its identifier folder on local disk goes too.
    void Discard(const models::FileCodes& share);
    // Removes an expired share's file. An error means the record should stay, so a later pass tries
    // again: an object the store could not remove. A local file that cannot be removed is left
    // behind, since nothing would name it again.
    std::optional<utils::Error> RemoveExpired(const models::FileCodes& share);
    // The folder whose empty subfolders the expiry pass sweeps; none while new files go to an
    // object store.
    std::optional<std::filesystem::path> SweptFolder();

private:
    config::AppSettings& settings_;
    std::filesystem::path dataRoot_;
    FolderGuard folders_;  // before the local store, which uses it
    // Removes every file of the share (a bundle's too); the first error, after trying them all.
    std::optional<utils::Error> removeFiles(const models::FileCodes& share);
    utils::Result<Download> openZip(const models::FileCodes& share);

    std::unique_ptr<ContentStore> local_;
    std::unique_ptr<ContentStore> s3_;
    // Each zip download runs on one of these threads, reading its files in turn: the number of
    // archives sent at once is bounded, and a download of any size holds one piece in memory.
    std::unique_ptr<utils::ThreadPool> zipFeeds_;
};

// The local disk below the data root, laid out as it always was.
std::unique_ptr<ContentStore> NewLocalStore(const config::Paths& paths, FolderGuard& folders);
// An S3-compatible object store, configured by the `s3_*` settings read afresh for every request.
std::unique_ptr<ContentStore> NewS3Store(config::AppSettings& settings, const config::Paths& paths);

}  // namespace storage
