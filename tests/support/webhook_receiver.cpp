/*
 * Listens on a loopback port and runs one background thread that accepts connections one at a
 * time, reads a request from each and replies with a scripted status. The thread adds what it read
 * to the shared list under the mutex and wakes waiters; test threads read that list through
 * WaitFor and Count. Destruction stops the thread first and closes sockets afterwards.
 */
#include "support/webhook_receiver.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace support {

// The status list needs at least one entry, because the last one is looked up at size() - 1.
WebhookReceiver::WebhookReceiver(std::vector<int> statuses) : statuses_(std::move(statuses)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)::listen(listenFd_, 64);
    // The port was left at 0, so the kernel picked a free one; getsockname reads it back for
    // Url().
    socklen_t len = sizeof addr;
    (void)::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    server_ = std::thread([this] { serve(); });
}

WebhookReceiver::~WebhookReceiver() {
    // The thread must end before the descriptors are closed: it polls listenFd_ and appends to
    // held_, which is read here without the lock.
    stopping_ = true;
    server_.join();
    ::close(listenFd_);
    for (const int fd : held_) {
        ::close(fd);
    }
}

std::string WebhookReceiver::Url() const {
    return fmt::format("http://127.0.0.1:{}/hook?topic=shares", port_);
}

std::vector<ReceivedEvent> WebhookReceiver::WaitFor(size_t count, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    // On a timeout the list is returned as it stands, so callers check its size themselves.
    arrived_.wait_for(lock, wait, [&] { return received_.size() >= count; });
    return received_;
}

size_t WebhookReceiver::Count() {
    std::scoped_lock lock(mu_);
    return received_.size();
}

void WebhookReceiver::serve() {
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 50 ms limit lets the loop notice stopping_ even when no client connects.
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            answer(fd);
        }
    }
}

void WebhookReceiver::answer(int fd) {
    std::string request;
    size_t headEnd = std::string::npos;
    size_t length = 0;
    char buf[4096];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) {
            break;
        }
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        request.append(buf, static_cast<size_t>(n));
        if (headEnd == std::string::npos &&
            (headEnd = request.find("\r\n\r\n")) != std::string::npos) {
            std::string lower = request.substr(0, headEnd);
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            if (const size_t at = lower.find("content-length:"); at != std::string::npos) {
                // The name with its colon is 15 characters long, and stoul skips the blanks before
                // the number.
                length = std::stoul(lower.substr(at + 15));
            }
        }
        // With headEnd at 100 and a length of 20, the request is complete at 124 bytes: head,
        // four-byte separator, body.
        if (headEnd != std::string::npos && request.size() >= headEnd + 4 + length) {
            break;
        }
    }
    ReceivedEvent event;
    if (headEnd != std::string::npos) {
        size_t line = request.find("\r\n") + 2;
        while (line < headEnd) {
            const size_t end = request.find("\r\n", line);
            const std::string header = request.substr(line, end - line);
            if (const size_t colon = header.find(':'); colon != std::string::npos) {
                std::string name = header.substr(0, colon);
                std::transform(name.begin(), name.end(), name.begin(),
                               [](unsigned char c) { return std::tolower(c); });
                event.headers[name] = header.substr(header.find_first_not_of(' ', colon + 1));
            }
            line = end + 2;
        }
        event.body = request.substr(headEnd + 4, length);
    }
    int status = 0;
    {
        std::scoped_lock lock(mu_);
        // Taken before the push, so the first request gets index 0. With {500, 200} the third gets
        // min(2, 1) = 1, again 200.
        const size_t turn = std::min(received_.size(), statuses_.size() - 1);
        status = statuses_[turn];
        received_.push_back(std::move(event));
        if (status == 0) {
            held_.push_back(fd);
        }
    }
    arrived_.notify_all();
    if (status != 0) {
        const std::string reply =
            fmt::format("HTTP/1.1 {} X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status);
        (void)::write(fd, reply.data(), reply.size());
        ::close(fd);
    }
}

}  // namespace support
