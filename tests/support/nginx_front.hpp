// An nginx in front of several instances, configured as the README's proxy section says and
// balancing round-robin over kept-alive connections. Its folder holds the configuration, logs and
// temporary files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace support {

// The nginx program on PATH (or in /usr/sbin), or empty when there is none.
std::string NginxProgram();

class NginxFront {
public:
    // Starts nginx on a free port of 127.0.0.1 and waits until it accepts; throws when it cannot.
    NginxFront(const std::filesystem::path& folder, const std::vector<uint16_t>& upstreamPorts);
    ~NginxFront();
    NginxFront(const NginxFront&) = delete;
    NginxFront& operator=(const NginxFront&) = delete;

    uint16_t Port() const { return port_; }

private:
    // True once nginx accepts on `port`; false when it exited first (the port was taken meanwhile).
    bool startOn(uint16_t port, const std::vector<uint16_t>& upstreamPorts);
    void stop();

    std::filesystem::path folder_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

}  // namespace support
