#include "handlers/index_handler.hpp"

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <optional>
#include <regex>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "handlers/checks.hpp"
#include "http/static_files.hpp"
#include "themes/file_tree.hpp"
#include "utils/content_types.hpp"
#include "utils/gzip.hpp"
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

// The scheme, host and port of an absolute http(s) URL, as a policy source; "" otherwise.
std::string originOf(std::string_view url) {
    std::string lower;
    const std::string_view lowerUrl = asciiLower(url, lower);
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (lowerUrl.starts_with(scheme)) {
            const size_t end = lowerUrl.find_first_of("/?#", scheme.size());
            const std::string origin(
                lowerUrl.substr(0, end == std::string_view::npos ? lowerUrl.size() : end));
            // A policy's sources are separated by spaces and end at ';' or ','; user info has no
            // place in one.
            return origin.find_first_of(" ;,'\"@") == std::string::npos ? origin : std::string();
        }
    }
    return {};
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

std::string PageContentSecurityPolicy(std::string_view page, std::string_view background) {
    std::string lower;
    const std::string_view lowerPage = asciiLower(page, lower);
    // Images come from this site alone: a script that got in has no image address to send what it
    // read to. The configured background's site is the one exception. A text's
    // remote images, once its reader allows them, load in a frame of their own
    // (TextFrameContentSecurityPolicy).
    std::string images = "'self' data: blob:";
    if (const std::string origin = originOf(background); !origin.empty()) {
        images += " " + origin;
    }
    return "default-src 'self'; script-src 'self'" + inlineHashes(page, lowerPage, "script") +
           "; style-src 'self'" + inlineHashes(page, lowerPage, "style") + "; img-src " + images +
           "; media-src 'self' blob:; frame-src 'self' blob:; "
           "object-src 'none'; base-uri 'none'; "
           "form-action 'self'; frame-ancestors 'none'";
}

std::string TextFrameContentSecurityPolicy(std::string_view origins) {
    // Enough for any text a person writes; a longer list is cut, not refused.
    constexpr size_t kMaxOrigins = 64;
    std::string images = "'self' data: blob:";
    size_t taken = 0;
    for (const std::string& entry : utils::SplitList(origins)) {
        const std::string origin = originOf(entry);
        if (!origin.empty() && origin == utils::TrimSpaces(entry) && taken++ < kMaxOrigins) {
            images += " " + origin;
        }
    }
    return "default-src 'none'; img-src " + images +
           "; style-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'self'; "
           "sandbox allow-same-origin allow-popups allow-popups-to-escape-sandbox";
}

// The selected theme's folder relative to the working folder. Only a theme folder right below
// themes/ is served; any other value falls back to the default theme.
std::string IndexHandler::themeFolder() const {
    std::string folder = settings_.GetString("themesSelect");
    return IsThemeChoice(settings_, paths_, folder) ? folder : kDefaultTheme;
}

// GET /
http::Task IndexHandler::Index(const http::Request& req) {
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

        // The policy's hashes are those of the theme's own inline elements as loaded, so text
        // filled into one makes it refused rather than allowed. The opacity alone goes in first:
        // it is number characters only, and the theme sets its veil with it in a style element.
        replaceAll(*page, "{{opacity}}", cssNumber(settings_.GetString("opacity")));
        const std::string background = SafeBackgroundUrl(settings_.GetString("background"));
        const std::string policy = PageContentSecurityPolicy(*page, background);
        // Every value is escaped for the page, so none can end a tag or an attribute. The quoted
        // "/assets/" made relative is the theme's own: an escaped value holds no quote.
        replaceAll(*page, "{{title}}", utils::EscapeHtml(settings_.GetString("name")));
        replaceAll(*page, "{{description}}", utils::EscapeHtml(settings_.GetString("description")));
        replaceAll(*page, "{{keywords}}", utils::EscapeHtml(settings_.GetString("keywords")));
        replaceAll(*page, "\"/assets/", "\"assets/");
        replaceAll(*page, "{{background}}", utils::EscapeHtml(background));

        // The page goes gzipped to a client that takes it: it is the first thing a view waits for.
        // Each form has a tag of its own, so a cache never mixes them up.
        const bool gzipped =
            http::PickEncoding(req.Header("Accept-Encoding"), false, true) == "gzip";
        const std::string hash = sha256Base64(*page);
        const std::string etag = "\"" + hash + (gzipped ? "-gzip\"" : "\"");
        // A repeat view asks with the page's tag and gets no body when nothing changed.
        if (req.Header("If-None-Match") == etag) {
            http::Response same = http::Empty(http::kStatusNotModified);
            same.SetHeader("ETag", etag);
            same.SetHeader("Cache-Control", "no-cache");
            same.SetHeader("Vary", "Accept-Encoding");
            return same;
        }
        http::Response res =
            http::Text(http::kStatusOk, gzipped ? utils::Gzip(*page) : std::move(*page), kHtml);
        if (gzipped) {
            res.SetHeader("Content-Encoding", "gzip");
        }
        res.SetHeader("Vary", "Accept-Encoding");
        res.SetHeader("Cache-Control", "no-cache");
        res.SetHeader("ETag", etag);
        res.SetHeader("Content-Security-Policy", policy);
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

// GET /text-frame
http::Task IndexHandler::TextFrame(const http::Request& req) {
    // The page that frames it fills it in; nothing of the request goes into the body.
    http::Response res = http::Text(
        http::kStatusOk,
        "<!doctype html><html><head><meta charset=\"utf-8\"></head><body></body></html>", kHtml);
    res.SetHeader("Cache-Control", "no-cache");
    res.SetHeader("Content-Security-Policy", TextFrameContentSecurityPolicy(req.Query("origins")));
    res.SetHeader("Referrer-Policy", "no-referrer");
    res.SetHeader("X-Frame-Options", "SAMEORIGIN");
    co_return res;
}

namespace {

// A name the front-end build gave a content hash ("main-67TY2TNR.js") never changes content, so
// browsers keep it for a year without asking; any other asset is checked each time.
bool hashedAssetName(std::string_view path) {
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const size_t dash = name.rfind('-');
    const size_t dot = name.find('.', dash == std::string_view::npos ? 0 : dash);
    if (dash == std::string_view::npos || dot == std::string_view::npos || dot - dash - 1 != 8) {
        return false;
    }
    const std::string_view hash = name.substr(dash + 1, 8);
    return std::all_of(hash.begin(), hash.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

void setAssetCaching(http::Response& res, std::string_view path) {
    if (res.status == http::kStatusOk || res.status == http::kStatusPartialContent ||
        res.status == http::kStatusNotModified) {
        res.SetHeader("Cache-Control",
                      hashedAssetName(path) ? "public, max-age=31536000, immutable" : "no-cache");
    }
}

}  // namespace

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
            http::Response res = http::ServeStaticEncoded(req, onDisk);
            setAssetCaching(res, rest);
            return res;
        }

        const std::string carriedPath = carriedThemeName(folder) + "/assets" + rest;
        const themes::FileTree& tree = themes::files_2023();
        auto content = tree.ReadFile(carriedPath);
        if (!content) {
            return http::Empty(http::kStatusNotFound);
        }
        // The build carries a brotli and a gzip copy of every asset.
        auto br = tree.ReadFile(carriedPath + ".br");
        auto gzip = tree.ReadFile(carriedPath + ".gz");
        const std::string_view coding = http::PickEncoding(
            req.Header("Accept-Encoding"), static_cast<bool>(br), static_cast<bool>(gzip));
        const std::string_view body = coding == "br" ? *br : coding == "gzip" ? *gzip : *content;
        http::Response res =
            http::Bytes(http::kStatusOk, std::string(body), utils::CarriedContentType(carriedPath));
        if (!coding.empty()) {
            res.SetHeader("Content-Encoding", coding);
        }
        res.SetHeader("Vary", "Accept-Encoding");
        setAssetCaching(res, rest);
        return res;
    });
}

}  // namespace handlers
