#include "app/app.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <malloc.h>
#include <optional>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "config/file_modes.hpp"
#include "handlers/admin_handler.hpp"
#include "handlers/checks.hpp"
#include "handlers/chunk_handler.hpp"
#include "handlers/deps.hpp"
#include "handlers/index_handler.hpp"
#include "handlers/manage_handler.hpp"
#include "handlers/ops_handler.hpp"
#include "handlers/share_handler.hpp"
#include "models/open_records.hpp"
#include "services/share_events.hpp"
#include "services/upload_sessions.hpp"
#include "storage/store.hpp"
#include "tasks/scheduler.hpp"
#include "themes/init_themes.hpp"
#include "utils/allocator.hpp"
#include "utils/decimal.hpp"
#include "utils/log.hpp"
#include "utils/messages.hpp"

namespace app {

namespace msg = utils::msg;

// Everything the endpoint groups use, each built once, and the groups themselves. Members go in
// reverse order, so each goes before what it refers to.
struct App::Services {
    Services(App& app, const utils::IpRateLimiter::MonotonicClock& clock)
        : adminTokens(app.secret_->AdminJwt(
              [&settings = *app.settings_] { return settings.GetInt64("token_generation"); })),
          storage(*app.settings_, app.paths_, *app.secret_, *app.stores_),
          files(*app.records_, *app.settings_, storage, *app.events_),
          chunks(*app.records_, *app.settings_, files, *app.uploads_),
          limiters(clock, app.records_->LimiterHits()),
          deps{*app.settings_, app.paths_, *app.records_, adminTokens,   storage,
               files,          chunks,     limiters,      *app.workers_, passwords},
          index(deps),
          share(deps),
          chunk(deps),
          admin(deps),
          ops(deps),
          manage(deps) {}

    // Good while the settings' token generation is the one they were made under.
    const utils::JWTUtil adminTokens;
    const services::StorageService storage;
    const services::FileService files;
    services::ChunkService chunks;
    handlers::Limiters limiters;
    services::SharePasswords passwords;
    const handlers::Deps deps;

    handlers::IndexHandler index;
    handlers::ShareHandler share;
    handlers::ChunkHandler chunk;
    handlers::AdminHandler admin;
    handlers::OpsHandler ops;
    handlers::ManageHandler manage;
};

void App::buildServices() {
    try {
        auto clock = options_.limiterClock ? options_.limiterClock
                                           : [] { return std::chrono::steady_clock::now(); };
        services_ = std::make_unique<Services>(*this, clock);
    } catch (const std::exception& e) {
        throw StartupError(e.what());
    }
}

App::App(Options options) : options_(std::move(options)), paths_(config::Paths::At(options_.root)) {
    std::error_code ec;
    config::MakeDataFolderPrivate(paths_);  // a failure shows when the database opens
    // Request bodies left behind by a killed process.
    std::filesystem::remove_all(paths_.tmp, ec);

    auto records = models::OpenRecords(options_.databaseUrl, paths_.db);
    if (!records) {
        throw StartupError(records.error().message);
    }
    records_ = std::move(*records);
    sqlite_ = dynamic_cast<models::Db*>(records_.get());

    // With records shared by several instances, the secret and the first password live in them, so
    // every instance signs and checks the same links and tokens. A secret file the operator gives
    // keeps the secret out of the records, so that nothing in them is enough to sign a token.
    const bool shared = records_->SharedByInstances();
    auto secret = !options_.secretFile.empty() ? config::ServerSecret::LoadFrom(options_.secretFile)
                  : shared ? config::ServerSecret::LoadOrCreateIn(records_->KeyValues())
                           : config::ServerSecret::LoadOrCreate(paths_.data);
    if (!secret) {
        throw StartupError(secret.error().message);
    }
    secret_.emplace(std::move(*secret));
    std::string password;
    try {
        bool created = false;
        password = shared ? config::LoadSharedInitialAdminPassword(records_->KeyValues(),
                                                                   paths_.data, &created)
                          : config::LoadInitialAdminPassword(paths_.data, &created);
        // Only where the password is, never the password itself.
        if (shared && !created) {
            utils::LogLine(msg::kInitialPasswordShared);
        } else {
            if (shared) {
                char host[256] = {};
                (void)::gethostname(host, sizeof host - 1);
                utils::Logf(
                    "this instance ({}, pid {}, listening on {}:{}) drew the shared initial "
                    "administrator "
                    "password",
                    host, ::getpid(), options_.address, options_.port);
            }
            utils::LogLine(fmt::format(
                fmt::runtime(created ? msg::kInitialPasswordCreated : msg::kInitialPasswordFile),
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
    events_ = std::make_unique<services::ShareEvents>(*settings_);
    workers_ = std::make_unique<http::Workers>(kWorkerThreads);
    buildServices();
    registerRoutes();

    if (options_.startScheduler) {
        scheduler_ = tasks::StartScheduler(*records_, *settings_, paths_, *stores_, *uploads_,
                                           utils::Now, events_.get());
    }

    http::ServerOptions serverOptions;
    serverOptions.address = options_.address;
    serverOptions.port = options_.port;
    serverOptions.tmpDir = paths_.tmp;
    serverOptions.timeouts = options_.timeouts;
    // A proxy the operator trusts carries many clients: only the cap on all connections holds it.
    serverOptions.connectionsPerAddress = [settings = settings_.get()](const std::string& peer) {
        return handlers::IsTrustedProxy(peer, *settings)
                   ? int64_t{0}
                   : std::max<int64_t>(settings->GetInt("connections_per_ip"), 0);
    };
    server_ = std::make_unique<http::Server>(router_, serverOptions);
}

App::~App() {
    if (server_) {
        server_->Stop();
    }
    if (workers_) {
        workers_->Stop();  // before the services its steps use go
    }
    if (records_) {
        records_->WatchKeyValues({});  // before the settings it reloads go
    }
}

namespace {

// A step of an endpoint group that lives as long as the app, as the router calls it.
template <typename Group, typename Result>
auto bind(Group& group, Result (Group::*step)(const http::Request&)) {
    return [&group, step](const http::Request& r) { return (group.*step)(r); };
}

}  // namespace

// The route table, in the order routes are matched. Each handler decides where its steps run:
// memory-only ones on the connection's thread, the rest awaited on a worker.
void App::registerRoutes() {
    using handlers::AdminHandler, handlers::ChunkHandler, handlers::IndexHandler,
        handlers::ManageHandler, handlers::ShareHandler;
    http::Router& r = router_;
    r.AllowOrigins([&settings = *settings_](std::string_view origin) {
        return handlers::AllowedOrigin(settings, origin);
    });
    IndexHandler& index = services_->index;
    r.Add("GET", "/", bind(index, &IndexHandler::Index));
    r.Add("POST", "/", bind(index, &IndexHandler::GetConfig));
    r.Add("GET", "/robots.txt", bind(index, &IndexHandler::Robots));
    r.Add("GET", "/assets/*filepath", bind(index, &IndexHandler::GetAsset));
    r.Add("GET", "/text-frame", bind(index, &IndexHandler::TextFrame));

    ShareHandler& share = services_->share;
    r.Add("POST", "/share/text/", bind(share, &ShareHandler::AdmitText),
          bind(share, &ShareHandler::ShareText));
    r.Add("POST", "/share/file/", bind(share, &ShareHandler::AdmitFile),
          bind(share, &ShareHandler::ShareFile));
    r.Add("GET", "/share/select/", bind(share, &ShareHandler::GetCodeFile));
    r.Add("POST", "/share/select/", bind(share, &ShareHandler::AdmitSelect),
          bind(share, &ShareHandler::SelectFile));
    r.Add("GET", "/share/download", bind(share, &ShareHandler::DownloadFile));

    // The sender's own management, by the token its share was made with.
    ManageHandler& manage = services_->manage;
    r.Add("GET", "/share/manage/", bind(manage, &ManageHandler::Status));
    r.Add("PATCH", "/share/manage/", bind(manage, &ManageHandler::AdmitChange),
          bind(manage, &ManageHandler::Change));
    r.Add("DELETE", "/share/manage/", bind(manage, &ManageHandler::Revoke));

    ChunkHandler& chunk = services_->chunk;
    r.Add("POST", "/chunk/upload/init/", bind(chunk, &ChunkHandler::AdmitInit),
          bind(chunk, &ChunkHandler::InitChunkUpload));
    r.Add("POST", "/chunk/upload/chunk/:uploadId/:chunkIndex",
          bind(chunk, &ChunkHandler::AdmitChunk), bind(chunk, &ChunkHandler::UploadChunk));
    r.Add("DELETE", "/chunk/upload/:uploadId", bind(chunk, &ChunkHandler::CancelUpload));
    r.Add("GET", "/chunk/upload/status/:uploadId", bind(chunk, &ChunkHandler::GetUploadStatus));
    r.Add("POST", "/chunk/upload/complete/:uploadId", bind(chunk, &ChunkHandler::AdmitComplete),
          bind(chunk, &ChunkHandler::CompleteUpload));
    r.Add("POST", "/share/bundle/", bind(chunk, &ChunkHandler::AdmitComplete),
          bind(chunk, &ChunkHandler::CompleteBundle));

    // Every administration route but the login checks the administrator token itself.
    AdminHandler& admin = services_->admin;
    const auto adminJson = bind(admin, &AdminHandler::AdmitJson);
    r.Add("POST", "/admin/login", bind(admin, &AdminHandler::AdmitLogin),
          bind(admin, &AdminHandler::Login));
    r.Add("GET", "/admin/dashboard", bind(admin, &AdminHandler::Dashboard));
    r.Add("DELETE", "/admin/file/delete", adminJson, bind(admin, &AdminHandler::FileDelete));
    r.Add("GET", "/admin/file/list", bind(admin, &AdminHandler::FileList));
    r.Add("GET", "/admin/config/get", bind(admin, &AdminHandler::GetConfig));
    r.Add("PATCH", "/admin/config/update", adminJson, bind(admin, &AdminHandler::UpdateConfig));
    r.Add("GET", "/admin/file/download", bind(admin, &AdminHandler::FileDownload));
    r.Add("GET", "/admin/local/lists", bind(admin, &AdminHandler::GetLocalLists));
    r.Add("DELETE", "/admin/local/delete", adminJson, bind(admin, &AdminHandler::DeleteLocalFile));
    r.Add("POST", "/admin/local/share", adminJson, bind(admin, &AdminHandler::ShareLocalFile));
    r.Add("PATCH", "/admin/file/update", adminJson, bind(admin, &AdminHandler::UpdateFile));

    // For operators' tools: no token, no rate limit.
    handlers::OpsHandler& ops = services_->ops;
    r.Add("GET", "/healthz", bind(ops, &handlers::OpsHandler::Healthz));
    r.Add("GET", "/readyz", bind(ops, &handlers::OpsHandler::Readyz));
    r.Add("GET", "/metrics", bind(ops, &handlers::OpsHandler::Metrics));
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
    return ListenAddress{host.empty() ? "0.0.0.0" : std::string(host),
                         static_cast<uint16_t>(number)};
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

const utils::JWTUtil& App::AdminTokens() const {
    return services_->adminTokens;
}

uint16_t App::Port() const {
    return server_->Port();
}

models::Db& App::Db() {
    if (sqlite_ == nullptr) {
        throw std::logic_error("the records are not in SQLite");
    }
    return *sqlite_;
}
void App::Run() {
    server_->Run();
}
void App::Start() {
    server_->Start();
}
void App::Stop() {
    server_->Stop();
}
bool App::Shutdown(std::chrono::seconds grace) {
    return server_->Shutdown(grace);
}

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

// Waits for SIGTERM or SIGINT on a thread of its own. The first starts the orderly shutdown; a
// second one ends the process at once.
void watchSignals(const sigset_t& signals, App& app, bool& drained) {
    int signal = 0;
    sigwait(&signals, &signal);
    utils::Logf("received {}: finishing the requests in flight (up to {}s), then stopping",
                strsignal(signal), kShutdownGrace.count());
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
    // Blocked before any thread starts, so every thread inherits the mask and only the watcher
    // takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (utils::GlibcMalloc()) {
        // Uploads pass through buffers of several MiB; serving those from mmap gives the memory
        // back to the system when a request ends instead of leaving it in a worker thread's malloc
        // arena.
        mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
        // Few arenas: on a small machine more of them only keep more freed memory apart from the
        // system.
        mallopt(M_ARENA_MAX, 4);
        // Freed memory is not handed back at every free: that costs a system call and a flush of
        // every core's address cache per request. The server trims the arenas a few seconds after a
        // burst instead.
        mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
    }
    Options options;
    // Where to listen, where the records are and where the secret is: the only settings read from
    // the environment, for several instances on one machine and over one database (whose address,
    // and a secret kept from it, cannot live inside it).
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
    if (const char* file = std::getenv("QUILLET_SECRET_FILE"); file != nullptr) {
        options.secretFile = file;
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
