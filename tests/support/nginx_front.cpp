/*
 * Runs one nginx child process that proxies a loopback port to the given upstream ports. The
 * constructor picks a free port, writes a configuration for it and spawns nginx, then polls until
 * the port accepts or the child exits. A port lost to another program leads to another try on a
 * new port, while other failures leave as exceptions. pid_ holds the id of the running child and
 * is -1 when there is none, so stop() may be called at any time.
 */
#include "support/nginx_front.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

// The program has to declare this itself; posix_spawn below passes it on, so nginx gets this
// process's environment.
extern char** environ;

namespace support {
namespace fs = std::filesystem;

namespace {

// Each try asks for a new port, so the constructor gives up only after losing this many in a row.
constexpr int kPortTries = 5;
// For a loaded machine; the wait ends as soon as nginx accepts.
constexpr auto kStartLimit = std::chrono::seconds(60);

// Port and address are stored in network byte order. Port 0 is valid here and lets bind choose.
sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A port the system just handed out and nobody holds now; another program may still take it before
// nginx binds it, which the caller notices and retries.
uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("no socket for a free port");
    }
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    // Binding to port 0 makes the system pick a port, and getsockname then overwrites the address
    // with the one picked. The socket never listens or connects, so nginx can bind the port once
    // it is closed.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    if (!bound) {
        throw std::runtime_error("no free port on 127.0.0.1");
    }
    return ntohs(address.sin_port);
}

// A single connection attempt, dropped at once. Every failure, even having no socket, counts as
// "not yet", so the caller simply polls again.
bool accepts(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address = loopback(port);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// A file that cannot be opened reads as empty, so a missing error.log does not replace the failure
// being reported.
std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string config(const fs::path& folder, uint16_t port,
                   const std::vector<uint16_t>& upstreamPorts) {
    std::string servers;
    for (uint16_t upstream : upstreamPorts) {
        servers += fmt::format("        server 127.0.0.1:{};\n", upstream);
    }
    const std::string f = folder.string();
    // One process that the destructor stops by its id; every path nginx writes is below the folder.
    return fmt::format(R"({user}daemon off;
master_process off;
pid {f}/nginx.pid;
error_log {f}/error.log warn;
events {{
    worker_connections 1024;
}}
http {{
    access_log off;
    client_body_temp_path {f}/client_body;
    proxy_temp_path {f}/proxy;
    fastcgi_temp_path {f}/fastcgi;
    uwsgi_temp_path {f}/uwsgi;
    scgi_temp_path {f}/scgi;
    upstream quillet {{
{servers}        keepalive 16;
    }}
    server {{
        listen 127.0.0.1:{port};
        client_max_body_size 0;
        proxy_request_buffering off;
        proxy_buffering off;
        location / {{
            proxy_pass http://quillet;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host $host;
            proxy_set_header X-Real-IP $remote_addr;
            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
        }}
    }}
}}
)",
                       fmt::arg("user", ::geteuid() == 0 ? "user root;\n" : ""), fmt::arg("f", f),
                       fmt::arg("servers", servers), fmt::arg("port", port));
}

}  // namespace

// The first executable match in PATH order wins. Empty PATH entries are skipped, and an unset PATH
// goes straight to the /usr/sbin check.
std::string NginxProgram() {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (!folder.empty() && ::access((fs::path(folder) / "nginx").c_str(), X_OK) == 0) {
            return (fs::path(folder) / "nginx").string();
        }
    }
    return ::access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "";
}

// If this throws, the destructor does not run, so startOn must leave no child behind whenever it
// throws or returns false.
NginxFront::NginxFront(const fs::path& folder, const std::vector<uint16_t>& upstreamPorts)
    : folder_(folder) {
    fs::create_directories(folder_);
    for (int attempt = 0; attempt < kPortTries; ++attempt) {
        if (startOn(freePort(), upstreamPorts)) {
            return;
        }
    }
    throw std::runtime_error("nginx found no free port: " + readAll(folder_ / "error.log"));
}

NginxFront::~NginxFront() {
    stop();
}

bool NginxFront::startOn(uint16_t port, const std::vector<uint16_t>& upstreamPorts) {
    // The temporary stream closes at the end of this statement, so the file is complete before
    // nginx reads it. Each try replaces the previous configuration, whose port was taken.
    std::ofstream(folder_ / "nginx.conf", std::ios::trunc) << config(folder_, port, upstreamPorts);
    const std::string program = NginxProgram();
    if (program.empty()) {
        throw std::runtime_error("no nginx program on PATH");
    }
    const std::string prefix = folder_.string() + "/";
    const std::string conf = (folder_ / "nginx.conf").string();
    const std::string log = (folder_ / "error.log").string();
    // nginx opens an error log before it has read the configuration; -e points that one into the
    // folder too, so early failures also show up in the messages below.
    const char* argv[] = {program.c_str(), "-p", prefix.c_str(), "-c",
                          conf.c_str(),    "-e", log.c_str(),    nullptr};
    // nginx keeps none of this process's descriptors (the instances' listeners among them).
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr,
                                      const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // posix_spawn returns the error number instead of setting errno, and pid_ has no
        // dependable value after a failure, so it is reset before anything could signal it.
        pid_ = -1;
        throw std::runtime_error("nginx did not start: " + std::string(std::strerror(spawned)));
    }

    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // With WNOHANG this gives 0 while nginx runs and its id once it has exited, which also
        // reaps it. The id may then be reused, so pid_ is cleared. This comes before the
        // connection attempt because a program that took the port could accept although nginx is
        // gone.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            const std::string errors = readAll(folder_ / "error.log");
            // The system's text for a failed bind in nginx's log tells a taken port, worth another
            // try, from errors that a new port would not cure.
            if (errors.find("Address already in use") != std::string::npos) {
                return false;
            }
            throw std::runtime_error("nginx stopped at start: " + errors);
        }
        if (accepts(port)) {
            port_ = port;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The constructor is about to fail without its destructor running, so the child has to be
    // ended here.
    stop();
    throw std::runtime_error(fmt::format("nginx did not accept within {} s: {}",
                                         kStartLimit.count(), readAll(folder_ / "error.log")));
}

// nginx runs without a master or daemon, so pid_ is its only process. The blocking wait reaps it
// and ensures it no longer writes to the folder when this returns.
void NginxFront::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

}  // namespace support
