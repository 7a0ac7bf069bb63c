#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/sha256.hpp"

namespace cli {

// A SHA-256 computed on a thread of its own from copies of what a download writes, so hashing
// overlaps the transfer instead of adding to it. The copies go through one ring, allocated once:
// fresh blocks for each write would cost a page fault per page. A writer ahead of the hash by a
// whole ring waits for it.
class BackgroundDigest {
public:
    BackgroundDigest();
    ~BackgroundDigest();
    BackgroundDigest(const BackgroundDigest&) = delete;
    BackgroundDigest& operator=(const BackgroundDigest&) = delete;

    void Update(const char* data, size_t size);
    // Forgets what was fed so far: the server sent the whole file instead of the rest.
    void Restart();
    // Waits for every byte fed so far and gives the digest (hex).
    std::string HexDigest();

private:
    static constexpr size_t kRingSize = 8 << 20;
    // The thread wakes for this much at a time, or for the rest when asked for the digest.
    static constexpr size_t kBatch = 1 << 20;
    void run();
    void waitUntilHashed(std::unique_lock<std::mutex>& lock);

    std::vector<char> ring_;
    std::mutex mu_;
    std::condition_variable changed_;
    uint64_t fed_ = 0;     // bytes copied into the ring, all told
    uint64_t hashed_ = 0;  // bytes of them hashed
    bool flush_ = false;   // someone waits for the digest
    bool stop_ = false;
    utils::Sha256 sha_;  // the thread's alone while bytes wait
    std::thread thread_;
};

}  // namespace cli
