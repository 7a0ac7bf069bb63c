#include "app/app.hpp"

#include "storage/store.hpp"
#include "services/upload_sessions.hpp"

#include <malloc.h>

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>

#include "config/file_modes.hpp"
#include "handlers/admin_handler.hpp"
#include "handlers/chunk_handler.hpp"
#include "handlers/index_handler.hpp"
#include "handlers/ops_handler.hpp"
#include "handlers/share_handler.hpp"
#include "models/file_codes.hpp"
#include "models/key_value.hpp"
#include "models/pg_records.hpp"
#include "models/upload_chunk.hpp"
#include "tasks/scheduler.hpp"
#include "themes/init_themes.hpp"
#include "utils/allocator.hpp"
#include "utils/decimal.hpp"
#include "utils/log.hpp"
#include "utils/messages.hpp"

namespace app {

namespace msg = utils::msg;

// The endpoint groups, built once the settings are loaded.
struct App::Handlers {
    std::optional<handlers::IndexHandler> index;
    std::unique_ptr<handlers::ShareHandler> share;
    std::unique_ptr<handlers::ChunkHandler> chunk;
    std::unique_ptr<handlers::AdminHandler> admin;
    std::unique_ptr<handlers::OpsHandler> ops;
};

App::App(Options options) : options_(std::move(options)), paths_(config::Paths::At(options_.root)) {
    std::error_code ec;
    config::MakeDataFolderPrivate(paths_);  // a failure shows when the database opens
    // Request bodies left behind by a killed process.
    std::filesystem::remove_all(paths_.tmp, ec);

    if (!options_.databaseUrl.empty()) {
        auto records = models::PgRecords::Open(options_.databaseUrl);
        if (!records) {
            throw StartupError(std::string(msg::kDbOpenFailed) + records.error().message);
        }
        records_ = std::move(*records);
    } else {
        try {
            auto db = std::make_unique<models::Db>(paths_.db);
            sqlite_ = db.get();
            records_ = std::move(db);
        } catch (const std::exception& e) {
            throw StartupError(std::string(msg::kDbOpenFailed) + e.what());
        }
        try {
            sqlite_->Migrate(models::FileCodes::Schema());
            sqlite_->Migrate(models::UploadChunk::Schema());
            sqlite_->Migrate(models::KeyValue::Schema());
        } catch (const std::exception& e) {
            throw StartupError(std::string(msg::kMigrateFailed) + e.what());
        }
    }

    // With records shared by several instances, the secret and the first password live in them, so every
    // instance signs and checks the same links and tokens.
    const bool shared = records_->SharedByInstances();
    auto secret = shared ? config::ServerSecret::LoadOrCreateIn(records_->KeyValues())
                         : config::ServerSecret::LoadOrCreate(paths_.data);
    if (!secret) {
        throw StartupError(secret.error().message);
    }
    secret_.emplace(std::move(*secret));
    std::string password;
    try {
        bool created = false;
        password = shared ? config::LoadSharedInitialAdminPassword(records_->KeyValues(), paths_.data, &created)
                          : config::LoadInitialAdminPassword(paths_.data, &created);
        // Only where the password is, never the password itself.
        if (shared && !created) {
            utils::LogLine(msg::kInitialPasswordShared);
        } else {
            if (shared) {
                char host[256] = {};
                (void)::gethostname(host, sizeof host - 1);
                utils::Logf("this instance ({}, pid {}, listening on {}:{}) drew the shared initial administrator "
                            "password",
                            host, ::getpid(), options_.address, options_.port);
            }
            utils::LogLine(fmt::format(fmt::runtime(created ? msg::kInitialPasswordCreated : msg::kInitialPasswordFile),
                                       "./data/initial_admin_password"));
        }
    } catch (const std::exception& e) {
        throw StartupError(std::string("初始管理员密码读取失败:") + e.what());
    }
    settings_ = std::make_unique<config::AppSettings>(*records_, password);
    settings_->LoadConfig();
    // An administrator's change on another instance reaches this one when it is stored.
    records_->WatchKeyValues([settings = settings_.get()](const std::string& key) {
        if (key.empty() || key == "settings") {
            settings->Reload();
        }
    });
    themes::InitThemes(paths_);
    stores_ = std::make_unique<storage::ContentStores>(*settings_, paths_);
    uploads_ = std::make_unique<services::UploadSessions>(*records_);

    handlers_ = std::make_unique<Handlers>();
    handlers_->index.emplace(handlers::NewIndexHandler(*settings_, paths_));
    try {
        auto clock = options_.limiterClock ? options_.limiterClock
                                           : [] { return std::chrono::steady_clock::now(); };
        handlers_->share = handlers::NewShareHandler(*records_, *settings_, paths_, *stores_, *secret_, clock);
        handlers_->chunk = handlers::NewChunkHandler(*records_, *settings_, paths_, *stores_, *uploads_, *secret_, clock);
        handlers_->admin = handlers::NewAdminHandler(*records_, *settings_, paths_, *stores_, *secret_, clock);
        handlers_->ops = handlers::NewOpsHandler(*records_, *settings_, paths_, *secret_);
    } catch (const std::exception& e) {
        throw StartupError(e.what());
    }
    registerRoutes();

    if (options_.startScheduler) {
        scheduler_ = tasks::StartScheduler(*records_, *settings_, paths_, *stores_, *uploads_);
    }

    http::ServerOptions serverOptions;
    serverOptions.address = options_.address;
    serverOptions.port = options_.port;
    serverOptions.tmpDir = paths_.tmp;
    serverOptions.timeouts = options_.timeouts;
    server_ = std::make_unique<http::Server>(router_, serverOptions);
}

App::~App() {
    if (server_) {
        server_->Stop();
    }
    if (records_) {
        records_->WatchKeyValues({});  // before the settings it reloads go
    }
}

namespace {

// One route: a method and path bound to an operation of an endpoint group that lives as long as the app.
template <typename Group, typename Operation>
void route(http::Router& router, std::string_view method, std::string_view path, Group& group,
           Operation operation, http::Runs runs = http::Runs::kOnWorker) {
    router.Add(
        method, path, [&group, operation](const http::Request& r) { return (group.*operation)(r); }, runs);
}

// A route whose operation only reads memory: it runs on the connection's thread.
template <typename Group, typename Operation>
void inlineRoute(http::Router& router, std::string_view method, std::string_view path, Group& group,
                 Operation operation) {
    route(router, method, path, group, operation, http::Runs::kInline);
}

// A route with a body: its admission step runs on the head alone (where `admitRuns` says), the operation on
// a worker once the body is in.
template <typename Group, typename Admission, typename Operation>
void route(http::Router& router, std::string_view method, std::string_view path, Group& group,
           http::Runs admitRuns, Admission admit, Operation operation) {
    router.Add(
        method, path, [&group, admit](const http::Request& r) { return (group.*admit)(r); },
        [&group, operation](const http::Request& r) { return (group.*operation)(r); }, admitRuns);
}

// A route with a body whose operation answers through a Reply once its write is committed (`handlerRuns`
// says where it starts).
template <typename Group, typename Admission>
void deferredRoute(http::Router& router, std::string_view method, std::string_view path, Group& group,
                   Admission admit, void (Group::*operation)(const http::Request&, http::Reply),
                   http::Runs handlerRuns) {
    router.Add(
        method, path, [&group, admit](const http::Request& r) { return (group.*admit)(r); },
        http::DeferredHandler([&group, operation](const http::Request& r, http::Reply reply) {
            (group.*operation)(r, std::move(reply));
        }),
        http::Runs::kInline, handlerRuns);
}

}  // namespace

// The route table, in the order routes are matched.
void App::registerRoutes() {
    using handlers::AdminHandler, handlers::ChunkHandler, handlers::IndexHandler, handlers::ShareHandler;
    // Admission steps that check only limiters, tokens and settings run inline; a chunk's looks up its
    // session in the database.
    using enum http::Runs;
    http::Router& r = router_;
    IndexHandler& index = *handlers_->index;
    route(r, "GET", "/", index, &IndexHandler::Index);
    inlineRoute(r, "POST", "/", index, &IndexHandler::GetConfig);
    inlineRoute(r, "GET", "/robots.txt", index, &IndexHandler::Robots);
    route(r, "GET", "/assets/*filepath", index, &IndexHandler::GetAsset);

    ShareHandler& share = *handlers_->share;
    // Over SQLite the two everyday routes run on the connection's thread: their reads are quick and their
    // writes queue for the writer, whose thread answers them. A shared database is waited on, on a worker.
    const http::Runs everyday = records_->SharedByInstances() ? kOnWorker : kInline;
    deferredRoute(r, "POST", "/share/text/", share, &ShareHandler::AdmitText, &ShareHandler::ShareText, everyday);
    route(r, "POST", "/share/file/", share, kInline, &ShareHandler::AdmitFile, &ShareHandler::ShareFile);
    route(r, "GET", "/share/select/", share, &ShareHandler::GetCodeFile);
    deferredRoute(r, "POST", "/share/select/", share, &ShareHandler::AdmitSelect, &ShareHandler::SelectFile,
                  everyday);
    route(r, "GET", "/share/download", share, &ShareHandler::DownloadFile);

    ChunkHandler& chunk = *handlers_->chunk;
    route(r, "POST", "/chunk/upload/init/", chunk, kInline, &ChunkHandler::AdmitInit, &ChunkHandler::InitChunkUpload);
    route(r, "POST", "/chunk/upload/chunk/:uploadId/:chunkIndex", chunk, kOnWorker, &ChunkHandler::AdmitChunk,
          &ChunkHandler::UploadChunk);
    route(r, "DELETE", "/chunk/upload/:uploadId", chunk, &ChunkHandler::CancelUpload);
    route(r, "GET", "/chunk/upload/status/:uploadId", chunk, &ChunkHandler::GetUploadStatus);
    route(r, "POST", "/chunk/upload/complete/:uploadId", chunk, kInline, &ChunkHandler::AdmitComplete,
          &ChunkHandler::CompleteUpload);

    // Every administration route but the login checks the administrator token itself.
    AdminHandler& admin = *handlers_->admin;
    route(r, "POST", "/admin/login", admin, kInline, &AdminHandler::AdmitLogin, &AdminHandler::Login);
    route(r, "GET", "/admin/dashboard", admin, &AdminHandler::Dashboard);
    route(r, "DELETE", "/admin/file/delete", admin, kInline, &AdminHandler::AdmitJson, &AdminHandler::FileDelete);
    route(r, "GET", "/admin/file/list", admin, &AdminHandler::FileList);
    route(r, "GET", "/admin/config/get", admin, &AdminHandler::GetConfig);
    route(r, "PATCH", "/admin/config/update", admin, kInline, &AdminHandler::AdmitJson, &AdminHandler::UpdateConfig);
    route(r, "GET", "/admin/file/download", admin, &AdminHandler::FileDownload);
    route(r, "GET", "/admin/local/lists", admin, &AdminHandler::GetLocalLists);
    route(r, "DELETE", "/admin/local/delete", admin, kInline, &AdminHandler::AdmitJson, &AdminHandler::DeleteLocalFile);
    route(r, "POST", "/admin/local/share", admin, kInline, &AdminHandler::AdmitJson, &AdminHandler::ShareLocalFile);
    route(r, "PATCH", "/admin/file/update", admin, kInline, &AdminHandler::AdmitJson, &AdminHandler::UpdateFile);

    // For operators' tools: no token, no rate limit.
    handlers::OpsHandler& ops = *handlers_->ops;
    inlineRoute(r, "GET", "/healthz", ops, &handlers::OpsHandler::Healthz);
    route(r, "GET", "/readyz", ops, &handlers::OpsHandler::Readyz);
    inlineRoute(r, "GET", "/metrics", ops, &handlers::OpsHandler::Metrics);
}

std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;  // an IPv6 address needs its brackets
    }
    const int64_t number = utils::ParseDecimalInt64(port);
    if (port.empty() || port.size() > 5 || number < 1 || number > 65535 ||
        std::to_string(number) != port) {
        return std::nullopt;
    }
    return ListenAddress{host.empty() ? "0.0.0.0" : std::string(host), static_cast<uint16_t>(number)};
}

void App::Listen() {
    const std::string port = ":" + std::to_string(options_.port);
    utils::Logf("{}", msg::kBannerRule);
    utils::Logf("{}", msg::kBannerTitle);
    if (options_.address == "0.0.0.0") {
        utils::Logf(msg::kBannerListen, port);
    } else {
        utils::Logf(msg::kBannerListenOn, options_.address, port);
    }
    utils::Logf("{}", msg::kBannerRule);
    try {
        server_->Listen();
    } catch (const std::exception& e) {
        throw StartupError(fmt::format(msg::kListenFailed, port, e.what()));
    }
}

uint16_t App::Port() const { return server_->Port(); }

models::Db& App::Db() {
    if (sqlite_ == nullptr) {
        throw std::logic_error("the records are not in SQLite");
    }
    return *sqlite_;
}
void App::Run() { server_->Run(); }
void App::Start() { server_->Start(); }
void App::Stop() { server_->Stop(); }
bool App::Shutdown(std::chrono::seconds grace) { return server_->Shutdown(grace); }

void App::Close(bool drained) {
    if (drained) {
        server_->Stop();
    }
    scheduler_.reset();  // waits for a pass that is running
    // Folds the write-ahead log into the database file, so a copy of data/ taken now is whole.
    if (auto err = records_->Checkpoint()) {
        utils::Logf("checkpoint failed: {}", err->message);
    }
}

namespace {

// Waits for SIGTERM or SIGINT on a thread of its own. The first starts the orderly shutdown; a second one
// ends the process at once.
void watchSignals(const sigset_t& signals, App& app, bool& drained) {
    int signal = 0;
    sigwait(&signals, &signal);
    utils::Logf("received {}: finishing the requests in flight (up to {}s), then stopping", strsignal(signal),
                kShutdownGrace.count());
    std::thread([signals] {
        int again = 0;
        sigwait(&signals, &again);
        utils::Logf("received {} again: stopping at once", strsignal(again));
        std::_Exit(128 + again);
    }).detach();
    drained = app.Shutdown(kShutdownGrace);
}

}  // namespace

int Main() {
    // A client that goes away mid-reply must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Blocked before any thread starts, so every thread inherits the mask and only the watcher takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (utils::GlibcMalloc()) {
        // Uploads pass through buffers of several MiB; serving those from mmap gives the memory back to the
        // system when a request ends instead of leaving it in a worker thread's malloc arena.
        mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
        // Few arenas: on a small machine more of them only keep more freed memory apart from the system.
        mallopt(M_ARENA_MAX, 4);
        // Freed memory is not handed back at every free: that costs a system call and a flush of every
        // core's address cache per request. The server trims the arenas a few seconds after a burst instead.
        mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
    }
    Options options;
    // Where to listen and where the records are: the only settings read from the environment, for
    // several instances on one machine and over one database (whose address cannot live inside it).
    if (const char* listen = std::getenv("QUILLET_LISTEN"); listen != nullptr && *listen != '\0') {
        const auto parsed = ParseListenAddress(listen);
        if (!parsed) {
            utils::LogLine(fmt::format(msg::kListenInvalid, utils::QuoteForLog(listen)));
            return 1;
        }
        options.address = parsed->address;
        options.port = parsed->port;
    }
    if (const char* url = std::getenv("QUILLET_DATABASE_URL"); url != nullptr) {
        options.databaseUrl = url;
    }
    try {
        App app(options);
        app.Listen();
        bool drained = true;
        std::thread watcher([&] { watchSignals(signals, app, drained); });
        app.Run();
        watcher.join();
        app.Close(drained);
        if (!drained) {
            // Handlers still running would hold up an ordinary exit.
            utils::LogLine("stopped with requests still running after the grace period");
            std::_Exit(0);
        }
        utils::LogLine("stopped");
    } catch (const StartupError& e) {
        utils::LogLine(e.what());
        return 1;
    }
    return 0;
}

}  // namespace app
