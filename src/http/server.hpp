// The HTTP/1.1 server: asynchronous accept, one coroutine per connection with keep-alive, handlers on a
// worker pool so a slow handler never holds up the sockets. No time-outs and no connection limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "http/router.hpp"

namespace http {

struct ServerOptions {
    std::string address = "0.0.0.0";
    uint16_t port = 0;                // 0: any free port
    std::filesystem::path tmpDir;     // where large multipart parts spill
    int ioThreads = 2;
    int workerThreads = 64;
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
    // Stops accepting, lets the requests in flight finish for up to `grace`, then stops serving. Answers
    // false when some were still running at the end; their handlers may still be busy on the workers.
    bool Shutdown(std::chrono::seconds grace);
    void Stop();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace http
