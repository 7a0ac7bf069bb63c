/*
 * Lets the holder of a share's management token read its status, change its expiry or password, or
 * revoke it. Status, Change and Revoke each run managed() on the workers first, which turns the
 * bearer token into the share or into a finished refusal. Change alone goes on in stages: it
 * checks the body, hashes a new password away from the workers, then returns to them to write.
 */
#include "handlers/manage_handler.hpp"

#include <string>
#include <variant>

#include "handlers/checks.hpp"
#include "handlers/share_password.hpp"
#include "http/json_body.hpp"
#include "utils/messages.hpp"

namespace handlers {

namespace msg = utils::msg;

ManageHandler::ManageHandler(const Deps& deps)
    : settings_(deps.settings),
      manager_(deps.records, deps.files),
      errorLimiter_(deps.limiters.error),
      workers_(deps.workers),
      passwords_(deps.passwords) {}

// Only looks at the limiter and adds no hit. managed() checks again, because a parallel request
// may have blocked the address since.
utils::Awaitable<http::Admission> ManageHandler::AdmitChange(const http::Request& req) {
    const std::string ip = resolveIP(req, settings_);
    if (!errorLimiter_.CheckIp(ip)) {
        co_return http::Admission::Refuse(TooManyRequests(errorLimiter_.RetryAfterSeconds(ip)));
    }
    co_return JsonAdmission();
}

// Yields a copy of the share or the response to send instead. The address lock is held until the
// return, so the check, the look-up and the hit count as one step.
std::variant<models::FileCodes, http::Response> ManageHandler::managed(const http::Request& req) {
    const std::string ip = resolveIP(req, settings_);
    // One step per address, as for pickup codes: parallel guesses wait and then see the hit.
    auto addressLock = errorLimiter_.LockAddress(ip);
    if (!errorLimiter_.CheckIp(ip)) {
        return TooManyRequests(errorLimiter_.RetryAfterSeconds(ip));
    }
    const std::string_view header = req.Header("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    std::optional<models::FileCodes> share;
    // The scheme must match exactly: "Bearer abc" looks up "abc", while "bearer abc" or no header
    // at all skips the look-up and ends as a wrong token.
    if (header.substr(0, kBearer.size()) == kBearer) {
        share = manager_.Find(header.substr(kBearer.size()));
    }
    if (!share) {
        // This is the limiter that failed look-ups share, with a limit of one hit, so a single bad
        // token also blocks the address there.
        errorLimiter_.AddIp(ip);
        return http::JsonError(http::kStatusUnauthorized, msg::kManageTokenInvalid);
    }
    return std::move(*share);
}

http::Task ManageHandler::Status(const http::Request& req) {
    co_return co_await workers_.Run([&]() -> http::Response {
        auto share = managed(req);
        if (auto* refusal = std::get_if<http::Response>(&share)) {
            return std::move(*refusal);
        }
        return http::JsonOk(manager_.Status(std::get<models::FileCodes>(share)));
    });
}

http::Task ManageHandler::Change(const http::Request& req) {
    // Parsed here but judged only after the token, so a malformed body with a wrong token still
    // gets the 401 and costs a hit.
    const auto body = http::JsonBody::Read(req);
    auto found = co_await workers_.Run([&] { return managed(req); });
    if (auto* refusal = std::get_if<http::Response>(&found)) {
        co_return std::move(*refusal);
    }
    const models::FileCodes share = std::get<models::FileCodes>(std::move(found));
    int64_t expireValue = 0;
    std::string expireStyle;
    std::string password;
    const utils::Json* givenPassword = body ? body->Field("password") : nullptr;
    const bool changesPassword = givenPassword != nullptr && !givenPassword->is_null();
    // The reads stand before the tests that use what they fill in. An empty expire_style with an
    // absent or null password asks for no change and is refused.
    if (!body || !body->IsObject() || !body->Int64("expire_value", expireValue) ||
        !body->String("expire_style", expireStyle) || !body->String("password", password) ||
        (expireStyle.empty() && !changesPassword) || (changesPassword && share.IsEndToEnd())) {
        co_return BadRequest();  // an end-to-end share's words are its only password
    }
    // A new password is hashed on its own pool, under the rules a new share's follows; "" takes
    // the password away (where the site lets a share go without one).
    std::optional<std::string> hash;
    if (changesPassword) {
        std::optional<std::string> given;
        if (!password.empty()) {
            given = std::move(password);
        }
        // Hashing comes before any write, so a refused password leaves the expiry untouched too.
        NewPassword hashed =
            co_await HashNewPassword(std::move(given), false, settings_, passwords_);
        if (hashed.refusal) {
            co_return std::move(*hashed.refusal);
        }
        hash = std::move(hashed.hash);
    }
    co_return co_await workers_.Run([&]() -> http::Response {
        // The share can vanish while the password is hashed. The answer is that of an unknown
        // token, but no hit is added, since the token was right.
        const auto gone = [] {
            return http::JsonError(http::kStatusUnauthorized, msg::kManageTokenInvalid);
        };
        if (!expireStyle.empty()) {
            auto changed = manager_.ChangeExpiry(share, expireValue, expireStyle);
            if (!changed) {
                // The message alone tells a malformed expiry (400) from one that is not allowed
                // (403), so rewording it in one place only would change the status.
                const bool malformed = changed.error().message == msg::kBadRequest;
                return http::JsonError(malformed ? http::kStatusBadRequest : http::kStatusForbidden,
                                       changed.error().message);
            }
            if (!*changed) {
                return gone();
            }
        }
        if (hash) {
            auto changed = manager_.ChangePassword(share, *hash);
            if (!changed) {
                return http::JsonError(http::kStatusInternalError, changed.error().message);
            }
            if (!*changed) {
                return gone();
            }
        }
        // Read afresh, because the copy in share still holds the values from before the changes.
        auto now = manager_.Current(share);
        return now ? http::JsonOk(manager_.Status(*now)) : gone();
    });
}

http::Task ManageHandler::Revoke(const http::Request& req) {
    co_return co_await workers_.Run([&]() -> http::Response {
        auto share = managed(req);
        if (auto* refusal = std::get_if<http::Response>(&share)) {
            return std::move(*refusal);
        }
        manager_.Revoke(std::get<models::FileCodes>(share));
        return http::JsonOk(utils::Json(msg::kManageRevoked));
    });
}

}  // namespace handlers
