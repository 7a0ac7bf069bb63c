// Routes by exact method and path: ":name" matches one segment, "*name" the rest of the path including its
// leading "/". A path that misses a route only by a trailing "/" is redirected to it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"
#include "ops/metrics.hpp"

namespace http {

using Handler = std::function<Response(const Request&)>;

class Router {
public:
    void Add(std::string_view method, std::string_view path, Handler handler);

    struct Match {
        enum class Kind { kRoute, kRedirect, kNotFound };
        Kind kind = Kind::kNotFound;
        const Handler* handler = nullptr;
        Params params;
        std::string location;  // kRedirect: where to
        int status = 0;        // kRedirect: 301 for GET, 307 otherwise
        ops::RouteMetrics* metrics = nullptr;  // kRoute: the figures of the route's template
    };
    // `path` is decoded and matched; `rawPath` and `rawQuery` (as sent) build a redirect's location.
    Match Find(std::string_view method, std::string_view path, std::string_view rawPath,
               std::string_view rawQuery) const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        Handler handler;
        ops::RouteMetrics* metrics;
    };
    bool matches(const Route& route, std::string_view path, Params& params) const;
    const Route* lookup(std::string_view method, std::string_view path, Params& params) const;

    std::vector<Route> routes_;
};

}  // namespace http
