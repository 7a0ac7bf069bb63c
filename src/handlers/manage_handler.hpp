// The sender's management of a share with its management token (Authorization: Bearer): its
// status, a new expiry or more pickups, and revocation.
#pragma once

#include <optional>

#include "config/app_settings.hpp"
#include "handlers/deps.hpp"
#include "http/handler.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/workers.hpp"
#include "services/share_manager.hpp"
#include "utils/ip_rate_limiter.hpp"

namespace handlers {

class ManageHandler {
public:
    explicit ManageHandler(const Deps& deps);

    utils::Awaitable<http::Admission> AdmitChange(const http::Request& req);

    http::Task Status(const http::Request& req);  // GET /share/manage/
    http::Task Change(const http::Request& req);  // PATCH /share/manage/
    http::Task Revoke(const http::Request& req);  // DELETE /share/manage/

private:
    // The share the request's token manages, or the refusal: 401 for a wrong or missing token,
    // counted on the address's error limiter, which refuses a blocked address first.
    std::variant<models::FileCodes, http::Response> managed(const http::Request& req);

    config::AppSettings& settings_;
    const services::ShareManager manager_;
    utils::IpRateLimiter& errorLimiter_;
    http::Workers& workers_;
};

}  // namespace handlers
