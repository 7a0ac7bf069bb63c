#include "http/server.hpp"

#include <sys/resource.h>
#include <sys/sendfile.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "http/dispatch.hpp"
#include "ops/metrics.hpp"
#include "utils/log.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

constexpr size_t kHeaderLimit = 64 * 1024;
constexpr int64_t kDrainLimit = 1024 * 1024;  // an unread body up to this size is skipped to keep the connection
constexpr size_t kLingerLimit = 64 * 1024 * 1024;
constexpr size_t kBodyReadBuffer = 256 * 1024;

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// Reads the body from the connection on the handler's thread. The connection's coroutine is suspended
// while the handler runs, so nothing else touches the socket meanwhile.
class SocketBodySource : public BodySource {
public:
    SocketBodySource(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser, bool expectsContinue)
        : socket_(socket), buffer_(buffer), parser_(parser), expectsContinue_(expectsContinue) {}

    size_t Read(char* out, size_t size) override {
        if (expectsContinue_) {
            // The client waits for this before sending the body; a handler that refuses early never asks.
            expectsContinue_ = false;
            beast::error_code ec;
            ops::Metrics().bytesSent.Add(
                asio::write(socket_, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec));
            if (ec) {
                throw ConnectionBroken(ec.message());
            }
        }
        // Without room the buffer would take a body 512 bytes per read.
        if (buffer_.capacity() < kBodyReadBuffer) {
            buffer_.reserve(kBodyReadBuffer);
        }
        while (!parser_.is_done()) {
            auto& body = parser_.get().body();
            body.data = out;
            body.size = size;
            beast::error_code ec;
            ops::Metrics().bytesReceived.Add(bhttp::read_some(socket_, buffer_, parser_, ec));
            if (ec == bhttp::error::need_buffer) {
                ec = {};
            }
            if (ec) {
                throw ConnectionBroken(ec.message());
            }
            const size_t got = size - body.size;
            if (got > 0) {
                return got;
            }
        }
        return 0;
    }

private:
    tcp::socket& socket_;
    beast::flat_buffer& buffer_;
    Parser& parser_;
    bool expectsContinue_;
};

void raiseFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Counts something (a connection, a request in flight) for as long as it lives.
class Counted {
public:
    explicit Counted(ops::Gauge& gauge) : gauge_(gauge) { gauge_.Add(1); }
    ~Counted() { gauge_.Add(-1); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

private:
    ops::Gauge& gauge_;
};

template <typename Fields>
void copyHeaders(const Response& from, Fields& to) {
    for (const auto& [name, value] : from.headers.All()) {
        to.insert(name, value);
    }
}

}  // namespace

class Server::Impl {
public:
    Impl(const Router& router, ServerOptions options)
        : router_(router), options_(std::move(options)), acceptor_(ioc_),
          workers_(static_cast<size_t>(options_.workerThreads)) {}

    ~Impl() { Stop(); }

    void Listen() {
        raiseFileLimit();
        const auto fail = [&](std::string_view step, const beast::error_code& ec) {
            throw std::runtime_error(
                fmt::format("listen tcp {}:{}: {}: {}", options_.address, options_.port, step, ec.message()));
        };
        beast::error_code ec;
        const auto address = asio::ip::make_address(options_.address, ec);
        if (ec) {
            fail("address", ec);
        }
        const tcp::endpoint endpoint(address, options_.port);
        if (acceptor_.open(endpoint.protocol(), ec); ec) {
            fail("socket", ec);
        }
        acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (acceptor_.bind(endpoint, ec); ec) {
            fail("bind", ec);
        }
        if (acceptor_.listen(asio::socket_base::max_listen_connections, ec); ec) {
            fail("listen", ec);
        }
        asio::co_spawn(ioc_, acceptLoop(), asio::detached);
    }

    uint16_t Port() const { return acceptor_.local_endpoint().port(); }

    void Run() {
        startExtraThreads(options_.ioThreads - 1);
        ioc_.run();
        joinThreads();
    }

    void Start() { startExtraThreads(options_.ioThreads); }

    bool Shutdown(std::chrono::seconds grace) {
        stopping_.store(true);
        asio::post(ioc_, [this] {
            beast::error_code ec;
            acceptor_.close(ec);
        });
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (inFlight_.Value() > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const bool drained = inFlight_.Value() == 0;
        // Idle keep-alive connections go with the I/O threads.
        ioc_.stop();
        return drained;
    }

    void Stop() {
        ioc_.stop();
        joinThreads();
        workers_.stop();
        workers_.join();
    }

private:
    void startExtraThreads(int count) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this] { ioc_.run(); });
        }
    }

    void joinThreads() {
        for (auto& t : threads_) {
            if (t.joinable() && t.get_id() != std::this_thread::get_id()) {
                t.join();
            }
        }
        threads_.clear();
    }

    awaitable<void> acceptLoop() {
        for (;;) {
            beast::error_code ec;
            tcp::socket socket = co_await acceptor_.async_accept(
                asio::make_strand(ioc_), asio::redirect_error(use_awaitable, ec));
            if (ec == asio::error::operation_aborted) {
                co_return;
            }
            if (ec) {
                // Typically out of file descriptors: wait a moment instead of spinning or giving up.
                utils::Logf("http: accept error: {}; retrying in 50ms", ec.message());
                asio::steady_timer pause(ioc_, std::chrono::milliseconds(50));
                co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
                continue;
            }
            auto executor = socket.get_executor();
            asio::co_spawn(executor, session(std::move(socket)), asio::detached);
        }
    }

    awaitable<void> writeSimple(tcp::socket& socket, int status, bool keepAlive) {
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
        res.keep_alive(keepAlive);
        res.prepare_payload();
        beast::error_code ec;
        ops::Metrics().bytesSent.Add(
            co_await bhttp::async_write(socket, res, asio::redirect_error(use_awaitable, ec)));
    }

    awaitable<bool> writeResponse(tcp::socket& socket, Response& r, bool keepAlive, bool headOnly) {
        beast::error_code ec;
        if (r.file) {
            bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(r.status), 11};
            copyHeaders(r, res);
            res.content_length(static_cast<uint64_t>(r.file->length));
            res.keep_alive(keepAlive);
            bhttp::response_serializer<bhttp::empty_body> sr{res};
            ops::Metrics().bytesSent.Add(
                co_await bhttp::async_write_header(socket, sr, asio::redirect_error(use_awaitable, ec)));
            if (ec) {
                co_return false;
            }
            if (!headOnly && !co_await sendFile(socket, *r.file)) {
                co_return false;
            }
            co_return true;
        }
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), 11};
        copyHeaders(r, res);
        res.keep_alive(keepAlive);
        if (headOnly) {
            res.content_length(r.body.size());
            bhttp::response_serializer<bhttp::string_body> sr{res};
            ops::Metrics().bytesSent.Add(
                co_await bhttp::async_write_header(socket, sr, asio::redirect_error(use_awaitable, ec)));
            co_return !ec;
        }
        res.body() = std::move(r.body);
        res.prepare_payload();
        ops::Metrics().bytesSent.Add(
            co_await bhttp::async_write(socket, res, asio::redirect_error(use_awaitable, ec)));
        co_return !ec;
    }

    // Zero-copy from the file to the socket; waits for the socket when its buffer is full.
    awaitable<bool> sendFile(tcp::socket& socket, const FileBody& file) {
        socket.native_non_blocking(true);
        off_t offset = static_cast<off_t>(file.offset);
        int64_t left = file.length;
        while (left > 0) {
            const size_t want = static_cast<size_t>(std::min<int64_t>(left, 1 << 30));
            const ssize_t sent = ::sendfile(socket.native_handle(), file.file->Fd(), &offset, want);
            if (sent > 0) {
                ops::Metrics().bytesSent.Add(static_cast<uint64_t>(sent));
                left -= sent;
                continue;
            }
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                beast::error_code ec;
                co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(use_awaitable, ec));
                if (ec) {
                    co_return false;
                }
                continue;
            }
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            co_return false;  // the file shrank or the client went away
        }
        co_return true;
    }

    // Skips what the handler left of the body. False when the rest is too large or of unknown size to skip.
    awaitable<bool> drainBody(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser, size_t limit) {
        const auto remaining = parser.content_length_remaining();
        if (!remaining || *remaining > limit) {
            co_return false;
        }
        char scratch[16 * 1024];
        while (!parser.is_done()) {
            parser.get().body().data = scratch;
            parser.get().body().size = sizeof scratch;
            beast::error_code ec;
            ops::Metrics().bytesReceived.Add(co_await bhttp::async_read_some(
                socket, buffer, parser, asio::redirect_error(use_awaitable, ec)));
            if (ec == bhttp::error::need_buffer) {
                continue;
            }
            if (ec) {
                co_return false;
            }
        }
        co_return true;
    }

    // After answering early, let the client finish sending before the connection closes, so the reply is
    // not lost to a reset.
    awaitable<void> lingeringClose(tcp::socket& socket) {
        beast::error_code ec;
        socket.shutdown(tcp::socket::shutdown_send, ec);
        char scratch[16 * 1024];
        size_t total = 0;
        while (total < kLingerLimit) {
            const size_t n = co_await socket.async_read_some(asio::buffer(scratch),
                                                             asio::redirect_error(use_awaitable, ec));
            if (ec) {
                break;
            }
            total += n;
            ops::Metrics().bytesReceived.Add(n);
        }
        socket.close(ec);
    }

    awaitable<void> session(tcp::socket socket) {
        const Counted open(ops::Metrics().openConnections);
        beast::error_code ec;
        const auto remote = socket.remote_endpoint(ec);
        const std::string peer = ec ? std::string() : remote.address().to_string();
        beast::flat_buffer buffer;
        for (;;) {
            Parser parser;
            parser.header_limit(kHeaderLimit);
            parser.body_limit(boost::none);
            ops::Metrics().bytesReceived.Add(co_await bhttp::async_read_header(
                socket, buffer, parser, asio::redirect_error(use_awaitable, ec)));
            if (ec) {
                if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
                    ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
                    // Malformed request line or headers: say so once and hang up, as the framing is unknown.
                    co_await writeSimple(socket, 400, false);
                }
                break;
            }
            const Counted inFlight(inFlight_);
            auto& message = parser.get();
            Request req;
            req.method = std::string(message.method_string());
            req.target = std::string(message.target());
            req.peer = peer;
            req.tmpDir = options_.tmpDir;
            const auto url = boost::urls::parse_origin_form(req.target);
            if (!url) {
                co_await writeSimple(socket, 400, false);
                break;
            }
            req.path = std::string(url->path());
            req.rawQuery = std::string(url->encoded_query());
            for (const auto& field : message) {
                req.headers.Add(std::string(field.name_string()), std::string(field.value()));
            }
            const bool expectsContinue = EqualsIgnoreCase(req.headers.Get("Expect"), "100-continue");
            SocketBodySource source(socket, buffer, parser, expectsContinue && !parser.is_done());
            req.SetBodySource(&source);

            Response res = co_await asio::co_spawn(
                workers_, [&]() -> awaitable<Response> { co_return Dispatch(router_, req); }, use_awaitable);
            if (res.abortConnection) {
                break;
            }
            // An idle keep-alive connection should not hold on to a body-sized buffer.
            if (buffer.capacity() > kHeaderLimit && buffer.size() == 0) {
                buffer.shrink_to_fit();
            }
            bool keepAlive = message.keep_alive() && !stopping_.load(std::memory_order_relaxed);
            bool linger = false;
            if (!parser.is_done()) {
                if (!co_await drainBody(socket, buffer, parser, kDrainLimit)) {
                    keepAlive = false;
                    linger = true;
                }
            }
            const bool headOnly = req.method == "HEAD";
            if (!co_await writeResponse(socket, res, keepAlive, headOnly)) {
                break;
            }
            if (linger) {
                co_await lingeringClose(socket);
                co_return;
            }
            if (!keepAlive) {
                socket.shutdown(tcp::socket::shutdown_send, ec);
                break;
            }
        }
        socket.close(ec);
    }

    const Router& router_;
    ServerOptions options_;
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    asio::thread_pool workers_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stopping_{false};
    ops::Gauge inFlight_;  // from a request's headers to the end of its reply
};

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}
Server::~Server() = default;
void Server::Listen() { impl_->Listen(); }
uint16_t Server::Port() const { return impl_->Port(); }
void Server::Run() { impl_->Run(); }
void Server::Start() { impl_->Start(); }
bool Server::Shutdown(std::chrono::seconds grace) { return impl_->Shutdown(grace); }
void Server::Stop() { impl_->Stop(); }

}  // namespace http
