// One request through the router and the filters: request log, crash recovery, cross-origin policy.
#pragma once

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace http {

// Trailing-slash redirects are answered before the filters (no cross-origin headers, no log line); every
// other request passes the three filters and then its route's handler or the 404 text.
Response Dispatch(const Router& router, Request& req);

// Quoting for the log: control bytes and invalid UTF-8 escaped, so no request can put terminal
// escape sequences on the operator's console.
std::string QuoteForLog(std::string_view text);

}  // namespace http
