// Digests, message authentication and the encodings that carry them: SHA-256, HMAC-SHA256, hex,
// base64url without padding, and a comparison whose time does not depend on where two texts differ.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "utils/result.hpp"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace utils {

// SHA-256 over data given in pieces, for content too large to hold at once.
class Sha256 {
public:
    Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    ~Sha256();

    void Update(std::string_view data);
    void Update(const void* data, size_t size);
    // Ends the computation; the object is ready for a new one afterwards.
    std::array<uint8_t, 32> Digest();
    std::string HexDigest();

private:
    struct CtxFree {
        void operator()(EVP_MD_CTX* ctx) const;
    };
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
};

// Lower-case hex SHA-256 of the bytes (64 characters).
std::string SHA256(std::string_view data);
// The 32 raw bytes of HMAC-SHA256.
std::string HmacSha256(std::string_view key, std::string_view data);

std::string HexEncode(std::string_view bytes);
// Reads hex digits of either case; an odd length or another character gives an error.
Result<std::string> HexDecode(std::string_view hex);

std::string Base64UrlEncode(std::string_view bytes);
// Strict: only the base64url alphabet, no padding, no trailing bits set.
Result<std::string> Base64UrlDecode(std::string_view text);

// True when both texts are equal; the time taken depends on their lengths only.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace utils
