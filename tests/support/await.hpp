// Runs a coroutine to its end on the calling thread's context, for tests that call one from plain
// code.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "utils/awaitable.hpp"

namespace support {

namespace detail {

template <typename T>
utils::Awaitable<void> keep(utils::Awaitable<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}

// This thread's context. Contexts live until the process ends, after every database and its writer:
// a writer hands a finished write back by posting it and may still be inside that post's wake-up
// call when the waiting thread has already run the coroutine to its end, so a context must not go
// right after use.
inline boost::asio::io_context& threadContext() {
    static std::mutex mu;
    static std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    thread_local boost::asio::io_context* mine = nullptr;
    if (mine == nullptr) {
        std::scoped_lock lock(mu);
        mine = contexts.emplace_back(std::make_unique<boost::asio::io_context>()).get();
    }
    return *mine;
}

}  // namespace detail

// What the coroutine answers; what it throws is thrown here.
template <typename T>
T Await(utils::Awaitable<T> task) {
    boost::asio::io_context& io = detail::threadContext();
    io.restart();
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, detail::keep(std::move(task), out),
                          [&](std::exception_ptr e) { failure = e; });
    io.run();  // until the coroutine is over, database writes included
    if (failure) {
        std::rethrow_exception(failure);
    }
    return std::move(*out);
}

}  // namespace support
