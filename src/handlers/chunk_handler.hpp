// The chunked upload endpoints: open or resume a session, store one chunk, cancel, report progress,
// and complete into a file share. Every endpoint checks the upload permission first; completion is
// also limited per client address.
#pragma once

#include <memory>

#include "config/app_settings.hpp"
#include "config/paths.hpp"
#include "handlers/deps.hpp"
#include "handlers/share_password.hpp"
#include "http/body.hpp"
#include "http/handler.hpp"
#include "http/json_body.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "services/chunk_service.hpp"
#include "utils/ip_rate_limiter.hpp"
#include "utils/jwt_util.hpp"

namespace handlers {

class ChunkHandler {
public:
    explicit ChunkHandler(const Deps& deps);

    // Admission steps, before any byte of a body is read.
    utils::Awaitable<http::Admission> AdmitInit(const http::Request& req);
    utils::Awaitable<http::Admission> AdmitChunk(const http::Request& req);
    utils::Awaitable<http::Admission> AdmitComplete(const http::Request& req);

    http::Task InitChunkUpload(const http::Request& req);  // POST /chunk/upload/init/
    http::Task UploadChunk(
        const http::Request& req);  // POST /chunk/upload/chunk/:uploadId/:chunkIndex
    http::Task CancelUpload(const http::Request& req);     // DELETE /chunk/upload/:uploadId
    http::Task GetUploadStatus(const http::Request& req);  // GET /chunk/upload/status/:uploadId
    http::Task CompleteUpload(const http::Request& req);   // POST /chunk/upload/complete/:uploadId
    // One share of several finished sessions, each a file of it.
    http::Task CompleteBundle(const http::Request& req);  // POST /share/bundle/

private:
    // The password a completion's body gives for its share: refused, or hashed (none: none given).
    utils::Awaitable<NewPassword> completionPassword(const http::Request& req,
                                                     const std::optional<http::JsonBody>& body);

    config::AppSettings& settings_;
    services::ChunkService& chunkSvc_;
    const utils::JWTUtil& jwt_;
    utils::IpRateLimiter& limiter_;      // completions
    utils::IpRateLimiter& openLimiter_;  // sessions opened by guests
    http::Workers& workers_;
    services::SharePasswords& passwords_;
};

}  // namespace handlers
