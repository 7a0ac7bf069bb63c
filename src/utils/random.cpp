#include "utils/random.hpp"

#include <climits>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "utils/messages.hpp"
#include "utils/sha256.hpp"

namespace utils {
namespace {

constexpr char kCodeAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr uint64_t kCodeAlphabetSize = sizeof(kCodeAlphabet) - 1;

// Pickup codes are drawn many thousand times a second, and each call into the secure source costs
// far more than the few bytes a code needs; so every thread draws a block at once and hands it out
// in pieces. The bytes are the source's own, each used once. (The process never forks, so no two
// processes share a block.)
bool drawForCode(void* out, size_t count) {
    constexpr size_t kBlock = 4096;
    thread_local unsigned char block[kBlock];
    thread_local size_t used = kBlock;
    if (count > kBlock) {
        return RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(count)) == 1;
    }
    if (kBlock - used < count) {
        if (RAND_bytes(block, static_cast<int>(kBlock)) != 1) {
            return false;
        }
        used = 0;
    }
    std::memcpy(out, block + used, count);
    OPENSSL_cleanse(block + used, count);
    used += count;
    return true;
}

}  // namespace

Result<std::string> RandomBytes(size_t count) {
    std::string out(count, '\0');
    if (count > static_cast<size_t>(INT_MAX) ||
        RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
        return Error{msg::kRandomCodeFailed};
    }
    return out;
}

Result<uint64_t> RandomBelow(uint64_t bound) {
    // Draws that fall into the last, incomplete run of `bound` values are redrawn, so every result
    // is equally likely.
    const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    for (;;) {
        uint64_t value = 0;
        if (!drawForCode(&value, sizeof(value))) {
            return Error{msg::kRandomCodeFailed};
        }
        if (value < limit) {
            return value % bound;
        }
    }
}

Result<int64_t> GetRandomNum() {
    auto n = RandomBelow(90000);
    if (!n) {
        return n.error();
    }
    return static_cast<int64_t>(*n) + 10000;
}

Result<std::string> GetRandomString() {
    constexpr size_t kLength = 5;
    // One draw for the five characters; a value in the last, incomplete run is drawn again on its
    // own.
    uint64_t values[kLength];
    if (!drawForCode(values, sizeof(values))) {
        return Error{msg::kRandomCodeFailed};
    }
    const uint64_t limit = UINT64_MAX - UINT64_MAX % kCodeAlphabetSize;
    std::string code;
    for (uint64_t value : values) {
        if (value >= limit) {
            auto n = RandomBelow(kCodeAlphabetSize);
            if (!n) {
                return n.error();
            }
            value = *n;
        }
        code += kCodeAlphabet[value % kCodeAlphabetSize];
    }
    return code;
}

Result<std::string> UUID() {
    auto bytes = RandomBytes(16);
    if (!bytes) {
        return bytes.error();
    }
    std::string& b = *bytes;
    b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);  // RFC 4122 variant
    return HexEncode(b);
}

}  // namespace utils
