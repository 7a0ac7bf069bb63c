// Notifications of one PostgreSQL channel, received on a connection of the watch's own: how an
// instance hears that another one has changed a shared row.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace models {

class PgChannelWatch {
public:
    // Listens on `channel` of the database at `uri` from a thread of its own, calling
    // `heard(payload)` for each notification, and `heard("")` once listening and after each
    // reconnection, since anything may have been sent while nobody listened. A lost connection is
    // retried every second.
    PgChannelWatch(std::string uri, std::string channel,
                   std::function<void(const std::string&)> heard);
    // Stops at once, without waiting for the server.
    ~PgChannelWatch();
    PgChannelWatch(const PgChannelWatch&) = delete;
    PgChannelWatch& operator=(const PgChannelWatch&) = delete;

private:
    void run();
    // Sleeps up to `ms` unless stopped first; true when stopped.
    bool stoppedWithin(int ms) const;

    const std::string uri_;
    const std::string channel_;
    const std::function<void(const std::string&)> heard_;
    int stopFd_ = -1;  // an eventfd, readable once the watch is stopping
    std::thread thread_;
};

}  // namespace models
