#include "http/request.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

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

// Reads what is left of a body into `out`.
void readAll(BodySource* source, std::string& out) {
    if (source == nullptr) {
        return;
    }
    constexpr size_t kBlock = 64 * 1024;
    for (;;) {
        const size_t old = out.size();
        out.resize(old + kBlock);
        const size_t got = source->Read(out.data() + old, kBlock);
        out.resize(old + got);
        if (got == 0) {
            return;
        }
    }
}

// Serves a body that is already in memory.
class StringSource : public BodySource {
public:
    explicit StringSource(std::string_view data) : data_(data) {}
    size_t Read(char* out, size_t size) override {
        const size_t n = std::min(size, data_.size());
        std::copy_n(data_.data(), n, out);
        data_.remove_prefix(n);
        return n;
    }

private:
    std::string_view data_;
};

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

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

TempFile::~TempFile() {
    std::error_code ec;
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
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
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

std::string Request::Query(std::string_view name) const {
    if (!query_) {
        query_ = ParseQuery(rawQuery);
    }
    for (const auto& [k, v] : *query_) {
        if (k == name) {
            return v;
        }
    }
    return {};
}

bool Request::HasQuery(std::string_view name) const {
    if (!query_) {
        query_ = ParseQuery(rawQuery);
    }
    return std::any_of(query_->begin(), query_->end(), [&](const auto& kv) { return kv.first == name; });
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
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

const std::string& Request::Body() const {
    if (!bodyRead_ && !formRead_) {
        bodyRead_ = true;
        readAll(source_, body_);
    }
    return body_;
}

const Form& Request::ParseForm() const {
    if (formRead_) {
        return form_;
    }
    const std::string_view type = Header("Content-Type");
    const std::string boundary = MultipartBoundary(type);
    if (!boundary.empty()) {
        formRead_ = true;
        if (bodyRead_) {
            StringSource held(body_);
            ReadMultipart(held, boundary, tmpDir, form_);
        } else if (source_ != nullptr) {
            ReadMultipart(*source_, boundary, tmpDir, form_);
        }
        return form_;
    }
    if (EqualsIgnoreCase(mediaType(type), "application/x-www-form-urlencoded")) {
        const std::string& body = Body();
        formRead_ = true;
        form_.MarkForm();
        for (auto& [k, v] : ParseQuery(body)) {
            form_.AddField(std::move(k), std::move(v));
        }
    }
    formRead_ = true;
    return form_;
}

}  // namespace http
