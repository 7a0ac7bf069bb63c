// What a route says about a request's body before any byte of it is read, and the receiver that the
// connection streams the body into while it arrives.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/multipart.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace http {

inline constexpr int64_t kJsonBodyLimit = 1024 * 1024;
inline constexpr int64_t kUrlEncodedLimit = 4 * 1024 * 1024;
// Multipart bookkeeping that counts toward a body's ceiling besides its bytes.
inline constexpr int64_t kPartOverhead = 1024;

enum class BodyKind {
    kRaw,   // kept as bytes (JSON and anything else)
    kForm,  // multipart parsed as it arrives; a URL-encoded form is kept as bytes and parsed on use
};

// The answer of a route's admission step, which sees the request's head only.
struct Admission {
    std::optional<Response> refusal;  // sent at once, before any byte of the body is read
    BodyKind kind = BodyKind::kRaw;
    int64_t limit = kJsonBodyLimit;  // the body's ceiling in bytes, whatever its framing
    // Builds the reply when the body passes `limit`; built only then, as few bodies do. Unset: 413,
    // empty.
    std::function<Response()> tooLarge;
    // A form's ceiling for each file part, and the reply when one passes it (else tooLarge): a
    // share of several files takes more than one file may.
    int64_t partLimit = INT64_MAX;
    std::function<Response()> partTooLarge;
    bool hashFiles = false;  // compute each file part's SHA-256 while it streams

    static Admission Refuse(Response reply) {
        Admission a;
        a.refusal = std::move(reply);
        return a;
    }
};

// Bytes of bodies held in memory by all connections together. A body that finds no room goes to
// disk.
class MemoryBudget {
public:
    explicit MemoryBudget(int64_t bytes) : left_(bytes) {}
    bool Take(int64_t bytes) {
        int64_t left = left_.load(std::memory_order_relaxed);
        while (left >= bytes) {
            if (left_.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }
    void Give(int64_t bytes) { left_.fetch_add(bytes, std::memory_order_relaxed); }
    int64_t Left() const { return left_.load(std::memory_order_relaxed); }

private:
    std::atomic<int64_t> left_;
};

// Receives one body as it arrives and hands it to the request at the end. Holds its share of the
// memory budget until it is destroyed, so it must outlive the handler's use of the body.
class BodyReceiver {
public:
    BodyReceiver(const Admission& admission, const Request& req, std::filesystem::path tmpDir,
                 MemoryBudget& budget);
    ~BodyReceiver();
    BodyReceiver(const BodyReceiver&) = delete;
    BodyReceiver& operator=(const BodyReceiver&) = delete;

    enum class Status { kOk, kTooLarge, kNoMemory, kFailed };
    // Takes the next bytes; anything but kOk ends the body.
    Status Feed(std::string_view data);
    // Moves what was received into the request.
    void Finish(Request& req);
    // True when kTooLarge came from one file part passing the admission's partLimit.
    bool PartTooLarge() const { return partTooLarge_; }

private:
    bool keep(std::string_view data);
    bool spill();

    int64_t limit_;
    int64_t partLimit_;
    bool partTooLarge_ = false;
    int64_t received_ = 0;
    std::filesystem::path tmpDir_;
    MemoryBudget& budget_;
    int64_t taken_ = 0;  // bytes taken from the budget
    std::unique_ptr<MultipartParser> multipart_;
    std::string memory_;
    std::shared_ptr<TempFile> file_;
    int fd_ = -1;
    bool failed_ = false;
};

}  // namespace http
