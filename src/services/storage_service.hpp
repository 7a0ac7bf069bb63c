// The signed download links of shares, and the way to the stores their files are in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_settings.hpp"
#include "config/paths.hpp"
#include "config/server_secret.hpp"
#include "models/file_codes.hpp"
#include "storage/store.hpp"
#include "utils/time_format.hpp"

namespace services {

class StorageService {
public:
    // Download keys change every period; a key of the current period and of the one before is
    // accepted.
    static constexpr int64_t kLinkPeriodSeconds = 3600;

    StorageService(config::AppSettings& settings, config::Paths paths, config::ServerSecret secret,
                   storage::ContentStores& stores)
        : settings_(settings),
          paths_(std::move(paths)),
          secret_(std::move(secret)),
          stores_(&stores) {}

    storage::ContentStores& Stores() const { return *stores_; }
    // The operator's local folder.
    const std::filesystem::path& GetLocalDir() const { return paths_.local; }

    // The download key of a share for the current period: 64 lower-case hex characters. It names
    // the share itself (record id and stored file name) besides its code, so a later share that
    // draws the same code needs a key of its own.
    std::string GetSelectToken(const models::FileCodes& share) const;
    std::string GetSelectToken(const models::FileCodes& share, utils::TimePoint now) const;
    // True when `key` is the share's key of the current or the previous period.
    bool VerifySelectToken(std::string_view key, const models::FileCodes& share) const;
    bool VerifySelectToken(std::string_view key, const models::FileCodes& share,
                           utils::TimePoint now) const;
    // "/share/download?key=…&code=…" for the record's code.
    std::string GetFileUrl(const models::FileCodes& share) const;

    // The links of a bundle's first `count` files: each key names its file too, so a link to one
    // file opens no other, nor the zip.
    std::vector<std::string> GetBundleFileUrls(const models::FileCodes& share, size_t count) const;
    bool VerifyBundleFileToken(std::string_view key, const models::FileCodes& share,
                               size_t index) const;

private:
    std::string passwordDigest(const models::FileCodes& share) const;
    std::string keyForPeriod(const models::FileCodes& share, int64_t period,
                             std::optional<size_t> file, std::string_view password) const;
    bool verify(std::string_view key, const models::FileCodes& share, utils::TimePoint now,
                std::optional<size_t> file) const;

    config::AppSettings& settings_;
    config::Paths paths_;
    config::ServerSecret secret_;
    storage::ContentStores* stores_;
};

}  // namespace services
