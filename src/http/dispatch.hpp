// One request through the router and the filters: request log, crash recovery, cross-origin policy.
#pragma once

#include <chrono>
#include <optional>

#include "http/handler.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace http {

// One request on its way through the filters (request log, crash recovery, cross-origin policy).
// The connection calls the steps in order: Route on the head; RunAdmission before any byte of a
// body is read; Handle once the body is in. A `reply` set on the way ends the request with it.
struct Exchange {
    Router::Match match;
    std::optional<Admission> admission;  // set when the route takes the body
    std::optional<Response> reply;
    std::chrono::steady_clock::time_point start;
};

Exchange Route(const Router& router, const Request& req);
// Runs the admission step of a route with a body (OPTIONS aside): it sets `admission`, or `reply`
// with the refusal.
utils::Awaitable<void> RunAdmission(Exchange& ex, Request& req);
// The route's handler, or the answers to OPTIONS and to a path with no route, through the filters.
Task Handle(const Exchange& ex, Request& req);
// The filters for a reply decided outside the handler (a refusal, a body past its ceiling).
Response Conclude(const Exchange& ex, const Request& req, Response reply);

}  // namespace http
