// The chunked upload endpoints: open or resume a session, store one chunk, cancel, report progress,
// and complete into a file share. Every endpoint checks the upload permission first; completion is
// also limited per client address.
#pragma once

#include <memory>

#include "config/app_settings.hpp"
#include "config/paths.hpp"
#include "config/server_secret.hpp"
#include "storage/store.hpp"
#include "http/body.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "models/records.hpp"
#include "services/chunk_service.hpp"
#include "utils/ip_rate_limiter.hpp"
#include "utils/jwt_util.hpp"

namespace handlers {

class ChunkHandler {
public:
    ChunkHandler(models::Records& db, config::AppSettings& settings, const config::Paths& paths,
                 storage::ContentStores& stores, services::UploadSessions& uploads,
                 const config::ServerSecret& secret, const utils::IpRateLimiter::MonotonicClock& clock);

    // Admission steps, before any byte of a body is read.
    http::Admission AdmitInit(const http::Request& req);
    http::Admission AdmitChunk(const http::Request& req);
    http::Admission AdmitComplete(const http::Request& req);

    http::Response InitChunkUpload(const http::Request& req);  // POST /chunk/upload/init/
    http::Response UploadChunk(
        const http::Request& req);  // POST /chunk/upload/chunk/:uploadId/:chunkIndex
    http::Response CancelUpload(const http::Request& req);     // DELETE /chunk/upload/:uploadId
    http::Response GetUploadStatus(const http::Request& req);  // GET /chunk/upload/status/:uploadId
    http::Response CompleteUpload(
        const http::Request& req);  // POST /chunk/upload/complete/:uploadId

private:
    models::Records& db_;
    config::AppSettings& settings_;
    services::ChunkService chunkSvc_;
    utils::JWTUtil jwt_;
    // Ten completed uploads block an address until a minute after the tenth.
    utils::IpRateLimiter limiter_;
    // Ten sessions opened by a guest block the address's openings likewise.
    utils::IpRateLimiter openLimiter_;
};

// Builds the group once at start-up; the administrator password is read now for the token key. The
// clock drives the completion limiter (tests pass their own).
std::unique_ptr<ChunkHandler> NewChunkHandler(
    models::Records& db, config::AppSettings& settings, const config::Paths& paths,
    storage::ContentStores& stores, services::UploadSessions& uploads, const config::ServerSecret& secret,
    utils::IpRateLimiter::MonotonicClock clock = [] { return std::chrono::steady_clock::now(); });

}  // namespace handlers
