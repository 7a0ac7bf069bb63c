// What operators and their tools ask of the service: liveness, readiness and the figures for the
// monitoring system. None of these touches a rate limiter; a successful probe writes no request-log
// line.
#pragma once

#include <memory>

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
    bool mayReadMetrics(const http::Request& req) const;

    models::Records& records_;
    config::AppSettings& settings_;
    const config::Paths paths_;
    // The administrator's token opens /metrics to a scraper that is neither local nor a trusted
    // proxy.
    const utils::JWTUtil& jwt_;
    http::Workers& workers_;
};

}  // namespace handlers
