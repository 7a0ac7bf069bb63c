// The process's figures for the monitoring system: counters, gauges and histograms that request
// threads update with relaxed atomics (no lock on the hot path), written out in the Prometheus text
// format. What every request adds to is striped: each thread adds to a cache line of its own
// stripe, and a reader sums the stripes, so threads on different cores never fight over one line.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ops {

inline constexpr size_t kStripes = 16;

// The stripe this thread adds to: threads are dealt stripes in turn the first time they count.
size_t NextStripe();
inline size_t ThreadStripe() {
    thread_local const size_t stripe = NextStripe();
    return stripe;
}

class Counter {
public:
    void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
    uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> value_{0};
};

class Gauge {
public:
    void Add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
    int64_t Value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<int64_t> value_{0};
};

// A counter that threads on every core add to at once, as the bytes read and written are.
class StripedCounter {
public:
    void Add(uint64_t n = 1) {
        stripes_[ThreadStripe()].value.fetch_add(n, std::memory_order_relaxed);
    }
    uint64_t Value() const;

private:
    struct alignas(64) Stripe {
        std::atomic<uint64_t> value{0};
    };
    std::array<Stripe, kStripes> stripes_{};
};

// Durations in seconds; the bounds reach from a quick statement to a long upload.
class Histogram {
public:
    static constexpr std::array<double, 17> kBounds = {
        0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
        0.1,    0.25,    0.5,    1,     2.5,    10,    30,   120};
    void Observe(std::chrono::nanoseconds took);
    uint64_t Count() const;
    // Appends the _bucket, _sum and _count lines; `labels` is either empty or `name="value",`.
    void Write(std::string& out, std::string_view name, std::string_view labels) const;

private:
    struct alignas(64) Stripe {
        std::array<std::atomic<uint64_t>, kBounds.size() + 1>
            buckets{};  // the last one: above every bound
        std::atomic<uint64_t> sumNanos{0};
    };
    std::array<Stripe, kStripes> stripes_{};
};

// One route template's requests: counts by status and the duration of all of them.
class RouteMetrics {
public:
    RouteMetrics(std::string method, std::string route)
        : method_(std::move(method)), route_(std::move(route)) {}
    void Record(int status, std::chrono::nanoseconds took);
    uint64_t Requests(int status) const;
    const std::string& Method() const { return method_; }
    const std::string& Route() const { return route_; }
    const Histogram& Duration() const { return duration_; }

    static constexpr int kFirstStatus = 100;
    static constexpr int kLastStatus = 599;
    static constexpr size_t kNamedStatuses = 63;  // the statuses HTTP gives a name

private:
    // The named statuses have a slot in every stripe; any other status in range (nothing here
    // answers with one) counts in an unstriped slot of its own.
    struct alignas(64) Stripe {
        std::array<std::atomic<uint64_t>, kNamedStatuses> byStatus{};
    };
    const std::string method_;
    const std::string route_;
    std::array<Stripe, kStripes> stripes_{};
    std::array<Counter, kLastStatus - kFirstStatus + 1> otherStatuses_{};
    Histogram duration_;
};

// Counters with one label whose values are learnt as they come (limiter names, cleanup passes). A
// child is made once, under the lock; callers keep the reference and update it without one.
class CounterFamily {
public:
    Counter& With(std::string_view labelValue);
    template <typename Fn>
    void ForEach(Fn&& fn) const {
        std::scoped_lock lock(mu_);
        for (const auto& [label, counter] : children_) {
            fn(label, counter);
        }
    }

private:
    mutable std::mutex mu_;  // guards children_
    std::map<std::string, Counter, std::less<>> children_;
};

struct Registry {
    // Requests: one entry per route, made when the route is registered; unrouted requests share
    // one.
    RouteMetrics& Route(std::string_view method, std::string_view route);
    RouteMetrics unrouted{"", "none"};

    StripedCounter bytesReceived;
    StripedCounter bytesSent;
    Gauge openConnections;

    Counter sharesText;
    Counter sharesFile;
    Counter sharesChunked;
    Counter retrievals;
    CounterFamily limiterRefusals;  // by limiter

    Histogram dbStatement;
    Histogram dbPoolWait;  // time to get a connection, including opening one when none is idle
    Counter dbConnectionsOpened;

    CounterFamily cleanupPasses;   // by pass
    CounterFamily cleanupRemoved;  // by what: shares, upload_sessions

private:
    friend std::string Exposition();
    std::mutex routesMu_;  // guards routes_; taken when routes are registered, never per request
    std::deque<RouteMetrics> routes_;
};

// The one registry of the process.
Registry& Metrics();

// Counts one refusal of the named rate limiter in the registry; what a limiter is given to count
// with.
std::function<void()> LimiterRefusals(std::string_view limiter);

// Everything in the Prometheus text exposition format 0.0.4, process figures included.
std::string Exposition();

inline constexpr char kExpositionContentType[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace ops
