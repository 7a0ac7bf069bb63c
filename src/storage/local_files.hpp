// The local folder: files the operator places on the server by hand, listed and removed by the
// administrator (sharing one is a FileService operation).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"

namespace storage {

struct LocalFile {
    std::string file = {};   // the entry's name
    std::string ctime = {};  // last modification, local time "YYYY-MM-DD HH:MM:SS"
    int64_t size = 0;
};

// Creates the folder when missing. Entries sorted by name in byte order; folders and entries whose
// information cannot be read are left out, and an unreadable folder lists nothing.
std::vector<LocalFile> ListLocalFiles(const std::filesystem::path& dir);

// Removes one file (or empty folder) of the local folder, named by a plain name. Any other name,
// and any failure to remove, is "文件不存在".
std::optional<utils::Error> DeleteLocalFile(const std::filesystem::path& dir,
                                            std::string_view name);

}  // namespace storage
