#include "http/dispatch.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <sstream>
#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <fmt/compile.h>
#include <fmt/format.h>

#include "ops/metrics.hpp"
#include "utils/log.hpp"
#include "utils/messages.hpp"

namespace http {
namespace {

// Background by class: 204 is green, 304 white, 404 yellow. Whatever lies outside 200 to 499, a
// 1xx included, ends up red.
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
    if (method == "GET")
        return "\033[97;44m";
    if (method == "POST")
        return "\033[97;46m";
    if (method == "PUT")
        return "\033[90;43m";
    if (method == "DELETE")
        return "\033[97;41m";
    if (method == "PATCH")
        return "\033[97;42m";
    if (method == "HEAD")
        return "\033[97;45m";
    return "\033[90;47m";
}

void logRequest(const Request& req, int status, std::chrono::nanoseconds took) {
    static const bool colour = ::isatty(STDOUT_FILENO) == 1;
    // Every request writes a line, so each thread puts its lines together in a buffer it keeps, and
    // the line's format is compiled once, not read again for each request.
    thread_local fmt::memory_buffer line;
    line.clear();
    const std::string_view stamp = utils::RequestLogStamp();
    const double ms = std::chrono::duration<double, std::milli>(took).count();
    const std::string target = utils::QuoteForLog(
        req.rawQuery.empty() ? req.path : req.path + "?" + QueryForLog(req.rawQuery));
    const auto out = std::back_inserter(line);
    if (colour) {
        fmt::format_to(
            out,
            FMT_COMPILE("[quillet] {} |{} {} \033[0m| {:>10.3f}ms | {:>15} |{} {:<7} \033[0m {}\n"),
            stamp, statusColour(status), status, ms, req.peer, methodColour(req.method), req.method,
            target);
    } else {
        fmt::format_to(out, FMT_COMPILE("[quillet] {} | {} | {:>10.3f}ms | {:>15} | {:<7} {}\n"),
                       stamp, status, ms, req.peer, req.method, target);
    }
    for (const std::string& error : req.Errors()) {
        fmt::format_to(out, "Error: {}\n", utils::QuoteForLog(error));
    }
    utils::WriteStdout(std::string_view(line.data(), line.size()));
}

void logPanic(const char* what) {
    std::ostringstream trace;
    trace << boost::stacktrace::stacktrace();
    if (what != nullptr) {
        utils::Logf("[Recovery] panic recovered: {}\n{}", utils::QuoteForLog(what), trace.str());
    } else {
        utils::Logf("[Recovery] panic recovered: unknown failure\n{}", trace.str());
    }
}

// The recovery filter: a handler or admission step that throws answers 500 and the server carries
// on. Called from the catch block of the step's caller (written out there: every request passes
// through both, and a coroutine of its own for the filter would cost each of them a frame).
void logCaught() {
    try {
        throw;
    } catch (const std::exception& e) {
        logPanic(e.what());
    } catch (...) {
        logPanic(nullptr);
    }
}

}  // namespace

Exchange Route(const Router& router, Request& req) {
    Exchange ex;
    ex.start = std::chrono::steady_clock::now();
    ex.match =
        router.Find(req.method, req.path, req.target.substr(0, req.target.find('?')), req.rawQuery);
    if (ex.match.kind == Router::Match::Kind::kRedirect) {
        // Trailing-slash redirects pass no filter: no cross-origin headers, no log line.
        ops::Metrics().unrouted.Record(ex.match.status, {});
        ex.reply = Redirect(ex.match.status, ex.match.location);
    }
    req.params = std::move(ex.match.params);
    return ex;
}

bool NeedsAdmission(const Exchange& ex, const Request& req) {
    // RunAdmission dereferences match.admit unchecked, so it may run only when this holds.
    return !ex.reply && ex.match.kind == Router::Match::Kind::kRoute && ex.match.admit != nullptr &&
           req.method != "OPTIONS";
}

utils::Awaitable<void> RunAdmission(Exchange& ex, Request& req) {
    std::optional<Admission> admission;
    try {
        admission = co_await (*ex.match.admit)(req);
    } catch (...) {
        logCaught();
    }
    if (!admission) {
        ex.reply = Conclude(ex, req, Empty(kStatusInternalError));
    } else if (admission->refusal) {
        ex.reply = Conclude(ex, req, std::move(*admission->refusal));
    } else {
        ex.admission = std::move(*admission);
    }
}

namespace {

Task ready(Response reply) {
    co_return reply;
}

}  // namespace

Task Answer(const Exchange& ex, const Request& req) {
    if (req.method == "OPTIONS") {
        // OPTIONS is answered here, whatever the path.
        return ready(Empty(kStatusNoContent));
    }
    if (ex.match.kind == Router::Match::Kind::kRoute) {
        return (*ex.match.handler)(req);
    }
    return ready(Text(kStatusNotFound, utils::msg::kNotFoundPage, "text/plain"));
}

Response Recovered() {
    logCaught();
    return Empty(kStatusInternalError);
}

// Each call adds a metrics record and, unless the reply is quiet, a log line, so a request should
// pass through here once. Quiet replies are still counted, and a match without metrics of its own
// counts as unrouted.
Response Conclude(const Exchange& ex, const Request& req, Response reply) {
    reply.cors = true;
    const auto took = std::chrono::steady_clock::now() - ex.start;
    (ex.match.metrics ? *ex.match.metrics : ops::Metrics().unrouted).Record(reply.status, took);
    if (!reply.quiet) {
        logRequest(req, reply.status, took);
    }
    return reply;
}

}  // namespace http
