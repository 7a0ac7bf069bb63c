// What a handler sees of a request. A route's admission step sees the head only; the connection
// then receives the body, and the handler finds it here in full.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.hpp"
#include "utils/files.hpp"

namespace http {

// A temporary file that is removed when its last owner goes; renaming it away first is fine.
class TempFile {
public:
    explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A fresh path for a temporary file of this process in `dir`, named after what it holds.
std::filesystem::path NewTempPath(const std::filesystem::path& dir, std::string_view kind);
using utils::WriteAll;

struct FilePart {
    std::string field = {};
    std::string filename = {};  // last path element of the name the client sent
    std::string sentName = {};  // the name as sent, folders included (a dropped folder's files)
    std::string contentType = {};
    int64_t size = 0;
    std::string data = {};  // the content, when held in memory
    std::shared_ptr<TempFile> spill =
        {};                   // the content, when it was received into a temporary file
    std::string sha256 = {};  // lower-case hex digest, when computed while it streamed
    uint32_t crc32 = 0;       // of the content, computed while it streamed (a zip needs it)

    bool InMemory() const { return spill == nullptr; }
    std::filesystem::path path() const { return spill ? spill->Path() : std::filesystem::path(); }
};

class Form {
public:
    bool IsForm() const { return isForm_; }
    bool Has(std::string_view name) const { return find(name) != nullptr; }
    // Absent fields take the default; present ones keep their value, even when empty.
    std::string Get(std::string_view name, std::string_view fallback = {}) const {
        const std::string* v = find(name);
        return v ? *v : std::string(fallback);
    }
    const FilePart* File(std::string_view name) const {
        for (const FilePart& part : files_) {
            if (part.field == name) {
                return &part;
            }
        }
        return nullptr;
    }
    // Every file part of the field, in the order they came.
    std::vector<const FilePart*> Files(std::string_view name) const {
        std::vector<const FilePart*> parts;
        for (const FilePart& part : files_) {
            if (part.field == name) {
                parts.push_back(&part);
            }
        }
        return parts;
    }

    void MarkForm() { isForm_ = true; }
    void AddField(std::string name, std::string value) {
        fields_.emplace_back(std::move(name), std::move(value));
    }
    void AddFile(FilePart part) { files_.push_back(std::move(part)); }

private:
    const std::string* find(std::string_view name) const {
        for (const auto& [n, v] : fields_) {
            if (n == name) {
                return &v;
            }
        }
        return nullptr;
    }

    bool isForm_ = false;
    std::vector<std::pair<std::string, std::string>> fields_;
    std::vector<FilePart> files_;
};

using Params = std::vector<std::pair<std::string, std::string>>;

// Splits "a=1&b=x+y" into decoded pairs ("+" is a space); undecodable escapes are kept as written.
Params ParseQuery(std::string_view text);
std::string PercentDecode(std::string_view text, bool plusAsSpace);
// The query as the request log writes it: the values of `code` and `key` (a pickup code and a
// download key open a share to whoever reads them) replaced by "<redacted>", however the name is
// escaped.
std::string QueryForLog(std::string_view rawQuery);

class Request {
public:
    std::string method;
    std::string target;    // as sent: path and query, not decoded
    std::string path;      // decoded
    std::string rawQuery;  // after "?", not decoded
    Headers headers;
    std::string peer;  // the connection's remote address, no port
    // The client's address as the rate limiters count it, kept once worked out (by the handlers'
    // resolveIP): the admission step and the handler of one request both ask for it.
    mutable std::optional<std::string> clientKey;
    Params params;  // path parameters of the matched route
    std::filesystem::path tmpDir;

    std::string_view Header(std::string_view name) const { return headers.Get(name); }
    std::string Query(std::string_view name) const;
    bool HasQuery(std::string_view name) const;
    std::string Param(std::string_view name) const;
    std::optional<int64_t> ContentLength() const;

    // The body: held in memory, or read in from its temporary file on the first call.
    const std::string& Body() const;
    // The body as a form: the multipart form parsed while it arrived, or a URL-encoded (or
    // multipart) body parsed on the first call; an empty form for anything else.
    const Form& ParseForm() const;

    void SetBody(std::string body) { body_ = std::move(body); }
    void SetBodyFile(std::shared_ptr<TempFile> file) { bodyFile_ = std::move(file); }
    void SetForm(Form form) {
        form_ = std::move(form);
        formRead_ = true;
    }
    // Texts of errors met while handling, written at the end of the request's log line.
    void AddError(std::string text) const { errors_.push_back(std::move(text)); }
    const std::vector<std::string>& Errors() const { return errors_; }

private:
    mutable std::string body_;
    mutable std::shared_ptr<TempFile> bodyFile_;
    mutable bool formRead_ = false;
    mutable Form form_;
    mutable std::optional<Params> query_;
    mutable std::vector<std::string> errors_;
};

}  // namespace http
