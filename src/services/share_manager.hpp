// What a sender may do with a share without an account: see how it stands, change how long it
// lives or how many pickups it has left, and revoke it. The management token shown once at
// creation is the only key; the record keeps its hash.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "models/file_codes.hpp"
#include "models/records.hpp"
#include "services/file_service.hpp"
#include "utils/json.hpp"
#include "utils/result.hpp"

namespace services {

class ShareManager {
public:
    ShareManager(models::Records& db, const FileService& files)
        : codes_(db.Shares()), files_(files) {}

    // The share the token manages, while it lasts: none for a malformed or unknown token, a share
    // revoked, or one whose time has run out. A share whose pickups are used up still answers, so
    // its sender sees it was picked up, and can give it more.
    std::optional<models::FileCodes> Find(std::string_view token) const;
    // How it stands: what it holds, when it runs out, its pickups.
    utils::Json Status(const models::FileCodes& share) const;
    // A new expiry chosen as at creation, counted from now: a time style sets when it runs out (and
    // makes its pickups unlimited), "count" sets the pickups left. The share as it now stands;
    // none when it went meanwhile.
    utils::Result<std::optional<models::FileCodes>> ChangeExpiry(
        const models::FileCodes& share, int64_t expireValue, std::string_view expireStyle) const;
    // Ends the share, its files and its download links at once.
    void Revoke(const models::FileCodes& share) const;

private:
    models::FileCodesRepo& codes_;
    const FileService& files_;
};

}  // namespace services
