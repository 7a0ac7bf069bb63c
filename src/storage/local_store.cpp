// Share content on the local disk below the data root. Chunked sessions keep their chunks here as
// files (ChunkStorage) and are joined here, whichever store the final file then goes to.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "storage/chunk_storage.hpp"
#include "storage/layout.hpp"
#include "storage/store.hpp"
#include "utils/log.hpp"

namespace storage {

namespace {

namespace fs = std::filesystem;
using utils::OsError;
using utils::UniqueFd;

constexpr size_t kHashBlock = 1 << 20;

// Creates the file (0600: shares are private), truncating an old one, while holding the folder
// guard, so the empty-folder sweep cannot remove the folders between their creation and the file's.
utils::Result<UniqueFd> createInFolder(FolderGuard& folders, const fs::path& target) {
    const auto writing = folders.Writing();
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
        return utils::Error{ec.message()};
    }
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.Valid()) {
        return OsError(errno);
    }
    return fd;
}

// Writes and closes the new file; on any failure the file goes again.
std::optional<utils::Error> writeWhole(UniqueFd fd, const fs::path& target, std::string_view data) {
    utils::PartialFile partial(target);
    if (!utils::WriteAll(fd.Get(), data.data(), data.size())) {
        return OsError(errno);
    }
    if (const int err = fd.Close()) {
        return OsError(err);
    }
    partial.Keep();
    return std::nullopt;
}

// Writes the content to `savePath` below the data root, creating its folders. Content on disk is
// renamed into place when allowed and possible, copied otherwise.
std::optional<utils::Error> saveLocalFile(const fs::path& dataRoot, FolderGuard& folders,
                                          const FileContent& content, std::string_view savePath) {
    const auto target = ResolveStoredPath(dataRoot, savePath);
    if (!target) {
        return OsError(EINVAL);
    }
    if (content.movable) {
        // A spilled upload lives under the data folder too, so renaming it usually works and costs
        // nothing.
        const auto writing = folders.Writing();
        std::error_code ec;
        fs::create_directories(target->parent_path(), ec);
        if (!ec && ::rename(content.source.c_str(), target->c_str()) == 0) {
            ::chmod(target->c_str(), 0600);
            return std::nullopt;
        }
    }
    auto fd = createInFolder(folders, *target);
    if (!fd) {
        return fd.error();
    }
    if (content.InMemoryContent()) {
        return writeWhole(std::move(*fd), *target, content.data);
    }
    fd->Close();
    std::error_code ec;
    fs::copy_file(content.source, *target, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(*target, ignored);
        return utils::Error{ec.message()};
    }
    ::chmod(target->c_str(), 0600);  // the copy takes the source's permissions
    return std::nullopt;
}

// Opens a file below the data root with its size and time; a folder counts as missing.
utils::Result<Download> openLocalFile(const fs::path& dataRoot, std::string_view path) {
    const auto full = ResolveStoredPath(dataRoot, path);
    if (!full) {
        return OsError(ENOENT);
    }
    UniqueFd fd(::open(full->c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        return OsError(errno);
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
        return OsError(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return utils::Error{OsError(S_ISDIR(st.st_mode) ? EISDIR : ENOENT).message,
                            utils::ErrorKind::kNotFound};
    }
    return Download{.size = static_cast<int64_t>(st.st_size),
                    .modified = st.st_mtim.tv_sec,
                    .file = std::move(fd)};
}

class LocalStore final : public ContentStore {
public:
    LocalStore(const config::Paths& paths, FolderGuard& folders)
        : dataRoot_(paths.data), folders_(folders), chunks_(paths.data, folders) {}

    std::string_view Kind() const override { return kLocalStore; }

    std::optional<utils::Error> Save(const FileContent& content, std::string_view key) override {
        return saveLocalFile(dataRoot_, folders_, content, key);
    }

    utils::Result<Download> Open(const StoredFile& file) override {
        auto opened = openLocalFile(dataRoot_, file.key);
        if (!opened) {
            // A file we cannot open is as good as missing to whoever asked for it.
            return utils::Error{opened.error().message, utils::ErrorKind::kNotFound};
        }
        return opened;
    }

    std::optional<utils::Error> Check(const StoredFile& file) override {
        const auto full = ResolveStoredPath(dataRoot_, file.key);
        struct stat st {};
        if (!full || ::stat(full->c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_size != file.size) {
            return utils::Error{"the stored file is missing", utils::ErrorKind::kNotFound};
        }
        return std::nullopt;
    }

    std::optional<utils::Error> Remove(std::string_view key) override {
        if (const auto full = ResolveStoredPath(dataRoot_, key)) {
            if (::unlink(full->c_str()) != 0 && errno != ENOENT) {
                return OsError("unlink", *full, errno);
            }
        }
        return std::nullopt;
    }

    std::optional<utils::Error> Hash(std::string_view key, utils::Sha256& sha) override {
        auto opened = openLocalFile(dataRoot_, key);
        if (!opened) {
            return opened.error();
        }
        std::vector<char> buf(kHashBlock);
        for (;;) {
            const ssize_t r = utils::ReadSome(opened->file.Get(), buf.data(), buf.size());
            if (r < 0) {
                return OsError("read", fs::path(std::string(key)), errno);
            }
            if (r == 0) {
                return std::nullopt;
            }
            sha.Update(buf.data(), static_cast<size_t>(r));
        }
    }

    utils::Result<std::string> OpenSession(std::string_view, int64_t, int64_t) override {
        return std::string();
    }

    std::optional<utils::Error> StoreChunk(const ChunkSession& session, int64_t index,
                                           const ChunkData& chunk) override {
        return chunks_.SaveChunk(session.uploadId, index, chunk, session.savePath);
    }

    // A chunk on disk is moved out of the request into its chunk file.
    bool LeavesChunkInPlace() const override { return false; }

    std::optional<utils::Error> HashChunk(const ChunkSession& session, int64_t index,
                                          const ChunkData& chunk, utils::Sha256& sha) override {
        if (chunk.InMemoryData()) {
            sha.Update(chunk.bytes);
            return std::nullopt;
        }
        return chunks_.HashStoredChunk(session.uploadId, index, session.savePath, sha);
    }

    bool HasChunk(const ChunkSession& session, int64_t index) override {
        return chunks_.HasChunk(session.uploadId, index, session.savePath);
    }

    utils::Result<FinishedFile> Complete(const ChunkSession& session,
                                         const models::UploadChunk& head, PrefixDigest prefix,
                                         ContentStore& destination) override {
        auto merged =
            chunks_.MergeChunks(session.uploadId, head, session.savePath, std::move(prefix));
        if (!merged) {
            return merged.error();
        }
        // Chunks kept on local disk are joined here; the file then goes whole to the store new
        // files go to.
        if (&destination != this) {
            if (auto err = destination.Save(
                    FileContent::OnDisk(merged->path, head.file_size, false), session.savePath)) {
                utils::Logf("storing upload {} failed: {}", head.upload_id, err->message);
                return *err;
            }
            (void)Remove(session.savePath);
        }
        return FinishedFile{.digest = merged->digest, .store = std::string(destination.Kind())};
    }

    void Abort(const ChunkSession& session, bool unshared) override {
        if (unshared) {
            chunks_.RemoveUnsharedSession(session.uploadId, session.savePath);
        } else {
            chunks_.CleanChunks(session.uploadId, session.savePath);
        }
    }

private:
    fs::path dataRoot_;
    FolderGuard& folders_;
    ChunkStorage chunks_;
};

}  // namespace

std::unique_ptr<ContentStore> NewLocalStore(const config::Paths& paths, FolderGuard& folders) {
    return std::make_unique<LocalStore>(paths, folders);
}

}  // namespace storage
