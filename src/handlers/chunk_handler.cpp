/*
 * Serves uploads that arrive in chunks: a session is opened, its chunks are stored one request at
 * a time, and one or several sessions are then completed into a share. The Admit methods decide
 * from the request without its body whether that body is welcome and how large it may be; the
 * handlers then do the work on the worker pool. Each handler checks upload permission again itself
 * instead of relying on an admission. Two limiters are checked early and added to only after
 * success, so a failed request uses up nothing. Session state stays with the chunk service,
 * reached by the upload id.
 */
#include "handlers/chunk_handler.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>

#include <fmt/format.h>

#include "handlers/checks.hpp"
#include "handlers/share_password.hpp"
#include "http/json_body.hpp"
#include "ops/metrics.hpp"
#include "services/end_to_end.hpp"
#include "services/file_service.hpp"
#include "services/storage_service.hpp"
#include "utils/decimal.hpp"
#include "utils/json.hpp"
#include "utils/messages.hpp"
#include "zip/crc.hpp"

namespace handlers {
namespace {

namespace msg = utils::msg;

// The stored indexes as the client reads them: a list, or null when there are none.
utils::Json indexList(const services::ChunkIndexes& indexes) {
    if (!indexes) {
        return nullptr;
    }
    return utils::Json(*indexes);
}

// A completion's details; the management token only the first time, when it was made.
utils::Json completion(const services::CompletedUpload& share) {
    utils::Json details{{"code", share.code}, {"name", share.name}};
    // The key is left out altogether when there is no token, so a later completion answers with
    // `code` and `name` alone.
    if (!share.manage_token.empty()) {
        details["manage_token"] = share.manage_token;
    }
    return details;
}

}  // namespace

// The two limiters count different things: `openLimiter_` gains an entry when a guest opens a new
// session, `limiter_` when an upload or a bundle becomes a share.
ChunkHandler::ChunkHandler(const Deps& deps)
    : settings_(deps.settings),
      chunkSvc_(deps.chunks),
      jwt_(deps.adminTokens),
      limiter_(deps.limiters.chunkComplete),
      openLimiter_(deps.limiters.chunkOpen),
      workers_(deps.workers),
      passwords_(deps.passwords) {}

// Only looks at the guest's count; InitChunkUpload adds to it once a session was really created.
utils::Awaitable<http::Admission> ChunkHandler::AdmitInit(const http::Request& req) {
    if (auto refusal = checkUploadPermission(req, settings_, jwt_)) {
        co_return http::Admission::Refuse(std::move(*refusal));
    }
    const std::string ip = resolveIP(req, settings_);
    // checkAdminPermission returns a reply when the token is not an administrator's, so
    // has_value() means "guest" here. An administrator short-circuits past the limiter.
    if (checkAdminPermission(req, jwt_).has_value() && !openLimiter_.CheckIp(ip)) {
        co_return http::Admission::Refuse(TooManyRequests(openLimiter_.RetryAfterSeconds(ip)));
    }
    co_return JsonAdmission();
}

// Runs on a worker because the body limit depends on the session, which the chunk service has to
// look up. The lambda may borrow `req` by reference, as the coroutine stays suspended until it has
// finished.
utils::Awaitable<http::Admission> ChunkHandler::AdmitChunk(const http::Request& req) {
    co_return co_await workers_.Run([&]() -> http::Admission {
        if (auto refusal = checkUploadPermission(req, settings_, jwt_)) {
            return http::Admission::Refuse(std::move(*refusal));
        }
        // Parsed here only to turn a bad index away before the chunk is sent; UploadChunk parses
        // it again for its value.
        const auto index = utils::ParseWholeNumber(req.Param("chunkIndex"));
        if (!index) {
            return http::Admission::Refuse(
                http::JsonError(http::kStatusBadRequest, msg::kChunkIndexInvalid));
        }
        http::Admission admission;
        admission.kind = http::BodyKind::kForm;
        // UploadChunk takes the digests from the form part, so they have to be asked for before
        // the body is read.
        admission.hashFiles = true;
        // A chunk may be as large as its session declared; the form's framing fits in the extra
        // MiB. A session that does not exist takes a small body, and the handler says what is
        // wrong.
        const int64_t chunkSize = chunkSvc_.SessionChunkSize(req.Param("uploadId")).value_or(0);
        // Compared by subtraction so the sum can't overflow. A session with 5 MiB chunks gets
        // 5242880 + 1048576 = 6291456 bytes, an unknown one (0) gets 1048576, and a chunk size
        // within the last MiB below INT64_MAX is capped there.
        admission.limit = chunkSize > INT64_MAX - http::kJsonBodyLimit
                              ? INT64_MAX
                              : chunkSize + http::kJsonBodyLimit;
        const auto declared = req.ContentLength();
        // Captures by value, since the callback is kept in the admission and outlives these
        // locals. Without a Content-Length the message shows the limit as the size: 5242880 and
        // 6291456 for 5 MiB chunks.
        admission.tooLarge = [chunkSize, shown = declared.value_or(admission.limit)] {
            return http::JsonError(
                http::kStatusBadRequest,
                fmt::format(fmt::runtime(msg::kChunkTooLarge), chunkSize, shown));
        };
        return admission;
    });
}

// Unlike AdmitInit, this applies the limit to administrators too. CompleteUpload and
// CompleteBundle check the same limiter again and add to it only when a share was made.
utils::Awaitable<http::Admission> ChunkHandler::AdmitComplete(const http::Request& req) {
    if (auto refusal = checkUploadPermission(req, settings_, jwt_)) {
        co_return http::Admission::Refuse(std::move(*refusal));
    }
    const std::string ip = resolveIP(req, settings_);
    if (!limiter_.CheckIp(ip)) {
        co_return http::Admission::Refuse(TooManyRequests(limiter_.RetryAfterSeconds(ip)));
    }
    co_return JsonAdmission();
}

// Opens a session or picks up an existing one, as the chunk service decides, and tells the client
// what is left to send.
http::Task ChunkHandler::InitChunkUpload(const http::Request& req) {
    co_return co_await workers_.Run([&]() -> http::Response {
        if (auto refusal = checkUploadPermission(req, settings_, jwt_)) {
            return *refusal;
        }
        // A guest's new sessions are counted as single uploads are: each one keeps a row for a day.
        const std::string ip = resolveIP(req, settings_);
        const bool guest = checkAdminPermission(req, jwt_).has_value();
        // Checked again because other requests from this address may have been counted since the
        // admission.
        if (guest && !openLimiter_.CheckIp(ip)) {
            return TooManyRequests(openLimiter_.RetryAfterSeconds(ip));
        }

        const auto body = http::JsonBody::Read(req);
        std::string fileName;
        int64_t chunkSize = 0;
        int64_t fileSize = 0;
        std::string fileHash;
        // `!body` has to come first: the tests after it dereference the body.
        if (!body || !body->IsObject() || !body->String("file_name", fileName) ||
            !body->Int64("chunk_size", chunkSize) || !body->Int64("file_size", fileSize) ||
            !body->String("file_hash", fileHash)) {
            return BadRequest();
        }
        auto session = chunkSvc_.InitChunkUpload(fileName, chunkSize, fileSize, fileHash);
        if (!session) {
            return FailureReply(http::kStatusForbidden, session.error());
        }
        // A guest who repeats the request and gets the same session back (`created` false) isn't
        // counted twice.
        if (guest && session->created) {
            openLimiter_.AddIp(ip);
        }
        // `existed` is false for a resumed session as well; what was already stored shows in
        // `uploaded_chunks`.
        return http::JsonOk(utils::Json{{"existed", false},
                                        {"upload_id", session->upload_id},
                                        {"chunk_size", session->chunk_size},
                                        {"total_chunks", session->total_chunks},
                                        {"uploaded_chunks", indexList(session->uploaded_chunks)}});
    });
}

// Takes the form's "chunk" part, wraps its memory or its spill file as ChunkData together with its
// digests, and hands that to the chunk service. The data itself isn't copied here.
http::Task ChunkHandler::UploadChunk(const http::Request& req) {
    co_return co_await workers_.Run([&]() -> http::Response {
        if (auto refusal = checkUploadPermission(req, settings_, jwt_)) {
            return *refusal;
        }

        const std::string uploadId = req.Param("uploadId");
        const auto index = utils::ParseWholeNumber(req.Param("chunkIndex"));
        if (!index) {
            return http::JsonError(http::kStatusBadRequest, msg::kChunkIndexInvalid);
        }
        const http::Form& form = req.ParseForm();
        const http::FilePart* part = form.File("chunk");
        // A "chunk" field sent without a file name counts as missing.
        if (part == nullptr || part->filename.empty()) {
            return http::JsonError(http::kStatusBadRequest, msg::kChunkPartMissing);
        }
        // A chunk held in memory is handed on where it lies; one that spilled to disk is moved,
        // never loaded.
        auto data = storage::ChunkData::InMemory(part->data);
        if (!part->InMemory()) {
            // Tested before the service sees it, so an unreadable spill file is answered as a
            // server error (500) and not as the 400 given for a chunk the service refuses.
            if (::access(part->path().c_str(), R_OK) != 0) {
                return http::JsonError(http::kStatusInternalError, msg::kChunkReadFailed);
            }
            data = storage::ChunkData::OnDisk(part->path(), part->size);
        }
        // The digests are set after the branch above, because the assignment for a spilled chunk
        // replaces the whole of `data` and would drop them.
        data.sha256 = part->sha256;
        // For a chunk in memory the CRC is computed now; for a spilled one the part's own value is
        // used, which saves reading the file back.
        data.crc32 = part->InMemory() ? zip::Crc32(part->data) : part->crc32;
        auto stored = chunkSvc_.UploadChunk(uploadId, *index, data);
        if (!stored) {
            return FailureReply(http::kStatusBadRequest, stored.error());
        }
        utils::Json answer{{"chunk_hash", stored->chunk_hash}};
        // Sent only when true, so a client must read a missing `skipped` as false.
        if (stored->skipped) {
            answer["skipped"] = true;
        }
        return http::JsonOk(answer);
    });
}

http::Task ChunkHandler::CancelUpload(const http::Request& req) {
    co_return co_await workers_.Run([&]() -> http::Response {
        if (auto refusal = checkUploadPermission(req, settings_, jwt_)) {
            return *refusal;
        }
        // The call returns an error or nothing, so here a value means failure, the reverse of the
        // other service calls in these handlers.
        if (auto err = chunkSvc_.CancelUpload(req.Param("uploadId"))) {
            return FailureReply(http::kStatusNotFound, *err);
        }
        return http::JsonOk(utils::Json(msg::kUploadCancelled));
    });
}

// Reads the session's state without changing a limiter, so a client may poll it without using up
// its uploads. Failures are answered with 404.
http::Task ChunkHandler::GetUploadStatus(const http::Request& req) {
    co_return co_await workers_.Run([&]() -> http::Response {
        if (auto refusal = checkUploadPermission(req, settings_, jwt_)) {
            return *refusal;
        }
        auto status = chunkSvc_.GetUploadStatus(req.Param("uploadId"));
        if (!status) {
            return FailureReply(http::kStatusNotFound, status.error());
        }
        return http::JsonOk(utils::Json{{"upload_id", status->upload_id},
                                        {"file_name", status->file_name},
                                        {"file_size", status->file_size},
                                        {"chunk_size", status->chunk_size},
                                        {"total_chunks", status->total_chunks},
                                        {"uploaded_chunks", indexList(status->uploaded_chunks)},
                                        {"progress", status->progress}});
    });
}

// Gives the handlers a hash, a refusal to send later, or an empty result. `body` is borrowed from
// the calling coroutine, which waits for this one.
utils::Awaitable<NewPassword> ChunkHandler::completionPassword(
    const http::Request& req, const std::optional<http::JsonBody>& body) {
    // A password is hashed first, on its own pool; the completion then runs on a worker. An
    // end-to-end share has its words instead, and takes none (CompleteUpload refuses one).
    std::optional<std::string> password;
    if (body && body->IsObject() && body->Field("e2e") != nullptr) {
        co_return NewPassword{};
    }
    if (body && body->IsObject()) {
        // A password that is not a string is passed over here; the handler reads the field again
        // and judges its type.
        if (const utils::Json* given = body->Field("password"); given && given->is_string()) {
            password = given->get<std::string>();
        }
    }
    NewPassword hashed;
    // Hashing is spent only on a sender who may upload. Anyone else gets an empty result, and the
    // handler's own check sends the refusal. Both checks return nullopt for "allowed", so the
    // negation below passes true for an administrator.
    if (!checkUploadPermission(req, settings_, jwt_)) {
        hashed = co_await HashNewPassword(std::move(password), !checkAdminPermission(req, jwt_),
                                          settings_, passwords_);
    }
    co_return hashed;
}

// Body and hash live in the coroutine's frame, so the lambda on the worker can use them by
// reference.
http::Task ChunkHandler::CompleteUpload(const http::Request& req) {
    const auto body = http::JsonBody::Read(req);
    NewPassword hashed = co_await completionPassword(req, body);
    co_return co_await workers_.Run([&]() -> http::Response {
        if (auto refusal = checkUploadPermission(req, settings_, jwt_)) {
            return *refusal;
        }
        const std::string ip = resolveIP(req, settings_);
        // Looked at again after the wait for the hash, during which other completions may have
        // been counted.
        if (!limiter_.CheckIp(ip)) {
            return TooManyRequests(limiter_.RetryAfterSeconds(ip));
        }

        int64_t expireValue = 0;
        std::string expireStyle;
        std::string ignored;
        if (!body || !body->IsObject() || !body->Int64("expire_value", expireValue) ||
            !body->String("expire_style", expireStyle) || !body->String("password", ignored)) {
            return BadRequest();
        }
        // Held back until now so that a missing permission, a reached limit and a malformed body
        // are answered first.
        if (hashed.refusal) {
            return std::move(*hashed.refusal);
        }
        std::optional<services::EndToEnd> e2e;
        if (const utils::Json* given = body->Field("e2e")) {
            auto parsed = services::EndToEnd::FromJson(*given);
            // No hash was made for a request with `e2e`, so `ignored` is the only trace of a
            // password sent along. {"e2e": {...}, "password": "abc"} gets a 400 instead of losing
            // the password silently.
            if (!parsed || !ignored.empty()) {
                return BadRequest();
            }
            e2e = std::move(*parsed);
            // Takes the place of the hash left empty by completionPassword, so the service
            // receives it through the same argument as an ordinary password's.
            hashed.hash = e2e->PasswordHash();
        }
        auto share =
            chunkSvc_.CompleteUpload(req.Param("uploadId"), expireValue, expireStyle,
                                     std::move(hashed.hash), e2e ? e2e->Stored() : std::string());
        if (!share) {
            return FailureReply(http::kStatusBadRequest, share.error());
        }
        limiter_.AddIp(ip);  // only an upload that became a share counts against the sender
        return http::JsonOk(completion(*share));
    });
}

// Joins several sessions into one share with a single expiry and password. The order of checks is
// that of CompleteUpload, and the entries are read only after all of them.
http::Task ChunkHandler::CompleteBundle(const http::Request& req) {
    const auto body = http::JsonBody::Read(req);
    NewPassword hashed = co_await completionPassword(req, body);
    co_return co_await workers_.Run([&]() -> http::Response {
        if (auto refusal = checkUploadPermission(req, settings_, jwt_)) {
            return *refusal;
        }
        const std::string ip = resolveIP(req, settings_);
        if (!limiter_.CheckIp(ip)) {
            return TooManyRequests(limiter_.RetryAfterSeconds(ip));
        }

        int64_t expireValue = 0;
        std::string expireStyle;
        // An end-to-end bundle is one sealed file, sent as any end-to-end file is: here `e2e`
        // is refused.
        // `bundle_name`, as the form of several files calls it; `name` also reads
        std::string label;
        std::string ignored;
        const utils::Json* list = body ? body->Field("files") : nullptr;
        // Both names are read into `label`, `bundle_name` second, so it wins when a client sends
        // both.
        if (!body || !body->IsObject() || !body->Int64("expire_value", expireValue) ||
            !body->String("expire_style", expireStyle) || !body->String("name", label) ||
            !body->String("bundle_name", label) || !body->String("password", ignored) ||
            list == nullptr || !list->is_array() || body->Field("e2e") != nullptr) {
            return BadRequest();
        }
        if (hashed.refusal) {
            return std::move(*hashed.refusal);
        }
        std::vector<services::BundledSession> files;
        for (const utils::Json& entry : *list) {
            // end() stands in for an entry that isn't an object, since there is nothing to search
            // in it. The is_object test below comes first and keeps these iterators from being
            // dereferenced.
            const auto id = entry.is_object() ? entry.find("upload_id") : entry.end();
            const auto path = entry.is_object() ? entry.find("path") : entry.end();
            if (!entry.is_object() || id == entry.end() || !id->is_string() ||
                (path != entry.end() && !path->is_string() && !path->is_null())) {
                return BadRequest();
            }
            // A path that is missing or null becomes an empty string, while one of another type,
            // such as 7, has already refused the whole bundle. No session is touched until every
            // entry has passed.
            files.push_back({.uploadId = id->get<std::string>(),
                             .path = path != entry.end() && path->is_string()
                                         ? path->get<std::string>()
                                         : std::string()});
        }
        auto share = chunkSvc_.CompleteBundle(files, label, expireValue, expireStyle,
                                              std::move(hashed.hash));
        if (!share) {
            return FailureReply(http::kStatusBadRequest, share.error());
        }
        limiter_.AddIp(ip);  // a bundle counts as one share against its sender
        return http::JsonOk(completion(*share));
    });
}

}  // namespace handlers
