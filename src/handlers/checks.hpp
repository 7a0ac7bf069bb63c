// Request-level decisions shared by endpoint groups: administrator authorisation, upload permission
// and the client address that rate limits count against.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_settings.hpp"
#include "config/paths.hpp"
#include "http/body.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "utils/guess_budget.hpp"
#include "utils/ip_rate_limiter.hpp"
#include "utils/jwt_util.hpp"

namespace handlers {

// nullopt when the request carries a valid administrator token; otherwise the 401 reply to send.
std::optional<http::Response> checkAdminPermission(const http::Request& req,
                                                   const utils::JWTUtil& jwt);

// nullopt when the request may create shares (guest uploads open, or an administrator token);
// otherwise the 403 or 401 reply to send.
std::optional<http::Response> checkUploadPermission(const http::Request& req,
                                                    config::AppSettings& settings,
                                                    const utils::JWTUtil& jwt);

// The address rate limits count against, as its limiter key (an IPv6 client by its /64). Forwarding
// headers are read only from a peer listed in the setting trusted_proxies, and the setting
// client_ip_header says which: "auto" (X-Forwarded-For, else X-Real-IP), "X-Forwarded-For",
// "X-Real-IP" or "none". Header text that is not an address is never a key: the peer counts
// instead.
std::string resolveIP(const http::Request& req, const config::AppSettings& settings);

// True when the client is this host or a trusted proxy asking for itself: the peer is loopback or
// in trusted_proxies, and the request names no client it forwards.
bool ClientIsLocal(const http::Request& req, const config::AppSettings& settings);

// True when `peer` (a connection's address) is listed in trusted_proxies: its connections carry
// many clients.
bool IsTrustedProxy(const std::string& peer, const config::AppSettings& settings);

// The reply to a failure of ours, in the client's words: our own text of `err` (Chinese), without a
// cause joined to it after ": " in the words of a store, a database or the system (English, and
// they may name hosts, ports and paths), or a fixed text when there is none of ours. The whole goes
// to the log.
http::Response FailureReply(int status, const utils::Error& err);

// Replies every endpoint group gives in the same words.
http::Response BadRequest();  // 400 "参数错误"
// 423 "请求次数过多，请稍后再试", with Retry-After telling how long the address stays blocked.
http::Response TooManyRequests(int64_t retryAfterSeconds);
http::Response FileNotFound();  // 404 "文件不存在"
// 503 "数据库暂时无法访问，请稍后再试"; `err` (the database's words) goes to the log.
http::Response DatabaseUnavailable(const utils::Error& err);

// The limits one kind of guess (a pickup code or a download key; a password) passes: its client's
// address, the network around it, and the seats of the guesses from everyone.
struct GuessLimits {
    utils::IpRateLimiter& address;
    utils::IpRateLimiter& network;
    utils::GuessBudget& budget;
};

// One guess from the client key `ip` (resolveIP), made under the address's lock so that parallel
// guesses from it wait and then see this one counted. Admitted when neither the address nor its
// network is blocked and a seat is free; it holds the seat until it ends.
class Guess {
public:
    Guess(const GuessLimits& limits, std::string ip);
    bool Admitted() const { return seat_.has_value(); }
    // The 423 to send at once when the guess was not admitted.
    http::Response Refusal() const { return TooManyRequests(retryAfterSeconds_); }
    // Counts the failed guess against the address and its network and makes `reply` wait as the
    // budget says (`budget` failures a minute from everyone pass without a wait). Once, and only on
    // an admitted guess.
    http::Response Fail(http::Response reply, int64_t budget);
    // Counts a request that could not even be read as a guess against the address and its network,
    // without a wait.
    http::Response Reject(http::Response reply);

private:
    const GuessLimits& limits_;
    const std::string ip_;
    const std::string network_;
    std::optional<utils::GuessBudget::Seat> seat_;
    int64_t retryAfterSeconds_ = 0;
};

// True when the connection itself comes from loopback or from a peer listed in trusted_proxies.
bool PeerIsTrusted(const http::Request& req, const config::AppSettings& settings);

// The themes there are to choose from: the theme list's entries (themesChoices), then each folder
// right below themes/ that holds an index.html and that the list does not name, named after its
// folder.
utils::Json ThemeChoices(const config::AppSettings& settings, const config::Paths& paths);
// True when `folder` names one folder right below themes/ that ThemeChoices offers, so no setting
// can make the front page come from anywhere else (an uploaded share's folder, say).
bool IsThemeChoice(const config::AppSettings& settings, const config::Paths& paths,
                   std::string_view folder);

// What Access-Control-Allow-Origin answers a request from `origin` (its Origin field, empty when
// none), as the setting cors_origins says: "*" lets every site's pages read the replies; a list of
// origins ("https://a.example, https://b.example") lets those alone, each answered with its own
// origin; an empty list, none.
std::string AllowedOrigin(const config::AppSettings& settings, std::string_view origin);

// The admission of a route whose body is JSON: `refusal` when set, otherwise a body of at most 1
// MiB, one past that answered like any malformed body (400 "参数错误").
http::Admission JsonAdmission(std::optional<http::Response> refusal = std::nullopt);

}  // namespace handlers
