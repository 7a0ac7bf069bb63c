// A webhook's far end for tests: an HTTP server on a loopback port that keeps every request it
// gets and answers each with the next status of a script (the last one repeats), or never answers
// when told to hang.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support {

struct ReceivedEvent {
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

class WebhookReceiver {
public:
    // Statuses to answer with in turn; 0 means hold the request unanswered.
    explicit WebhookReceiver(std::vector<int> statuses = {200});
    ~WebhookReceiver();
    WebhookReceiver(const WebhookReceiver&) = delete;
    WebhookReceiver& operator=(const WebhookReceiver&) = delete;

    std::string Url() const;
    // Waits until at least `count` requests came in (or the wait is over); all of them.
    std::vector<ReceivedEvent> WaitFor(size_t count,
                                       std::chrono::milliseconds wait = std::chrono::seconds(20));
    size_t Count();

private:
    void serve();
    void answer(int fd);

    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> statuses_;
    std::mutex mu_;  // guards received_, held_
    std::condition_variable arrived_;
    std::vector<ReceivedEvent> received_;
    std::vector<int> held_;  // connections left unanswered, closed at the end
    std::atomic<bool> stopping_{false};
    std::thread server_;
};

}  // namespace support
