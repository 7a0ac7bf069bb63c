#include "http/multipart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fmt/format.h>

namespace http {
namespace {

constexpr size_t kReadBlock = 256 * 1024;
constexpr size_t kMaxPartHeader = 16 * 1024;

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Finds `name=value` among the ";"-separated parameters of a header value; quotes are removed.
std::optional<std::string> headerParam(std::string_view value, std::string_view name) {
    size_t pos = value.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = value.substr(pos + 1);
        size_t end = 0;
        std::string_view key;
        const size_t eq = rest.find('=');
        const size_t semi = rest.find(';');
        if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
            pos = semi == std::string_view::npos ? semi : pos + 1 + semi;
            continue;
        }
        key = trim(rest.substr(0, eq));
        std::string_view after = rest.substr(eq + 1);
        while (!after.empty() && (after.front() == ' ' || after.front() == '\t')) {
            after.remove_prefix(1);
        }
        std::string parsed;
        if (!after.empty() && after.front() == '"') {
            size_t i = 1;
            for (; i < after.size() && after[i] != '"'; ++i) {
                if (after[i] == '\\' && i + 1 < after.size()) {
                    ++i;
                }
                parsed.push_back(after[i]);
            }
            end = (after.data() - rest.data()) + std::min(i + 1, after.size());
        } else {
            const size_t stop = after.find(';');
            parsed = std::string(trim(after.substr(0, stop)));
            end = (after.data() - rest.data()) + (stop == std::string_view::npos ? after.size() : stop);
        }
        if (lower(key) == name) {
            return parsed;
        }
        const size_t next = rest.find(';', end);
        pos = next == std::string_view::npos ? next : pos + 1 + next;
    }
    return std::nullopt;
}

// The last "/"-separated element of the name the client sent (trailing slashes ignored).
std::string baseName(std::string_view name) {
    while (name.size() > 1 && name.back() == '/') {
        name.remove_suffix(1);
    }
    const size_t slash = name.find_last_of('/');
    if (slash != std::string_view::npos && name.size() > 1) {
        name = name.substr(slash + 1);
    }
    return std::string(name);
}

std::filesystem::path newTempPath(const std::filesystem::path& dir) {
    static std::atomic<uint64_t> counter{0};
    return dir / fmt::format("upload-{}-{}.part", ::getpid(), counter.fetch_add(1));
}

class Reader {
public:
    Reader(BodySource& source) : source_(source) {}

    // Makes sure at least `n` bytes are buffered; false at the end of the body.
    bool Fill(size_t n) {
        while (buf_.size() - pos_ < n) {
            if (eof_) {
                return false;
            }
            compact();
            const size_t old = buf_.size();
            buf_.resize(old + kReadBlock);
            const size_t got = source_.Read(buf_.data() + old, kReadBlock);
            buf_.resize(old + got);
            if (got == 0) {
                eof_ = true;
            }
        }
        return true;
    }
    // Reads more, whatever is buffered; false at the end of the body.
    bool More() { return Fill(buf_.size() - pos_ + 1); }
    std::string_view View() const { return std::string_view(buf_).substr(pos_); }
    void Skip(size_t n) { pos_ += n; }
    // Discards the rest of the body.
    void Drain() {
        pos_ = buf_.size();
        while (More()) {
            pos_ = buf_.size();
        }
    }

private:
    void compact() {
        if (pos_ > 0) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
    }

    BodySource& source_;
    std::string buf_;
    size_t pos_ = 0;
    bool eof_ = false;
};

// Collects one part's content: in memory while the budget lasts, then in a temporary file.
class PartSink {
public:
    PartSink(FilePart& part, bool isFile, bool toDisk, const std::filesystem::path& tmpDir, size_t& budget)
        : part_(part), isFile_(isFile), toDisk_(isFile && toDisk), tmpDir_(tmpDir), budget_(budget) {}
    ~PartSink() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    bool Write(std::string_view data) {
        part_.size += static_cast<int64_t>(data.size());
        if (fd_ < 0 && !toDisk_ && data.size() <= budget_) {
            part_.data.append(data);
            budget_ -= data.size();
            return true;
        }
        if (!isFile_) {
            return false;  // a plain field larger than the whole memory budget
        }
        if (fd_ < 0 && !spill()) {
            return false;
        }
        return writeAll(data);
    }

    bool Finish() {
        if (fd_ >= 0) {
            const bool ok = ::close(fd_) == 0;
            fd_ = -1;
            return ok;
        }
        return true;
    }

private:
    bool spill() {
        std::error_code ec;
        std::filesystem::create_directories(tmpDir_, ec);
        const auto path = newTempPath(tmpDir_);
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            return false;
        }
        part_.spill = std::make_shared<TempFile>(path);
        budget_ += part_.data.size();
        const std::string held = std::move(part_.data);
        part_.data.clear();
        part_.data.shrink_to_fit();
        return writeAll(held);
    }

    bool writeAll(std::string_view data) {
        while (!data.empty()) {
            const ssize_t w = ::write(fd_, data.data(), data.size());
            if (w <= 0) {
                return false;
            }
            data.remove_prefix(static_cast<size_t>(w));
        }
        return true;
    }

    FilePart& part_;
    bool isFile_;
    bool toDisk_;
    const std::filesystem::path& tmpDir_;
    size_t& budget_;
    int fd_ = -1;
};

}  // namespace

std::string MultipartBoundary(std::string_view contentType) {
    const size_t semi = contentType.find(';');
    if (lower(trim(contentType.substr(0, semi))) != "multipart/form-data") {
        return {};
    }
    auto boundary = headerParam(contentType, "boundary");
    if (!boundary || boundary->empty() || boundary->size() > 200) {
        return {};
    }
    return *boundary;
}

bool ReadMultipart(BodySource& source, std::string_view boundary, const std::filesystem::path& tmpDir,
                   Form& form, size_t memoryBudget, bool filesToDisk) {
    Reader in(source);
    Form parsed;
    parsed.MarkForm();
    const std::string dashBoundary = "--" + std::string(boundary);
    const std::string delimiter = "\r\n" + dashBoundary;

    const auto fail = [&]() {
        in.Drain();
        return false;
    };

    // Preamble: everything up to the first boundary line.
    for (;;) {
        const std::string_view v = in.View();
        const size_t at = v.find(dashBoundary);
        if (at != std::string_view::npos) {
            in.Skip(at + dashBoundary.size());
            break;
        }
        if (v.size() > dashBoundary.size()) {
            in.Skip(v.size() - dashBoundary.size());
        }
        if (!in.More()) {
            return fail();
        }
    }

    for (;;) {
        // After a boundary: "--" ends the body, CRLF starts a part.
        if (!in.Fill(2)) {
            return fail();
        }
        if (in.View().substr(0, 2) == "--") {
            break;
        }
        if (in.View().substr(0, 2) != "\r\n") {
            return fail();
        }
        in.Skip(2);

        // Part headers end at an empty line.
        size_t headerEnd = std::string_view::npos;
        for (;;) {
            const std::string_view v = in.View();
            headerEnd = v.find("\r\n\r\n");
            if (v.substr(0, 2) == "\r\n") {
                headerEnd = 0;
            }
            if (headerEnd != std::string_view::npos) {
                break;
            }
            if (v.size() > kMaxPartHeader || !in.More()) {
                return fail();
            }
        }
        const std::string headerText(in.View().substr(0, headerEnd));
        in.Skip(headerEnd + (headerEnd == 0 ? 2 : 4));

        std::string disposition;
        std::string partType;
        size_t lineStart = 0;
        while (lineStart < headerText.size()) {
            size_t lineEnd = headerText.find("\r\n", lineStart);
            if (lineEnd == std::string::npos) {
                lineEnd = headerText.size();
            }
            const std::string_view line = std::string_view(headerText).substr(lineStart, lineEnd - lineStart);
            const size_t colon = line.find(':');
            if (colon != std::string_view::npos) {
                const std::string name = lower(trim(line.substr(0, colon)));
                if (name == "content-disposition") {
                    disposition = std::string(trim(line.substr(colon + 1)));
                } else if (name == "content-type") {
                    partType = std::string(trim(line.substr(colon + 1)));
                }
            }
            lineStart = lineEnd + 2;
        }
        const auto fieldName = headerParam(disposition, "name");
        const auto fileName = headerParam(disposition, "filename");

        FilePart part;
        part.field = fieldName.value_or("");
        part.contentType = partType;
        // A part with an empty file name is a plain field, as browsers send for an empty file input.
        const bool isFile = fileName.has_value() && !fileName->empty();
        if (isFile) {
            part.filename = baseName(*fileName);
        }
        PartSink sink(part, isFile, filesToDisk, tmpDir, memoryBudget);

        // Content runs until CRLF followed by the boundary.
        for (;;) {
            const std::string_view v = in.View();
            const size_t at = v.find(delimiter);
            if (at != std::string_view::npos) {
                if (!sink.Write(v.substr(0, at))) {
                    return fail();
                }
                in.Skip(at + delimiter.size());
                break;
            }
            // Keep a tail that could be the start of the delimiter.
            if (v.size() >= delimiter.size()) {
                const size_t safe = v.size() - delimiter.size() + 1;
                if (!sink.Write(v.substr(0, safe))) {
                    return fail();
                }
                in.Skip(safe);
            }
            if (!in.More()) {
                return fail();
            }
        }
        if (!sink.Finish()) {
            return fail();
        }
        if (!fieldName) {
            continue;
        }
        if (isFile) {
            parsed.AddFile(std::move(part));
        } else {
            parsed.AddField(part.field, std::move(part.data));
        }
    }
    in.Drain();
    form = std::move(parsed);
    return true;
}

}  // namespace http
