#include "services/storage_service.hpp"

#include <chrono>

#include <fmt/format.h>

#include "utils/sha256.hpp"

namespace services {
namespace {

// Joined into every download key; changing it invalidates every link handed out.
constexpr char kLinkKeyText[] = "qdl";

int64_t periodOf(utils::TimePoint now) {
    const int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return seconds / StorageService::kLinkPeriodSeconds;
}

}  // namespace

std::string StorageService::passwordDigest(const models::FileCodes& share) const {
    // A protected share's links also name its password's hash, whose salt is new with every
    // password: setting another password ends the links handed out before.
    std::string digest = utils::SHA256(settings_.GetString("admin_token"));
    if (share.IsProtected()) {
        digest += '\n';
        digest += share.password_hash;
    }
    return digest;
}

std::string StorageService::keyForPeriod(const models::FileCodes& share, int64_t period,
                                         std::optional<size_t> file,
                                         std::string_view password) const {
    // The password enters only as its digest, under a key the server keeps to itself: a link tells
    // nothing about the password to anyone without the server secret. Line breaks keep the fields
    // apart; a bundle's file adds its number on a line of its own.
    std::string message = fmt::format("{}\n{}\n{}\n{}{}{}", share.code, share.id,
                                      share.uuid_file_name, period, kLinkKeyText, password);
    if (file) {
        message += fmt::format("\nfile {}", *file);
    }
    return utils::HexEncode(utils::HmacSha256(secret_.Raw(), message));
}

std::string StorageService::GetSelectToken(const models::FileCodes& share) const {
    return GetSelectToken(share, utils::Now());
}

std::string StorageService::GetSelectToken(const models::FileCodes& share,
                                           utils::TimePoint now) const {
    return keyForPeriod(share, periodOf(now), std::nullopt, passwordDigest(share));
}

bool StorageService::VerifySelectToken(std::string_view key, const models::FileCodes& share) const {
    return VerifySelectToken(key, share, utils::Now());
}

bool StorageService::VerifySelectToken(std::string_view key, const models::FileCodes& share,
                                       utils::TimePoint now) const {
    return verify(key, share, now, std::nullopt);
}

bool StorageService::verify(std::string_view key, const models::FileCodes& share,
                            utils::TimePoint now, std::optional<size_t> file) const {
    // The previous period counts too, so a link issued just before a boundary keeps working.
    const int64_t period = periodOf(now);
    const std::string password = passwordDigest(share);
    const bool current = utils::ConstantTimeEqual(key, keyForPeriod(share, period, file, password));
    const bool previous =
        utils::ConstantTimeEqual(key, keyForPeriod(share, period - 1, file, password));
    return current || previous;
}

std::string StorageService::GetFileUrl(const models::FileCodes& share) const {
    return fmt::format("/share/download?key={}&code={}", GetSelectToken(share), share.code);
}

std::vector<std::string> StorageService::GetBundleFileUrls(const models::FileCodes& share,
                                                           size_t count) const {
    // One period and one password digest for all: a bundle may hold a thousand files.
    const int64_t period = periodOf(utils::Now());
    const std::string password = passwordDigest(share);
    std::vector<std::string> urls;
    urls.reserve(count);
    for (size_t index = 0; index < count; ++index) {
        urls.push_back(fmt::format("/share/download?key={}&code={}&file={}",
                                   keyForPeriod(share, period, index, password), share.code,
                                   index));
    }
    return urls;
}

bool StorageService::VerifyBundleFileToken(std::string_view key, const models::FileCodes& share,
                                           size_t index) const {
    return verify(key, share, utils::Now(), index);
}

}  // namespace services
