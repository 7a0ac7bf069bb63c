// Where shared content lives on disk, how it gets there and back out, and the signed download links.
#pragma once

#include "config/app_settings.hpp"
#include "config/paths.hpp"
#include "config/server_secret.hpp"
#include "models/file_codes.hpp"
#include "services/file_io.hpp"
#include "storage/folder_guard.hpp"
#include "utils/result.hpp"
#include "utils/time_format.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace http {
struct Request;
struct Response;
}  // namespace http

namespace services {

class ContentStores;

// The content of a new share: bytes in memory, or a file already on disk (an upload that spilled to a
// temporary file, or a file of the local folder). Content on disk is never read whole into memory.
struct FileContent {
    std::string_view data = {};          // the bytes, when in memory
    std::filesystem::path source = {};   // the file, when on disk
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

// An opened stored file; closed when this goes away.
class FileReader {
public:
    FileReader(UniqueFd fd, int64_t size, std::filesystem::path path)
        : fd_(std::move(fd)), size_(size), path_(std::move(path)) {}

    int Fd() const { return fd_.Get(); }
    int64_t Size() const { return size_; }
    const std::filesystem::path& Path() const { return path_; }

private:
    UniqueFd fd_;
    int64_t size_;
    std::filesystem::path path_;
};

// Every stored path is reached through these, so none leads outside the data root.
//
// The data root joined with a stored path (relative, "/"-separated; a leading "/" is read as relative too).
// Nullopt when the path holds a NUL, or would name the data root itself or anything outside it.
std::optional<std::filesystem::path> ResolveStoredPath(const std::filesystem::path& dataRoot,
                                                       std::string_view relative);
// The folder a stored file gets, relative to the data root: [prefix/]share/data/YYYY/MM/DD/<id>, dated by
// the local day of `day`.
std::string ContentFolder(std::string_view storagePath, utils::TimePoint day, std::string_view id);
// Writes the content to `savePath` below the data root, creating its folders. Content on disk is renamed
// into place when allowed and possible, copied otherwise.
std::optional<utils::Error> SaveLocalFile(const std::filesystem::path& dataRoot, storage::FolderGuard& folders,
                                          const FileContent& content, std::string_view savePath);
// Opens a file below the data root; a folder counts as missing.
utils::Result<FileReader> OpenLocalFile(const std::filesystem::path& dataRoot, std::string_view path);

class StorageService {
public:
    // Download keys change every period; a key of the current period and of the one before is accepted.
    static constexpr int64_t kLinkPeriodSeconds = 3600;

    StorageService(config::AppSettings& settings, config::Paths paths, config::ServerSecret secret,
                   ContentStores& stores)
        : settings_(settings), paths_(std::move(paths)), secret_(std::move(secret)), stores_(&stores) {}

    ContentStores& Stores() const { return *stores_; }

    const std::filesystem::path& GetDataRoot() const { return paths_.data; }
    const std::filesystem::path& GetLocalDir() const { return paths_.local; }
    // A file of the local folder; nullopt for a name that is not one plain name inside it.
    std::optional<std::filesystem::path> LocalFilePath(std::string_view name) const;

    // Writes the content below the data root (SaveLocalFile).
    std::optional<utils::Error> SaveFile(const FileContent& content, std::string_view savePath) const;
    // Opens a file below the data root (OpenLocalFile).
    utils::Result<FileReader> GetFileReader(std::string_view path) const;
    // Stores a new share's file at `savePath` in the store `file_storage` names; answers that store's
    // kind, which the record keeps.
    utils::Result<std::string> StoreNewFile(const FileContent& content, std::string_view savePath) const;
    // The download reply for a share's file, from the store its record names.
    utils::Result<http::Response> SendFile(const http::Request& req, const models::FileCodes& share) const;
    // Removes the record's stored file from its store, if it names one; failures are logged, not
    // reported.
    void DeleteFile(const models::FileCodes& share) const;

    // The download key of a share for the current period: 64 lower-case hex characters. It names
    // the share itself (record id and stored file name) besides its code, so a later share that
    // draws the same code needs a key of its own.
    std::string GetSelectToken(const models::FileCodes& share) const;
    std::string GetSelectToken(const models::FileCodes& share, utils::TimePoint now) const;
    // True when `key` is the share's key of the current or the previous period.
    bool VerifySelectToken(std::string_view key, const models::FileCodes& share) const;
    bool VerifySelectToken(std::string_view key, const models::FileCodes& share,
                           utils::TimePoint now) const;
    // "/share/download?key=…&code=…" for the record's code.
    std::string GetFileUrl(const models::FileCodes& share) const;

    // The data root joined with a relative path; nullopt when the result would leave the data root.
    std::optional<std::filesystem::path> Resolve(std::string_view relative) const {
        return ResolveStoredPath(paths_.data, relative);
    }

private:
    std::string keyForPeriod(const models::FileCodes& share, int64_t period) const;

    config::AppSettings& settings_;
    config::Paths paths_;
    config::ServerSecret secret_;
    ContentStores* stores_;
};

}  // namespace services
