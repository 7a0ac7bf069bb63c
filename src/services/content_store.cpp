/*
 * Puts the data folder behind the ContentStore interface and picks, for each request, between that
 * local store and the S3 one. Whole files go through the local file helpers, while chunk calls
 * pass to ChunkStorage, which shares the same data root and folder guard. New content follows the
 * current setting, but stored shares and open sessions follow what their own rows recorded, so
 * changing the setting does not cut them off.
 */
#include "services/content_store.hpp"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "services/file_io.hpp"

namespace services {

namespace {

constexpr size_t kHashBlock = 1 << 20;

class LocalStore final : public ContentStore {
public:
    LocalStore(const config::Paths& paths, storage::FolderGuard& folders)
        : dataRoot_(paths.data), folders_(folders), chunks_(paths.data, folders) {}

    std::string_view Kind() const override { return kLocalStore; }

    std::optional<utils::Error> Save(const FileContent& content, std::string_view key) override {
        return SaveLocalFile(dataRoot_, folders_, content, key);
    }

    utils::Result<http::Response> Send(const http::Request& req, const StoredFile& file) override {
        auto reader = OpenLocalFile(dataRoot_, file.key);
        if (!reader) {
            return utils::Error{"NoSuchKey: " + reader.error().message};
        }
        auto reply = http::SendFile(req, reader->Path(), "application/octet-stream");
        if (!reply) {
            return utils::Error{"NoSuchKey"};
        }
        return std::move(*reply);
    }

    // A file that is already gone counts as removed, so a removal can be repeated. A key that does
    // not resolve to a path also returns success, with nothing deleted.
    std::optional<utils::Error> Remove(std::string_view key) override {
        if (const auto full = ResolveStoredPath(dataRoot_, key)) {
            if (::unlink(full->c_str()) != 0 && errno != ENOENT) {
                return OsError("unlink", *full, errno);
            }
        }
        return std::nullopt;
    }

    std::optional<utils::Error> Hash(std::string_view key, utils::Sha256& sha) override {
        auto reader = OpenLocalFile(dataRoot_, key);
        if (!reader) {
            return reader.error();
        }
        // Blocks reach the digest as they are read, so after a read error it already holds part of
        // the file and must not be used.
        std::vector<char> buf(kHashBlock);
        for (;;) {
            const ssize_t r = ReadSome(reader->Fd(), buf.data(), buf.size());
            if (r < 0) {
                return OsError("read", reader->Path(), errno);
            }
            if (r == 0) {
                return std::nullopt;
            }
            sha.Update(buf.data(), static_cast<size_t>(r));
        }
    }

    // Nothing is made on disk here: the chunk folder appears with the first stored chunk, or at
    // the join.
    utils::Result<std::string> OpenSession(std::string_view, int64_t, int64_t) override {
        return std::string();
    }

    std::optional<utils::Error> StoreChunk(const ChunkSession& session, int64_t index,
                                           const ChunkData& chunk) override {
        return chunks_.SaveChunk(session.uploadId, index, chunk, session.savePath);
    }

    bool HasChunk(const ChunkSession& session, int64_t index) override {
        return chunks_.HasChunk(session.uploadId, index, session.savePath);
    }

    // With five chunks and prefix.next at 3, all five are joined but only chunks 3 and 4 are
    // hashed. The chunk files stay until Abort.
    utils::Result<MergedFile> Complete(const ChunkSession& session, const models::UploadChunk& head,
                                       PrefixDigest prefix) override {
        return chunks_.MergeChunks(session.uploadId, head, session.savePath, std::move(prefix));
    }

    void Abort(const ChunkSession& session, bool unshared) override {
        // True also deletes the final file, so it must not be passed once a share names that file.
        if (unshared) {
            chunks_.RemoveUnsharedSession(session.uploadId, session.savePath);
        } else {
            chunks_.CleanChunks(session.uploadId, session.savePath);
        }
    }

private:
    std::filesystem::path dataRoot_;
    storage::FolderGuard& folders_;
    ChunkStorage chunks_;
};

}  // namespace

std::unique_ptr<ContentStore> NewLocalStore(const config::Paths& paths, storage::FolderGuard& folders) {
    return std::make_unique<LocalStore>(paths, folders);
}

ContentStores::ContentStores(config::AppSettings& settings, const config::Paths& paths)
    : settings_(settings), local_(NewLocalStore(paths, folders_)), s3_(NewS3Store(settings, paths)) {}

ContentStores::~ContentStores() = default;

ContentStore& ContentStores::ForNew() {
    // Read on every call; any value but the S3 one means local.
    return settings_.GetString("file_storage") == kS3Store ? *s3_ : *local_;
}

ContentStore& ContentStores::Of(const models::FileCodes& share) {
    return share.file_store == kS3Store ? *s3_ : *local_;
}

ContentStore& ContentStores::OfSession(const models::UploadChunk& head) {
    return head.store_upload_id.empty() ? *local_ : *s3_;
}

}  // namespace services
