// Start-up order, route table and serving.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "config/app_settings.hpp"
#include "config/paths.hpp"
#include "config/server_secret.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/workers.hpp"
#include "models/db.hpp"

namespace tasks {
class Scheduler;
}
namespace services {
class ShareEvents;
class UploadSessions;
}  // namespace services
namespace storage {
class ContentStores;
}

namespace app {

inline constexpr uint16_t kPort = 29344;
// The worker pool's threads: enough for the disk, PostgreSQL and S3 waits of a busy instance.
inline constexpr int kWorkerThreads = 16;
// How long a signal lets the requests in flight run before the process stops anyway.
inline constexpr std::chrono::seconds kShutdownGrace{30};

// The release, from the build's project version.
const char* Version();

struct Options {
    std::filesystem::path root = ".";  // the working folder: data/ and themes/ live below it
    std::string address = "0.0.0.0";
    uint16_t port = kPort;  // 0: any free port (tests)
    // A PostgreSQL connection URI for records several instances share; empty: the SQLite file in
    // data/.
    std::string databaseUrl = {};
    bool startScheduler = true;
    http::Timeouts timeouts = {};
    // The monotonic clock of the rate limiters; empty: the steady clock (tests move their own).
    std::function<std::chrono::steady_clock::time_point()> limiterClock = {};
};

// The address and port given as "host:port", ":port" (every address) or "[v6 address]:port"; none
// when the text is not one of those or the port is not 1 to 65535.
struct ListenAddress {
    std::string address;
    uint16_t port = 0;
};
std::optional<ListenAddress> ParseListenAddress(std::string_view text);

// A start-up step that ends the process: the message is logged as is, then the exit status is 1.
struct StartupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class App {
public:
    // Prepares the data folder, database, settings, themes, handlers and routes. Throws
    // StartupError.
    explicit App(Options options);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Writes the banner and opens the listener; throws StartupError when the port cannot be opened.
    void Listen();
    uint16_t Port() const;
    void Run();    // serves on this thread until Stop
    void Start();  // serves on background threads
    void Stop();
    // Stops accepting and lets the requests in flight finish for up to `grace`; Run then returns.
    // False when some were still running at the end.
    bool Shutdown(std::chrono::seconds grace);
    // After serving: stops the maintenance timers and checkpoints the database into its file. With
    // `drained` false it does not wait for handlers still running, so the caller must exit right
    // after.
    void Close(bool drained);

    const config::Paths& Paths() const { return paths_; }
    models::Records& Records() { return *records_; }
    // The SQLite handle, when the records are in SQLite (tests read rows through it).
    models::Db& Db();
    config::AppSettings& Settings() { return *settings_; }
    // The key under which download links and administrator tokens are signed.
    const config::ServerSecret& Secret() const { return *secret_; }
    storage::ContentStores& Stores() { return *stores_; }
    // This instance's upload-session locks and digests: its own, whatever other instances share its
    // records.
    services::UploadSessions& Uploads() { return *uploads_; }
    http::Router& Router() { return router_; }
    // Where route steps that wait on the disk or a database run (tests add routes of their own).
    http::Workers& Workers() { return *workers_; }

private:
    struct Services;
    void buildServices();
    void registerRoutes();

    Options options_;
    config::Paths paths_;
    // Stopped first of all but the server (its threads), it goes after the records: the database's
    // writer hands finished writes back by posting to it, so it must outlive the writer's thread.
    std::unique_ptr<http::Workers> workers_;
    std::unique_ptr<models::Records> records_;
    models::Db* sqlite_ = nullptr;  // records_, when it is the SQLite file
    std::optional<config::ServerSecret> secret_;
    std::unique_ptr<config::AppSettings> settings_;
    std::unique_ptr<storage::ContentStores>
        stores_;  // before the handlers and tasks that use it go
    std::unique_ptr<services::UploadSessions> uploads_;  // likewise
    std::unique_ptr<services::ShareEvents> events_;      // the webhook's queue and sender
    http::Router router_;
    std::unique_ptr<Services> services_;           // the services, limiters and endpoint groups
    std::unique_ptr<tasks::Scheduler> scheduler_;  // before the database and settings it uses go
    std::unique_ptr<http::Server> server_;
};

// Runs the service in the working directory on the fixed port; returns the exit status.
int Main();

}  // namespace app
