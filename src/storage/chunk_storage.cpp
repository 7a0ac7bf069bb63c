#include "storage/chunk_storage.hpp"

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

#include "storage/layout.hpp"
#include "utils/files.hpp"
#include "utils/sha256.hpp"

namespace storage {

namespace fs = std::filesystem;
using utils::OsError;
using utils::PartialFile;
using utils::ReadSome;
using utils::UniqueFd;
using utils::WriteAll;

namespace {

// Sessions' chunk folders live in this folder beside the final file. A cleaned name never starts
// with ".", so it is no final file's name.
constexpr char kChunksFolder[] = ".chunks";
// The join is written here, inside the session's own chunk folder, then renamed into place. Chunk
// files are all "<index>.part", so this name is no chunk's.
constexpr char kMergingName[] = "merging";

// Chunks and joins move through user space in blocks of this size.
constexpr size_t kBlockSize = 1 << 20;

fs::path chunkFile(const fs::path& dir, int64_t index) {
    return dir / fmt::format("{}.part", index);
}

// Makes the folder and opens a new file in it while the empty-folder sweep is held off, so the
// sweep cannot take the folder away between the two.
utils::Result<UniqueFd> createInFolder(FolderGuard& folders, const fs::path& folder,
                                       const fs::path& file, int flags, mode_t mode) {
    const auto writing = folders.Writing();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        return OsError("mkdir", folder, ec.value());
    }
    UniqueFd fd(::open(file.c_str(), flags | O_CLOEXEC, mode));
    if (!fd.Valid()) {
        return OsError("open", file, errno);
    }
    return fd;
}

// Feeds a whole open file to the digest.
std::optional<utils::Error> hashFile(int fd, const fs::path& file, utils::Sha256& sha) {
    std::vector<char> buf(kBlockSize);
    for (;;) {
        const ssize_t r = ReadSome(fd, buf.data(), buf.size());
        if (r < 0) {
            return OsError("read", file, errno);
        }
        if (r == 0) {
            return std::nullopt;
        }
        sha.Update(buf.data(), static_cast<size_t>(r));
    }
}

// Appends the whole of `in` (read from its start) to `out`, in the kernel where the file system
// allows it.
std::optional<utils::Error> appendFile(int in, const fs::path& source, int out,
                                       const fs::path& target) {
    loff_t offset = 0;
    for (;;) {
        const ssize_t n = ::copy_file_range(in, &offset, out, nullptr, 1 << 30, 0);
        if (n == 0) {
            return std::nullopt;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            break;
        }
    }
    // Not offered between these files: copied through user space from where the kernel stopped.
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) {
        return OsError("copy", source, errno);
    }
    if (::lseek(in, offset, SEEK_SET) < 0) {
        return OsError("seek", source, errno);
    }
    std::vector<char> buf(kBlockSize);
    for (;;) {
        const ssize_t r = ReadSome(in, buf.data(), buf.size());
        if (r < 0) {
            return OsError("read", source, errno);
        }
        if (r == 0) {
            return std::nullopt;
        }
        if (!WriteAll(out, buf.data(), static_cast<size_t>(r))) {
            return OsError("write", target, errno);
        }
    }
}

// Copies a whole file into an open descriptor.
std::optional<utils::Error> copyInto(const fs::path& source, int outFd, const fs::path& target) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.Valid()) {
        return OsError("open", source, errno);
    }
    return appendFile(in.Get(), source, outFd, target);
}

}  // namespace

std::optional<fs::path> ChunkStorage::getChunkDir(std::string_view uploadId,
                                                  std::string_view savePath) const {
    if (uploadId.empty() || uploadId == "." || uploadId == ".." ||
        uploadId.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
        return std::nullopt;
    }
    // The folder part of the save path: up to its last "/", or the whole path when there is no "/"
    // past the first character.
    const size_t slash = savePath.rfind('/');
    const std::string_view folder =
        (slash == std::string_view::npos || slash == 0) ? savePath : savePath.substr(0, slash);
    return ResolveStoredPath(dataRoot_, fmt::format("{}/{}/{}", folder, kChunksFolder, uploadId));
}

std::optional<utils::Error> ChunkStorage::SaveChunk(std::string_view uploadId, int64_t index,
                                                    const ChunkData& chunk,
                                                    std::string_view savePath) const {
    const auto dir = getChunkDir(uploadId, savePath);
    if (!dir) {
        return utils::Error{fmt::format("invalid chunk folder for {}", savePath)};
    }
    const fs::path target = chunkFile(*dir, index);
    PartialFile partial(*dir / fmt::format("{}.part.tmp", index));

    bool moved = false;
    if (!chunk.InMemoryData()) {
        // The request's temporary file becomes the chunk file when it lies on the same file system.
        const auto writing = folders_->Writing();
        std::error_code ec;
        fs::create_directories(*dir, ec);
        if (ec) {
            return OsError("mkdir", *dir, ec.value());
        }
        fs::rename(chunk.file, partial.Path(), ec);
        moved = !ec;
        if (moved) {
            ::chmod(partial.Path().c_str(), 0600);
        }
    }
    if (!moved) {
        auto out =
            createInFolder(*folders_, *dir, partial.Path(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (!out) {
            return out.error();
        }
        if (chunk.InMemoryData()) {
            if (!WriteAll(out->Get(), chunk.bytes.data(), chunk.bytes.size())) {
                return OsError("write", partial.Path(), errno);
            }
        } else if (auto copyErr = copyInto(chunk.file, out->Get(), partial.Path())) {
            return copyErr;
        }
        if (const int closeErr = out->Close()) {
            return OsError("close", partial.Path(), closeErr);
        }
    }
    std::error_code ec;
    fs::rename(partial.Path(), target, ec);
    if (ec) {
        return OsError("rename", target, ec.value());
    }
    partial.Keep();
    return std::nullopt;
}

bool ChunkStorage::HasChunk(std::string_view uploadId, int64_t index,
                            std::string_view savePath) const {
    const auto dir = getChunkDir(uploadId, savePath);
    struct stat st {};
    return dir && ::stat(chunkFile(*dir, index).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<utils::Error> ChunkStorage::HashStoredChunk(std::string_view uploadId, int64_t index,
                                                          std::string_view savePath,
                                                          utils::Sha256& sha) const {
    const auto dir = getChunkDir(uploadId, savePath);
    if (!dir) {
        return utils::Error{fmt::format("invalid chunk folder for {}", savePath)};
    }
    const fs::path part = chunkFile(*dir, index);
    UniqueFd in(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.Valid()) {
        return OsError("open", part, errno);
    }
    return hashFile(in.Get(), part, sha);
}

utils::Result<MergedFile> ChunkStorage::MergeChunks(std::string_view uploadId,
                                                    const models::UploadChunk& head,
                                                    std::string_view savePath,
                                                    PrefixDigest prefix) const {
    const auto finalPath = ResolveStoredPath(dataRoot_, savePath);
    const auto dir = getChunkDir(uploadId, savePath);
    if (!finalPath || !dir) {
        return utils::Error{fmt::format("invalid save path {}", savePath)};
    }
    // The chunk folder lies inside the final file's folder, so making it (a session of no chunks
    // has none yet) makes both.
    PartialFile merging(*dir / kMergingName);
    auto opened =
        createInFolder(*folders_, *dir, merging.Path(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!opened) {
        return opened.error();
    }
    UniqueFd& out = *opened;

    for (int64_t index = 0; index < head.total_chunks; ++index) {
        const fs::path part = chunkFile(*dir, index);
        UniqueFd in(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in.Valid()) {
            return OsError("open", part, errno);
        }
        // Chunks that arrived out of order, or before a restart, are hashed here: each byte of
        // the file is hashed once either way.
        if (index >= prefix.next) {
            if (auto err = hashFile(in.Get(), part, prefix.sha)) {
                return *err;
            }
        }
        if (auto err = appendFile(in.Get(), part, out.Get(), merging.Path())) {
            return *err;
        }
    }
    if (const int closeErr = out.Close()) {
        return OsError("close", merging.Path(), closeErr);
    }
    std::error_code ec;
    fs::rename(merging.Path(), *finalPath, ec);
    if (ec) {
        return OsError("rename", *finalPath, ec.value());
    }
    merging.Keep();
    return MergedFile{.path = *finalPath, .digest = prefix.sha.HexDigest()};
}

void ChunkStorage::CleanChunks(std::string_view uploadId, std::string_view savePath) const {
    const auto dir = getChunkDir(uploadId, savePath);
    if (!dir) {
        return;
    }
    std::error_code ec;
    if (fs::exists(*dir, ec)) {
        fs::remove_all(*dir, ec);
    }
    const fs::path chunks = dir->parent_path();
    if (!fs::exists(chunks, ec)) {
        return;
    }
    fs::directory_iterator it(chunks, ec);
    if (ec || it == fs::directory_iterator()) {
        fs::remove(chunks, ec);  // removes only an empty folder
    }
}

void ChunkStorage::RemoveUnsharedSession(std::string_view uploadId,
                                         std::string_view savePath) const {
    CleanChunks(uploadId, savePath);
    if (const auto finalPath = ResolveStoredPath(dataRoot_, savePath)) {
        ::unlink(finalPath->c_str());
    }
}

std::optional<utils::Error> HashFile(const fs::path& file, utils::Sha256& sha) {
    UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.Valid()) {
        return OsError("open", file, errno);
    }
    return hashFile(in.Get(), file, sha);
}

utils::Result<std::string> HashChunk(const ChunkData& chunk) {
    if (!chunk.sha256.empty()) {
        return chunk.sha256;
    }
    if (chunk.InMemoryData()) {
        return utils::SHA256(chunk.bytes);
    }
    UniqueFd in(::open(chunk.file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.Valid()) {
        return OsError("open", chunk.file, errno);
    }
    utils::Sha256 digest;
    if (auto err = hashFile(in.Get(), chunk.file, digest)) {
        return *err;
    }
    return digest.HexDigest();
}

}  // namespace storage
