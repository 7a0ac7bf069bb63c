// Turns per key among the coroutines of one I/O thread: while one holds a key, the others that ask
// for it wait on the thread, holding nothing else (a database connection above all), and go one
// by one in the order they came.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "utils/awaitable.hpp"

namespace boost::asio {
template <typename Clock, typename WaitTraits, typename Executor>
class basic_waitable_timer;
}

namespace models {

class IoTurns {
public:
    // Held until it goes; an empty one holds nothing.
    class Turn {
    public:
        Turn() = default;
        Turn(IoTurns* owner, const void* thread, std::string key)
            : owner_(owner), thread_(thread), key_(std::move(key)) {}
        Turn(Turn&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              thread_(other.thread_),
              key_(std::move(other.key_)) {}
        Turn& operator=(Turn&&) = delete;
        Turn(const Turn&) = delete;
        ~Turn();

    private:
        IoTurns* owner_ = nullptr;
        const void* thread_ = nullptr;
        std::string key_;
    };

    // Waits until no other coroutine of this I/O thread (a context one thread runs) holds `key`,
    // then holds it. Anywhere else it answers at once with an empty turn.
    utils::Awaitable<Turn> Take(std::string key);

private:
    struct Waiter;
    void release(const void* thread, const std::string& key);

    std::mutex mu_;  // guards queues_
    // The coroutines waiting for each key of each thread; a key is held while it has an entry.
    std::map<std::pair<const void*, std::string>, std::deque<Waiter*>> queues_;
};

}  // namespace models
