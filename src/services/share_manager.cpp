/*
 * Lets the holder of a management token look at a share and change it. Find turns the token into a
 * record, and the other methods take that record, doing no token check of their own, so a caller
 * must go through Find first. Changes are written by record id through the repository or the file
 * service, and the record passed in is left as it was.
 */
#include "services/share_manager.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "utils/decimal.hpp"
#include "utils/messages.hpp"
#include "utils/text.hpp"
#include "utils/time_format.hpp"

namespace services {

namespace msg = utils::msg;

namespace {

// "<id>.<secret>", the secret 128 bits as lower-case hex, as tokens are handed out.
std::optional<std::pair<uint64_t, std::string_view>> tokenParts(std::string_view token) {
    // Splits at the first dot; a second one would land in the secret and fail the hex test.
    const size_t dot = token.find('.');
    if (dot == std::string_view::npos) {
        return std::nullopt;
    }
    const auto id = utils::ParseWholeNumber(token.substr(0, dot));
    const std::string_view secret = token.substr(dot + 1);
    // 32 hex digits of 4 bits each make the 128 bits. Upper-case digits are refused, so a token
    // has one accepted spelling of its secret.
    const bool hex = secret.size() == 32 && std::all_of(secret.begin(), secret.end(), [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
    if (!id || *id <= 0 || !hex) {
        return std::nullopt;
    }
    // The secret is a view into the token, whose text must outlive the result.
    return std::make_pair(static_cast<uint64_t>(*id), secret);
}

// Only a share that never runs out by time has a code of letters and digits: five digits kept
// forever would be a code anyone could walk to.
bool numericCode(std::string_view code) {
    return std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<models::FileCodes> ShareManager::Find(std::string_view token) const {
    const auto parts = tokenParts(token);
    if (!parts) {
        return std::nullopt;
    }
    auto share = files_.GetById(parts->first);
    // A record without a stored hash can't be managed at all. The comparison takes constant time,
    // so its duration doesn't show how much of the hash matched.
    if (!share || share->manage_hash.empty() ||
        !utils::ConstantTimeEqual(share->manage_hash, FileService::ManageHashOf(parts->second))) {
        return std::nullopt;
    }
    // The time ends a share only when its pickups are unlimited, which a negative count stands
    // for. A share with a count of 0 is therefore still found, and so is one at the exact moment
    // of its expiry.
    const bool timeRunOut =
        share->expired_at && share->expired_count < 0 && utils::Now() > *share->expired_at;
    if (timeRunOut) {
        return std::nullopt;
    }
    return share;
}

utils::Json ShareManager::Status(const models::FileCodes& share) const {
    utils::Json pickups = utils::Json::array();
    for (const utils::TimePoint at : models::PickupTimesOf(share)) {
        pickups.push_back(utils::FormatRfc3339(at));
    }
    utils::Json status{
        {"code", share.code},
        {"kind", share.IsTextShare() ? "text" : (share.IsBundle() ? "bundle" : "file")},
        {"name", share.IsTextShare() ? "" : share.prefix + share.suffix},
        {"size", share.size},
        {"created_at", utils::FormatRfc3339(share.created_at)},
        {"expires_at", share.expired_at ? utils::Json(utils::FormatRfc3339(*share.expired_at))
                                        : utils::Json(nullptr)},
        // null: as many as the time allows
        {"pickups_left",
         share.expired_count >= 0 ? utils::Json(share.expired_count) : utils::Json(nullptr)},
        {"pickup_count", share.used_count},
        // the first hundred or so, oldest first; no addresses, for the receivers' sake
        {"pickups", std::move(pickups)},
        {"password", share.IsProtected()},
    };
    // Locked by wrong passwords: until when.
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(utils::Now().time_since_epoch()).count();
    // The lock is reckoned in whole seconds since the epoch, hence the conversion here and back
    // below.
    const auto lockedUntil = share.PasswordLockedUntil(now);
    status["password_locked_until"] =
        lockedUntil ? utils::Json(utils::FormatRfc3339(
                          utils::TimePoint(std::chrono::seconds(*lockedUntil))))
                    : utils::Json(nullptr);
    // Only a bundle's status has a "files" key; for other kinds it is absent, not null.
    if (share.IsBundle()) {
        utils::Json files = utils::Json::array();
        for (const models::BundleFile& file : models::BundleFilesOf(share)) {
            files.push_back({{"path", file.path}, {"size", file.size}});
        }
        status["files"] = std::move(files);
    }
    return status;
}

// Checks everything before the one write, so a refused request leaves the share unchanged. An
// error means refused or failed, while a success holding no record means the share is gone.
utils::Result<std::optional<models::FileCodes>> ShareManager::ChangeExpiry(
    const models::FileCodes& share, int64_t expireValue, std::string_view expireStyle) const {
    if (auto err = files_.checkExpireStyle(expireStyle)) {
        return *err;
    }
    // The code stays the same when the expiry changes, so an all-digit share can't become
    // permanent here.
    if (expireStyle == "forever" && numericCode(share.code)) {
        return utils::Error{msg::kManageForeverNumeric};
    }
    // "forever" is exempt, so its value may be 0 or less.
    if (expireStyle != "forever" && expireValue < 1) {
        return utils::Error{msg::kBadRequest};
    }
    int64_t ceiling = 0;
    auto expiry = files_.expiryOf(expireValue, expireStyle, utils::Now(), &ceiling);
    if (!expiry) {
        // The general message is swapped for one that names the limit, which expiryOf hands back
        // through ceiling; other errors pass unchanged.
        if (expiry.error().message == msg::kExpireTooLong) {
            return utils::Error{fmt::format(msg::kManageExpireTooLong, ceiling)};
        }
        return expiry.error();
    }
    auto changed = codes_.SetExpiry(share.id, expiry->expiredAt, expiry->expiredCount);
    if (!changed) {
        return changed.error();
    }
    // No record was updated: the share went between Find and this write.
    if (!*changed) {
        return std::optional<models::FileCodes>();
    }
    // Read again, so the caller gets the stored state and not its older copy; this too can come
    // back empty.
    return files_.GetById(share.id);
}

// Takes a finished hash, never the password, so the caller does the slow hashing beforehand.
// Download keys of a protected share include this hash, so links made under the previous one stop
// working.
utils::Result<bool> ShareManager::ChangePassword(const models::FileCodes& share,
                                                 const std::string& hash) const {
    return codes_.SetPassword(share.id, hash);
}

// Reports nothing back, and the caller's copy still looks alive afterwards; only a new lookup
// shows the share's state.
void ShareManager::Revoke(const models::FileCodes& share) const {
    files_.DeleteFile(share.id);
}

}  // namespace services
