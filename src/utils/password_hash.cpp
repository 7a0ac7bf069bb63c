#include "utils/password_hash.hpp"

#include <semaphore>
#include <sodium.h>
#include <stdexcept>

#include "utils/sha256.hpp"

namespace utils {
namespace {

// Two passes over 19 MiB: the least the usual guidance for Argon2id allows, about 30 ms here.
constexpr unsigned long long kOpsLimit = 2;
constexpr size_t kMemLimit = 19u * 1024 * 1024;

// A flood of logins must not take every worker's 19 MiB at once: a few hashes run together, the
// rest wait their turn.
std::counting_semaphore<4>& hashSlots() {
    static std::counting_semaphore<4> slots(4);
    return slots;
}

struct Slot {
    Slot() { hashSlots().acquire(); }
    ~Slot() { hashSlots().release(); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
};

void initSodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) {
        throw std::runtime_error("libsodium could not be initialised");
    }
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
    initSodium();
    char out[crypto_pwhash_STRBYTES];
    Slot slot;
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), kOpsLimit, kMemLimit,
                              crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return Error{"password hashing ran out of memory"};
    }
    return std::string(out);
}

bool IsPasswordHash(std::string_view stored) {
    return stored.starts_with(crypto_pwhash_argon2id_STRPREFIX) &&
           stored.size() < crypto_pwhash_STRBYTES;
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
    if (stored.empty()) {
        return false;
    }
    if (!IsPasswordHash(stored)) {
        // SHA-256 first, so the comparison takes the same time whatever the guess's length.
        return ConstantTimeEqual(SHA256(password), SHA256(stored));
    }
    initSodium();
    const std::string hash(stored);  // the library reads a NUL-terminated text
    Slot slot;
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

}  // namespace utils
