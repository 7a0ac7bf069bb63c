/*
 * Computes SHA-256 and HMAC-SHA256 through OpenSSL and converts bytes to and from hex and unpadded
 * base64url text. A Sha256 object owns one digest context, which its constructor makes ready,
 * Update feeds and Digest finishes and starts anew; SHA256() runs that sequence once for data held
 * whole. Broken OpenSSL calls in the constructor and in HmacSha256 throw, while malformed text
 * given to the decoders comes back as an Error with the position or reason.
 */
#include "utils/sha256.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace utils {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The inverse of kBase64Url, so the two must change together: 'a' gives 26 and '-' gives 62.
// Characters outside the alphabet, '=' included, give -1, which is how padding gets refused.
int base64UrlValue(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '-')
        return 62;
    if (c == '_')
        return 63;
    return -1;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

void Sha256::CtxFree::operator()(EVP_MD_CTX* ctx) const {
    EVP_MD_CTX_free(ctx);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    // Failing here means the process is out of memory or OpenSSL is broken: nothing to recover.
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 unavailable");
    }
}

// A moved-from object holds no context, so it may only be destroyed or assigned to.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

// Pieces are hashed as one stream: "ab" and then "c" give the digest of "abc".
void Sha256::Update(std::string_view data) {
    Update(data.data(), data.size());
}

void Sha256::Update(const void* data, size_t size) {
    EVP_DigestUpdate(ctx_.get(), data, size);
}

std::array<uint8_t, 32> Sha256::Digest() {
    std::array<uint8_t, 32> out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &len);
    // A finished context takes no more data until it is initialised again.
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
    return out;
}

std::string Sha256::HexDigest() {
    // Digest() also resets, so a second call right after this one gives the digest of empty input.
    const auto digest = Digest();
    return HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string SHA256(std::string_view data) {
    Sha256 sha;
    sha.Update(data);
    return sha.HexDigest();
}

std::string HmacSha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // An empty key is a valid HMAC key, but OpenSSL wants a non-null pointer for it.
    static const unsigned char kEmpty = 0;
    const void* keyPtr = key.empty() ? &kEmpty : static_cast<const void*>(key.data());
    if (HMAC(EVP_sha256(), keyPtr, static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
             &len) == nullptr) {
        throw std::runtime_error("HMAC-SHA256 unavailable");
    }
    // Raw bytes may contain zeros, so the length is passed instead of relying on a terminator.
    return std::string(reinterpret_cast<const char*>(out), len);
}

std::string HexEncode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Where char is signed, a byte from 0x80 up would be negative and index outside the table.
        const auto b = static_cast<unsigned char>(c);
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 0x0f];
    }
    return out;
}

Result<std::string> HexDecode(std::string_view hex) {
    if (hex.size() % 2 != 0) {
        return Error{"odd length hex string"};
    }
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hexValue(hex[i]);
        const int lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            // Names the first bad character of the pair, counted from 0: "0g" reports 1.
            return Error{fmt::format("invalid hex byte at input byte {}", hi < 0 ? i : i + 1)};
        }
        out += static_cast<char>(hi << 4 | lo);
    }
    return out;
}

std::string Base64UrlEncode(std::string_view bytes) {
    std::string out;
    // The exact length without padding: 1 byte gives 2 characters, 2 give 3 and 3 give 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, cut from the top into four 6-bit indexes.
        const uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kBase64Url[v >> 18 & 63];
        out += kBase64Url[v >> 12 & 63];
        out += kBase64Url[v >> 6 & 63];
        out += kBase64Url[v & 63];
    }
    const size_t rest = bytes.size() - i;
    // One byte fills two characters, the last four bits being zero: 0xFF becomes "_w". Two bytes
    // fill three, with two zero bits at the end.
    if (rest == 1) {
        const uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kBase64Url[v >> 18 & 63];
        out += kBase64Url[v >> 12 & 63];
    } else if (rest == 2) {
        const uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kBase64Url[v >> 18 & 63];
        out += kBase64Url[v >> 12 & 63];
        out += kBase64Url[v >> 6 & 63];
    }
    return out;
}

Result<std::string> Base64UrlDecode(std::string_view text) {
    auto illegal = [](size_t at) {
        return Error{fmt::format("illegal base64 data at input byte {}", at)};
    };
    // A single character past the groups of four carries 6 bits, too few for a byte, so no
    // encoding has this length.
    if (text.size() % 4 == 1) {
        return illegal(text.size() - 1);
    }
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const int v = base64UrlValue(text[i]);
        if (v < 0) {
            return illegal(i);
        }
        // Bits already written out stay in acc and finally shift off its top. No more than 12 are
        // pending at a time, so 32 bits suffice, and the mask below removes the old ones.
        acc = acc << 6 | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(acc >> bits & 0xff);
        }
    }
    // Left-over bits must be zero, so every byte sequence has exactly one encoding.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        // "_w" reads as 0xFF, but "_x" would leave the bits 0001 and is refused at its last
        // character.
        return illegal(text.size() - 1);
    }
    return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    // An empty view may carry a null pointer, so it never reaches CRYPTO_memcmp.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace utils
