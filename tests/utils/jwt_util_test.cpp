/*
 * Checks that tokens are built in an exact form and that verification reports the right error for
 * each kind of bad token. The current time is passed to both CreateToken and VerifyToken, so
 * expiry is tested to the second without waiting. Cases that CreateToken cannot produce are signed
 * by signRaw, which gets them past the signature check to the payload handling behind it.
 */
#include "utils/jwt_util.hpp"

#include <string>

#include <gtest/gtest.h>

#include "utils/sha256.hpp"

namespace {

constexpr int64_t kNow = 1'750'000'000;

// Signs an arbitrary payload text with the key, as a token from a buggy or hostile issuer would be.
std::string signRaw(const utils::JWTUtil& jwt, const std::string& payload) {
    // hmacSHA256 returns the signature already in its base64url text form, so it is appended as it
    // is.
    const std::string input = utils::Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                              utils::Base64UrlEncode(payload);
    return input + "." + jwt.hmacSHA256(input);
}

TEST(JWTUtil, CreatesTheExactCompactForm) {
    const utils::JWTUtil jwt("key");
    const utils::Json claims = {{"is_admin", true}, {"exp", 1}};
    // The second argument is a lifetime in seconds: 1750000000 + 86400 gives the 1750086400
    // expected below.
    const std::string token = jwt.CreateToken(claims, 86400, kNow);

    const size_t dot1 = token.find('.');
    const size_t dot2 = token.find('.', dot1 + 1);
    ASSERT_NE(dot2, std::string::npos);
    EXPECT_EQ(token.substr(0, dot1), "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");
    auto payload = utils::Base64UrlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload, R"({"exp":1750086400,"is_admin":true})");  // the caller's "exp" is replaced
    const std::string signature = token.substr(dot2 + 1);
    // An HMAC-SHA256 is 32 bytes, or 256 bits; at six bits a character that takes 43 characters
    // without padding.
    EXPECT_EQ(signature.size(), 43u);
    EXPECT_EQ(signature, utils::Base64UrlEncode(utils::HmacSha256("key", token.substr(0, dot2))));
    EXPECT_EQ(claims["exp"], 1);  // the caller's map is not changed

    auto verified = jwt.VerifyToken(token, kNow);
    ASSERT_TRUE(verified) << verified.error().message;
    EXPECT_EQ((*verified)["is_admin"], true);
}

TEST(JWTUtil, VerificationErrors) {
    const utils::JWTUtil jwt("key");
    const std::string good = jwt.CreateToken({{"is_admin", true}}, 60, kNow);
    std::string tampered = good;
    // The signature part stays untouched, so it no longer matches the altered payload.
    tampered[good.find('.') + 3] ^= 1;  // one character of the payload

    struct Case {
        const char* name;
        std::string token;
        int64_t now;
        std::string error;  // empty: verifies
    };
    // A token is still valid during the second its exp names and fails one second later. Fractions
    // are cut off before comparing: 1750000000.9 counts as the current second, 1749999999.9 as the
    // one before. A missing or non-numeric exp means the token does not expire.
    const Case cases[] = {
        {"valid", good, kNow, ""},
        {"exp is the current second", good, kNow + 60, ""},
        {"exp one second ago", good, kNow + 61, "token已过期"},
        {"four parts", good + ".x", kNow, "无效的token格式"},
        {"one part", "abc", kNow, "无效的token格式"},
        {"empty", "", kNow, "无效的token格式"},
        {"payload changed", tampered, kNow, "无效的签名"},
        {"other key", utils::JWTUtil("other").CreateToken({{"is_admin", true}}, 60, kNow), kNow,
         "无效的签名"},
        {"fraction dropped, still current", signRaw(jwt, R"({"exp":1750000000.9})"), kNow, ""},
        {"fraction dropped, expired", signRaw(jwt, R"({"exp":1749999999.9})"), kNow, "token已过期"},
        {"no exp", signRaw(jwt, R"({"is_admin":true})"), kNow, ""},
        {"exp not a number", signRaw(jwt, R"({"exp":"0"})"), kNow, ""},
        {"huge exp", signRaw(jwt, R"({"exp":1e300})"), kNow, ""},
        {"payload not JSON", signRaw(jwt, "not json"), kNow, "解析payload失败: "},
        {"payload not an object", signRaw(jwt, "[1]"), kNow, "解析payload失败: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto verified = jwt.VerifyToken(c.token, c.now);
        if (c.error.empty()) {
            EXPECT_TRUE(verified) << verified.error().message;
        } else {
            ASSERT_FALSE(verified);
            // Only the beginning is compared, because parse failures add detail after the fixed
            // text.
            EXPECT_EQ(verified.error().message.substr(0, c.error.size()), c.error);
        }
    }

    // A payload part that is not base64url but correctly signed.
    const std::string input = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.a+b";
    // "+" belongs to standard base64 but not to the URL alphabet. With a correct signature, the
    // failure comes from decoding.
    auto badPayload = jwt.VerifyToken(input + "." + jwt.hmacSHA256(input), kNow);
    ASSERT_FALSE(badPayload);
    EXPECT_EQ(badPayload.error().message.rfind("解码payload失败: illegal base64 data", 0), 0u);
}

}  // namespace
