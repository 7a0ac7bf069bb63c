#include "http/dispatch.hpp"

#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fmt/format.h>
#include <sstream>

#include "ops/metrics.hpp"
#include "utils/log.hpp"
#include "utils/messages.hpp"
#include "utils/utf8.hpp"

namespace http {
namespace {

void setCors(Response& r) {
    r.SetHeader("Access-Control-Allow-Origin", "*");
    r.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, PATCH, OPTIONS");
    r.SetHeader("Access-Control-Allow-Headers",
                "Origin, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization");
    r.SetHeader("Access-Control-Allow-Credentials", "true");
    r.SetHeader("Access-Control-Max-Age", "3600");
}

const char* statusColour(int status) {
    if (status >= 200 && status < 300) {
        return "\033[97;42m";
    }
    if (status >= 300 && status < 400) {
        return "\033[90;47m";
    }
    if (status >= 400 && status < 500) {
        return "\033[90;43m";
    }
    return "\033[97;41m";
}

const char* methodColour(std::string_view method) {
    if (method == "GET") return "\033[97;44m";
    if (method == "POST") return "\033[97;46m";
    if (method == "PUT") return "\033[90;43m";
    if (method == "DELETE") return "\033[97;41m";
    if (method == "PATCH") return "\033[97;42m";
    if (method == "HEAD") return "\033[97;45m";
    return "\033[90;47m";
}

void logRequest(const Request& req, int status, std::chrono::nanoseconds took) {
    static const bool colour = ::isatty(STDOUT_FILENO) == 1;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d - %H:%M:%S", &local);
    const double ms = std::chrono::duration<double, std::milli>(took).count();
    const std::string target = req.rawQuery.empty() ? req.path : req.path + "?" + req.rawQuery;
    std::string line;
    if (colour) {
        line = fmt::format("[quillet] {} |{} {} \033[0m| {:>10.3f}ms | {:>15} |{} {:<7} \033[0m {}\n", stamp,
                           statusColour(status), status, ms, req.peer, methodColour(req.method),
                           req.method, QuoteForLog(target));
    } else {
        line = fmt::format("[quillet] {} | {} | {:>10.3f}ms | {:>15} | {:<7} {}\n", stamp, status, ms,
                           req.peer, req.method, QuoteForLog(target));
    }
    for (const std::string& error : req.Errors()) {
        line += "Error: " + QuoteForLog(error) + "\n";
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

Response runHandler(const Router::Match& match, Request& req) {
    Response r;
    // OPTIONS is answered here, whatever the path.
    if (req.method == "OPTIONS") {
        r = Empty(kStatusNoContent);
    } else if (match.kind == Router::Match::Kind::kRoute) {
        req.params = match.params;
        r = (*match.handler)(req);
    } else {
        r = Text(kStatusNotFound, utils::msg::kNotFoundPage, "text/plain");
    }
    return r;
}

}  // namespace

std::string QuoteForLog(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x80) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            // Valid multi-byte UTF-8 is printed as is, except C1 controls (U+0080..U+009F).
            const size_t len = utils::Utf8SequenceLength(s, i);
            const bool valid = len > 1 && !(c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0);
            if (valid) {
                out.append(s.substr(i, len));
                i += len - 1;
            } else {
                out += fmt::format("\\x{:02x}", c);
            }
        }
    }
    out.push_back('"');
    return out;
}

Response Dispatch(const Router& router, Request& req) {
    const Router::Match match = router.Find(req.method, req.path, req.target.substr(0, req.target.find('?')),
                                            req.rawQuery);
    if (match.kind == Router::Match::Kind::kRedirect) {
        ops::Metrics().unrouted.Record(match.status, {});
        return Redirect(match.status, match.location);
    }

    const auto start = std::chrono::steady_clock::now();
    Response r;
    try {
        r = runHandler(match, req);
    } catch (const ConnectionBroken&) {
        r = Empty(kStatusInternalError);
        r.abortConnection = true;
    } catch (const std::exception& e) {
        std::ostringstream trace;
        trace << boost::stacktrace::stacktrace();
        utils::Logf("[Recovery] panic recovered: {}\n{}", e.what(), trace.str());
        r = Empty(kStatusInternalError);
    } catch (...) {
        std::ostringstream trace;
        trace << boost::stacktrace::stacktrace();
        utils::Logf("[Recovery] panic recovered: unknown failure\n{}", trace.str());
        r = Empty(kStatusInternalError);
    }
    setCors(r);
    const auto took = std::chrono::steady_clock::now() - start;
    (match.metrics ? *match.metrics : ops::Metrics().unrouted).Record(r.status, took);
    if (!r.quiet) {
        logRequest(req, r.status, took);
    }
    return r;
}

}  // namespace http
