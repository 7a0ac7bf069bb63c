// The maintenance timers: expired shares every 10 minutes (and once at start), abandoned uploads
// hourly.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "config/app_settings.hpp"
#include "config/paths.hpp"
#include "models/records.hpp"
#include "services/share_events.hpp"
#include "services/upload_sessions.hpp"
#include "storage/store.hpp"
#include "tasks/periodic_timer.hpp"
#include "utils/time_format.hpp"

namespace tasks {

using NowFn = std::function<utils::TimePoint()>;

// Owns the two timers and the start-up pass. Destroying it waits for a running pass and stops the
// timers, so it must go before the database and settings it uses.
class Scheduler {
public:
    Scheduler(models::Records& db, config::AppSettings& settings, config::Paths paths,
              storage::ContentStores& stores, services::UploadSessions& uploads, NowFn now,
              services::ShareEvents* events);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Returns once the expired-share pass run at start is over.
    void WaitFirstPass();

private:
    void runExpired();
    void runUploads();

    models::Records& db_;
    config::AppSettings& settings_;
    const config::Paths paths_;
    storage::ContentStores& stores_;
    services::UploadSessions& uploads_;
    const NowFn now_;
    services::ShareEvents* events_;  // told of each share the expired-share pass removes, if given
    std::mutex mu_;                  // guards firstDone_
    std::condition_variable firstDoneCv_;
    bool firstDone_ = false;
    std::unique_ptr<PeriodicTimer> expiredTimer_;
    std::unique_ptr<PeriodicTimer> uploadsTimer_;
    std::thread first_;
};

// Starts the 10-minute and the hourly timer and runs the first expired-share pass on a thread of
// its own, so start-up goes on beside it.
std::unique_ptr<Scheduler> StartScheduler(models::Records& db, config::AppSettings& settings,
                                          const config::Paths& paths,
                                          storage::ContentStores& stores,
                                          services::UploadSessions& uploads, NowFn now = utils::Now,
                                          services::ShareEvents* events = nullptr);

}  // namespace tasks
