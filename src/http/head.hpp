// Checks of a request's head made before it is routed: its framing, and its target.
#pragma once

#include "http/headers.hpp"
#include "http/request.hpp"

namespace http {

// False for framing that a proxy in front could read differently from us (request smuggling): a
// Transfer-Encoding other than exactly "chunked", a Content-Length that is not one plain decimal
// within 63 bits (or differs between copies), or both headers together.
bool FramingIsSafe(const Headers& headers);

// Sets the decoded path and the raw query from `req.target`; false when the target is not in origin
// form.
bool ParseTarget(Request& req);

}  // namespace http
