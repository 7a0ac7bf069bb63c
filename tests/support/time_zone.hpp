// Runs a test in a given time zone and puts the process's zone back afterwards.
#pragma once

#include <optional>
#include <string>

namespace support {

class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone);  // a TZ value, such as "UTC-8"
    ~ZoneGuard();
    ZoneGuard(const ZoneGuard&) = delete;
    ZoneGuard& operator=(const ZoneGuard&) = delete;

private:
    std::optional<std::string> old_;
};

}  // namespace support
