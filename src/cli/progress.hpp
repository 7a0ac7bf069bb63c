// A progress line on stderr (bytes, rate, time left), drawn only when stderr is a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace cli {

class Progress {
public:
    // `enabled` false draws nothing at all; true draws only when stderr is a terminal.
    Progress(std::string label, int64_t total, bool enabled);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Bytes that are done for good (chunks stored, the part of a file already on disk).
    void Advance(int64_t bytes);
    // Redraws with `inFlight` bytes of the current request counted on top of those done.
    void Show(int64_t inFlight);
    // Draws the final state and ends the line.
    void Finish();

private:
    void draw(int64_t done, bool last);

    std::string label_;
    int64_t total_;
    bool shown_;
    int64_t done_ = 0;
    int64_t startDone_ = -1;  // bytes done when the rate's clock started
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_{};
    bool drawn_ = false;
};

// "12.3 MiB", "512 B".
std::string FormatBytes(int64_t bytes);

}  // namespace cli
