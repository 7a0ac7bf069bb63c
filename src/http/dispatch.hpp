// One request through the router and the filters: request log, crash recovery, cross-origin policy.
#pragma once

#include <chrono>
#include <optional>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace http {

// One request on its way through the filters (request log, crash recovery, cross-origin policy). The
// connection calls the steps in order: Route on the head; Admit for a route with a body, before any byte of
// it is read; Handle once the body is in. A `reply` set on the way ends the request with it.
struct Exchange {
    Router::Match match;
    std::optional<Admission> admission;
    std::optional<Response> reply;
    std::chrono::steady_clock::time_point start;
};

Exchange Route(const Router& router, const Request& req);
bool NeedsAdmission(const Exchange& ex, const Request& req);
// True when the step only reads memory: a step the route runs inline, OPTIONS, or a path with no route.
bool AdmitsInline(const Exchange& ex);
bool HandlesInline(const Exchange& ex, const Request& req);
void RunAdmission(Exchange& ex, Request& req);
// The route's handler, or the answers to OPTIONS and to a path with no route.
Response Handle(const Exchange& ex, Request& req);
// The filters for a reply decided outside the handler (a refusal, a body past its ceiling).
Response Conclude(const Exchange& ex, const Request& req, Response reply);

// True for a route whose handler answers through a Reply (OPTIONS aside, which Handle answers).
bool IsDeferred(const Exchange& ex, const Request& req);
// Calls such a handler with `reply`, which must pass the answer through Conclude; one that throws is
// answered 500.
void HandleDeferred(const Exchange& ex, Request& req, const Reply& reply);

}  // namespace http
