#include "handlers/chunk_handler.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>

#include <fmt/format.h>

#include "handlers/checks.hpp"
#include "http/json_body.hpp"
#include "ops/metrics.hpp"
#include "services/file_service.hpp"
#include "services/storage_service.hpp"
#include "utils/decimal.hpp"
#include "utils/json.hpp"
#include "utils/messages.hpp"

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

}  // namespace

ChunkHandler::ChunkHandler(const Deps& deps)
    : settings_(deps.settings),
      chunkSvc_(deps.chunks),
      jwt_(deps.adminTokens),
      limiter_(deps.limiters.chunkComplete),
      openLimiter_(deps.limiters.chunkOpen),
      workers_(deps.workers) {}

utils::Awaitable<http::Admission> ChunkHandler::AdmitInit(const http::Request& req) {
    if (auto refusal = checkUploadPermission(req, settings_, jwt_)) {
        co_return http::Admission::Refuse(std::move(*refusal));
    }
    const std::string ip = resolveIP(req, settings_);
    if (checkAdminPermission(req, jwt_).has_value() && !openLimiter_.CheckIp(ip)) {
        co_return http::Admission::Refuse(TooManyRequests(openLimiter_.RetryAfterSeconds(ip)));
    }
    co_return JsonAdmission();
}

utils::Awaitable<http::Admission> ChunkHandler::AdmitChunk(const http::Request& req) {
    co_return co_await workers_.Run([&]() -> http::Admission {
        if (auto refusal = checkUploadPermission(req, settings_, jwt_)) {
            return http::Admission::Refuse(std::move(*refusal));
        }
        const auto index = utils::ParseWholeNumber(req.Param("chunkIndex"));
        if (!index) {
            return http::Admission::Refuse(
                http::JsonError(http::kStatusBadRequest, msg::kChunkIndexInvalid));
        }
        http::Admission admission;
        admission.kind = http::BodyKind::kForm;
        admission.hashFiles = true;
        // A chunk may be as large as its session declared; the form's framing fits in the extra
        // MiB. A session that does not exist takes a small body, and the handler says what is
        // wrong.
        const int64_t chunkSize = chunkSvc_.SessionChunkSize(req.Param("uploadId")).value_or(0);
        admission.limit = chunkSize > INT64_MAX - http::kJsonBodyLimit
                              ? INT64_MAX
                              : chunkSize + http::kJsonBodyLimit;
        const auto declared = req.ContentLength();
        admission.tooLarge = [chunkSize, shown = declared.value_or(admission.limit)] {
            return http::JsonError(
                http::kStatusBadRequest,
                fmt::format(fmt::runtime(msg::kChunkTooLarge), chunkSize, shown));
        };
        return admission;
    });
}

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

http::Task ChunkHandler::InitChunkUpload(const http::Request& req) {
    co_return co_await workers_.Run([&]() -> http::Response {
        if (auto refusal = checkUploadPermission(req, settings_, jwt_)) {
            return *refusal;
        }
        // A guest's new sessions are counted as single uploads are: each one keeps a row for a day.
        const std::string ip = resolveIP(req, settings_);
        const bool guest = checkAdminPermission(req, jwt_).has_value();
        if (guest && !openLimiter_.CheckIp(ip)) {
            return TooManyRequests(openLimiter_.RetryAfterSeconds(ip));
        }

        const auto body = http::JsonBody::Read(req);
        std::string fileName;
        int64_t chunkSize = 0;
        int64_t fileSize = 0;
        std::string fileHash;
        if (!body || !body->IsObject() || !body->String("file_name", fileName) ||
            !body->Int64("chunk_size", chunkSize) || !body->Int64("file_size", fileSize) ||
            !body->String("file_hash", fileHash)) {
            return BadRequest();
        }
        auto session = chunkSvc_.InitChunkUpload(fileName, chunkSize, fileSize, fileHash);
        if (!session) {
            return FailureReply(http::kStatusForbidden, session.error());
        }
        if (guest && session->created) {
            openLimiter_.AddIp(ip);
        }
        return http::JsonOk(utils::Json{{"existed", false},
                                        {"upload_id", session->upload_id},
                                        {"chunk_size", session->chunk_size},
                                        {"total_chunks", session->total_chunks},
                                        {"uploaded_chunks", indexList(session->uploaded_chunks)}});
    });
}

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
        if (part == nullptr || part->filename.empty()) {
            return http::JsonError(http::kStatusBadRequest, msg::kChunkPartMissing);
        }
        // A chunk held in memory is handed on where it lies; one that spilled to disk is moved,
        // never loaded.
        auto data = storage::ChunkData::InMemory(part->data);
        if (!part->InMemory()) {
            if (::access(part->path().c_str(), R_OK) != 0) {
                return http::JsonError(http::kStatusInternalError, msg::kChunkReadFailed);
            }
            data = storage::ChunkData::OnDisk(part->path(), part->size);
        }
        data.sha256 = part->sha256;
        auto stored = chunkSvc_.UploadChunk(uploadId, *index, data);
        if (!stored) {
            return FailureReply(http::kStatusBadRequest, stored.error());
        }
        utils::Json answer{{"chunk_hash", stored->chunk_hash}};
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
        if (auto err = chunkSvc_.CancelUpload(req.Param("uploadId"))) {
            return FailureReply(http::kStatusNotFound, *err);
        }
        return http::JsonOk(utils::Json(msg::kUploadCancelled));
    });
}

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

http::Task ChunkHandler::CompleteUpload(const http::Request& req) {
    co_return co_await workers_.Run([&]() -> http::Response {
        if (auto refusal = checkUploadPermission(req, settings_, jwt_)) {
            return *refusal;
        }
        const std::string ip = resolveIP(req, settings_);
        if (!limiter_.CheckIp(ip)) {
            return TooManyRequests(limiter_.RetryAfterSeconds(ip));
        }

        const auto body = http::JsonBody::Read(req);
        int64_t expireValue = 0;
        std::string expireStyle;
        if (!body || !body->IsObject() || !body->Int64("expire_value", expireValue) ||
            !body->String("expire_style", expireStyle)) {
            return BadRequest();
        }
        auto share = chunkSvc_.CompleteUpload(req.Param("uploadId"), expireValue, expireStyle);
        if (!share) {
            return FailureReply(http::kStatusBadRequest, share.error());
        }
        limiter_.AddIp(ip);  // only an upload that became a share counts against the sender
        return http::JsonOk(utils::Json{{"code", share->code}, {"name", share->name}});
    });
}

}  // namespace handlers
