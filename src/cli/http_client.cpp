/*
 * Runs HTTP requests over one libcurl handle and turns each outcome into a Reply or a thrown
 * Failure. A request method makes an Exchange on its stack, passes it to prepare, adds its own
 * body or range options and then calls perform; the order matters, since prepare resets the
 * handle. During perform, libcurl calls back into the functions here, which fill the Exchange or
 * read files through it. A callback can only stop the transfer, so it leaves the reason in the
 * Exchange for perform to report. Requests share the handle and so must run one at a time.
 */
#include "cli/http_client.hpp"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <unistd.h>

#include "cli/background_digest.hpp"
#include "cli/failure.hpp"
#include "cli/progress.hpp"

namespace cli {
namespace {

// A reply held in memory is a JSON envelope or a text share; a server that sends more than this
// in one is not one to believe.
constexpr size_t kMaxReplyBytes = 64 << 20;

// A file's bytes from `offset`, `length` of them, read as libcurl sends the part.
struct PartSource {
    int fd = -1;
    int64_t offset = 0;
    int64_t length = 0;
    // Counts from the start of the part, not of the file; seekPart sets it back when libcurl has
    // to send the part again.
    int64_t sent = 0;
    ~PartSource() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Gives libcurl the next piece of a part. The file may go on past the part, so the piece is cut at
// the part's end: with length 100 and sent 90, a 16384-byte buffer gets 10 bytes, and the next
// call returns 0, which ends the part.
size_t readPart(char* buffer, size_t size, size_t count, void* arg) {
    auto& part = *static_cast<PartSource*>(arg);
    const int64_t want =
        std::min<int64_t>(static_cast<int64_t>(size * count), part.length - part.sent);
    if (want <= 0) {
        return 0;
    }
    // pread takes its position from the part and leaves the descriptor's own alone, so seeking is
    // no more than setting `sent`.
    const ssize_t got =
        ::pread(part.fd, buffer, static_cast<size_t>(want), part.offset + part.sent);
    if (got <= 0) {
        return CURL_READFUNC_ABORT;  // the file shrank or cannot be read: the request fails
    }
    part.sent += got;
    return static_cast<size_t>(got);
}

// Lets libcurl rewind a part when it must repeat a request, for example after a kept connection
// turns out to be closed. Offsets count within the part, and one equal to its length is allowed:
// the next read then reports the end.
int seekPart(void* arg, curl_off_t offset, int origin) {
    auto& part = *static_cast<PartSource*>(arg);
    if (origin != SEEK_SET || offset < 0 || offset > part.length) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    part.sent = offset;
    return CURL_SEEKFUNC_OK;
}

std::string lower(std::string text) {
    for (char& c : text) {
        // tolower is undefined for negative values other than EOF, so a char goes through unsigned
        // char first.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

// The lookup is exact, so the name must be given in lower case, as onHeader stores it. A missing
// header and one with an empty value both come back as an empty string.
std::string Reply::Header(const std::string& lowerName) const {
    const auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

// Libcurl holds the address of this object and of several members while the request runs, so it
// must stay in place until perform returns. The request methods keep it as a local for that
// reason.
struct HttpClient::Exchange {
    CURL* curl = nullptr;
    Reply reply;
    curl_slist* headers = nullptr;
    curl_mime* mime = nullptr;
    // Held by pointer because libcurl keeps each source's address, which must not change as the
    // vector grows.
    std::vector<std::unique_ptr<PartSource>> parts;
    // CURLOPT_POSTFIELDS does not copy its data, so the body lives here until the transfer is
    // over.
    std::string postBody;
    int fd = -1;           // a download's file
    int64_t offset = 0;    // where in the file the asked-for range starts
    bool started = false;  // the first bytes of the body have been seen
    bool badRange = false;
    // Body bytes written to fd by this request; what the file held before `offset` is not counted.
    int64_t written = 0;
    int64_t limitRate = 0;  // bytes a second the download is held to; 0: none
    std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
    // Saved where the write fails, since errno may have changed by the time perform builds its
    // message.
    int writeErrno = 0;
    bool replyTooLarge = false;
    Progress* progress = nullptr;
    BackgroundDigest* digest = nullptr;
    // Starts zeroed, which lets perform see whether libcurl left a text of its own.
    char error[CURL_ERROR_SIZE] = {};

    // The mime structure goes first and the parts it points into after it, as members are
    // destroyed once this body has run. The fd of a download is the caller's and is not closed.
    ~Exchange() {
        curl_slist_free_all(headers);
        curl_mime_free(mime);
    }
};

namespace {

// Takes each block of a reply body. With a file set, a 200 or 206 goes to the file; any other
// status, and any request without a file, is gathered in reply.body. Returning 0 for a block that
// has bytes makes libcurl end with CURLE_WRITE_ERROR, and perform then reads the flags set here to
// tell why.
size_t onBody(char* data, size_t size, size_t count, void* arg) {
    auto& ex = *static_cast<HttpClient::Exchange*>(arg);
    const size_t length = size * count;
    if (ex.fd >= 0) {
        long status = 0;
        curl_easy_getinfo(ex.curl, CURLINFO_RESPONSE_CODE, &status);
        // The status and range are checked once, before the first byte is written, so a wrong
        // range leaves the file as it was.
        if ((status == 200 || status == 206) && !ex.started) {
            ex.started = true;
            if (status == 200 && ex.offset > 0) {
                // The whole file came instead of the rest: it is written from the start.
                if (::ftruncate(ex.fd, 0) != 0 || ::lseek(ex.fd, 0, SEEK_SET) != 0) {
                    ex.writeErrno = errno;
                    return 0;
                }
                // The digest has to match the file, which has just been emptied.
                if (ex.digest != nullptr) {
                    ex.digest->Restart();
                }
            }
            // The closing dash makes the whole number match: for offset 100, "bytes 100-" does not
            // accept "bytes 1000-1999/2000". A 206 without the header is refused as well.
            if (status == 206 && !ex.reply.Header("content-range")
                                      .starts_with("bytes " + std::to_string(ex.offset) + "-")) {
                ex.badRange = true;  // another range than the one asked for
                return 0;
            }
        }
        if (status == 200 || status == 206) {
            // write may take less than it is given, so the rest is offered again; an interrupted
            // call is simply repeated.
            for (size_t done = 0; done < length;) {
                const ssize_t n = ::write(ex.fd, data + done, length - done);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    ex.writeErrno = errno;
                    return 0;
                }
                done += static_cast<size_t>(n);
            }
            // Count and digest move on only after the whole block has been written.
            ex.written += static_cast<int64_t>(length);
            if (ex.digest != nullptr) {
                ex.digest->Update(data, length);
            }
            if (ex.limitRate > 0) {
                // Each block waits until the rate allows it, which holds libcurl's reading too.
                const auto due =
                    ex.begun + std::chrono::microseconds(ex.written * 1000000 / ex.limitRate);
                // The due time comes from the total so far, not from this block, so a slow spell
                // is made up later. At a limit of 1000000, with 500000 bytes written, it is 500000
                // microseconds after `begun`; a time already past does not wait.
                std::this_thread::sleep_until(due);
            }
            return length;
        }
    }
    // Checked before the append, so the body never grows past the limit; exactly 64 MiB still
    // fits.
    if (ex.reply.body.size() + length > kMaxReplyBytes) {
        ex.replyTooLarge = true;
        return 0;
    }
    ex.reply.body.append(data, length);
    return length;
}

// Called by libcurl once for each header line, the status line included. "Content-Range: bytes
// 0-9/10" with its line end is stored as "content-range" with the value "bytes 0-9/10". The split
// is at the first colon, so a value may hold more of them; the blank line that ends the headers
// has none and is passed over.
size_t onHeader(char* data, size_t size, size_t count, void* arg) {
    auto& ex = *static_cast<HttpClient::Exchange*>(arg);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        ex.reply.headers.clear();  // a new reply (after a 100 Continue, say)
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        while (!value.empty() &&
               (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
            value.remove_suffix(1);
        }
        // A header that comes twice keeps its last value.
        ex.reply.headers[lower(std::string(line.substr(0, colon)))] = std::string(value);
    }
    // The full size must be returned even for ignored lines, or libcurl fails the transfer.
    return size * count;
}

int onProgress(void* arg, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    // The two directions are added so that one display serves uploads and downloads alike.
    static_cast<Progress*>(arg)->Show(downloaded + uploaded);
    // Anything but 0 would abort the transfer, and perform would report that as a file that could
    // not be read.
    return 0;
}

}  // namespace

// A throw here means the destructor does not run, which is fine as there is no handle to free yet.
HttpClient::HttpClient(Connection connection)
    : connection_(std::move(connection)), curl_(curl_easy_init()) {
    if (curl_ == nullptr) {
        throw Failure(kExitFailed, "libcurl could not start");
    }
}

HttpClient::~HttpClient() {
    // This also closes the connections the handle kept open between requests.
    curl_easy_cleanup(curl_);
}

// Sets what all requests have in common and ties the callbacks to `ex`. It must come before a
// method's own options, which the reset would wipe.
void HttpClient::prepare(Exchange& ex, const std::string& target, const Fields& headers) {
    // A reset keeps the open connection, so a run of chunks goes over one.
    curl_easy_reset(curl_);
    ex.curl = curl_;
    const std::string url = connection_.server + target;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // Other schemes libcurl may know, such as file or ftp, are refused.
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, "quillet");
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, ex.error);
    // Keeps libcurl from using signals for its timeouts, which does not go well with threads.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, 30L);
    // A connection on which nothing moves for a minute is taken as lost.
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Together with the limit above: under 1 byte a second for 60 seconds ends in
    // CURLE_OPERATION_TIMEDOUT, which perform reports as an unreachable server.
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 asks for a certificate that names the host; the option above checks the chain it was
    // signed by.
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!connection_.cacert.empty()) {
        curl_easy_setopt(curl_, CURLOPT_CAINFO, connection_.cacert.c_str());
    }
    // Downloads are paced by their writer (onBody): Debian 12's libcurl lets a download run past
    // CURLOPT_MAX_RECV_SPEED_LARGE, while it holds uploads to their limit.
    if (connection_.limitRate > 0) {
        curl_easy_setopt(curl_, CURLOPT_MAX_SEND_SPEED_LARGE,
                         static_cast<curl_off_t>(connection_.limitRate));
    }
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &ex);
    // The body follows at once: waiting for 100 Continue costs a round trip per chunk.
    ex.headers = curl_slist_append(ex.headers, "Expect:");
    // A field with an empty value is not sent: libcurl takes a header with nothing after its colon
    // as one to leave out, the rule that "Expect:" above relies on.
    for (const auto& [name, value] : headers) {
        std::string line = name;
        line += ": ";
        line += value;
        ex.headers = curl_slist_append(ex.headers, line.c_str());
    }
    // Libcurl uses the list without copying it, so it stays in `ex` and is freed with it.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, ex.headers);
}

// Runs the prepared request and sorts libcurl's result codes into exit codes: network, bad reply
// or local file. An HTTP error status is no failure here; a 404 comes back as a Reply for the
// caller to judge.
Reply HttpClient::perform(Exchange& ex) {
    if (ex.progress != nullptr) {
        // Libcurl leaves the progress callback off until this is set to 0.
        curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, ex.progress);
    }
    const CURLcode rc = curl_easy_perform(curl_);
    // The buffer's text is more exact than the code's general one, but libcurl does not fill it
    // for every error.
    const std::string detail = ex.error[0] != '\0' ? ex.error : curl_easy_strerror(rc);
    switch (rc) {
        case CURLE_OK:
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
            throw Failure(kExitNetwork,
                          "server unreachable: " + connection_.server + " (" + detail + ")");
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            throw Failure(kExitNetwork, "TLS failure with " + connection_.server + ": " + detail);
        case CURLE_WRITE_ERROR:
            // The flags are asked first, because writeErrno has a meaning only when the file
            // itself failed.
            if (ex.replyTooLarge) {
                throw Failure(kExitBadReply, "the server's reply is far too long to be a reply");
            }
            if (ex.badRange) {
                throw Failure(kExitBadReply,
                              "the server sent another part of the file than the "
                              "one asked for");
            }
            throw Failure(kExitLocalFile, std::string("cannot write the download: ") +
                                              std::strerror(ex.writeErrno));
        // CURL_READFUNC_ABORT from readPart arrives as CURLE_ABORTED_BY_CALLBACK.
        case CURLE_READ_ERROR:
        case CURLE_ABORTED_BY_CALLBACK:
            throw Failure(kExitLocalFile, "a file being sent could not be read (did it change?)");
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
            throw Failure(kExitBadReply,
                          "the server stopped in the middle of its reply (" + detail + ")");
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
            throw Failure(kExitBadReply, "the server's reply is not HTTP (" + detail + ")");
        default:
            throw Failure(kExitNetwork, "request to " + connection_.server + " failed: " + detail);
    }
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &ex.reply.status);
    // A member is not moved by a plain return, and the body may be large; ex.reply is not to be
    // used after this.
    return std::move(ex.reply);
}

Reply HttpClient::Get(const std::string& target, const Fields& headers) {
    Exchange ex;
    prepare(ex, target, headers);
    return perform(ex);
}

// Sends the fields as a URL-encoded form. Values are escaped but names go in as given, so they
// must need no escaping: code "a b" and x "1&2" become "code=a%20b&x=1%262". Libcurl adds the
// form's Content-Type by itself.
Reply HttpClient::PostForm(const std::string& target, const Fields& fields, const Fields& headers) {
    Exchange ex;
    prepare(ex, target, headers);
    for (const auto& [name, value] : fields) {
        char* escaped = curl_easy_escape(curl_, value.data(), static_cast<int>(value.size()));
        if (!ex.postBody.empty()) {
            ex.postBody += '&';
        }
        ex.postBody += name + "=" + escaped;
        curl_free(escaped);
    }
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(ex.postBody.size()));
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, ex.postBody.c_str());
    return perform(ex);
}

Reply HttpClient::PostJson(const std::string& target, const utils::Json& body,
                           const Fields& headers) {
    Fields all = headers;
    // Without this, libcurl would label the body as a URL-encoded form.
    all.emplace_back("Content-Type", "application/json");
    Exchange ex;
    prepare(ex, target, all);
    ex.postBody = body.dump();
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(ex.postBody.size()));
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, ex.postBody.c_str());
    return perform(ex);
}

Reply HttpClient::Send(const std::string& method, const std::string& target,
                       const utils::Json* body, const Fields& headers) {
    Fields all = headers;
    if (body != nullptr) {
        all.emplace_back("Content-Type", "application/json");
    }
    Exchange ex;
    prepare(ex, target, all);
    // This changes only the method's name on the wire. Whether a body is sent still depends on the
    // POST options below, so DELETE without one runs as a GET does.
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (body != nullptr) {
        ex.postBody = body->dump();
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(ex.postBody.size()));
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, ex.postBody.c_str());
    }
    return perform(ex);
}

// Builds the form with plain fields first and file parts after them. Every file is opened before
// perform, so one that cannot be opened throws before anything is sent, and the Exchange closes
// those already open.
Reply HttpClient::PostMultipart(const std::string& target, const Fields& fields,
                                const std::vector<FilePart>& files, Progress* progress,
                                const Fields& headers) {
    Exchange ex;
    prepare(ex, target, headers);
    ex.progress = progress;
    ex.mime = curl_mime_init(curl_);
    for (const auto& [name, value] : fields) {
        curl_mimepart* part = curl_mime_addpart(ex.mime);
        curl_mime_name(part, name.c_str());
        // Libcurl copies the value, and the explicit size lets it hold zero bytes.
        curl_mime_data(part, value.data(), value.size());
    }
    for (const FilePart& file : files) {
        auto source = std::make_unique<PartSource>();
        source->fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (source->fd < 0) {
            throw Failure(kExitLocalFile,
                          "cannot read " + file.path.string() + ": " + std::strerror(errno));
        }
        source->offset = file.offset;
        source->length = file.length;
        curl_mimepart* part = curl_mime_addpart(ex.mime);
        curl_mime_name(part, file.field.c_str());
        // The name the server sees is the one given in the part, not the local path.
        curl_mime_filename(part, file.filename.c_str());
        curl_mime_type(part, "application/octet-stream");
        // Giving the length beforehand lets libcurl announce the size of the whole request. The
        // free callback is null because ex.parts owns the source; the pointer stays good when the
        // unique_ptr is moved there.
        curl_mime_data_cb(part, file.length, readPart, seekPart, nullptr, source.get());
        ex.parts.push_back(std::move(source));
    }
    curl_easy_setopt(curl_, CURLOPT_MIMEPOST, ex.mime);
    return perform(ex);
}

// The bytes go to fd's current position, so the caller must have it at `offset` before the call.
// The descriptor stays open afterwards and remains the caller's.
Reply HttpClient::Download(const std::string& target, const Fields& headers, int fd, int64_t offset,
                           Progress* progress, int64_t& written, BackgroundDigest* digest) {
    Exchange ex;
    prepare(ex, target, headers);
    ex.fd = fd;
    ex.digest = digest;
    ex.offset = offset;
    ex.limitRate = connection_.limitRate;
    // Larger receive blocks mean fewer writes to the file: libcurl's default is 16 KiB.
    curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, 512L * 1024);
    ex.progress = progress;
    if (offset > 0) {
        // An open-ended range: offset 1048576 gives "1048576-", from that byte to the end. Libcurl
        // copies the string, so it need not outlive this block.
        const std::string range = std::to_string(offset) + "-";
        curl_easy_setopt(curl_, CURLOPT_RANGE, range.c_str());
    }
    Reply reply;
    // `written` is set on both ways out, so a caller that catches the failure still learns how
    // much was added.
    try {
        reply = perform(ex);
    } catch (const Failure&) {
        written = ex.written;  // what arrived before the failure stays in the file
        throw;
    }
    written = ex.written;
    return reply;
}

}  // namespace cli
