/*
 * Finds the handler for a request by trying the registered routes one after another. Add cuts a
 * route's path into segments once, and Find walks the request's path against them, first for
 * routes that capture nothing, then for patterns. When neither pass matches, Find tries the path
 * with its trailing "/" added or removed and answers with a redirect if that would match. A match
 * points into the route table, so all routes must be added before the first lookup whose result is
 * used.
 */
#include "http/router.hpp"

namespace http {
namespace {

// "/a/b/" → {"a", "b", ""}: the empty last segment keeps a trailing "/" significant.
std::vector<std::string_view> split(std::string_view path) {
    // The views point into the caller's text and must not outlive it; Add copies them into
    // strings.
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    for (;;) {
        const size_t slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) {
            return out;
        }
        path.remove_prefix(slash + 1);
    }
}

}  // namespace

void Router::AllowOrigins(std::function<std::string(std::string_view origin)> policy) {
    originPolicy_ = std::move(policy);
}

std::string Router::AllowedOrigin(std::string_view origin) const {
    return originPolicy_ ? originPolicy_(origin) : std::string("*");
}

void Router::Add(std::string_view method, std::string_view path, Handler handler) {
    // The empty Admit is what Find later reports as a null `admit`.
    Add(method, path, Admit(), std::move(handler));
}

void Router::Add(std::string_view method, std::string_view path, Admit admit, Handler handler) {
    // The metrics entry is looked up once here, by the route's template, so a request only follows
    // a pointer.
    Route route{std::string(method),
                {},
                std::move(handler),
                std::move(admit),
                &ops::Metrics().Route(method, path)};
    for (std::string_view segment : split(path)) {
        route.segments.emplace_back(segment);
    }
    routes_.push_back(std::move(route));
}

// Clears `params` on entry, but a failed match may leave captures behind, such as ":id" taken
// before a later segment differs.
bool Router::matches(const Route& route, std::string_view path, Params& params) const {
    params.clear();
    std::string_view rest = path.empty() ? path : path.substr(1);
    for (size_t i = 0; i < route.segments.size(); ++i) {
        const std::string& pattern = route.segments[i];
        if (!pattern.empty() && pattern.front() == '*') {
            // The rest of the path, with the "/" that led to it.
            params.emplace_back(pattern.substr(1), "/" + std::string(rest));
            return true;
        }
        const size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        const bool last = i + 1 == route.segments.size();
        // Pattern and path must run out at the same segment. This refuses "/a/b" for the pattern
        // "/a", and also "/a/", whose empty last segment counts.
        if (last != (slash == std::string_view::npos)) {
            return false;
        }
        if (!pattern.empty() && pattern.front() == ':') {
            if (segment.empty()) {
                return false;
            }
            params.emplace_back(pattern.substr(1), std::string(segment));
        } else if (segment != pattern) {
            return false;
        }
        rest = last ? std::string_view() : rest.substr(slash + 1);
    }
    return true;
}

const Router::Route* Router::lookup(std::string_view method, std::string_view path,
                                    Params& params) const {
    if (path.empty() || path.front() != '/') {
        return nullptr;
    }
    // Fixed paths win over patterns, whatever the order of registration.
    for (const Route& route : routes_) {
        // Each ":" or "*" segment adds a capture, so empty `params` mean a fixed path:
        // "/files/new" beats "/files/:id" even when added later. Among patterns, the pass below
        // takes the first one registered.
        if (route.method == method && matches(route, path, params) && params.empty()) {
            return &route;
        }
    }
    for (const Route& route : routes_) {
        if (route.method == method && matches(route, path, params)) {
            return &route;
        }
    }
    return nullptr;
}

Router::Match Router::Find(std::string_view method, std::string_view path, std::string_view rawPath,
                           std::string_view rawQuery) const {
    Match m;
    if (const Route* route = lookup(method, path, m.params)) {
        m.kind = Match::Kind::kRoute;
        m.handler = &route->handler;
        m.admit = route->admit ? &route->admit : nullptr;
        m.metrics = route->metrics;
        return m;
    }
    // Drops what the last failed match may have captured.
    m.params.clear();
    // "/" has no other form to try, and the target of a CONNECT is a host and port, not a path.
    if (path != "/" && method != "CONNECT" && !path.empty()) {
        std::string other(path);
        if (other.back() == '/') {
            other.pop_back();
        } else {
            other.push_back('/');
        }
        Params ignored;
        if (lookup(method, other, ignored)) {
            m.kind = Match::Kind::kRedirect;
            // Clients may turn a POST into a GET after a 301; a 307 makes them repeat the method
            // and body.
            m.status = method == "GET" ? kStatusMovedPermanently : kStatusTemporaryRedirect;
            // Built from the path as sent, so escapes survive: "/a%20b/" with the query "x=1"
            // leads to "/a%20b?x=1".
            std::string location(rawPath);
            if (!location.empty() && location.back() == '/') {
                location.pop_back();
            } else {
                location.push_back('/');
            }
            m.location = rawQuery.empty() ? location : location + "?" + std::string(rawQuery);
            return m;
        }
    }
    // A path registered only under another method ends here too.
    m.kind = Match::Kind::kNotFound;
    return m;
}

}  // namespace http
