// A share's password as the sender gives it (checked, then hashed) and as the receiver gives it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/app_settings.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "models/file_codes.hpp"
#include "services/share_passwords.hpp"
#include "utils/awaitable.hpp"

namespace handlers {

// The 400 "参数错误" for a password over services::kMaxSharePasswordBytes, holding a NUL byte or
// not UTF-8; the 403 naming the minimum for one of fewer characters than `minLength` (at least 1);
// none when it may protect a share.
std::optional<http::Response> CheckNewPassword(std::string_view password, int64_t minLength);

// What a sender asked for: `refusal` to send back, or else the hash to keep (empty: no password).
struct NewPassword {
    std::optional<http::Response> refusal = {};
    std::string hash = {};
};
// `given` absent: the sender set none, which a guest may not where require_password is on. The
// administrator is exempt from that, not from the checks.
utils::Awaitable<NewPassword> HashNewPassword(std::optional<std::string> given, bool byAdmin,
                                              config::AppSettings& settings,
                                              services::SharePasswords& passwords);

// The receiver's password: the header X-Share-Password on GET, never the query string; none when
// it is absent or empty.
std::optional<std::string> HeaderPassword(const http::Request& req);

// The receiver's proof of an end-to-end share's words on GET: the header X-Share-Proof; none when
// it is absent or empty.
std::optional<std::string> HeaderProof(const http::Request& req);

// 401 "需要提取密码" with {"password_required": true}.
http::Response PasswordRequired();
// 401 "需要端到端加密口令" with {"e2e": the share's public parameters}.
http::Response E2eWordsRequired(const models::FileCodes& share);
// 423 "提取密码错误次数过多，请稍后再试" with Retry-After.
http::Response PasswordLocked(int64_t retryAfterSeconds);

}  // namespace handlers
