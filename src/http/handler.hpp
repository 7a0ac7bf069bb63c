// The one kind of route step: a coroutine on the connection's executor. A step that waits on the
// disk or a database awaits a worker (Workers) or the database's own write; one that only reads
// memory runs inline.
#pragma once

#include <functional>

#include "http/body.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "utils/awaitable.hpp"

namespace http {

using Task = utils::Awaitable<Response>;
// A route's handler, called once the whole body has arrived.
using Handler = std::function<Task(const Request&)>;
// A route's admission step: it sees the request's head only, and refuses or says how to take the
// body.
using Admit = std::function<utils::Awaitable<Admission>(const Request&)>;

}  // namespace http
