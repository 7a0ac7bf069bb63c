// The public share endpoints: post a text or a file, select it by pickup code, download it by signed link.
#pragma once

#include "config/app_settings.hpp"
#include "config/paths.hpp"
#include "config/server_secret.hpp"
#include "storage/store.hpp"
#include "http/body.hpp"
#include "http/json_body.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "models/records.hpp"
#include "models/file_codes.hpp"
#include "services/file_service.hpp"
#include "services/storage_service.hpp"
#include "utils/guess_budget.hpp"
#include "utils/ip_rate_limiter.hpp"
#include "utils/jwt_util.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace handlers {

class ShareHandler {
public:
    ShareHandler(models::Records& db, config::AppSettings& settings, const config::Paths& paths,
                 storage::ContentStores& stores, const config::ServerSecret& secret, const utils::IpRateLimiter::MonotonicClock& clock);

    // Admission steps: what each route with a body checks before any byte of it is read.
    http::Admission AdmitText(const http::Request& req);
    http::Admission AdmitFile(const http::Request& req);
    http::Admission AdmitSelect(const http::Request& req);

    // The two everyday routes answer once their write is committed, without holding a thread meanwhile.
    void ShareText(const http::Request& req, http::Reply reply);   // POST /share/text/
    http::Response ShareFile(const http::Request& req);    // POST /share/file/
    http::Response GetCodeFile(const http::Request& req);  // GET /share/select/
    void SelectFile(const http::Request& req, http::Reply reply);  // POST /share/select/
    http::Response DownloadFile(const http::Request& req); // GET /share/download

private:
    // The checks every upload passes before its body is read: permission first, then the sender's pace.
    std::optional<http::Response> admitUpload(const http::Request& req, const std::string& ip);
    // A failed retrieval's reply, made to wait when failures across all addresses pass
    // guess_budget.
    http::Response failedGuess(http::Response reply);
    // A selection's look-up and count under the address's lock, which goes once the count is committed.
    void selectCode(const std::optional<http::JsonBody>& body, const std::string& ip,
                    utils::IpRateLimiter::AddressLock addressLock, http::Reply reply);

    models::Records& db_;
    config::AppSettings& settings_;
    services::FileService fileSvc_;
    services::StorageService storage_;
    utils::JWTUtil jwt_;
    // One failed look-up, malformed selection or wrong download key blocks an address for a minute.
    utils::IpRateLimiter errorLimiter_;
    // Ten shares created block an address until a minute after the tenth.
    utils::IpRateLimiter uploadLimiter_;
    // Failed retrievals from every address together.
    utils::GuessBudget guesses_;
};

// Builds the group once at start-up; the administrator password is read now for the token key. The clock
// drives the rate limiters (tests pass their own).
std::unique_ptr<ShareHandler> NewShareHandler(
    models::Records& db, config::AppSettings& settings, const config::Paths& paths,
    storage::ContentStores& stores, const config::ServerSecret& secret,
    utils::IpRateLimiter::MonotonicClock clock = [] { return std::chrono::steady_clock::now(); });

// Sends a share's stored file as an attachment named prefix + suffix; 404 "文件不存在" when there is none.
http::Response serveFile(const http::Request& req, const services::StorageService& storage,
                         const models::FileCodes& share);

// The file name for `filename*=UTF-8''`: every byte outside the attribute characters as %XX, invalid UTF-8
// taken as U+FFFD, so no name can end the header or change the name a browser saves.
std::string urlEncode(std::string_view name);

}  // namespace handlers
