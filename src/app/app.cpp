#include "app/app.hpp"

#include <csignal>
#include <optional>
#include <system_error>

#include "handlers/chunk_handler.hpp"
#include "handlers/index_handler.hpp"
#include "handlers/share_handler.hpp"
#include "models/file_codes.hpp"
#include "models/key_value.hpp"
#include "models/upload_chunk.hpp"
#include "tasks/scheduler.hpp"
#include "themes/init_themes.hpp"
#include "utils/log.hpp"
#include "utils/messages.hpp"

namespace app {

namespace msg = utils::msg;

// The endpoint groups, built once the settings are loaded.
struct App::Handlers {
    std::optional<handlers::IndexHandler> index;
    std::unique_ptr<handlers::ShareHandler> share;
    std::unique_ptr<handlers::ChunkHandler> chunk;
};

App::App(Options options) : options_(std::move(options)), paths_(config::Paths::At(options_.root)) {
    std::error_code ec;
    std::filesystem::create_directories(paths_.data, ec);  // a failure shows when the database opens
    // Request bodies left behind by a killed process.
    std::filesystem::remove_all(paths_.tmp, ec);

    try {
        db_ = std::make_unique<models::Db>(paths_.db);
    } catch (const std::exception& e) {
        throw StartupError(std::string(msg::kDbOpenFailed) + e.what());
    }
    try {
        db_->Migrate(models::FileCodes::Schema());
        db_->Migrate(models::UploadChunk::Schema());
        db_->Migrate(models::KeyValue::Schema());
    } catch (const std::exception& e) {
        throw StartupError(std::string(msg::kMigrateFailed) + e.what());
    }

    std::string password;
    try {
        bool created = false;
        password = config::LoadInitialAdminPassword(paths_.data, &created);
        // Only where the password is, never the password itself.
        utils::LogLine(fmt::format(fmt::runtime(created ? msg::kInitialPasswordCreated : msg::kInitialPasswordFile),
                                   "./data/initial_admin_password"));
    } catch (const std::exception& e) {
        throw StartupError(std::string("初始管理员密码读取失败:") + e.what());
    }
    settings_ = std::make_unique<config::AppSettings>(*db_, password);
    settings_->LoadConfig();
    themes::InitThemes(paths_);

    handlers_ = std::make_unique<Handlers>();
    handlers_->index.emplace(handlers::NewIndexHandler(*settings_, paths_));
    try {
        auto clock = options_.limiterClock ? options_.limiterClock
                                           : [] { return std::chrono::steady_clock::now(); };
        handlers_->share = handlers::NewShareHandler(*db_, *settings_, paths_, clock);
        handlers_->chunk = handlers::NewChunkHandler(*db_, *settings_, paths_, clock);
    } catch (const std::exception& e) {
        throw StartupError(e.what());
    }
    registerRoutes();

    if (options_.startScheduler) {
        scheduler_ = tasks::StartScheduler(*db_, *settings_, paths_);
    }

    http::ServerOptions serverOptions;
    serverOptions.address = options_.address;
    serverOptions.port = options_.port;
    serverOptions.tmpDir = paths_.tmp;
    server_ = std::make_unique<http::Server>(router_, serverOptions);
}

App::~App() {
    if (server_) {
        server_->Stop();
    }
}

// The route table, in the order routes are matched.
void App::registerRoutes() {
    handlers::IndexHandler& index = *handlers_->index;
    router_.Add("GET", "/", [&index](const http::Request& r) { return index.Index(r); });
    router_.Add("POST", "/", [&index](const http::Request& r) { return index.GetConfig(r); });
    router_.Add("GET", "/robots.txt", [&index](const http::Request& r) { return index.Robots(r); });
    router_.Add("GET", "/assets/*filepath", [&index](const http::Request& r) { return index.GetAsset(r); });
    handlers::ShareHandler& share = *handlers_->share;
    router_.Add("POST", "/share/text/", [&share](const http::Request& r) { return share.ShareText(r); });
    router_.Add("POST", "/share/file/", [&share](const http::Request& r) { return share.ShareFile(r); });
    router_.Add("GET", "/share/select/", [&share](const http::Request& r) { return share.GetCodeFile(r); });
    router_.Add("POST", "/share/select/", [&share](const http::Request& r) { return share.SelectFile(r); });
    router_.Add("GET", "/share/download", [&share](const http::Request& r) { return share.DownloadFile(r); });

    handlers::ChunkHandler& chunk = *handlers_->chunk;
    router_.Add("POST", "/chunk/upload/init/", [&chunk](const http::Request& r) { return chunk.InitChunkUpload(r); });
    router_.Add("POST", "/chunk/upload/chunk/:uploadId/:chunkIndex",
                [&chunk](const http::Request& r) { return chunk.UploadChunk(r); });
    router_.Add("DELETE", "/chunk/upload/:uploadId", [&chunk](const http::Request& r) { return chunk.CancelUpload(r); });
    router_.Add("GET", "/chunk/upload/status/:uploadId",
                [&chunk](const http::Request& r) { return chunk.GetUploadStatus(r); });
    router_.Add("POST", "/chunk/upload/complete/:uploadId",
                [&chunk](const http::Request& r) { return chunk.CompleteUpload(r); });
}

void App::Listen() {
    const std::string port = ":" + std::to_string(options_.port);
    utils::Logf("{}", msg::kBannerRule);
    utils::Logf("{}", msg::kBannerTitle);
    utils::Logf(msg::kBannerListen, port);
    utils::Logf("{}", msg::kBannerRule);
    try {
        server_->Listen();
    } catch (const std::exception& e) {
        throw StartupError(fmt::format(msg::kListenFailed, port, e.what()));
    }
}

uint16_t App::Port() const { return server_->Port(); }
void App::Run() { server_->Run(); }
void App::Start() { server_->Start(); }
void App::Stop() { server_->Stop(); }

int Main() {
    // A client that goes away mid-reply must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        App app(Options{});
        app.Listen();
        app.Run();
    } catch (const StartupError& e) {
        utils::LogLine(e.what());
        return 1;
    }
    return 0;
}

}  // namespace app
