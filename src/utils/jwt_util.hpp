// Administrator bearer tokens: compact JSON Web Tokens signed with HMAC-SHA256.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/json.hpp"
#include "utils/result.hpp"

namespace utils {

class JWTUtil {
public:
    // `secret` is the raw HMAC key. The service derives it from the server secret and the
    // administrator password (config::ServerSecret::AdminJwt), so a token cannot be used to test
    // password guesses.
    explicit JWTUtil(std::string secret) : Secret(std::move(secret)) {}

    // Claims plus "exp" = now + lifetime (an "exp" among the claims is replaced); `claims` must be
    // an object.
    std::string CreateToken(const Json& claims, int64_t lifetimeSeconds) const;
    std::string CreateToken(const Json& claims, int64_t lifetimeSeconds, int64_t nowUnix) const;

    // The claims of a token signed with this key and not expired at `nowUnix` (a token whose "exp"
    // is the current second still verifies); otherwise one of the token error texts.
    Result<Json> VerifyToken(std::string_view token) const;
    Result<Json> VerifyToken(std::string_view token, int64_t nowUnix) const;

    // base64url (no padding) of HMAC-SHA256 over `text`, keyed with Secret.
    std::string hmacSHA256(std::string_view text) const;

private:
    std::string Secret;
};

// Whole seconds since the Unix epoch, from the system clock.
int64_t UnixNow();

}  // namespace utils
