#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "support/pg_test_schema.hpp"
#include "utils/log.hpp"

namespace support {
namespace {

// One schema per working folder, dropped when the test run ends (before the process's own teardown, which
// would already have taken parts of the database library).
class Schemas : public ::testing::Environment {
public:
    std::string UrlFor(const std::filesystem::path& root) {
        std::scoped_lock lock(mu_);
        auto& schema = schemas_[root];
        if (!schema) {
            schema = std::make_unique<PgTestSchema>(PgTestUrl());
        }
        return schema->Url();
    }
    void TearDown() override {
        std::scoped_lock lock(mu_);
        schemas_.clear();
    }

private:
    std::mutex mu_;
    std::map<std::filesystem::path, std::unique_ptr<PgTestSchema>> schemas_;
};

std::string schemaUrlFor(const std::filesystem::path& root) {
    // gtest owns and tears down the environments it is given.
    static Schemas* schemas = static_cast<Schemas*>(::testing::AddGlobalTestEnvironment(new Schemas));
    return schemas->UrlFor(root);
}

}  // namespace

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
        options.databaseUrl = schemaUrlFor(root);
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
