// Requests an attacker would send: smuggling framings, bodies past their ceilings in every framing,
// deep JSON, and clients that stall. Each gets a reply or a closed connection, and no one else is
// held up.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "http/router.hpp"
#include "http/server.hpp"
#include "models/file_codes.hpp"
#include "ops/metrics.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"
#include "support/test_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string chunked(const std::string& body) {
    std::string out;
    for (size_t pos = 0; pos < body.size(); pos += 65536) {
        const std::string piece = body.substr(pos, 65536);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out += size + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

std::string multipart(const std::string& fileContent) {
    return "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n\r\n" +
           fileContent +
           "\r\n--b\r\nContent-Disposition: form-data; "
           "name=\"expire_style\"\r\n\r\nday\r\n--b--\r\n";
}

// True when the server ends the connection within `within`, reading whatever it sends
// meanwhile.
bool closedWithin(asio::ip::tcp::socket& socket, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    socket.non_blocking(true);
    char scratch[4096];
    while (std::chrono::steady_clock::now() < until) {
        boost::system::error_code ec;
        socket.read_some(asio::buffer(scratch), ec);
        if (ec == asio::error::would_block) {
            std::this_thread::sleep_for(20ms);
            continue;
        }
        if (ec) {
            return true;
        }
    }
    return false;
}

class HostileApiTest : public ::testing::Test {
protected:
    // A request held up by a stalled body waits until this drops it; one that is not answers in
    // well under half of it, however loaded the machine. Longer than the idle time-out, so a
    // connection closed by one is not taken for closed by the other.
    static constexpr auto kBodyIdle = 5s;
    // How late a loaded machine may close a connection past its time-out, where only closing at all
    // is checked.
    static constexpr auto kLate = 10s;

    static http::Timeouts shortTimeouts() {
        http::Timeouts t;
        t.header = 1s;
        t.bodyIdle = kBodyIdle;
        t.idle = 2s;
        return t;
    }

    asio::ip::tcp::socket connect() {
        asio::ip::tcp::socket socket(ioc_);
        socket.connect({asio::ip::make_address("127.0.0.1"), server_.Port()});
        return socket;
    }

    support::TempDir root_;
    support::TestServer server_{root_.Path(), {}, shortTimeouts()};
    support::TestClient client_{server_.Port()};
    asio::io_context ioc_;
};

TEST_F(HostileApiTest, EachHostileRequestGetsItsRefusalAndTheConnectionCloses) {
    if (support::TestServer::Clustered()) {
        GTEST_SKIP() << "nginx in front reads the client's framing itself";
    }
    const std::string head = "POST /share/select/ HTTP/1.1\r\nHost: x\r\n";
    const std::string text =
        "POST /share/text/ HTTP/1.1\r\nHost: x\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n";
    const std::string file =
        "POST /share/file/ HTTP/1.1\r\nHost: x\r\n"
        "Content-Type: multipart/form-data; boundary=b\r\n";
    const std::string deep = std::string(65, '[') + std::string(65, ']');
    struct Case {
        std::string name;
        std::string request;
        std::string
            status;  // the reply's status line starts with this; empty: no reply at all is fine
        std::string message;  // the reply's JSON message, when it has one
        bool closes = true;   // framing refused or a ceiling passed: the connection is not reused
    };
    const std::vector<Case> cases = {
        // Framings a proxy in front could read differently.
        {"identity coding", head + "Transfer-Encoding: identity\r\nContent-Length: 2\r\n\r\n{}",
         "HTTP/1.1 400", ""},
        {"gzip coding", head + "Transfer-Encoding: gzip\r\n\r\n{}", "HTTP/1.1 400", ""},
        {"xchunked", head + "Transfer-Encoding: xchunked\r\nContent-Length: 2\r\n\r\n{}",
         "HTTP/1.1 400", ""},
        {"chunked then identity",
         head + "Transfer-Encoding: chunked, identity\r\nContent-Length: 2\r\n\r\n{}",
         "HTTP/1.1 400", ""},
        {"chunked with a length",
         head + "Transfer-Encoding: chunked\r\nContent-Length: 7\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         "HTTP/1.1 400", ""},
        {"length past 63 bits", head + "Content-Length: 9223372036854775808\r\n\r\n{}",
         "HTTP/1.1 400", ""},
        {"length past 64 bits", head + "Content-Length: 18446744073709551615\r\n\r\n{}",
         "HTTP/1.1 400", ""},
        {"length list", head + "Content-Length: 2, 2\r\n\r\n{}", "HTTP/1.1 400", ""},
        {"signed length", head + "Content-Length: +2\r\n\r\n{}", "HTTP/1.1 400", ""},
        {"endless chunk extension",
         head + "Transfer-Encoding: chunked\r\n\r\n2;" + std::string(600 * 1024, 'e') +
             "\r\n{}\r\n0\r\n\r\n",
         "", ""},
        // Bodies past their ceilings, in each framing, and JSON past its shape limits.
        {"deep JSON", head + "Content-Length: " + std::to_string(deep.size()) + "\r\n\r\n" + deep,
         "HTTP/1.1 400", "参数错误", false},
        {"JSON past 1 MiB, chunked",
         head + "Transfer-Encoding: chunked\r\n\r\n" +
             chunked("[" + std::string(1100000, ' ') + "]"),
         "HTTP/1.1 400", "参数错误"},
        {"JSON past 1 MiB, by length",
         head + "Content-Length: 1100000\r\n\r\n" + std::string(1100000, ' '), "HTTP/1.1 400",
         "参数错误"},
        {"form past its ceiling, chunked",
         text + "Transfer-Encoding: chunked\r\n\r\n" + chunked("text=" + std::string(5 << 20, 'a')),
         "HTTP/1.1 403", "内容过多,建议采用文件形式"},
        {"file past the upload size, chunked",
         file + "Transfer-Encoding: chunked\r\n\r\n" +
             chunked(multipart(std::string(12 << 20, 'f'))),
         "HTTP/1.1 403", "大小超过限制,最大为10.00 MB"},
    };
    int sender = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case from its own address, so one refusal does not lock the next case out.
        std::string request = c.request;
        request.insert(request.find("\r\n") + 2,
                       "X-Real-IP: 10.0." + std::to_string(++sender) + ".1\r\n");
        const std::string out = client_.Raw(request);
        if (c.status.empty()) {
            EXPECT_TRUE(out.empty() || out.rfind("HTTP/1.1 400", 0) == 0) << out.substr(0, 80);
            continue;
        }
        ASSERT_EQ(out.rfind(c.status, 0), 0u) << out.substr(0, 200);
        EXPECT_EQ(out.find("Connection: close") != std::string::npos, c.closes)
            << out.substr(0, 400);
        if (!c.message.empty()) {
            EXPECT_NE(out.find("\"message\":\"" + c.message + "\""), std::string::npos)
                << out.substr(0, 400);
        }
    }
    // None of it left a temporary file behind, and the service still answers.
    EXPECT_EQ(client_.Get("/robots.txt").status, 200);
    const auto tmp = root_.Path() / "data" / "tmp";
    EXPECT_TRUE(!std::filesystem::exists(tmp) || std::filesystem::is_empty(tmp));
}

// Bodies of known length are read past the HTTP parser: each must end exactly at its length,
// whether it came with the head, in many reads, or with the next request right behind it.
TEST_F(HostileApiTest, RequestsSentBackToBackOnOneConnectionEachGetTheirOwnReply) {
    if (support::TestServer::Clustered()) {
        GTEST_SKIP() << "nginx owns the client's connection and takes the test client's half-close "
                        "as leaving";
    }
    const auto textShare = [](const std::string& text) {
        const std::string body = "expire_style=day&expire_value=1&text=" + text;
        return "POST /share/text/ HTTP/1.1\r\nHost: x\r\nContent-Type: "
               "application/x-www-form-urlencoded\r\n"
               "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const std::string large(200 * 1024, 'a');  // many reads' worth
    const std::string out =
        client_.Raw(textShare("first") + textShare(large) + textShare("third") +
                    "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    size_t replies = 0;
    for (size_t at = out.find("HTTP/1.1 200 OK"); at != std::string::npos;
         at = out.find("HTTP/1.1 200 OK", at + 1)) {
        ++replies;
    }
    EXPECT_EQ(replies, 4u) << out.substr(0, 2000);
    auto shares = server_.App().Records().Shares().ListPage("", -1, -1);
    ASSERT_TRUE(shares);
    std::vector<size_t> lengths;
    for (const auto& share : *shares) {
        lengths.push_back(share.text.size());
    }
    EXPECT_EQ(lengths, (std::vector<size_t>{5, 200 * 1024, 5}));  // newest first
}

TEST_F(HostileApiTest, AChunkPastItsSessionsChunkSizeIsCutOffWhileItArrives) {
    if (support::TestServer::Clustered()) {
        GTEST_SKIP() << "nginx owns the client's connection and takes the test client's half-close "
                        "as leaving";
    }
    auto opened = client_.PostJson("/chunk/upload/init/", {{"file_name", "big.bin"},
                                                           {"chunk_size", 1024},
                                                           {"file_size", 4096},
                                                           {"file_hash", "fingerprint"}});
    ASSERT_EQ(opened.status, 200) << opened.body;
    const std::string id = opened.json["detail"]["upload_id"];
    const std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"chunk\"; filename=\"blob\"\r\n\r\n" +
        std::string(3 << 20, 'c') + "\r\n--b--\r\n";
    const std::string out = client_.Raw("POST /chunk/upload/chunk/" + id +
                                        "/0 HTTP/1.1\r\nHost: x\r\n"
                                        "Content-Type: multipart/form-data; boundary=b\r\n"
                                        "Transfer-Encoding: chunked\r\n\r\n" +
                                        chunked(body));
    ASSERT_EQ(out.rfind("HTTP/1.1 400", 0), 0u) << out.substr(0, 300);
    if (!support::TestServer::Clustered()) {  // nginx keeps its own connection to the client open
        EXPECT_NE(out.find("Connection: close"), std::string::npos);
    }
    EXPECT_NE(out.find("分片大小超过声明值: 最大 1024"), std::string::npos) << out.substr(0, 400);
    // Nothing was stored for the session.
    auto status = client_.Get("/chunk/upload/status/" + id);
    EXPECT_EQ(status.json["detail"]["uploaded_chunks"].size(), 0u) << status.body;
}

TEST_F(HostileApiTest, SlowBodiesHoldNoWorkerAndStalledOnesAreDropped) {
    // More stalled bodies than there are workers: each has sent a head and a byte of its body.
    std::vector<asio::ip::tcp::socket> slow;
    for (int i = 0; i < 100; ++i) {
        slow.push_back(connect());
        asio::write(slow.back(),
                    asio::buffer(std::string(
                        "POST /share/text/ HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\n\r\nt")));
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client_.Get("/robots.txt").status, 200);
    EXPECT_EQ(client_.PostJson("/share/select/", {{"code", "00000"}}).status, 404);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kBodyIdle / 2);
    // A body that receives nothing for the body time-out ends its connection.
    EXPECT_TRUE(closedWithin(slow.front(), kBodyIdle + kLate));
}

TEST_F(HostileApiTest, StalledHeadsAndIdleConnectionsAreClosed) {
    if (support::TestServer::Clustered()) {
        GTEST_SKIP() << "nginx in front holds the client's connection under its own time-outs";
    }
    auto partialHead = connect();
    asio::write(partialHead, asio::buffer(std::string("GET /robots.txt HTTP/1.1\r\nHost: x\r\n")));
    EXPECT_TRUE(closedWithin(partialHead, 1s + kLate));

    // Between requests a connection may stay quiet for the idle time-out, no longer.
    auto idle = connect();
    asio::write(idle, asio::buffer(std::string("GET /robots.txt HTTP/1.1\r\nHost: x\r\n\r\n")));
    EXPECT_FALSE(closedWithin(idle, 1500ms));
    // until 4.5 s after the request: 2.5 s for a slow reply and a late close, before the body
    // time-out could have done it
    EXPECT_TRUE(closedWithin(idle, 3s));
}

TEST_F(HostileApiTest, SelectionWithAStalledBodyDoesNotBlockItsAddress) {
    auto stalled = connect();
    asio::write(
        stalled,
        asio::buffer(std::string(
            "POST /share/select/ HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"co")));
    auto shared = client_.PostForm(
        "/share/text/", {{"text", "hello"}, {"expire_style", "day"}, {"expire_value", "1"}});
    ASSERT_EQ(shared.status, 200) << shared.body;
    const auto start = std::chrono::steady_clock::now();
    auto picked = client_.PostJson("/share/select/", {{"code", shared.json["detail"]["code"]}});
    EXPECT_EQ(picked.status, 200) << picked.body;
    EXPECT_LT(std::chrono::steady_clock::now() - start, kBodyIdle / 2);
}

TEST_F(HostileApiTest, AStoreThatCannotBeReachedIsNamedInTheLogNotToTheClient) {
    if (support::TestServer::Clustered()) {
        GTEST_SKIP() << "the instances behind nginx share one store, which this would break";
    }
    // Nothing listens on port 1: the store's own words name the host and the port.
    server_.UpdateSettings({{"file_storage", "s3"},
                            {"s3_endpoint_url", "http://127.0.0.1:1"},
                            {"s3_bucket_name", "bucket"},
                            {"s3_access_key_id", "key"},
                            {"s3_secret_access_key", "secret"}});
    testing::internal::CaptureStderr();  // the service's own log
    auto shared = client_.PostMultipart("/share/file/", {{"expire_style", "day"}},
                                        {{"file", "a.txt", "content"}});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(shared.status, 403) << shared.body;
    EXPECT_EQ(shared.json["message"], "服务器内部错误，请稍后再试") << shared.body;
    EXPECT_EQ(shared.body.find("127.0.0.1"), std::string::npos) << shared.body;
    EXPECT_NE(log.find("127.0.0.1 port 1"), std::string::npos) << log;
}

// Clients that only hold connections or stop reading: each is capped or cut off, and nobody else
// waits for them.
class HeldConnectionsTest : public ::testing::Test {
protected:
    static constexpr auto kLate = 10s;  // how late a loaded machine may close past a time-out

    // A connection to `port` from `source`, one of the loopback addresses (all of 127/8 is this
    // host's), so tests can have clients of several addresses. A small receive buffer makes a
    // download that is not read stall soon.
    asio::ip::tcp::socket connectFrom(const std::string& source, uint16_t port) {
        asio::ip::tcp::socket socket(ioc_);
        socket.open(asio::ip::tcp::v4());
        socket.set_option(asio::socket_base::receive_buffer_size(4096));
        socket.bind({asio::ip::make_address(source), 0});
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        return socket;
    }

    // True when a GET of /ping (or `target`) on the socket is answered 200.
    static bool answered(asio::ip::tcp::socket& socket, const std::string& target = "/ping") {
        boost::system::error_code ec;
        asio::write(
            socket,
            asio::buffer("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
            ec);
        std::string reply(64, '\0');
        const size_t n = asio::read(socket, asio::buffer(reply), asio::transfer_at_least(12), ec);
        return n >= 12 && reply.rfind("HTTP/1.1 200", 0) == 0;
    }

    // Until `done` holds or kLate passes; the last answer.
    template <typename Check>
    static bool eventually(Check done) {
        const auto until = std::chrono::steady_clock::now() + kLate;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // A bare server with one route, GET /ping, for what the connection layer does alone.
    std::unique_ptr<http::Server> bareServer(http::ServerOptions options) {
        router_.Add("GET", "/ping",
                    [](const http::Request&) -> http::Task { co_return http::Text(200, "pong"); });
        options.address = "127.0.0.1";
        auto server = std::make_unique<http::Server>(router_, std::move(options));
        server->Listen();
        server->Start();
        return server;
    }

    asio::io_context ioc_;
    http::Router router_;
};

TEST_F(HeldConnectionsTest, PastTheCapOnAllConnectionsANewOneIsClosedAtOnce) {
    http::ServerOptions options;
    options.maxConnections = 3;
    auto server = bareServer(options);
    std::vector<asio::ip::tcp::socket> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(connectFrom("127.0.0." + std::to_string(2 + i), server->Port()));
    }
    auto refused = connectFrom("127.0.0.9", server->Port());
    EXPECT_TRUE(closedWithin(refused, kLate));
    // The connections held are served, and once one of them goes a new one is taken again.
    EXPECT_TRUE(answered(held[0]));
    EXPECT_TRUE(eventually([&] {
        auto next = connectFrom("127.0.0.9", server->Port());
        return answered(next);
    }));
    server->Stop();
}

TEST_F(HeldConnectionsTest, AConnectionThatSendsNothingIsClosedAfterTheFirstByteTimeOut) {
    http::ServerOptions options;
    options.timeouts.firstByte = 1s;  // everything else as configured by default: minutes
    auto server = bareServer(options);
    auto silent = connectFrom("127.0.0.2", server->Port());
    auto served = connectFrom("127.0.0.2", server->Port());
    EXPECT_TRUE(answered(served));
    EXPECT_TRUE(closedWithin(silent, 1s + kLate));
    server->Stop();
}

// The service itself: the per-address caps come from its settings, for what the client address is.
class HeldServiceTest : public HeldConnectionsTest {
protected:
    static http::Timeouts shortWrites() {
        http::Timeouts t;
        t.write = 1s;
        return t;
    }

    void SetUp() override {
        if (support::TestServer::Clustered()) {
            GTEST_SKIP() << "nginx in front holds the clients' connections and reads for them";
        }
    }

    // The code of a file share too large to sit in the socket buffers of a client that reads
    // nothing.
    std::string largeShare() {
        auto shared = client_.PostMultipart("/share/file/", {{"expire_style", "day"}},
                                            {{"file", "large.bin", std::string(8 << 20, 'L')}});
        EXPECT_EQ(shared.status, 200) << shared.body;
        return shared.json["detail"]["code"];
    }

    // Asks for the share's file from `client` (an address ClientAddress names) and reads nothing.
    asio::ip::tcp::socket stalledDownload(const std::string& code, const std::string& client) {
        auto socket = connectFrom("127.0.0.1", server_.Port());
        asio::write(socket, asio::buffer("GET /share/select/?code=" + code +
                                         " HTTP/1.1\r\nHost: x\r\nX-Real-IP: " +
                                         support::ClientAddress(client) + "\r\n\r\n"));
        return socket;
    }

    support::TempDir root_;
    support::TestServer server_{root_.Path(), {}, shortWrites()};
    support::TestClient client_{server_.Port()};
};

TEST_F(HeldServiceTest, OneAddressHoldsNoMoreConnectionsThanItsCapAndAProxyIsNotCapped) {
    // Loopback's 127.0.0.1 stays a trusted proxy; the rest of 127/8 are ordinary clients.
    server_.UpdateSettings({{"trusted_proxies", {"127.0.0.1"}}, {"connections_per_ip", 3}});
    std::vector<asio::ip::tcp::socket> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(connectFrom("127.0.0.2", server_.Port()));
    }
    auto fourth = connectFrom("127.0.0.2", server_.Port());
    EXPECT_TRUE(closedWithin(fourth, kLate));
    // Another address, and the proxy with many connections of its own, are served meanwhile.
    auto other = connectFrom("127.0.0.3", server_.Port());
    EXPECT_TRUE(answered(other, "/robots.txt"));
    std::vector<asio::ip::tcp::socket> proxied;
    for (int i = 0; i < 5; ++i) {
        proxied.push_back(connectFrom("127.0.0.1", server_.Port()));
    }
    EXPECT_TRUE(answered(proxied.back(), "/robots.txt"));
    // Once one of the address's connections goes, it may open another.
    held.pop_back();
    EXPECT_TRUE(eventually([&] {
        auto next = connectFrom("127.0.0.2", server_.Port());
        return answered(next, "/robots.txt");
    }));
}

TEST_F(HeldServiceTest, AReplyTheClientStopsTakingIsCutOffAfterTheWriteTimeOut) {
    const std::string code = largeShare();
    auto stalled = stalledDownload(code, "stalled");
    // Nothing is read here for three times the write time-out: the server gives up on the reply
    // meanwhile. (The process's connection count would tell it sooner, but other tests' servers
    // share that count.)
    std::this_thread::sleep_for(3 * shortWrites().write);
    // A reply the server kept on would come whole; a receive time-out ends the read then.
    const timeval wait{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(stalled.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // Reading now finds the reply cut short.
    std::string all;
    boost::system::error_code ec;
    asio::read(stalled, asio::dynamic_buffer(all), ec);
    EXPECT_TRUE(ec) << "the reply ended";
    EXPECT_GT(all.size(), 0u);
    EXPECT_LT(all.size(), size_t{8} << 20);
}

TEST_F(HeldServiceTest, AnAddressReceivesNoMoreDownloadsAtOnceThanItsCap) {
    server_.UpdateSettings({{"downloads_per_ip", 2}});
    const std::string code = largeShare();
    auto first = stalledDownload(code, "holder");
    auto second = stalledDownload(code, "holder");
    // Both are being sent (a head has come) before the third asks.
    for (auto* socket : {&first, &second}) {
        std::string head(12, '\0');
        asio::read(*socket, asio::buffer(head));
        EXPECT_EQ(head, "HTTP/1.1 200");
    }
    const auto from = [](const std::string& name) {
        return support::Fields{support::TestServer::FromHeader(name)};
    };
    auto third = client_.Get("/share/select/?code=" + code, from("holder"));
    EXPECT_EQ(third.status, 423) << third.body.substr(0, 200);
    EXPECT_EQ(third.json["message"], "请求次数过多，请稍后再试");
    EXPECT_FALSE(third.Header("Retry-After").empty());
    auto elsewhere = client_.Get("/share/select/?code=" + code, from("elsewhere"));
    EXPECT_EQ(elsewhere.status, 200);
    EXPECT_EQ(elsewhere.body.size(), size_t{8} << 20);
    // A download that ends gives its place back.
    first.close();
    EXPECT_TRUE(eventually(
        [&] { return client_.Get("/share/select/?code=" + code, from("holder")).status == 200; }));
}

// Each download from the object store holds a thread while its client takes the bytes. Clients that
// take nothing fill the pool (32 threads and 4 waiting); past it a download is refused at once, in
// words that name no store.
TEST_F(HeldServiceTest, StalledDownloadsFromTheStoreHoldABoundedPoolAndTheRestAreRefused) {
    const char* endpoint = std::getenv("S3_ENDPOINT");
    if (endpoint == nullptr || *endpoint == '\0') {
        GTEST_SKIP() << "no S3 store given (S3_ENDPOINT); scripts/rgw.sh up starts one";
    }
    server_.UpdateSettings({{"file_storage", "s3"},
                            {"s3_endpoint_url", endpoint},
                            {"s3_region_name", std::getenv("S3_REGION")},
                            {"s3_bucket_name", std::getenv("S3_BUCKET")},
                            {"s3_access_key_id", std::getenv("S3_ACCESS_KEY_ID")},
                            {"s3_secret_access_key", std::getenv("S3_SECRET_ACCESS_KEY")},
                            {"downloads_per_ip", 0}});
    const std::string code = largeShare();
    const auto threads = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator());
    };
    const auto before = threads();
    constexpr int kPool = 32 + 4;
    std::vector<asio::ip::tcp::socket> stalled;
    for (int i = 0; i < kPool + 4; ++i) {
        stalled.push_back(stalledDownload(code, "store " + std::to_string(i)));
        stalled.back().non_blocking(true);
    }
    // The status line of each reply as it comes; the downloads waiting for a thread send none.
    std::vector<std::string> status(stalled.size());
    int sending = 0;
    int refused = 0;
    EXPECT_TRUE(eventually([&] {
        for (size_t i = 0; i < stalled.size(); ++i) {
            if (status[i].size() >= 12) {
                continue;
            }
            char head[12];
            boost::system::error_code ec;
            const size_t n = stalled[i].read_some(asio::buffer(head, 12 - status[i].size()), ec);
            status[i].append(head, n);
            if (status[i].size() == 12) {
                sending += status[i] == "HTTP/1.1 200";
                refused += status[i] == "HTTP/1.1 502";
            }
        }
        return sending + refused == 32 + 4;
    }));
    EXPECT_EQ(sending, 32);
    EXPECT_EQ(refused, 4);
    EXPECT_LE(threads() - before, 32 + 8);  // the pool's, and a few of libcurl's name look-ups
    // A refusal says nothing of the store.
    auto more =
        client_.Get("/share/select/?code=" + code, {support::TestServer::FromHeader("one more")});
    EXPECT_EQ(more.status, 502);
    EXPECT_EQ(more.json["message"], "服务器内部错误，请稍后再试") << more.body;
    EXPECT_EQ(more.body.find(endpoint), std::string::npos);
}

}  // namespace
