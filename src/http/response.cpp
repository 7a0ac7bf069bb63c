/*
 * Builds the replies handlers return. The JSON builders write their detail to text, wrap it in one
 * envelope and pass it on as a body with its content type, while redirects and empty replies carry
 * no body. For files, SendFile opens and checks the file, RangedReply picks the status, the fields
 * and the span of bytes, and the open descriptor then travels in the reply until the last copy of
 * it is gone. RangedReply itself touches no file, so it can serve any content whose size and
 * modification time are known.
 */
#include "http/response.hpp"

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "http/static_files.hpp"
#include "utils/decimal.hpp"

namespace http {
namespace {

Response withBody(int status, std::string body, std::string_view contentType) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.SetHeader("Content-Type", contentType);
    return r;
}

// Put together by hand, not by a format read at run time: every JSON reply is one of these.
std::string envelope(int code, std::string_view message, const std::string* detail) {
    std::string out;
    // The fixed pieces take 30 bytes and a three-digit code 3 more, so 40 also leaves room for the
    // message's quotes. Escapes in the message can still make the string grow.
    out.reserve(40 + message.size() + (detail != nullptr ? detail->size() : 0));
    out += "{\"code\":";
    out += std::to_string(code);
    if (detail != nullptr) {
        out += ",\"detail\":";
        // Appended as it stands, so the detail must already be one complete JSON value; only the
        // message is escaped here.
        out += *detail;
    }
    out += ",\"message\":";
    utils::AppendJsonString(out, message);
    out += "}";
    return out;
}

// A single "bytes=a-b" range; nullopt when the header asks for something we serve whole (several
// ranges, another unit, nonsense); a range past the end is reported through `unsatisfiable`.
std::optional<ByteRange> parseRange(std::string_view header, int64_t size, bool& unsatisfiable) {
    unsatisfiable = false;
    constexpr std::string_view kPrefix = "bytes=";
    // substr clamps to the header's length, so a header shorter than the prefix just compares
    // unequal.
    if (header.substr(0, kPrefix.size()) != kPrefix) {
        return std::nullopt;
    }
    std::string_view ranges = header.substr(kPrefix.size());
    if (ranges.find(',') != std::string_view::npos) {
        return std::nullopt;
    }
    const size_t dash = ranges.find('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    // The result tells whether the text was a number; `out` is 0 when it was not, which alone
    // looks like a real 0.
    const auto number = [](std::string_view s, int64_t& out) {
        const auto digits = utils::ParseDigits(s);
        out = digits.value_or(0);
        return digits.has_value();
    };
    const std::string_view first = ranges.substr(0, dash);
    const std::string_view last = ranges.substr(dash + 1);
    int64_t a = 0;
    int64_t b = 0;
    if (first.empty()) {
        // "-n": the last n bytes.
        if (!number(last, b)) {
            return std::nullopt;
        }
        if (b == 0 || size == 0) {
            unsatisfiable = true;
            return std::nullopt;
        }
        // With 1000 bytes, "-200" gives start 800 and length 200; "-5000" is cut to the whole
        // 1000.
        const int64_t n = std::min(b, size);
        return ByteRange{size - n, n};
    }
    if (!number(first, a)) {
        return std::nullopt;
    }
    // Offsets count from 0, so byte 1000 of 1000 is already past the end. An empty file has no
    // valid start and ends here too.
    if (a >= size) {
        unsatisfiable = true;
        return std::nullopt;
    }
    if (last.empty()) {
        return ByteRange{a, size - a};
    }
    if (!number(last, b) || b < a) {
        return std::nullopt;
    }
    // Both ends are inclusive, hence the + 1: of 1000 bytes, "0-499" gives length 500 and
    // "900-5000" gives start 900, length 100. Cutting `b` to the last byte first also keeps a huge
    // `b` from overflowing the sum.
    return ByteRange{a, std::min(b, size - 1) - a + 1};
}

}  // namespace

FileHandle::~FileHandle() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Response JsonOk(const utils::Json& detail) {
    const std::string d = utils::WriteJson(detail);
    return withBody(kStatusOk, envelope(kStatusOk, "ok", &d), kJsonContentType);
}

Response JsonOk(const utils::OrderedJson& detail) {
    const std::string d = utils::WriteJson(detail);
    return withBody(kStatusOk, envelope(kStatusOk, "ok", &d), kJsonContentType);
}

Response JsonOkWritten(const std::string& detail) {
    return withBody(kStatusOk, envelope(kStatusOk, "ok", &detail), kJsonContentType);
}

// The same number serves as the HTTP status and as the envelope's "code".
Response JsonError(int status, std::string_view message) {
    return withBody(status, envelope(status, message, nullptr), kJsonContentType);
}

Response JsonError(int status, std::string_view message, const utils::Json& detail) {
    const std::string d = utils::WriteJson(detail);
    return withBody(status, envelope(status, message, &d), kJsonContentType);
}

Response Text(int status, std::string body, std::string_view contentType) {
    return withBody(status, std::move(body), contentType);
}

Response Bytes(int status, std::string body, std::string_view contentType) {
    return withBody(status, std::move(body), contentType);
}

Response Redirect(int status, std::string_view location) {
    Response r;
    r.status = status;
    r.SetHeader("Location", location);
    return r;
}

Response Empty(int status) {
    Response r;
    r.status = status;
    return r;
}

Response RangedReply(const Request& req, int64_t size, std::time_t modified,
                     std::string_view contentType, ByteRange& part) {
    // Set before anything can return, so a reply that ignores the range describes the whole
    // content. A 416 leaves it at the whole as well, so callers must look at the status before
    // they use `part`.
    part = ByteRange{0, size};
    Response r;
    r.SetHeader("Accept-Ranges", "bytes");
    r.SetHeader("Content-Type", contentType);
    r.SetHeader("Last-Modified", FormatHttpDate(modified));

    const std::string_view range = req.Header("Range");
    if (range.empty()) {
        return r;
    }
    // If-Range names the version the client already holds; any other version is sent whole.
    const std::string_view ifRange = req.Header("If-Range");
    if (!ifRange.empty()) {
        const auto since = ParseHttpDate(ifRange);
        // The date must be equal, not merely later, and a value that does not parse as a date
        // counts as another version.
        if (!since || *since != modified) {
            return r;
        }
    }
    bool unsatisfiable = false;
    const auto asked = parseRange(range, size, unsatisfiable);
    if (unsatisfiable) {
        Response refused = Empty(kStatusRangeNotSatisfiable);
        refused.SetHeader("Content-Range", fmt::format("bytes */{}", size));
        return refused;
    }
    if (!asked) {
        return r;
    }
    part = *asked;
    r.status = kStatusPartialContent;
    // The last position is inclusive: start 0 and length 500 of 1000 read "bytes 0-499/1000".
    // parseRange never returns a length of 0 here, so the end cannot fall before the start.
    r.SetHeader("Content-Range",
                fmt::format("bytes {}-{}/{}", part.start, part.start + part.length - 1, size));
    return r;
}

std::optional<Response> SendFile(const Request& req, const std::filesystem::path& file,
                                 std::string_view contentType) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    // Owns the descriptor from here on, so the early return below closes it.
    auto handle = std::make_shared<FileHandle>(fd);
    struct stat st {};
    // Asks the open descriptor, not the path, so type, size and time belong to the very file that
    // will be sent, even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    ByteRange part;
    Response r = RangedReply(req, st.st_size, st.st_mtim.tv_sec, contentType, part);
    // A 416 gets no file; its descriptor closes when `handle` goes out of scope.
    if (r.status != kStatusRangeNotSatisfiable) {
        r.file = FileBody{handle, part.start, part.length};
    }
    return r;
}

}  // namespace http
