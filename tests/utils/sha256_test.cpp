/*
 * Checks the hash, HMAC, hex and base64url helpers against fixed texts, and the decoders against
 * input they must refuse. MACs come back as raw bytes, so they go through HexEncode before they
 * are compared with a printable digest.
 */
#include "utils/sha256.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Sha256, KnownDigestsAndPiecewiseInput) {
    EXPECT_EQ(utils::SHA256(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(utils::SHA256("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // Fed in pieces, split at every position, the digest is the same as in one piece; the object
    // can be reused after a digest.
    const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const std::string whole = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
    utils::Sha256 sha;
    // The text has 56 bytes, so the splits fall at 0, 7, 14 and on to 56. At both ends one of the
    // two updates is empty and must not change the digest.
    for (size_t split = 0; split <= text.size(); split += 7) {
        SCOPED_TRACE(split);
        sha.Update(text.substr(0, split));
        sha.Update(text.substr(split));
        EXPECT_EQ(sha.HexDigest(), whole);
    }
}

TEST(Sha256, HmacMatchesRfc4231) {
    EXPECT_EQ(utils::HexEncode(utils::HmacSha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // A key longer than the block size is hashed first.
    EXPECT_EQ(
        utils::HexEncode(utils::HmacSha256(
            std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
        "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    // An empty key is accepted, and the result is 32 raw bytes, not 64 hex digits.
    EXPECT_EQ(utils::HmacSha256("", "x").size(), 32u);
}

TEST(Sha256, Base64UrlRoundTripsWithoutPadding) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg"},
        {"fo", "Zm8"},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg"},
        {"\xfb\xff", "-_8"},  // the two characters where base64url differs from base64
        {R"({"alg":"HS256","typ":"JWT"})", "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(utils::Base64UrlEncode(c.bytes), c.text);
        auto decoded = utils::Base64UrlDecode(c.text);
        ASSERT_TRUE(decoded) << decoded.error().message;
        EXPECT_EQ(*decoded, c.bytes);
    }
}

TEST(Sha256, Base64UrlRejectsWhatItNeverWrites) {
    // Z and Zm9vY leave a single character in the last group, whose 6 bits cannot fill a byte. Zh
    // has the right length, but h is 33 (100001) and its low four bits belong to no byte, so they
    // must be zero as in g (100000).
    for (const std::string text : {"Zg==", "Zm9v+", "Zm9/", "Z", "Zh", "Zm9vY", "Zm 9v"}) {
        SCOPED_TRACE(text);
        auto decoded = utils::Base64UrlDecode(text);
        ASSERT_FALSE(decoded);
        EXPECT_NE(decoded.error().message.find("illegal base64 data at input byte"),
                  std::string::npos);
    }
}

TEST(Sha256, HexAndConstantTimeCompare) {
    // The length is passed because the text begins with a zero byte, where a plain C string would
    // end.
    EXPECT_EQ(utils::HexEncode(std::string("\x00\x7f\xff", 3)), "007fff");
    auto decoded = utils::HexDecode("007FfF");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, std::string("\x00\x7f\xff", 3));
    // An odd number of digits is refused, as are characters that are not hex.
    EXPECT_FALSE(utils::HexDecode("abc"));
    EXPECT_FALSE(utils::HexDecode("zz"));

    EXPECT_TRUE(utils::ConstantTimeEqual("", ""));
    EXPECT_TRUE(utils::ConstantTimeEqual("abc", "abc"));
    EXPECT_FALSE(utils::ConstantTimeEqual("abc", "abd"));
    EXPECT_FALSE(utils::ConstantTimeEqual("abc", "abcd"));
    EXPECT_FALSE(utils::ConstantTimeEqual("", "a"));
}

}  // namespace
