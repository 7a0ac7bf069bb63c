// Routes by exact method and path: ":name" matches one segment, "*name" the rest of the path including its
// leading "/". A path that misses a route only by a trailing "/" is redirected to it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/body.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "ops/metrics.hpp"

namespace http {

using Handler = std::function<Response(const Request&)>;
// A route's admission step: it sees the request's head only, and refuses or says how to take the body.
using Admit = std::function<Admission(const Request&)>;

// Where a route's step runs. On the worker pool, waiting on the disk or the database holds up no connection;
// a step that only reads memory (no disk, no database, no lock held for long) runs inline, on the connection's
// own thread, sparing two thread hand-offs.
enum class Runs { kOnWorker, kInline };

class Router {
public:
    // A route that takes no body: one sent anyway is skipped (or the connection closed) after the reply.
    void Add(std::string_view method, std::string_view path, Handler handler, Runs handlerRuns = Runs::kOnWorker);
    // A route with a body: `admit` runs first; the handler runs on a worker once the whole body has arrived.
    void Add(std::string_view method, std::string_view path, Admit admit, Handler handler,
             Runs admitRuns = Runs::kOnWorker);
    // A route with a body whose handler answers through a Reply, from wherever its work completes. Run
    // inline, the handler must not wait: it queues what waits and answers when that is done.
    void Add(std::string_view method, std::string_view path, Admit admit, DeferredHandler handler,
             Runs admitRuns, Runs handlerRuns);

    struct Match {
        enum class Kind { kRoute, kRedirect, kNotFound };
        Kind kind = Kind::kNotFound;
        const Handler* handler = nullptr;           // null for a deferred handler
        const DeferredHandler* deferred = nullptr;  // set for a deferred handler
        const Admit* admit = nullptr;  // null for a route without a body
        Params params;
        std::string location;  // kRedirect: where to
        int status = 0;        // kRedirect: 301 for GET, 307 otherwise
        ops::RouteMetrics* metrics = nullptr;  // kRoute: the figures of the route's template
        bool handlesInline = false;             // kRoute: the handler runs inline
        bool admitsInline = false;              // kRoute: the admission step runs inline
    };
    // `path` is decoded and matched; `rawPath` and `rawQuery` (as sent) build a redirect's location.
    Match Find(std::string_view method, std::string_view path, std::string_view rawPath,
               std::string_view rawQuery) const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        Handler handler;
        DeferredHandler deferred;
        Admit admit;
        ops::RouteMetrics* metrics;
        Runs handlerRuns;
        Runs admitRuns;
    };
    bool matches(const Route& route, std::string_view path, Params& params) const;
    const Route* lookup(std::string_view method, std::string_view path, Params& params) const;

    std::vector<Route> routes_;
};

}  // namespace http
