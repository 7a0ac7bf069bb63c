/*
 * Keeps a count of finished bytes and turns it into one terminal line that is redrawn in place.
 * Advance only adds to the count; Show paints it with the bytes still in flight, and Finish paints
 * the last state and closes the line. The first draw starts the rate's clock, and drawn_ tells the
 * destructor whether a line is still open.
 */
#include "cli/progress.hpp"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

#include <fmt/format.h>

namespace cli {

std::string FormatBytes(int64_t bytes) {
    constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    // 1536 gives "1.5 KiB"; beyond TiB the number just grows, as there is no larger unit.
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    return unit == 0 ? fmt::format("{} B", bytes) : fmt::format("{:.1f} {}", value, kUnits[unit]);
}

Progress::Progress(std::string label, int64_t total, bool enabled)
    : label_(std::move(label)),
      total_(total),
      shown_(enabled && ::isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()) {}

Progress::~Progress() {
    if (drawn_) {
        std::fputc('\n', stderr);  // a failure's message starts on a line of its own
    }
}

void Progress::Advance(int64_t bytes) {
    done_ += bytes;
}

void Progress::Show(int64_t inFlight) {
    if (!shown_) {
        return;
    }
    // A few redraws a second are enough for the eye and cost nothing beside the transfer.
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - lastDraw_ < std::chrono::milliseconds(100)) {
        return;
    }
    lastDraw_ = now;
    draw(done_ + inFlight, false);
}

void Progress::Finish() {
    if (shown_) {
        draw(done_, true);
        std::fputc('\n', stderr);
        // The line is ended already, so the destructor must not add a second newline.
        drawn_ = false;
    }
}

void Progress::draw(int64_t done, bool last) {
    const auto now = std::chrono::steady_clock::now();
    if (startDone_ < 0) {
        // The rate counts what moves in this run, not what a resumed transfer already had.
        startDone_ = done;
        start_ = now;
    }
    const double seconds = std::chrono::duration<double>(now - start_).count();
    // No rate in the first 50 ms, where a tiny divisor would give wild figures.
    const double rate = seconds > 0.05 ? static_cast<double>(done - startDone_) / seconds : 0;
    const int64_t shownDone = std::min(done, total_);
    constexpr int kWidth = 24;
    // 250 of 1000 bytes fill 24 * 250 / 1000 = 6 cells; an empty transfer shows a full bar and
    // avoids dividing by zero.
    const int filled = total_ > 0 ? static_cast<int>(kWidth * shownDone / total_) : kWidth;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(kWidth, '.');
    std::string left = "--:--";
    if (last) {
        left = fmt::format("{:.0f}s", seconds);
    } else if (rate > 0) {
        const auto secs = static_cast<int64_t>(static_cast<double>(total_ - shownDone) / rate);
        left = fmt::format("{}:{:02} left", secs / 60, secs % 60);
    }
    // Returns to the first column and clears the line, so a shorter text leaves no remains.
    std::fprintf(stderr, "\r\033[K%s [%s] %s / %s  %s/s  %s", label_.c_str(), bar.c_str(),
                 FormatBytes(shownDone).c_str(), FormatBytes(total_).c_str(),
                 FormatBytes(static_cast<int64_t>(rate)).c_str(), left.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

}  // namespace cli
