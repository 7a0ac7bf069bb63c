/*
 * Lets the copies of a Reply share one State, so that a single answer reaches `deliver`, whichever
 * copy or thread gives it.
 */
#include "http/reply.hpp"

#include <atomic>

namespace http {

struct Reply::State {
    State(Deliver d, RunOnWorker w) : deliver(std::move(d)), onWorker(std::move(w)) {}

    Deliver deliver;
    RunOnWorker onWorker;
    std::atomic<bool> answered{false};

    bool Answer(Response res) {
        // exchange returns false to one caller alone, so two threads answering together cannot
        // both deliver.
        if (answered.exchange(true)) {
            return false;
        }
        deliver(std::move(res));
        return true;
    }

    ~State() {
        if (!answered.load()) {
            Answer(Empty(kStatusInternalError));
        }
    }
};

Reply::Reply(Deliver deliver, RunOnWorker onWorker)
    : state_(std::make_shared<State>(std::move(deliver), std::move(onWorker))) {}

void Reply::operator()(Response res) const { state_->Answer(std::move(res)); }

void Reply::OnWorker(std::function<void(Reply)> step) const {
    if (onWorker_) {
        step(*this);
        return;
    }
    // The queued step owns the state too; its Reply is marked as on a worker, so a nested OnWorker
    // runs at once.
    state_->onWorker([state = state_, step = std::move(step)] { step(Reply(state, true)); });
}

Reply Reply::OnWorkerThread() const { return Reply(state_, true); }

}  // namespace http
