// A database, settings store and data folder in a fresh temporary folder, for service tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/app_settings.hpp"
#include "config/paths.hpp"
#include "config/server_secret.hpp"
#include "models/db.hpp"
#include "models/file_codes.hpp"
#include "models/key_value.hpp"
#include "services/file_service.hpp"
#include "services/share_events.hpp"
#include "services/storage_service.hpp"
#include "storage/store.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {

inline constexpr char kPassword[] = "907183";

class ServiceFixture : public ::testing::Test {
protected:
    ServiceFixture() {
        std::filesystem::create_directories(paths_.data);
        db_ = std::make_unique<models::Db>(paths_.db);
        db_->Migrate(models::FileCodes::Schema());
        db_->Migrate(models::KeyValue::Schema());
        settings_ = std::make_unique<config::AppSettings>(*db_, kPassword);
        settings_->LoadConfig();
        stores_ = std::make_unique<storage::ContentStores>(*settings_, paths_);
        storage_.emplace(*settings_, paths_, secret_, *stores_);
        events_.emplace(*settings_);
        files_.emplace(*db_, *settings_, *storage_, *events_);
    }

    const services::StorageService& Storage() const { return *storage_; }
    const services::FileService& Files() const { return *files_; }

    // The inner braces form one key-value pair, so the update is an object with a single member.
    void Set(const char* key, const utils::Json& value) { settings_->UpdateConfig({{key, value}}); }

    std::string ReadData(const std::string& relative) const {
        // A file that cannot be opened gives an empty string, not an error.
        std::ifstream in(paths_.data / relative, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Every regular file below the data folder except the database's own.
    int CountStoredFiles() const {
        int n = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(paths_.data)) {
            const std::string name = entry.path().filename().string();
            // Matching the beginning of the name also covers the side files SQLite keeps next to
            // the database, such as its journal.
            if (entry.is_regular_file() && name.rfind("quillet.db", 0) != 0) {
                ++n;
            }
        }
        return n;
    }

    support::TempDir root_;
    config::Paths paths_ = config::Paths::At(root_.Path());
    config::ServerSecret secret_{std::string(32, 's')};
    std::unique_ptr<models::Db> db_;
    std::unique_ptr<config::AppSettings> settings_;
    std::unique_ptr<storage::ContentStores> stores_;
    std::optional<services::StorageService> storage_;
    std::optional<services::ShareEvents> events_;  // sends nothing: no webhook is set
    std::optional<services::FileService> files_;   // over storage_ and events_
};

}  // namespace testing_support
