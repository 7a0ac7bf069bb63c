// Helpers for the operations tests: a raw HTTP client that picks its own addresses, and a private
// network namespace in which a test can play a peer from outside.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ops_test {

struct RawReply {
    int status = 0;
    std::string head;
    std::string body;
};

// One request on a fresh connection to `host`; the whole reply (the server closes after it).
inline RawReply RawGet(const std::string& host, uint16_t port, const std::string& target,
                       const std::string& extraHeaders = {}) {
    RawReply reply;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return reply;
    }
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host +
                                "\r\nConnection: close\r\n" + extraHeaders + "\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string all;
    char buf[16 * 1024];
    ssize_t n = 0;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
        all.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t end = all.find("\r\n\r\n");
    if (all.size() < 12 || end == std::string::npos) {
        return reply;
    }
    reply.status = std::stoi(all.substr(9, 3));
    reply.head = all.substr(0, end);
    reply.body = all.substr(end + 4);
    return reply;
}

inline bool setFlagsUp(int fd, const char* name) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
        return false;
    }
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    return ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
}

// Moves the calling thread (and the threads and processes it starts later) into a network namespace
// of its own with loopback up and, when `extraAddress` is given, that IPv4 address on an alias of
// loopback. Needs root; answers the reason when it cannot.
inline std::string EnterOwnNetwork(const char* extraAddress = nullptr) {
    if (::unshare(CLONE_NEWNET) != 0) {
        return std::string("no network namespace of its own: ") + std::strerror(errno);
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::string failure;
    if (!setFlagsUp(fd, "lo")) {
        failure = std::string("loopback stays down: ") + std::strerror(errno);
    } else if (extraAddress != nullptr) {
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo:1", IFNAMSIZ - 1);
        auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
        sin->sin_family = AF_INET;
        ::inet_pton(AF_INET, extraAddress, &sin->sin_addr);
        if (::ioctl(fd, SIOCSIFADDR, &ifr) != 0 || !setFlagsUp(fd, "lo:1")) {
            failure = std::string("cannot add an address: ") + std::strerror(errno);
        }
    }
    ::close(fd);
    return failure;
}

}  // namespace ops_test
