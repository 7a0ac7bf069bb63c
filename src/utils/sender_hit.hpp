#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace utils {

// A sender's hit of a limiter whose hits are shared, for a write that checks the sender and counts
// the hit in the same statement that stores what the hit is for
// (models::FileCodesRepo::InsertCountingHit).
struct SenderHit {
    std::string limiter;
    std::string ip;
    int64_t count = 0;  // this many hits in a chain refuse the sender
    std::chrono::minutes window{};
    std::chrono::milliseconds shift{};
};

}  // namespace utils
