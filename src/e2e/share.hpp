// A share sealed end to end: its manifest (stream 0), and its content streams sealed one after
// another into one ciphertext file, read and written in pieces so no file is ever whole in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/format.hpp"
#include "utils/json.hpp"
#include "utils/result.hpp"

namespace e2e {

// The costs a receiver accepts before running Argon2id: those the server lets a share have.
inline constexpr uint32_t kMaxOps = 16;
inline constexpr uint32_t kMinMemKiB = 8 * 1024;
inline constexpr uint32_t kMaxMemKiB = 1024 * 1024;
inline bool WithinBounds(const Parameters& params) {
    return params.ops >= 1 && params.ops <= kMaxOps && params.memKiB >= kMinMemKiB &&
           params.memKiB <= kMaxMemKiB;
}

// Base64 characters of a sealed manifest past which the server and the clients refuse it: a
// bundle's names and sizes fit many times over, and a chunked upload's completion (a JSON body of
// at most 1 MiB) still carries it.
inline constexpr size_t kMaxManifestChars = 512 * 1024;
// A chunk of 80 whole records, so a chunk sent again after an interrupt is byte-identical.
inline constexpr int64_t kChunkBytes = 80 * (int64_t{kRecordSize} + int64_t{kTagSize});

struct ManifestFile {
    std::string path;  // empty for a text
    int64_t size = 0;  // plaintext bytes
    std::string type;  // a media type, may be empty
    Prefix prefix{};
};

struct Manifest {
    std::string kind;                 // "text", "file" or "bundle"
    std::optional<std::string> name;  // a bundle's name
    std::vector<ManifestFile> files;  // one per content stream, in stream order

    utils::Json ToJson() const;
    // Refuses anything but a version 1 manifest whose kind and files agree.
    static utils::Result<Manifest> FromJson(const utils::Json& json);
};

// Bytes a stream of `plain` bytes takes sealed: one tag a record, and a last record that is
// shorter than a whole one (empty when the plaintext ends on a record's end).
int64_t SealedSize(int64_t plain);
// The sum of the content streams' sealed sizes: the ciphertext file's size.
int64_t ContentSize(const Manifest& manifest);

std::string Base64Encode(std::string_view bytes);
// Standard base64 with padding; anything else is refused.
utils::Result<std::string> Base64Decode(std::string_view text);

// The manifest sealed under the metadata key: its prefix, then its records, in base64 (what the
// server keeps as `manifest`).
std::string SealManifest(const Keys& keys, const Parameters& params, const Manifest& manifest,
                         const Prefix& prefix);
utils::Result<Manifest> OpenManifest(const Keys& keys, const Parameters& params,
                                     std::string_view sealedBase64);

// Where one content stream's plaintext is: a file, or bytes in memory (a text).
struct Source {
    std::filesystem::path path = {};
    std::string_view bytes = {};
};

// What was written: the ciphertext's size and SHA-256 (hex), which a chunked upload announces.
struct SealedContent {
    int64_t size = 0;
    std::string sha256;
};

// Seals each source as the manifest's stream of the same place (1, 2, …) into `fd`. Fails when a
// file cannot be read or no longer has the size the manifest gives it.
utils::Result<SealedContent> SealContent(const Keys& keys, const Parameters& params,
                                         const Manifest& manifest,
                                         const std::vector<Source>& sources, int fd);

// Receives the plaintext of content stream `index` (0 for stream 1) in order; called once with
// nothing as each stream begins, so an empty file is made too. An error stops the opening.
using PlainWriter = std::function<std::optional<utils::Error>(size_t index, std::string_view)>;

// Gives the ciphertext's next bytes, at most `size`: 0 at its end, -1 on an error.
using CipherReader = std::function<int64_t(char* data, size_t size)>;

// Opens every content stream of the ciphertext `read` gives, as the manifest lays them out. Each
// record's plaintext reaches `write` only once its tag checked; a stream that fails, a file of
// the wrong size or bytes after the last stream are an error, and the caller must then discard
// everything `write` was given.
std::optional<utils::Error> OpenContent(const Keys& keys, const Parameters& params,
                                        const Manifest& manifest, const CipherReader& read,
                                        const PlainWriter& write);
// The same from a file.
std::optional<utils::Error> OpenContent(const Keys& keys, const Parameters& params,
                                        const Manifest& manifest, int fd, const PlainWriter& write);

}  // namespace e2e
