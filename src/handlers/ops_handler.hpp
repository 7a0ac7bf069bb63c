// What operators and their tools ask of the service: liveness, readiness and the figures for the
// monitoring system. None of these touches a rate limiter; a successful probe writes no request-log
// line.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/app_settings.hpp"
#include "config/paths.hpp"
#include "handlers/deps.hpp"
#include "http/handler.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "models/records.hpp"
#include "utils/jwt_util.hpp"

namespace handlers {

class OpsHandler {
public:
    explicit OpsHandler(const Deps& deps);

    http::Task Healthz(const http::Request& req);  // GET /healthz
    http::Task Readyz(const http::Request& req);   // GET /readyz
    http::Task Metrics(const http::Request& req);  // GET /metrics

private:
    // What the last readiness probe found: nullopt when ready, else what failed.
    struct Readiness {
        std::optional<std::string> failure;
        std::chrono::steady_clock::time_point at;
    };

    // This host, a trusted proxy asking for itself, or the administrator's token.
    bool mayReadDetails(const http::Request& req) const;
    // The last probe while it is fresh, or while another request probes; nullopt when this one
    // must probe.
    std::optional<Readiness> cachedReadiness();
    Readiness probe();

    models::Records& records_;
    config::AppSettings& settings_;
    const config::Paths paths_;
    // The administrator's token opens /metrics to a scraper that is neither local nor a trusted
    // proxy.
    const utils::JWTUtil& jwt_;
    http::Workers& workers_;
    std::mutex readinessMu_;  // guards the two below
    std::optional<Readiness> readiness_;
    bool probing_ = false;
};

}  // namespace handlers
