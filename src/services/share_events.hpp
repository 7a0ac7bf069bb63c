// What happens to shares, told to the operator's webhook: a share created, picked up, expired or
// revoked. Each event is a small JSON text, signed with HMAC-SHA256 under `webhook_secret`, that
// names the share only by a keyed hash of its code (never the code, the text or the file).
//
// Events wait in a bounded queue and go out one at a time from a thread of their own, each tried a
// few times with growing pauses: a slow or dead webhook never delays a request, and a full queue
// drops the newest event rather than growing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "config/app_settings.hpp"
#include "models/file_codes.hpp"
#include "utils/time_format.hpp"

namespace services {

enum class ShareEvent { kCreated, kPickedUp, kExpired, kRevoked };

class ShareEvents {
public:
    struct Options {
        size_t queueLimit = 1000;                    // events waiting at once, retries included
        int attempts = 4;                            // tries of one event before it is dropped
        std::chrono::milliseconds firstPause{1000};  // doubled after each failed try
        std::chrono::milliseconds timeout{5000};     // one try, connection included
    };

    explicit ShareEvents(config::AppSettings& settings) : ShareEvents(settings, Options{}) {}
    ShareEvents(config::AppSettings& settings, Options options);
    ~ShareEvents();  // events still waiting are dropped
    ShareEvents(const ShareEvents&) = delete;
    ShareEvents& operator=(const ShareEvents&) = delete;

    // Queues the event when a webhook is set; never waits. `pickups`: how often the share has been
    // picked up, this pickup included.
    void Post(ShareEvent event, const models::FileCodes& share, int64_t pickups);

    // A webhook address the service may call: http or https, a host, no user info.
    static bool UrlIsValid(std::string_view url);
    // The header value that signs `body`: "sha256=" and the hex HMAC-SHA256 under `secret`.
    static std::string Signature(std::string_view secret, std::string_view body);

    struct Counts {
        uint64_t sent = 0;
        uint64_t retried = 0;
        uint64_t dropped = 0;  // queue full, or out of tries
    };
    Counts Totals() const;

private:
    struct Pending {
        std::string event;
        std::string body;
        int tries = 0;
        std::chrono::steady_clock::time_point due;
    };
    void run();
    bool send(const Pending& item, const std::string& url, const std::string& secret) const;

    config::AppSettings& settings_;
    const Options options_;
    mutable std::mutex mu_;  // guards queue_, stopping_ and counts_
    std::condition_variable wake_;
    std::deque<Pending> queue_;
    std::atomic<size_t> queued_{0};     // queue_.size(), read without the lock
    std::atomic<uint64_t> dropped_{0};  // events dropped before the lock was taken
    bool stopping_ = false;
    Counts counts_;
    std::thread sender_;
};

}  // namespace services
