#include "handlers/share_handler.hpp"

#include "utils/log.hpp"

#include "handlers/checks.hpp"
#include "ops/metrics.hpp"
#include "http/json_body.hpp"
#include "http/response.hpp"
#include "utils/decimal.hpp"
#include "utils/messages.hpp"
#include "utils/utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fmt/format.h>
#include <stdexcept>

namespace handlers {
namespace {

namespace msg = utils::msg;

constexpr int64_t kErrorLimit = 1;
constexpr int64_t kUploadLimit = 10;
constexpr int64_t kLimitMinutes = 1;

bool isAttrChar(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        return true;
    }
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '&':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string urlEncode(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size() * 3);
    const auto put = [&](unsigned char c) {
        if (isAttrChar(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    };
    for (size_t i = 0; i < name.size();) {
        const size_t len = utils::Utf8SequenceLength(name, i);
        const std::string_view ch = len == 0 ? utils::kReplacementCharacter : name.substr(i, len);
        for (const char c : ch) {
            put(static_cast<unsigned char>(c));
        }
        i += len == 0 ? 1 : len;
    }
    return out;
}

http::Response serveFile(const http::Request& req, const services::StorageService& storage,
                         const models::FileCodes& share) {
    if (share.file_path.empty() && share.uuid_file_name.empty()) {
        return FileNotFound();
    }
    const auto failed = [&share](const utils::Error& err) {
        if (storage::IsMissingFile(err)) {
            return FileNotFound();
        }
        // The store failed (unreachable, refusing our keys): the client learns which way, the log why.
        utils::Logf("download of share {} failed: {}", share.code, err.message);
        return http::JsonError(http::kStatusBadGateway, err.message);
    };
    auto download = storage.Stores().Open(share);
    if (!download) {
        return failed(download.error());
    }
    http::ByteRange part;
    http::Response reply = http::RangedReply(req, download->size, download->modified,
                                             "application/octet-stream", part);
    if (reply.status == http::kStatusRangeNotSatisfiable) {
        return reply;
    }
    if (download->file.Valid()) {
        reply.file = http::FileBody{std::make_shared<http::FileHandle>(download->file.Release()),
                                    part.start, part.length};
    } else {
        auto feed = download->feeder(part.start, part.length);
        if (!feed) {
            return failed(feed.error());
        }
        reply.file = http::FileBody{.length = part.length, .feed = std::move(*feed)};
    }
    reply.SetHeader("Content-Disposition",
                    "attachment; filename*=UTF-8''" + urlEncode(share.prefix + share.suffix));
    return reply;
}

ShareHandler::ShareHandler(models::Records& db, config::AppSettings& settings,
                           const config::Paths& paths, storage::ContentStores& stores,
                           const config::ServerSecret& secret,
                           const utils::IpRateLimiter::MonotonicClock& clock)
    : db_(db),
      settings_(settings),
      fileSvc_(db, settings, services::StorageService(settings, paths, secret, stores)),
      storage_(settings, paths, secret, stores),
      jwt_(secret.AdminJwt(settings.GetString("admin_token"))),
      errorLimiter_(kErrorLimit, kLimitMinutes, clock, "error"),
      uploadLimiter_(kUploadLimit, kLimitMinutes, clock, "upload"),
      guesses_(clock) {
    errorLimiter_.ShareThrough(db.LimiterHits());
    errorLimiter_.CountRefusalsWith(ops::LimiterRefusals("error"));
    uploadLimiter_.ShareThrough(db.LimiterHits());
    uploadLimiter_.CountRefusalsWith(ops::LimiterRefusals("upload"));
    guesses_.ShareThrough(db.LimiterHits());
}

std::unique_ptr<ShareHandler> NewShareHandler(models::Records& db, config::AppSettings& settings,
                                              const config::Paths& paths, storage::ContentStores& stores,
                                              const config::ServerSecret& secret,
                                              utils::IpRateLimiter::MonotonicClock clock) {
    return std::make_unique<ShareHandler>(db, settings, paths, stores, secret, clock);
}

std::optional<http::Response> ShareHandler::admitUpload(const http::Request& req, const std::string& ip) {
    if (auto refusal = checkUploadPermission(req, settings_, jwt_)) {
        return refusal;
    }
    if (!uploadLimiter_.CheckIp(ip)) {
        return TooManyRequests(uploadLimiter_.RetryAfterSeconds(ip));
    }
    return std::nullopt;
}

http::Admission ShareHandler::AdmitText(const http::Request& req) {
    if (auto refusal = admitUpload(req, resolveIP(req, settings_))) {
        return http::Admission::Refuse(std::move(*refusal));
    }
    http::Admission admission;
    admission.kind = http::BodyKind::kForm;
    admission.limit = http::kUrlEncodedLimit;  // room for the longest text, even percent-encoded
    admission.tooLarge = [] { return http::JsonError(http::kStatusForbidden, msg::kTextTooLong); };
    return admission;
}

http::Admission ShareHandler::AdmitFile(const http::Request& req) {
    if (auto refusal = admitUpload(req, resolveIP(req, settings_))) {
        return http::Admission::Refuse(std::move(*refusal));
    }
    const int64_t uploadSize = settings_.GetInt64("uploadSize");
    http::Admission admission;
    admission.kind = http::BodyKind::kForm;
    // The file may be as large as allowed; the rest of the form and its framing fit in the extra MiB.
    admission.limit = uploadSize > INT64_MAX - http::kJsonBodyLimit ? INT64_MAX : uploadSize + http::kJsonBodyLimit;
    admission.tooLarge = [uploadSize] {
        return http::JsonError(http::kStatusForbidden,
                               fmt::format(msg::kFileTooLarge, static_cast<double>(uploadSize) / 1048576.0));
    };
    return admission;
}

http::Admission ShareHandler::AdmitSelect(const http::Request& req) {
    // Checked again under the address lock once the body is in; this only spares receiving it.
    const std::string ip = resolveIP(req, settings_);
    if (!errorLimiter_.CheckIp(ip)) {
        return http::Admission::Refuse(TooManyRequests(errorLimiter_.RetryAfterSeconds(ip)));
    }
    return JsonAdmission();
}

void ShareHandler::ShareText(const http::Request& req, http::Reply reply) {
    const std::string ip = resolveIP(req, settings_);
    if (auto refusal = admitUpload(req, ip)) {
        reply(std::move(*refusal));
        return;
    }

    const http::Form& form = req.ParseForm();
    fileSvc_.ShareTextThen(form.Get("text", ""), utils::ParseDecimalInt64(form.Get("expire_value", "1")),
                           form.Get("expire_style", "day"), [this, ip, reply](utils::Result<utils::Json> details) {
                               if (!details) {
                                   reply(http::JsonError(http::kStatusForbidden, details.error().message));
                                   return;
                               }
                               uploadLimiter_.AddIp(ip);  // only a share that now exists counts against the sender
                               reply(http::JsonOk(*details));
                           });
}

http::Response ShareHandler::ShareFile(const http::Request& req) {
    const std::string ip = resolveIP(req, settings_);
    if (auto refusal = admitUpload(req, ip)) {
        return *refusal;
    }

    const http::Form& form = req.ParseForm();
    const http::FilePart* part = form.File("file");
    if (part == nullptr || part->filename.empty()) {
        return http::JsonError(http::kStatusBadRequest, msg::kNoFilePart);
    }
    storage::FileContent content = storage::FileContent::InMemory(part->data);
    if (!part->InMemory()) {
        // A part that spilled to disk is moved into place rather than read back into memory.
        if (::access(part->path().c_str(), R_OK) != 0) {
            return http::JsonError(http::kStatusInternalError, msg::kFileReadFailed);
        }
        content = storage::FileContent::OnDisk(part->path(), part->size, true);
    }
    auto details = fileSvc_.ShareFile(content, part->filename,
                                      utils::ParseDecimalInt64(form.Get("expire_value", "1")),
                                      form.Get("expire_style", "day"));
    if (!details) {
        return http::JsonError(http::kStatusForbidden, details.error().message);
    }
    uploadLimiter_.AddIp(ip);
    return http::JsonOk(*details);
}

http::Response ShareHandler::GetCodeFile(const http::Request& req) {
    const std::string ip = resolveIP(req, settings_);
    std::optional<models::FileCodes> share;
    {
        // Check, look-up and hit as one step per address: parallel guesses wait and then see the hit.
        auto addressLock = errorLimiter_.LockAddress(ip);
        if (!errorLimiter_.CheckIp(ip)) {
            return TooManyRequests(errorLimiter_.RetryAfterSeconds(ip));
        }
        share = fileSvc_.GetByCode(req.Query("code"));
        if (!share || share->IsExpired(utils::Now()) || !fileSvc_.CountRetrieval(*share)) {
            errorLimiter_.AddIp(ip);
            return failedGuess(FileNotFound());
        }
    }
    if (!share->text.empty()) {
        return http::JsonOk(utils::Json(share->text));
    }
    return serveFile(req, storage_, *share);
}

void ShareHandler::SelectFile(const http::Request& req, http::Reply reply) {
    const std::string ip = resolveIP(req, settings_);
    // The body is parsed before the address lock, so a slow parse never holds up the address.
    std::optional<http::JsonBody> body = http::JsonBody::Read(req);
    auto addressLock = errorLimiter_.TryLockAddress(ip);
    if (!addressLock) {
        // Another request of this address holds it: wait for it on a worker, never on the connection's thread.
        reply.OnWorker([this, ip, body = std::move(body)](http::Reply onWorker) {
            selectCode(body, ip, errorLimiter_.LockAddress(ip), std::move(onWorker));
        });
        return;
    }
    selectCode(body, ip, std::move(*addressLock), std::move(reply));
}

void ShareHandler::selectCode(const std::optional<http::JsonBody>& body, const std::string& ip,
                              utils::IpRateLimiter::AddressLock addressLock, http::Reply reply) {
    if (!errorLimiter_.CheckIp(ip)) {
        reply(TooManyRequests(errorLimiter_.RetryAfterSeconds(ip)));
        return;
    }
    std::string code;
    if (!body || !body->IsObject() || !body->String("code", code)) {
        errorLimiter_.AddIp(ip);
        reply(BadRequest());
        return;
    }
    // The address stays locked until the retrieval is counted (or found wanting), so parallel guesses from
    // it wait and then see the hit.
    auto held = std::make_shared<utils::IpRateLimiter::AddressLock>(std::move(addressLock));
    fileSvc_.SelectFileThen(code, [this, ip, held, reply](std::optional<utils::Json> details) {
        if (!details) {
            errorLimiter_.AddIp(ip);
        }
        { const auto letGo = std::move(*held); }
        reply(details ? http::JsonOk(*details) : failedGuess(FileNotFound()));
    });
}

http::Response ShareHandler::DownloadFile(const http::Request& req) {
    const std::string ip = resolveIP(req, settings_);
    std::optional<models::FileCodes> share;
    {
        auto addressLock = errorLimiter_.LockAddress(ip);
        if (!errorLimiter_.CheckIp(ip)) {
            return TooManyRequests(errorLimiter_.RetryAfterSeconds(ip));
        }
        // A key names one share, so without the share there is nothing it could be right for;
        // answering anything else would tell a guesser which codes exist.
        share = fileSvc_.GetByCode(req.Query("code"));
        if (!share || !storage_.VerifySelectToken(req.Query("key"), *share)) {
            errorLimiter_.AddIp(ip);
            return failedGuess(http::JsonError(http::kStatusForbidden, msg::kDownloadAuthFailed));
        }
    }
    if (!share->text.empty()) {
        return http::JsonOk(utils::Json(share->text));
    }
    return serveFile(req, storage_, *share);
}

http::Response ShareHandler::failedGuess(http::Response reply) {
    reply.delay = guesses_.Fail(settings_.GetInt("guess_budget"));
    return reply;
}

}  // namespace handlers
