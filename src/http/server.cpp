#include "http/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <fcntl.h>
#include <iterator>
#include <malloc.h>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "http/body.hpp"
#include "http/dispatch.hpp"
#include "http/head.hpp"
#include "ops/metrics.hpp"
#include "utils/allocator.hpp"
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
constexpr uint64_t kDrainLimit =
    1024 * 1024;  // an unread body up to this size is skipped to keep the connection
constexpr size_t kLingerLimit = 64 * 1024 * 1024;
constexpr size_t kFirstHeadRead = 4 * 1024;
constexpr size_t kFirstBodyBlock = 16 * 1024;
constexpr size_t kLargestBodyBlock = 256 * 1024;
// A body of known length read past the HTTP parser is read in blocks of up to this size: below the
// process's mmap threshold (1 MiB), so the block comes from the heap again for each body instead of
// as freshly mapped (and zeroed) pages.
constexpr size_t kLargestSizedBlock = 512 * 1024;
// The most a connection buffers besides the body's block: a head, or a chunk header with its
// extensions.
constexpr size_t kConnectionBufferLimit = kLargestBodyBlock + kHeaderLimit;
constexpr size_t kChunkExtensionLimit = 4 * 1024;
constexpr auto kTrimInterval = std::chrono::seconds(2);
constexpr auto kStepGrace = std::chrono::seconds(10);

using Parser = bhttp::request_parser<bhttp::buffer_body>;
using Stream = beast::tcp_stream;

constexpr auto kRefusalLogInterval = std::chrono::minutes(1);

// Raises the descriptor limit to the hard limit and answers it.
int64_t raiseFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1024;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? int64_t{1} << 20
                                           : static_cast<int64_t>(limit.rlim_cur);
}

// What a connection's client address counts as: an IPv6 client by its /64, which one host can fill
// with addresses of its own.
std::string addressKey(const asio::ip::address& address) {
    if (!address.is_v6()) {
        return address.to_string();
    }
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    }
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

// The connections held, in all and by client address. A connection takes its slot when accepted,
// on the listener's thread, and gives it back when it ends, on the thread that served it.
class ConnectionSlots {
public:
    class Slot {
    public:
        Slot(ConnectionSlots* slots, std::string key) : slots_(slots), key_(std::move(key)) {}
        Slot(Slot&& other) noexcept
            : slots_(std::exchange(other.slots_, nullptr)), key_(std::move(other.key_)) {}
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        Slot& operator=(Slot&&) = delete;
        ~Slot() {
            if (slots_ != nullptr) {
                slots_->give(key_);
            }
        }

    private:
        ConnectionSlots* slots_;
        std::string key_;  // empty when the address has no cap of its own
    };

    // A slot for a connection from `key`, unless `total` connections are open or `perKey` (when
    // above 0) from that key.
    std::optional<Slot> Take(const std::string& key, int64_t perKey, int64_t total) {
        const std::scoped_lock lock(mu_);
        if (open_ >= total) {
            return std::nullopt;
        }
        if (perKey > 0) {
            int64_t& held = byKey_[key];
            if (held >= perKey) {
                return std::nullopt;
            }
            ++held;
        }
        ++open_;
        return Slot(this, perKey > 0 ? key : std::string());
    }

private:
    void give(const std::string& key) {
        const std::scoped_lock lock(mu_);
        --open_;
        if (key.empty()) {
            return;
        }
        const auto it = byKey_.find(key);
        if (it != byKey_.end() && --it->second <= 0) {
            byKey_.erase(it);
        }
    }

    std::mutex mu_;  // guards open_ and byKey_
    int64_t open_ = 0;
    std::unordered_map<std::string, int64_t> byKey_;
};

// Cancels a raw socket's wait for room to write when the client takes nothing for `after`. The
// handler may run after the wait is over (and the socket gone): `waiting` tells it.
class WriteDeadline {
public:
    WriteDeadline(tcp::socket& socket, std::chrono::milliseconds after)
        : timer_(socket.get_executor(), after), waiting_(std::make_shared<bool>(true)) {
        timer_.async_wait([&socket, waiting = waiting_, passed = passed_](beast::error_code ec) {
            if (!ec && *waiting) {
                *passed = true;
                socket.cancel(ec);
            }
        });
    }
    ~WriteDeadline() {
        *waiting_ = false;
        try {
            timer_.cancel();
        } catch (const std::exception&) {
            // Not cancelled: the handler runs when the timer ends, and `waiting` tells it.
        }
    }
    WriteDeadline(const WriteDeadline&) = delete;
    WriteDeadline& operator=(const WriteDeadline&) = delete;

    bool Passed() const { return *passed_; }

private:
    asio::steady_timer timer_;
    std::shared_ptr<bool> waiting_;
    std::shared_ptr<bool> passed_ = std::make_shared<bool>(false);
};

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

// Refuses a chunk whose extensions are longer than kChunkExtensionLimit. The parser keeps a
// reference to it.
struct ExtensionLimit {
    void operator()(uint64_t, std::string_view extensions, beast::error_code& ec) const {
        if (extensions.size() > kChunkExtensionLimit) {
            ec = bhttp::error::bad_chunk_extension;
        }
    }
};

// The head of a reply whose body is `length` bytes: status line, the reply's fields in order, CORS,
// nosniff, the length, and "Connection: close" when the connection ends.
std::string responseHead(const Response& r, uint64_t length, bool keepAlive) {
    std::string head;
    head.reserve(512);
    fmt::format_to(std::back_inserter(head), "HTTP/1.1 {} {}\r\n", r.status,
                   std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(r.status))));
    for (const auto& [name, value] : r.headers.All()) {
        head.append(name).append(": ").append(value).append("\r\n");
    }
    if (!r.corsOrigin.empty()) {
        head.append("Access-Control-Allow-Origin: ").append(r.corsOrigin).append("\r\n");
        head.append(kCorsFields);
        if (r.corsOrigin != "*") {
            head.append("Vary: Origin\r\n");  // another site's request gets another answer
        }
    }
    // No reply may be sniffed into another type: a stored file sent as text must not run as a page.
    head.append("X-Content-Type-Options: nosniff\r\n");
    fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", length);
    if (!keepAlive) {
        head.append("Connection: close\r\n");
    }
    head.append("\r\n");
    return head;
}

// What the requests of one I/O context count, read by the threads that stop the server and trim
// memory. Each context keeps its own on cache lines of their own: one count for all would have
// every request on every thread take the same line from the others.
struct alignas(64) ContextCounts {
    ops::Gauge inFlight;  // from a request's headers to the end of its reply
    ops::Gauge steps;     // admission steps and handlers running or waiting
    std::atomic<uint64_t> requestsSinceTrim{0};
};

}  // namespace

class Server::Impl {
public:
    Impl(const Router& router, ServerOptions options)
        : router_(router),
          options_(std::move(options)),
          counts_(std::make_unique<ContextCounts[]>(std::max(options_.ioThreads, 1))),
          contexts_(makeContexts(options_.ioThreads)),
          ioc_(*contexts_.front()),
          acceptor_(ioc_),
          budget_(options_.bodyMemoryBudget) {
        for (auto& context : contexts_) {
            keepRunning_.emplace_back(context->get_executor());
        }
    }

    ~Impl() {
        try {
            Stop();
        } catch (const std::exception& e) {
            // A step that throws while the contexts are drained here has nobody left to answer.
            utils::Logf("http: stopping: {}", e.what());
        }
    }

    void Listen() {
        const int64_t descriptors = raiseFileLimit();
        maxConnections_ = options_.maxConnections > 0 ? options_.maxConnections
                                                      : std::max<int64_t>(descriptors / 2, 64);
        const auto fail = [&](std::string_view step, const beast::error_code& ec) {
            throw std::runtime_error(fmt::format("listen tcp {}:{}: {}: {}", options_.address,
                                                 options_.port, step, ec.message()));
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
        if (utils::GlibcMalloc()) {
            asio::co_spawn(ioc_, returnMemory(), asio::detached);
        }
    }

    uint16_t Port() const { return acceptor_.local_endpoint().port(); }

    void Run() {
        startThreads(1);
        ioc_.run();
        joinThreads();
    }

    void Start() { startThreads(0); }

    bool Shutdown(std::chrono::seconds grace) {
        stopping_.store(true);
        asio::post(ioc_, [this] {
            beast::error_code ec;
            acceptor_.close(ec);
        });
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (total(&ContextCounts::inFlight) > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const bool drained = total(&ContextCounts::inFlight) == 0;
        // Idle keep-alive connections go with the I/O threads.
        stopContexts();
        return drained;
    }

    void Stop() {
        stopContexts();
        joinThreads();
        // A step waiting on a database write or a worker is handed back to its connection's context
        // when that is done: let those steps finish there before the contexts go.
        const auto deadline = std::chrono::steady_clock::now() + kStepGrace;
        while (total(&ContextCounts::steps) > 0 && std::chrono::steady_clock::now() < deadline) {
            for (auto& context : contexts_) {
                context->restart();
                context->poll();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (total(&ContextCounts::steps) > 0) {
            utils::Logf("http: {} replies still pending at shutdown", total(&ContextCounts::steps));
        }
    }

private:
    // One context per I/O thread: a connection stays on the thread that accepted it, so its steps
    // need no lock and no hand-off between I/O threads.
    static std::vector<std::unique_ptr<asio::io_context>> makeContexts(int count) {
        std::vector<std::unique_ptr<asio::io_context>> contexts;
        for (int i = 0; i < std::max(count, 1); ++i) {
            contexts.push_back(std::make_unique<asio::io_context>(1));
        }
        return contexts;
    }

    // Threads for the contexts from `first` on.
    void startThreads(size_t first) {
        for (size_t i = first; i < contexts_.size(); ++i) {
            threads_.emplace_back([context = contexts_[i].get()] { context->run(); });
        }
    }

    void stopContexts() {
        for (auto& context : contexts_) {
            context->stop();
        }
    }

    int64_t total(ops::Gauge ContextCounts::*gauge) const {
        int64_t sum = 0;
        for (size_t i = 0; i < contexts_.size(); ++i) {
            sum += (counts_[i].*gauge).Value();
        }
        return sum;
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
            const size_t next = nextContext_++ % contexts_.size();
            tcp::socket socket = co_await acceptor_.async_accept(
                *contexts_[next], asio::redirect_error(use_awaitable, ec));
            if (ec == asio::error::operation_aborted) {
                co_return;
            }
            if (ec) {
                // Typically out of file descriptors: wait a moment instead of spinning or giving
                // up.
                utils::Logf("http: accept error: {}; retrying in 50ms", ec.message());
                asio::steady_timer pause(ioc_, std::chrono::milliseconds(50));
                co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
                continue;
            }
            const auto remote = socket.remote_endpoint(ec);
            if (ec) {
                continue;  // gone already
            }
            auto slot = takeSlot(remote.address());
            if (!slot) {
                socket.close(ec);
                noteRefusal();
                continue;
            }
            auto executor = socket.get_executor();
            asio::co_spawn(executor,
                           session(Stream(std::move(socket)), remote.address().to_string(),
                                   std::move(*slot), counts_[next]),
                           asio::detached);
        }
    }

    std::optional<ConnectionSlots::Slot> takeSlot(const asio::ip::address& address) {
        const int64_t perAddress = options_.connectionsPerAddress
                                       ? options_.connectionsPerAddress(address.to_string())
                                       : 0;
        return slots_.Take(perAddress > 0 ? addressKey(address) : std::string(), perAddress,
                           maxConnections_);
    }

    // A refused connection is closed at once; the log says so once a minute, with how many.
    void noteRefusal() {
        ++refusedSinceLog_;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastRefusalLog_ >= kRefusalLogInterval) {
            utils::Logf("http: refused {} connections past the caps (in all {}, or one address's)",
                        refusedSinceLog_, maxConnections_);
            refusedSinceLog_ = 0;
            lastRefusalLog_ = now;
        }
    }

    // Freed memory stays in glibc's malloc arenas until it is trimmed; after a burst of requests
    // (or hostile ones) it goes back to the system within a few seconds, and an idle service costs
    // no trimming.
    awaitable<void> returnMemory() {
        asio::steady_timer timer(ioc_);
        for (;;) {
            timer.expires_after(kTrimInterval);
            beast::error_code ec;
            co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
            if (ec) {
                co_return;
            }
            uint64_t requests = 0;
            for (size_t i = 0; i < contexts_.size(); ++i) {
                requests += counts_[i].requestsSinceTrim.exchange(0, std::memory_order_relaxed);
            }
            if (requests > 0) {
                ::malloc_trim(0);
            }
        }
    }

    awaitable<void> writeSimple(Stream& stream, int status, bool keepAlive) {
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
        res.keep_alive(keepAlive);
        res.prepare_payload();
        beast::error_code ec;
        stream.expires_after(options_.timeouts.write);
        ops::Metrics().bytesSent.Add(
            co_await bhttp::async_write(stream, res, asio::redirect_error(use_awaitable, ec)));
        stream.expires_never();
    }

    awaitable<bool> writeResponse(Stream& stream, Response& r, bool keepAlive, bool headOnly) {
        beast::error_code ec;
        if (r.file) {
            const std::string head =
                responseHead(r, static_cast<uint64_t>(r.file->length), keepAlive);
            stream.expires_after(options_.timeouts.write);
            ops::Metrics().bytesSent.Add(co_await asio::async_write(
                stream, asio::buffer(head), asio::redirect_error(use_awaitable, ec)));
            stream.expires_never();
            if (ec) {
                co_return false;
            }
            if (headOnly) {
                co_return true;
            }
            if (r.file->feed) {
                co_return co_await sendFed(stream.socket(), *r.file);
            }
            co_return co_await sendFile(stream.socket(), *r.file);
        }
        // The head and the body (none for HEAD) in one gathered write, for as long as the client
        // keeps taking bytes.
        const std::string head = responseHead(r, r.body.size(), keepAlive);
        const std::array<asio::const_buffer, 2> parts{
            asio::buffer(head), asio::buffer(r.body.data(), headOnly ? 0 : r.body.size())};
        beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(parts);
        while (beast::buffer_bytes(rest) > 0) {
            stream.expires_after(options_.timeouts.write);
            const size_t sent =
                co_await stream.async_write_some(rest, asio::redirect_error(use_awaitable, ec));
            stream.expires_never();
            ops::Metrics().bytesSent.Add(sent);
            rest.consume(sent);
            if (ec) {
                co_return false;
            }
        }
        co_return true;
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
                const WriteDeadline deadline(socket, options_.timeouts.write);
                co_await socket.async_wait(tcp::socket::wait_write,
                                           asio::redirect_error(use_awaitable, ec));
                if (ec || deadline.Passed()) {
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

    // Hands the socket to the thread that feeds the body and waits until it says it is done. The
    // feeder writes to a duplicate descriptor, so the socket closing here meanwhile cannot make its
    // writes land on another connection.
    awaitable<bool> sendFed(tcp::socket& socket, FileBody& body) {
        int done[2];
        if (::pipe2(done, O_CLOEXEC) != 0) {
            co_return false;
        }
        const int fd = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            ::close(done[0]);
            ::close(done[1]);
            co_return false;
        }
        asio::posix::stream_descriptor finished(socket.get_executor(), done[0]);
        const auto feed = std::move(body.feed);
        feed(fd, done[1]);
        beast::error_code ec;
        co_await finished.async_wait(asio::posix::stream_descriptor::wait_read,
                                     asio::redirect_error(use_awaitable, ec));
        char sent = 0;
        if (ec || ::read(done[0], &sent, 1) != 1 || sent != 1) {
            co_return false;
        }
        ops::Metrics().bytesSent.Add(static_cast<uint64_t>(body.length));
        co_return true;
    }

    enum class BodyEnd { kComplete, kTooLarge, kNoMemory, kMalformed, kGone };

    static BodyEnd endOfRead(const beast::error_code& ec) {
        const bool gone = ec == beast::error::timeout || ec == asio::error::eof ||
                          ec == bhttp::error::partial_message ||
                          ec == asio::error::connection_reset ||
                          ec == asio::error::operation_aborted;
        return gone ? BodyEnd::kGone : BodyEnd::kMalformed;
    }

    static BodyEnd endOfSink(BodyReceiver::Status status) {
        return status == BodyReceiver::Status::kTooLarge ? BodyEnd::kTooLarge : BodyEnd::kNoMemory;
    }

    // A body of known length, read straight from the socket in large blocks after what the head's
    // read already holds: the HTTP parser would take at most 64 KiB a call, each with a wake-up and
    // a timer update. The parser never sees these bytes, so the caller goes by the returned end,
    // not by it.
    template <typename Sink>
    awaitable<BodyEnd> readSizedBody(Stream& stream, beast::flat_buffer& buffer, uint64_t remaining,
                                     Sink& sink) {
        const size_t held = static_cast<size_t>(std::min<uint64_t>(buffer.size(), remaining));
        if (held > 0) {
            const auto status =
                sink(std::string_view(static_cast<const char*>(buffer.data().data()), held));
            buffer.consume(held);
            remaining -= held;
            if (status != BodyReceiver::Status::kOk) {
                co_return endOfSink(status);
            }
        }
        if (remaining == 0) {
            co_return BodyEnd::kComplete;  // a small body comes with its head: no block to read it
                                           // into
        }
        // The block grows while the body comes fast, so a slow sender never holds a large one.
        size_t blockSize = kFirstBodyBlock;
        std::unique_ptr<char[]> block(new char[blockSize]);
        while (remaining > 0) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(blockSize, remaining));
            beast::error_code ec;
            stream.expires_after(options_.timeouts.bodyIdle);
            const size_t got = co_await stream.async_read_some(
                asio::buffer(block.get(), want), asio::redirect_error(use_awaitable, ec));
            stream.expires_never();
            ops::Metrics().bytesReceived.Add(got);
            if (got > 0) {
                remaining -= got;
                const auto status = sink(std::string_view(block.get(), got));
                if (status != BodyReceiver::Status::kOk) {
                    co_return endOfSink(status);
                }
            }
            if (ec) {
                co_return endOfRead(ec);
            }
            if (got == blockSize && blockSize < kLargestSizedBlock) {
                blockSize *= 4;
                block.reset(new char[blockSize]);
            }
        }
        co_return BodyEnd::kComplete;
    }

    // Streams the body into `sink` as it arrives. No deadline for the whole body, so a large upload
    // on a slow line works as long as bytes keep coming; a pause of the body time-out ends it.
    template <typename Sink>
    awaitable<BodyEnd> readBody(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                Sink&& sink) {
        if (!parser.chunked() && parser.content_length_remaining()) {
            co_return co_await readSizedBody(stream, buffer, *parser.content_length_remaining(),
                                             sink);
        }
        // The block grows while the body comes fast, so a slow sender never holds a large one.
        size_t blockSize = kFirstBodyBlock;
        std::unique_ptr<char[]> block(new char[blockSize]);
        while (!parser.is_done()) {
            auto& body = parser.get().body();
            body.data = block.get();
            body.size = blockSize;
            beast::error_code ec;
            stream.expires_after(options_.timeouts.bodyIdle);
            ops::Metrics().bytesReceived.Add(co_await bhttp::async_read_some(
                stream, buffer, parser, asio::redirect_error(use_awaitable, ec)));
            stream.expires_never();
            if (ec == bhttp::error::need_buffer) {
                ec = {};
            }
            if (ec) {
                co_return endOfRead(ec);
            }
            const size_t got = blockSize - body.size;
            if (got == 0) {
                continue;
            }
            const BodyReceiver::Status status = sink(std::string_view(block.get(), got));
            if (status != BodyReceiver::Status::kOk) {
                co_return endOfSink(status);
            }
            if (got == blockSize && blockSize < kLargestBodyBlock) {
                blockSize *= 4;
                block.reset(new char[blockSize]);
                buffer.reserve(blockSize);
            }
        }
        co_return BodyEnd::kComplete;
    }

    // After answering early, let the client finish sending before the connection closes, so the
    // reply is not lost to a reset.
    awaitable<void> lingeringClose(Stream& stream) {
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        char scratch[16 * 1024];
        size_t total = 0;
        while (total < kLingerLimit) {
            stream.expires_after(options_.timeouts.bodyIdle);
            const size_t n = co_await stream.async_read_some(
                asio::buffer(scratch), asio::redirect_error(use_awaitable, ec));
            if (ec) {
                break;
            }
            total += n;
            ops::Metrics().bytesReceived.Add(n);
        }
        stream.close();
    }

    // Waits for the next request to begin: up to the first-byte time-out on a new connection or the
    // idle time-out between requests, then the head time-out for the whole head.
    awaitable<bool> readHead(Stream& stream, beast::flat_buffer& buffer, Parser& parser, bool first,
                             beast::error_code& ec) {
        if (buffer.size() == 0) {
            stream.expires_after(first ? options_.timeouts.firstByte : options_.timeouts.idle);
            const size_t n = co_await stream.async_read_some(
                buffer.prepare(kFirstHeadRead), asio::redirect_error(use_awaitable, ec));
            if (ec) {
                co_return false;
            }
            buffer.commit(n);
            ops::Metrics().bytesReceived.Add(n);
        }
        stream.expires_after(options_.timeouts.header);
        const size_t held = buffer.size();
        const size_t parsed = co_await bhttp::async_read_header(
            stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
        // New bytes from the socket: what was parsed and what is left over, less what was held
        // before.
        ops::Metrics().bytesReceived.Add(parsed + buffer.size() - held);
        stream.expires_never();
        co_return !ec;
    }

    // The next request's head into `req`; false when the connection ends, after a 400 when the head
    // is malformed. The request is the caller's: every request passes here, so it is filled in
    // place rather than carried out of this frame.
    awaitable<bool> readRequest(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                const std::string& peer, bool first, Request& req) {
        parser.header_limit(kHeaderLimit);
        parser.body_limit(boost::none);
        parser.on_chunk_header(extensionLimit_);
        beast::error_code ec;
        if (!co_await readHead(stream, buffer, parser, first, ec)) {
            const bool quiet = ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                               ec == asio::error::connection_reset ||
                               ec == asio::error::operation_aborted || ec == beast::error::timeout;
            if (!quiet) {
                // Malformed request line or headers: say so once and hang up, as the framing is
                // unknown.
                co_await writeSimple(stream, 400, false);
            }
            co_return false;
        }
        auto& message = parser.get();
        req.method = std::string(message.method_string());
        req.target = std::string(message.target());
        req.peer = peer;
        req.tmpDir = options_.tmpDir;
        for (const auto& field : message) {
            req.headers.Add(std::string(field.name_string()), std::string(field.value()));
        }
        if (!FramingIsSafe(req.headers) || !ParseTarget(req)) {
            co_await writeSimple(stream, 400, false);
            co_return false;
        }
        co_return true;
    }

    // Receives the body of an admitted request into `receiver` and hands it to the request. A body
    // that ends early sets the exchange's reply (unless the client is gone).
    awaitable<BodyEnd> receiveBody(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                   Exchange& ex, Request& req,
                                   std::optional<BodyReceiver>& receiver) {
        receiver.emplace(*ex.admission, req, options_.tmpDir, budget_);
        BodyEnd end = BodyEnd::kComplete;
        if (!parser.is_done()) {
            if (EqualsIgnoreCase(req.headers.Get("Expect"), "100-continue")) {
                // The client waits for this before it sends the body; a refusal above never asks.
                beast::error_code ec;
                stream.expires_after(options_.timeouts.write);
                ops::Metrics().bytesSent.Add(co_await asio::async_write(
                    stream, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                    asio::redirect_error(use_awaitable, ec)));
                stream.expires_never();
            }
            end = co_await readBody(stream, buffer, parser,
                                    [&](std::string_view data) { return receiver->Feed(data); });
        }
        if (end == BodyEnd::kComplete) {
            receiver->Finish(req);
        } else if (end != BodyEnd::kGone) {
            const Admission& admission = *ex.admission;
            Response refusal = end == BodyEnd::kMalformed  ? Empty(kStatusBadRequest)
                               : end == BodyEnd::kNoMemory ? Empty(kStatusServiceUnavailable)
                               : receiver->PartTooLarge() && admission.partTooLarge
                                   ? admission.partTooLarge()
                               : admission.tooLarge ? admission.tooLarge()
                                                    : Empty(kStatusPayloadTooLarge);
            ex.reply = Conclude(ex, req, std::move(refusal));
        }
        co_return end;
    }

    // Skips a body the route did not take when it is small; false when the connection must end
    // instead.
    awaitable<bool> skipBody(Stream& stream, beast::flat_buffer& buffer, Parser& parser) {
        const auto remaining = parser.content_length_remaining();
        if (!remaining || *remaining > kDrainLimit) {
            co_return false;
        }
        const auto skip = [](std::string_view) { return BodyReceiver::Status::kOk; };
        co_return co_await readBody(stream, buffer, parser, skip) == BodyEnd::kComplete;
    }

    // Sends the reply, after its delay; false when the client is gone. A reply without a delay, as
    // nearly all are, goes straight to the write, with no coroutine frame of its own.
    awaitable<bool> writeReply(Stream& stream, beast::flat_buffer& buffer, Response& res,
                               bool keepAlive, bool headOnly) {
        // An idle keep-alive connection should not hold on to a body-sized buffer.
        if (buffer.capacity() > kFirstHeadRead && buffer.size() == 0) {
            buffer.shrink_to_fit();
        }
        return res.delay.count() > 0 ? writeDelayed(stream, res, keepAlive, headOnly)
                                     : writeResponse(stream, res, keepAlive, headOnly);
    }

    awaitable<bool> writeDelayed(Stream& stream, Response& res, bool keepAlive, bool headOnly) {
        beast::error_code ec;
        asio::steady_timer wait(stream.get_executor(), res.delay);
        co_await wait.async_wait(asio::redirect_error(use_awaitable, ec));
        co_return co_await writeResponse(stream, res, keepAlive, headOnly);
    }

    // One connection from `peer`, holding `slot` to its end, on the context `counts` belongs to.
    // The coroutine's frame keeps its own copy of `peer`: a reference would outlive the caller's.
    awaitable<void> session(Stream stream,
                            std::string peer,  // NOLINT(performance-unnecessary-value-param)
                            [[maybe_unused]] ConnectionSlots::Slot slot, ContextCounts& counts) {
        const Counted open(ops::Metrics().openConnections);
        beast::error_code ec;
        beast::flat_buffer buffer(kConnectionBufferLimit);
        // Each step below is awaited only when the request needs it: a coroutine frame costs every
        // request that passes through it, and most requests need no admission, body or delay.
        for (bool first = true;; first = false) {
            Parser parser;
            Request req;
            if (!co_await readRequest(stream, buffer, parser, peer, first, req)) {
                break;
            }
            counts.requestsSinceTrim.fetch_add(1, std::memory_order_relaxed);
            const Counted inFlight(counts.inFlight);
            Exchange ex = Route(router_, req);
            if (NeedsAdmission(ex, req)) {
                const Counted step(counts.steps);
                co_await RunAdmission(ex, req);
            }
            std::optional<BodyReceiver> receiver;
            std::optional<BodyEnd> end;
            if (ex.admission && !ex.reply) {
                end = co_await receiveBody(stream, buffer, parser, ex, req, receiver);
                if (end == BodyEnd::kGone) {
                    break;
                }
            }
            Response res;
            if (ex.reply) {
                res = std::move(*ex.reply);
            } else {
                const Counted step(counts.steps);
                try {
                    res = co_await Answer(ex, req);
                } catch (...) {
                    res = Recovered();
                }
                res = Conclude(ex, req, std::move(res));
            }
            // A body cut short ends the connection with the reply; one too large or past the memory
            // is let finish arriving first, so the reply is not lost to a reset.
            bool keepAlive = parser.get().keep_alive() &&
                             !stopping_.load(std::memory_order_relaxed) &&
                             (!end || end == BodyEnd::kComplete);
            bool linger = end && end != BodyEnd::kComplete && end != BodyEnd::kMalformed;
            // A body the route did not take is skipped when it is small, else the connection ends
            // with the reply.
            const bool bodyDone = end ? end == BodyEnd::kComplete : parser.is_done();
            if (!bodyDone && keepAlive && !co_await skipBody(stream, buffer, parser)) {
                keepAlive = false;
                linger = true;
            }
            if (!co_await writeReply(stream, buffer, res, keepAlive, req.method == "HEAD")) {
                break;
            }
            receiver.reset();
            if (linger) {
                co_await lingeringClose(stream);
                counts.requestsSinceTrim.fetch_add(1, std::memory_order_relaxed);
                co_return;
            }
            if (!keepAlive) {
                stream.socket().shutdown(tcp::socket::shutdown_send, ec);
                break;
            }
        }
        stream.close();
        // What the connection held is free now.
        counts.requestsSinceTrim.fetch_add(1, std::memory_order_relaxed);
    }

    const Router& router_;
    ServerOptions options_;
    // One for each context, and declared before them: a connection's frame, which the contexts
    // destroy, counts in them to its end.
    std::unique_ptr<ContextCounts[]> counts_;
    ConnectionSlots slots_;  // the same: connections give their slots back as they end
    int64_t maxConnections_ = 0;
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    asio::io_context& ioc_;  // the first context: the listener's and the timers'
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning_;
    size_t nextContext_ = 0;  // used by the accept loop alone, as are the two below
    uint64_t refusedSinceLog_ = 0;
    std::chrono::steady_clock::time_point lastRefusalLog_{};
    tcp::acceptor acceptor_;
    ExtensionLimit extensionLimit_;  // the parsers keep a reference to it
    MemoryBudget budget_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stopping_{false};
};

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}
Server::~Server() = default;
void Server::Listen() {
    impl_->Listen();
}
uint16_t Server::Port() const {
    return impl_->Port();
}
void Server::Run() {
    impl_->Run();
}
void Server::Start() {
    impl_->Start();
}
bool Server::Shutdown(std::chrono::seconds grace) {
    return impl_->Shutdown(grace);
}
void Server::Stop() {
    impl_->Stop();
}

}  // namespace http
