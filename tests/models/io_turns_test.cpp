#include "models/io_turns.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;

// Yields to the thread's other coroutines a few times, as a statement in flight would.
utils::Awaitable<void> yieldSome() {
    for (int i = 0; i < 3; ++i) {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
}

// Coroutines of one thread asking for one key go one at a time, in the order they asked; another
// key, or the same key on another thread, does not wait for them.
TEST(IoTurns, OneKeyOfOneThreadIsHeldByOneCoroutineAtATime) {
    models::IoTurns turns;
    asio::io_context io;
    std::vector<std::string> log;
    const auto take = [&](std::string key, std::string name) -> utils::Awaitable<void> {
        const auto turn = co_await turns.Take(key);
        log.push_back(name + "+");
        co_await yieldSome();
        log.push_back(name + "-");
    };
    asio::co_spawn(io, take("a", "a1"), asio::detached);
    asio::co_spawn(io, take("a", "a2"), asio::detached);
    asio::co_spawn(io, take("b", "b1"), asio::detached);
    asio::co_spawn(io, take("a", "a3"), asio::detached);
    io.run();
    std::vector<std::string> ofA;
    for (const std::string& entry : log) {
        if (entry[0] == 'a') {
            ofA.push_back(entry);
        }
    }
    const std::vector<std::string> oneByOne = {"a1+", "a1-", "a2+", "a2-", "a3+", "a3-"};
    EXPECT_EQ(ofA, oneByOne);
    const auto at = [&](const std::string& entry) {
        return std::find(log.begin(), log.end(), entry) - log.begin();
    };
    EXPECT_LT(at("b1+"), at("a1-")) << "another key waited";

    // The same key held on this thread does not hold up another thread.
    asio::io_context other;
    bool otherRan = false;
    asio::co_spawn(
        io,
        [&]() -> utils::Awaitable<void> {
            const auto held = co_await turns.Take("a");
            asio::co_spawn(
                other,
                [&]() -> utils::Awaitable<void> {
                    const auto mine = co_await turns.Take("a");
                    otherRan = true;
                },
                asio::detached);
            other.run();
        },
        asio::detached);
    io.restart();
    io.run();
    EXPECT_TRUE(otherRan);

    // Away from an I/O thread nothing waits: a pool's threads may all ask at once.
    asio::thread_pool pool(2);
    auto first = asio::co_spawn(pool, turns.Take("a"), asio::use_future);
    auto second = asio::co_spawn(pool, turns.Take("a"), asio::use_future);
    first.get();
    second.get();
    pool.join();
}

}  // namespace
