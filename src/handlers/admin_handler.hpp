// The administrator's endpoints: login, usage figures, the site's settings, the shares and the
// local folder. Every endpoint but the login admits only a request that carries a valid
// administrator token.
#pragma once

#include <chrono>
#include <memory>

#include "config/app_settings.hpp"
#include "config/paths.hpp"
#include "config/server_secret.hpp"
#include "storage/store.hpp"
#include "http/body.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "models/records.hpp"
#include "services/file_service.hpp"
#include "services/storage_service.hpp"
#include "utils/guess_budget.hpp"
#include "utils/ip_rate_limiter.hpp"
#include "utils/json.hpp"
#include "utils/jwt_util.hpp"

namespace handlers {

class AdminHandler {
public:
    AdminHandler(models::Records& db, config::AppSettings& settings, const config::Paths& paths,
                 storage::ContentStores& stores, const config::ServerSecret& secret,
                 const utils::IpRateLimiter::MonotonicClock& clock);

    // Admission steps, before any byte of a body is read: the login's pace, and the token elsewhere.
    http::Admission AdmitLogin(const http::Request& req);
    http::Admission AdmitJson(const http::Request& req);

    http::Response Login(const http::Request& req);            // POST /admin/login
    http::Response Dashboard(const http::Request& req);        // GET /admin/dashboard
    http::Response GetConfig(const http::Request& req);        // GET /admin/config/get
    http::Response UpdateConfig(const http::Request& req);     // PATCH /admin/config/update
    http::Response FileList(const http::Request& req);         // GET /admin/file/list
    http::Response FileDelete(const http::Request& req);       // DELETE /admin/file/delete
    http::Response FileDownload(const http::Request& req);     // GET /admin/file/download
    http::Response UpdateFile(const http::Request& req);       // PATCH /admin/file/update
    http::Response GetLocalLists(const http::Request& req);    // GET /admin/local/lists
    http::Response DeleteLocalFile(const http::Request& req);  // DELETE /admin/local/delete
    http::Response ShareLocalFile(const http::Request& req);   // POST /admin/local/share

private:
    models::Records& db_;
    config::AppSettings& settings_;
    services::FileService fileSvc_;
    services::StorageService storage_;
    // Signs and checks tokens with the password read at start-up, so a password change leaves
    // issued tokens valid until the next start.
    utils::JWTUtil jwt_;
    // Five wrong passwords from one address refuse it until a minute after the fifth.
    utils::IpRateLimiter loginLimiter_;
    // Wrong passwords from every address together.
    utils::GuessBudget loginFailures_;
};

// Builds the group once at start-up; the administrator password is read now for the token key. The
// clock drives the login limiter (tests pass their own).
std::unique_ptr<AdminHandler> NewAdminHandler(
    models::Records& db, config::AppSettings& settings, const config::Paths& paths,
    storage::ContentStores& stores, const config::ServerSecret& secret,
    utils::IpRateLimiter::MonotonicClock clock = [] { return std::chrono::steady_clock::now(); });

// The settings update's conversions of a body already read as a free map (numbers as doubles): the
// theme list removed, counters and sizes made whole numbers, `opacity` made a number. False when
// `admin_token` is missing, null or empty, and the update must be refused.
bool NormaliseConfigChanges(utils::Json& changes);

}  // namespace handlers
