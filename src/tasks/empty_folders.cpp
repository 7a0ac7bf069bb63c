#include "tasks/empty_folders.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

#include "storage/folder_guard.hpp"

namespace tasks {

namespace fs = std::filesystem;

namespace {

// The sub-folders of folder in name order; empty when it cannot be read.
std::vector<fs::path> subFolders(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeEc;
        if (it->symlink_status(typeEc).type() == fs::file_type::directory) {
            found.push_back(it->path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

bool isEmptyOrUnreadable(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    return ec || it == fs::directory_iterator();
}

}  // namespace

void cleanEmptyDirectories(const fs::path& folder, storage::FolderGuard& folders) {
    for (const fs::path& sub : subFolders(folder)) {
        cleanEmptyDirectories(sub, folders);
        // A writer holds the lock shared between making a folder and creating its file, so a folder
        // seen empty here is not one an upload is about to fill.
        const auto sweeping = folders.Sweeping();
        if (isEmptyOrUnreadable(sub)) {
            std::error_code ec;
            fs::remove(sub,
                       ec);  // removes only an empty folder; a failure leaves it for the next pass
        }
    }
}

}  // namespace tasks
