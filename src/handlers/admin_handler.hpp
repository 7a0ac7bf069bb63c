// The administrator's endpoints: login, usage figures, the site's settings, the shares and the
// local folder. Every endpoint but the login admits only a request that carries a valid
// administrator token.
#pragma once

#include <chrono>
#include <memory>

#include "config/app_settings.hpp"
#include "config/paths.hpp"
#include "handlers/checks.hpp"
#include "handlers/deps.hpp"
#include "http/body.hpp"
#include "http/handler.hpp"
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
    explicit AdminHandler(const Deps& deps);

    // Admission steps, before any byte of a body is read: the login's pace, and the token
    // elsewhere.
    utils::Awaitable<http::Admission> AdmitLogin(const http::Request& req);
    utils::Awaitable<http::Admission> AdmitJson(const http::Request& req);

    http::Task Login(const http::Request& req);            // POST /admin/login
    http::Task Dashboard(const http::Request& req);        // GET /admin/dashboard
    http::Task GetConfig(const http::Request& req);        // GET /admin/config/get
    http::Task UpdateConfig(const http::Request& req);     // PATCH /admin/config/update
    http::Task FileList(const http::Request& req);         // GET /admin/file/list
    http::Task FileDelete(const http::Request& req);       // DELETE /admin/file/delete
    http::Task FileDownload(const http::Request& req);     // GET /admin/file/download
    http::Task UpdateFile(const http::Request& req);       // PATCH /admin/file/update
    http::Task GetLocalLists(const http::Request& req);    // GET /admin/local/lists
    http::Task DeleteLocalFile(const http::Request& req);  // DELETE /admin/local/delete
    http::Task ShareLocalFile(const http::Request& req);   // POST /admin/local/share

private:
    // Copies the file in on a worker, then awaits the share's record.
    http::Task shareLocalFile(const http::Request& req);

    models::Records& db_;
    config::AppSettings& settings_;
    const services::FileService& fileSvc_;
    const services::StorageService& storage_;
    const utils::JWTUtil& jwt_;
    utils::IpRateLimiter& loginLimiter_;
    const GuessLimits loginLimits_;  // of the administrator password
    http::Workers& workers_;
    services::SharePasswords& passwords_;
};

// The settings update's conversions of a body already read as a free map (numbers as doubles): the
// theme list removed, counters and sizes made whole numbers, `opacity` made a number. False when
// `admin_token` is missing, null or empty, and the update must be refused.
bool NormaliseConfigChanges(utils::Json& changes);

}  // namespace handlers
