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

std::string StorageService::keyForPeriod(const models::FileCodes& share, int64_t period,
                                         std::optional<size_t> file) const {
    // The password enters only as its digest, under a key the server keeps to itself: a link tells
    // nothing about the password to anyone without the server secret. Line breaks keep the fields
    // apart; a bundle's file adds its number on a line of its own.
    std::string message =
        fmt::format("{}\n{}\n{}\n{}{}{}", share.code, share.id, share.uuid_file_name, period,
                    kLinkKeyText, utils::SHA256(settings_.GetString("admin_token")));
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
    return keyForPeriod(share, periodOf(now));
}

bool StorageService::VerifySelectToken(std::string_view key, const models::FileCodes& share) const {
    return VerifySelectToken(key, share, utils::Now());
}

bool StorageService::VerifySelectToken(std::string_view key, const models::FileCodes& share,
                                       utils::TimePoint now) const {
    // The previous period counts too, so a link issued just before a boundary keeps working.
    const int64_t period = periodOf(now);
    const bool current = utils::ConstantTimeEqual(key, keyForPeriod(share, period));
    const bool previous = utils::ConstantTimeEqual(key, keyForPeriod(share, period - 1));
    return current || previous;
}

std::string StorageService::GetFileUrl(const models::FileCodes& share) const {
    return fmt::format("/share/download?key={}&code={}", GetSelectToken(share), share.code);
}

std::string StorageService::GetBundleFileUrl(const models::FileCodes& share, size_t index) const {
    return fmt::format("/share/download?key={}&code={}&file={}",
                       keyForPeriod(share, periodOf(utils::Now()), index), share.code, index);
}

bool StorageService::VerifyBundleFileToken(std::string_view key, const models::FileCodes& share,
                                           size_t index) const {
    const int64_t period = periodOf(utils::Now());
    const bool current = utils::ConstantTimeEqual(key, keyForPeriod(share, period, index));
    const bool previous = utils::ConstantTimeEqual(key, keyForPeriod(share, period - 1, index));
    return current || previous;
}

}  // namespace services
