// How a handler that finishes elsewhere answers its request.
#pragma once

#include <functional>
#include <memory>

#include "http/response.hpp"

namespace http {

// The answer to one request, given once, from any thread: a handler passes it on to work that completes
// later (a queued database write, say) and answers from there. Copies share the one answer; the first one
// given counts. When the last copy goes unanswered (a step that threw on another thread), the request is
// answered 500, so no connection waits for ever.
class Reply {
public:
    using Deliver = std::function<void(Response)>;
    using RunOnWorker = std::function<void(std::function<void()>)>;

    // `deliver` takes the answer; `onWorker` runs a step on the worker pool.
    Reply(Deliver deliver, RunOnWorker onWorker);

    void operator()(Response res) const;
    // Runs `step` on the worker pool (at once when already there), with this Reply: for a step that may have
    // to wait, such as a lock another request holds.
    void OnWorker(std::function<void(Reply)> step) const;
    // This Reply, known to be on a worker thread (the server calls a handler on a worker with one).
    Reply OnWorkerThread() const;

private:
    struct State;
    Reply(std::shared_ptr<State> state, bool onWorker) : state_(std::move(state)), onWorker_(onWorker) {}
    std::shared_ptr<State> state_;
    bool onWorker_ = false;
};

class Request;
// A handler that answers through a Reply, now or later.
using DeferredHandler = std::function<void(const Request&, Reply)>;

}  // namespace http
