/*
 * Runs coroutines on a Boost.Asio thread pool, whose type is defined here to keep its header out
 * of workers.hpp.
 */
#include "http/workers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace http {

struct Workers::Pool {
    explicit Pool(int threads) : pool(static_cast<size_t>(threads)) {}
    boost::asio::thread_pool pool;
};

Workers::Workers(int threads) : pool_(std::make_unique<Pool>(threads)) {}

void Workers::Stop() {
    // Without this, join() would wait for the whole queue to run.
    pool_->pool.stop();
    pool_->pool.join();
}

Workers::~Workers() {
    Stop();
}

utils::Awaitable<void> Workers::spawn(utils::Awaitable<void> task) {
    co_await boost::asio::co_spawn(pool_->pool, std::move(task), boost::asio::use_awaitable);
}

}  // namespace http
