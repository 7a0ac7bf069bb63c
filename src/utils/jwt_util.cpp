/*
 * Makes and checks compact signed tokens: a base64url header, payload and signature joined by
 * dots, the signature being an HMAC over the text of the first two. Creating puts the expiry and,
 * if a generation source was given, its current number into the claims before signing. Verifying
 * goes from shape to signature to payload decoding, then generation and expiry, so the payload is
 * not parsed until the signature has matched. The overloads without a time read the system clock
 * and hand over to those that take one.
 */
#include "utils/jwt_util.hpp"

#include <chrono>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "utils/messages.hpp"
#include "utils/sha256.hpp"

namespace utils {
namespace {

constexpr char kHeader[] = R"({"alg":"HS256","typ":"JWT"})";

// Empty pieces are kept, so "a..b" gives three parts and "" gives one. The parts are views into
// `token`, which must outlive them.
std::vector<std::string_view> splitDots(std::string_view token) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = token.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(token.substr(start));
            return parts;
        }
        parts.push_back(token.substr(start, dot - start));
        start = dot + 1;
    }
}

// "exp" with its fraction dropped; values beyond the 64-bit range take the nearest limit.
int64_t truncateExp(double exp) {
    // This literal rounds to 2^63 as a double, the first value that no longer fits; casting it
    // would be undefined, hence the limits before the cast.
    if (exp >= 9223372036854775807.0) {
        return INT64_MAX;
    }
    if (exp <= -9223372036854775808.0) {
        return INT64_MIN;
    }
    return static_cast<int64_t>(std::trunc(exp));
}

}  // namespace

int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string JWTUtil::hmacSHA256(std::string_view text) const {
    return Base64UrlEncode(HmacSha256(Secret, text));
}

std::string JWTUtil::CreateToken(const Json& claims, int64_t lifetimeSeconds) const {
    return CreateToken(claims, lifetimeSeconds, UnixNow());
}

std::string JWTUtil::CreateToken(const Json& claims, int64_t lifetimeSeconds,
                                 int64_t nowUnix) const {
    // Works on a copy, so the caller's claims stay as they were.
    Json payload = claims.is_object() ? claims : Json::object();
    payload["exp"] = nowUnix + lifetimeSeconds;
    if (generation_) {
        payload["gen"] = generation_();
    }
    const std::string signingInput =
        Base64UrlEncode(kHeader) + "." + Base64UrlEncode(WriteJson(payload));
    return signingInput + "." + hmacSHA256(signingInput);
}

Result<Json> JWTUtil::VerifyToken(std::string_view token) const {
    return VerifyToken(token, UnixNow());
}

Result<Json> JWTUtil::VerifyToken(std::string_view token, int64_t nowUnix) const {
    const auto parts = splitDots(token);
    if (parts.size() != 3) {
        return Error{msg::kTokenMalformed};
    }
    // The 1 is the dot between the parts: for "ab.cd.ef" the length is 5 and "ab.cd" is what gets
    // signed again. The header counts only as signed text; its "alg" is never read.
    const size_t signedLength = parts[0].size() + 1 + parts[1].size();
    if (!ConstantTimeEqual(hmacSHA256(token.substr(0, signedLength)), parts[2])) {
        return Error{msg::kTokenBadSignature};
    }
    auto payload = Base64UrlDecode(parts[1]);
    if (!payload) {
        return Error{fmt::format(msg::kTokenPayloadDecode, payload.error().message)};
    }
    Json claims;
    try {
        claims = Json::parse(*payload);
    } catch (const Json::exception& e) {
        return Error{fmt::format(msg::kTokenPayloadParse, e.what())};
    }
    // A bare number or an array is valid JSON too, and the lookups below need an object.
    if (!claims.is_object()) {
        return Error{fmt::format(msg::kTokenPayloadParse, "payload is not a JSON object")};
    }
    if (generation_) {
        // A token from before the last password change is as good as expired.
        const auto gen = claims.find("gen");
        if (gen == claims.end() || !gen->is_number_integer() ||
            gen->get<int64_t>() != generation_()) {
            return Error{msg::kTokenExpired};
        }
    }
    const auto exp = claims.find("exp");
    if (exp != claims.end() && exp->is_number()) {
        // With "exp" 1000.9 the limit is 1000: the token still passes at 1000 and fails at 1001.
        if (truncateExp(exp->get<double>()) < nowUnix) {
            return Error{msg::kTokenExpired};
        }
    }
    return claims;
}

}  // namespace utils
