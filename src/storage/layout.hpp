// Where stored content lies: every path below the data root and every object key is built here, so
// the local disk and the object store agree on one layout.
//
//   share file     [prefix/]share/data/YYYY/MM/DD/<id>/<cleaned name>   (the same string is the
//   key) chunk folder   <folder of the share file>/.chunks/<upload id>        (chunk i: i.part on
//   disk,
//                                                                        the object
//                                                                        <folder>/.chunks/<id>/i)
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_settings.hpp"
#include "models/upload_chunk.hpp"
#include "utils/time_format.hpp"

namespace storage {

// The data root joined with a stored path (relative, "/"-separated; a leading "/" is read as
// relative too). Nullopt when the path holds a NUL, or would name the data root itself or anything
// outside it.
std::optional<std::filesystem::path> ResolveStoredPath(const std::filesystem::path& dataRoot,
                                                       std::string_view relative);
// The folder a stored file gets, relative to the data root: [prefix/]share/data/YYYY/MM/DD/<id>,
// dated by the local day of `day`.
std::string ContentFolder(std::string_view storagePath, utils::TimePoint day, std::string_view id);
// Where a chunked session's final file goes, and so where its chunks lie: dated by the session's
// head row, so every call about one session agrees, before and after local midnight alike.
std::string SessionSavePath(config::AppSettings& settings, const models::UploadChunk& head);
// The key of file `index` of a bundle whose files lie in `folder` (its record's file_path).
std::string BundleFileKey(std::string_view folder, size_t index);
// The key of chunk `index` of a session kept as objects, beside its final object.
std::string ChunkObjectKey(std::string_view savePath, std::string_view uploadId, int64_t index);
// The folder below the data root that holds every share's file on local disk.
std::filesystem::path ShareDataRoot(const std::filesystem::path& dataRoot);
// A file of the operator's local folder; nullopt for a name that is not one plain name inside it.
std::optional<std::filesystem::path> LocalFilePath(const std::filesystem::path& localDir,
                                                   std::string_view name);

}  // namespace storage
