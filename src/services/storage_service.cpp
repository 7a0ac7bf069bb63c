#include "services/storage_service.hpp"

#include "config/storage_lock.hpp"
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

utils::Error osError(int err) { return {std::error_code(err, std::generic_category()).message()}; }

int64_t periodOf(utils::TimePoint now) {
    const int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return seconds / StorageService::kLinkPeriodSeconds;
}

// Creates the file (0600: shares are private), truncating an old one, while holding the storage
// lock shared, so the empty-folder sweep cannot remove the folders between their creation and the
// file's.
utils::Result<int> createInFolder(const fs::path& target) {
    std::shared_lock lock(config::StorageLock());
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
        return utils::Error{ec.message()};
    }
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return osError(errno);
    }
    return fd;
}

std::optional<utils::Error> writeAll(int fd, const fs::path& target, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int err = errno;
            ::close(fd);
            ::unlink(target.c_str());
            return osError(err);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(target.c_str());
        return osError(err);
    }
    return std::nullopt;
}

}  // namespace

FileReader::FileReader(FileReader&& other) noexcept
    : fd_(other.fd_), size_(other.size_), path_(std::move(other.path_)) {
    other.fd_ = -1;
}

FileReader::~FileReader() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::optional<fs::path> StorageService::Resolve(std::string_view relative) const {
    if (relative.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // Stored paths are relative; a leading "/" is read as relative too rather than as the file system root.
    while (!relative.empty() && relative.front() == '/') {
        relative.remove_prefix(1);
    }
    const fs::path rel = fs::path(std::string(relative)).lexically_normal();
    if (!rel.empty() && *rel.begin() == "..") {
        return std::nullopt;
    }
    return paths_.data / rel;
}

std::optional<utils::Error> StorageService::SaveFile(const FileContent& content,
                                                     std::string_view savePath) const {
    const auto target = Resolve(savePath);
    if (!target) {
        return osError(EINVAL);
    }
    if (content.movable) {
        // A spilled upload lives under the data folder too, so renaming it usually works and costs nothing.
        std::shared_lock lock(config::StorageLock());
        std::error_code ec;
        fs::create_directories(target->parent_path(), ec);
        if (!ec && ::rename(content.source.c_str(), target->c_str()) == 0) {
            ::chmod(target->c_str(), 0600);
            return std::nullopt;
        }
    }
    auto fd = createInFolder(*target);
    if (!fd) {
        return fd.error();
    }
    if (content.InMemoryContent()) {
        return writeAll(*fd, *target, content.data);
    }
    ::close(*fd);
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

utils::Result<FileReader> StorageService::GetFileReader(std::string_view path) const {
    const auto full = Resolve(path);
    if (!full) {
        return osError(ENOENT);
    }
    const int fd = ::open(full->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return osError(errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return osError(err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return osError(S_ISDIR(st.st_mode) ? EISDIR : ENOENT);
    }
    return FileReader(fd, static_cast<int64_t>(st.st_size), *full);
}

void StorageService::DeleteFile(const models::FileCodes& share) const {
    if (share.file_path.empty() && share.uuid_file_name.empty()) {
        return;
    }
    if (const auto full = Resolve(share.FullFilePath())) {
        ::unlink(full->c_str());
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
