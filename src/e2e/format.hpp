// The end-to-end share format (docs/e2e-format.md): words to keys, and streams sealed in records
// that say their place and whether they are the last.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.hpp"

namespace e2e {

inline constexpr uint8_t kVersion = 1;
inline constexpr uint32_t kRecordSize = 64 * 1024;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kPrefixSize = 8;
inline constexpr size_t kHeaderSize = 33;

using Key = std::array<uint8_t, 32>;
using Salt = std::array<uint8_t, kSaltSize>;
using Prefix = std::array<uint8_t, kPrefixSize>;

// What the server keeps and answers in the open; its bytes (Header) are bound into every record.
struct Parameters {
    uint32_t recordSize = kRecordSize;
    uint32_t ops = 3;         // Argon2id passes
    uint32_t memKiB = 65536;  // Argon2id memory
    Salt salt{};

    std::string Header() const;
    static utils::Result<Parameters> FromHeader(std::string_view header);
};

struct Keys {
    Key content{};
    Key metadata{};
    Key auth{};
    // SHA-256 of the authentication key, hex: what the server checks a proof against.
    std::string Verifier() const;
};

// Argon2id of the words, then HKDF-SHA256 into the three keys. Fails only when the memory cannot be
// had.
utils::Result<Keys> DeriveKeys(std::string_view words, const Parameters& params);
// The HKDF step alone, from the Argon2id output.
Keys KeysFromRoot(const Key& root);

// Where one stream's records are: its key, the header they are bound to, its number and nonce
// prefix, and the number of the next record.
struct StreamPlace {
    StreamPlace(const Key& key, const Parameters& params, uint32_t stream, const Prefix& prefix);
    std::string Nonce() const;
    std::string AssociatedData(bool last) const;

    Key key;
    std::string header;
    uint32_t recordSize;
    uint32_t stream;
    Prefix prefix;
    uint32_t next = 0;
};

// Seals the records of one stream as its plaintext arrives.
class Sealer {
public:
    Sealer(const Key& key, const Parameters& params, uint32_t stream, const Prefix& prefix);
    // Adds plaintext; answers the whole records it completes.
    std::string Add(std::string_view plaintext);
    // Seals what is left as the last record (empty when the plaintext ended on a record's end).
    std::string Finish();

private:
    void seal(std::string_view plaintext, bool last, std::string& out);

    StreamPlace place_;
    std::string pending_;
};

// Opens the records of one stream as they arrive. A record that fails, a record after the last, or
// an end before the last record is an error, and no plaintext of a failed record is given out.
class Opener {
public:
    Opener(const Key& key, const Parameters& params, uint32_t stream, const Prefix& prefix);
    utils::Result<std::string> Add(std::string_view sealed);
    // Opens what is left as the last record and answers its plaintext; fails when the stream was
    // cut before its last record.
    utils::Result<std::string> Finish();

private:
    std::optional<utils::Error> open(std::string_view record, bool last, std::string& out);

    StreamPlace place_;
    bool ended_ = false;
    std::string pending_;
};

}  // namespace e2e
