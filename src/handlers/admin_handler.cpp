/*
 * Answers the administrator's requests: signing in, reading and changing the settings, and
 * managing shares and the files of the local folder. Admission decides from the address or the
 * token before a body is read; apart from Login, each endpoint then checks the token itself and
 * does not lean on admission. Login and a password change go through the same limiters, so wrong
 * guesses at either count together. A settings change passes NormaliseConfigChanges, the address
 * and theme checks and hashNewPassword, in that order, and is stored only when all of them let it
 * through.
 */
#include "handlers/admin_handler.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "handlers/checks.hpp"
#include "handlers/share_handler.hpp"
#include "handlers/share_password.hpp"
#include "http/json_body.hpp"
#include "models/file_codes.hpp"
#include "ops/metrics.hpp"
#include "services/dashboard_stats.hpp"
#include "services/share_events.hpp"
#include "storage/local_files.hpp"
#include "storage/s3_client.hpp"
#include "utils/decimal.hpp"
#include "utils/messages.hpp"
#include "utils/password_hash.hpp"

namespace handlers {
namespace {

namespace msg = utils::msg;

// 24 × 60 × 60 seconds: an administrator has to sign in again after a day.
constexpr int64_t kTokenLifetimeSeconds = 86400;
constexpr char kTokenType[] = "Bearer";

// Settings whose values are whole numbers, even when the front-end's form sends them as text.
constexpr std::string_view kIntegerKeys[] = {
    "bundleFiles", "bundleSize", "errorCount", "errorMinute", "max_save_seconds", "onedrive_proxy",
    "openUpload",  "port",       "s3_proxy",   "uploadCount", "uploadMinute",     "uploadSize"};

// A floating-point number filling the whole text ("inf" and "nan" included).
std::optional<double> parseFloatText(std::string_view text) {
    // `std::from_chars` takes no leading plus, so one is removed here. A second sign after it is
    // refused, or "+-5" would be read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
            return std::nullopt;
        }
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Empty text, text with something left over ("1.5x") and a number outside a double's range all
    // end here.
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The cast drops the fraction towards zero: 7.9 gives 7 and -7.9 gives -7. The limits have to be
// tested first, because casting a double outside the 64-bit range is undefined. The upper literal
// rounds to 2^63 as a double, one more than the type holds, so the test is `>=`.
int64_t truncateToInt64(double d) {
    // Beyond the 64-bit range the nearest limit is the most useful whole number.
    if (d >= 9223372036854775807.0) {
        return std::numeric_limits<int64_t>::max();
    }
    if (d <= -9223372036854775808.0) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(d);
}

// The size goes out as text, so a client that keeps numbers as doubles loses no digits above 2^53.
utils::Json totalsSize(const services::ShareTotals& totals) {
    return std::to_string(totals.size);
}

// An address setting left out, empty (an S3 endpoint then is the store's own host, a webhook none),
// or one `valid` accepts.
bool addressAcceptable(const utils::Json& changes, const char* key,
                       bool (*valid)(std::string_view)) {
    const auto endpoint = changes.find(key);
    // A null passes like a missing key, but it stays in `changes` and is handed on to the settings
    // with the rest.
    if (endpoint == changes.end() || endpoint->is_null()) {
        return true;
    }
    if (!endpoint->is_string()) {
        return false;
    }
    const std::string& value = endpoint->get_ref<const std::string&>();
    return value.empty() || valid(value);
}

// The settings whose values the settings read answers masked.
constexpr std::string_view kSecretKeys[] = {"admin_token", "aws_session_token", "onedrive_password",
                                            "s3_secret_access_key", "webdav_password"};

// A theme may only be one of the folders right below themes/ that the choices offer.
bool themeAcceptable(const utils::Json& changes, const config::AppSettings& settings,
                     const config::Paths& paths) {
    const auto theme = changes.find("themesSelect");
    if (theme == changes.end()) {
        return true;
    }
    // Unlike the address settings, a null is refused here, because it is not a string.
    return theme->is_string() &&
           IsThemeChoice(settings, paths, theme->get_ref<const std::string&>());
}

}  // namespace

// Changes `config` in place, so the caller passes a copy and not the live settings. The marker put
// in is the one NormaliseConfigChanges recognises, which lets a form send the whole configuration
// back without overwriting its secrets. A key that is absent is not added.
void MaskSecrets(utils::Json& config) {
    for (const std::string_view key : kSecretKeys) {
        const auto it = config.find(std::string(key));
        // An empty secret says only that none is set; the password is never empty.
        if (it != config.end() &&
            (key == "admin_token" || !config::AppSettings::ToString(*it).empty())) {
            *it = kMaskedSecret;
        }
    }
}

// Converts `changes` in place and returns false only when `admin_token` is there but null or
// empty; a body without it is accepted. After false the conversion has stopped half-way, so the
// map must not be stored. UpdateConfig calls this before its other checks, which look at the
// values left here.
bool NormaliseConfigChanges(utils::Json& changes) {
    if (changes.is_null()) {
        changes = utils::Json::object();
    }
    // The theme list comes with the program, never from the settings page.
    changes.erase("themesChoices");
    // A secret sent back as it was read (masked) stays as it is.
    for (const std::string_view key : kSecretKeys) {
        const auto it = changes.find(std::string(key));
        // This has to come before the password test below: a masked `admin_token` is gone by then
        // and is not taken for a new password.
        if (it != changes.end() && it->is_string() && *it == kMaskedSecret) {
            changes.erase(it);
        }
    }

    const auto token = changes.find("admin_token");
    if (token != changes.end() &&
        (token->is_null() ||
         (token->is_string() && token->get_ref<const std::string&>().empty()))) {
        return false;
    }

    for (const std::string_view key : kIntegerKeys) {
        const auto it = changes.find(std::string(key));
        if (it == changes.end()) {
            continue;
        }
        // A number loses its fraction, so 10.7 is kept as 10. Text that ParseWholeNumber does not
        // accept stays as it was sent.
        if (it->is_number()) {
            *it = truncateToInt64(it->get<double>());
        } else if (it->is_string()) {
            if (auto value = utils::ParseWholeNumber(it->get_ref<const std::string&>())) {
                *it = *value;
            }
        }
    }

    if (const auto opacity = changes.find("opacity");
        opacity != changes.end() && opacity->is_string()) {
        // Text that is no number at all is left in place as text; only a value such as "inf" or
        // "nan" is taken out of the changes.
        if (auto value = parseFloatText(opacity->get_ref<const std::string&>())) {
            if (std::isfinite(*value)) {
                *opacity = *value;
            } else {
                // Not finite has no JSON form: the stored opacity stays as it was.
                changes.erase(opacity);
            }
        }
    }
    return true;
}

// The services and limiters are kept by reference, so they must outlive the handler.
// `loginLimiter_` is also one of the limiters in `loginLimits_`, so a check through it sees the
// failures that Guess has counted.
AdminHandler::AdminHandler(const Deps& deps)
    : db_(deps.records),
      settings_(deps.settings),
      paths_(deps.paths),
      fileSvc_(deps.files),
      storage_(deps.storage),
      jwt_(deps.adminTokens),
      loginLimiter_(deps.limiters.login),
      loginLimits_{deps.limiters.login, deps.limiters.loginNetwork, deps.limiters.loginFailures},
      workers_(deps.workers),
      passwords_(deps.passwords) {}

// Turns an address away while its wait lasts, before its body is taken in. Nothing is counted at
// this point: a failure is recorded only once Login has compared the password.
utils::Awaitable<http::Admission> AdminHandler::AdmitLogin(const http::Request& req) {
    const std::string ip = resolveIP(req, settings_);
    if (!loginLimiter_.CheckIp(ip)) {
        co_return http::Admission::Refuse(TooManyRequests(loginLimiter_.RetryAfterSeconds(ip)));
    }
    co_return JsonAdmission();
}

// A refusal from the token check becomes the admission's own; without one, the body is let in up
// to the JSON limit.
utils::Awaitable<http::Admission> AdminHandler::AdmitJson(const http::Request& req) {
    co_return JsonAdmission(checkAdminPermission(req, jwt_));
}

http::Task AdminHandler::Login(const http::Request& req) {
    // The lambda holds `req` and the handler by reference. That works because the coroutine's
    // frame stays alive, suspended, until the awaited work has finished; the request itself must
    // live as long as the task. The other endpoints built on Run depend on the same thing.
    co_return co_await workers_.Run([&]() -> http::Response {
        const std::string ip = resolveIP(req, settings_);
        // Asked again because other requests from this address may have failed since admission.
        if (!loginLimiter_.CheckIp(ip)) {
            return TooManyRequests(loginLimiter_.RetryAfterSeconds(ip));
        }

        auto body = http::JsonBody::Read(req);
        std::string password;
        if (!body || !body->IsObject() || !body->String("password", password)) {
            return BadRequest();
        }
        {
            // Check, compare and count as one step per address, so parallel guesses cannot all slip
            // in under the limit; the body was read before, so a slow client holds nobody up.
            auto addressLock = loginLimiter_.LockAddress(ip);
            // Declared after the lock and so destroyed before it: the guess gives up its seat
            // while the address is still held.
            Guess guess(loginLimits_, ip);
            if (!guess.Admitted()) {
                return guess.Refusal();
            }
            // A right password does not reach Fail, so it adds nothing to the address or network
            // counts, and nothing here clears the failures counted earlier.
            if (!utils::VerifyPassword(password, settings_.GetString("admin_token"))) {
                // Failures from every address together past login_budget a minute make each answer
                // wait.
                return guess.Fail(http::JsonError(http::kStatusUnauthorized, msg::kPasswordWrong),
                                  settings_.GetInt("login_budget"));
            }
        }
        // The claim has to be a JSON true, because isAdmin accepts no other type. The token is
        // made after the block, when the address is already free for the next request.
        const std::string token =
            jwt_.CreateToken(utils::Json{{"is_admin", true}}, kTokenLifetimeSeconds);
        return http::JsonOk(utils::Json{{"token", token}, {"token_type", kTokenType}});
    });
}

// Counts are numbers in the reply while the sizes are text, so a client has to convert the sizes
// before it adds them up.
http::Task AdminHandler::Dashboard(const http::Request& req) {
    co_return co_await workers_.Run([&]() -> http::Response {
        if (auto refusal = checkAdminPermission(req, jwt_)) {
            return *refusal;
        }
        const services::DashboardStats stats = services::GetDashboardStats(db_);
        return http::JsonOk(utils::Json{
            {"totalFiles", stats.all.count},
            {"storageUsed", totalsSize(stats.all)},
            {"sysUptime", stats.sysUptime},
            {"yesterdayCount", stats.yesterday.count},
            {"yesterdaySize", totalsSize(stats.yesterday)},
            {"todayCount", stats.today.count},
            {"todaySize", totalsSize(stats.today)},
        });
    });
}

http::Task AdminHandler::GetConfig(const http::Request& req) {
    co_return co_await workers_.Run([&]() -> http::Response {
        if (auto refusal = checkAdminPermission(req, jwt_)) {
            return *refusal;
        }
        // A local copy, so the masking below changes the reply and not the settings.
        utils::Json config = settings_.GetAllConfig();
        MaskSecrets(config);
        // Replaces the stored theme list with one that also holds the themes found on disk.
        config["themesChoices"] = ThemeChoices(settings_, paths_);
        return http::JsonOk(config);
    });
}

// Returns the refusal to send, or nullopt when the update may go on. In the second case
// `admin_token` is either absent from `changes` or replaced by its hash, so the plain password
// does not reach the settings. NormaliseConfigChanges must have run before, or a masked value
// would be taken for a new password.
std::optional<http::Response> AdminHandler::hashNewPassword(const http::Request& req,
                                                            const http::JsonBody& body,
                                                            utils::Json& changes) {
    const auto token = changes.find("admin_token");
    if (token == changes.end()) {
        return std::nullopt;
    }
    // A token alone must not be enough to take the account over: the current password is asked
    // for, and a wrong one counts as a wrong login.
    const std::string ip = resolveIP(req, settings_);
    if (!loginLimiter_.CheckIp(ip)) {
        return TooManyRequests(loginLimiter_.RetryAfterSeconds(ip));
    }
    {
        // The same lock and limits as in Login, so trying passwords through this endpoint gives an
        // address no extra attempts.
        auto addressLock = loginLimiter_.LockAddress(ip);
        Guess guess(loginLimits_, ip);
        if (!guess.Admitted()) {
            return guess.Refusal();
        }
        const std::string stored = settings_.GetString("admin_token");
        // Scripts written for earlier releases send the password they signed in with along with
        // every change: that one changes nothing.
        if (utils::VerifyPassword(config::AppSettings::ToString(*token), stored)) {
            // Without the erase, the password would be stored as plain text in the setting.
            changes.erase(token);
            return std::nullopt;
        }
        std::string current;
        // A `current_password` that cannot be read counts as a failure, just like a wrong one.
        if (!body.String("current_password", current) || !utils::VerifyPassword(current, stored)) {
            return guess.Fail(http::JsonError(http::kStatusForbidden, msg::kCurrentPasswordWrong),
                              settings_.GetInt("login_budget"));
        }
    }
    // Hashing comes after the block, so neither the address lock nor the seat is held while it
    // runs.
    auto hash = utils::HashPassword(config::AppSettings::ToString(*token));
    if (!hash) {
        return http::JsonError(http::kStatusInternalError, hash.error().message);
    }
    *token = *hash;
    return std::nullopt;
}

http::Task AdminHandler::UpdateConfig(const http::Request& req) {
    co_return co_await workers_.Run([&]() -> http::Response {
        if (auto refusal = checkAdminPermission(req, jwt_)) {
            return *refusal;
        }
        auto body = http::JsonBody::Read(req);
        if (!body || !body->IsObject()) {
            return BadRequest();
        }
        utils::Json changes = body->FreeMap();
        if (!NormaliseConfigChanges(changes)) {
            return http::JsonError(http::kStatusBadRequest, msg::kAdminPasswordEmpty);
        }
        if (!addressAcceptable(changes, "s3_endpoint_url", &storage::S3Client::EndpointIsValid)) {
            return http::JsonError(http::kStatusBadRequest, msg::kS3EndpointInvalid);
        }
        if (!addressAcceptable(changes, "webhook_url", &services::ShareEvents::UrlIsValid)) {
            return http::JsonError(http::kStatusBadRequest, msg::kWebhookUrlInvalid);
        }
        if (!themeAcceptable(changes, settings_, paths_)) {
            return http::JsonError(http::kStatusBadRequest, msg::kThemeUnknown);
        }
        // This is the last check, so a request refused for an address or a theme costs neither a
        // password attempt nor a hash. Up to here nothing has been written, and a refusal leaves
        // the settings as they were.
        if (auto refusal = hashNewPassword(req, *body, changes)) {
            return std::move(*refusal);
        }
        settings_.UpdateConfig(
            changes);  // a failed save is not reported: the new values hold until restart
        return http::JsonOk(utils::Json(msg::kUpdated));
    });
}

http::Task AdminHandler::FileList(const http::Request& req) {
    co_return co_await workers_.Run([&]() -> http::Response {
        if (auto refusal = checkAdminPermission(req, jwt_)) {
            return *refusal;
        }
        // The default stands in only for a parameter left out; "page=" with no value reaches the
        // parser as empty text.
        const int64_t page =
            utils::ParseDecimalInt64(req.HasQuery("page") ? req.Query("page") : "1");
        const int64_t size =
            utils::ParseDecimalInt64(req.HasQuery("size") ? req.Query("size") : "10");
        const services::FileList list = fileSvc_.ListFiles(page, size, req.Query("keyword"));

        utils::OrderedJson data = utils::OrderedJson::array();
        for (const models::FileCodes& share : list.files) {
            data.push_back(models::ToJson(share));
        }
        // Members in name order, as every map in a reply; the records keep their column order.
        utils::OrderedJson detail;
        // OrderedJson writes members in the order they are added, so a new one belongs at its
        // alphabetical place in this sequence. `page` and `size` repeat what was parsed from the
        // request.
        detail["data"] = std::move(data);
        detail["page"] = page;
        detail["size"] = size;
        detail["total"] = list.total;
        return http::JsonOk(detail);
    });
}

http::Task AdminHandler::FileDelete(const http::Request& req) {
    co_return co_await workers_.Run([&]() -> http::Response {
        if (auto refusal = checkAdminPermission(req, jwt_)) {
            return *refusal;
        }
        auto body = http::JsonBody::Read(req);
        int64_t id = 0;
        // A negative id has to be refused before the cast to unsigned, which would turn -1 into
        // 18446744073709551615.
        if (!body || !body->IsObject() || !body->Int64("id", id) || id < 0) {
            return BadRequest();
        }
        fileSvc_.DeleteFile(static_cast<uint64_t>(id));
        return http::JsonOk(utils::Json(msg::kDeleted));
    });
}

http::Task AdminHandler::FileDownload(const http::Request& req) {
    co_return co_await workers_.Run([&]() -> http::Response {
        if (auto refusal = checkAdminPermission(req, jwt_)) {
            return *refusal;
        }
        const int64_t id = utils::ParseDecimalInt64(req.Query("id"));
        // Zero and negative ids are answered like a share that does not exist, without a lookup.
        auto share = id > 0 ? fileSvc_.GetById(static_cast<uint64_t>(id)) : std::nullopt;
        if (!share) {
            return FileNotFound();
        }
        if (share->IsTextShare()) {
            return http::JsonOk(utils::Json(share->text));
        }
        // Served without counting a retrieval: the administrator looking at a share does not use it
        // up.
        return serveFile(req, storage_, *share);
    });
}

// The work is not one single Run call because the hashing is awaited, and the plain function given
// to Run cannot do that. The token and the body are therefore checked first, a new password is
// hashed next, and the records are changed last on a worker. The values read from the body live in
// the coroutine's frame, so the final lambda can refer to them.
http::Task AdminHandler::UpdateFile(const http::Request& req) {
    if (auto refusal = checkAdminPermission(req, jwt_)) {
        co_return std::move(*refusal);
    }
    auto body = http::JsonBody::Read(req);
    int64_t id = 0;
    int64_t expiredCount = 0;
    std::string code;
    std::string prefix;
    std::string suffix;
    std::string expiredAt;
    bool unlock = false;
    if (!body || !body->IsObject() || !body->Int64("id", id) || id < 0 ||
        !body->String("code", code) || !body->String("prefix", prefix) ||
        !body->String("suffix", suffix) || !body->String("expired_at", expiredAt) ||
        !body->Int64("expired_count", expiredCount) || !body->Bool("unlock", unlock)) {
        co_return BadRequest();
    }
    // A share's password, when the body names one: a new one is hashed on its pool, "" removes it.
    services::FileService::PasswordChange change{.unlock = unlock};
    // `change.hash` has three states: unset leaves the password alone (field missing or null),
    // empty removes it, and other text is the new hash.
    if (const utils::Json* password = body->Field("password"); password && !password->is_null()) {
        if (!password->is_string()) {
            co_return BadRequest();
        }
        if (password->get_ref<const std::string&>().empty()) {
            change.hash = std::string();
        } else {
            NewPassword hashed =
                co_await HashNewPassword(password->get<std::string>(), true, settings_, passwords_);
            if (hashed.refusal) {
                co_return std::move(*hashed.refusal);
            }
            change.hash = std::move(hashed.hash);
        }
    }
    co_return co_await workers_.Run([&]() -> http::Response {
        // An end-to-end share's verifier stands where a password's hash would: a password set or
        // taken away would leave it impossible, or pointless, to open.
        if (change.hash) {
            // Looked up only when the hash would change, so a plain unlock goes through for an
            // end-to-end share too. An id without a share also passes and is left to UpdateFile.
            if (auto share = fileSvc_.GetById(static_cast<uint64_t>(id));
                share && share->IsEndToEnd()) {
                return BadRequest();
            }
        }
        if (auto err = fileSvc_.UpdateFile(static_cast<uint64_t>(id), code, prefix, suffix,
                                           expiredAt, expiredCount)) {
            return http::JsonError(http::kStatusBadRequest, err->message);
        }
        // Reached only after the other fields were accepted, and skipped when the body asks for
        // neither a password change nor an unlock.
        if (change.hash || change.unlock) {
            if (auto err = fileSvc_.UpdatePassword(static_cast<uint64_t>(id), change)) {
                return http::JsonError(http::kStatusBadRequest, err->message);
            }
        }
        return http::JsonOk(utils::Json(msg::kUpdated));
    });
}

http::Task AdminHandler::GetLocalLists(const http::Request& req) {
    co_return co_await workers_.Run([&]() -> http::Response {
        if (auto refusal = checkAdminPermission(req, jwt_)) {
            return *refusal;
        }
        const std::vector<storage::LocalFile> files =
            storage::ListLocalFiles(storage_.GetLocalDir());
        // An empty folder is answered with null and not with an empty array, so a client has to
        // accept both forms.
        if (files.empty()) {
            return http::JsonOk(utils::Json(nullptr));
        }
        utils::Json detail = utils::Json::array();
        for (const storage::LocalFile& file : files) {
            detail.push_back({{"file", file.file}, {"ctime", file.ctime}, {"size", file.size}});
        }
        return http::JsonOk(detail);
    });
}

http::Task AdminHandler::DeleteLocalFile(const http::Request& req) {
    co_return co_await workers_.Run([&]() -> http::Response {
        if (auto refusal = checkAdminPermission(req, jwt_)) {
            return *refusal;
        }
        auto body = http::JsonBody::Read(req);
        std::string filename;
        if (!body || !body->IsObject() || !body->String("filename", filename)) {
            return BadRequest();
        }
        // Whatever the cause, an error from the delete is answered as 404 with the error's own
        // message.
        if (auto err = storage::DeleteLocalFile(storage_.GetLocalDir(), filename)) {
            return http::JsonError(http::kStatusNotFound, err->message);
        }
        return http::JsonOk(utils::Json(msg::kDeleted));
    });
}

http::Task AdminHandler::ShareLocalFile(const http::Request& req) {
    // shareLocalFile is a coroutine, so it goes to Await, while Run takes a function that returns
    // a finished response. It keeps only a reference to `req`, which must live until the task
    // ends.
    return workers_.Await(shareLocalFile(req));
}

http::Task AdminHandler::shareLocalFile(const http::Request& req) {
    if (auto refusal = checkAdminPermission(req, jwt_)) {
        co_return std::move(*refusal);
    }
    auto body = http::JsonBody::Read(req);
    std::string filename;
    int64_t expireValue = 0;
    std::string expireStyle;
    if (!body || !body->IsObject() || !body->String("filename", filename) ||
        !body->Int64("expire_value", expireValue) || !body->String("expire_style", expireStyle)) {
        co_return BadRequest();
    }
    // `filename` and `expireStyle` are moved from here, so they must not be read further down.
    auto details =
        co_await fileSvc_.ShareLocalFile(std::move(filename), expireValue, std::move(expireStyle));
    if (!details) {
        co_return http::JsonError(http::kStatusNotFound, details.error().message);
    }
    co_return http::JsonOk(*details);
}

}  // namespace handlers
