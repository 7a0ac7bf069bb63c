// The HTTP foundation over real sockets: filters, routing outcomes, bodies and bad input.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "http/request.hpp"
#include "models/key_value.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"
#include "support/test_server.hpp"

namespace {

namespace asio = boost::asio;

// Sends HTTP requests over real sockets to a running server that carries a set of test routes
// beside the application's own, and checks status, headers and body of what comes back. The
// fixture gives each of its tests a fresh server over a temporary folder, while the start-up tests
// build the application themselves or restart a server over one folder. Two global gates, each a
// mutex, a condition variable and flags, let a test know that a handler has reached a worker and
// decide when it may answer. They outlive the fixture, so their state carries from one test to the
// next unless it is reset.
const std::vector<std::pair<std::string, std::string>> kCorsHeaders = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, PATCH, OPTIONS"},
    {"Access-Control-Allow-Headers",
     "Origin, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization"},
    {"Access-Control-Allow-Credentials", "true"},
    {"Access-Control-Max-Age", "3600"},
};

// Requests to /test/hold wait here until released, each holding a worker thread.
struct Holds {
    // Guards both fields below; tests take it too when they read them from their own thread.
    std::mutex mu;
    // Signals both directions, a worker entering and the release, so each waiter checks a
    // predicate of its own and each change wakes everyone.
    std::condition_variable changed;
    // Only ever counts up, so a test that compares it with an exact number relies on no earlier
    // request having entered.
    int entered = 0;
    bool released = false;

    // Final for the process, as nothing sets released back to false: a later request to /test/hold
    // passes straight through.
    void Release() {
        std::scoped_lock lock(mu);
        released = true;
        changed.notify_all();
    }
};
Holds holds;

// The answer to a request to /test/later/ waits here, on a worker, until the test lets it go; after
// 30 s it goes anyway, so a server that waited for it fails the test instead of hanging it.
struct Later {
    std::mutex mu;
    std::condition_variable changed;
    // Set by the handler once it is on a worker, which tells the test that the request is really
    // in progress and not just sent.
    bool waiting = false;
    bool released = false;

    // Must run before the request is sent. A flag left over from an earlier use would let the
    // test's wait or the handler's wait end at once. Nobody is notified because no one should be
    // waiting yet.
    void Reset() {
        std::scoped_lock lock(mu);
        waiting = released = false;
    }
    void Release() {
        std::scoped_lock lock(mu);
        released = true;
        changed.notify_all();
    }
};
Later later;

// Handed to the fixture's server to add its routes. The handlers keep a reference to the
// application's workers, so the application has to outlive every request they serve.
void addTestRoutes(app::App& app) {
    auto& r = app.Router();
    http::Workers& workers = app.Workers();
    r.Add("GET", "/test/hold", [&workers](const http::Request&) -> http::Task {
        // The blocking wait runs as a worker's step, so it takes up a worker thread while the
        // coroutine is merely suspended.
        co_return co_await workers.Run([] {
            std::unique_lock lock(holds.mu);
            ++holds.entered;
            holds.changed.notify_all();
            // Waiting gives up the mutex, which lets the next held request enter and count itself.
            // There is no time limit here: the test or its watchdog has to release.
            holds.changed.wait(lock, [] { return holds.released; });
            return http::Text(200, "held");
        });
    });
    // Without co_await or co_return this lambda is an ordinary function, so the exception leaves
    // the call itself before any task exists. The worker-throw route covers the other way, where
    // it comes out of an awaited step.
    r.Add("GET", "/test/throw",
          [](const http::Request&) -> http::Task { throw std::runtime_error("boom"); });
    // A default admission sets neither a ceiling nor a reply of its own, so routes using it show
    // the server's defaults for oversized bodies.
    const auto anyBody = [](const http::Request&) -> utils::Awaitable<http::Admission> {
        co_return http::Admission();
    };
    r.Add("POST", "/test/echo/", anyBody,
          [](const http::Request& req) -> http::Task { co_return http::Text(200, req.Body()); });
    // Handlers that await a worker: one answers when the test lets it, one throws there.
    r.Add("POST", "/test/later/", anyBody, [&workers](const http::Request& req) -> http::Task {
        // The copy lives in the coroutine's frame, which stays in place while the worker's step,
        // holding only a reference to it, runs.
        const std::string body = req.Body();
        co_return co_await workers.Run([&body] {
            std::unique_lock lock(later.mu);
            later.waiting = true;
            later.changed.notify_all();
            // The result is ignored on purpose: released or timed out, the same answer follows,
            // and the test tells the two apart by when it arrives.
            later.changed.wait_for(lock, std::chrono::seconds(30), [] { return later.released; });
            return http::Text(200, "later " + body);
        });
    });
    r.Add("POST", "/test/worker-throw/", anyBody, [&workers](const http::Request&) -> http::Task {
        // The return type is spelled out because a body that only throws would otherwise be
        // deduced as returning void.
        co_return co_await workers.Run(
            []() -> http::Response { throw std::runtime_error("boom"); });
    });
    // Answers without reading the body, like a handler whose early check refuses.
    r.Add("POST", "/test/refuse", [](const http::Request&) -> http::Task {
        co_return http::JsonError(http::kStatusLocked, "busy");
    });
    const auto formAdmission = [](const http::Request&) -> utils::Awaitable<http::Admission> {
        http::Admission admission;
        admission.kind = http::BodyKind::kForm;
        // 64 MiB leaves room for the 40 MiB file that the form test sends together with its
        // multipart framing.
        admission.limit = 64 * 1024 * 1024;
        admission.tooLarge = [] { return http::JsonError(http::kStatusForbidden, "too large"); };
        co_return admission;
    };
    // A ceiling of 16 bytes with a reply of its own for a body past it.
    r.Add(
        "POST", "/test/small/",
        [](const http::Request&) -> utils::Awaitable<http::Admission> {
            http::Admission admission;
            // The limit is inclusive: the 16 characters of "sixteen bytes!!!" pass and 1024 are
            // refused.
            admission.limit = 16;
            admission.tooLarge = [] {
                return http::JsonError(http::kStatusForbidden, "too large");
            };
            co_return admission;
        },
        [](const http::Request& req) -> http::Task { co_return http::Text(200, req.Body()); });
    r.Add("POST", "/test/form", formAdmission, [](const http::Request& req) -> http::Task {
        const http::Form& form = req.ParseForm();
        utils::Json out{{"isForm", form.IsForm()}, {"name", form.Get("name", "<absent>")}};
        // A null pointer means no such part, and the reply then has no "file" key at all, which
        // the broken-form test checks for.
        if (const http::FilePart* file = form.File("file")) {
            // Whether the temporary file exists has to be asked here, inside the handler, because
            // it is gone once the request is over. The && keeps path() from being asked of a part
            // held in memory.
            out["file"] = {
                {"filename", file->filename},
                {"size", file->size},
                {"inMemory", file->InMemory()},
                {"spillExists", !file->InMemory() && std::filesystem::exists(file->path())}};
        }
        co_return http::JsonOk(out);
    });
}

class SpineApiTest : public ::testing::Test {
protected:
    // Counts the direct entries of data/tmp to show whether uploads left files behind. A folder
    // that does not exist counts as 0, since iterating over it would throw.
    size_t tmpEntries() {
        const auto tmp = root_.Path() / "data" / "tmp";
        if (!std::filesystem::exists(tmp)) {
            return 0;
        }
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(tmp), {}));
    }

    // The order of these three matters: the server needs the folder and the client needs the
    // server's port. Destruction runs in reverse, so the server stops before its folder is
    // removed.
    support::TempDir root_;
    support::TestServer server_{root_.Path(), addTestRoutes};
    support::TestClient client_{server_.Port()};
};

TEST_F(SpineApiTest, OptionsAnywhereGets204WithTheFiveHeaders) {
    // Two application paths and one that leads nowhere get the same answer, so a preflight does
    // not depend on a matching route.
    for (const std::string path : {"/share/text/", "/admin/login", "/no/such/path"}) {
        SCOPED_TRACE(path);
        auto reply = client_.Send("OPTIONS", path);
        EXPECT_EQ(reply.status, 204);
        EXPECT_EQ(reply.body, "");
        for (const auto& [name, value] : kCorsHeaders) {
            EXPECT_EQ(reply.Header(name), value) << name;
        }
    }
}

TEST_F(SpineApiTest, UnknownPathOrMethodGets404TextWithCors) {
    // Covers an unknown path, a known path asked with the wrong method, and the root with a method
    // it does not take; all three look alike to the client.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/nothing"}, {"GET", "/test/echo/"}, {"DELETE", "/"}}) {
        SCOPED_TRACE(method + " " + path);
        auto reply = client_.Send(method, path);
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body, "404 page not found");
        EXPECT_EQ(reply.Header("Content-Type"), "text/plain");
        EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "*");
    }
}

// cors_origins narrows which sites' pages may read the replies: a listed origin is answered with
// itself (and Vary: Origin), any other gets no cross-origin fields; "*" is every site, as by
// default.
TEST_F(SpineApiTest, CorsOriginsNameTheSitesWhosePagesMayReadReplies) {
    const struct {
        utils::Json setting;
        const char* origin;
        const char* allowed;
    } cases[] = {
        {"*", "https://any.example", "*"},
        {"*", "", "*"},
        {"https://a.example, https://b.example:8443/", "https://b.example:8443",
         "https://b.example:8443"},
        {"https://a.example, https://b.example:8443/", "HTTPS://A.example", "HTTPS://A.example"},
        {"https://a.example", "https://a.example.evil", ""},
        {"https://a.example", "http://a.example", ""},
        {"https://a.example", "", ""},
        {utils::Json::array({"https://a.example"}), "https://a.example", "https://a.example"},
        {"", "https://a.example", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.dump() + " " + c.origin);
        // Changes the running server, so each case also shows that the new setting applies without
        // a restart and replaces the previous one.
        server_.UpdateSettings({{"cors_origins", c.setting}});
        support::Fields from;
        // An empty origin stands for a request without the field, not for one with an empty value.
        if (*c.origin != '\0') {
            from.emplace_back("Origin", c.origin);
        }
        // The preflight and the actual request must agree, or a browser would allow one and block
        // the other.
        for (const char* method : {"OPTIONS", "POST"}) {
            auto reply = client_.Send(method, "/", "", from);
            EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), c.allowed) << method;
            const bool any = *c.allowed != '\0';
            EXPECT_EQ(reply.Header("Access-Control-Allow-Methods").empty(), !any) << method;
            // Vary is needed only when the reply depends on the asking origin, so that a cache
            // does not hand one site's reply to another. With "*" the reply is the same for all.
            EXPECT_EQ(reply.Header("Vary"), any && std::string(c.allowed) != "*" ? "Origin" : "")
                << method;
        }
    }
}

TEST_F(SpineApiTest, TrailingSlashRedirectsCarryNoCorsHeaders) {
    auto post = client_.Send("POST", "/test/echo?x=1", "body");
    // 307 makes the client repeat the POST with its body, where 301 would let it turn into a GET.
    // The query string has to survive in the location.
    EXPECT_EQ(post.status, 307);
    EXPECT_EQ(post.Header("Location"), "/test/echo/?x=1");
    EXPECT_EQ(post.Header("Access-Control-Allow-Origin"), "");
    // The opposite direction: the route has no trailing slash and the request does.
    auto get = client_.Get("/test/throw/");
    EXPECT_EQ(get.status, 301);
    EXPECT_EQ(get.Header("Location"), "/test/throw");
}

TEST_F(SpineApiTest, CrashInAHandlerGives500AndTheServerCarriesOn) {
    auto crashed = client_.Get("/test/throw");
    EXPECT_EQ(crashed.status, 500);
    EXPECT_EQ(crashed.body, "");
    EXPECT_EQ(crashed.Header("Access-Control-Allow-Origin"), "*");
    auto next = client_.Send("POST", "/test/echo/", "still here");
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "still here");
}

TEST_F(SpineApiTest, HandlersAwaitingAWorkerAnswerThroughTheFilters) {
    // While one waits for its answer, its connection's thread serves others.
    later.Reset();
    // Send blocks until the reply is there, so it needs a thread of its own while this one plays
    // the other client.
    auto pending = std::async(std::launch::async,
                              [&] { return client_.Send("POST", "/test/later/", "body"); });
    {
        // Without this wait the requests below could be served before the handler has started, and
        // the test would prove nothing.
        std::unique_lock lock(later.mu);
        ASSERT_TRUE(
            later.changed.wait_for(lock, std::chrono::seconds(30), [] { return later.waiting; }));
    }
    support::TestClient other(server_.Port());
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(other.Get("/robots.txt").status, 200);
    }
    // A zero wait only polls. The answer still being outstanding proves that the four requests
    // were served while it was held.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    later.Release();
    const auto answered = pending.get();
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(answered.body, "later body");
    EXPECT_EQ(answered.Header("Access-Control-Allow-Origin"), "*");

    // A step that throws on the worker answers 500 and the connection goes on.
    const auto failed = client_.Send("POST", "/test/worker-throw/", "x");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(client_.Send("POST", "/test/echo/", "on").body, "on");
}

TEST_F(SpineApiTest, AnswersPromptlyWhile2000IdleConnectionsAreOpen) {
    // Declared before the sockets so that it is destroyed after them.
    asio::io_context ioc;
    std::vector<asio::ip::tcp::socket> idle;
    idle.reserve(2000);
    for (int i = 0; i < 2000; ++i) {
        idle.emplace_back(ioc);
        idle.back().connect({asio::ip::make_address("127.0.0.1"), server_.Port()});
    }
    // Half of them have started a request and gone quiet.
    for (size_t i = 0; i < idle.size(); i += 2) {
        // The blank line that ends the headers is missing, so the server has to keep waiting for
        // the rest on 1000 of the connections.
        asio::write(idle[i], asio::buffer(std::string("POST /test/echo/ HTTP/1.1\r\nHost: x\r\n")));
    }
    auto reply = client_.Send("POST", "/test/echo/", "through");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "through");
}

TEST_F(SpineApiTest, MemoryOnlyRoutesAnswerWhileEveryWorkerIsBusy) {
    // Taken from the application's own constant, so the test still fills every worker when that
    // number changes.
    constexpr int kWorkers = app::kWorkerThreads;
    std::vector<std::future<support::Reply>> held;
    for (int i = 0; i < kWorkers; ++i) {
        held.push_back(std::async(std::launch::async, [&] { return client_.Get("/test/hold"); }));
    }
    {
        // Only when all of them have entered is no worker left over; a request sent earlier could
        // still find a free one.
        std::unique_lock lock(holds.mu);
        ASSERT_TRUE(holds.changed.wait_for(lock, std::chrono::seconds(30),
                                           [] { return holds.entered == kWorkers; }));
    }
    // Frees the workers after a while, so a route that waits for one fails below instead of
    // hanging.
    bool timedOut = false;
    // Ends early when the test releases the holds, since it waits on the same condition. Otherwise
    // it records the timeout and releases them itself after 30 s.
    auto watchdog = std::async(std::launch::async, [&] {
        std::unique_lock lock(holds.mu);
        if (!holds.changed.wait_for(lock, std::chrono::seconds(30),
                                    [] { return holds.released; })) {
            timedOut = true;
            holds.released = true;
            holds.changed.notify_all();
        }
    });
    const std::vector<std::pair<std::string, std::string>> memoryOnly = {{"GET", "/robots.txt"},
                                                                         {"GET", "/healthz"},
                                                                         {"GET", "/no/such/route"},
                                                                         {"OPTIONS", "/test/hold"}};
    for (const auto& [method, target] : memoryOnly) {
        const auto reply = client_.Send(method, target);
        // Taken after the reply is in. Until the test calls Release, a set flag can only come from
        // the watchdog, which means the request was stuck until a worker came free.
        std::scoped_lock lock(holds.mu);
        EXPECT_FALSE(holds.released) << method << " " << target << " waited for a worker";
        EXPECT_NE(reply.status, 0) << target;
    }
    if (!support::TestServer::RecordsInPostgres()) {
        // Over SQLite, shares are created and selected on the connection's thread, their writes
        // queued.
        const auto shared =
            client_.PostForm("/share/text/", {{"text", "held"}, {"expire_style", "forever"}});
        EXPECT_EQ(shared.status, 200) << shared.body;
        const std::string code = shared.json["detail"]["code"];
        const auto selected = client_.PostJson("/share/select/", {{"code", code}});
        EXPECT_EQ(selected.json["detail"]["text"], "held");
        std::scoped_lock lock(holds.mu);
        EXPECT_FALSE(holds.released) << "a share waited for a worker";
    }
    // Has to come before the watchdog is joined, which would otherwise sit out its 30 s and report
    // a timeout.
    holds.Release();
    watchdog.get();
    // Read only after get(), which makes the watchdog's write to this plain bool visible here.
    EXPECT_FALSE(timedOut);
    for (auto& reply : held) {
        EXPECT_EQ(reply.get().body, "held");
    }
}

TEST_F(SpineApiTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    if (support::TestServer::Clustered()) {
        GTEST_SKIP() << "nginx owns the client's connection and takes the test client's half-close "
                        "as leaving";
    }
    // All three requests are written at once, so the server must find where each body ends, twice
    // by Content-Length and once by chunks. The last one asks for the connection to be closed.
    const std::string one = "POST /test/echo/ HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
    const std::string last =
        "POST /test/echo/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: "
        "close\r\n\r\n"
        "2\r\nde\r\n1\r\nf\r\n0\r\n\r\n";
    const std::string out = client_.Raw(one + one + last);
    size_t oks = 0;
    for (size_t pos = out.find("HTTP/1.1 200"); pos != std::string::npos;
         pos = out.find("HTTP/1.1 200", pos + 1)) {
        ++oks;
    }
    EXPECT_EQ(oks, 3u);
    // The chunks of 2 and 1 bytes, "de" and "f", must arrive joined as "def".
    EXPECT_NE(out.find("\r\n\r\ndef"), std::string::npos);
}

TEST_F(SpineApiTest, MalformedRequestsGet400OrAClosedConnection) {
    // In order: no valid request line, two lengths that disagree, a negative length, a broken
    // percent escape, and a header field of 100 KiB.
    const std::vector<std::string> bad = {
        "NOT A REQUEST\r\n\r\n",
        "GET /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef",
        "POST /test/echo/ HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
        "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n",
    };
    for (const std::string& request : bad) {
        SCOPED_TRACE(request.substr(0, 40));
        const std::string out = client_.Raw(request);
        // Closing without a word is as acceptable as any 4xx reply; a success or a 5xx is not.
        EXPECT_TRUE(out.empty() || out.rfind("HTTP/1.1 4", 0) == 0) << out.substr(0, 80);
    }
    // A body cut short by the client: nothing is left behind and the server keeps serving.
    client_.Raw("POST /test/echo/ HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nshort");
    EXPECT_EQ(client_.Send("POST", "/test/echo/", "ok").body, "ok");
}

TEST_F(SpineApiTest, EarlyRefusalAnswersWithoutReadingALargeBody) {
    if (support::TestServer::Clustered()) {
        GTEST_SKIP() << "nginx in front reads the client's body and keeps its connection itself";
    }
    const std::string body(8 * 1024 * 1024, 'x');
    auto reply = client_.Send("POST", "/test/refuse", body);
    EXPECT_EQ(reply.status, 423);
    EXPECT_EQ(reply.json["message"], "busy");
    // A small unread body is skipped and the connection stays usable.
    const std::string out = client_.Raw(
        "POST /test/refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd"
        "POST /test/echo/ HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
    // Had the four bytes "abcd" stayed unread, they would have been taken as the start of the
    // second request's line and "hi" would not come back.
    EXPECT_NE(out.find("HTTP/1.1 423"), std::string::npos);
    EXPECT_NE(out.find("\r\n\r\nhi"), std::string::npos);
}

TEST_F(SpineApiTest, ABodyPastItsCeilingGetsTheRoutesReplyOr413) {
    auto named = client_.Send("POST", "/test/small/", std::string(1024, 'x'));
    EXPECT_EQ(named.status, 403);
    EXPECT_EQ(named.json["message"], "too large");
    EXPECT_EQ(client_.Send("POST", "/test/small/", "sixteen bytes!!!").body, "sixteen bytes!!!");
    // A route that names no reply of its own: 413, never a success.
    auto unnamed = client_.Send("POST", "/test/echo/", std::string(1024 * 1024 + 1, 'x'));
    // The body is 1048577 bytes, one more than 1 MiB.
    EXPECT_EQ(unnamed.status, 413);
}

TEST_F(SpineApiTest, ExpectContinueIsAnsweredOnlyWhenTheHandlerReadsTheBody) {
    if (support::TestServer::Clustered()) {
        GTEST_SKIP() << "nginx in front answers 100-continue itself";
    }
    asio::io_context ioc;
    asio::ip::tcp::socket socket(ioc);
    socket.connect({asio::ip::make_address("127.0.0.1"), server_.Port()});
    // Sends the headers alone and keeps the two body bytes back until the server asks for them.
    asio::write(socket, asio::buffer(std::string("POST /test/echo/ HTTP/1.1\r\nHost: x\r\nExpect: "
                                                 "100-continue\r\nContent-Length: 2\r\n\r\n")));
    std::string got(64, '\0');
    got.resize(socket.read_some(asio::buffer(got)));
    // Comparing the whole text, not just its beginning, also shows that no final reply came along
    // before the body was sent.
    EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
    asio::write(socket, asio::buffer(std::string("ok")));
    std::string reply(512, '\0');
    reply.resize(socket.read_some(asio::buffer(reply)));
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;

    // A refusal comes straight away, without asking for the body.
    const std::string refused = client_.Raw(
        "POST /test/refuse HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: "
        "99999999\r\n\r\n");
    // The reply has to begin with the 423; an interim 100 in front of it would mean that the
    // server had asked for the body.
    EXPECT_EQ(refused.rfind("HTTP/1.1 423", 0), 0u) << refused;
}

TEST_F(SpineApiTest, FormsFromUrlEncodingAndMultipartWithFilePartsOnDiskAndRemoved) {
    // The value contains the characters that separate fields, so it comes back whole only if they
    // are decoded after splitting.
    auto encoded = client_.PostForm("/test/form", {{"name", "a b&c=d"}});
    EXPECT_EQ(encoded.json["detail"]["name"], "a b&c=d");
    EXPECT_EQ(encoded.json["detail"]["isForm"], true);

    auto small =
        client_.PostMultipart("/test/form", {{"name", "x"}}, {{"file", "dir/报告.pdf", "hello"}});
    // The folder in the submitted name is dropped and the non-ASCII name is kept as it was.
    EXPECT_EQ(small.json["detail"]["file"]["filename"], "报告.pdf");
    EXPECT_EQ(small.json["detail"]["file"]["size"], 5);
    // Every file part goes to a temporary file as it arrives, whatever its size.
    EXPECT_EQ(small.json["detail"]["file"]["inMemory"], false);

    const std::string big(40 * 1024 * 1024, 'z');
    auto large = client_.PostMultipart("/test/form", {}, {{"file", "big.bin", big}});
    ASSERT_EQ(large.status, 200) << large.body;
    EXPECT_EQ(large.json["detail"]["file"]["size"], static_cast<int64_t>(big.size()));
    EXPECT_EQ(large.json["detail"]["file"]["inMemory"], false);
    EXPECT_EQ(large.json["detail"]["file"]["spillExists"], true);
    // The handler saw the file on disk, and by the time the client has the reply nothing is left
    // of it.
    EXPECT_EQ(tmpEntries(), 0u);

    auto notForm = client_.Send("POST", "/test/form", "{}", {{"Content-Type", "application/json"}});
    // A body of another type is no error for the route: the form is simply empty and lookups give
    // their fallback.
    EXPECT_EQ(notForm.json["detail"]["isForm"], false);
    EXPECT_EQ(notForm.json["detail"]["name"], "<absent>");

    auto broken = client_.Send("POST", "/test/form",
                               "--b\r\nContent-Disposition: form-data; name=\"file\"; "
                               "filename=\"x\"\r\n\r\nno end",
                               {{"Content-Type", "multipart/form-data; boundary=b"}});
    // The closing boundary never comes, so the form as a whole is rejected, including the part
    // already received, and its temporary file must go as well.
    EXPECT_EQ(broken.json["detail"]["isForm"], false);
    EXPECT_FALSE(broken.json["detail"].contains("file"));
    EXPECT_EQ(tmpEntries(), 0u);
}

}  // namespace

namespace {

TEST(StartupTest, TakenPortEndsStartUpWithTheListenMessage) {
    support::TempDir first;
    support::TestServer running(first.Path());
    // A folder of its own, so that the port is the only thing the two servers compete for.
    support::TempDir second;
    app::Options options;
    options.root = second.Path();
    options.address = "127.0.0.1";
    options.port = running.Port();
    options.startScheduler = false;
    // Built outside the try block: construction has to succeed, and only listening may fail.
    app::App app(options);
    try {
        app.Listen();
        FAIL() << "listening on a taken port succeeded";
    } catch (const app::StartupError& e) {
        const std::string expected =
            "服务启动失败，端口:" + std::to_string(running.Port()) + "被占用：listen tcp";
        // Only the beginning is compared, as the text goes on with details of the address and the
        // system's error.
        EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find("bind: Address already in use"), std::string::npos)
            << e.what();
    }
}

// A secret file the operator gives is read, never drawn: without it the start-up ends, and with it
// data/ holds no secret of its own.
TEST(StartupTest, AGivenSecretFileIsTheServerSecret) {
    support::TempDir root;
    app::Options options;
    options.root = root.Path();
    options.address = "127.0.0.1";
    options.port = 0;
    options.startScheduler = false;
    // Lies outside data/, in a folder that does not exist yet.
    options.secretFile = root.Path() / "outside" / "secret";
    try {
        // Here the constructor itself must throw, before any listening is tried.
        app::App app(options);
        FAIL() << "started without the secret file";
    } catch (const app::StartupError& e) {
        EXPECT_NE(std::string(e.what()).find(options.secretFile.string()), std::string::npos)
            << e.what();
    }
    // The failed start must not have created the missing file, or the next start would accept it.
    EXPECT_FALSE(std::filesystem::exists(options.secretFile));

    std::filesystem::create_directories(options.secretFile.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the application reads it. The 64 digits decode to 32 bytes of 0xaa, and the line break is
    // not part of the secret.
    std::ofstream(options.secretFile) << std::string(64, 'a') << "\n";
    app::App app(options);
    EXPECT_EQ(app.Secret().Raw(), std::string(32, '\xaa'));
    EXPECT_FALSE(std::filesystem::exists(root.Path() / "data" / "server_secret"));
}

TEST(StartupTest, SecondStartOverTheSameFolderKeepsRowsAndSettings) {
    support::TempDir root;
    std::string start;
    {
        support::TestServer server(root.Path());
        server.UpdateSettings({{"name", "kept"}});
        // Kept outside the block because the first server has to be gone before the second opens
        // the same folder.
        start = server.App().Records().KeyValues().FindByKey("sys_start")->value;
    }
    support::TestServer again(root.Path());
    EXPECT_EQ(again.App().Settings().GetString("name"), "kept");
    // An unchanged value shows that the second start found the row and did not write it anew.
    EXPECT_EQ(again.App().Records().KeyValues().FindByKey("sys_start")->value, start);
    EXPECT_EQ(support::TestClient(again.Port()).Send("OPTIONS", "/").status, 204);
}

}  // namespace
