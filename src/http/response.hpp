// What a handler answers, and the builders every handler uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/status.hpp"
#include "utils/json.hpp"

namespace http {

// An open file, closed when the last reply holding it is gone.
class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle();
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int Fd() const { return fd_; }

private:
    int fd_;
};

struct FileBody {
    std::shared_ptr<FileHandle> file;
    int64_t offset = 0;
    int64_t length = 0;
    // Set instead of `file`: another thread writes the body straight to the client's socket. Called
    // once the head is sent, with a duplicate of the socket's descriptor (non-blocking) and the
    // write end of a pipe, both the feeder's to close; when it is done it writes one byte there, 1
    // when all `length` bytes went out. A reply whose head is never sent (a HEAD request, a client
    // gone) drops it uncalled.
    std::function<void(int socketFd, int doneFd)> feed;
};

struct ByteRange {
    int64_t start = 0;
    int64_t length = 0;
};

struct Response {
    int status = kStatusOk;
    Headers headers;
    std::string body;
    std::optional<FileBody> file;  // streamed instead of `body` when set
    // The connection waits this long before it sends the reply; no worker thread is held meanwhile.
    std::chrono::milliseconds delay{0};
    bool quiet = false;  // no request-log line (health probes every few seconds)
    // The site the head's cross-origin fields allow, after the reply's own fields: "*", one
    // origin, or empty for no such fields.
    std::string corsOrigin = {};
    // Kept until the reply is sent or dropped: a download slot of the client's address.
    std::shared_ptr<const void> held;

    void SetHeader(std::string_view name, std::string_view value) { headers.Set(name, value); }
};

// The cross-origin fields that follow Access-Control-Allow-Origin.
inline constexpr std::string_view kCorsFields =
    "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, PATCH, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Origin, Content-Type, Content-Length, Accept-Encoding, "
    "X-CSRF-Token, "
    "Authorization\r\n"
    "Access-Control-Allow-Credentials: true\r\n"
    "Access-Control-Max-Age: 3600\r\n";

inline constexpr char kJsonContentType[] = "application/json; charset=utf-8";
inline constexpr char kTextContentType[] = "text/plain; charset=utf-8";

// {"code":200,"detail":…,"message":"ok"}
Response JsonOk(const utils::Json& detail);
Response JsonOk(const utils::OrderedJson& detail);
// The same with the detail already written as JSON text (by utils::AppendJsonString and the like),
// for a reply on the hot path that need not be built as a tree first.
Response JsonOkWritten(const std::string& detail);
// {"code":status,"message":…}
Response JsonError(int status, std::string_view message);
// {"code":status,"detail":…,"message":…}: a refusal that tells the client what to do next.
Response JsonError(int status, std::string_view message, const utils::Json& detail);
Response Text(int status, std::string body, std::string_view contentType = kTextContentType);
Response Bytes(int status, std::string body, std::string_view contentType);
Response Redirect(int status, std::string_view location);
Response Empty(int status);

// The reply head for `size` bytes last changed at `modified`, honouring a single Range (and
// If-Range): 200 with `part` the whole, 206 with `part` the range asked for, or 416 (no body to
// send).
Response RangedReply(const Request& req, int64_t size, std::time_t modified,
                     std::string_view contentType, ByteRange& part);
// Streams a regular file: Accept-Ranges, Last-Modified, a single Range (honouring If-Range) → 206,
// an unsatisfiable one → 416. nullopt when the file cannot be opened or is not a regular file.
std::optional<Response> SendFile(const Request& req, const std::filesystem::path& file,
                                 std::string_view contentType);

}  // namespace http
