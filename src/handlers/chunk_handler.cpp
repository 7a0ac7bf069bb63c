#include "handlers/chunk_handler.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>

#include "handlers/checks.hpp"
#include "http/json_body.hpp"
#include "services/file_service.hpp"
#include "services/storage_service.hpp"
#include "utils/messages.hpp"

namespace handlers {
namespace {

namespace msg = utils::msg;

constexpr int64_t kCompleteLimit = 10;
constexpr int64_t kLimitMinutes = 1;

// A decimal integer with an optional sign that fits in 64 bits; anything else is no index.
std::optional<int64_t> parseIndex(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

ChunkHandler::ChunkHandler(models::Db& db, config::AppSettings& settings,
                           const config::Paths& paths, const config::ServerSecret& secret,
                           const utils::IpRateLimiter::MonotonicClock& clock)
    : db_(db),
      settings_(settings),
      chunkSvc_(
          db, settings, services::ChunkStorage(paths.data),
          services::FileService(db, settings, services::StorageService(settings, paths, secret))),
      jwt_(secret.AdminJwt(settings.GetString("admin_token"))),
      limiter_(kCompleteLimit, kLimitMinutes, clock, "chunk_complete") {}

std::unique_ptr<ChunkHandler> NewChunkHandler(models::Db& db, config::AppSettings& settings,
                                              const config::Paths& paths,
                                              utils::IpRateLimiter::MonotonicClock clock) {
    return std::make_unique<ChunkHandler>(db, settings, paths, config::ServerSecret::LoadForStartup(paths.data), clock);
}

http::Response ChunkHandler::InitChunkUpload(const http::Request& req) {
    if (auto refusal = checkUploadPermission(req, settings_, jwt_)) {
        return *refusal;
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
        return http::JsonError(http::kStatusForbidden, session.error().message);
    }
    return http::JsonOk(*session);
}

http::Response ChunkHandler::UploadChunk(const http::Request& req) {
    if (auto refusal = checkUploadPermission(req, settings_, jwt_)) {
        return *refusal;
    }

    const std::string uploadId = req.Param("uploadId");
    const auto index = parseIndex(req.Param("chunkIndex"));
    if (!index) {
        return http::JsonError(http::kStatusBadRequest, msg::kChunkIndexInvalid);
    }
    const http::Form& form = req.ParseForm();
    const http::FilePart* part = form.File("chunk");
    if (part == nullptr || part->filename.empty()) {
        return http::JsonError(http::kStatusBadRequest, msg::kChunkPartMissing);
    }
    // A chunk held in memory is handed on where it lies; one that spilled to disk is moved, never
    // loaded.
    auto data = services::ChunkData::InMemory(part->data);
    if (!part->InMemory()) {
        if (::access(part->path().c_str(), R_OK) != 0) {
            return http::JsonError(http::kStatusInternalError, msg::kChunkReadFailed);
        }
        data = services::ChunkData::OnDisk(part->path(), part->size);
    }
    auto stored = chunkSvc_.UploadChunk(uploadId, *index, data);
    if (!stored) {
        return http::JsonError(http::kStatusBadRequest, stored.error().message);
    }
    return http::JsonOk(*stored);
}

http::Response ChunkHandler::CancelUpload(const http::Request& req) {
    if (auto refusal = checkUploadPermission(req, settings_, jwt_)) {
        return *refusal;
    }
    if (auto err = chunkSvc_.CancelUpload(req.Param("uploadId"))) {
        return http::JsonError(http::kStatusNotFound, err->message);
    }
    return http::JsonOk(utils::Json(msg::kUploadCancelled));
}

http::Response ChunkHandler::GetUploadStatus(const http::Request& req) {
    if (auto refusal = checkUploadPermission(req, settings_, jwt_)) {
        return *refusal;
    }
    auto status = chunkSvc_.GetUploadStatus(req.Param("uploadId"));
    if (!status) {
        return http::JsonError(http::kStatusNotFound, status.error().message);
    }
    return http::JsonOk(*status);
}

http::Response ChunkHandler::CompleteUpload(const http::Request& req) {
    if (auto refusal = checkUploadPermission(req, settings_, jwt_)) {
        return *refusal;
    }
    const std::string ip = resolveIP(req);
    if (!limiter_.CheckIp(ip)) {
        return TooManyRequests();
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
        return http::JsonError(http::kStatusBadRequest, share.error().message);
    }
    limiter_.AddIp(ip);  // only an upload that became a share counts against the sender
    return http::JsonOk(*share);
}

}  // namespace handlers
