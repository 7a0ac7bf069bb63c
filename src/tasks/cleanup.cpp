#include "tasks/cleanup.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "models/file_codes.hpp"
#include "models/upload_chunk.hpp"
#include "ops/metrics.hpp"
#include "services/chunk_service.hpp"
#include "services/chunk_storage.hpp"
#include "services/storage_service.hpp"
#include "utils/log.hpp"
#include "utils/messages.hpp"

namespace tasks {

namespace fs = std::filesystem;
namespace msg = utils::msg;

void cleanExpiredFiles(models::Records& db, config::AppSettings& settings, const config::Paths& paths,
                       services::ContentStores& stores, utils::TimePoint now) {
    utils::LogLine(msg::kCleanExpiredStart);
    ops::Metrics().cleanupPasses.With("expired_shares").Add();
    ops::Counter& removed = ops::Metrics().cleanupRemoved.With("shares");
    const models::FileCodesRepo& codes = db.Shares();
    auto expired = codes.ExpiredBefore(now);
    size_t selected = 0;
    if (expired) {
        selected = expired->size();
        for (const models::FileCodes& share : *expired) {
            if (!share.expired_at || *share.expired_at >= now) {
                continue;  // SQLite compares to the millisecond; the instant itself decides
            }
            try {
                // A text share names no file. A local file that cannot be removed is left behind,
                // but an object the store could not remove keeps its record, so the next pass tries
                // again rather than leaving an object nothing names.
                const bool hasFile = !share.file_path.empty() || !share.uuid_file_name.empty();
                services::ContentStore& store = stores.Of(share);
                auto err = hasFile ? store.Remove(share.FullFilePath()) : std::nullopt;
                if (err && &store != &stores.Local()) {
                    utils::Logf(msg::kCleanExpiredFailed, share.code, err->message);
                    continue;
                }
                if (auto n = codes.DeleteById(share.id)) {
                    removed.Add(static_cast<uint64_t>(*n));
                }
            } catch (const std::exception& e) {
                utils::Logf(msg::kCleanExpiredFailed, share.code, e.what());
            }
        }
    }
    if (settings.GetString("file_storage") == "local") {
        const fs::path shareData = paths.data / "share" / "data";
        std::error_code ec;
        if (fs::exists(shareData, ec)) {
            cleanEmptyDirectories(shareData, stores.Folders());
        }
    }
    utils::Logf(msg::kCleanExpiredDone, selected);
}

void cleanIncompleteUploads(models::Records& db, config::AppSettings& settings, services::ContentStores& stores,
                            services::UploadSessions& uploads, utils::TimePoint now) {
    using namespace std::chrono_literals;
    utils::LogLine(msg::kCleanUploadsStart);
    ops::Metrics().cleanupPasses.With("abandoned_uploads").Add();
    ops::Counter& removed = ops::Metrics().cleanupRemoved.With("upload_sessions");
    const models::FileCodesRepo& codes = db.Shares();
    const models::UploadChunkRepo& sessions = db.Chunks();
    auto heads = sessions.HeadsCreatedBefore(now - 24h);
    if (heads) {
        for (const models::UploadChunk& head : *heads) {
            if (head.created_at >= now - 24h) {
                continue;  // SQLite compares to the millisecond; the instant itself decides
            }
            try {
                // Nothing else may write or join this session while it is removed.
                const auto guard = uploads.LockSession(head.upload_id);
                (void)uploads.Digests().Take(head.upload_id);
                // The folder follows the day the session opened, however many days it spanned. A
                // completion cut off after its join but before its share was recorded left a final
                // file that nothing names; it goes with the chunks.
                const std::string savePath = services::SessionSavePath(settings, head);
                // A failed count keeps the file: a shared file must never go.
                const auto shares = codes.CountByUploadId(head.upload_id);
                const services::ChunkSession session{.uploadId = head.upload_id,
                                                     .savePath = savePath,
                                                     .storeUploadId = head.store_upload_id,
                                                     .totalChunks = head.total_chunks};
                stores.OfSession(head).Abort(session, shares && *shares == 0);
                if (sessions.DeleteSession(head.upload_id)) {
                    removed.Add();
                }
                utils::Logf(msg::kCleanUploadRemoved, head.upload_id);
            } catch (const std::exception& e) {
                utils::Logf(msg::kCleanUploadFailed, head.upload_id, e.what());
            }
        }
    }
    utils::LogLine(msg::kCleanUploadsDone);
}

}  // namespace tasks
