#include "support/test_server.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/nginx_front.hpp"
#include "support/pg_test_schema.hpp"
#include "support/s3_env.hpp"
#include "support/test_client.hpp"
#include "utils/log.hpp"

namespace support {
namespace {

constexpr int kInstances = 3;
// Settings reach the other instances within milliseconds; this is far beyond that, for a loaded
// machine (the wait ends as soon as they agree).
constexpr auto kSettingsLimit = std::chrono::seconds(30);

// One schema per working folder, dropped when the test run ends (before the process's own teardown,
// which would already have taken parts of the database library).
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
    static Schemas* schemas =
        static_cast<Schemas*>(::testing::AddGlobalTestEnvironment(new Schemas));
    return schemas->UrlFor(root);
}

// A storage path no other server of this or an earlier run over the same bucket uses, and the same
// for a server started again over the same root, so it finds what it stored before.
std::string storagePathFor(const std::filesystem::path& root) {
    static const std::string run = [] {
        std::random_device random;
        return fmt::format("{:08x}", random());
    }();
    return fmt::format("quillet-test-{}-{}", run, root.filename().string());
}

}  // namespace

TestServer::TestServer(const std::filesystem::path& root,
                       const std::function<void(app::App&)>& configure, http::Timeouts timeouts,
                       std::function<std::chrono::steady_clock::time_point()> limiterClock) {
    std::signal(SIGPIPE, SIG_IGN);
    // Tests read the request log right after each reply.
    utils::SetStdoutWriteThrough(true);
    const std::vector<std::filesystem::path> folders = WorkingFolders(root);
    for (const std::filesystem::path& folder : folders) {
        app::Options options;
        options.root = folder;
        options.address = "127.0.0.1";
        options.port = 0;
        options.startScheduler = false;
        options.timeouts = timeouts;
        options.limiterClock = limiterClock;
        if (RecordsInPostgres()) {
            options.databaseUrl = schemaUrlFor(root);
        }
        apps_.push_back(std::make_unique<app::App>(options));
        if (configure) {
            configure(*apps_.back());
        }
        apps_.back()->Listen();
        apps_.back()->Start();
        if (apps_.size() == 1 && Clustered()) {
            // Before the others start, so they load it with the rest of the settings.
            switchToS3(root);
        }
    }
    if (!Clustered()) {
        return;
    }
    std::vector<uint16_t> ports;
    for (const auto& app : apps_) {
        ports.push_back(app->Port());
    }
    front_ = std::make_unique<NginxFront>(root / "nginx", ports);
    AwaitSameSettings();
}

TestServer::~TestServer() {
    front_.reset();
    for (auto app = apps_.rbegin(); app != apps_.rend(); ++app) {
        (*app)->Stop();
    }
}

uint16_t TestServer::Port() const {
    return front_ ? front_->Port() : apps_.front()->Port();
}

std::vector<app::App*> TestServer::Instances() {
    std::vector<app::App*> all;
    for (const auto& app : apps_) {
        all.push_back(app.get());
    }
    return all;
}

void TestServer::UpdateSettings(const utils::Json& changes) {
    App().Settings().UpdateConfig(changes);
    AwaitSameSettings();
}

void TestServer::switchToS3(const std::filesystem::path& root) {
    if (Env("S3_ENDPOINT").empty()) {
        throw std::runtime_error("QUILLET_TEST_CLUSTER=nginx needs an S3 store in S3_ENDPOINT");
    }
    utils::Json settings = S3Settings();
    settings["storage_path"] = storagePathFor(root);
    App().Settings().UpdateConfig(settings);
}

bool TestServer::AwaitSameSettings() {
    const auto deadline = std::chrono::steady_clock::now() + kSettingsLimit;
    for (;;) {
        const utils::Json wanted = App().Settings().GetAllConfig();
        size_t differing = 0;  // the first instance whose settings are not the first one's; 0: none
        for (size_t i = 1; i < apps_.size() && differing == 0; ++i) {
            differing = apps_[i]->Settings().GetAllConfig() == wanted ? 0 : i;
        }
        if (differing == 0) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            std::string keys;
            const utils::Json seen = apps_[differing]->Settings().GetAllConfig();
            for (const auto& [key, value] : wanted.items()) {
                if (!seen.contains(key) || seen[key] != value) {
                    keys += " " + key;
                }
            }
            std::cerr << "test server: after " << kSettingsLimit.count() << " s instance "
                      << differing + 1 << " still differs from the first in" << keys << "\n";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool TestServer::RecordsInPostgres() {
    const char* records = std::getenv("QUILLET_TEST_RECORDS");
    return records != nullptr && std::string_view(records) == "postgresql" && !PgTestUrl().empty();
}

bool TestServer::Clustered() {
    const char* cluster = std::getenv("QUILLET_TEST_CLUSTER");
    return cluster != nullptr && std::string_view(cluster) == "nginx" && RecordsInPostgres();
}

std::vector<std::filesystem::path> TestServer::WorkingFolders(const std::filesystem::path& root) {
    if (!Clustered()) {
        return {root};
    }
    std::vector<std::filesystem::path> folders;
    for (int i = 1; i <= kInstances; ++i) {
        folders.push_back(root / std::to_string(i));
    }
    return folders;
}

std::pair<std::string, std::string> TestServer::FromHeader(const std::string& name) {
    return {Clustered() ? "X-Forwarded-For" : "X-Real-IP", ClientAddress(name)};
}

}  // namespace support
