#include "tasks/cleanup.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "config/file_names.hpp"
#include "models/file_codes.hpp"
#include "models/upload_chunk.hpp"
#include "ops/metrics.hpp"
#include "services/chunk_service.hpp"
#include "utils/log.hpp"
#include "utils/messages.hpp"

namespace tasks {

namespace fs = std::filesystem;
namespace msg = utils::msg;

namespace {

// The stored file of a share, removed as the storage service removes it; a text share names none and a
// file already gone is no error.
void removeStoredFile(const config::Paths& paths, const models::FileCodes& share) {
    if (share.file_path.empty() && share.uuid_file_name.empty()) {
        return;
    }
    std::error_code ec;
    fs::remove((paths.data / share.FullFilePath()).lexically_normal(), ec);
}

// A session keeps its chunks below the folder of the local date on which it was opened, so the pass finds
// them however many days the session spanned: data/[prefix/]share/data/YYYY/MM/DD/<id>/chunks/<id>.
fs::path chunkDir(const config::Paths& paths, const std::string& prefix, const models::UploadChunk& head) {
    const std::string folder = fmt::format("{}share/data/{}/{}", prefix.empty() ? "" : prefix + "/",
                                           config::GetDatePath(head.created_at), head.upload_id);
    return (paths.data / folder / "chunks" / head.upload_id).lexically_normal();
}

// Removes a session's chunk folder, and the "chunks" folder above it once nothing else is left there.
void cleanChunks(const fs::path& dir) {
    std::error_code ec;
    if (fs::exists(dir, ec)) {
        fs::remove_all(dir, ec);
    }
    const fs::path chunks = dir.parent_path();
    if (!fs::exists(chunks, ec)) {
        return;
    }
    fs::directory_iterator it(chunks, ec);
    if (ec || it == fs::directory_iterator()) {
        fs::remove(chunks, ec);
    }
}

}  // namespace

void cleanExpiredFiles(models::Db& db, config::AppSettings& settings, const config::Paths& paths,
                       utils::TimePoint now) {
    utils::LogLine(msg::kCleanExpiredStart);
    ops::Metrics().cleanupPasses.With("expired_shares").Add();
    ops::Counter& removed = ops::Metrics().cleanupRemoved.With("shares");
    auto expired = db.Find<models::FileCodes>("expired_at IS NOT NULL AND expired_at < ?",
                                              {utils::FormatDbTime(now)});
    size_t selected = 0;
    if (expired) {
        selected = expired->size();
        for (const models::FileCodes& share : *expired) {
            try {
                removeStoredFile(paths, share);
                if (auto n = db.Delete<models::FileCodes>("id = ?", {static_cast<int64_t>(share.id)})) {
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
            cleanEmptyDirectories(shareData);
        }
    }
    utils::Logf(msg::kCleanExpiredDone, selected);
}

void cleanIncompleteUploads(models::Db& db, config::AppSettings& settings, const config::Paths& paths,
                            utils::TimePoint now) {
    using namespace std::chrono_literals;
    utils::LogLine(msg::kCleanUploadsStart);
    ops::Metrics().cleanupPasses.With("abandoned_uploads").Add();
    ops::Counter& removed = ops::Metrics().cleanupRemoved.With("upload_sessions");
    auto heads = db.Find<models::UploadChunk>("chunk_index = ? AND created_at < ?",
                                              {int64_t{-1}, utils::FormatDbTime(now - 24h)});
    if (heads) {
        const std::string prefix = config::CleanStoragePrefix(settings.GetString("storage_path"));
        for (const models::UploadChunk& head : *heads) {
            try {
                // Nothing else may write or join this session while it is removed.
                const auto guard = services::SessionLocks().Session(head.upload_id);
                cleanChunks(chunkDir(paths, prefix, head));
                if (db.Delete<models::UploadChunk>("upload_id = ?", {head.upload_id})) {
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
