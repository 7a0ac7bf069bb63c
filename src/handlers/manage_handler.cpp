#include "handlers/manage_handler.hpp"

#include <string>
#include <variant>

#include "handlers/checks.hpp"
#include "http/json_body.hpp"
#include "utils/messages.hpp"

namespace handlers {

namespace msg = utils::msg;

ManageHandler::ManageHandler(const Deps& deps)
    : settings_(deps.settings),
      manager_(deps.records, deps.files),
      errorLimiter_(deps.limiters.error),
      workers_(deps.workers) {}

utils::Awaitable<http::Admission> ManageHandler::AdmitChange(const http::Request& req) {
    const std::string ip = resolveIP(req, settings_);
    if (!errorLimiter_.CheckIp(ip)) {
        co_return http::Admission::Refuse(TooManyRequests(errorLimiter_.RetryAfterSeconds(ip)));
    }
    co_return JsonAdmission();
}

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
    if (header.substr(0, kBearer.size()) == kBearer) {
        share = manager_.Find(header.substr(kBearer.size()));
    }
    if (!share) {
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
    co_return co_await workers_.Run([&]() -> http::Response {
        auto share = managed(req);
        if (auto* refusal = std::get_if<http::Response>(&share)) {
            return std::move(*refusal);
        }
        const auto body = http::JsonBody::Read(req);
        int64_t expireValue = 0;
        std::string expireStyle;
        if (!body || !body->IsObject() || !body->Int64("expire_value", expireValue) ||
            !body->String("expire_style", expireStyle) || expireStyle.empty()) {
            return BadRequest();
        }
        auto changed =
            manager_.ChangeExpiry(std::get<models::FileCodes>(share), expireValue, expireStyle);
        if (!changed) {
            const bool malformed = changed.error().message == msg::kBadRequest;
            return http::JsonError(malformed ? http::kStatusBadRequest : http::kStatusForbidden,
                                   changed.error().message);
        }
        if (!*changed) {
            return http::JsonError(http::kStatusUnauthorized, msg::kManageTokenInvalid);
        }
        return http::JsonOk(manager_.Status(**changed));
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
