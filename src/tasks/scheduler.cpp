/*
 * Runs two periodic database clean-ups, plus one extra expired-share pass at start, each on a
 * thread of its own. The timers and the start-up thread end in runExpired or runUploads, which
 * hand the work to RunAlone under a fixed name, so the start-up pass and the 10-minute pass share
 * one name. When its pass is over, the start-up thread sets firstDone_ under mu_, which is what
 * WaitFirstPass waits for.
 */
#include "tasks/scheduler.hpp"

#include <chrono>
#include <utility>

#include "tasks/cleanup.hpp"

namespace tasks {

using namespace std::chrono_literals;

Scheduler::Scheduler(models::Records& db, config::AppSettings& settings, config::Paths paths,
                     storage::ContentStores& stores, services::UploadSessions& uploads, NowFn now,
                     services::ShareEvents* events)
    : db_(db),
      settings_(settings),
      paths_(std::move(paths)),
      stores_(stores),
      uploads_(uploads),
      now_(std::move(now)),
      events_(events) {
    expiredTimer_ = std::make_unique<PeriodicTimer>(10min, [this] { runExpired(); });
    uploadsTimer_ = std::make_unique<PeriodicTimer>(1h, [this] { runUploads(); });
    first_ = std::thread([this] {
        runExpired();
        // The flag changes under the mutex a waiter checks it with, so the notification cannot
        // fall between that check and the waiter's sleep and be lost.
        std::scoped_lock lock(mu_);
        firstDone_ = true;
        firstDoneCv_.notify_all();
    });
}

Scheduler::~Scheduler() {
    // Destroying a std::thread that is still joinable would end the process, and this thread uses
    // members of the object until it returns.
    first_.join();
    expiredTimer_.reset();
    uploadsTimer_.reset();
}

void Scheduler::WaitFirstPass() {
    std::unique_lock lock(mu_);
    firstDoneCv_.wait(lock, [this] { return firstDone_; });
}

// With several instances over one database, one of them runs each pass at a time.
void Scheduler::runExpired() {
    db_.RunAlone("expired-shares", [this] { cleanExpiredFiles(db_, stores_, now_(), events_); });
}

void Scheduler::runUploads() {
    db_.RunAlone("abandoned-uploads",
                 [this] { cleanIncompleteUploads(db_, stores_, uploads_, now_()); });
}

std::unique_ptr<Scheduler> StartScheduler(models::Records& db, config::AppSettings& settings,
                                          const config::Paths& paths,
                                          storage::ContentStores& stores,
                                          services::UploadSessions& uploads, NowFn now,
                                          services::ShareEvents* events) {
    return std::make_unique<Scheduler>(db, settings, paths, stores, uploads, std::move(now),
                                       events);
}

}  // namespace tasks
