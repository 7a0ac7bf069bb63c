#include "ops/process.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <unistd.h>

namespace ops {
namespace {

// Taken when the program loads, which is as good as the start of the process for an uptime.
const auto kStartSteady = std::chrono::steady_clock::now();
const auto kStartSystem = std::chrono::system_clock::now();

}  // namespace

ProcessFigures ReadProcessFigures() {
    ProcessFigures f;
    const int64_t page = ::sysconf(_SC_PAGESIZE);
    std::ifstream statm("/proc/self/statm");
    int64_t sizePages = 0;
    int64_t residentPages = 0;
    if (statm >> sizePages >> residentPages) {
        f.virtualBytes = sizePages * page;
        f.residentBytes = residentPages * page;
    }
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++f.openFiles;
    }
    if (f.openFiles > 0) {
        --f.openFiles;  // the listing's own descriptor
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        f.maxFiles = static_cast<int64_t>(limit.rlim_cur);
    }
    f.startTimeSeconds = std::chrono::duration<double>(kStartSystem.time_since_epoch()).count();
    f.uptimeSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - kStartSteady).count();
    return f;
}

}  // namespace ops
