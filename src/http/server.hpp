// The HTTP/1.1 server: asynchronous accept, one coroutine per connection with keep-alive. The
// connection reads heads and bodies itself, so a slow client holds no thread; admission steps and
// handlers are coroutines on the connection's thread, which await a worker for anything that waits
// on the disk or a database.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "http/router.hpp"

namespace http {

// No deadline for a whole request, so slow lines still upload; these end connections that stall.
struct Timeouts {
    std::chrono::milliseconds firstByte{std::chrono::seconds(30)};  // a new connection's first byte
    std::chrono::milliseconds header{std::chrono::seconds(60)};     // the head, from its first byte
    std::chrono::milliseconds bodyIdle{
        std::chrono::seconds(120)};  // no byte of a body for this long
    std::chrono::milliseconds write{
        std::chrono::seconds(120)};  // a reply the client takes no byte of for this long
    std::chrono::milliseconds idle{std::chrono::minutes(10)};  // keep-alive between requests
};

struct ServerOptions {
    std::string address = "0.0.0.0";
    uint16_t port = 0;             // 0: any free port
    std::filesystem::path tmpDir;  // where large multipart parts spill
    int ioThreads = 2;
    // Bodies held in memory by all connections together; past it bodies go to temporary files.
    int64_t bodyMemoryBudget = 256LL * 1024 * 1024;
    Timeouts timeouts;
    // Connections held at once by all clients together; 0: half the descriptor limit, which
    // start-up raises to the hard limit (the other half is for files, pipes and outbound
    // connections).
    int64_t maxConnections = 0;
    // The most connections one client address (an IPv6 client by its /64) may hold at once, asked
    // for each new connection with the peer's address; 0 means no cap of its own, as for a proxy
    // that carries many clients. Unset: no cap.
    std::function<int64_t(const std::string& peer)> connectionsPerAddress;
};

class Server {
public:
    Server(const Router& router, ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the listener; throws std::system_error when the address cannot be bound.
    void Listen();
    uint16_t Port() const;
    // Serves on the calling thread (plus the extra I/O threads) until Stop.
    void Run();
    // Serves on background threads.
    void Start();
    // Stops accepting, lets the requests in flight finish for up to `grace`, then stops serving.
    // Answers false when some were still running at the end; their handlers may still be busy on
    // the workers.
    bool Shutdown(std::chrono::seconds grace);
    void Stop();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace http
