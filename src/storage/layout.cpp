/*
 * Builds disk paths and object keys from stored values, without checking that anything exists
 * there. ContentFolder gives the dated folder, SessionSavePath adds the file name, and a save path
 * of that form is what ResolveStoredPath places below a data root and ChunkObjectKey turns into
 * chunk keys. Paths and names that do not fit come back as nullopt.
 */
#include "storage/layout.hpp"

#include <fmt/format.h>

#include "config/file_names.hpp"

namespace storage {

namespace fs = std::filesystem;

std::optional<fs::path> ResolveStoredPath(const fs::path& dataRoot, std::string_view relative) {
    if (relative.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // Stored paths are relative; a leading "/" is read as relative too rather than as the file
    // system root.
    while (!relative.empty() && relative.front() == '/') {
        // Joining an absolute path with "/" would discard dataRoot, so every leading slash has to
        // go first.
        relative.remove_prefix(1);
    }
    // Normalising leaves ".." only at the front: "a/../../b" becomes "../b" and is refused, while
    // "a/../b" becomes "b" and passes.
    const fs::path rel = fs::path(std::string(relative)).lexically_normal();
    if (rel.empty() || rel == "." || *rel.begin() == "..") {
        return std::nullopt;
    }
    return dataRoot / rel;
}

std::string ContentFolder(std::string_view storagePath, utils::TimePoint day, std::string_view id) {
    const std::string prefix = config::CleanStoragePrefix(storagePath);
    return fmt::format("{}share/data/{}/{}", prefix.empty() ? "" : prefix + "/",
                       config::GetDatePath(day), id);
}

std::string SessionSavePath(config::AppSettings& settings, const models::UploadChunk& head) {
    return ContentFolder(settings.GetString("storage_path"), head.created_at, head.upload_id) +
           "/" + config::SanitizeFilename(head.file_name);
}

std::string ChunkObjectKey(std::string_view savePath, std::string_view uploadId, int64_t index) {
    const size_t slash = savePath.rfind('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : savePath.substr(0, slash + 1);
    // The folder keeps its slash: "a/b.txt", "U", 3 gives "a/.chunks/U/3", and plain "b.txt" gives
    // ".chunks/U/3".
    return fmt::format("{}.chunks/{}/{}", folder, uploadId, index);
}

fs::path ShareDataRoot(const fs::path& dataRoot) {
    return dataRoot / "share" / "data";
}

std::optional<fs::path> LocalFilePath(const fs::path& localDir, std::string_view name) {
    if (!config::IsPlainFileName(name)) {
        return std::nullopt;
    }
    return localDir / std::string(name);
}

std::string BundleFileKey(std::string_view folder, size_t index) {
    // Numbers, not the senders' names: the names live in the record, and a key never needs
    // cleaning.
    return fmt::format("{}/files/{}", folder, index);
}

}  // namespace storage
