/*
 * Wraps POSIX descriptors and file input and output so that failures come back as values. The
 * loops repeat calls that a signal interrupted and leave errno set when they give up, for the
 * caller to pass to OsError. UniqueFd marks "owns nothing" with -1, so closing twice or destroying
 * a moved-from object does nothing.
 */
#include "utils/files.hpp"

#include <cerrno>
#include <poll.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

namespace utils {

namespace fs = std::filesystem;

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this test, moving an object onto itself would close the descriptor it is meant to
    // keep.
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

int UniqueFd::Close() {
    if (fd_ < 0) {
        return 0;
    }
    // The member is cleared even if close fails, so the number is not closed again: on Linux it is
    // free by then and may already belong to another thread's file.
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
}

PartialFile::~PartialFile() {
    if (!kept_) {
        // The overload with an error code does not throw when the removal fails; an exception
        // leaving a destructor would end the process.
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t w = ::write(fd, data, size);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            if (w == 0) {
                errno = EIO;  // a write that moves nothing would loop forever
            }
            return false;
        }
        data += w;
        size -= static_cast<size_t>(w);
    }
    return true;
}

bool WriteAllWaiting(int fd, const char* data, size_t size, std::chrono::milliseconds stall) {
    while (size > 0) {
        const ssize_t w = ::write(fd, data, size);
        if (w > 0) {
            data += w;
            size -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{fd, POLLOUT, 0};
            // Each wait gets the full time again, so the limit is on a single stall and not on the
            // whole transfer.
            const int polled = ::poll(&ready, 1, static_cast<int>(stall.count()));
            // A positive result also covers a hang-up or an error on the descriptor; the next
            // write then reports it.
            if (polled > 0 || (polled < 0 && errno == EINTR)) {
                continue;
            }
            errno = polled == 0 ? ETIMEDOUT : errno;
            return false;
        }
        if (w == 0) {
            errno = EIO;
        }
        return false;
    }
    return true;
}

ssize_t ReadSome(int fd, char* out, size_t size) {
    for (;;) {
        const ssize_t r = ::read(fd, out, size);
        // Zero is the end of the input and is handed on; a short read is not filled up.
        if (r >= 0 || errno != EINTR) {
            return r;
        }
    }
}

Error OsError(int err) {
    // ENOTDIR counts as missing too: it is what a path that runs through a plain file gives, such
    // as "a.txt/b".
    const bool missing = err == ENOENT || err == ENOTDIR;
    return {std::error_code(err, std::generic_category()).message(),
            missing ? ErrorKind::kNotFound : ErrorKind::kOther};
}

Error OsError(std::string_view operation, const fs::path& file, int err) {
    Error cause = OsError(err);
    return {fmt::format("{} {}: {}", operation, file.filename().string(), cause.message),
            cause.kind};
}

}  // namespace utils
