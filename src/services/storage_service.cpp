#include "services/storage_service.hpp"

#include "services/content_store.hpp"
#include "utils/log.hpp"

#include "config/file_names.hpp"
#include "utils/sha256.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace services {
namespace {

namespace fs = std::filesystem;

// Joined into every download key; changing it invalidates every link handed out.
constexpr char kLinkKeyText[] = "qdl";

int64_t periodOf(utils::TimePoint now) {
    const int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return seconds / StorageService::kLinkPeriodSeconds;
}

// Creates the file (0600: shares are private), truncating an old one, while holding the folder
// guard, so the empty-folder sweep cannot remove the folders between their creation and the file's.
utils::Result<UniqueFd> createInFolder(storage::FolderGuard& folders, const fs::path& target) {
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
    PartialFile partial(target);
    if (!WriteAll(fd.Get(), data.data(), data.size())) {
        return OsError(errno);
    }
    if (const int err = fd.Close()) {
        return OsError(err);
    }
    partial.Keep();
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> ResolveStoredPath(const fs::path& dataRoot, std::string_view relative) {
    if (relative.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // Stored paths are relative; a leading "/" is read as relative too rather than as the file system root.
    while (!relative.empty() && relative.front() == '/') {
        relative.remove_prefix(1);
    }
    const fs::path rel = fs::path(std::string(relative)).lexically_normal();
    if (rel.empty() || rel == "." || *rel.begin() == "..") {
        return std::nullopt;
    }
    return dataRoot / rel;
}

std::string ContentFolder(std::string_view storagePath, utils::TimePoint day, std::string_view id) {
    const std::string prefix = config::CleanStoragePrefix(storagePath);
    return fmt::format("{}share/data/{}/{}", prefix.empty() ? "" : prefix + "/", config::GetDatePath(day),
                       id);
}

std::optional<fs::path> StorageService::LocalFilePath(std::string_view name) const {
    if (!config::IsPlainFileName(name)) {
        return std::nullopt;
    }
    return paths_.local / std::string(name);
}

std::optional<utils::Error> SaveLocalFile(const fs::path& dataRoot, storage::FolderGuard& folders,
                                          const FileContent& content, std::string_view savePath) {
    const auto target = ResolveStoredPath(dataRoot, savePath);
    if (!target) {
        return OsError(EINVAL);
    }
    if (content.movable) {
        // A spilled upload lives under the data folder too, so renaming it usually works and costs nothing.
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

utils::Result<FileReader> OpenLocalFile(const fs::path& dataRoot, std::string_view path) {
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
        return OsError(S_ISDIR(st.st_mode) ? EISDIR : ENOENT);
    }
    return FileReader(std::move(fd), static_cast<int64_t>(st.st_size), *full);
}

std::optional<utils::Error> StorageService::SaveFile(const FileContent& content,
                                                     std::string_view savePath) const {
    return SaveLocalFile(paths_.data, stores_->Folders(), content, savePath);
}

utils::Result<FileReader> StorageService::GetFileReader(std::string_view path) const {
    return OpenLocalFile(paths_.data, path);
}

utils::Result<std::string> StorageService::StoreNewFile(const FileContent& content,
                                                        std::string_view savePath) const {
    ContentStore& store = stores_->ForNew();
    if (auto err = store.Save(content, savePath)) {
        return *err;
    }
    return std::string(store.Kind());
}

utils::Result<http::Response> StorageService::SendFile(const http::Request& req,
                                                       const models::FileCodes& share) const {
    return stores_->Of(share).Send(
        req, StoredFile{.key = share.FullFilePath(), .size = share.size, .stored = share.created_at});
}

void StorageService::DeleteFile(const models::FileCodes& share) const {
    if (share.file_path.empty() && share.uuid_file_name.empty()) {
        return;
    }
    if (auto err = stores_->Of(share).Remove(share.FullFilePath())) {
        utils::Logf("removing the file of share {} failed: {}", share.code, err->message);
    }
}

std::string StorageService::keyForPeriod(const models::FileCodes& share, int64_t period) const {
    // The password enters only as its digest, under a key the server keeps to itself: a link tells
    // nothing about the password to anyone without the server secret. Line breaks keep the fields
    // apart.
    const std::string message =
        fmt::format("{}\n{}\n{}\n{}{}{}", share.code, share.id, share.uuid_file_name, period,
                    kLinkKeyText, utils::SHA256(settings_.GetString("admin_token")));
    return utils::HexEncode(utils::HmacSha256(secret_.Raw(), message));
}

std::string StorageService::GetSelectToken(const models::FileCodes& share) const {
    return GetSelectToken(share, utils::Now());
}

std::string StorageService::GetSelectToken(const models::FileCodes& share,
                                           utils::TimePoint now) const {
    return keyForPeriod(share, periodOf(now));
}

bool StorageService::VerifySelectToken(std::string_view key, const models::FileCodes& share) const {
    return VerifySelectToken(key, share, utils::Now());
}

bool StorageService::VerifySelectToken(std::string_view key, const models::FileCodes& share,
                                       utils::TimePoint now) const {
    // The previous period counts too, so a link issued just before a boundary keeps working.
    const int64_t period = periodOf(now);
    const bool current = utils::ConstantTimeEqual(key, keyForPeriod(share, period));
    const bool previous = utils::ConstantTimeEqual(key, keyForPeriod(share, period - 1));
    return current || previous;
}

std::string StorageService::GetFileUrl(const models::FileCodes& share) const {
    return fmt::format("/share/download?key={}&code={}", GetSelectToken(share), share.code);
}

}  // namespace services
