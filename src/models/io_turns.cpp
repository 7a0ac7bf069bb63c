#include "models/io_turns.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace models {

namespace asio = boost::asio;

// A coroutine waiting for its turn; it lives in that coroutine's frame.
struct IoTurns::Waiter {
    asio::steady_timer woken;  // cut short when the turn passes to it
    bool served = false;
};

IoTurns::Turn::~Turn() {
    if (owner_ == nullptr) {
        return;
    }
    try {
        owner_->release(thread_, key_);
    } catch (...) {
        // A timer that cannot be cancelled is the system failing; a destructor must not throw.
    }
}

utils::Awaitable<IoTurns::Turn> IoTurns::Take(std::string key) {
    auto executor = co_await asio::this_coro::executor;
    if (executor.target<asio::io_context::executor_type>() == nullptr) {
        co_return Turn();
    }
    const void* thread = &asio::query(executor, asio::execution::context);
    Waiter waiter{asio::steady_timer(executor, std::chrono::hours(24))};
    bool free = false;
    {
        std::scoped_lock lock(mu_);
        auto [entry, first] = queues_.try_emplace({thread, key});
        free = first;
        if (!free) {
            entry->second.push_back(&waiter);
        }
    }
    if (free) {
        co_return Turn(this, thread, std::move(key));
    }
    // Leaves the queue should this coroutine end before its turn (its thread stopping).
    struct Queued {
        IoTurns& turns;
        std::pair<const void*, std::string> at;
        Waiter& waiter;
        ~Queued() {
            std::scoped_lock lock(turns.mu_);
            if (auto entry = turns.queues_.find(at); entry != turns.queues_.end()) {
                std::erase(entry->second, &waiter);
            }
        }
    } queued{*this, {thread, key}, waiter};
    while (!waiter.served) {
        boost::system::error_code ec;
        co_await waiter.woken.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return Turn(this, thread, std::move(key));
}

void IoTurns::release(const void* thread, const std::string& key) {
    std::scoped_lock lock(mu_);
    auto entry = queues_.find({thread, key});
    if (entry == queues_.end()) {
        return;
    }
    if (entry->second.empty()) {
        queues_.erase(entry);
        return;
    }
    // On the waiter's own thread (a turn is let go where it was taken): its wait ends when this
    // thread next runs it.
    Waiter* next = entry->second.front();
    entry->second.pop_front();
    next->served = true;
    next->woken.cancel();
}

}  // namespace models
