#include "themes/init_themes.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "utils/files.hpp"
#include "utils/log.hpp"
#include "utils/messages.hpp"

namespace themes {

namespace fs = std::filesystem;
namespace msg = utils::msg;

namespace {

// Creates the folder and any missing parents with mode 0755 (less the umask). An existing entry
// that is not a folder is an error, so a file named "themes" stops the extraction at its first
// folder.
std::optional<utils::Error> makeDirs(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return std::nullopt;
        }
        return utils::OsError("mkdir", dir, ENOTDIR);
    }
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        if (auto err = makeDirs(parent)) {
            return err;
        }
    }
    if (::mkdir(dir.c_str(), 0755) != 0) {
        const int err = errno;
        // Someone else may have made it in between; only a folder will do.
        if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            return std::nullopt;
        }
        return utils::OsError("mkdir", dir, err);
    }
    return std::nullopt;
}

std::optional<utils::Error> writeFile(const fs::path& file, std::string_view content) {
    utils::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.Valid()) {
        return utils::OsError("open", file, errno);
    }
    if (!utils::WriteAll(fd.Get(), content)) {
        return utils::OsError("write", file, errno);
    }
    if (const int err = fd.Close()) {
        return utils::OsError("close", file, err);
    }
    return std::nullopt;
}

bool hasEntries(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    return !ec && it != fs::directory_iterator();
}

}  // namespace

std::optional<utils::Error> ExtractTree(const FileTree& tree, const fs::path& target) {
    for (const CarriedEntry& entry : tree.Entries()) {
        const fs::path out = target / fs::path(entry.path);
        if (entry.isDir) {
            if (auto err = makeDirs(out)) {
                return err;
            }
            continue;
        }
        auto content = tree.ReadFile(entry.path);
        if (!content) {
            return content.error();
        }
        if (auto err = makeDirs(out.parent_path())) {
            return err;
        }
        if (auto err = writeFile(out, *content)) {
            return err;
        }
    }
    return std::nullopt;
}

void InitThemes(const config::Paths& paths) {
    const fs::path& themesDir = paths.themes;
    // Any entry at all means the administrator owns the folder now; edits survive restarts.
    if (hasEntries(themesDir)) {
        utils::LogLine(msg::kThemesExist);
        return;
    }
    utils::LogLine(msg::kThemesExtracting);
    if (auto err = ExtractTree(files_2023(), themesDir)) {
        utils::Logf(msg::kThemesExtractFailed, err->message);
        return;
    }
    utils::LogLine(msg::kThemesExtracted);
}

}  // namespace themes
