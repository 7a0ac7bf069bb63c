/*
 * Turns a share's words into keys and seals byte streams into AES-256-GCM records. DeriveKeys runs
 * Argon2id with the salt and costs in Parameters, then KeysFromRoot splits the result into three
 * keys. Sealer and Opener mirror each other: each holds a StreamPlace, whose counter feeds both
 * the nonce and the associated data, and a pending_ buffer for a record still arriving. Bytes go
 * through Add in stream order, and Finish handles the one record flagged as last. Both sides must
 * start from the same key, header, stream number and prefix.
 */
#include "e2e/format.hpp"

#include <memory>
#include <optional>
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

// Does no range check: FromHeader tests the header's size before calling it. The cast to uint8_t
// keeps a byte of 0x80 or more from being sign-extended where char is signed.
uint32_t getU32(std::string_view in, size_t at) {
    const auto b = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<uint8_t>(in[at + i]));
    };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// A different `info` gives an unrelated key. No HKDF salt is passed, as DeriveKeys has already put
// the share's salt into the root.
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

// AES-256-GCM in one call, appending its output to `out` (the caller's buffer, so a stream's
// records are not copied once more); `decrypt` checks the tag that ends `input`, and on a failure
// `out` is as it was, with no plaintext of the record in it.
std::optional<utils::Error> gcm(bool decrypt, const Key& key, const std::string& nonce,
                                const std::string& aad, std::string_view input, std::string& out) {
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
    const size_t start = out.size();
    out.resize(start + body.size());
    const auto* k = key.data();
    const auto* n = reinterpret_cast<const uint8_t*>(nonce.data());
    int len = 0;
    auto* o = reinterpret_cast<uint8_t*>(out.data() + start);
    const auto* i = reinterpret_cast<const uint8_t*>(body.data());
    const auto* a = reinterpret_cast<const uint8_t*>(aad.data());
    // The associated data goes in first, with a null output, since GCM needs all of it before the
    // text. No nonce length is set, so the nonce must have GCM's default of 12 bytes, as Nonce()
    // gives. An empty last record skips the text step and is only a tag.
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
        out.resize(start);
        return utils::Error{"AES-256-GCM failed"};
    }
    if (decrypt) {
        // GCM hands out plaintext before it has checked anything. Only the final call compares the
        // tag, so the tag must be set before it, and the bytes already in `out` are dropped when
        // it fails.
        if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
            EVP_DecryptFinal_ex(ctx.get(), o + body.size(), &len) != 1) {
            out.resize(start);
            return utils::Error{"a record failed its check: changed, moved or cut"};
        }
        return std::nullopt;
    }
    if (EVP_EncryptFinal_ex(ctx.get(), o + body.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) != 1) {
        out.resize(start);
        return utils::Error{"AES-256-GCM failed"};
    }
    out += tag;
    return std::nullopt;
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
    // The exact size is tested first, so the fixed offsets below are in range and the bytes from
    // 17 on fill the 16-byte salt exactly.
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

// The labels are part of the format: altering one yields another key, and shares already sealed
// would no longer open.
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
    // The memory is widened before the multiplication, because 4194304 KiB times 1024 would wrap
    // to 0 in 32 bits; the default becomes 67108864 bytes.
    if (crypto_pwhash(root.data(), root.size(), words.data(), words.size(), params.salt.data(),
                      params.ops, static_cast<size_t>(params.memKiB) * 1024,
                      crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return utils::Error{"not enough memory for the key derivation"};
    }
    Keys keys = KeysFromRoot(root);
    // All three keys follow from the root, so it is wiped as soon as they exist.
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

// The 8 prefix bytes and the 4-byte record number make 12 bytes; record 2 ends in 00 00 00 02.
// Streams under one key all count from 0, so their prefixes must differ or a nonce would be used
// twice.
std::string StreamPlace::Nonce() const {
    std::string nonce(reinterpret_cast<const char*>(prefix.data()), prefix.size());
    putU32(nonce, next);
    return nonce;
}

// Binds a record to its header, stream, position and last flag without storing them beside it: a
// record moved, taken from another stream or passed off as the last fails its tag. The length is
// 33 + 4 + 4 + 1 = 42 bytes.
std::string StreamPlace::AssociatedData(bool last) const {
    std::string aad = header;
    putU32(aad, stream);
    putU32(aad, next);
    aad += static_cast<char>(last ? 1 : 0);
    return aad;
}

Sealer::Sealer(const Key& key, const Parameters& params, uint32_t stream, const Prefix& prefix)
    : place_(key, params, stream, prefix) {}

// Throws where Opener::open answers an error, since Add and Finish return plain strings. The
// counter moves only after a success, in step with the records produced.
void Sealer::seal(std::string_view plaintext, bool last, std::string& out) {
    if (auto err =
            gcm(false, place_.key, place_.Nonce(), place_.AssociatedData(last), plaintext, out)) {
        throw std::runtime_error(err->message);
    }
    ++place_.next;
}

// Between calls pending_ holds less than one record, 0 to 65535 bytes. With 65530 waiting, 10 more
// bytes complete a record with the first 6, and the other 4 wait.
std::string Sealer::Add(std::string_view plaintext) {
    // A whole record is never the last: the last is shorter, or empty. Whole records are sealed
    // straight from the input; only a record's start waits in pending_ for the rest.
    const size_t whole = place_.recordSize;
    std::string out;
    out.reserve((pending_.size() + plaintext.size()) / whole * (whole + kTagSize));
    if (!pending_.empty()) {
        const size_t need = whole - pending_.size();
        if (plaintext.size() < need) {
            pending_.append(plaintext);
            return out;
        }
        pending_.append(plaintext.substr(0, need));
        plaintext.remove_prefix(need);
        seal(pending_, false, out);
        pending_.clear();
    }
    for (; plaintext.size() >= whole; plaintext.remove_prefix(whole)) {
        seal(plaintext.substr(0, whole), false, out);
    }
    pending_.assign(plaintext);
    return out;
}

// To be called once, after the last Add, even for an empty stream, which becomes a single 16-byte
// record. A plaintext of 65536 bytes gives 65552 from Add and 16 from here.
std::string Sealer::Finish() {
    std::string out;
    seal(pending_, true, out);
    pending_.clear();
    return out;
}

Opener::Opener(const Key& key, const Parameters& params, uint32_t stream, const Prefix& prefix)
    : place_(key, params, stream, prefix) {}

std::optional<utils::Error> Opener::open(std::string_view record, bool last, std::string& out) {
    auto err = gcm(true, place_.key, place_.Nonce(), place_.AssociatedData(last), record, out);
    if (!err) {
        ++place_.next;
    }
    return err;
}

// A piece of 65552 bytes cannot be the last record, whose plaintext is at most 65535 bytes, so it
// is opened at once and anything shorter waits. On an error, plaintext from earlier records of the
// same call is dropped with `out`.
utils::Result<std::string> Opener::Add(std::string_view sealed) {
    if (ended_) {
        return utils::Error{"bytes after the last record"};
    }
    // As in Sealer::Add: whole records are opened straight from the input.
    const size_t whole = place_.recordSize + kTagSize;
    std::string out;
    out.reserve((pending_.size() + sealed.size()) / whole * place_.recordSize);
    if (!pending_.empty()) {
        const size_t need = whole - pending_.size();
        if (sealed.size() < need) {
            pending_.append(sealed);
            return out;
        }
        pending_.append(sealed.substr(0, need));
        sealed.remove_prefix(need);
        if (auto err = open(pending_, false, out)) {
            return *err;
        }
        pending_.clear();
    }
    for (; sealed.size() >= whole; sealed.remove_prefix(whole)) {
        if (auto err = open(sealed.substr(0, whole), false, out)) {
            return *err;
        }
    }
    pending_.assign(sealed);
    return out;
}

utils::Result<std::string> Opener::Finish() {
    if (ended_) {
        return utils::Error{"the stream was finished already"};
    }
    // A cut on a record's end leaves nothing pending and is caught here; a longer remainder of a
    // cut record fails its tag below.
    if (pending_.size() < kTagSize) {
        return utils::Error{"the stream was cut short: its last record is missing"};
    }
    std::string out;
    if (auto err = open(pending_, true, out)) {
        return *err;
    }
    ended_ = true;
    pending_.clear();
    return out;
}

}  // namespace e2e
