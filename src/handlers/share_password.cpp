/*
 * Turns the password a sender gives into a hash to keep or a reply to send back, and reads what a
 * receiver presents in request headers. A new password is checked in full before it is hashed, so
 * a refused one costs no hashing. The remaining functions build the 401 and 423 replies for a
 * retrieval that lacks its password or words, or is locked out.
 */
#include "handlers/share_password.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "handlers/checks.hpp"
#include "services/end_to_end.hpp"
#include "utils/messages.hpp"
#include "utils/utf8.hpp"

namespace handlers {

namespace msg = utils::msg;

std::optional<http::Response> CheckNewPassword(std::string_view password, int64_t minLength) {
    if (password.size() > services::kMaxSharePasswordBytes) {
        return BadRequest();
    }
    // Counts code points, not bytes: "é1" is 3 bytes but 2 characters, so it fails a minimum of 3.
    int64_t characters = 0;
    for (size_t i = 0; i < password.size(); ++characters) {
        const size_t len = utils::Utf8SequenceLength(password, i);
        if (len == 0 || password[i] == '\0') {
            return BadRequest();
        }
        i += len;
    }
    // A configured minimum of 0 or less still becomes 1, so an empty password gets the 403.
    const int64_t minimum = std::max<int64_t>(minLength, 1);
    if (characters < minimum) {
        return http::JsonError(http::kStatusForbidden,
                               fmt::format(fmt::runtime(msg::kSharePasswordTooShort), minimum));
    }
    return std::nullopt;
}

// `given` is taken by value and so lives in the coroutine's frame; `settings` and `passwords` are
// references and must outlive the await.
utils::Awaitable<NewPassword> HashNewPassword(std::optional<std::string> given, bool byAdmin,
                                              config::AppSettings& settings,
                                              services::SharePasswords& passwords) {
    // Only an absent password skips the checks; a present but empty one goes on to them.
    if (!given) {
        if (!byAdmin && settings.GetInt("require_password") == 1) {
            co_return NewPassword{
                .refusal = http::JsonError(http::kStatusForbidden, msg::kSharePasswordMandatory)};
        }
        co_return NewPassword{};
    }
    if (auto refusal = CheckNewPassword(*given, settings.GetInt64("min_password_length"))) {
        co_return NewPassword{.refusal = std::move(refusal)};
    }
    auto hash = co_await passwords.Hash(std::move(*given));
    // A failed hash must end in a refusal, since an empty hash would read as a share without a
    // password.
    if (!hash) {
        co_return NewPassword{
            .refusal = http::JsonError(http::kStatusInternalError, msg::kSharePasswordHashFailed)};
    }
    co_return NewPassword{.hash = std::move(*hash)};
}

std::optional<std::string> HeaderPassword(const http::Request& req) {
    const std::string_view given = req.Header("X-Share-Password");
    if (given.empty()) {
        return std::nullopt;
    }
    return std::string(given);
}

std::optional<std::string> HeaderProof(const http::Request& req) {
    const std::string_view given = req.Header("X-Share-Proof");
    if (given.empty()) {
        return std::nullopt;
    }
    return std::string(given);
}

http::Response E2eWordsRequired(const models::FileCodes& share) {
    return http::JsonError(http::kStatusUnauthorized, msg::kE2eWordsRequired,
                           utils::Json{{"e2e", services::E2eParameters(share.e2e)}});
}

http::Response PasswordRequired() {
    return http::JsonError(http::kStatusUnauthorized, msg::kSharePasswordRequired,
                           utils::Json{{"password_required", true}});
}

http::Response PasswordLocked(int64_t retryAfterSeconds) {
    http::Response res = http::JsonError(http::kStatusLocked, msg::kSharePasswordLocked);
    // A remaining time of 0 or below is sent as 1.
    res.SetHeader("Retry-After", std::to_string(std::max<int64_t>(retryAfterSeconds, 1)));
    return res;
}

}  // namespace handlers
