#include "handlers/share_handler.hpp"

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

#include <fmt/format.h>

#include "config/bundle_paths.hpp"
#include "handlers/checks.hpp"
#include "http/json_body.hpp"
#include "http/response.hpp"
#include "ops/metrics.hpp"
#include "services/end_to_end.hpp"
#include "utils/decimal.hpp"
#include "utils/ip_address.hpp"
#include "utils/log.hpp"
#include "utils/messages.hpp"
#include "utils/time_format.hpp"
#include "utils/utf8.hpp"
#include "zip/crc.hpp"

namespace handlers {
namespace {

// An address past its downloads at once may try again this soon: a download ends in seconds, or in
// the write time-out when its client stalls.
constexpr int64_t kDownloadRetrySeconds = 5;

// {"code","expires_at","name","pickups_left","size","text"} (and an end-to-end share's "e2e" after
// "code", a file's "file_hash" and a bundle's "files" before "name"), members in name order as
// every reply writes them; written straight to text, as a selection is the most frequent reply
// there is.
http::Response selectionReply(const services::Selection& selected) {
    std::string detail;
    // The members' names and framing, a time and a count, besides the values of any length.
    detail.reserve(128 + selected.code.size() + selected.e2e.size() + selected.file_hash.size() +
                   selected.name.size() + selected.text.size());
    detail += "{\"code\":";
    utils::AppendJsonString(detail, selected.code);
    if (!selected.e2e.empty()) {
        detail += ",\"e2e\":";
        detail += services::E2eSelection(selected.e2e).dump();
    }
    detail += ",\"expires_at\":";
    if (selected.expires_at) {
        utils::AppendJsonString(detail, utils::FormatRfc3339(*selected.expires_at));
    } else {
        detail += "null";
    }
    if (!selected.file_hash.empty()) {
        detail += ",\"file_hash\":";
        utils::AppendJsonString(detail, selected.file_hash);
    }
    if (!selected.files.empty()) {
        detail += ",\"files\":[";
        for (size_t i = 0; i < selected.files.size(); ++i) {
            const services::SelectedFile& file = selected.files[i];
            detail += i == 0 ? "{\"path\":" : ",{\"path\":";
            utils::AppendJsonString(detail, file.path);
            detail += ",\"size\":";
            detail += std::to_string(file.size);
            detail += ",\"text\":";
            utils::AppendJsonString(detail, file.text);
            detail += '}';
        }
        detail += ']';
    }
    detail += ",\"name\":";
    utils::AppendJsonString(detail, selected.name);
    detail += ",\"pickups_left\":";
    detail += selected.pickups_left ? std::to_string(*selected.pickups_left) : "null";
    detail += ",\"size\":";
    detail += std::to_string(selected.size);
    detail += ",\"text\":";
    utils::AppendJsonString(detail, selected.text);
    detail += '}';
    return http::JsonOkWritten(detail);
}

namespace msg = utils::msg;

// The characters that may stand unencoded in an extended header parameter such as filename*. The
// percent sign, the apostrophe and the asterisk must stay out, because they have a meaning of
// their own in that syntax.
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

// A guess's limits as the database checks and counts them; none unless all three are shared.
std::optional<models::GuessHits> sharedGuessOf(const GuessLimits& limits, const std::string& ip) {
    auto address = limits.address.SharedHitOf(ip);
    auto network = limits.network.SharedHitOf(utils::NetworkKeyOf(ip));
    auto failures = limits.budget.SharedCountOf();
    if (!address || !network || !failures) {
        return std::nullopt;
    }
    return models::GuessHits{.address = std::move(*address),
                             .network = std::move(*network),
                             .failures = std::move(failures->name),
                             .failureWindow = failures->window};
}

}  // namespace

// Percent-encodes a file name for the filename* parameter, byte by byte. A space becomes %20 and
// "é" (bytes C3 A9) becomes %C3%A9: for A9 the high half 10 picks 'A' and the low half picks '9'.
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
        // Length 0 marks a byte that starts no valid sequence. It is replaced by the replacement
        // character and skipped alone, so the output is valid UTF-8 once decoded and the loop
        // still moves forward.
        const size_t len = utils::Utf8SequenceLength(name, i);
        const std::string_view ch = len == 0 ? utils::kReplacementCharacter : name.substr(i, len);
        for (const char c : ch) {
            put(static_cast<unsigned char>(c));
        }
        i += len == 0 ? 1 : len;
    }
    return out;
}

namespace {

// A download of `name`, whole or in the range the request asks for.
http::Response serveDownload(const http::Request& req, const models::FileCodes& share,
                             utils::Result<storage::Download> download, std::string_view name) {
    const auto failed = [&share](const utils::Error& err) {
        if (storage::IsMissingFile(err)) {
            return FileNotFound();
        }
        // The store failed (unreachable, refusing our keys): the client learns which way, the log
        // why.
        utils::Logf("download of share {} failed: {}", share.code, utils::QuoteForLog(err.message));
        return FailureReply(http::kStatusBadGateway, err);
    };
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
    reply.SetHeader("Content-Disposition", "attachment; filename*=UTF-8''" + urlEncode(name));
    return reply;
}

}  // namespace

http::Response serveFile(const http::Request& req, const services::StorageService& storage,
                         const models::FileCodes& share) {
    if (share.file_path.empty() && share.uuid_file_name.empty()) {
        return FileNotFound();
    }
    return serveDownload(req, share, storage.Stores().Open(share), share.prefix + share.suffix);
}

http::Response serveBundleFile(const http::Request& req, const services::StorageService& storage,
                               const models::FileCodes& share, size_t index) {
    const std::vector<models::BundleFile> files = models::BundleFilesOf(share);
    if (index >= files.size()) {
        return FileNotFound();
    }
    const std::string& path = files[index].path;
    const size_t slash = path.rfind('/');
    return serveDownload(req, share, storage.Stores().OpenBundleFile(share, index),
                         slash == std::string::npos ? path : path.substr(slash + 1));
}

ShareHandler::ShareHandler(const Deps& deps)
    : settings_(deps.settings),
      fileSvc_(deps.files),
      storage_(deps.storage),
      jwt_(deps.adminTokens),
      errorLimiter_(deps.limiters.error),
      uploadLimiter_(deps.limiters.upload),
      guessLimits_{deps.limiters.error, deps.limiters.errorNetwork, deps.limiters.guesses},
      workers_(deps.workers),
      passwords_(deps.passwords),
      sharedRecords_(deps.records.SharedByInstances()) {}

std::optional<http::Response> ShareHandler::admitUpload(const http::Request& req,
                                                        const std::string& ip) {
    if (auto refusal = checkUploadPermission(req, settings_, jwt_)) {
        return refusal;
    }
    if (!uploadLimiter_.CheckIp(ip)) {
        return TooManyRequests(uploadLimiter_.RetryAfterSeconds(ip));
    }
    return std::nullopt;
}

std::optional<http::Response> ShareHandler::admitText(const http::Request& req,
                                                      const std::string& ip,
                                                      const std::optional<utils::SenderHit>& hit) {
    return hit ? checkUploadPermission(req, settings_, jwt_) : admitUpload(req, ip);
}

utils::Awaitable<http::Admission> ShareHandler::AdmitText(const http::Request& req) {
    const std::string ip = resolveIP(req, settings_);
    if (auto refusal = admitText(req, ip, uploadLimiter_.SharedHitOf(ip))) {
        co_return http::Admission::Refuse(std::move(*refusal));
    }
    http::Admission admission;
    admission.kind = http::BodyKind::kForm;
    admission.limit = http::kUrlEncodedLimit;  // room for the longest text, even percent-encoded
    admission.tooLarge = [] { return http::JsonError(http::kStatusForbidden, msg::kTextTooLong); };
    co_return admission;
}

utils::Awaitable<http::Admission> ShareHandler::AdmitFile(const http::Request& req) {
    if (auto refusal = admitUpload(req, resolveIP(req, settings_))) {
        co_return http::Admission::Refuse(std::move(*refusal));
    }
    const int64_t uploadSize = settings_.GetInt64("uploadSize");
    const int64_t bundleSize = settings_.GetInt64("bundleSize");
    http::Admission admission;
    admission.kind = http::BodyKind::kForm;
    // Each file may be as large as allowed, and several files of a bundle as large as a bundle may
    // be; the rest of the form and its framing fit in the extra MiB.
    const int64_t largest = std::max(uploadSize, bundleSize);
    admission.limit =
        largest > INT64_MAX - http::kJsonBodyLimit ? INT64_MAX : largest + http::kJsonBodyLimit;
    admission.partLimit = uploadSize;
    admission.partTooLarge = [uploadSize] {
        return http::JsonError(
            http::kStatusForbidden,
            fmt::format(msg::kFileTooLarge, static_cast<double>(uploadSize) / 1048576.0));
    };
    admission.tooLarge = bundleSize >= uploadSize ? [bundleSize] {
        return http::JsonError(
            http::kStatusForbidden,
            fmt::format(msg::kBundleTooLarge, static_cast<double>(bundleSize) / 1048576.0));
    } : admission.partTooLarge;
    co_return admission;
}

utils::Awaitable<http::Admission> ShareHandler::AdmitSelect(const http::Request& req) {
    // Checked again under the address lock once the body is in; this only spares receiving it.
    // Where the hits are shared, that would be a round trip to the database for a body of a few
    // bytes, so it is left to the check under the lock.
    const std::string ip = resolveIP(req, settings_);
    if (!sharedRecords_ && !errorLimiter_.CheckIp(ip)) {
        co_return http::Admission::Refuse(TooManyRequests(errorLimiter_.RetryAfterSeconds(ip)));
    }
    co_return JsonAdmission();
}

// A text share waits on nothing but its one statement, which the connection's thread awaits over
// either database (a password is hashed on a pool of its own).
http::Task ShareHandler::ShareText(const http::Request& req) {
    return shareText(req);
}

http::Task ShareHandler::shareText(const http::Request& req) {
    const std::string ip = resolveIP(req, settings_);
    // Where the hits are shared, the insert checks the sender and counts the hit itself: one
    // statement instead of three.
    std::optional<utils::SenderHit> hit = uploadLimiter_.SharedHitOf(ip);
    const bool counted = hit.has_value();
    if (auto refusal = admitText(req, ip, hit)) {
        co_return std::move(*refusal);
    }

    const http::Form& form = req.ParseForm();
    NewPassword password = co_await newPassword(req, form);
    if (password.refusal) {
        co_return std::move(*password.refusal);
    }
    auto details = co_await fileSvc_.ShareText(
        form.Get("text", ""), utils::ParseDecimalInt64(form.Get("expire_value", "1")),
        form.Get("expire_style", "day"), std::move(password.hash), std::move(hit));
    if (!details && details.error().Is(utils::ErrorKind::kRefused)) {
        uploadLimiter_.CountRefusal();
        co_return TooManyRequests(uploadLimiter_.RetryAfterSeconds(ip));
    }
    if (!details && details.error().Is(utils::ErrorKind::kUnavailable)) {
        co_return DatabaseUnavailable(details.error());
    }
    if (!details) {
        co_return FailureReply(http::kStatusForbidden, details.error());
    }
    if (!counted) {
        uploadLimiter_.AddIp(ip);  // only a share that now exists counts against the sender
    }
    co_return http::JsonOk(*details);
}

http::Task ShareHandler::ShareFile(const http::Request& req) {
    return workers_.Await(shareFile(req));
}

http::Task ShareHandler::shareFile(const http::Request& req) {
    const std::string ip = resolveIP(req, settings_);
    if (auto refusal = admitUpload(req, ip)) {
        co_return std::move(*refusal);
    }

    const http::Form& form = req.ParseForm();
    // An end-to-end share is protected by its words, so it takes no password, and a site that
    // asks for passwords takes it without one.
    std::optional<services::EndToEnd> e2e;
    if (form.Has("e2e")) {
        const utils::Json given = utils::Json::parse(form.Get("e2e", ""), nullptr, false);
        auto parsed = services::EndToEnd::FromJson(given);
        if (!parsed || !form.Get("password", "").empty() || form.Files("file").size() > 1) {
            co_return BadRequest();
        }
        e2e = std::move(*parsed);
    }
    NewPassword password;
    if (e2e) {
        password.hash = e2e->PasswordHash();
    } else {
        password = co_await newPassword(req, form);
    }
    if (password.refusal) {
        co_return std::move(*password.refusal);
    }
    const std::vector<const http::FilePart*> parts = form.Files("file");
    if (parts.size() > 1) {
        auto details = co_await shareBundle(form, parts, std::move(password.hash));
        if (!details) {
            co_return FailureReply(http::kStatusForbidden, details.error());
        }
        uploadLimiter_.AddIp(ip);  // a bundle counts as one share
        co_return http::JsonOk(*details);
    }
    const http::FilePart* part = form.File("file");
    if (part == nullptr || part->filename.empty()) {
        co_return http::JsonError(http::kStatusBadRequest, msg::kNoFilePart);
    }
    storage::FileContent content = storage::FileContent::InMemory(part->data);
    if (!part->InMemory()) {
        // A part that spilled to disk is moved into place rather than read back into memory.
        if (::access(part->path().c_str(), R_OK) != 0) {
            co_return http::JsonError(http::kStatusInternalError, msg::kFileReadFailed);
        }
        content = storage::FileContent::OnDisk(part->path(), part->size, true);
    }
    // The server never learns an end-to-end share's name: every one is called the same. (Named
    // first: GCC 12 destroys a conditional's temporary twice inside a co_await.)
    std::string name = part->filename;
    std::string stored;
    if (e2e) {
        name = services::kE2eFileName;
        stored = e2e->Stored();
    }
    auto details = co_await fileSvc_.ShareFile(
        content, std::move(name), utils::ParseDecimalInt64(form.Get("expire_value", "1")),
        form.Get("expire_style", "day"), std::move(password.hash), std::move(stored));
    if (!details) {
        co_return FailureReply(http::kStatusForbidden, details.error());
    }
    uploadLimiter_.AddIp(ip);
    co_return http::JsonOk(*details);
}

utils::Awaitable<utils::Result<utils::Json>> ShareHandler::shareBundle(
    const http::Form& form, const std::vector<const http::FilePart*>& parts,
    std::string passwordHash) {
    std::vector<std::string> names;
    names.reserve(parts.size());
    for (const http::FilePart* part : parts) {
        names.push_back(part->sentName);
    }
    std::vector<std::string> paths = config::CleanBundlePaths(names);
    std::vector<services::BundlePart> bundle;
    bundle.reserve(parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
        const http::FilePart& part = *parts[i];
        // A part that spilled to disk is moved into place, its CRC taken as it arrived.
        bundle.push_back({.content = part.InMemory() ? storage::FileContent::InMemory(part.data)
                                                     : storage::FileContent::OnDisk(
                                                           part.path(), part.size, true),
                          .path = std::move(paths[i]),
                          .crc32 = part.InMemory() ? zip::Crc32(part.data) : part.crc32});
    }
    co_return co_await fileSvc_.ShareBundle(bundle, form.Get("bundle_name", ""),
                                            utils::ParseDecimalInt64(form.Get("expire_value", "1")),
                                            form.Get("expire_style", "day"),
                                            std::move(passwordHash));
}

utils::Awaitable<NewPassword> ShareHandler::newPassword(const http::Request& req,
                                                        const http::Form& form) {
    std::optional<std::string> given;
    if (form.Has("password")) {
        given = form.Get("password");
    }
    const bool byAdmin = !checkAdminPermission(req, jwt_);
    co_return co_await HashNewPassword(std::move(given), byAdmin, settings_, passwords_);
}

utils::Awaitable<ShareHandler::PasswordVerdict> ShareHandler::checkPassword(
    const models::FileCodes& share, std::optional<std::string> password, Guess& guess,
    bool waiting) {
    if (!password) {
        co_return PasswordVerdict{.refusal = share.IsEndToEnd() ? E2eWordsRequired(share)
                                                                : PasswordRequired()};
    }
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(utils::Now().time_since_epoch()).count();
    if (auto until = share.PasswordLockedUntil(now)) {
        co_return PasswordVerdict{.refusal = PasswordLocked(*until - now)};
    }
    // A password longer than any a share takes cannot be right, and is not worth a hash.
    bool right = false;
    if (share.IsEndToEnd()) {
        right = services::E2eProofFits(share.password_hash, *password);
    } else if (password->size() <= services::kMaxSharePasswordBytes) {
        if (waiting) {
            right = passwords_.VerifyWaiting(share.password_hash, *password);
        } else {
            right = co_await passwords_.Verify(share.password_hash, std::move(*password));
        }
    }
    if (right) {
        co_return PasswordVerdict{};
    }
    co_return PasswordVerdict{
        .refusal = failedGuess(
            guess,
            http::JsonError(http::kStatusForbidden,
                            share.IsEndToEnd() ? msg::kE2eWordsWrong : msg::kSharePasswordWrong)),
        .wrong = true};
}

http::Task ShareHandler::GetCodeFile(const http::Request& req) {
    return workers_.Await(getCodeFile(req));
}

// On a worker throughout: a protected share's password is checked on this thread too, so the
// address's lock never waits for another worker to come back.
http::Task ShareHandler::getCodeFile(const http::Request& req) {
    const std::string ip = resolveIP(req, settings_);
    std::optional<models::FileCodes> share;
    {
        // Check, look-up and hit as one step per address: parallel guesses wait and then see the
        // hit.
        auto addressLock = errorLimiter_.LockAddress(ip);
        Guess guess(guessLimits_, ip);
        if (!guess.Admitted()) {
            co_return guess.Refusal();
        }
        share = fileSvc_.GetByCode(req.Query("code"));
        if (share && !share->IsExpired(utils::Now()) && share->IsProtected()) {
            // Named first: GCC 12 destroys a conditional's temporary twice inside a co_await.
            std::optional<std::string> given = HeaderPassword(req);
            if (share->IsEndToEnd()) {
                given = HeaderProof(req);
            }
            PasswordVerdict verdict = co_await checkPassword(*share, std::move(given), guess, true);
            if (verdict.wrong) {
                fileSvc_.CountPasswordFailure(*share);
            }
            if (verdict.refusal) {
                co_return std::move(*verdict.refusal);
            }
        }
        if (!share || share->IsExpired(utils::Now()) || !fileSvc_.CountRetrieval(*share)) {
            co_return failedGuess(guess, FileNotFound());
        }
    }
    if (!share->text.empty()) {
        co_return http::JsonOk(utils::Json(share->text));
    }
    co_return download(ip, [&] { return serveFile(req, storage_, *share); });
}

// On the connection's thread: over SQLite the reads are quick and the writes queue for the writer,
// and over shared records the one call is awaited there.
http::Task ShareHandler::SelectFile(const http::Request& req) {
    return sharedRecords_ ? selectShared(req) : selectFile(req);
}

http::Task ShareHandler::selectShared(const http::Request& req) {
    using Outcome = models::GuardedRetrieval::Outcome;
    const std::string ip = resolveIP(req, settings_);
    const std::optional<http::JsonBody> body = http::JsonBody::Read(req);
    std::string code;
    std::string password;
    std::string proof;
    // The secrets are read only to tell a malformed body, which selectFile rejects as before.
    const bool readable = body && body->IsObject() && body->String("code", code) &&
                          body->String("password", password) && body->String("proof", proof);
    std::optional<models::GuessHits> hits = sharedGuessOf(guessLimits_, ip);
    // The seat is taken before the call, as a guess takes it before its look-up. Where none is
    // free, selectFile answers with the wait the limiters or the seats say, and counts the refusal.
    std::optional<utils::GuessBudget::Seat> seat;
    if (auto taken = readable && hits ? guessLimits_.budget.TakeSeat(false) : std::nullopt) {
        seat.emplace(std::move(*taken));
    }
    std::optional<models::GuardedRetrieval> retrieved;
    if (seat) {
        auto called = co_await fileSvc_.RetrieveGuarded(std::move(code), std::move(*hits));
        if (called) {
            retrieved.emplace(std::move(*called));
        } else if (called.error().Is(utils::ErrorKind::kUnavailable)) {
            co_return DatabaseUnavailable(called.error());  // the next request finds it again
        }
    }
    if (!retrieved || retrieved->outcome == Outcome::kProtected) {
        // The call counted nothing (a protected share is neither counted nor hit there, a failed
        // call is rolled back): selectFile decides afresh, a password under the address's lock.
        seat.reset();
        co_return co_await workers_.Await(selectFile(req));
    }
    switch (retrieved->outcome) {
        case Outcome::kAddressRefused:
            guessLimits_.address.CountRefusal();
            co_return TooManyRequests(retrieved->retryAfterSeconds);
        case Outcome::kNetworkRefused:
            guessLimits_.network.CountRefusal();
            co_return TooManyRequests(retrieved->retryAfterSeconds);
        case Outcome::kCounted:
            seat.reset();
            co_return selectionReply(fileSvc_.SelectionOf(std::move(*retrieved->share)));
        default:
            break;
    }
    // The call counted the failure's hits and the failures of every guess; the wait is ours.
    http::Response reply = FileNotFound();
    reply.delay = seat->Fail(settings_.GetInt("guess_budget"), retrieved->recentFailures);
    co_return reply;
}

http::Task ShareHandler::selectFile(const http::Request& req) {
    const std::string ip = resolveIP(req, settings_);
    // The body is parsed before the address lock, so a slow parse never holds up the address.
    const std::optional<http::JsonBody> body = http::JsonBody::Read(req);
    auto addressLock = errorLimiter_.TryLockAddress(ip);
    if (!addressLock && sharedRecords_) {
        // This step already runs on a worker: waiting here keeps the holder's way back free.
        addressLock.emplace(errorLimiter_.LockAddress(ip));
    }
    while (!addressLock) {
        // The address is held by another request: wait for it to be free on a worker, not the
        // connection's thread, then take it here.
        co_await workers_.Run([&] { errorLimiter_.WaitUntilFree(ip); });
        if (auto taken = errorLimiter_.TryLockAddress(ip)) {
            addressLock.emplace(std::move(*taken));
        }
    }
    Guess guess(guessLimits_, ip);
    if (!guess.Admitted()) {
        co_return guess.Refusal();
    }
    std::string code;
    std::string password;
    std::string proof;  // an end-to-end share's: the authentication key its words make
    if (!body || !body->IsObject() || !body->String("code", code) ||
        !body->String("password", password) || !body->String("proof", proof)) {
        co_return guess.Reject(BadRequest());
    }
    // The address stays locked until the retrieval is counted (or found wanting), so parallel
    // guesses from it wait and then see the hit. A protected share is found uncounted, and counted
    // once its password is right; over SQLite its check is awaited on the connection's thread, so
    // the lock's holder needs no worker to come back.
    auto share = co_await fileSvc_.Retrieve(std::move(code));
    if (share && share->IsProtected()) {
        std::string& secret = share->IsEndToEnd() ? proof : password;
        std::optional<std::string> given;
        if (!secret.empty()) {
            given = std::move(secret);
        }
        PasswordVerdict verdict =
            co_await checkPassword(*share, std::move(given), guess, sharedRecords_);
        if (verdict.refusal && !verdict.wrong) {
            co_return std::move(*verdict.refusal);  // asked for a password, or locked: no count
        }
        // The address's hit is in: the share's own count need not hold the address, and over
        // SQLite it is written on a worker, as the connection's thread never waits on a write.
        addressLock.reset();
        const auto count = [&] {
            if (verdict.wrong) {
                fileSvc_.CountPasswordFailure(*share);
                return false;
            }
            return fileSvc_.CountRetrieval(*share);
        };
        bool counted = false;
        if (sharedRecords_) {
            counted = count();
        } else {
            counted = co_await workers_.Run(count);
        }
        if (verdict.refusal) {
            co_return std::move(*verdict.refusal);
        }
        if (!counted) {
            co_return failedGuess(guess, FileNotFound());
        }
        co_return selectionReply(fileSvc_.SelectionOf(std::move(*share)));
    }
    if (!share) {
        co_return failedGuess(guess, FileNotFound());
    }
    addressLock.reset();
    co_return selectionReply(fileSvc_.SelectionOf(std::move(*share)));
}

http::Task ShareHandler::DownloadFile(const http::Request& req) {
    co_return co_await workers_.Run([&]() -> http::Response {
        const std::string ip = resolveIP(req, settings_);
        std::optional<models::FileCodes> share;
        // The file of a bundle, when the link names one; a number that is not one fits no key.
        std::optional<size_t> file;
        bool keyFits = false;
        if (req.HasQuery("file")) {
            if (auto index = utils::ParseWholeNumber(req.Query("file")); index && *index >= 0) {
                file = static_cast<size_t>(*index);
            } else {
                file = SIZE_MAX;
            }
        }
        {
            auto addressLock = errorLimiter_.LockAddress(ip);
            Guess guess(guessLimits_, ip);
            if (!guess.Admitted()) {
                return guess.Refusal();
            }
            // A key names one share, so without the share there is nothing it could be right for;
            // answering anything else would tell a guesser which codes exist.
            share = fileSvc_.GetByCode(req.Query("code"));
            // One file of a bundle has a key of its own, which opens only that file.
            if (file && share && share->IsBundle()) {
                keyFits = storage_.VerifyBundleFileToken(req.Query("key"), *share, *file);
            } else if (!file && share) {
                keyFits = storage_.VerifySelectToken(req.Query("key"), *share);
            }
            if (!keyFits) {
                return failedGuess(
                    guess, http::JsonError(http::kStatusForbidden, msg::kDownloadAuthFailed));
            }
        }
        if (!share->text.empty()) {
            return http::JsonOk(utils::Json(share->text));
        }
        return download(ip, [&] {
            return file ? serveBundleFile(req, storage_, *share, *file)
                        : serveFile(req, storage_, *share);
        });
    });
}

http::Response ShareHandler::download(const std::string& ip,
                                      const std::function<http::Response()>& serve) {
    auto slot = downloads_.Take(ip, settings_.GetInt("downloads_per_ip"));
    if (!slot) {
        return TooManyRequests(kDownloadRetrySeconds);
    }
    http::Response reply = serve();
    if (reply.file) {
        reply.held = std::move(slot);
    }
    return reply;
}

http::Response ShareHandler::failedGuess(Guess& guess, http::Response reply) {
    return guess.Fail(std::move(reply), settings_.GetInt("guess_budget"));
}

}  // namespace handlers
