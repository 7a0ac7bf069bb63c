// Figures of this process read from /proc: memory, open files and how long it has run.
#pragma once

#include <cstdint>

namespace ops {

struct ProcessFigures {
    int64_t residentBytes = 0;
    int64_t virtualBytes = 0;
    int64_t openFiles = 0;
    int64_t maxFiles = 0;
    double startTimeSeconds = 0;  // since the Unix epoch
    double uptimeSeconds = 0;
};

ProcessFigures ReadProcessFigures();

}  // namespace ops
