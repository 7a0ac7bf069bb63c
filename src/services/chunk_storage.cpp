/*
 * Keeps the chunks of an upload as files under a data root and joins them into the final file. A
 * chunk is first written or moved to a temporary name in its session's chunk folder and then
 * renamed to its index. The join reads the parts from index 0 upwards into a ".merging" file,
 * hashes the bytes as they pass, and renames the result into place. No session state is held
 * between calls: the chunk folder is worked out anew from the upload id and save path, so saving,
 * joining and cleaning must be given the same pair. Failures come back as values, while
 * destructors close descriptors and remove unfinished files.
 */
#include "services/chunk_storage.hpp"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <shared_mutex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/storage_lock.hpp"
#include "utils/sha256.hpp"

namespace services {

namespace fs = std::filesystem;

namespace {

// Chunks and joins move through user space in blocks of this size.
constexpr size_t kBlockSize = 1 << 20;

// Closes a descriptor on every way out.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Close(); }
    // The source is left at -1, so exactly one object closes the descriptor.
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    // Answers the error of close itself, which is where delayed write errors show up.
    int Close() {
        int rc = 0;
        if (fd_ >= 0) {
            rc = ::close(fd_);
            // Cleared even when close failed, so the destructor cannot close a number that another
            // thread may have been given since. A second call then answers 0.
            fd_ = -1;
        }
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// Removes a file that is not yet whole, unless it was renamed into place.
class PartialFile {
public:
    explicit PartialFile(fs::path path) : path_(std::move(path)) {}
    // Runs on each early return. The error is ignored because the file may never have been
    // created.
    ~PartialFile() {
        if (!kept_) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    const fs::path& Path() const { return path_; }
    void Keep() { kept_ = true; }

private:
    fs::path path_;
    bool kept_ = false;
};

// Names only the last part of the path, so the message does not show where the data root lies. The
// caller passes errno at once, before another call can change it.
utils::Error osError(std::string_view op, const fs::path& path, int err) {
    return {fmt::format("{} {}: {}", op, path.filename().string(),
                        std::system_category().message(err))};
}

// One write may take fewer bytes than asked, so it goes on from where the last one stopped. On
// false, errno holds the reason.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t w = ::write(fd, data, size);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            if (w == 0) {
                // A write of nothing sets no errno; without this the caller would report a stale
                // one.
                errno = EIO;
            }
            return false;
        }
        data += w;
        size -= static_cast<size_t>(w);
    }
    return true;
}

// Retries a read that a signal interrupted. Answers 0 at the end of the file and -1 with errno set
// on failure; a short count is normal.
ssize_t readSome(int fd, char* out, size_t size) {
    for (;;) {
        const ssize_t r = ::read(fd, out, size);
        if (r >= 0 || errno != EINTR) {
            return r;
        }
    }
}

// Makes the folder and opens a new file in it while the empty-folder sweep is held off, so the
// sweep cannot take the folder away between the two.
utils::Result<Fd> createInFolder(const fs::path& folder, const fs::path& file, int flags,
                                 mode_t mode) {
    // Shared, so uploads do not hold each other up. It can be let go once the file is open,
    // because the folder is then no longer empty.
    std::shared_lock lock(config::StorageLock());
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        return osError("mkdir", folder, ec.value());
    }
    Fd fd(::open(file.c_str(), flags | O_CLOEXEC, mode));
    if (!fd.Valid()) {
        return osError("open", file, errno);
    }
    return fd;
}

// Copies a whole file into an open descriptor.
std::optional<utils::Error> copyInto(const fs::path& source, int outFd, const fs::path& target) {
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.Valid()) {
        return osError("open", source, errno);
    }
    std::vector<char> buf(kBlockSize);
    for (;;) {
        const ssize_t r = readSome(in.Get(), buf.data(), buf.size());
        if (r < 0) {
            return osError("read", source, errno);
        }
        if (r == 0) {
            return std::nullopt;
        }
        if (!writeAll(outFd, buf.data(), static_cast<size_t>(r))) {
            return osError("write", target, errno);
        }
    }
}

}  // namespace

std::optional<fs::path> ChunkStorage::resolve(std::string_view relative) const {
    // Stored paths are relative even when they start with "/"; joining must never replace the root.
    while (!relative.empty() && relative.front() == '/') {
        relative.remove_prefix(1);
    }
    // Works on the text alone, so the path need not exist yet. With root /data, "/a/../b" gives
    // /data/b, while "../x" gives /x, whose relative form starts with ".." and is refused.
    const fs::path joined = (dataRoot_ / fs::path(relative)).lexically_normal();
    const fs::path inside = joined.lexically_relative(dataRoot_.lexically_normal());
    if (inside.empty() || *inside.begin() == "..") {
        return std::nullopt;
    }
    return joined;
}

std::optional<fs::path> ChunkStorage::getChunkDir(std::string_view uploadId,
                                                  std::string_view savePath) const {
    // The id becomes one folder name, so it may hold no separator and no zero byte. The explicit
    // length 3 keeps that zero byte in the searched set.
    if (uploadId.empty() || uploadId == "." || uploadId == ".." ||
        uploadId.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
        return std::nullopt;
    }
    // The folder part of the save path: up to its last "/", or the whole path when there is no "/"
    // past the first character.
    const size_t slash = savePath.rfind('/');
    const std::string_view folder =
        (slash == std::string_view::npos || slash == 0) ? savePath : savePath.substr(0, slash);
    // For save path "a/b/c.bin" and id "u1" this is a/b/chunks/u1 under the root. Sessions with
    // the same save folder thus share one "chunks" folder.
    return resolve(fmt::format("{}/chunks/{}", folder, uploadId));
}

std::optional<utils::Error> ChunkStorage::SaveChunk(std::string_view uploadId, int64_t index,
                                                    const ChunkData& chunk,
                                                    std::string_view savePath) const {
    const auto dir = getChunkDir(uploadId, savePath);
    if (!dir) {
        return utils::Error{fmt::format("invalid chunk folder for {}", savePath)};
    }
    const fs::path target = *dir / fmt::format("{}.part", index);
    // Lies in the target's own folder, so the last rename stays on one file system and replaces an
    // earlier chunk of this index in one step.
    PartialFile partial(*dir / fmt::format("{}.part.tmp", index));

    bool moved = false;
    if (!chunk.InMemoryData()) {
        // The request's temporary file becomes the chunk file when it lies on the same file system.
        std::shared_lock lock(config::StorageLock());
        std::error_code ec;
        fs::create_directories(*dir, ec);
        if (ec) {
            return osError("mkdir", *dir, ec.value());
        }
        fs::rename(chunk.file, partial.Path(), ec);
        // A failed rename is not an error here: across file systems it cannot work, and the bytes
        // are copied below instead. After a successful one, the request's file is gone from its
        // old path.
        moved = !ec;
        if (moved) {
            ::chmod(partial.Path().c_str(), 0644);
        }
    }
    if (!moved) {
        auto out = createInFolder(*dir, partial.Path(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!out) {
            return out.error();
        }
        if (chunk.InMemoryData()) {
            if (!writeAll(out->Get(), chunk.bytes.data(), chunk.bytes.size())) {
                return osError("write", partial.Path(), errno);
            }
        } else if (auto copyErr = copyInto(chunk.file, out->Get(), partial.Path())) {
            return copyErr;
        }
        // Closed by hand before the rename, since the destructor would drop a delayed write error
        // and a damaged chunk would get its final name.
        if (const int closeErr = out->Close()) {
            return osError("close", partial.Path(), closeErr);
        }
    }
    std::error_code ec;
    fs::rename(partial.Path(), target, ec);
    if (ec) {
        return osError("rename", target, ec.value());
    }
    partial.Keep();
    return std::nullopt;
}

// Needs the parts 0 to total_chunks - 1; one that cannot be opened ends the join with an error.
// With no chunks, the result is an empty file and the digest of no bytes.
utils::Result<MergedFile> ChunkStorage::MergeChunks(std::string_view uploadId,
                                                    const models::UploadChunk& head,
                                                    std::string_view savePath) const {
    const auto finalPath = resolve(savePath);
    const auto dir = getChunkDir(uploadId, savePath);
    if (!finalPath || !dir) {
        return utils::Error{fmt::format("invalid save path {}", savePath)};
    }
    // Declared before the descriptor, so on failure the descriptor is closed first and the file
    // removed after.
    PartialFile merging(fs::path(finalPath->string() + ".merging"));

    auto opened =
        createInFolder(finalPath->parent_path(), merging.Path(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (!opened) {
        return opened.error();
    }
    Fd& out = *opened;

    utils::Sha256 digest;
    std::vector<char> buf(kBlockSize);
    for (int64_t index = 0; index < head.total_chunks; ++index) {
        const fs::path part = *dir / fmt::format("{}.part", index);
        Fd in(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in.Valid()) {
            return osError("open", part, errno);
        }
        ::posix_fadvise(in.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        for (;;) {
            const ssize_t r = readSome(in.Get(), buf.data(), buf.size());
            if (r < 0) {
                return osError("read", part, errno);
            }
            if (r == 0) {
                break;
            }
            // Hashed from the same buffer that is written, so the digest needs no second pass over
            // the joined file.
            digest.Update(buf.data(), static_cast<size_t>(r));
            if (!writeAll(out.Get(), buf.data(), static_cast<size_t>(r))) {
                return osError("write", merging.Path(), errno);
            }
        }
        // Its bytes are in the joined file now. Removed at once, a chunk's cached pages are freed
        // before they are ever written to disk and serve the joined file's next pages instead.
        ::unlink(part.c_str());
    }
    if (const int closeErr = out.Close()) {
        return osError("close", merging.Path(), closeErr);
    }
    std::error_code ec;
    fs::rename(merging.Path(), *finalPath, ec);
    if (ec) {
        return osError("rename", *finalPath, ec.value());
    }
    merging.Keep();
    return MergedFile{.path = *finalPath, .digest = digest.HexDigest()};
}

// Cleans as far as it can: errors are not reported, and a folder already gone is no error, so it
// may be called again.
void ChunkStorage::CleanChunks(std::string_view uploadId, std::string_view savePath) const {
    const auto dir = getChunkDir(uploadId, savePath);
    if (!dir) {
        return;
    }
    std::error_code ec;
    if (fs::exists(*dir, ec)) {
        fs::remove_all(*dir, ec);
    }
    // Other sessions may still keep their chunks under this folder, so it goes only when nothing
    // is left in it.
    const fs::path chunks = dir->parent_path();
    if (!fs::exists(chunks, ec)) {
        return;
    }
    fs::directory_iterator it(chunks, ec);
    if (ec || it == fs::directory_iterator()) {
        fs::remove(chunks, ec);  // removes only an empty folder
    }
}

// The path is computed from the head row's name, id and creation time, so a changed value there
// would lead to another folder.
FilePathInfo SessionFilePathName(const FileService& files, const models::UploadChunk& head) {
    return files.GetChunkFilePathName(head.file_name, head.upload_id, head.created_at);
}

std::optional<fs::path> SessionChunkDir(const ChunkStorage& storage, const FileService& files,
                                        const models::UploadChunk& head) {
    return storage.getChunkDir(head.upload_id, SessionFilePathName(files, head).SavePath);
}

// Answers the SHA-256 in hex from memory or from the request's file, which stays where it is. It
// has to run before SaveChunk, which may move that file away.
utils::Result<std::string> HashChunk(const ChunkData& chunk) {
    if (chunk.InMemoryData()) {
        return utils::SHA256(chunk.bytes);
    }
    Fd in(::open(chunk.file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.Valid()) {
        return osError("open", chunk.file, errno);
    }
    utils::Sha256 digest;
    std::vector<char> buf(kBlockSize);
    for (;;) {
        const ssize_t r = readSome(in.Get(), buf.data(), buf.size());
        if (r < 0) {
            return osError("read", chunk.file, errno);
        }
        if (r == 0) {
            return digest.HexDigest();
        }
        digest.Update(buf.data(), static_cast<size_t>(r));
    }
}

}  // namespace services
