// Administrator bearer tokens: compact JSON Web Tokens signed with HMAC-SHA256.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "utils/json.hpp"
#include "utils/result.hpp"

namespace utils {

class JWTUtil {
public:
    // `secret` is the raw HMAC key. The service derives it from the server secret alone
    // (config::ServerSecret::AdminJwt), so a token tells nothing about the administrator password.
    //
    // With `generation`, every token carries the generation current when it was made ("gen"), and
    // verifies only while that is still the current one: raising the number ends every token made
    // before.
    explicit JWTUtil(std::string secret, std::function<int64_t()> generation = {})
        : Secret(std::move(secret)), generation_(std::move(generation)) {}

    // Claims plus "exp" = now + lifetime (an "exp" or "gen" among the claims is replaced);
    // `claims` must be an object.
    std::string CreateToken(const Json& claims, int64_t lifetimeSeconds) const;
    std::string CreateToken(const Json& claims, int64_t lifetimeSeconds, int64_t nowUnix) const;

    // The claims of a token signed with this key, of the current generation and not expired at
    // `nowUnix` (a token whose "exp" is the current second still verifies); otherwise one of the
    // token error texts.
    Result<Json> VerifyToken(std::string_view token) const;
    Result<Json> VerifyToken(std::string_view token, int64_t nowUnix) const;

    // base64url (no padding) of HMAC-SHA256 over `text`, keyed with Secret.
    std::string hmacSHA256(std::string_view text) const;

private:
    std::string Secret;
    std::function<int64_t()> generation_;
};

// Whole seconds since the Unix epoch, from the system clock.
int64_t UnixNow();

}  // namespace utils
