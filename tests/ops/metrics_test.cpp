/*
 * Checks that latency histograms, per-route request counts and striped counters add up, and that
 * they print in the Prometheus text format. The first tests build their own objects; the last goes
 * through the shared registry that the exposition reads.
 */
#include "ops/metrics.hpp"

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(HistogramTest, BucketsAreCumulativeAndTheCountIsTheirTotal) {
    ops::Histogram h;
    h.Observe(microseconds(50));   // below the first bound
    h.Observe(microseconds(100));  // exactly on a bound counts in it
    h.Observe(milliseconds(300));
    h.Observe(std::chrono::seconds(500));  // above every bound
    std::string out;
    // The label text ends in a comma so that le can follow it directly; the sum and count lines
    // must come out without that comma.
    h.Write(out, "t", R"(route="/a",)");

    EXPECT_NE(out.find("t_bucket{route=\"/a\",le=\"0.0001\"} 2\n"), std::string::npos) << out;
    // Still 2, because 300 ms lies above 0.25 s; it first counts under 0.5.
    EXPECT_NE(out.find("t_bucket{route=\"/a\",le=\"0.25\"} 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("t_bucket{route=\"/a\",le=\"0.5\"} 3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("t_bucket{route=\"/a\",le=\"120\"} 3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("t_bucket{route=\"/a\",le=\"+Inf\"} 4\n"), std::string::npos) << out;
    // In seconds: 0.00005 + 0.0001 + 0.3 + 500.
    EXPECT_NE(out.find("t_sum{route=\"/a\"} 500.30015\n"), std::string::npos) << out;
    EXPECT_NE(out.find("t_count{route=\"/a\"} 4\n"), std::string::npos) << out;

    // Without labels the buckets still need braces for le, but the count line has none.
    std::string bare;
    h.Write(bare, "u", "");
    EXPECT_NE(bare.find("u_bucket{le=\"+Inf\"} 4\n"), std::string::npos) << bare;
    EXPECT_NE(bare.find("u_count 4\n"), std::string::npos) << bare;
}

TEST(RouteMetricsTest, CountsByStatusAndIgnoresStatusesOutOfRange) {
    ops::RouteMetrics r("GET", "/x");
    r.Record(200, {});
    r.Record(200, {});
    r.Record(503, {});
    r.Record(299, {});  // in range, though HTTP names no such status
    r.Record(99, {});
    r.Record(600, {});
    EXPECT_EQ(r.Requests(200), 2u);
    EXPECT_EQ(r.Requests(503), 1u);
    EXPECT_EQ(r.Requests(299), 1u);
    EXPECT_EQ(r.Requests(204), 0u);
    EXPECT_EQ(r.Requests(99), 0u);
    EXPECT_EQ(r.Duration().Count(), 6u);  // every request has a duration
}

TEST(StripedCountsTest, CountsFromMoreThreadsThanStripesAllAddUp) {
    ops::RouteMetrics r("POST", "/y");
    ops::StripedCounter bytes;
    // With four threads more than stripes, at least one stripe must take adds from several threads
    // at once.
    constexpr int kThreads = static_cast<int>(ops::kStripes) + 4;
    constexpr int kEach = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                r.Record(i % 2 == 0 ? 200 : 404, microseconds(10));
                bytes.Add(3);
            }
        });
    }
    // The totals are exact only once every writer has finished, so the joins come before the
    // reads.
    for (auto& t : threads) {
        t.join();
    }
    // An even kEach splits evenly: 500 of each status per thread.
    EXPECT_EQ(r.Requests(200), uint64_t{kThreads} * kEach / 2);
    EXPECT_EQ(r.Requests(404), uint64_t{kThreads} * kEach / 2);
    EXPECT_EQ(r.Duration().Count(), uint64_t{kThreads} * kEach);
    EXPECT_EQ(bytes.Value(), uint64_t{kThreads} * kEach * 3);
    std::string out;
    r.Duration().Write(out, "d", "");
    EXPECT_NE(out.find(fmt::format("d_count {}\n", kThreads * kEach)), std::string::npos) << out;
}

TEST(ExpositionTest, RoutesAndLabelValuesAreEscaped) {
    // The registry is shared by the whole process, so the exact values below rely on labels used
    // by no other test here.
    ops::Metrics().Route("GET", "/odd\"path\\with\nbreaks").Record(200, {});
    ops::Metrics().limiterRefusals.With("exposition-test").Add(3);
    const std::string text = ops::Exposition();
    // In the raw string, \n is a backslash and an n: the real line break must not reach the
    // output, where it would end the sample.
    EXPECT_NE(
        text.find(
            R"(quillet_http_requests_total{method="GET",route="/odd\"path\\with\nbreaks",status="200"} 1)"),
        std::string::npos);
    EXPECT_NE(text.find("quillet_limiter_refusals_total{limiter=\"exposition-test\"} 3\n"),
              std::string::npos);
    // Every family is announced once, before its samples.
    EXPECT_EQ(text.find("# TYPE quillet_http_requests_total counter"),
              text.rfind("# TYPE quillet_http_requests_total counter"));
    // Also fails if the TYPE line is absent, a case the equality above would accept as npos on
    // both sides.
    EXPECT_LT(text.find("# TYPE quillet_http_requests_total counter"),
              text.find("quillet_http_requests_total{"));
}

}  // namespace
