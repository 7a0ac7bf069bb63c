/*
 * Keeps one thread listening on a channel and hands what it hears to a callback. The thread loops
 * over connecting, listening and waiting in poll on two descriptors, the connection's socket and
 * an eventfd. A failure drops the connection and leads to a new attempt after a pause, while the
 * destructor ends either wait through the eventfd.
 */
#include "models/pg_watch.hpp"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <pqxx/pqxx>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

#include "models/pg_text.hpp"
#include "utils/log.hpp"

namespace models {
namespace {

class Receiver final : public pqxx::notification_receiver {
public:
    Receiver(pqxx::connection& conn, const std::string& channel,
             const std::function<void(const std::string&)>& heard)
        : pqxx::notification_receiver(conn, channel), heard_(heard) {}
    void operator()(const std::string& payload, int /*backendPid*/) override {
        heard_(BytesFromPgText(payload));
    }

private:
    // A reference to the watch's own function, which outlives the receiver because the destructor
    // joins the thread first.
    const std::function<void(const std::string&)>& heard_;
};

}  // namespace

PgChannelWatch::PgChannelWatch(std::string uri, std::string channel,
                               std::function<void(const std::string&)> heard)
    : uri_(std::move(uri)), channel_(std::move(channel)), heard_(std::move(heard)) {
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0) {
        throw std::runtime_error("eventfd failed");
    }
    // Started last, because run uses stopFd_ at once.
    thread_ = std::thread([this] { run(); });
}

PgChannelWatch::~PgChannelWatch() {
    const uint64_t one = 1;
    (void)::write(stopFd_, &one, sizeof one);
    // Joining before the close keeps run from polling a closed descriptor. It also waits for a
    // callback in progress, so heard must not destroy the watch.
    thread_.join();
    ::close(stopFd_);
}

bool PgChannelWatch::stoppedWithin(int ms) const {
    pollfd stop{stopFd_, POLLIN, 0};
    return ::poll(&stop, 1, ms) > 0;
}

void PgChannelWatch::run() {
    bool connectedBefore = false;
    bool failureLogged = false;
    // Once listening, and again after each reconnection, "" says anything may have changed since
    // the caller last read: a change made while the connection was being opened was announced to
    // nobody.
    while (true) {
        try {
            pqxx::connection conn(uri_);
            // Declared after conn, so it is destroyed before the connection it is registered with.
            Receiver receiver(conn, channel_, heard_);  // LISTENs from here on
            if (connectedBefore) {
                utils::Logf("listening for shared changes again on {}", channel_);
            }
            heard_("");
            connectedBefore = true;
            failureLogged = false;
            while (true) {
                pollfd fds[2] = {{stopFd_, POLLIN, 0}, {conn.sock(), POLLIN, 0}};
                // An interrupted poll leaves both revents at 0, so the round does nothing and
                // polls again.
                if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                    throw std::runtime_error("poll failed");
                }
                if (fds[0].revents != 0) {
                    return;
                }
                if (fds[1].revents != 0) {
                    conn.get_notifs();  // throws once the connection is gone
                    if (!conn.is_open()) {
                        throw std::runtime_error("the connection closed");
                    }
                }
            }
        } catch (const std::exception& e) {
            // Logs once per outage; the flag is cleared only after a connection listens and heard_
            // has returned.
            if (!failureLogged) {
                utils::Logf("not hearing shared changes on {}: {}", channel_, e.what());
                failureLogged = true;
            }
        }
        // Nobody reads the eventfd, so it stays readable and a stop signalled earlier is still
        // seen here.
        if (stoppedWithin(1000)) {
            return;
        }
    }
}

}  // namespace models
