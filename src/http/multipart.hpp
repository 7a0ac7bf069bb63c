// Reader of multipart/form-data bodies, fed as the bytes arrive: fields are kept in memory, every
// file part goes to a temporary file from its first byte, so no upload is ever gathered in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "utils/sha256.hpp"

namespace http {

// Beyond this many parts a body is refused as malformed: each part costs bookkeeping, and a file
// part a file. A bundle sent in one request has a part for each of its files (1,000 by default)
// and a few fields.
inline constexpr size_t kMaxMultipartParts = 1100;
inline constexpr size_t kMaxPartHeader = 16 * 1024;

// The boundary parameter of a multipart/form-data content type, or empty when it is not one.
std::string MultipartBoundary(std::string_view contentType);

class MultipartParser {
public:
    // File parts are written under `tmpDir`; with `hashFiles` each one's SHA-256 is computed as it
    // streams.
    MultipartParser(std::string_view boundary, std::filesystem::path tmpDir,
                    bool hashFiles = false);
    ~MultipartParser();
    MultipartParser(const MultipartParser&) = delete;
    MultipartParser& operator=(const MultipartParser&) = delete;

    // Takes the next bytes of the body. False once the body is known to be malformed (or a
    // temporary file could not be written); later bytes are then ignored.
    bool Feed(std::string_view data);
    // The form, once the whole body was fed; nullopt when it was malformed or ended early.
    std::optional<Form> Finish();
    // Bytes held in memory for fields and the unparsed tail, for the memory budget.
    size_t MemoryHeld() const { return held_ + pending_.capacity(); }
    size_t Parts() const { return parts_; }
    // Bytes of the part being read so far.
    int64_t CurrentPartSize() const { return part_.size; }

private:
    enum class State { kPreamble, kAfterBoundary, kHeaders, kContent, kDone, kFailed };
    bool fail();
    bool startPart(std::string_view headerText);
    bool writeContent(std::string_view data);
    bool endPart();

    std::string dashBoundary_;
    std::string delimiter_;
    std::filesystem::path tmpDir_;
    bool hashFiles_;
    State state_ = State::kPreamble;
    std::string pending_;  // bytes received but not yet consumed
    Form form_;
    size_t parts_ = 0;
    size_t held_ = 0;

    // The part being read.
    bool partNamed_ = false;
    bool partIsFile_ = false;
    FilePart part_;
    int fd_ = -1;
    std::optional<utils::Sha256> digest_;
};

// Parses a whole body held in memory (bodies that were not streamed, tests and fuzzing).
std::optional<Form> ParseMultipart(std::string_view body, std::string_view boundary,
                                   const std::filesystem::path& tmpDir);

}  // namespace http
