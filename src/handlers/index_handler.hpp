// The front page, the public settings, the robots text and the theme's asset files: everything a
// browser needs before it talks to the share endpoints. Pages and assets come from the selected
// theme on disk first and from the carried copy when missing there.
#pragma once

#include <string>
#include <string_view>

#include "config/app_settings.hpp"
#include "config/paths.hpp"
#include "handlers/deps.hpp"
#include "http/handler.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace handlers {

class IndexHandler {
public:
    explicit IndexHandler(const Deps& deps)
        : settings_(deps.settings), paths_(deps.paths), workers_(deps.workers) {}

    http::Task Index(const http::Request& req);      // GET /
    http::Task GetConfig(const http::Request& req);  // POST /
    http::Task Robots(const http::Request& req);     // GET /robots.txt
    http::Task GetAsset(const http::Request& req);   // GET /assets/*filepath
    http::Task TextFrame(const http::Request& req);  // GET /text-frame

private:
    std::string themeFolder() const;

    config::AppSettings& settings_;
    const config::Paths paths_;
    http::Workers& workers_;
};

// The background as given when it is an http(s) or relative URL; "" for anything else (javascript:,
// data:, a URL holding control characters).
std::string SafeBackgroundUrl(std::string_view url);
// The page's Content-Security-Policy: only our own files, plus the SHA-256 of each inline script
// and style element of the theme's page as loaded; images from this site, data: and blob: (and the
// background's site); no framing, no <base>.
std::string PageContentSecurityPolicy(std::string_view page, std::string_view background = {});
// The policy of the empty frame a text is shown in once its reader allows its remote images: no
// script at all, images from this site, data:, blob: and the sites `origins` names (separated by
// spaces; what is not an http(s) origin is left out), only our own styles, framed by our pages
// alone.
std::string TextFrameContentSecurityPolicy(std::string_view origins);

}  // namespace handlers
