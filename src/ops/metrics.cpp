/*
 * Collects the process's figures and writes them out as Prometheus text. Request threads add to
 * atomics in their own stripe through Record and Observe, while Exposition sums the stripes and
 * formats one metric family after another. Locks guard only the lists of routes and labelled
 * counters, whose entries stay at fixed addresses, so a reference obtained once can be updated
 * without a lock. Loads and adds are relaxed, so a scrape is not one consistent moment: figures
 * read later may include requests that earlier ones missed.
 */
#include "ops/metrics.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "ops/process.hpp"

namespace ops {
namespace {

// Label values may hold any text; the format escapes backslash, double quote and line feed.
std::string escapeLabel(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    // A single pass over the input, so the backslashes added here are not escaped a second time.
    for (char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Must come once per metric name, before its samples. The help text goes in unescaped, so it must
// hold no line feed or backslash.
void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// The value is formatted by its own type, so a caller that needs a fixed number of decimals can
// pass a ready string.
template <typename T>
void single(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            T value) {
    header(out, name, type, help);
    out += fmt::format("{} {}\n", name, value);
}

void family(std::string& out, std::string_view name, std::string_view help, std::string_view label,
            const CounterFamily& counters) {
    header(out, name, "counter", help);
    // The family's lock is held during the whole walk, so the callback must not call With on the
    // same family: the mutex is not recursive and the thread would block itself.
    counters.ForEach([&](const std::string& value, const Counter& c) {
        out += fmt::format("{}{{{}=\"{}\"}} {}\n", name, label, escapeLabel(value), c.Value());
    });
}

// Each status's slot among the named ones (kNoSlot for the others), from kFirstStatus on.
constexpr uint8_t kNoSlot = 0xff;
// Worked out at compile time, so finding a slot is one array read. Status 200 is the fifth in the
// list: slots[100] holds 4, and its count is in byStatus[4]. Status 299 is not listed and keeps
// kNoSlot.
constexpr auto kStatusSlots = [] {
    constexpr int kNamed[] = {100, 101, 102, 103, 200, 201, 202, 203, 204, 205, 206, 207, 208,
                              226, 300, 301, 302, 303, 304, 305, 306, 307, 308, 400, 401, 402,
                              403, 404, 405, 406, 407, 408, 409, 410, 411, 412, 413, 414, 415,
                              416, 417, 418, 421, 422, 423, 424, 425, 426, 428, 429, 431, 451,
                              500, 501, 502, 503, 504, 505, 506, 507, 508, 510, 511};
    // Ties the list to the size of each stripe's array: without it, a status added here alone
    // would get a slot past the end of byStatus.
    static_assert(std::size(kNamed) == RouteMetrics::kNamedStatuses);
    std::array<uint8_t, RouteMetrics::kLastStatus - RouteMetrics::kFirstStatus + 1> slots{};
    slots.fill(kNoSlot);
    for (size_t i = 0; i < std::size(kNamed); ++i) {
        slots[static_cast<size_t>(kNamed[i] - RouteMetrics::kFirstStatus)] =
            static_cast<uint8_t>(i);
    }
    return slots;
}();

}  // namespace

size_t NextStripe() {
    static std::atomic<size_t> next{0};
    // Wraps around after kStripes threads: the 17th gets stripe 0 again and shares it with the
    // first. That is why the stripes still need atomic adds.
    return next.fetch_add(1, std::memory_order_relaxed) % kStripes;
}

// Adds made during the loop may or may not be seen, but none is lost; the next read has them.
uint64_t StripedCounter::Value() const {
    uint64_t sum = 0;
    for (const Stripe& s : stripes_) {
        sum += s.value.load(std::memory_order_relaxed);
    }
    return sum;
}

void Histogram::Observe(std::chrono::nanoseconds took) {
    const double seconds = std::chrono::duration<double>(took).count();
    // Finds the first bound not below the time, so a time equal to a bound belongs to that bound's
    // bucket, as "le" demands. For example, 3 ms goes to index 5 (0.005), and 200 s is above every
    // bound and gets index 17, the extra last bucket.
    const size_t bucket = static_cast<size_t>(
        std::lower_bound(kBounds.begin(), kBounds.end(), seconds) - kBounds.begin());
    Stripe& stripe = stripes_[ThreadStripe()];
    stripe.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
    // A negative duration counts as zero, since the cast to unsigned would turn it into a huge
    // sum.
    stripe.sumNanos.fetch_add(static_cast<uint64_t>(std::max<int64_t>(took.count(), 0)),
                              std::memory_order_relaxed);
}

uint64_t Histogram::Count() const {
    uint64_t count = 0;
    for (const Stripe& s : stripes_) {
        for (const auto& bucket : s.buckets) {
            count += bucket.load(std::memory_order_relaxed);
        }
    }
    return count;
}

void Histogram::Write(std::string& out, std::string_view name, std::string_view labels) const {
    // Read without a lock while requests go on, so the total is the buckets' sum, never a separate
    // count that could disagree with them.
    const auto bucket = [&](size_t i) {
        uint64_t n = 0;
        for (const Stripe& s : stripes_) {
            n += s.buckets[i].load(std::memory_order_relaxed);
        }
        return n;
    };
    // Each time is stored in one bucket only, while the format wants every line to include all
    // smaller ones: stored counts of 2, 3 and 0 are written as 2, 5 and 5.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kBounds.size(); ++i) {
        cumulative += bucket(i);
        out += fmt::format("{}_bucket{{{}le=\"{}\"}} {}\n", name, labels, kBounds[i], cumulative);
    }
    // Adds the bucket above the last bound, which makes this the total; the _count line reuses it,
    // so the two always agree.
    cumulative += bucket(kBounds.size());
    out += fmt::format("{}_bucket{{{}le=\"+Inf\"}} {}\n", name, labels, cumulative);
    uint64_t sumNanos = 0;
    for (const Stripe& s : stripes_) {
        sumNanos += s.sumNanos.load(std::memory_order_relaxed);
    }
    const double sum = static_cast<double>(sumNanos) / 1e9;
    // The labels end in a comma so that "le" can follow them. The _sum and _count lines have
    // nothing to follow, so the comma is cut off, and the braces are left out when there are no
    // labels.
    const std::string_view bare = labels.empty() ? labels : labels.substr(0, labels.size() - 1);
    const std::string braces = bare.empty() ? std::string() : fmt::format("{{{}}}", bare);
    out += fmt::format("{}_sum{} {}\n", name, braces, sum);
    out += fmt::format("{}_count{} {}\n", name, braces, cumulative);
}

// A status outside 100 to 599 gets no status count, but its duration is still observed, so a
// route's duration count can exceed the sum of its status counts.
void RouteMetrics::Record(int status, std::chrono::nanoseconds took) {
    if (status >= kFirstStatus && status <= kLastStatus) {
        const auto index = static_cast<size_t>(status - kFirstStatus);
        if (const uint8_t slot = kStatusSlots[index]; slot != kNoSlot) {
            stripes_[ThreadStripe()].byStatus[slot].fetch_add(1, std::memory_order_relaxed);
        } else {
            otherStatuses_[index].Add();
        }
    }
    duration_.Observe(took);
}

// Follows the same choice of slot as Record, so both must change together; a status out of range
// reads as 0.
uint64_t RouteMetrics::Requests(int status) const {
    if (status < kFirstStatus || status > kLastStatus) {
        return 0;
    }
    const auto index = static_cast<size_t>(status - kFirstStatus);
    const uint8_t slot = kStatusSlots[index];
    if (slot == kNoSlot) {
        return otherStatuses_[index].Value();
    }
    uint64_t n = 0;
    for (const Stripe& s : stripes_) {
        n += s.byStatus[slot].load(std::memory_order_relaxed);
    }
    return n;
}

Counter& CounterFamily::With(std::string_view labelValue) {
    std::scoped_lock lock(mu_);
    auto it = children_.find(labelValue);
    if (it == children_.end()) {
        // Builds the counter in place, as atomics can be neither copied nor moved. Map nodes do
        // not move when others are added and none is erased, so the returned reference stays valid
        // after the lock is released.
        it = children_.try_emplace(std::string(labelValue)).first;
    }
    return it->second;
}

// Walks the whole list under the lock, which suits registration; a caller should keep the
// reference rather than look it up for each request.
RouteMetrics& Registry::Route(std::string_view method, std::string_view route) {
    std::scoped_lock lock(routesMu_);
    for (RouteMetrics& r : routes_) {
        if (r.Method() == method && r.Route() == route) {
            return r;  // several servers in one process (tests) share the figures of a route
        }
    }
    // A deque leaves existing elements where they are when it grows at the end, so references
    // given out earlier stay valid. A vector would have to move them, which these objects do not
    // allow.
    return routes_.emplace_back(std::string(method), std::string(route));
}

Registry& Metrics() {
    // Built on the first call, which the language makes safe between threads.
    static Registry registry;
    return registry;
}

std::function<void()> LimiterRefusals(std::string_view limiter) {
    // Looked up once, here, so each refusal is a single atomic add without the lock. It also
    // creates the counter at once, so the limiter shows up with 0 before it has refused anything.
    Counter& refusals = Metrics().limiterRefusals.With(limiter);
    return [&refusals] { refusals.Add(); };
}

std::string Exposition() {
    Registry& m = Metrics();
    std::string out;
    out.reserve(64 * 1024);

    std::vector<const RouteMetrics*> routes;
    {
        // The lock covers only the copying of pointers; the slow formatting runs without it. The
        // pointers remain good because routes are not removed.
        std::scoped_lock lock(m.routesMu_);
        for (const RouteMetrics& r : m.routes_) {
            routes.push_back(&r);
        }
    }
    // Kept outside the list of routes, so it has to be added by hand to appear in the output.
    routes.push_back(&m.unrouted);
    const auto labelsOf = [](const RouteMetrics& r) {
        return fmt::format("method=\"{}\",route=\"{}\",", escapeLabel(r.Method()),
                           escapeLabel(r.Route()));
    };

    header(out, "quillet_http_requests_total", "counter",
           "Requests answered, by route template and status.");
    // The format wants all samples of one metric together, so the routes are walked once for the
    // counts and again for the durations.
    for (const RouteMetrics* r : routes) {
        for (int status = 100; status <= 599; ++status) {
            // Statuses with no requests are left out; otherwise each route would add 500 lines,
            // nearly all zero.
            if (const uint64_t n = r->Requests(status)) {
                out += fmt::format("quillet_http_requests_total{{{}status=\"{}\"}} {}\n",
                                   labelsOf(*r), status, n);
            }
        }
    }
    header(out, "quillet_http_request_duration_seconds", "histogram",
           "Time the handler took, reading the request body included, by route template.");
    for (const RouteMetrics* r : routes) {
        // A route without requests is skipped, which saves its 20 lines of zeros.
        if (r->Duration().Count() > 0) {
            r->Duration().Write(out, "quillet_http_request_duration_seconds", labelsOf(*r));
        }
    }
    single(out, "quillet_http_received_bytes_total", "counter", "Bytes read from clients.",
           m.bytesReceived.Value());
    single(out, "quillet_http_sent_bytes_total", "counter", "Bytes written to clients.",
           m.bytesSent.Value());
    single(out, "quillet_http_open_connections", "gauge", "Client connections open now.",
           m.openConnections.Value());

    header(out, "quillet_shares_created_total", "counter", "Shares created, by kind.");
    out += fmt::format("quillet_shares_created_total{{kind=\"text\"}} {}\n", m.sharesText.Value());
    out += fmt::format("quillet_shares_created_total{{kind=\"file\"}} {}\n", m.sharesFile.Value());
    out += fmt::format("quillet_shares_created_total{{kind=\"chunked\"}} {}\n",
                       m.sharesChunked.Value());
    single(out, "quillet_share_retrievals_total", "counter", "Shares handed out by pickup code.",
           m.retrievals.Value());
    family(out, "quillet_limiter_refusals_total", "Requests refused by a rate limiter, by limiter.",
           "limiter", m.limiterRefusals);

    header(out, "quillet_db_statement_duration_seconds", "histogram",
           "Time each database statement took.");
    // Has no labels and is written even when empty, so the metric exists from the first scrape.
    m.dbStatement.Write(out, "quillet_db_statement_duration_seconds", "");
    header(
        out, "quillet_db_pool_wait_seconds", "histogram",
        "Time spent getting a database connection from the pool, opening one when none is idle.");
    m.dbPoolWait.Write(out, "quillet_db_pool_wait_seconds", "");
    single(out, "quillet_db_connections_opened_total", "counter", "Database connections opened.",
           m.dbConnectionsOpened.Value());

    family(out, "quillet_cleanup_passes_total", "Maintenance passes run, by pass.", "pass",
           m.cleanupPasses);
    family(out, "quillet_cleanup_removed_total", "Records removed by maintenance passes, by what.",
           "what", m.cleanupRemoved);

    // Read once, so the process lines below come from the same reading.
    const ProcessFigures p = ReadProcessFigures();
    single(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
           p.residentBytes);
    single(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
           p.virtualBytes);
    single(out, "process_open_fds", "gauge", "Open file descriptors.", p.openFiles);
    single(out, "process_max_fds", "gauge", "Limit of open file descriptors.", p.maxFiles);
    single(out, "process_start_time_seconds", "gauge",
           "Start time of the process since the Unix epoch.",
           fmt::format("{:.3f}", p.startTimeSeconds));
    single(out, "quillet_uptime_seconds", "gauge", "Seconds since the process started.",
           fmt::format("{:.3f}", p.uptimeSeconds));
    return out;
}

}  // namespace ops
