// The coroutine type of every step that may wait without holding a thread: a database write, a hop
// to the worker pool. Awaited, it resumes on the executor of the coroutine that awaits it.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace utils {

template <typename T>
using Awaitable = boost::asio::awaitable<T>;

}  // namespace utils
