#include "handlers/index_handler.hpp"

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <optional>
#include <regex>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "http/static_files.hpp"
#include "themes/file_tree.hpp"
#include "utils/content_types.hpp"
#include "utils/json.hpp"
#include "utils/messages.hpp"
#include "utils/sha256.hpp"
#include "utils/text.hpp"

namespace handlers {

namespace fs = std::filesystem;
namespace msg = utils::msg;

namespace {

constexpr char kDefaultTheme[] = "themes/2024";
constexpr char kHtml[] = "text/html; charset=utf-8";

// True when one of the elements of path between separators is "..". With backslash, "\" separates
// too.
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

// The opacity goes into a style element, where HTML escaping means nothing: only number text may.
std::string cssNumber(const std::string& value) {
    const bool number =
        !value.empty() && value.find_first_not_of("0123456789.eE+-") == std::string::npos;
    return number ? value : "0.9";
}

// The digest in standard base64 with padding, as a policy's hash source is written.
std::string sha256Base64(std::string_view content) {
    utils::Sha256 sha;
    sha.Update(content);
    const auto digest = sha.Digest();
    std::string text = utils::Base64UrlEncode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    std::replace(text.begin(), text.end(), '-', '+');
    std::replace(text.begin(), text.end(), '_', '/');
    text.append((4 - text.size() % 4) % 4, '=');
    return text;
}

std::string_view asciiLower(std::string_view text, std::string& buffer) {
    buffer.assign(text);
    std::transform(buffer.begin(), buffer.end(), buffer.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return buffer;
}

// "'sha256-…'" for each element `tag` of the page that holds its content inline. Scripts that load
// a file (a src attribute) are covered by 'self' instead.
std::string inlineHashes(std::string_view page, std::string_view lowerPage, std::string_view tag) {
    static const std::regex kSrc(R"([\s/"']src\s*=)", std::regex::icase);
    const std::string open = "<" + std::string(tag);
    const std::string close = "</" + std::string(tag);
    std::string hashes;
    size_t at = 0;
    while ((at = lowerPage.find(open, at)) != std::string_view::npos) {
        const size_t after = at + open.size();
        const bool nameEnds =
            after < lowerPage.size() &&
            (lowerPage[after] == '>' || std::isspace(static_cast<unsigned char>(lowerPage[after])));
        if (!nameEnds) {
            at = after;
            continue;  // another element whose name starts the same ("<scripts>")
        }
        const size_t tagEnd = lowerPage.find('>', after);
        if (tagEnd == std::string_view::npos) {
            break;
        }
        const size_t end = lowerPage.find(close, tagEnd + 1);
        if (end == std::string_view::npos) {
            break;
        }
        const std::string attributes(page.substr(after, tagEnd - after));
        if (!std::regex_search(attributes, kSrc)) {
            hashes += " 'sha256-" + sha256Base64(page.substr(tagEnd + 1, end - tagEnd - 1)) + "'";
        }
        at = end + close.size();
    }
    return hashes;
}

}  // namespace

std::string SafeBackgroundUrl(std::string_view url) {
    // Browsers drop tabs and line breaks inside a URL ("java\tscript:"), so any control character
    // at all makes the value suspect.
    const bool control = std::any_of(url.begin(), url.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (control) {
        return {};
    }
    const size_t mark = url.find_first_of(":/?#");
    if (mark != std::string_view::npos && url[mark] == ':') {
        std::string lower;
        const std::string_view scheme = asciiLower(url.substr(0, mark), lower);
        if (scheme != "http" && scheme != "https") {
            return {};
        }
    }
    return std::string(url);
}

std::string PageContentSecurityPolicy(std::string_view page) {
    std::string lower;
    const std::string_view lowerPage = asciiLower(page, lower);
    // Images may come from anywhere (a text share's Markdown, the configured background); the
    // Referrer-Policy sent beside this keeps the page address, pickup code included, from going
    // along.
    return "default-src 'self'; script-src 'self'" + inlineHashes(page, lowerPage, "script") +
           "; style-src 'self'" + inlineHashes(page, lowerPage, "style") +
           "; img-src 'self' data: blob: http: https:; media-src 'self' blob:; frame-src blob:; "
           "object-src 'none'; base-uri 'none'; "
           "form-action 'self'; frame-ancestors 'none'";
}

// The selected theme's folder relative to the working folder. A value that could lead out of it (a
// ".." element, a backslash, a NUL) falls back to the default theme, so pages and assets are only
// ever read from below the working folder or from the carried tree.
std::string IndexHandler::themeFolder() const {
    std::string folder = settings_.GetString("themesSelect");
    if (folder.find('\\') != std::string::npos || folder.find('\0') != std::string::npos ||
        hasDotDotElement(folder, false)) {
        return kDefaultTheme;
    }
    return folder;
}

// GET /
http::Task IndexHandler::Index(const http::Request&) {
    co_return co_await workers_.Run([&]() -> http::Response {
        const std::string folder = themeFolder();
        // "./" first keeps a value with a leading "/" below the working folder.
        std::optional<std::string> page =
            readDiskFile(paths_.root / ("./" + folder + "/index.html"));
        if (!page) {
            auto carried = themes::files_2023().ReadFile(carriedThemeName(folder) + "/index.html");
            if (!carried) {
                return http::Text(http::kStatusInternalError, msg::kPageLoadFailed);
            }
            page.emplace(*carried);
        }

        // Every value is escaped for the page, so none can end a tag or an attribute. The quoted
        // "/assets/" made relative is the theme's own: an escaped value holds no quote.
        replaceAll(*page, "{{title}}", utils::EscapeHtml(settings_.GetString("name")));
        replaceAll(*page, "{{description}}", utils::EscapeHtml(settings_.GetString("description")));
        replaceAll(*page, "{{keywords}}", utils::EscapeHtml(settings_.GetString("keywords")));
        replaceAll(*page, "{{opacity}}", cssNumber(settings_.GetString("opacity")));
        replaceAll(*page, "\"/assets/", "\"assets/");
        replaceAll(*page, "{{background}}",
                   utils::EscapeHtml(SafeBackgroundUrl(settings_.GetString("background"))));

        http::Response res = http::Text(http::kStatusOk, std::move(*page), kHtml);
        res.SetHeader("Cache-Control", "no-cache");
        // The policy is made from the page as sent, so a theme edited on disk keeps its inline
        // scripts.
        res.SetHeader("Content-Security-Policy", PageContentSecurityPolicy(res.body));
        res.SetHeader("Referrer-Policy", "no-referrer");
        res.SetHeader("X-Frame-Options", "DENY");  // frame-ancestors for browsers that predate it
        return res;
    });
}

// POST /
http::Task IndexHandler::GetConfig(const http::Request&) {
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
        {"require_password", settings_.GetInt("require_password")},
        {"min_password_length", settings_.GetInt("min_password_length")},
    };
    for (const std::string& style : settings_.GetStringSlice("expireStyle")) {
        detail["expireStyle"].push_back(style);
    }
    co_return http::JsonOk(detail);
}

// GET /robots.txt
http::Task IndexHandler::Robots(const http::Request&) {
    co_return http::Text(http::kStatusOk, settings_.GetString("robotsText"));
}

// GET /assets/*filepath
http::Task IndexHandler::GetAsset(const http::Request& req) {
    co_return co_await workers_.Run([&]() -> http::Response {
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
        return http::Bytes(http::kStatusOk, std::string(*content),
                           utils::CarriedContentType(carriedPath));
    });
}

}  // namespace handlers
