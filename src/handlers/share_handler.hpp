// The public share endpoints: post a text or a file, select it by pickup code, download it by
// signed link.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_settings.hpp"
#include "config/paths.hpp"
#include "handlers/checks.hpp"
#include "handlers/deps.hpp"
#include "handlers/share_password.hpp"
#include "http/body.hpp"
#include "http/handler.hpp"
#include "http/json_body.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "models/file_codes.hpp"
#include "services/file_service.hpp"
#include "services/storage_service.hpp"
#include "utils/guess_budget.hpp"
#include "utils/ip_rate_limiter.hpp"
#include "utils/jwt_util.hpp"
#include "utils/keyed_slots.hpp"
#include "utils/sender_hit.hpp"

namespace handlers {

class ShareHandler {
public:
    explicit ShareHandler(const Deps& deps);

    // Admission steps: what each route with a body checks before any byte of it is read.
    utils::Awaitable<http::Admission> AdmitText(const http::Request& req);
    utils::Awaitable<http::Admission> AdmitFile(const http::Request& req);
    utils::Awaitable<http::Admission> AdmitSelect(const http::Request& req);

    http::Task ShareText(const http::Request& req);     // POST /share/text/
    http::Task ShareFile(const http::Request& req);     // POST /share/file/
    http::Task GetCodeFile(const http::Request& req);   // GET /share/select/
    http::Task SelectFile(const http::Request& req);    // POST /share/select/
    http::Task DownloadFile(const http::Request& req);  // GET /share/download

private:
    // The checks every upload passes before its body is read: permission first, then the sender's
    // pace.
    std::optional<http::Response> admitUpload(const http::Request& req, const std::string& ip);
    // admitUpload for a text share: where the hits are shared (`hit`), the share's insert checks
    // the sender and counts the hit itself, so only the permission is checked here.
    std::optional<http::Response> admitText(const http::Request& req, const std::string& ip,
                                            const std::optional<utils::SenderHit>& hit);
    // A failed retrieval's reply, counted against its sender and made to wait when failures across
    // all addresses pass guess_budget.
    http::Response failedGuess(Guess& guess, http::Response reply);
    http::Task shareText(const http::Request& req);
    http::Task shareFile(const http::Request& req);
    utils::Awaitable<utils::Result<utils::Json>> shareBundle(
        const http::Form& form, const std::vector<const http::FilePart*>& parts,
        std::string passwordHash);
    http::Task getCodeFile(const http::Request& req);
    // The selection's look-up and count under the address's lock, which goes once the count is
    // committed.
    http::Task selectFile(const http::Request& req);
    // The same over shared records as one call to the database, awaited on the connection's
    // thread; a protected share, a malformed body, a full budget of seats or a failed call go on
    // to selectFile on a worker.
    http::Task selectShared(const http::Request& req);
    // The password a sender gave in the form: refused, or hashed (empty: none given).
    utils::Awaitable<NewPassword> newPassword(const http::Request& req, const http::Form& form);
    // With the address held, whether protected `share` may go to this receiver: no refusal when
    // it may; else 401 without a password, 423 while its lock lasts, or 403 for a wrong one, which
    // is counted on the guess here and is `wrong` for the caller to count on the share.
    // `waiting`: the step is on a worker and checks there.
    struct PasswordVerdict {
        std::optional<http::Response> refusal = {};
        bool wrong = false;
    };
    utils::Awaitable<PasswordVerdict> checkPassword(const models::FileCodes& share,
                                                    std::optional<std::string> password,
                                                    Guess& guess, bool waiting);
    // The reply `serve` makes; one that sends a file holds a download slot of `ip`'s until it is
    // sent. Past downloads_per_ip at once: 423, to come back shortly.
    http::Response download(const std::string& ip, const std::function<http::Response()>& serve);

    config::AppSettings& settings_;
    const services::FileService& fileSvc_;
    const services::StorageService& storage_;
    const utils::JWTUtil& jwt_;
    utils::IpRateLimiter& errorLimiter_;
    utils::IpRateLimiter& uploadLimiter_;
    const GuessLimits guessLimits_;  // of pickup codes and download keys
    http::Workers& workers_;
    services::SharePasswords& passwords_;
    const bool sharedRecords_;
    utils::KeyedSlots downloads_;  // downloads being sent, by client address
};

// Sends a share's stored file (a bundle's zip) as an attachment named prefix + suffix; 404
// "文件不存在" when there is none.
http::Response serveFile(const http::Request& req, const services::StorageService& storage,
                         const models::FileCodes& share);
// The same for file `index` of a bundle, named as its path ends.
http::Response serveBundleFile(const http::Request& req, const services::StorageService& storage,
                               const models::FileCodes& share, size_t index);

// The file name for `filename*=UTF-8''`: every byte outside the attribute characters as %XX,
// invalid UTF-8 taken as U+FFFD, so no name can end the header or change the name a browser saves.
std::string urlEncode(std::string_view name);

}  // namespace handlers
