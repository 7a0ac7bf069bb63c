// An end-to-end share's public part: the header its records are bound to, the verifier its
// receivers prove the words against, and its sealed manifest (docs/e2e-format.md). The server
// checks their form and keeps them; it can open none of them.
#pragma once

#include <string>
#include <string_view>

#include "utils/json.hpp"
#include "utils/result.hpp"

namespace services {

// The name every end-to-end share goes by on the server.
inline constexpr char kE2eFileName[] = "encrypted";

struct EndToEnd {
    std::string header;    // 66 hex digits
    std::string verifier;  // SHA-256 of the authentication key, 64 lower-case hex digits
    std::string manifest;  // standard base64 of its prefix and sealed records

    // The sender's `e2e` object; an error (for a 400) when a member is missing or out of form.
    static utils::Result<EndToEnd> FromJson(const utils::Json& given);

    // What the share's record keeps: the e2e column's JSON, and the verifier in place of a
    // password's hash.
    std::string Stored() const;
    std::string PasswordHash() const;
};

// Whether a share's password_hash is an end-to-end verifier rather than a password's hash.
bool IsE2eVerifier(std::string_view passwordHash);
// Whether `proof` (the authentication key, hex) hashes to the verifier; in time that depends on
// the lengths only.
bool E2eProofFits(std::string_view passwordHash, std::string_view proof);

// The public parameters a receiver needs before it can derive anything, from the e2e column: the
// 401's detail member.
utils::Json E2eParameters(std::string_view stored);
// The header and manifest as stored, handed out once the proof is right.
utils::Json E2eSelection(std::string_view stored);

}  // namespace services
