/*
 * Talks to an S3-compatible object store over libcurl: whole objects, byte ranges and multipart
 * uploads. The public operations build a query and, where needed, a body, and hand them to
 * perform, which reads the current settings, signs the request, runs it on a pooled curl handle
 * and returns a Reply. libcurl pulls an upload's bytes through PayloadReader and pushes the answer
 * into Reply, whose callbacks either pass an object's body on to the caller's reader or keep it as
 * text for the XML helpers. Operations check Ok() first and turn a bad Reply into an error with
 * Failure(). The settings are fetched again for each request, and the handle pool is the state
 * that concurrent requests share, under its mutex.
 */
#include "storage/s3_client.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "utils/files.hpp"
#include "utils/sha256.hpp"
#include "utils/utf8.hpp"

namespace storage {

namespace s3 {

namespace {

// The characters that SigV4 leaves unencoded. The ranges are spelled out so that the process's
// locale cannot add letters, as isalnum could.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Works byte by byte, so a multi-byte character becomes several escapes. The hex digits are upper
// case, as SigV4 requires: a space (0x20) becomes %20. With keepSlash, '/' stays a path separator;
// without it, it becomes %2F.
std::string percentEncode(std::string_view text, bool keepSlash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c) || (keepSlash && c == '/')) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    return out;
}

// Decodes in a single pass: the index jumps past a replaced entity and the output is not scanned
// again, so "&amp;lt;" gives "&lt;" and not "<". An '&' that starts none of the five entities,
// numeric references included, is copied as it stands.
std::string decodeEntities(std::string_view text) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&quot;", '"'}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}};
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& [entity, ch] : kEntities) {
                if (text.substr(i, entity.size()) == entity) {
                    out += ch;
                    i += entity.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) {
            out += text[i++];
        }
    }
    return out;
}

// Escapes for element text only. Quotes pass through unchanged, which is fine between tags but
// would not be inside an attribute value.
std::string escapeXml(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

// Bytes that are not valid UTF-8 are escaped twice over: a stray 0xE4 first becomes the three
// characters %E4, and percentEncode then turns their '%' into %25, so the URL carries %25E4 and
// the store's key holds the literal text "%E4". Slashes are kept.
std::string EncodeKey(std::string_view key) {
    // Stores take UTF-8 keys only, and a file name cut at its length limit may end inside a
    // character: a byte that starts no valid sequence is spelled as the text %XX in the key.
    std::string utf8;
    utf8.reserve(key.size());
    for (size_t i = 0; i < key.size();) {
        if (const size_t n = utils::Utf8SequenceLength(key, i); n > 0) {
            utf8.append(key.substr(i, n));
            i += n;
        } else {
            utf8 += fmt::format("%{:02X}", static_cast<unsigned char>(key[i]));
            ++i;
        }
    }
    return percentEncode(utf8, true);
}

// Encodes '/' too. '&', '=' and '+' are also escaped, so a value such as an upload id cannot split
// or alter the query.
std::string EncodeQueryValue(std::string_view value) {
    return percentEncode(value, false);
}

// Returns the inner text of the elements named tag, in document order, as views into xml: the
// caller must keep that buffer alive and unchanged. This is a plain text search, so an opening tag
// with attributes is not matched and an element nested in one of the same name would end the outer
// one early. The '>' in the pattern keeps "Part" from matching "<PartNumber>".
std::vector<std::string_view> XmlBlocks(std::string_view xml, std::string_view tag) {
    const std::string open = fmt::format("<{}>", tag);
    const std::string close = fmt::format("</{}>", tag);
    std::vector<std::string_view> blocks;
    size_t at = 0;
    while ((at = xml.find(open, at)) != std::string_view::npos) {
        const size_t start = at + open.size();
        const size_t end = xml.find(close, start);
        // An element that is never closed ends the search; blocks found before it are still
        // returned.
        if (end == std::string_view::npos) {
            break;
        }
        blocks.push_back(xml.substr(start, end - start));
        at = end + close.size();
    }
    return blocks;
}

// Takes the first match at any depth, so for a tag that repeats, narrow the text with XmlBlocks
// first, as ListParts does. A missing element gives nullopt, an empty one an empty string. The
// result is a copy, independent of xml.
std::optional<std::string> XmlText(std::string_view xml, std::string_view tag) {
    const auto blocks = XmlBlocks(xml, tag);
    if (blocks.empty()) {
        return std::nullopt;
    }
    return decodeEntities(blocks.front());
}

// Writes the parts in the order given. S3 expects ascending part numbers here, so the caller's
// order matters. ETags are sent as they were received, quotes included.
std::string CompleteBody(const std::vector<S3Part>& parts) {
    std::string body = "<CompleteMultipartUpload>";
    for (const S3Part& part : parts) {
        body += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", part.number,
                            escapeXml(part.etag));
    }
    body += "</CompleteMultipartUpload>";
    return body;
}

// Used for the signature and for the default host name alike, so the two agree on the region. An
// empty setting and "auto" both become "us-east-1".
std::string SigningRegion(std::string_view configured) {
    return configured.empty() || configured == "auto" ? "us-east-1" : std::string(configured);
}

}  // namespace s3

namespace {

// Limits how much of an answer Reply keeps in memory when its body does not go to a reader.
constexpr size_t kMaxErrorBody = 64 * 1024;
// The value SigV4 defines for a request whose body hash is not part of the signature.
constexpr char kUnsignedPayload[] = "UNSIGNED-PAYLOAD";
constexpr long kReceiveBlock = 256 * 1024;
constexpr long kSendBlock = 512 * 1024;

// curl_global_init has to run before other libcurl use and is not thread-safe in every libcurl
// build, so the first client to be constructed runs it and any others wait for it to finish.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Feeds a request's payload to libcurl, from memory or from a file in blocks.
struct PayloadReader {
    // Borrowed: the payload, and the memory its bytes refer to, must outlive the transfer.
    const S3Payload* payload = nullptr;
    utils::UniqueFd fd;
    // Bytes already handed to libcurl, counted from the start of the payload and not of the file.
    int64_t sent = 0;

    // Hands out at most what is left of the payload, so libcurl gets the announced size and no
    // more. With 1000 bytes in total, 900 sent and room for 512, it copies 100; the next call
    // returns 0, which tells libcurl the body is complete.
    static size_t Read(char* out, size_t size, size_t count, void* self) {
        auto& r = *static_cast<PayloadReader*>(self);
        const int64_t left = r.payload->size - r.sent;
        const size_t want =
            static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(size * count)));
        if (want == 0) {
            return 0;
        }
        if (r.payload->file.empty()) {
            std::memcpy(out, r.payload->bytes.data() + r.sent, want);
            r.sent += static_cast<int64_t>(want);
            return want;
        }
        ssize_t got;
        do {
            // pread takes an explicit position, so several parts can be sent from one file at
            // different offsets, and a rewind only has to change sent. A signal that interrupts
            // the read leads to another try, not to a failed upload.
            got = ::pread(r.fd.Get(), out, want, static_cast<off_t>(r.payload->offset + r.sent));
        } while (got < 0 && errno == EINTR);
        // End of file counts as a failure here: want was above zero, so the payload still owed
        // bytes. Returning 0 would instead signal a normal end of the body.
        if (got <= 0) {
            return CURL_READFUNC_ABORT;  // the file shrank or could not be read
        }
        r.sent += got;
        return static_cast<size_t>(got);
    }

    // libcurl calls this to rewind when it must send the body again, for example after a reused
    // connection turned out to be dead. An offset equal to the size is accepted; the next Read
    // then reports the end.
    static int Seek(void* self, curl_off_t offset, int origin) {
        auto& r = *static_cast<PayloadReader*>(self);
        if (origin != SEEK_SET || offset < 0 || offset > r.payload->size) {
            return CURL_SEEKFUNC_CANTSEEK;
        }
        r.sent = offset;
        return CURL_SEEKFUNC_OK;
    }
};

// The casts to unsigned char are needed because tolower is undefined for negative values other
// than EOF, which plain char can hold.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The value of a header line "Name: value" when it has that name (compared without case).
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
    // The length test comes first so that the index stays inside the line. For the name "etag",
    // position 4 must be the colon, which also rules out longer header names that merely begin the
    // same way.
    if (line.size() <= name.size() || line[name.size()] != ':' ||
        !equalsIgnoreCase(line.substr(0, name.size()), name)) {
        return std::nullopt;
    }
    std::string_view value = line.substr(name.size() + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    return value;
}

// What a failed answer means to the caller, from the store's code or else its status.
utils::ErrorKind kindOf(int status, std::string_view code) {
    // The code wins over the status. A 404 with another code, say NoSuchBucket, falls through to
    // kOther and is not reported as a missing object.
    if (code == "NoSuchKey" || code == "NoSuchUpload") {
        return utils::ErrorKind::kNotFound;
    }
    if (status == 409 || status == 412) {
        return utils::ErrorKind::kConflict;
    }
    if (status >= 500) {
        return utils::ErrorKind::kUnavailable;
    }
    if (status == 400) {
        return utils::ErrorKind::kInvalid;
    }
    return utils::ErrorKind::kOther;
}

}  // namespace

// Owns one curl easy handle together with the connections it has cached.
struct S3Client::Handle {
    CURL* curl = curl_easy_init();
    ~Handle() { curl_easy_cleanup(curl); }
};

// Holds idle handles only. One in use belongs to the running perform call, so no two threads work
// on the same handle. The mutex guards the list and is not held during a transfer.
struct S3Client::Pool {
    std::mutex mu;
    std::vector<std::unique_ptr<Handle>> idle;
};

// The outcome of one request, and the target of libcurl's header and body callbacks. Its address
// is registered with the handle, so it has to stay in place until the transfer ends.
struct S3Client::Reply {
    CURLcode rc = CURLE_OK;
    std::string curlError = {};
    // 0 until a status line has arrived, so a request that never got an answer is told apart from
    // an HTTP error.
    int status = 0;
    // The Content-Length of the latest answer, or -1 when there was none or it could not be
    // parsed.
    int64_t length = -1;
    std::string etag = {};
    std::string body = {};  // an answer's body when no reader took it (bounded)
    // Both readers are borrowed pointers and may be null; GetObject points them at its own
    // parameters, which live through the transfer.
    const std::function<bool(const S3ReadHead&)>* onHead = nullptr;
    const std::function<bool(const char*, size_t)>* onData = nullptr;
    bool streaming = false;  // the body goes to onData

    // Both halves are needed: a transfer can break off after a 200 has already been received.
    bool Ok() const { return rc == CURLE_OK && status >= 200 && status < 300; }

    // "S3 <code> (HTTP <status>)", or libcurl's words when no answer came. Never the keys or a
    // URL's query.
    utils::Error Failure() const {
        // Covers requests that got no answer and transfers that broke during a successful one,
        // including those the caller's reader stopped.
        if (status < 300) {
            return {fmt::format("S3 {}", curlError.empty() ? curl_easy_strerror(rc) : curlError),
                    utils::ErrorKind::kUnavailable};
        }
        std::string code = s3::XmlText(body, "Code").value_or("");
        if (code.empty()) {
            // The answer to a HEAD has no body and so no code. The code is then inferred from the
            // status, which lets kindOf report a 404 as kNotFound.
            code = status == 404 ? "NoSuchKey" : status == 403 ? "AccessDenied" : "";
        }
        return {code.empty() ? fmt::format("S3 HTTP {}", status)
                             : fmt::format("S3 {} (HTTP {})", code, status),
                kindOf(status, code)};
    }

    // libcurl calls this once per header line, including the status line and the blank line that
    // ends the headers. Returning anything but the full size aborts the transfer.
    static size_t Header(char* data, size_t size, size_t count, void* self) {
        auto& r = *static_cast<Reply*>(self);
        std::string_view line(data, size * count);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
            line.remove_suffix(1);
        }
        if (equalsIgnoreCase(line.substr(0, 5), "http/")) {
            // A new status line (after a 100 Continue, say): what came before belongs to another
            // answer.
            const size_t space = line.find(' ');
            int status = 0;
            if (space != std::string_view::npos) {
                // In "HTTP/1.1 200 OK" parsing starts after the first space and stops at the next
                // one, giving 200. If nothing can be parsed, the status stays 0.
                std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
            }
            r.status = status;
            r.length = -1;
            r.etag.clear();
        } else if (const auto length = headerValue(line, "content-length")) {
            int64_t n = -1;
            if (std::from_chars(length->data(), length->data() + length->size(), n).ec ==
                std::errc()) {
                r.length = n;
            }
        } else if (const auto etag = headerValue(line, "etag")) {
            r.etag = std::string(*etag);
        } else if (line.empty() && r.status >= 200) {
            // Only a body that is the object goes to the reader; an error's body is kept for its
            // code.
            r.streaming = r.onData != nullptr && (r.status == 200 || r.status == 206);
            // The caller sees the status and length before the first body byte and can still
            // refuse, for instance when a 200 arrives although a range was asked for. Returning 0
            // then makes libcurl end the transfer with an error.
            if (r.streaming && r.onHead != nullptr &&
                !(*r.onHead)(S3ReadHead{r.status, r.length})) {
                return 0;
            }
        }
        return size * count;
    }

    static size_t Write(char* data, size_t size, size_t count, void* self) {
        auto& r = *static_cast<Reply*>(self);
        const size_t n = size * count;
        if (r.streaming) {
            // A reader that returns false stops the download: a count below n makes libcurl fail
            // with a write error.
            return (*r.onData)(data, n) ? n : 0;
        }
        // Bytes beyond the limit are dropped but still reported as taken; a smaller count would
        // break the transfer and hide the store's status behind a curl error.
        if (r.body.size() < kMaxErrorBody) {
            r.body.append(data, std::min(n, kMaxErrorBody - r.body.size()));
        }
        return n;
    }
};

S3Client::S3Client(std::function<S3Config()> config)
    : config_(std::move(config)), pool_(std::make_unique<Pool>()) {
    initCurlOnce();
}

S3Client::~S3Client() = default;

// Returns the handle given back last, whose connection is the likeliest to be still open. A new
// handle is built outside the lock. The caller owns the result, and destroying it instead of
// calling give closes its connections.
std::unique_ptr<S3Client::Handle> S3Client::take() {
    {
        std::scoped_lock lock(pool_->mu);
        if (!pool_->idle.empty()) {
            auto handle = std::move(pool_->idle.back());
            pool_->idle.pop_back();
            return handle;
        }
    }
    return std::make_unique<Handle>();
}

// Call this only once the transfer has ended: another thread may take the handle at once. The list
// has no cap; it grows to the number of requests that have run at the same time.
void S3Client::give(std::unique_ptr<Handle> handle) {
    std::scoped_lock lock(pool_->mu);
    pool_->idle.push_back(std::move(handle));
}

std::string S3Client::ObjectUrl(const S3Config& config, std::string_view key) {
    if (config.endpoint.empty()) {
        return fmt::format("https://{}.s3.{}.amazonaws.com/{}", config.bucket,
                           s3::SigningRegion(config.region), s3::EncodeKey(key));
    }
    std::string_view endpoint = config.endpoint;
    while (!endpoint.empty() && endpoint.back() == '/') {
        endpoint.remove_suffix(1);
    }
    // Path style: a configured endpoint may not resolve the bucket's own host name.
    return fmt::format("{}/{}/{}", endpoint, s3::EncodeKey(config.bucket), s3::EncodeKey(key));
}

bool S3Client::EndpointIsValid(std::string_view endpoint) {
    const auto url = boost::urls::parse_absolute_uri(endpoint);
    if (!url) {
        return false;
    }
    const auto scheme = url->scheme_id();
    // The port's own digits: the parser's number wraps above 65535.
    const auto portValid = [](std::string_view digits) {
        uint32_t port = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        return ec == std::errc() && end == digits.data() + digits.size() && port >= 1 &&
               port <= 65535;
    };
    return (scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https) &&
           url->has_authority() && !url->has_userinfo() && !url->encoded_host().empty() &&
           (!url->has_port() || portValid(url->port())) &&
           (url->encoded_path().empty() || url->encoded_path() == "/") && !url->has_query() &&
           !url->has_fragment();
}

// Runs one request to its end on the calling thread. Problems found before sending leave the
// status at 0 and set rc, so callers handle them through Ok() and Failure() like network errors. A
// PUT needs a non-null payload. The query must already be encoded, and the views, payload and
// readers must stay valid until the call returns.
S3Client::Reply S3Client::perform(const char* method, std::string_view key, std::string_view query,
                                  const S3Payload* payload, std::string_view xmlBody,
                                  const std::function<bool(const S3ReadHead&)>* onHead,
                                  const std::function<bool(const char*, size_t)>* onData,
                                  std::string_view range) {
    Reply reply;
    reply.onHead = onHead;
    reply.onData = onData;
    // A copy is taken once, so address, region and keys stay consistent within the request even if
    // the settings change meanwhile.
    const S3Config config = config_();
    if (config.bucket.empty() || config.accessKey.empty() || config.secretKey.empty()) {
        reply.rc = CURLE_LOGIN_DENIED;
        reply.curlError = "settings incomplete (bucket, access key and secret key are needed)";
        return reply;
    }
    if (!config.endpoint.empty() && !EndpointIsValid(config.endpoint)) {
        // Stored before addresses were checked, or written to the database by hand.
        reply.rc = CURLE_URL_MALFORMAT;
        reply.curlError = "the endpoint must be http(s)://host[:port]";
        return reply;
    }
    const std::string url = query.empty()
                                ? S3Client::ObjectUrl(config, key)
                                : fmt::format("{}?{}", S3Client::ObjectUrl(config, key), query);

    PayloadReader reader;
    // The file is opened before a handle is taken, so a file that cannot be read costs no pooled
    // connection.
    if (payload != nullptr && !payload->file.empty()) {
        reader.fd = utils::UniqueFd(::open(payload->file.c_str(), O_RDONLY | O_CLOEXEC));
        if (!reader.fd.Valid()) {
            reply.rc = CURLE_READ_ERROR;
            reply.curlError = utils::OsError("cannot read", payload->file, errno).message;
            return reply;
        }
    }
    reader.payload = payload;

    auto handle = take();
    CURL* curl = handle->curl;
    // Clears the previous request's options; otherwise a GET on a reused handle could inherit an
    // upload or a custom method.
    curl_easy_reset(curl);  // keeps the open connections
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Only the protocols of an object store, redirects included: libcurl speaks file://,
    // gopher:// and more.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which does not work in a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // no proxy from the environment
    // Limits connecting only. There is no limit on the total time, so a large object may take as
    // long as it needs while bytes keep flowing.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    // A store that stops answering ends the request after half a minute without a byte.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
    // Names the signing scheme, region and service, for example "aws:amz:us-east-1:s3". libcurl
    // computes the signature itself, with the user name and password options as the access and
    // secret key.
    const std::string sigv4 = fmt::format("aws:amz:{}:s3", s3::SigningRegion(config.region));
    curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(curl, CURLOPT_USERNAME, config.accessKey.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, config.secretKey.c_str());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Reply::Header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Reply::Write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    // Larger blocks than libcurl's 16 and 64 KiB mean fewer calls per object; a handle keeps them.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBlock);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kSendBlock);

    // The store refuses requests without a payload hash; the real one is sent where it is known, so
    // the store checks the bytes it received.
    std::string payloadHash = kUnsignedPayload;
    curl_slist* headers = nullptr;
    const std::string method_ = method;
    if (method_ == "PUT") {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, &PayloadReader::Read);
        curl_easy_setopt(curl, CURLOPT_READDATA, &reader);
        curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, &PayloadReader::Seek);
        curl_easy_setopt(curl, CURLOPT_SEEKDATA, &reader);
        // Sets the Content-Length, which S3 requires for a plain PUT; PayloadReader::Read has to
        // deliver exactly this many bytes.
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(payload->size));
        if (!payload->sha256.empty()) {
            payloadHash = payload->sha256;
        }
        headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
    } else if (method_ == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl keeps this pointer and does not copy the body, so xmlBody must live until the
        // transfer ends. The explicit size below means the view needs no terminating zero.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, xmlBody.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(xmlBody.size()));
        payloadHash = utils::SHA256(xmlBody);
        headers = curl_slist_append(headers, "Content-Type: application/xml");
    } else if (method_ == "HEAD") {
        // Tells libcurl to expect no body. With HEAD set merely as a custom method, it would wait
        // for the bytes that Content-Length announces.
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method_ != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    }
    // The header must carry the same value that goes into the signature; libcurl picks it up from
    // this list when it signs.
    const std::string hashHeader = fmt::format("x-amz-content-sha256: {}", payloadHash);
    headers = curl_slist_append(headers, hashHeader.c_str());
    const std::string rangeHeader = fmt::format("Range: {}", range);
    if (!range.empty()) {
        headers = curl_slist_append(headers, rangeHeader.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    reply.rc = curl_easy_perform(curl);
    if (reply.rc != CURLE_OK) {
        // The error buffer holds the more specific message, but libcurl does not fill it for every
        // error.
        reply.curlError = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(reply.rc);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 0) {
        reply.status = static_cast<int>(status);
    }
    // The handle refers to the list without owning it, so it is detached before the list is freed;
    // a pooled handle would otherwise keep a dangling pointer.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    // A handle whose transfer was cut off may hold a connection in an unknown state; it is dropped.
    if (reply.rc == CURLE_OK) {
        give(std::move(handle));
    }
    return reply;
}

std::optional<utils::Error> S3Client::PutObject(std::string_view key, const S3Payload& payload) {
    Reply reply = perform("PUT", key, {}, &payload);
    if (!reply.Ok()) {
        return reply.Failure();
    }
    return std::nullopt;
}

// Returns the object's size in bytes, or -1 when the store sent no usable Content-Length. A
// missing object is a kNotFound error.
utils::Result<int64_t> S3Client::HeadObject(std::string_view key) {
    Reply reply = perform("HEAD", key, {}, nullptr);
    if (!reply.Ok()) {
        return reply.Failure();
    }
    return reply.length;
}

// A 404 counts as success, so deleting the same key again does no harm. The check on rc makes sure
// that the 404 came from a complete answer.
std::optional<utils::Error> S3Client::DeleteObject(std::string_view key) {
    Reply reply = perform("DELETE", key, {}, nullptr);
    if (!reply.Ok() && !(reply.rc == CURLE_OK && reply.status == 404)) {
        return reply.Failure();
    }
    return std::nullopt;
}

std::optional<utils::Error> S3Client::GetObject(
    std::string_view key, int64_t offset, int64_t length,
    const std::function<bool(const S3ReadHead&)>& onHead,
    const std::function<bool(const char*, size_t)>& onData) {
    // Range ends are inclusive: offset 100 and length 50 give "bytes=100-149". A negative length
    // asks for the whole object, and the offset then plays no part.
    const std::string range =
        length >= 0 ? fmt::format("bytes={}-{}", offset, offset + length - 1) : std::string();
    Reply reply = perform("GET", key, {}, nullptr, {}, &onHead, &onData, range);
    if (!reply.Ok()) {
        return reply.Failure();
    }
    return std::nullopt;
}

utils::Result<std::string> S3Client::CreateMultipartUpload(std::string_view key) {
    // The "=" is written although the parameter has no value, because the canonical query that
    // SigV4 signs has that form.
    Reply reply = perform("POST", key, "uploads=", nullptr);
    if (!reply.Ok()) {
        return reply.Failure();
    }
    auto id = s3::XmlText(reply.body, "UploadId");
    // Without an id no part could be uploaded, so a successful status alone is not enough.
    if (!id || id->empty()) {
        return utils::Error{"S3 answered no upload id"};
    }
    return *id;
}

// Returns the ETag exactly as the header had it, quotes included, in the form
// CompleteMultipartUpload takes in S3Part. It is empty if the store sent none.
utils::Result<std::string> S3Client::UploadPart(std::string_view key, std::string_view uploadId,
                                                int64_t partNumber, const S3Payload& payload) {
    // libcurl signs the query as given: its keys must already be in order.
    const std::string query =
        fmt::format("partNumber={}&uploadId={}", partNumber, s3::EncodeQueryValue(uploadId));
    Reply reply = perform("PUT", key, query, &payload);
    if (!reply.Ok()) {
        return reply.Failure();
    }
    return reply.etag;
}

// Reads the listing page by page. S3 lists the parts numbered above the marker, so the first
// request uses 0 and later ones the marker the previous page returned. A page that fails discards
// what was collected and returns the error.
utils::Result<std::vector<S3Part>> S3Client::ListParts(std::string_view key,
                                                       std::string_view uploadId) {
    std::vector<S3Part> parts;
    int64_t marker = 0;
    for (;;) {
        const std::string query = fmt::format("part-number-marker={}&uploadId={}", marker,
                                              s3::EncodeQueryValue(uploadId));
        Reply reply = perform("GET", key, query, nullptr);
        if (!reply.Ok()) {
            return reply.Failure();
        }
        // The blocks are views into reply.body, which lives until the end of this round. Searching
        // within a block keeps each number, size and ETag with its own part.
        for (const std::string_view block : s3::XmlBlocks(reply.body, "Part")) {
            S3Part part;
            const std::string number = s3::XmlText(block, "PartNumber").value_or("0");
            const std::string size = s3::XmlText(block, "Size").value_or("0");
            std::from_chars(number.data(), number.data() + number.size(), part.number);
            std::from_chars(size.data(), size.data() + size.size(), part.size);
            part.etag = s3::XmlText(block, "ETag").value_or("");
            parts.push_back(std::move(part));
        }
        if (s3::XmlText(reply.body, "IsTruncated").value_or("false") != "true") {
            break;
        }
        const std::string next = s3::XmlText(reply.body, "NextPartNumberMarker").value_or("");
        // Stays 0 when the marker is missing or not a number, which the check below treats as a
        // listing that has ended.
        int64_t nextMarker = 0;
        std::from_chars(next.data(), next.data() + next.size(), nextMarker);
        if (nextMarker <= marker) {
            break;  // a listing that does not move on would loop forever
        }
        marker = nextMarker;
    }
    // Callers get ascending part numbers whatever order the store answered in.
    std::sort(parts.begin(), parts.end(),
              [](const S3Part& a, const S3Part& b) { return a.number < b.number; });
    return parts;
}

// Joins the uploaded parts into the object. The parts go into the request in the order given, so
// they must be sorted by number beforehand.
std::optional<utils::Error> S3Client::CompleteMultipartUpload(std::string_view key,
                                                              std::string_view uploadId,
                                                              const std::vector<S3Part>& parts) {
    const std::string query = "uploadId=" + s3::EncodeQueryValue(uploadId);
    Reply reply = perform("POST", key, query, nullptr, s3::CompleteBody(parts));
    // The store may answer 200 and still report a failure in the body.
    if (!reply.Ok() || reply.body.find("<Error>") != std::string::npos) {
        return reply.Failure();
    }
    return std::nullopt;
}

// As with DeleteObject, a 404 is success: an upload that is already gone needs no cleaning up, so
// the call can be repeated.
std::optional<utils::Error> S3Client::AbortMultipartUpload(std::string_view key,
                                                           std::string_view uploadId) {
    const std::string query = "uploadId=" + s3::EncodeQueryValue(uploadId);
    Reply reply = perform("DELETE", key, query, nullptr);
    if (!reply.Ok() && !(reply.rc == CURLE_OK && reply.status == 404)) {
        return reply.Failure();
    }
    return std::nullopt;
}

}  // namespace storage
