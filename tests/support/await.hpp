// Runs a coroutine to its end on a context of its own, for tests that call one from plain code.
#pragma once

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "utils/awaitable.hpp"

namespace support {

namespace detail {

template <typename T>
utils::Awaitable<void> keep(utils::Awaitable<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}

}  // namespace detail

// What the coroutine answers; what it throws is thrown here.
template <typename T>
T Await(utils::Awaitable<T> task) {
    boost::asio::io_context io;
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
