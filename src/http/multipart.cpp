/*
 * Parses multipart/form-data incrementally. Feed runs a state machine over the arriving bytes: it
 * skips to the first boundary, then for each part reads the headers (startPart), passes the
 * content on (writeContent) and files the finished part in form_ (endPart). Bytes that cannot be
 * decided yet wait in pending_ for the next call. Errors go through fail, which drops what was
 * gathered and makes the failure permanent. Finish hands the form over once the closing boundary
 * was seen.
 */
#include "http/multipart.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "zip/crc.hpp"

namespace http {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char above 127 can be.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Finds `name=value` among the ";"-separated parameters of a header value; quotes are removed.
std::optional<std::string> headerParam(std::string_view value, std::string_view name) {
    // `pos` stays on the ";" before the parameter being read, while `eq`, `semi` and `end` are
    // offsets into `rest`, which starts one byte later.
    size_t pos = value.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = value.substr(pos + 1);
        size_t end = 0;
        std::string_view key;
        const size_t eq = rest.find('=');
        const size_t semi = rest.find(';');
        // A parameter without "=" is skipped; otherwise its text would be taken as part of the
        // next parameter's key.
        if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
            pos = semi == std::string_view::npos ? semi : pos + 1 + semi;
            continue;
        }
        key = TrimSpaces(rest.substr(0, eq));
        std::string_view after = rest.substr(eq + 1);
        while (!after.empty() && (after.front() == ' ' || after.front() == '\t')) {
            after.remove_prefix(1);
        }
        std::string parsed;
        if (!after.empty() && after.front() == '"') {
            size_t i = 1;
            for (; i < after.size() && after[i] != '"'; ++i) {
                // A backslash makes the next character literal, so "a\"b" reads as a"b and the
                // inner quote does not end the value.
                if (after[i] == '\\' && i + 1 < after.size()) {
                    ++i;
                }
                parsed.push_back(after[i]);
            }
            // i + 1 steps over the closing quote; the min covers a value whose quote is never
            // closed.
            end = (after.data() - rest.data()) + std::min(i + 1, after.size());
        } else {
            const size_t stop = after.find(';');
            parsed = std::string(TrimSpaces(after.substr(0, stop)));
            end = (after.data() - rest.data()) +
                  (stop == std::string_view::npos ? after.size() : stop);
        }
        if (lower(key) == name) {
            return parsed;
        }
        // The search starts after the value, so a ";" inside quotes, as in name="a;b", does not
        // split the parameter.
        const size_t next = rest.find(';', end);
        pos = next == std::string_view::npos ? next : pos + 1 + next;
    }
    return std::nullopt;
}

// The last "/"-separated element of the name the client sent (trailing slashes ignored).
std::string baseName(std::string_view name) {
    // "a/b//" is first cut to "a/b" and then gives "b"; the size checks leave a lone "/" as it is.
    while (name.size() > 1 && name.back() == '/') {
        name.remove_suffix(1);
    }
    const size_t slash = name.find_last_of('/');
    if (slash != std::string_view::npos && name.size() > 1) {
        name = name.substr(slash + 1);
    }
    return std::string(name);
}

}  // namespace

std::string MultipartBoundary(std::string_view contentType) {
    const size_t semi = contentType.find(';');
    if (lower(TrimSpaces(contentType.substr(0, semi))) != "multipart/form-data") {
        return {};
    }
    auto boundary = headerParam(contentType, "boundary");
    // An empty result stands for every refusal, so callers need only test for empty before
    // building a parser.
    if (!boundary || boundary->empty() || boundary->size() > 200) {
        return {};
    }
    return *boundary;
}

// delimiter_ is built from dashBoundary_, so dashBoundary_ must stay declared first in the class.
// The delimiter includes the CRLF before the boundary because that line break belongs to the
// boundary, not to the part's content.
MultipartParser::MultipartParser(std::string_view boundary, std::filesystem::path tmpDir,
                                 bool hashFiles)
    : dashBoundary_("--" + std::string(boundary)),
      delimiter_("\r\n" + dashBoundary_),
      tmpDir_(std::move(tmpDir)),
      hashFiles_(hashFiles) {
    form_.MarkForm();
}

// Closes the file of a part cut off midway. Removing the file itself is left to the TempFile that
// the part holds.
MultipartParser::~MultipartParser() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Always returns false, so callers can write `return fail()`. Replacing form_ and part_ lets go of
// their temporary files, and releasing pending_ together with zeroing held_ brings MemoryHeld down
// at once.
bool MultipartParser::fail() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    state_ = State::kFailed;
    form_ = Form();
    part_ = FilePart();
    pending_.clear();
    pending_.shrink_to_fit();
    held_ = 0;
    return false;
}

bool MultipartParser::startPart(std::string_view headerText) {
    // Counted before anything is parsed, so parts that are dropped later for lacking a name also
    // use up the allowance.
    if (++parts_ > kMaxMultipartParts) {
        return false;
    }
    std::string disposition;
    std::string partType;
    size_t lineStart = 0;
    while (lineStart < headerText.size()) {
        size_t lineEnd = headerText.find("\r\n", lineStart);
        if (lineEnd == std::string_view::npos) {
            lineEnd = headerText.size();
        }
        const std::string_view line = headerText.substr(lineStart, lineEnd - lineStart);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            const std::string name = lower(TrimSpaces(line.substr(0, colon)));
            if (name == "content-disposition") {
                disposition = std::string(TrimSpaces(line.substr(colon + 1)));
            } else if (name == "content-type") {
                partType = std::string(TrimSpaces(line.substr(colon + 1)));
            }
        }
        // Steps over the CRLF. After the last line this lands past the end, which finishes the
        // loop.
        lineStart = lineEnd + 2;
    }
    const auto fieldName = headerParam(disposition, "name");
    const auto fileName = headerParam(disposition, "filename");

    part_ = FilePart();
    part_.field = fieldName.value_or("");
    part_.contentType = partType;
    // name="" still counts as named; only a missing parameter makes endPart drop the part.
    partNamed_ = fieldName.has_value();
    // A part with an empty file name is a plain field, as browsers send for an empty file input.
    partIsFile_ = fileName.has_value() && !fileName->empty();
    held_ += part_.field.size() + part_.contentType.size();
    if (!partIsFile_) {
        return true;
    }
    part_.filename = baseName(*fileName);
    part_.sentName = *fileName;
    held_ += part_.filename.size() + part_.sentName.size();
    std::error_code ec;
    // The error is not checked here, because without the directory the open below fails and
    // reports it.
    std::filesystem::create_directories(tmpDir_, ec);
    const auto path = NewTempPath(tmpDir_, "upload");
    // O_EXCL refuses a path that already exists, and mode 0600 keeps the upload readable by its
    // owner only. The client's file name plays no part in the path.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        return false;
    }
    // Created only after the open succeeded, since TempFile deletes its path when destroyed and
    // must not do so for a file this parser did not create.
    part_.spill = std::make_shared<TempFile>(path);
    if (hashFiles_) {
        digest_.emplace();
    }
    return true;
}

bool MultipartParser::writeContent(std::string_view data) {
    if (data.empty()) {
        return true;
    }
    part_.size += static_cast<int64_t>(data.size());
    if (!partIsFile_) {
        part_.data.append(data);
        held_ += data.size();
        return true;
    }
    if (digest_) {
        digest_->Update(data);
    }
    // The previous checksum is passed back in, so the result covers the whole part however the
    // bytes were split between calls.
    part_.crc32 = zip::Crc32(data, part_.crc32);
    return WriteAll(fd_, data);
}

bool MultipartParser::endPart() {
    if (fd_ >= 0) {
        // close can report a write error that was delayed until then, so its result decides
        // whether the part is good. fd_ is reset first so that fail does not close the same
        // descriptor again.
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        if (!closed) {
            return false;
        }
    }
    if (digest_) {
        part_.sha256 = digest_->HexDigest();
        // Cleared so that a following plain field is not hashed; startPart makes a new one for the
        // next file.
        digest_.reset();
    }
    if (!partNamed_) {
        part_ = FilePart();  // a part without a name is read and dropped
    } else if (partIsFile_) {
        form_.AddFile(std::move(part_));
    } else {
        form_.AddField(part_.field, std::move(part_.data));
    }
    // Resets the moved-from part, so CurrentPartSize reads 0 between parts.
    part_ = FilePart();
    return true;
}

bool MultipartParser::Feed(std::string_view data) {
    if (state_ == State::kFailed) {
        return false;
    }
    if (state_ == State::kDone) {
        return true;  // the epilogue is ignored
    }
    // Inside a part's content the tail held over is usually just content: when no delimiter starts
    // in it, it is written out and the new bytes are parsed where they lie instead of being copied
    // after it.
    if (state_ == State::kContent && !pending_.empty() && data.size() >= delimiter_.size()) {
        std::string joined = pending_;
        joined.append(data.substr(0, delimiter_.size()));
        const void* found =
            ::memmem(joined.data(), joined.size(), delimiter_.data(), delimiter_.size());
        const bool startsInTail =
            found != nullptr &&
            static_cast<size_t>(static_cast<const char*>(found) - joined.data()) < pending_.size();
        if (!startsInTail) {
            if (!writeContent(pending_)) {
                return fail();
            }
            pending_.clear();
        }
    }
    // With nothing held over, the bytes are parsed where they lie; only an unfinished tail is
    // copied.
    const bool direct = pending_.empty();
    if (!direct) {
        pending_.append(data);
    }
    const std::string_view in = direct ? data : std::string_view(pending_);
    size_t pos = 0;
    const auto view = [&] { return in.substr(pos); };
    // Another round runs only after a state change. A state that lacks bytes leaves `pos` in place
    // and ends the loop until the next Feed.
    for (bool progress = true; progress;) {
        progress = false;
        const std::string_view v = view();
        switch (state_) {
            case State::kPreamble: {
                // Everything up to the first boundary line is skipped.
                const size_t at = v.find(dashBoundary_);
                if (at != std::string_view::npos) {
                    pos += at + dashBoundary_.size();
                    state_ = State::kAfterBoundary;
                    progress = true;
                } else if (v.size() > dashBoundary_.size()) {
                    // Keeps the last bytes, as the boundary may be split between two calls.
                    pos += v.size() - dashBoundary_.size();
                }
                break;
            }
            case State::kAfterBoundary:
                // After a boundary: "--" ends the body, CRLF starts a part.
                if (v.size() < 2) {
                    break;
                }
                if (v.substr(0, 2) == "--") {
                    state_ = State::kDone;
                    pending_.clear();
                    return true;
                }
                if (v.substr(0, 2) != "\r\n") {
                    return fail();
                }
                pos += 2;
                state_ = State::kHeaders;
                progress = true;
                break;
            case State::kHeaders: {
                // Part headers end at an empty line.
                size_t end = v.substr(0, 2) == "\r\n" ? 0 : v.find("\r\n\r\n");
                if (end == std::string_view::npos) {
                    // Without this limit, headers that never end would pile up in pending_.
                    if (v.size() > kMaxPartHeader) {
                        return fail();
                    }
                    break;
                }
                if (end > kMaxPartHeader || !startPart(v.substr(0, end))) {
                    return fail();
                }
                pos += end + (end == 0 ? 2 : 4);
                state_ = State::kContent;
                progress = true;
                break;
            }
            case State::kContent: {
                // Content runs until CRLF followed by the boundary.
                const void* found =
                    ::memmem(v.data(), v.size(), delimiter_.data(), delimiter_.size());
                if (found != nullptr) {
                    const size_t at =
                        static_cast<size_t>(static_cast<const char*>(found) - v.data());
                    if (!writeContent(v.substr(0, at)) || !endPart()) {
                        return fail();
                    }
                    pos += at + delimiter_.size();
                    state_ = State::kAfterBoundary;
                    progress = true;
                } else if (v.size() >= delimiter_.size()) {
                    // Keep a tail that could be the start of the delimiter.
                    const size_t safe = v.size() - delimiter_.size() + 1;
                    if (!writeContent(v.substr(0, safe))) {
                        return fail();
                    }
                    pos += safe;
                }
                break;
            }
            case State::kDone:
            case State::kFailed:
                break;
        }
    }
    if (direct) {
        pending_.assign(in.substr(pos));
    } else {
        pending_.erase(0, pos);
    }
    // What is left is short (a partial delimiter or head); a large block's room is not kept for it.
    if (pending_.capacity() > 4 * pending_.size() + 64 * 1024) {
        pending_.shrink_to_fit();
    }
    return true;
}

std::optional<Form> MultipartParser::Finish() {
    // A body that stopped before the closing boundary is treated like a malformed one, and its
    // temporary files are let go.
    if (state_ != State::kDone) {
        fail();
        return std::nullopt;
    }
    // The form is moved out, so this yields it only once.
    return std::move(form_);
}

std::optional<Form> ParseMultipart(std::string_view body, std::string_view boundary,
                                   const std::filesystem::path& tmpDir) {
    // hashFiles keeps its default of false here, so these parts carry no SHA-256.
    MultipartParser parser(boundary, tmpDir);
    if (!parser.Feed(body)) {
        return std::nullopt;
    }
    return parser.Finish();
}

}  // namespace http
