#include "support/test_server.hpp"

#include <csignal>
#include <cstdlib>
#include <string_view>

#include "utils/log.hpp"

namespace support {

TestServer::TestServer(const std::filesystem::path& root, const std::function<void(app::App&)>& configure,
                       http::Timeouts timeouts) {
    std::signal(SIGPIPE, SIG_IGN);
    // Tests read the request log right after each reply.
    utils::SetStdoutWriteThrough(true);
    app::Options options;
    options.root = root;
    options.address = "127.0.0.1";
    options.port = 0;
    options.startScheduler = false;
    options.timeouts = timeouts;
    if (RecordsInPostgres()) {
        schema_ = std::make_unique<PgTestSchema>(PgTestUrl());
        options.databaseUrl = schema_->Url();
    }
    app_ = std::make_unique<app::App>(options);
    if (configure) {
        configure(*app_);
    }
    app_->Listen();
    app_->Start();
}

TestServer::~TestServer() { app_->Stop(); }

bool TestServer::RecordsInPostgres() {
    const char* records = std::getenv("QUILLET_TEST_RECORDS");
    return records != nullptr && std::string_view(records) == "postgresql" && !PgTestUrl().empty();
}

}  // namespace support
