/*
 * Keeps sent shares in one file of the user's, a JSON object a line, and reads them back. Writer
 * and reader find the file through the same environment lookup, so both must run with the same
 * XDG_DATA_HOME and HOME to meet. Nothing is cached: each lookup reads the whole file again and
 * filters it.
 */
#include "cli/history.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/json.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;

fs::path historyFile() {
    return DataFolder() / "history";
}

}  // namespace

// An empty XDG_DATA_HOME counts as unset. With it at /data the result is /data/quillet; with
// neither variable set it is ./quillet, under the working directory.
fs::path DataFolder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    const fs::path base = data != nullptr && *data != '\0' ? fs::path(data)
                          : home != nullptr                ? fs::path(home) / ".local" / "share"
                                                           : fs::path(".");
    return base / "quillet";
}

bool Remember(const SentShare& share) {
    const fs::path file = historyFile();
    std::error_code ec;
    // The error is not looked at here: without the folder, the open below fails and gives false.
    fs::create_directories(file.parent_path(), ec);
    (void)::chmod(file.parent_path().c_str(), 0700);
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    // A file made before, or by a wider umask, is narrowed too.
    (void)::fchmod(fd, 0600);
    // dump() escapes line breaks inside strings, so a share stays on one line.
    const std::string line = utils::Json{{"code", share.code},
                                         {"manage_token", share.manageToken},
                                         {"server", share.server},
                                         {"name", share.name},
                                         {"sent_at", share.sentAt}}
                                 .dump() +
                             "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // close comes first in the condition so that the descriptor is released after a failed write
    // too.
    return ::close(fd) == 0 && written;
}

std::vector<SentShare> History() {
    std::vector<SentShare> shares;
    std::ifstream in(historyFile());
    for (std::string line; std::getline(in, line);) {
        // With exceptions off, a broken line parses to a discarded value, which is_object()
        // refuses.
        const utils::Json j = utils::Json::parse(line, nullptr, false);
        if (!j.is_object() || !j.contains("code") || !j["code"].is_string() ||
            !j.contains("manage_token") || !j["manage_token"].is_string()) {
            continue;
        }
        shares.push_back({.code = j["code"].get<std::string>(),
                          .manageToken = j["manage_token"].get<std::string>(),
                          .server = j.value("server", ""),
                          .name = j.value("name", ""),
                          .sentAt = j.value("sent_at", "")});
    }
    return shares;
}

std::optional<SentShare> Remembered(const std::string& code, const std::string& server) {
    std::optional<SentShare> found;
    for (SentShare& share : History()) {
        if (share.code == code && (server.empty() || share.server == server)) {
            // No early exit: entries run oldest first, so the last match left standing is the
            // newest.
            found = std::move(share);
        }
    }
    return found;
}

}  // namespace cli
