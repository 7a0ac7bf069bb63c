/*
 * Turns share events into signed JSON requests and delivers them from one background thread. Post
 * builds the body on the caller's thread and appends it to a queue; run takes the entry due
 * earliest, lets send make the request without holding the lock, then counts it, queues it again
 * or drops it. The mutex guards the queue, the stop flag and the counters, while two atomics let
 * Post turn events away without locking. The webhook address and secret are read again for each
 * try, so changed settings also reach events already waiting.
 */
#include "services/share_events.hpp"

#include <algorithm>
#include <curl/curl.h>

#include "utils/log.hpp"
#include "utils/random.hpp"
#include "utils/sha256.hpp"

namespace services {

namespace {

std::string_view eventName(ShareEvent event) {
    switch (event) {
        case ShareEvent::kCreated:
            return "created";
        case ShareEvent::kPickedUp:
            return "picked_up";
        case ShareEvent::kExpired:
            return "expired";
        case ShareEvent::kRevoked:
            return "revoked";
    }
    // Reached only for a value outside the four enumerators; with no default label, a compiler
    // that checks switches can point out a new one left unhandled.
    return "unknown";
}

std::string_view kindOf(const models::FileCodes& share) {
    if (share.IsTextShare()) {
        return "text";
    }
    return share.IsBundle() ? "bundle" : "file";
}

// Claims every byte as consumed: curl takes any other count as a write error and fails the
// transfer, and with no callback it would print the response to stdout.
size_t discard(char* /*data*/, size_t size, size_t count, void* /*user*/) {
    return size * count;
}

}  // namespace

ShareEvents::ShareEvents(config::AppSettings& settings, Options options)
    : settings_(settings), options_(options) {
    // The signing key is drawn once and kept with the settings, so every instance signs alike.
    if (settings_.GetString("webhook_secret").empty()) {
        if (auto bytes = utils::RandomBytes(32)) {
            // The 32 bytes become 64 hex characters, and that text itself is the HMAC key, not the
            // bytes it encodes; a receiver must use it as it stands.
            settings_.UpdateConfig({{"webhook_secret", utils::HexEncode(*bytes)}});
        }
    }
    // Started last, because run uses the settings, the options and the queue at once.
    sender_ = std::thread([this] { run(); });
}

// The flag is set under the lock, so the sender cannot test it and then fall asleep past the
// notification. Joining waits for a request under way; a retry's pause is cut short.
ShareEvents::~ShareEvents() {
    {
        std::scoped_lock lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    sender_.join();
}

void ShareEvents::Post(ShareEvent event, const models::FileCodes& share, int64_t pickups) {
    if (settings_.GetString("webhook_url").empty()) {
        return;
    }
    // A full queue drops the event before anything of it is made: a dead webhook costs a request
    // no more than this.
    if (queued_.load(std::memory_order_relaxed) >= options_.queueLimit) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const std::string secret = settings_.GetString("webhook_secret");
    const utils::TimePoint now = utils::Now();
    // The code's hash is keyed: 90,000 codes are no secret from a plain hash.
    utils::Json body{
        {"event", eventName(event)},
        {"code_hash", utils::HexEncode(utils::HmacSha256(secret, "code:" + share.code))},
        {"kind", kindOf(share)},
        {"created_at", utils::FormatRfc3339(share.created_at)},
        {"expires_at", share.expired_at ? utils::Json(utils::FormatRfc3339(*share.expired_at))
                                        : utils::Json(nullptr)},
        {"pickups", pickups},
        {"at", utils::FormatRfc3339(now)}};
    {
        std::scoped_lock lock(mu_);
        // Several callers can pass the first check together: with 999 of 1000 places taken, two
        // may arrive here, and the second is dropped.
        if (queue_.size() >= options_.queueLimit) {
            ++counts_.dropped;
            return;
        }
        // The body is serialised once, so each retry sends the same bytes and "at" stays the time
        // of posting, not of delivery.
        queue_.push_back({.event = std::string(eventName(event)),
                          .body = body.dump(),
                          .due = std::chrono::steady_clock::now()});
        queued_.store(queue_.size(), std::memory_order_relaxed);
    }
    wake_.notify_one();
}

void ShareEvents::run() {
    std::unique_lock lock(mu_);
    while (true) {
        if (stopping_) {
            return;
        }
        if (queue_.empty()) {
            wake_.wait(lock);
            continue;
        }
        // The event due first: retries wait their pause while fresh events go ahead.
        const auto next = std::min_element(queue_.begin(), queue_.end(),
                                           [](auto& a, auto& b) { return a.due < b.due; });
        // Nothing is due yet. Post's notification ends this wait early, and the loop then picks
        // the earliest entry afresh.
        if (next->due > std::chrono::steady_clock::now()) {
            wake_.wait_until(lock, next->due);
            continue;
        }
        // Moved out before the lock is released, since Post may change the deque during the
        // request. The event in flight takes no place in the queue meanwhile.
        Pending item = std::move(*next);
        queue_.erase(next);
        queued_.store(queue_.size(), std::memory_order_relaxed);
        lock.unlock();
        const std::string url = settings_.GetString("webhook_url");
        // With the address cleared since posting, the event leaves the queue without a request and
        // is counted as sent.
        const bool sent = url.empty() || send(item, url, settings_.GetString("webhook_secret"));
        lock.lock();
        if (sent) {
            ++counts_.sent;
        } else if (++item.tries >= options_.attempts || queue_.size() >= options_.queueLimit) {
            ++counts_.dropped;
            utils::Logf("webhook: a {} event was dropped after {} tries", item.event, item.tries);
        } else {
            ++counts_.retried;
            // With the defaults the pauses are 1, 2 and 4 seconds after the first three failures;
            // the fourth failure drops the event.
            item.due =
                std::chrono::steady_clock::now() + options_.firstPause * (1 << (item.tries - 1));
            queue_.push_back(std::move(item));
            queued_.store(queue_.size(), std::memory_order_relaxed);
        }
    }
}

bool ShareEvents::send(const Pending& item, const std::string& url,
                       const std::string& secret) const {
    if (!UrlIsValid(url)) {
        return false;
    }
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        return false;
    }
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, ("X-Quillet-Event: " + item.event).c_str());
    headers = curl_slist_append(headers,
                                ("X-Quillet-Signature: " + Signature(secret, item.body)).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for timeouts, which is unsafe in a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // An empty string turns proxies off, including those named in environment variables.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // curl keeps only the pointer, so the body must outlive the transfer; the header list likewise
    // is freed only afterwards.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, item.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(item.body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // Redirects are not followed by default, so a 3xx answer counts as a failed try, as does a
    // missing response, whose status stays 0.
    return rc == CURLE_OK && status >= 200 && status < 300;
}

bool ShareEvents::UrlIsValid(std::string_view url) {
    CURLU* parsed = curl_url();
    bool valid = false;
    // Without flags curl guesses no scheme, so "example.com/x" fails here.
    if (curl_url_set(parsed, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* user = nullptr;
        const bool hasScheme = curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
        const bool hasHost = curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK;
        const bool hasUser = curl_url_get(parsed, CURLUPART_USER, &user, 0) == CURLUE_OK;
        const std::string_view s = hasScheme ? scheme : "";
        valid = (s == "http" || s == "https") && hasHost && host[0] != '\0' && !hasUser;
        curl_free(scheme);
        curl_free(host);
        curl_free(user);
    }
    curl_url_cleanup(parsed);
    // The host follows the scheme itself (curl would read "http:///x" as the host x), and control
    // bytes and spaces never reach a request line.
    const size_t slashes = url.find("://");
    valid = valid && slashes != std::string_view::npos && slashes + 3 < url.size() &&
            url[slashes + 3] != '/';
    // Runs over the whole view, so it also catches a NUL byte, where the copy given to curl would
    // have ended. The unsigned cast lets bytes from 0x80 up pass instead of comparing as negative.
    return valid && std::none_of(url.begin(), url.end(), [](char c) {
               return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
           });
}

std::string ShareEvents::Signature(std::string_view secret, std::string_view body) {
    return "sha256=" + utils::HexEncode(utils::HmacSha256(secret, body));
}

// Adds the drops made before locking to those made under it. Retries count tries, not events: one
// delivered on its third try adds two to retried and one to sent.
ShareEvents::Counts ShareEvents::Totals() const {
    std::scoped_lock lock(mu_);
    Counts counts = counts_;
    counts.dropped += dropped_.load(std::memory_order_relaxed);
    return counts;
}

}  // namespace services
