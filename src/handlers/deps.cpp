/*
 * Sets how many hits each limiter allows and builds the instance's whole set of limiters and
 * budgets in one constructor. The initialisers fix the counts, window, clock and names; the
 * constructor body then connects each one to the shared hits and to a refusal count under its own
 * name, so a limiter added here needs both steps.
 */
#include "handlers/deps.hpp"

#include "ops/metrics.hpp"

namespace handlers {
namespace {

constexpr int64_t kErrorLimit = 1;
constexpr int64_t kErrorNetworkLimit = 20;
constexpr int64_t kUploadLimit = 10;
constexpr int64_t kCompleteLimit = 10;
constexpr int64_t kOpenLimit = 10;  // as many as single uploads
constexpr int64_t kLoginLimit = 5;
constexpr int64_t kLoginNetworkLimit = 10;
// The window of every IpRateLimiter built here, so a change moves them all at once; the two guess
// budgets take none of these figures.
constexpr int64_t kLimitMinutes = 1;

// Shares the limiter's hits where the records say and counts its refusals among the process's
// figures.
void wire(utils::IpRateLimiter& limiter, const char* name, utils::SharedHits* shared) {
    limiter.ShareThrough(shared);
    limiter.CountRefusalsWith(ops::LimiterRefusals(name));
}

}  // namespace

Limiters::Limiters(const utils::IpRateLimiter::MonotonicClock& clock, utils::SharedHits* shared)
    : error(kErrorLimit, kLimitMinutes, clock, "error"),
      errorNetwork(kErrorNetworkLimit, kLimitMinutes, clock, "error_network"),
      upload(kUploadLimit, kLimitMinutes, clock, "upload"),
      guesses(clock),
      chunkComplete(kCompleteLimit, kLimitMinutes, clock, "chunk_complete"),
      chunkOpen(kOpenLimit, kLimitMinutes, clock, "chunk_open"),
      login(kLoginLimit, kLimitMinutes, clock, "login"),
      loginNetwork(kLoginNetworkLimit, kLimitMinutes, clock, "login_network"),
      loginFailures(clock, "login-failures") {
    wire(error, "error", shared);
    wire(errorNetwork, "error_network", shared);
    wire(upload, "upload", shared);
    // wire() takes an IpRateLimiter, so a budget makes the same two calls itself.
    guesses.ShareThrough(shared);
    guesses.CountRefusalsWith(ops::LimiterRefusals("guess_seats"));
    wire(chunkComplete, "chunk_complete", shared);
    wire(chunkOpen, "chunk_open", shared);
    wire(login, "login", shared);
    wire(loginNetwork, "login_network", shared);
    loginFailures.ShareThrough(shared);
    loginFailures.CountRefusalsWith(ops::LimiterRefusals("login_seats"));
}

}  // namespace handlers
