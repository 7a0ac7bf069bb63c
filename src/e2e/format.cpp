#include "e2e/format.hpp"

#include <memory>
#include <sodium.h>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "utils/sha256.hpp"

namespace e2e {
namespace {

void putU32(std::string& out, uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

uint32_t getU32(std::string_view in, size_t at) {
    const auto b = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<uint8_t>(in[at + i]));
    };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

Key hkdf(const Key& root, std::string_view info) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf),
                                                                  EVP_KDF_CTX_free);
    EVP_KDF_free(kdf);
    if (!ctx) {
        throw std::runtime_error("HKDF is not available");
    }
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(root.data()),
                                          root.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                          info.size()),
        OSSL_PARAM_construct_end(),
    };
    Key out{};
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
        throw std::runtime_error("HKDF failed");
    }
    return out;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-256-GCM in one call; `decrypt` checks the tag that ends `input`.
utils::Result<std::string> gcm(bool decrypt, const Key& key, const std::string& nonce,
                               const std::string& aad, std::string_view input) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string_view body = input;
    std::string tag(kTagSize, '\0');
    if (decrypt) {
        if (input.size() < kTagSize) {
            return utils::Error{"a record shorter than its tag"};
        }
        body = input.substr(0, input.size() - kTagSize);
        tag.assign(input.substr(input.size() - kTagSize));
    }
    const auto* k = key.data();
    const auto* n = reinterpret_cast<const uint8_t*>(nonce.data());
    int len = 0;
    std::string out(body.size(), '\0');
    auto* o = reinterpret_cast<uint8_t*>(out.data());
    const auto* i = reinterpret_cast<const uint8_t*>(body.data());
    const auto* a = reinterpret_cast<const uint8_t*>(aad.data());
    const bool ok =
        (decrypt ? EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, n)
                 : EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, n)) == 1 &&
        (decrypt
             ? EVP_DecryptUpdate(ctx.get(), nullptr, &len, a, static_cast<int>(aad.size()))
             : EVP_EncryptUpdate(ctx.get(), nullptr, &len, a, static_cast<int>(aad.size()))) == 1 &&
        (body.empty() ||
         (decrypt ? EVP_DecryptUpdate(ctx.get(), o, &len, i, static_cast<int>(body.size()))
                  : EVP_EncryptUpdate(ctx.get(), o, &len, i, static_cast<int>(body.size()))) == 1);
    if (!ok) {
        return utils::Error{"AES-256-GCM failed"};
    }
    if (decrypt) {
        if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
            EVP_DecryptFinal_ex(ctx.get(), o + body.size(), &len) != 1) {
            return utils::Error{"a record failed its check: changed, moved or cut"};
        }
        return out;
    }
    if (EVP_EncryptFinal_ex(ctx.get(), o + body.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) != 1) {
        return utils::Error{"AES-256-GCM failed"};
    }
    return out + tag;
}

}  // namespace

std::string Parameters::Header() const {
    std::string h = "QE2E";
    h += static_cast<char>(kVersion);
    putU32(h, recordSize);
    putU32(h, ops);
    putU32(h, memKiB);
    h.append(reinterpret_cast<const char*>(salt.data()), salt.size());
    return h;
}

utils::Result<Parameters> Parameters::FromHeader(std::string_view header) {
    if (header.size() != kHeaderSize || header.substr(0, 4) != "QE2E" ||
        static_cast<uint8_t>(header[4]) != kVersion) {
        return utils::Error{"not an end-to-end header of version 1"};
    }
    Parameters p;
    p.recordSize = getU32(header, 5);
    p.ops = getU32(header, 9);
    p.memKiB = getU32(header, 13);
    std::copy(header.begin() + 17, header.end(), p.salt.begin());
    if (p.recordSize != kRecordSize) {
        return utils::Error{"a record size this client does not know"};
    }
    return p;
}

std::string Keys::Verifier() const {
    return utils::SHA256(std::string_view(reinterpret_cast<const char*>(auth.data()), auth.size()));
}

Keys KeysFromRoot(const Key& root) {
    return Keys{.content = hkdf(root, "quillet e2e 1 content"),
                .metadata = hkdf(root, "quillet e2e 1 metadata"),
                .auth = hkdf(root, "quillet e2e 1 auth")};
}

utils::Result<Keys> DeriveKeys(std::string_view words, const Parameters& params) {
    if (sodium_init() < 0) {
        return utils::Error{"libsodium could not be initialised"};
    }
    Key root{};
    if (crypto_pwhash(root.data(), root.size(), words.data(), words.size(), params.salt.data(),
                      params.ops, static_cast<size_t>(params.memKiB) * 1024,
                      crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return utils::Error{"not enough memory for the key derivation"};
    }
    Keys keys = KeysFromRoot(root);
    sodium_memzero(root.data(), root.size());
    return keys;
}

StreamPlace::StreamPlace(const Key& key, const Parameters& params, uint32_t stream,
                         const Prefix& prefix)
    : key(key),
      header(params.Header()),
      recordSize(params.recordSize),
      stream(stream),
      prefix(prefix) {}

std::string StreamPlace::Nonce() const {
    std::string nonce(reinterpret_cast<const char*>(prefix.data()), prefix.size());
    putU32(nonce, next);
    return nonce;
}

std::string StreamPlace::AssociatedData(bool last) const {
    std::string aad = header;
    putU32(aad, stream);
    putU32(aad, next);
    aad += static_cast<char>(last ? 1 : 0);
    return aad;
}

Sealer::Sealer(const Key& key, const Parameters& params, uint32_t stream, const Prefix& prefix)
    : place_(key, params, stream, prefix) {}

std::string Sealer::seal(std::string_view plaintext, bool last) {
    auto sealed = gcm(false, place_.key, place_.Nonce(), place_.AssociatedData(last), plaintext);
    if (!sealed) {
        throw std::runtime_error(sealed.error().message);
    }
    ++place_.next;
    return std::move(*sealed);
}

std::string Sealer::Add(std::string_view plaintext) {
    pending_.append(plaintext);
    std::string out;
    // A whole record is never the last: the last is shorter, or empty.
    size_t at = 0;
    for (; pending_.size() - at >= place_.recordSize; at += place_.recordSize) {
        out += seal(std::string_view(pending_).substr(at, place_.recordSize), false);
    }
    pending_.erase(0, at);
    return out;
}

std::string Sealer::Finish() {
    std::string out = seal(pending_, true);
    pending_.clear();
    return out;
}

Opener::Opener(const Key& key, const Parameters& params, uint32_t stream, const Prefix& prefix)
    : place_(key, params, stream, prefix) {}

utils::Result<std::string> Opener::open(std::string_view record, bool last) {
    auto opened = gcm(true, place_.key, place_.Nonce(), place_.AssociatedData(last), record);
    if (opened) {
        ++place_.next;
    }
    return opened;
}

utils::Result<std::string> Opener::Add(std::string_view sealed) {
    if (ended_) {
        return utils::Error{"bytes after the last record"};
    }
    pending_.append(sealed);
    const size_t whole = place_.recordSize + kTagSize;
    std::string out;
    size_t at = 0;
    for (; pending_.size() - at >= whole; at += whole) {
        auto plain = open(std::string_view(pending_).substr(at, whole), false);
        if (!plain) {
            return plain.error();
        }
        out += *plain;
    }
    pending_.erase(0, at);
    return out;
}

utils::Result<std::string> Opener::Finish() {
    if (ended_) {
        return utils::Error{"the stream was finished already"};
    }
    if (pending_.size() < kTagSize) {
        return utils::Error{"the stream was cut short: its last record is missing"};
    }
    auto plain = open(pending_, true);
    if (!plain) {
        return plain.error();
    }
    ended_ = true;
    pending_.clear();
    return plain;
}

}  // namespace e2e
