// The files of unfinished chunked uploads: one file per stored chunk in a chunk folder beside the
// place of the final file, the join of those files into the final file, and the removal of the
// chunk folder.
//
// Layout for a session U whose final file is stored at save path S (relative to the data root):
//   chunk folder  <data>/<folder of S>/.chunks/U    chunk files 0.part, 1.part, …
//   final file    <data>/S                          joined as <chunk folder>/merging, then renamed
// A cleaned file name never starts with ".", so no final file can be named ".chunks", and the
// temporary join stays short whatever the length of the final name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "models/upload_chunk.hpp"
#include "storage/folder_guard.hpp"
#include "storage/store.hpp"
#include "utils/result.hpp"
#include "utils/sha256.hpp"

namespace storage {

class ChunkStorage {
public:
    ChunkStorage(std::filesystem::path dataRoot, FolderGuard& folders)
        : dataRoot_(std::move(dataRoot)), folders_(&folders) {}

    const std::filesystem::path& DataRoot() const { return dataRoot_; }

    // The chunk folder of a session; nullopt when the save path or id would lead outside the data
    // root.
    std::optional<std::filesystem::path> getChunkDir(std::string_view uploadId,
                                                     std::string_view savePath) const;

    // Writes chunk `index` of the session, replacing an earlier one. The file appears under its
    // final name only once it is whole. A chunk on disk is moved into place (copied across file
    // systems).
    std::optional<utils::Error> SaveChunk(std::string_view uploadId, int64_t index,
                                          const ChunkData& chunk, std::string_view savePath) const;
    // True while the chunk file of `index` is on disk.
    bool HasChunk(std::string_view uploadId, int64_t index, std::string_view savePath) const;
    // Feeds the bytes of a stored chunk file to `sha`.
    std::optional<utils::Error> HashStoredChunk(std::string_view uploadId, int64_t index,
                                                std::string_view savePath,
                                                utils::Sha256& sha) const;

    // Joins chunks 0 … total_chunks−1 of the session, in index order, into the final file, and
    // answers its digest: `prefix` carried on over the chunks it does not cover yet, which are
    // read once for it. The bytes are copied by the kernel where the file system allows. The
    // chunk files stay until the caller removes the chunk folder, so a join that is cut off at any
    // point can run again. On failure nothing is left under the temporary name, and an earlier
    // final file is replaced only on success.
    utils::Result<MergedFile> MergeChunks(std::string_view uploadId,
                                          const models::UploadChunk& head,
                                          std::string_view savePath,
                                          PrefixDigest prefix = {}) const;

    // Removes the session's chunk folder, and the ".chunks" folder above it once that is empty.
    // Failures are not reported; a missing folder is not one.
    void CleanChunks(std::string_view uploadId, std::string_view savePath) const;
    // For a session that no share names: the chunk folder, and the final file that a join cut off
    // before its share was recorded left behind.
    void RemoveUnsharedSession(std::string_view uploadId, std::string_view savePath) const;

private:
    std::filesystem::path dataRoot_;
    FolderGuard* folders_;  // not owned
};

// Lower-case hex SHA-256 of a chunk: the digest taken as it arrived when there is one, otherwise
// read from the chunk (a chunk on disk in blocks).
utils::Result<std::string> HashChunk(const ChunkData& chunk);
// Feeds the whole file to `sha`, in blocks.
std::optional<utils::Error> HashFile(const std::filesystem::path& file, utils::Sha256& sha);

}  // namespace storage
