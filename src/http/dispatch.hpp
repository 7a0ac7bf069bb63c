// One request through the router and the filters: request log, crash recovery, cross-origin policy.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "http/handler.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace http {

// One request on its way through the filters (request log, crash recovery, cross-origin policy).
// The connection calls the steps in order: Route on the head; RunAdmission before any byte of a
// body is read; Answer once the body is in, then Conclude. A `reply` set on the way ends the
// request with it.
struct Exchange {
    Router::Match match;
    std::optional<Admission> admission;  // set when the route takes the body
    std::optional<Response> reply;
    std::chrono::steady_clock::time_point start;
    std::string corsOrigin;  // what the reply's Access-Control-Allow-Origin says, if anything
};

// Finds the request's route and hands it the route's parameters.
Exchange Route(const Router& router, Request& req);
// True for a route with a body (OPTIONS aside), whose admission step must run before the body.
bool NeedsAdmission(const Exchange& ex, const Request& req);
// Runs the admission step: it sets `admission`, or `reply` with the refusal.
utils::Awaitable<void> RunAdmission(Exchange& ex, Request& req);
// What answers once the body is in: the route's handler, or the answer to OPTIONS or to a path with
// no route. The connection awaits it itself, without a coroutine of the filters' between (every
// request would pay for its frame), and answers Recovered() when it throws.
Task Answer(const Exchange& ex, const Request& req);
// The crash filter's reply: the failure is logged with its trace, and the client gets a 500.
Response Recovered();
// The filters every reply passes on its way out (request log, metrics, cross-origin policy).
Response Conclude(const Exchange& ex, const Request& req, Response reply);

}  // namespace http
