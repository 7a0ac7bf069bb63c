#include "handlers/index_handler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include "http/static_files.hpp"
#include "themes/file_tree.hpp"
#include "utils/json.hpp"
#include "utils/messages.hpp"

namespace handlers {

namespace fs = std::filesystem;
namespace msg = utils::msg;

namespace {

constexpr char kDefaultTheme[] = "themes/2024";
constexpr char kHtml[] = "text/html; charset=utf-8";

// True when one of the elements of path between separators is "..". With backslash, "\" separates too.
bool hasDotDotElement(std::string_view path, bool backslash) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = start;
        while (end < path.size() && path[end] != '/' && !(backslash && path[end] == '\\')) {
            ++end;
        }
        if (path.substr(start, end - start) == "..") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The theme's name in the carried tree: one leading "themes/" removed.
std::string carriedThemeName(const std::string& folder) {
    constexpr std::string_view kPrefix = "themes/";
    return folder.starts_with(kPrefix) ? folder.substr(kPrefix.size()) : folder;
}

// The whole content of a regular file, or nothing when it cannot be read as one.
std::optional<std::string> readDiskFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::string> content;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        content.emplace();
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) {
            content->append(buf, static_cast<size_t>(n));
        }
        if (n < 0) {
            content.reset();
        }
    }
    ::close(fd);
    return content;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

// Carried assets get a fixed, case-sensitive table; the extension is what follows the last "." of the
// last element.
std::string_view carriedContentType(std::string_view path) {
    const size_t dot = path.rfind('.');
    std::string_view ext;
    if (dot != std::string_view::npos && path.find_first_of("/\\", dot) == std::string_view::npos) {
        ext = path.substr(dot);
    }
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".js", "application/javascript"}, {".css", "text/css"},       {".png", "image/png"},
        {".jpg", "image/jpeg"},             {".jpeg", "image/jpeg"},    {".gif", "image/gif"},
        {".svg", "image/svg+xml"},          {".ttf", "font/ttf"},       {".woff", "font/woff"},
        {".woff2", "font/woff2"},           {".html", "text/html"},
    };
    for (const auto& [known, type] : kTypes) {
        if (ext == known) {
            return type;
        }
    }
    return "application/octet-stream";
}

}  // namespace

IndexHandler NewIndexHandler(config::AppSettings& settings, const config::Paths& paths) {
    return IndexHandler(settings, paths);
}

// The selected theme's folder relative to the working folder. A value that could lead out of it (a ".."
// element, a backslash, a NUL) falls back to the default theme, so pages and assets are only ever read
// from below the working folder or from the carried tree.
std::string IndexHandler::themeFolder() const {
    std::string folder = settings_.GetString("themesSelect");
    if (folder.find('\\') != std::string::npos || folder.find('\0') != std::string::npos ||
        hasDotDotElement(folder, false)) {
        return kDefaultTheme;
    }
    return folder;
}

// GET /
http::Response IndexHandler::Index(const http::Request&) {
    const std::string folder = themeFolder();
    // "./" first keeps a value with a leading "/" below the working folder.
    std::optional<std::string> page = readDiskFile(paths_.root / ("./" + folder + "/index.html"));
    if (!page) {
        auto carried = themes::files_2023().ReadFile(carriedThemeName(folder) + "/index.html");
        if (!carried) {
            return http::Text(http::kStatusInternalError, msg::kPageLoadFailed);
        }
        page.emplace(*carried);
    }

    // The order matters: a quoted "/assets/" inside the first four values is made relative as well, one
    // inside the background is not.
    replaceAll(*page, "{{title}}", settings_.GetString("name"));
    replaceAll(*page, "{{description}}", settings_.GetString("description"));
    replaceAll(*page, "{{keywords}}", settings_.GetString("keywords"));
    replaceAll(*page, "{{opacity}}", settings_.GetString("opacity"));
    replaceAll(*page, "\"/assets/", "\"assets/");
    replaceAll(*page, "{{background}}", settings_.GetString("background"));

    http::Response res = http::Text(http::kStatusOk, std::move(*page), kHtml);
    res.SetHeader("Cache-Control", "no-cache");
    return res;
}

// POST /
http::Response IndexHandler::GetConfig(const http::Request&) {
    utils::Json detail = {
        {"name", settings_.GetString("name")},
        {"description", settings_.GetString("description")},
        {"explain", settings_.GetString("page_explain")},
        {"uploadSize", settings_.GetInt64("uploadSize")},
        {"expireStyle", utils::Json::array()},
        {"enableChunk", settings_.GetInt("enableChunk")},
        {"openUpload", settings_.GetInt("openUpload")},
        {"notify_title", settings_.GetString("notify_title")},
        {"notify_content", settings_.GetString("notify_content")},
        {"show_admin_address", settings_.GetInt("showAdminAddr")},
        {"max_save_seconds", settings_.GetInt("max_save_seconds")},
    };
    for (const std::string& style : settings_.GetStringSlice("expireStyle")) {
        detail["expireStyle"].push_back(style);
    }
    return http::JsonOk(detail);
}

// GET /robots.txt
http::Response IndexHandler::Robots(const http::Request&) {
    return http::Text(http::kStatusOk, settings_.GetString("robotsText"));
}

// GET /assets/*filepath
http::Response IndexHandler::GetAsset(const http::Request& req) {
    const std::string rest = req.Param("filepath");
    if (hasDotDotElement(rest, true)) {
        return http::Text(http::kStatusBadRequest, msg::kInvalidUrlPath);
    }
    // A NUL would cut the name short on its way to the system; no such file can exist.
    if (rest.find('\0') != std::string::npos) {
        return http::Empty(http::kStatusNotFound);
    }

    const std::string folder = themeFolder();
    const fs::path onDisk = paths_.root / ("./" + folder + "/assets" + rest);
    struct stat st {};
    if (::stat(onDisk.c_str(), &st) == 0) {
        return http::ServeStatic(req, onDisk);
    }

    const std::string carriedPath = carriedThemeName(folder) + "/assets" + rest;
    auto content = themes::files_2023().ReadFile(carriedPath);
    if (!content) {
        return http::Empty(http::kStatusNotFound);
    }
    return http::Bytes(http::kStatusOk, std::string(*content), carriedContentType(carriedPath));
}

}  // namespace handlers
