#include "storage/local_files.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>

#include <fmt/format.h>

#include "storage/layout.hpp"
#include "utils/messages.hpp"

namespace storage {
namespace {

namespace fs = std::filesystem;
namespace msg = utils::msg;

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

std::string localTime(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Creates the folder with mode 0755 (its parents as the process's defaults give them).
void ensureFolder(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) {
        return;
    }
    fs::create_directories(dir.parent_path(), ec);
    ::mkdir(dir.c_str(), 0755);
}

}  // namespace

std::vector<LocalFile> ListLocalFiles(const fs::path& dir) {
    ensureFolder(dir);
    std::unique_ptr<DIR, DirCloser> handle(opendir(dir.c_str()));
    if (!handle) {
        return {};
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(handle.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    std::sort(names.begin(), names.end());

    std::vector<LocalFile> files;
    for (const std::string& name : names) {
        struct stat st {};
        // A link is described as itself, the way the folder's listing shows it.
        if (::lstat((dir / name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
            continue;
        }
        files.push_back({.file = name, .ctime = localTime(st.st_mtime), .size = st.st_size});
    }
    return files;
}

std::optional<utils::Error> DeleteLocalFile(const fs::path& dir, std::string_view name) {
    const auto file = LocalFilePath(dir, name);
    if (!file) {
        return utils::Error{msg::kFileNotFound};
    }
    // remove() takes a file or an empty folder, never a folder with content.
    if (std::remove(file->c_str()) != 0) {
        return utils::Error{msg::kFileNotFound};
    }
    return std::nullopt;
}

}  // namespace storage
