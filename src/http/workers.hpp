// The worker pool: where steps that wait on the disk, PostgreSQL or S3 run, so no connection's
// thread waits on them. A coroutine awaits a step here and resumes on its own executor when it is
// done.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "utils/awaitable.hpp"

namespace http {

class Workers {
public:
    explicit Workers(int threads);
    // Drops the steps still queued and waits for those running. A completion posted here later (a
    // database write finishing) is dropped with the pool when it goes.
    void Stop();
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Runs `step` (a function) on a worker and answers what it returns; what it throws is thrown
    // here.
    template <typename Step>
    utils::Awaitable<std::invoke_result_t<Step&>> Run(Step step) {
        using T = std::invoke_result_t<Step&>;
        if constexpr (std::is_void_v<T>) {
            co_await spawn(call(std::move(step)));
        } else {
            std::optional<T> out;
            co_await spawn(call([&] { out.emplace(step()); }));
            co_return std::move(*out);
        }
    }

    // Runs a coroutine on a worker: every step of it that does not wait for the database's writer
    // waits on the worker's thread.
    template <typename T>
    utils::Awaitable<T> Await(utils::Awaitable<T> task) {
        std::optional<T> out;
        co_await spawn(keep(std::move(task), out));
        co_return std::move(*out);
    }

private:
    template <typename Step>
    static utils::Awaitable<void> call(Step step) {
        step();
        co_return;
    }
    template <typename T>
    static utils::Awaitable<void> keep(utils::Awaitable<T> task, std::optional<T>& out) {
        out.emplace(co_await std::move(task));
    }
    utils::Awaitable<void> spawn(utils::Awaitable<void> task);

    struct Pool;
    std::unique_ptr<Pool> pool_;
};

}  // namespace http
