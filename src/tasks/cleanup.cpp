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
#include "utils/log.hpp"
#include "utils/messages.hpp"

namespace tasks {

namespace fs = std::filesystem;
namespace msg = utils::msg;

void cleanExpiredFiles(models::Records& db, storage::ContentStores& stores, utils::TimePoint now,
                       services::ShareEvents* events) {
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
                // A file the store could not remove keeps its record, so the next pass tries again
                // rather than leaving a file nothing names.
                if (auto err = stores.RemoveExpired(share)) {
                    utils::Logf(msg::kCleanExpiredFailed, share.code,
                                utils::QuoteForLog(err->message));
                    continue;
                }
                if (auto n = codes.DeleteById(share.id)) {
                    removed.Add(static_cast<uint64_t>(*n));
                    if (*n == 1 && events != nullptr) {
                        events->Post(services::ShareEvent::kExpired, share, share.used_count);
                    }
                }
            } catch (const std::exception& e) {
                utils::Logf(msg::kCleanExpiredFailed, share.code, utils::QuoteForLog(e.what()));
            }
        }
    }
    if (const auto swept = stores.SweptFolder()) {
        std::error_code ec;
        if (fs::exists(*swept, ec)) {
            cleanEmptyDirectories(*swept, stores.Folders());
        }
    }
    utils::Logf(msg::kCleanExpiredDone, selected);
}

void cleanIncompleteUploads(models::Records& db, storage::ContentStores& stores,
                            services::UploadSessions& uploads, utils::TimePoint now) {
    using namespace std::chrono_literals;
    utils::LogLine(msg::kCleanUploadsStart);
    ops::Metrics().cleanupPasses.With("abandoned_uploads").Add();
    ops::Counter& removed = ops::Metrics().cleanupRemoved.With("upload_sessions");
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
                // The chunks lie where the day the session opened puts them, however many days it
                // spanned.
                if (uploads.End(stores, head,
                                services::UploadSessions::FinalFile::kRemoveUnshared)) {
                    removed.Add();
                }
                utils::Logf(msg::kCleanUploadRemoved, head.upload_id);
            } catch (const std::exception& e) {
                utils::Logf(msg::kCleanUploadFailed, head.upload_id, utils::QuoteForLog(e.what()));
            }
        }
    }
    utils::LogLine(msg::kCleanUploadsDone);
}

}  // namespace tasks
