// A small client for S3-compatible object stores over libcurl, which signs every request (SigV4).
// It speaks only what the service needs: objects put, read, inspected and deleted, and multipart
// uploads. Connections are kept open and reused between requests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"

namespace storage {

// Where the store is and who we are to it; read afresh for every request, so a changed setting
// takes effect without a restart.
struct S3Config {
    std::string endpoint = {};  // scheme://host[:port]; empty: AWS's endpoint for the region
    std::string region = {};    // the signing region
    std::string bucket = {};
    std::string accessKey = {};
    std::string secretKey = {};
};

// What a request sends: bytes in memory, or a range of a file read in blocks.
struct S3Payload {
    std::string_view bytes = {};
    std::filesystem::path file = {};
    int64_t offset = 0;
    int64_t size = 0;
    std::string sha256 =
        {};  // lower-case hex digest of the payload, when known: the store checks it

    static S3Payload Memory(std::string_view data) {
        return {.bytes = data, .size = static_cast<int64_t>(data.size())};
    }
    static S3Payload File(std::filesystem::path path, int64_t offset, int64_t size) {
        return {.file = std::move(path), .offset = offset, .size = size};
    }
};

struct S3Part {
    int64_t number = 0;
    std::string etag = {};
    int64_t size = 0;
};

// The head of a GET's answer, handed over before its body.
struct S3ReadHead {
    int status = 0;
    int64_t length = -1;  // Content-Length of the body, -1 when not given
};

class S3Client {
public:
    // Part sizes the S3 protocol allows: every part but the last at least this, and no part over
    // the maximum, and at most this many parts.
    static constexpr int64_t kMinPartSize = 5LL << 20;
    static constexpr int64_t kMaxPartSize = 5LL << 30;
    static constexpr int64_t kMaxParts = 10000;

    explicit S3Client(std::function<S3Config()> config);
    ~S3Client();
    S3Client(const S3Client&) = delete;
    S3Client& operator=(const S3Client&) = delete;

    std::optional<utils::Error> PutObject(std::string_view key, const S3Payload& payload);
    // The object's size; an error of kind kNotFound when it is not there. Every error carries the
    // kind the store's code or status gives it.
    utils::Result<int64_t> HeadObject(std::string_view key);
    // A missing object is no failure.
    std::optional<utils::Error> DeleteObject(std::string_view key);
    // Reads the object, or `length` bytes of it from `offset` when length ≥ 0. When the object is
    // found, `onHead` sees the status (200/206) and length first and may refuse the body (false),
    // and `onData` gets the body in pieces and may stop it (false). Otherwise the error carries the
    // store's code and neither is called.
    std::optional<utils::Error> GetObject(std::string_view key, int64_t offset, int64_t length,
                                          const std::function<bool(const S3ReadHead&)>& onHead,
                                          const std::function<bool(const char*, size_t)>& onData);

    utils::Result<std::string> CreateMultipartUpload(std::string_view key);
    // The part's ETag.
    utils::Result<std::string> UploadPart(std::string_view key, std::string_view uploadId,
                                          int64_t partNumber, const S3Payload& payload);
    // Every part stored so far, in part-number order.
    utils::Result<std::vector<S3Part>> ListParts(std::string_view key, std::string_view uploadId);
    std::optional<utils::Error> CompleteMultipartUpload(std::string_view key,
                                                        std::string_view uploadId,
                                                        const std::vector<S3Part>& parts);
    // An upload already ended is no failure.
    std::optional<utils::Error> AbortMultipartUpload(std::string_view key,
                                                     std::string_view uploadId);

    // The URL of an object (no query), as requests address it: path style for a configured
    // endpoint, the bucket's own host on AWS.
    static std::string ObjectUrl(const S3Config& config, std::string_view key);
    // Whether `endpoint` may be used: http or https with a host and an optional port, and nothing
    // else (no user info, path, query or fragment; a trailing "/" is allowed). Anything more would
    // let the settings steer requests to other protocols or paths.
    static bool EndpointIsValid(std::string_view endpoint);

private:
    struct Handle;
    struct Reply;
    std::unique_ptr<Handle> take();
    void give(std::unique_ptr<Handle> handle);
    Reply perform(const char* method, std::string_view key, std::string_view query,
                  const S3Payload* payload, std::string_view xmlBody = {},
                  const std::function<bool(const S3ReadHead&)>* onHead = nullptr,
                  const std::function<bool(const char*, size_t)>* onData = nullptr,
                  std::string_view range = {});

    std::function<S3Config()> config_;
    struct Pool;
    std::unique_ptr<Pool> pool_;
};

// The pieces of the protocol that need no network, public for the tests.
namespace s3 {
// Percent-encodes an object key for a URL path: every byte but A–Z a–z 0–9 - . _ ~ and "/". A byte
// outside valid UTF-8 first becomes the text %XX (so it travels as %25XX).
std::string EncodeKey(std::string_view key);
// Percent-encodes a query value: every byte but the unreserved ones.
std::string EncodeQueryValue(std::string_view value);
// The text of the first <tag>…</tag> in `xml`, entities decoded; nullopt when there is none.
std::optional<std::string> XmlText(std::string_view xml, std::string_view tag);
// Every <tag>…</tag> block's inner text, in order.
std::vector<std::string_view> XmlBlocks(std::string_view xml, std::string_view tag);
// The body of a CompleteMultipartUpload request.
std::string CompleteBody(const std::vector<S3Part>& parts);
// "us-east-1" for "auto" or empty (what such stores sign with), the name otherwise.
std::string SigningRegion(std::string_view configured);
}  // namespace s3

}  // namespace storage
