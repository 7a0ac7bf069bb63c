/*
 * Checks the encrypted stream format from words to sealed bytes and back. DeriveKeys turns the
 * words and the parameters into keys, a Sealer cuts the text into records that each carry a tag,
 * and an Opener undoes this given the same key, parameters, stream number and prefix. Both take
 * data in pieces through Add and need a closing Finish. The helpers wrap that sequence, so the
 * tests vary only sizes, pieces and damage, and the last one pins the exact bytes.
 */
#include "e2e/format.hpp"

#include <string>

#include <gtest/gtest.h>

#include "utils/sha256.hpp"

namespace {

using namespace e2e;

// Small Argon2id costs keep the tests quick; the format does not depend on them.
Parameters testParameters() {
    // The vectors at the end of the file depend on these costs and this salt, so changing either
    // means computing them anew.
    Parameters p;
    p.ops = 2;
    p.memKiB = 8192;
    for (size_t i = 0; i < p.salt.size(); ++i) {
        p.salt[i] = static_cast<uint8_t>(i);
    }
    return p;
}

// The sealed bytes do not contain the prefix, so sealing and opening must both be handed this same
// one.
Prefix testPrefix() {
    return {1, 2, 3, 4, 5, 6, 7, 8};
}

std::string bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // A pattern that repeats after 256 bytes, starting 7, 138, 13; neighbouring bytes differ,
        // so shifted output would show.
        s[i] = static_cast<char>((i * 131 + 7) & 0xff);
    }
    return s;
}

// Finish returns the end of the stream, so what Add gave is not complete without it.
std::string sealAll(const Keys& keys, const Parameters& p, std::string_view plain) {
    Sealer sealer(keys.content, p, 1, testPrefix());
    std::string sealed = sealer.Add(plain);
    return sealed + sealer.Finish();
}

// Feeds the stream in steps of piece bytes, which must not be 0 or the loop would not end; substr
// shortens the last step. An error from Add or Finish is returned in place of the text opened so
// far.
utils::Result<std::string> openAll(const Keys& keys, const Parameters& p, std::string_view sealed,
                                   size_t piece) {
    Opener opener(keys.content, p, 1, testPrefix());
    std::string out;
    for (size_t at = 0; at < sealed.size(); at += piece) {
        auto got = opener.Add(sealed.substr(at, piece));
        if (!got) {
            return got.error();
        }
        out += *got;
    }
    auto last = opener.Finish();
    if (!last) {
        return last.error();
    }
    return out + *last;
}

TEST(E2eFormatTest, StreamsOfEverySizeComeBackWhateverPiecesTheyArriveIn) {
    const Parameters p = testParameters();
    const auto keys = DeriveKeys("apple river stone cloud", p);
    ASSERT_TRUE(keys) << keys.error().message;
    // The sizes sit on and around a record boundary, where the number of records changes: one
    // below it gives one record, exactly on it gives two, the second of them empty.
    for (const size_t size : {size_t{0}, size_t{1}, size_t{kRecordSize - 1}, size_t{kRecordSize},
                              size_t{kRecordSize + 1}, size_t{3 * kRecordSize + 5}}) {
        SCOPED_TRACE(size);
        const std::string plain = bytes(size);
        const std::string sealed = sealAll(*keys, p, plain);
        // one tag per record, and an empty last record after a whole one
        EXPECT_EQ(sealed.size(), size + (size / kRecordSize + 1) * kTagSize);
        // The pieces cut across records, match one sealed record exactly, or hold the whole stream
        // in a single call.
        for (const size_t piece :
             {size_t{1000}, size_t{kRecordSize + kTagSize}, sealed.size() + 1}) {
            auto opened = openAll(*keys, p, sealed, piece);
            ASSERT_TRUE(opened) << opened.error().message;
            EXPECT_TRUE(*opened == plain);
        }
    }
}

TEST(E2eFormatTest, ChangedCutReorderedOrMisboundStreamsAreRefused) {
    const Parameters p = testParameters();
    const auto keys = DeriveKeys("apple river stone cloud", p);
    ASSERT_TRUE(keys);
    const std::string plain = bytes(2 * kRecordSize + 100);
    const std::string sealed = sealAll(*keys, p, plain);
    // Length of one full record with its tag. The stream below is two of these and a last record
    // holding 100 bytes of text.
    const size_t whole = kRecordSize + kTagSize;
    std::string flipped = sealed;
    // Byte 5 of the second record, so the first one is still intact.
    flipped[whole + 5] ^= 1;
    const std::string reordered =
        sealed.substr(whole, whole) + sealed.substr(0, whole) + sealed.substr(2 * whole);
    // The two altered parameter sets are used with the keys made from p. With the right keys in
    // hand, opening can fail only because the records are bound to the header.
    Parameters otherSalt = p;
    otherSalt.salt[0] ^= 1;
    Parameters otherCost = p;
    otherCost.ops = 3;
    // Deriving keys succeeds for any words; that they are wrong shows only when a record is
    // opened.
    const auto wrongWords = DeriveKeys("apple river stone clouds", p);
    ASSERT_TRUE(wrongWords);
    const struct {
        const char* name;
        std::string sealed;
        Parameters params;
        Keys keys;
    } cases[] = {
        {"a byte flipped", flipped, p, *keys},
        {"the last record dropped", sealed.substr(0, 2 * whole), p, *keys},
        {"cut inside the last record", sealed.substr(0, sealed.size() - 1), p, *keys},
        {"two records swapped", reordered, p, *keys},
        {"another salt in the header", sealed, otherSalt, *keys},
        {"other costs in the header", sealed, otherCost, *keys},
        {"other words", sealed, p, *wrongWords},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(openAll(c.keys, c.params, c.sealed, 4096));
    }
    // a record of another stream of the same share
    Opener other(keys->content, p, 2, testPrefix());
    EXPECT_FALSE(other.Add(sealed.substr(0, whole)));
}

// The format's fixed bytes, for every implementation to reproduce: change them only with a new
// version. The keys and the sealed stream were reproduced from the root key by WebCrypto (HKDF and
// AES-GCM in Node), apart from this code.
TEST(E2eFormatTest, TheVectorsOfVersionOne) {
    const Parameters p = testParameters();
    EXPECT_EQ(utils::HexEncode(p.Header()),
              "5145324501000100000000000200002000000102030405060708090a0b0c0d0e0f");
    auto back = Parameters::FromHeader(p.Header());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Header(), p.Header());

    const auto keys = DeriveKeys("apple river stone cloud", p);
    ASSERT_TRUE(keys);
    // Argon2id's output for these words, salt and costs
    Key root{};
    const std::string rootHex = "7fd940e0126239555e54467196e021493eb987aa86930216ec08a6d33464b5a6";
    // Each pair of hex digits becomes one byte, so the leading "7f" gives 127.
    for (size_t i = 0; i < root.size(); ++i) {
        root[i] = static_cast<uint8_t>(std::stoi(rootHex.substr(2 * i, 2), nullptr, 16));
    }
    // Starting from the root key splits the check: if these hold but the vectors below fail,
    // Argon2id is not the cause.
    EXPECT_EQ(KeysFromRoot(root).content, keys->content);
    EXPECT_EQ(KeysFromRoot(root).auth, keys->auth);
    EXPECT_EQ(keys->Verifier(), "484c990ccf83d8c46a3160a42da26a35a44c97e1c091c9e98ab94c18b86361fb");
    // Ten bytes over one record make two records, so the digest covers the step from one to the
    // next. It can be fixed because the keys, prefix and text are.
    EXPECT_EQ(utils::SHA256(sealAll(*keys, p, bytes(kRecordSize + 10))),
              "86298cad279673fd2ac1e3dce15599720c50882250a0b0b24e88f0b903d17066");
}

}  // namespace
