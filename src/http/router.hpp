// Routes by exact method and path: ":name" matches one segment, "*name" the rest of the path
// including its leading "/". A path that misses a route only by a trailing "/" is redirected to it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"
#include "http/request.hpp"
#include "ops/metrics.hpp"

namespace http {

class Router {
public:
    // A route that takes no body: one sent anyway is skipped (or the connection closed) after the
    // reply.
    void Add(std::string_view method, std::string_view path, Handler handler);
    // A route with a body: `admit` runs on the head; the handler runs once the whole body has
    // arrived.
    void Add(std::string_view method, std::string_view path, Admit admit, Handler handler);

    // Which sites' pages may read the replies: `policy` answers, for the request's Origin field,
    // what Access-Control-Allow-Origin says ("*", that origin, or empty for nothing). Without one,
    // every site may.
    void AllowOrigins(std::function<std::string(std::string_view origin)> policy);
    std::string AllowedOrigin(std::string_view origin) const;

    struct Match {
        enum class Kind { kRoute, kRedirect, kNotFound };
        Kind kind = Kind::kNotFound;
        const Handler* handler = nullptr;
        const Admit* admit = nullptr;  // null for a route without a body
        Params params;
        std::string location;                  // kRedirect: where to
        int status = 0;                        // kRedirect: 301 for GET, 307 otherwise
        ops::RouteMetrics* metrics = nullptr;  // kRoute: the figures of the route's template
    };
    // `path` is decoded and matched; `rawPath` and `rawQuery` (as sent) build a redirect's
    // location.
    Match Find(std::string_view method, std::string_view path, std::string_view rawPath,
               std::string_view rawQuery) const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        Handler handler;
        Admit admit;
        ops::RouteMetrics* metrics;
    };
    bool matches(const Route& route, std::string_view path, Params& params) const;
    const Route* lookup(std::string_view method, std::string_view path, Params& params) const;

    std::vector<Route> routes_;
    std::function<std::string(std::string_view)> originPolicy_;
};

}  // namespace http
