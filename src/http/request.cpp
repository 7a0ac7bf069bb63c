/*
 * Implements the parts of a request that are worked out on demand, together with the decoding
 * helpers they share. Query parameters, a body that was spilled to a file, and the form are each
 * read on first use and then kept in the request. ParseForm builds on Body and passes it either to
 * the multipart parser or to ParseQuery, depending on the content type. The raw query, headers and
 * body must therefore be in place before the first read.
 */
#include "http/request.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include <fmt/format.h>

#include "http/multipart.hpp"

namespace http {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string_view mediaType(std::string_view contentType) {
    contentType = contentType.substr(0, contentType.find(';'));
    while (!contentType.empty() && contentType.back() == ' ') {
        contentType.remove_suffix(1);
    }
    return contentType;
}

}  // namespace

// The old fields are erased before `name` and `value` are copied, so neither view may point into
// this object's own fields. The new field goes to the end of the list, wherever the old one stood.
void Headers::Set(std::string_view name, std::string_view value) {
    std::erase_if(fields_, [&](const auto& field) { return EqualsIgnoreCase(field.first, name); });
    std::string clean;
    clean.reserve(value.size());
    for (char c : value) {
        if (c != '\r' && c != '\n' && c != '\0') {
            clean.push_back(c);
        }
    }
    fields_.emplace_back(std::string(name), std::move(clean));
}

// Only makes up a name, such as upload-4711-0.part, and creates nothing. The process id separates
// processes sharing a directory, and the atomic counter separates threads and calls within one.
std::filesystem::path NewTempPath(const std::filesystem::path& dir, std::string_view kind) {
    static std::atomic<uint64_t> counter{0};
    return dir / fmt::format("{}-{}-{}.part", kind, ::getpid(), counter.fetch_add(1));
}

TempFile::~TempFile() {
    std::error_code ec;
    // The error_code overload is used because a destructor must not throw.
    std::filesystem::remove(path_, ec);  // already moved into place is fine
}

std::string PercentDecode(std::string_view text, bool plusAsSpace) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && plusAsSpace) {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

Params ParseQuery(std::string_view text) {
    Params out;
    while (!text.empty()) {
        const size_t amp = text.find('&');
        const std::string_view pair = text.substr(0, amp);
        // `text` moves on before the pair is examined, so skipping an empty pair, as in
        // "a=1&&b=2", cannot loop for ever.
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        // Splitting happens before decoding, so an encoded "%26" or "%3D" ends up inside a name or
        // value instead of separating. Only the first "=" splits: "a=b=c" gives "a" and "b=c".
        const size_t eq = pair.find('=');
        if (eq == std::string_view::npos) {
            out.emplace_back(PercentDecode(pair, true), std::string());
        } else {
            out.emplace_back(PercentDecode(pair.substr(0, eq), true),
                             PercentDecode(pair.substr(eq + 1), true));
        }
    }
    return out;
}

std::string QueryForLog(std::string_view rawQuery) {
    std::string out;
    out.reserve(rawQuery.size());
    size_t begin = 0;
    // <= allows one last, empty pair after a trailing "&"; without one, `begin` ends up past the
    // size and stops the loop.
    while (begin <= rawQuery.size()) {
        const size_t amp = std::min(rawQuery.find('&', begin), rawQuery.size());
        const std::string_view pair = rawQuery.substr(begin, amp - begin);
        const size_t eq = pair.find('=');
        // The name is compared decoded but logged as received, so "k%65y=x" becomes
        // "k%65y=<redacted>".
        const std::string name = PercentDecode(pair.substr(0, eq), true);
        if (eq != std::string_view::npos && (name == "code" || name == "key")) {
            out.append(pair.substr(0, eq + 1)).append("<redacted>");
        } else {
            out.append(pair);
        }
        if (amp < rawQuery.size()) {
            out.push_back('&');
        }
        begin = amp + 1;
    }
    return out;
}

std::string Request::Query(std::string_view name) const {
    // Parsed once and shared with HasQuery; a later change to rawQuery is not seen.
    if (!query_) {
        query_ = ParseQuery(rawQuery);
    }
    for (const auto& [k, v] : *query_) {
        if (k == name) {
            return v;
        }
    }
    // An absent parameter and an empty one both give an empty string; HasQuery tells them apart.
    return {};
}

bool Request::HasQuery(std::string_view name) const {
    if (!query_) {
        query_ = ParseQuery(rawQuery);
    }
    return std::any_of(query_->begin(), query_->end(),
                       [&](const auto& kv) { return kv.first == name; });
}

std::string Request::Param(std::string_view name) const {
    for (const auto& [k, v] : params) {
        if (k == name) {
            return v;
        }
    }
    return {};
}

std::optional<int64_t> Request::ContentLength() const {
    const std::string_view text = Header("Content-Length");
    if (text.empty()) {
        return std::nullopt;
    }
    int64_t value = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed, so "12abc" is refused; a number too large for int64_t sets
    // `ec`.
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

const std::string& Request::Body() const {
    if (bodyFile_) {
        // A body that found no room in memory while it arrived; its size is bounded by the route's
        // ceiling.
        std::ifstream in(bodyFile_->Path(), std::ios::binary);
        body_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // Dropping the file marks the body as loaded, so later calls return body_ without reading
        // again.
        bodyFile_.reset();
    }
    return body_;
}

const Form& Request::ParseForm() const {
    if (formRead_) {
        return form_;
    }
    // Set before parsing, so a malformed body is not parsed again: later calls get the same empty
    // form.
    formRead_ = true;
    const std::string_view type = Header("Content-Type");
    if (const std::string boundary = MultipartBoundary(type); !boundary.empty()) {
        form_ = ParseMultipart(Body(), boundary, tmpDir).value_or(Form());
    } else if (EqualsIgnoreCase(mediaType(type), "application/x-www-form-urlencoded")) {
        form_.MarkForm();
        for (auto& [k, v] : ParseQuery(Body())) {
            form_.AddField(std::move(k), std::move(v));
        }
    }
    return form_;
}

}  // namespace http
