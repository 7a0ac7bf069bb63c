// The small pieces every writer of files shares: an owned file descriptor, a file that removes
// itself unless it was finished, whole writes, and the operating system's words for a failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

#include "utils/result.hpp"

namespace utils {

// Owns one open file descriptor and closes it on every way out.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { Close(); }
    UniqueFd(UniqueFd&& other) noexcept;
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    // 0, or the error of close itself, which is where delayed write errors show up.
    int Close();
    // Hands the descriptor over to a new owner.
    int Release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// A file being written that is not whole yet: removed when this goes away, unless Keep() was called
// once it was renamed into place. A half-joined upload left on disk would be taken for a whole one.
class PartialFile {
public:
    explicit PartialFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~PartialFile();
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    void Keep() { kept_ = true; }

private:
    std::filesystem::path path_;
    bool kept_ = false;
};

// Writes all of `size` bytes, going on after short and interrupted writes. False with errno set
// otherwise.
bool WriteAll(int fd, const char* data, size_t size);
inline bool WriteAll(int fd, std::string_view data) {
    return WriteAll(fd, data.data(), data.size());
}
// The same on a non-blocking descriptor (a socket): waits up to `stall` each time it cannot take
// more.
bool WriteAllWaiting(int fd, const char* data, size_t size, std::chrono::milliseconds stall);
// One read, repeated when a signal interrupts it.
ssize_t ReadSome(int fd, char* out, size_t size);

// The operating system's text for an error number, as "No such file or directory"; a missing file
// or folder is of kind kNotFound.
Error OsError(int err);
// "<operation> <file name>: <text>"; the file is named without its folders, so no server path
// reaches a client.
Error OsError(std::string_view operation, const std::filesystem::path& file, int err);

}  // namespace utils
