/*
 * Turns a path on disk into an HTTP reply: a file's bytes, a folder's index page or listing, a
 * redirect, a 304 or a short error text. ServeStatic stats the path and hands it to serveFolder or
 * serveFile; ServeStaticEncoded first looks for a fresh compressed copy and otherwise falls back
 * to ServeStatic. When a failed system call ends a request, its errno goes to errorReply, so it
 * must be read before another call can overwrite it. The content type comes from the file's name,
 * or from its first bytes when the name tells nothing.
 */
#include "http/static_files.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "utils/content_types.hpp"
#include "utils/messages.hpp"
#include "utils/text.hpp"

namespace http {

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

bool startsWith(std::string_view s, std::string_view prefix) {
    // substr clamps to the length of s, so a shorter s simply compares unequal.
    return s.substr(0, prefix.size()) == prefix;
}

// Only s is folded to upper case, so prefix must be given in capitals or it can never match.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

// An HTML tag start counts only when followed by a space or ">", so "<Bogus" is not "<B".
bool htmlTagAt(std::string_view s, std::string_view tag) {
    return startsWithNoCase(s, tag) && s.size() > tag.size() &&
           (s[tag.size()] == ' ' || s[tag.size()] == '>');
}

bool isBinaryByte(unsigned char c) {
    // Tab, LF, FF, CR and ESC (0x1B) are left out because plain text may hold them; bytes from
    // 0x80 up pass too, so UTF-8 counts as text.
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Percent-encodes everything but unreserved characters and "/", so a name is one relative link (a
// ":" is encoded too, so "a:b" cannot read as a scheme).
std::string escapeHref(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that c >> 4 stays within 0 to 15 as an index into kHex: ":" is 0x3A and becomes
    // "%3A".
    for (const unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

Response errorReply(int err) {
    namespace msg = utils::msg;
    // ENOTDIR means a parent in the path is a plain file, which to the client is just as absent as
    // a missing name.
    if (err == ENOENT || err == ENOTDIR) {
        return Text(kStatusNotFound, msg::kNotFoundPage);
    }
    if (err == EACCES || err == EPERM) {
        return Text(kStatusForbidden, msg::kStaticForbidden);
    }
    return Text(kStatusInternalError, msg::kStaticServerError);
}

// A redirect relative to the request's own path, keeping its query.
Response localRedirect(const Request& req, std::string location) {
    if (!req.rawQuery.empty()) {
        location += "?" + req.rawQuery;
    }
    return Redirect(kStatusMovedPermanently, location);
}

// True when the client's copy, dated by If-Modified-Since, is as new as the entry.
bool notModified(const Request& req, int64_t modifiedSeconds) {
    if (req.method != "GET" && req.method != "HEAD") {
        return false;
    }
    // A validator of another kind takes precedence; we have none to compare.
    if (!req.Header("If-None-Match").empty()) {
        return false;
    }
    const auto since = ParseHttpDate(req.Header("If-Modified-Since"));
    // Both sides are whole seconds, since an HTTP date carries no fraction. A missing or
    // unreadable date parses to nullopt and the entry is sent in full.
    return since && modifiedSeconds <= *since;
}

Response notModifiedReply(int64_t modifiedSeconds) {
    Response r = Empty(kStatusNotModified);
    r.SetHeader("Last-Modified", FormatHttpDate(modifiedSeconds));
    return r;
}

// `type` names the content type when the file's own name does not tell it (a compressed copy).
Response serveFile(const Request& req, const std::filesystem::path& file,
                   std::string_view type = {}) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errorReply(errno);
    }
    struct stat st {};
    char head[512];
    ssize_t headSize = -1;
    int err = 0;
    if (::fstat(fd, &st) != 0) {
        err = errno;
    } else if (S_ISREG(st.st_mode)) {
        headSize = ::pread(fd, head, sizeof head, 0);
        if (headSize < 0) {
            err = errno;
        }
    } else {
        // Neither a file's bytes nor a listing can be sent for a folder or device here; errorReply
        // has no case for EISDIR, so it becomes a 500.
        err = EISDIR;
    }
    ::close(fd);
    // The error was saved in err because close() may change errno.
    if (err != 0) {
        return errorReply(err);
    }
    if (notModified(req, st.st_mtim.tv_sec)) {
        return notModifiedReply(st.st_mtim.tv_sec);
    }
    if (type.empty()) {
        type = utils::ContentTypeByExtension(file.filename().string());
    }
    // Sniffing is the last resort. The view assigned here points at a string constant, not into
    // head, so it may outlive the buffer.
    if (type.empty()) {
        type = DetectContentType(std::string_view(head, static_cast<size_t>(headSize)));
    }
    std::optional<Response> sent = SendFile(req, file, type);
    if (!sent) {
        return errorReply(errno);  // replaced or removed in between
    }
    return std::move(*sent);
}

Response serveFolder(const Request& req, const std::filesystem::path& folder,
                     const struct stat& st) {
    const std::filesystem::path index = folder / "index.html";
    struct stat indexSt {};
    // The index page is sent under the folder's own address. If it is missing or not a regular
    // file, the listing is built instead.
    if (::stat(index.c_str(), &indexSt) == 0 && S_ISREG(indexSt.st_mode)) {
        return serveFile(req, index);
    }
    // A folder's modification time moves when entries are added, removed or renamed, which is also
    // what changes the names in the listing.
    if (notModified(req, st.st_mtim.tv_sec)) {
        return notModifiedReply(st.st_mtim.tv_sec);
    }
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        // A separate error code, so an entry whose type cannot be read is listed as a file instead
        // of ending the loop through ec.
        std::error_code typeEc;
        names.push_back(it->path().filename().string() + (it->is_directory(typeEc) ? "/" : ""));
    }
    // A failed open or increment ends the loop as well, so ec is checked here and a partial
    // listing is never sent.
    if (ec) {
        return errorReply(ec.value());
    }
    // Directory order is unspecified; sorting gives a stable page. The order is by byte with the
    // final "/" included, so "a.txt" comes before "a/".
    std::sort(names.begin(), names.end());
    Response r = Text(kStatusOk, FolderListing(names), "text/html; charset=utf-8");
    r.SetHeader("Last-Modified", FormatHttpDate(st.st_mtim.tv_sec));
    return r;
}

}  // namespace

Response ServeStatic(const Request& req, const std::filesystem::path& onDisk) {
    constexpr std::string_view kIndexPage = "/index.html";
    // Decided from the request path alone, before the disk is touched. "./" resolves to the folder
    // holding the page, so "/docs/index.html" leads to "/docs/".
    if (req.path.ends_with(kIndexPage)) {
        return localRedirect(req, "./");
    }
    struct stat st {};
    if (::stat(onDisk.c_str(), &st) != 0) {
        return errorReply(errno);
    }
    if (S_ISDIR(st.st_mode)) {
        // Without the final "/", a browser would resolve the listing's relative links against the
        // parent folder. For "/docs" the base is "docs", and the location "docs/" resolves to
        // "/docs/".
        if (!req.path.ends_with('/')) {
            const std::string_view base =
                std::string_view(req.path).substr(req.path.rfind('/') + 1);
            return localRedirect(req, escapeHref(base) + "/");
        }
        return serveFolder(req, onDisk, st);
    }
    return serveFile(req, onDisk);
}

namespace {

// The q-value a coding is given in an Accept-Encoding value; -1 when it is not named.
double qualityOf(std::string_view acceptEncoding, std::string_view coding) {
    // For "gzip;q=0.5, br" this gives 0.5 for gzip, 1 for br and -1 for anything else. If a coding
    // is named twice, the later entry wins.
    double found = -1;
    for (std::string_view rest = acceptEncoding; !rest.empty();) {
        const size_t comma = rest.find(',');
        std::string_view item = utils::TrimSpaces(rest.substr(0, comma));
        // Must advance before the continue below, or an entry for another coding would be read
        // forever.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const size_t semi = item.find(';');
        const std::string_view name = utils::TrimSpaces(item.substr(0, semi));
        if (!utils::EqualsIgnoreCase(name, coding)) {
            continue;
        }
        found = 1;
        if (semi != std::string_view::npos) {
            const std::string_view param = utils::TrimSpaces(item.substr(semi + 1));
            if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
                const char* end = param.data() + param.size();
                if (std::from_chars(param.data() + 2, end, found).ec != std::errc()) {
                    found = 0;  // an unreadable weight refuses rather than guesses
                }
            }
        }
    }
    return found;
}

// True when `copy` is a regular file changed no earlier than the file it was made from.
bool freshCopy(const std::filesystem::path& copy, const struct stat& original) {
    struct stat st {};
    if (::stat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    const timespec& a = st.st_mtim;
    const timespec& b = original.st_mtim;
    // Nanoseconds break a tie in seconds. Equal times count as fresh, so a copy stamped with the
    // original's own time is accepted.
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

}  // namespace

std::string_view PickEncoding(std::string_view acceptEncoding, bool brOffered, bool gzipOffered) {
    // The weight of "*" stands in for a coding that is not named. For "gzip, *;q=0.5" with both
    // offered, br gets 0.5 and gzip 1, so gzip is picked; for "br;q=0, *" br stays refused.
    const double any = qualityOf(acceptEncoding, "*");
    const auto quality = [&](std::string_view coding, bool offered) {
        if (!offered) {
            return 0.0;
        }
        const double q = qualityOf(acceptEncoding, coding);
        return q >= 0 ? q : std::max(any, 0.0);
    };
    const double br = quality("br", brOffered);
    const double gzip = quality("gzip", gzipOffered);
    // The test against 0 matters: with both refused, 0 >= 0 would otherwise choose br.
    if (br > 0 && br >= gzip) {
        return "br";
    }
    return gzip > 0 ? "gzip" : "";
}

Response ServeStaticEncoded(const Request& req, const std::filesystem::path& onDisk) {
    struct stat st {};
    // Taken from the original's name, because the copy's ends in ".br" or ".gz" and its bytes
    // would be sniffed as compressed data. A file whose name gives no type is therefore sent
    // plain.
    const std::string_view type = utils::ContentTypeByExtension(onDisk.filename().string());
    if (req.Header("Range").empty() && !type.empty() && ::stat(onDisk.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
        auto copyOf = [&](std::string_view ext) {
            std::filesystem::path copy = onDisk;
            // Appends to the name itself, giving "app.js.br"; the "/" operator would make a child
            // path.
            copy += std::string(ext);
            return copy;
        };
        const std::string_view coding =
            PickEncoding(req.Header("Accept-Encoding"), freshCopy(copyOf(".br"), st),
                         freshCopy(copyOf(".gz"), st));
        if (!coding.empty()) {
            Response r = serveFile(req, copyOf(coding == "br" ? ".br" : ".gz"), type);
            // A 304 or an error reply carries no compressed bytes, so it must not claim an
            // encoding.
            if (r.status == kStatusOk) {
                r.SetHeader("Content-Encoding", coding);
            }
            r.SetHeader("Vary", "Accept-Encoding");
            return r;
        }
    }
    Response r = ServeStatic(req, onDisk);
    r.SetHeader("Vary", "Accept-Encoding");
    return r;
}

std::string_view DetectContentType(std::string_view head) {
    head = head.substr(0, 512);

    std::string_view trimmed = head;
    while (!trimmed.empty() && std::strchr("\t\n\x0c\r ", trimmed.front()) != nullptr) {
        trimmed.remove_prefix(1);
    }
    // In capitals, as startsWithNoCase needs. "<B" does not cover "<BODY" or "<BR", because
    // htmlTagAt wants a space or ">" right after the tag.
    static constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML",
                                                     "<HTML",
                                                     "<HEAD",
                                                     "<SCRIPT",
                                                     "<IFRAME",
                                                     "<H1",
                                                     "<DIV",
                                                     "<FONT",
                                                     "<TABLE",
                                                     "<A",
                                                     "<STYLE",
                                                     "<TITLE",
                                                     "<B",
                                                     "<BODY",
                                                     "<BR",
                                                     "<P",
                                                     "<!--"};
    for (const std::string_view tag : kHtmlTags) {
        if (htmlTagAt(trimmed, tag)) {
            return kHtml;
        }
    }
    if (startsWith(trimmed, "<?xml")) {
        return "text/xml; charset=utf-8";
    }

    struct Signature {
        std::string_view magic;
        std::string_view type;
    };
    using namespace std::string_view_literals;
    // The sv suffix keeps NUL bytes: from a plain literal, a signature starting with \x00 would
    // become an empty view and match every file. These are compared with head, not trimmed, since
    // a signature counts only at the very first byte.
    static constexpr Signature kSignatures[] = {
        {"%PDF-"sv, "application/pdf"},
        {"\xEF\xBB\xBF"sv, kText},
        {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
        {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
        {"\x89PNG\r\n\x1A\n"sv, "image/png"},
        {"\xFF\xD8\xFF"sv, "image/jpeg"},
        {"GIF87a"sv, "image/gif"},
        {"GIF89a"sv, "image/gif"},
        {"BM"sv, "image/bmp"},
        {"\x00\x00\x01\x00"sv, "image/x-icon"},
        {"\x00\x01\x00\x00"sv, "font/ttf"},
        {"OTTO"sv, "font/otf"},
        {"wOFF"sv, "font/woff"},
        {"wOF2"sv, "font/woff2"},
        {"\x1F\x8B\x08"sv, "application/x-gzip"},
        {"PK\x03\x04"sv, "application/zip"},
        {"\x00\x61\x73\x6D"sv, "application/wasm"},
        {"ID3"sv, "audio/mpeg"},
        {"OggS\x00"sv, "application/ogg"},
        {"\x1A\x45\xDF\xA3"sv, "video/webm"},
    };
    for (const Signature& sig : kSignatures) {
        if (startsWith(head, sig.magic)) {
            return sig.type;
        }
    }
    // A RIFF file has its tag in bytes 0 to 3, a size in 4 to 7 and its kind in 8 to 11, so 12
    // bytes are needed. Other kinds fall through to the checks below.
    if (startsWith(head, "RIFF") && head.size() >= 12) {
        const std::string_view kind = head.substr(8, 4);
        if (kind == "WEBP") {
            return "image/webp";
        }
        if (kind == "WAVE") {
            return "audio/wave";
        }
    }
    if (head.size() >= 12 && head.substr(4, 4) == "ftyp") {
        return "video/mp4";
    }
    // One binary byte settles it. An empty file has none and is reported as text.
    for (const char c : head) {
        if (isBinaryByte(static_cast<unsigned char>(c))) {
            return kBinary;
        }
    }
    return kText;
}

std::string FormatHttpDate(std::time_t t) {
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buf[64];
    // The day and month names follow the process's LC_TIME locale; HTTP needs the English ones of
    // the "C" locale.
    const size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return std::string(buf, n);
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
    // strptime needs a terminated string, which a view does not promise.
    const std::string s(text);
    // IMF-fixdate, then the two obsolete forms clients may still send.
    for (const char* format :
         {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        // Fresh for each format, so fields filled by a failed attempt do not leak into the next.
        std::tm tm{};
        const char* end = strptime(s.c_str(), format, &tm);
        // Text left over after the date makes the format fail. timegm reads the fields as UTC,
        // where mktime would apply the local time zone.
        if (end != nullptr && *end == '\0') {
            return timegm(&tm);
        }
    }
    return std::nullopt;
}

std::string FolderListing(const std::vector<std::string>& names) {
    std::string page =
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const std::string& name : names) {
        // Two layers of escaping: the name is first made a URL, then made fit for the attribute.
        // The final "/" survives, so "a&b/" links to "a%26b/" and opens the folder without a
        // redirect.
        page += "<a href=\"" + utils::EscapeHtml(escapeHref(name)) + "\">" +
                utils::EscapeHtml(name) + "</a>\n";
    }
    page += "</pre>\n";
    return page;
}

}  // namespace http
