// Liveness, readiness and the monitoring figures over real sockets.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "api/ops_net.hpp"
#include "app/app.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"
#include "support/test_server.hpp"

namespace {

// The value of one series in an exposition, 0 when it is not there yet.
double valueOf(const std::string& exposition, const std::string& series) {
    // A series matches only when a space follows its whole name, labels included, so neither a
    // longer name with the same start nor the bare name of a labelled series is taken for it. With
    // "quillet_http_sent_bytes_total 512" the name is 29 characters, the character at 29 is the
    // space and the number is read from 30 on.
    std::istringstream lines(exposition);
    std::string line;
    while (std::getline(lines, line)) {
        // The strict size comparison comes first because it keeps the later index,
        // line[series.size()], inside the line.
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
            line[series.size()] == ' ') {
            return std::stod(line.substr(series.size() + 1));
        }
    }
    // Counting an absent series as 0 lets a before/after difference work for a counter that first
    // appears between the two scrapes.
    return 0;
}

// GoogleTest builds a new fixture object for each test, so every test gets its own root directory
// and server.
class OpsApiTest : public ::testing::Test {
protected:
    // A scrape is itself a request to /metrics and is counted, but only after its own reply has
    // been written: the next scrape is the first to show it. The checks are EXPECTs, so a bad
    // reply is reported and its body still returned.
    std::string Scrape() {
        auto reply = client_.Get("/metrics");
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        return reply.body;
    }

    // The order of these three matters: the server needs the directory's path and the client the
    // server's port. They are destroyed in reverse, so the directory outlives the server that
    // writes into it.
    support::TempDir root_;
    support::TestServer server_{root_.Path()};
    support::TestClient client_{server_.Port()};
};

TEST_F(OpsApiTest, ProbesAnswerOkAndWriteNoRequestLogLine) {
    // The server runs inside the test process, so capturing this process's output captures its
    // request log as well.
    testing::internal::CaptureStdout();
    auto health = client_.Get("/healthz");
    auto ready = client_.Get("/readyz");
    // An ordinary request sent after the probes is the control: without its line in the log, the
    // absence of the probes' lines would prove nothing.
    auto robots = client_.Get("/robots.txt");
    const std::string log = testing::internal::GetCapturedStdout();

    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok");
    EXPECT_EQ(ready.status, 200) << ready.body;
    EXPECT_EQ(ready.body, "ok");
    EXPECT_EQ(robots.status, 200);
    EXPECT_NE(log.find("\"/robots.txt\""), std::string::npos) << log;  // the log itself works
    EXPECT_EQ(log.find("/healthz"), std::string::npos) << log;
    EXPECT_EQ(log.find("/readyz"), std::string::npos) << log;
    // The storage probe leaves nothing behind.
    for (app::App* instance : server_.Instances()) {
        EXPECT_FALSE(std::filesystem::exists(instance->Paths().data / ".ready-probe"));
    }
}

TEST_F(OpsApiTest, ReadinessReportsAFullDisk) {
    // Writes into /dev/full fail exactly as on a full disk (every instance's, whichever answers).
    for (app::App* instance : server_.Instances()) {
        // The link takes the name of the file the storage probe writes, so the probe's write lands
        // in /dev/full and fails with ENOSPC. It has to be in place before the first /readyz, as
        // an answer is kept for a second.
        std::filesystem::create_symlink("/dev/full", instance->Paths().data / ".ready-probe");
    }
    testing::internal::CaptureStdout();
    auto ready = client_.Get("/readyz");
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ready.status, 503);
    // Behind nginx, which names every client, the reply says no more than that.
    EXPECT_EQ(ready.body,
              support::TestServer::Clustered() ? "not ready" : "storage: No space left on device");
    EXPECT_NE(log.find("/readyz"), std::string::npos) << "a failed probe is logged";
}

TEST_F(OpsApiTest, ReadinessReportsALockedDatabase) {
    if (support::TestServer::RecordsInPostgres()) {
        GTEST_SKIP() << "the records are not in the SQLite file";
    }
    // Another process in the middle of a long write holds the database's write lock.
    SQLite::Database holder((root_.Path() / "data" / "quillet.db").string(),
                            SQLite::OPEN_READWRITE);
    // IMMEDIATE takes the write lock at once; a plain BEGIN would take none until its first
    // statement, and the probe would still find the database free.
    holder.exec("BEGIN IMMEDIATE");
    auto locked = client_.Get("/readyz");
    EXPECT_EQ(locked.status, 503);
    EXPECT_EQ(locked.body, "database: database is locked");

    // A client behind the proxy on this host learns that it is not ready, not why.
    const auto forwarded = client_.Get("/readyz", {support::TestServer::FromHeader("visitor")});
    EXPECT_EQ(forwarded.status, 503);
    EXPECT_EQ(forwarded.body, "not ready");

    holder.exec("ROLLBACK");
    // The answer is kept for a second, then the next probe finds the database free again.
    support::Reply ready;
    // Polling every 100 ms, about the first ten probes may still get the kept 503. The loop ends
    // at the first 200, and the 30 s only bound a slow machine.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ready = client_.Get("/readyz");
    } while (ready.status != 200 && std::chrono::steady_clock::now() < until);
    EXPECT_EQ(ready.status, 200) << ready.body;
}

TEST_F(OpsApiTest, MetricsThroughAProxyAreRefusedAsFromAnywhereElse) {
    if (support::TestServer::Clustered()) {
        GTEST_SKIP() << "nginx in front names every client, this test's own requests too";
    }
    // A proxy on this host passes every visitor's request from loopback, naming the visitor.
    auto proxied = client_.Get("/metrics", {support::TestServer::FromHeader("visitor")});
    // The refusal is a 404, the status an unknown path gets, not a 403.
    EXPECT_EQ(proxied.status, 404);
    EXPECT_EQ(proxied.body, "404 page not found");
    auto realIp = client_.Get("/metrics", {{"X-Real-IP", "203.0.113.9"}});
    EXPECT_EQ(realIp.status, 404);
    // The same header naming loopback is still a forwarded visitor.
    auto loopbackNamed = client_.Get("/metrics", {{"X-Forwarded-For", "127.0.0.1"}});
    EXPECT_EQ(loopbackNamed.status, 404);
    // The proxy's own scrape, or one with the administrator's token, reads the figures.
    EXPECT_EQ(client_.Get("/metrics").status, 200);
}

TEST_F(OpsApiTest, OneRequestMovesItsFiguresByExactlyOne) {
    if (support::TestServer::Clustered()) {
        GTEST_SKIP() << "the figures are each instance's own, and the requests spread over them";
    }
    // The differences below are exact, so any request added between the two scrapes needs its own
    // entry in the table.
    const std::string before = Scrape();
    auto shared = client_.PostForm("/share/text/", {{"text", "hello"}});
    ASSERT_EQ(shared.status, 200) << shared.body;
    const std::string code = shared.json["detail"]["code"];
    ASSERT_EQ(client_.PostJson("/share/select/", {{"code", code}}).status, 200);
    // An unknown path is counted under route "none" with an empty method, so arbitrary paths
    // create no series of their own.
    ASSERT_EQ(client_.Get("/no/such/path").status, 404);
    const std::string after = Scrape();

    const struct {
        const char* series;
        double delta;
    } cases[] = {
        {R"(quillet_http_requests_total{method="POST",route="/share/text/",status="200"})", 1},
        {R"(quillet_http_request_duration_seconds_count{method="POST",route="/share/text/"})", 1},
        {R"(quillet_http_requests_total{method="POST",route="/share/select/",status="200"})", 1},
        {R"(quillet_http_requests_total{method="",route="none",status="404"})", 1},
        {R"(quillet_http_requests_total{method="GET",route="/metrics",status="200"})",
         1},  // the first scrape
        {R"(quillet_shares_created_total{kind="text"})", 1},
        {R"(quillet_shares_created_total{kind="file"})", 0},
        {R"(quillet_share_retrievals_total)", 1},
    };
    // Comparing doubles with == is exact here, since small whole counts have exact double values.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.series);
        EXPECT_EQ(valueOf(after, c.series) - valueOf(before, c.series), c.delta);
    }
    // Byte totals depend on header sizes and include the first scrape, so only their growth is
    // checked.
    EXPECT_GT(valueOf(after, "quillet_http_received_bytes_total"),
              valueOf(before, "quillet_http_received_bytes_total"));
    EXPECT_GT(valueOf(after, "quillet_http_sent_bytes_total"),
              valueOf(before, "quillet_http_sent_bytes_total"));
    EXPECT_GE(valueOf(after, "quillet_http_open_connections"), 1);  // the scrape's own
    EXPECT_GT(valueOf(after, "quillet_db_statement_duration_seconds_count"),
              valueOf(before, "quillet_db_statement_duration_seconds_count"));
    EXPECT_GT(valueOf(after, "process_resident_memory_bytes"), 0);
    EXPECT_GT(valueOf(after, "process_open_fds"), 0);
    EXPECT_NE(after.find("# TYPE quillet_http_request_duration_seconds histogram"),
              std::string::npos);
    EXPECT_NE(
        after.find(
            R"(quillet_http_request_duration_seconds_bucket{method="POST",route="/share/text/",le="+Inf"} )"),
        std::string::npos);
}

TEST_F(OpsApiTest, LimiterRefusalsAreCountedByLimiter) {
    if (support::TestServer::Clustered()) {
        GTEST_SKIP() << "the figures are each instance's own, and the requests spread over them";
    }
    const std::string series = R"(quillet_limiter_refusals_total{limiter="error"})";
    const double before = valueOf(Scrape(), series);
    // The first wrong code is looked up and not found; the second is turned away by the limiter.
    // Only the refusal counts, hence a difference of 1 for two failed requests.
    EXPECT_EQ(client_.PostJson("/share/select/", {{"code", "00000"}}).status, 404);
    EXPECT_EQ(client_.PostJson("/share/select/", {{"code", "00000"}}).status, 423);
    EXPECT_EQ(valueOf(Scrape(), series) - before, 1);
}

// The server in a network namespace of its own, reached from an address that is neither loopback
// nor private.
TEST(OpsMetricsAccessTest, OutsidePeerGetsNotFoundUnlessItCarriesTheAdministratorToken) {
    constexpr char kOutside[] = "203.0.113.5";
    std::string skipped;
    // A network namespace belongs to a thread, so a thread of its own keeps the rest of the test
    // run in the original one. The reason for a skip is carried out in `skipped`, because
    // GTEST_SKIP in here would only return from the lambda.
    std::thread inside([&] {
        // This must precede the App: its sockets and threads belong to the namespace of the thread
        // that creates them.
        skipped = ops_test::EnterOwnNetwork(kOutside);
        if (!skipped.empty()) {
            return;
        }
        support::TempDir root;
        app::Options options;
        options.root = root.Path();
        // Listening on all addresses makes the one server reachable both from the outside address
        // and from loopback.
        options.address = "0.0.0.0";
        // The kernel picks a free port, so the number is read from the App only after Listen().
        options.port = 0;
        options.startScheduler = false;
        app::App app(options);
        app.Listen();
        app.Start();
        const uint16_t port = app.Port();

        auto outside = ops_test::RawGet(kOutside, port, "/metrics");
        EXPECT_EQ(outside.status, 404);
        EXPECT_EQ(outside.body, "404 page not found");
        // RawGet pastes extra headers in just before the blank line, so each must bring its own
        // "\r\n".
        auto forged =
            ops_test::RawGet(kOutside, port, "/metrics", "Authorization: Bearer not.a.token\r\n");
        EXPECT_EQ(forged.status, 404);
        // Forwarding headers from an outside peer change nothing.
        auto spoofed = ops_test::RawGet(kOutside, port, "/metrics", "X-Real-IP: 127.0.0.1\r\n");
        EXPECT_EQ(spoofed.status, 404);
        EXPECT_EQ(ops_test::RawGet(kOutside, port, "/healthz").status, 200);

        std::ifstream in(root.Path() / "data" / "initial_admin_password");
        std::string password;
        std::getline(in, password);
        support::TestClient local(port);
        auto login = local.PostJson("/admin/login", {{"password", password}});
        ASSERT_EQ(login.status, 200) << login.body;
        const std::string token = login.json["detail"]["token"];
        auto admin =
            ops_test::RawGet(kOutside, port, "/metrics", "Authorization: Bearer " + token + "\r\n");
        EXPECT_EQ(admin.status, 200);
        EXPECT_NE(admin.body.find("quillet_http_requests_total"), std::string::npos);
        EXPECT_EQ(ops_test::RawGet("127.0.0.1", port, "/metrics").status, 200);
        app.Stop();
    });
    // `skipped` is written on the other thread and may be read only after the join.
    inside.join();
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
}

}  // namespace
