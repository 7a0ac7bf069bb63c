/*
 * Holds the checks and replies the handlers share: who may do something, which address a request
 * counts against, which origins and themes are allowed, and how failures are worded. The client's
 * address is the connection's peer, or comes from the forwarding headers when that peer is a
 * trusted proxy; resolveIP works it out once and keeps it in the request. Guess takes such a key,
 * asks the address and network limiters and then a common budget whether a password may be tried,
 * and records the failure afterwards. The proxy list is cached per thread and parsed again when
 * the settings' generation changes.
 */
#include "handlers/checks.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <sstream>
#include <vector>

#include "http/response.hpp"
#include "utils/ip_address.hpp"
#include "utils/log.hpp"
#include "utils/messages.hpp"
#include "utils/text.hpp"

namespace handlers {
namespace {

namespace msg = utils::msg;

constexpr std::string_view kBearer = "Bearer ";

// The token after "Bearer ", or nullopt when the header does not start with exactly that.
std::optional<std::string_view> bearerToken(const http::Request& req, std::string& header) {
    // The token returned is a view into `header`, so the caller must keep that string alive and
    // unchanged while it uses the token.
    header = std::string(req.Header("Authorization"));
    if (header.size() < kBearer.size() ||
        std::string_view(header).substr(0, kBearer.size()) != kBearer) {
        return std::nullopt;
    }
    return std::string_view(header).substr(kBearer.size());
}

// Only a JSON true counts, as Login puts it into the token; a claim holding 1 or "true" is
// refused.
bool isAdmin(const utils::JWTUtil& jwt, std::string_view token) {
    auto claims = jwt.VerifyToken(token);
    if (!claims) {
        return false;
    }
    const auto it = claims->find("is_admin");
    return it != claims->end() && it->is_boolean() && it->get<bool>();
}

enum class ClientIpHeader { kAuto, kForwardedFor, kRealIp, kNone };

ClientIpHeader clientIpHeader(const config::AppSettings& settings) {
    const std::string value = settings.GetString("client_ip_header");
    if (utils::EqualsIgnoreCase(value, "X-Forwarded-For")) {
        return ClientIpHeader::kForwardedFor;
    }
    if (utils::EqualsIgnoreCase(value, "X-Real-IP")) {
        return ClientIpHeader::kRealIp;
    }
    if (utils::EqualsIgnoreCase(value, "none")) {
        return ClientIpHeader::kNone;
    }
    return ClientIpHeader::kAuto;  // unknown values too: the safe reading works behind every proxy
}

// The trusted_proxies setting: a list, or one text of entries separated by commas or spaces.
// Entries that are not an address or a network are skipped, so a typo trusts nobody extra.
std::vector<utils::IpNetwork> parseTrustedProxies(const config::AppSettings& settings) {
    std::vector<std::string> entries = settings.GetStringSlice("trusted_proxies");
    if (entries.empty()) {
        entries = utils::SplitList(settings.GetString("trusted_proxies"));
    }
    std::vector<utils::IpNetwork> networks;
    for (const std::string& entry : entries) {
        if (auto network = utils::IpNetwork::Parse(entry)) {
            networks.push_back(*network);
        }
    }
    return networks;
}

// Read for every request, so each thread keeps the list parsed while the settings stay as they
// were.
const std::vector<utils::IpNetwork>& trustedProxies(const config::AppSettings& settings) {
    thread_local std::optional<uint64_t> parsedAt;
    thread_local std::vector<utils::IpNetwork> networks;
    // Read before the parsing on purpose: if the settings change in between, the list carries the
    // older number and the next call parses again. Read afterwards, an outdated list could be
    // marked as current. The reference returned belongs to this thread and can change at its next
    // call, so it must not be kept across a `co_await`.
    const uint64_t generation = settings.Generation();
    if (parsedAt != generation) {
        networks = parseTrustedProxies(settings);
        parsedAt = generation;
    }
    return networks;
}

bool isTrusted(const std::vector<utils::IpNetwork>& proxies, const utils::IpAddress& address) {
    return std::any_of(proxies.begin(), proxies.end(),
                       [&](const utils::IpNetwork& n) { return n.Contains(address); });
}

// Every X-Forwarded-For line joined in order: a proxy may add its own line instead of appending to
// the client's, and then only the last line holds what the proxy saw.
std::string forwardedFor(const http::Request& req) {
    // Lines "a" and "b" give "a,b", so the right-most entry is still the one added last. The
    // result is empty when there is no such header, which clientKeyOf relies on.
    std::string joined;
    for (const auto& [name, value] : req.headers.All()) {
        if (utils::EqualsIgnoreCase(name, "X-Forwarded-For")) {
            if (!joined.empty()) {
                joined += ',';
            }
            joined += value;
        }
    }
    return joined;
}

// The right-most entry that is not one of our proxies: each proxy appends the address it saw, so
// the entries to its right are trustworthy and everything to its left is the client's word. When
// every entry is a proxy, the left-most one is the farthest hop seen. Nullopt when that entry is
// not an address.
std::optional<utils::IpAddress> forwardedClient(std::string_view list,
                                                const std::vector<utils::IpNetwork>& proxies) {
    size_t end = list.size();
    while (true) {
        // Takes entries from the right. For "a,b,p", where p is a proxy, the first round reads "p"
        // and moves `end` to 3, and the second returns "b" without looking at "a". The test for
        // `end == 0` covers a list that starts with a comma: `end - 1` would wrap round and search
        // the whole list again, so the loop might not end.
        const size_t comma = end == 0 ? std::string_view::npos : list.rfind(',', end - 1);
        const size_t begin = comma == std::string_view::npos ? 0 : comma + 1;
        auto entry = utils::IpAddress::Parse(list.substr(begin, end - begin));
        if (!entry || !isTrusted(proxies, *entry) || comma == std::string_view::npos) {
            return entry;
        }
        end = comma;
    }
}

}  // namespace

// A refusal given by the caller wins; without one, the request may send a raw body up to the JSON
// limit.
http::Admission JsonAdmission(std::optional<http::Response> refusal) {
    if (refusal) {
        return http::Admission::Refuse(std::move(*refusal));
    }
    http::Admission admission;
    admission.kind = http::BodyKind::kRaw;
    admission.limit = http::kJsonBodyLimit;
    // The function itself is stored, not a reply. A body over the limit gets the same answer as a
    // malformed one.
    admission.tooLarge = BadRequest;
    return admission;
}

// A missing header, a token that does not verify and a token without the administrator claim get
// the same 401. Nullopt means the request may go on, so callers must return the reply when there
// is one.
std::optional<http::Response> checkAdminPermission(const http::Request& req,
                                                   const utils::JWTUtil& jwt) {
    std::string header;
    const auto token = bearerToken(req, header);
    if (!token || !isAdmin(jwt, *token)) {
        return http::JsonError(http::kStatusUnauthorized, msg::kUnauthorized);
    }
    return std::nullopt;
}

// With `openUpload` at 1 the token is not even looked at. Otherwise a request without a token gets
// 403, since guests are shut out, while one whose token fails gets 401, which tells the two cases
// apart.
std::optional<http::Response> checkUploadPermission(const http::Request& req,
                                                    config::AppSettings& settings,
                                                    const utils::JWTUtil& jwt) {
    if (settings.GetInt("openUpload") == 1) {
        return std::nullopt;
    }
    std::string header;
    const auto token = bearerToken(req, header);
    if (!token) {
        return http::JsonError(http::kStatusForbidden, msg::kGuestUploadClosed);
    }
    if (!isAdmin(jwt, *token)) {
        return http::JsonError(http::kStatusUnauthorized, msg::kUnauthorized);
    }
    return std::nullopt;
}

// Returns "*", the request's own origin, or empty when the origin is not allowed. The setting may
// be a JSON list or one text of entries.
std::string AllowedOrigin(const config::AppSettings& settings, std::string_view origin) {
    const utils::Json value = settings.GetJson("cors_origins");
    std::vector<std::string> allowed;
    if (value.is_array()) {
        for (const utils::Json& entry : value) {
            allowed.push_back(config::AppSettings::ToString(entry));
        }
    } else {
        allowed = utils::SplitList(config::AppSettings::ToString(value));
    }
    // The wildcard is tested first, so it also answers a request that sent no origin.
    if (std::find(allowed.begin(), allowed.end(), "*") != allowed.end()) {
        return "*";
    }
    // Origins compare as browsers send them: scheme, host and port, lower case, no path.
    const auto same = [&](std::string_view entry) {
        // Slashes are removed only from the end of the configured entry, so an entry written with
        // a final slash still matches.
        while (entry.ends_with('/')) {
            entry.remove_suffix(1);
        }
        return utils::EqualsIgnoreCase(entry, origin);
    };
    if (origin.empty() || std::none_of(allowed.begin(), allowed.end(), same)) {
        return {};
    }
    return std::string(origin);
}

namespace {

constexpr std::string_view kThemesPrefix = "themes/";

// The folder's name when `folder` is "themes/<one element>"; empty otherwise.
std::string_view themeName(std::string_view folder) {
    if (!folder.starts_with(kThemesPrefix)) {
        return {};
    }
    const std::string_view name = folder.substr(kThemesPrefix.size());
    // These names would lead out of the themes folder or deeper into it. The length of 3 is given
    // explicitly because a plain literal would end at its NUL and leave that character out of the
    // set.
    if (name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
        return {};
    }
    return name;
}

// Entries without a text `key` are passed over, so a malformed list in the settings does not
// throw.
bool listed(const utils::Json& choices, std::string_view folder) {
    return std::any_of(choices.begin(), choices.end(), [&](const utils::Json& choice) {
        return choice.is_object() && choice.contains("key") && choice["key"].is_string() &&
               choice["key"].get_ref<const std::string&>() == folder;
    });
}

// `name` must have come through themeName, since it is put into the path as it is. With the
// `error_code` overload a failed lookup reads as no page instead of throwing.
bool hasPage(const config::Paths& paths, std::string_view name) {
    std::error_code ec;
    return std::filesystem::is_regular_file(paths.themes / std::string(name) / "index.html", ec);
}

}  // namespace

// The list from the settings comes first, in its own order and without a look at the disk. Folders
// that hold an index.html and are not listed yet follow it.
utils::Json ThemeChoices(const config::AppSettings& settings, const config::Paths& paths) {
    utils::Json choices = settings.GetJson("themesChoices");
    if (!choices.is_array()) {
        choices = utils::Json::array();
    }
    std::vector<std::string> found;
    std::error_code ec;
    // If the folder cannot be opened, `ec` is set and the iterator is already at its end, so only
    // the configured choices remain.
    for (const auto& entry : std::filesystem::directory_iterator(paths.themes, ec)) {
        const std::string key = std::string(kThemesPrefix) + entry.path().filename().string();
        if (!themeName(key).empty() && hasPage(paths, themeName(key)) && !listed(choices, key)) {
            found.push_back(key);
        }
    }
    // A directory is read in no fixed order; sorting keeps the choices the same from one call to
    // the next.
    std::sort(found.begin(), found.end());
    for (const std::string& key : found) {
        const std::string name(themeName(key));
        choices.push_back({{"author", ""}, {"key", key}, {"name", name}, {"version", ""}});
    }
    return choices;
}

bool IsThemeChoice(const config::AppSettings& settings, const config::Paths& paths,
                   std::string_view folder) {
    const std::string_view name = themeName(folder);
    if (name.empty()) {
        return false;
    }
    const utils::Json choices = settings.GetJson("themesChoices");
    // Accepts what ThemeChoices would offer: a listed theme even without a page on disk, or an
    // unlisted folder that has one.
    return (choices.is_array() && listed(choices, folder)) || hasPage(paths, name);
}

// Loopback counts as trusted here whatever the settings say, while IsTrustedProxy goes by
// `trusted_proxies` alone. A peer that does not parse as an address is not trusted.
bool PeerIsTrusted(const http::Request& req, const config::AppSettings& settings) {
    static const auto loopbackV4 = utils::IpNetwork::Parse("127.0.0.0/8");
    static const auto loopbackV6 = utils::IpNetwork::Parse("::1");
    const auto peer = utils::IpAddress::Parse(req.peer);
    return peer && (loopbackV4->Contains(*peer) || loopbackV6->Contains(*peer) ||
                    isTrusted(trustedProxies(settings), *peer));
}

// A forwarding header means the trusted peer speaks for someone else, so its presence alone makes
// the answer false.
bool ClientIsLocal(const http::Request& req, const config::AppSettings& settings) {
    return PeerIsTrusted(req, settings) && !req.headers.Has("X-Forwarded-For") &&
           !req.headers.Has("X-Real-IP");
}

bool IsTrustedProxy(const std::string& peer, const config::AppSettings& settings) {
    const auto address = utils::IpAddress::Parse(peer);
    return address && isTrusted(trustedProxies(settings), *address);
}

namespace {

// A trusted proxy that forwards no client address makes all its clients one: that is worth one
// line in the log, not one a request.
void warnOfSilentProxy(const std::string& peer) {
    static std::atomic<bool> warned{false};
    // The exchange lets exactly one thread log, once per process and not once per peer. Relaxed
    // order is enough because the flag guards no other data.
    if (!warned.exchange(true, std::memory_order_relaxed)) {
        utils::Logf(
            "client address: the trusted peer {} sent no X-Forwarded-For or X-Real-IP, so "
            "its requests count as its own address; if it is not a proxy, take it out of "
            "trusted_proxies or set client_ip_header to none",
            utils::QuoteForLog(peer));
    }
}

// The work behind resolveIP, done once a request.
std::string clientKeyOf(const http::Request& req, const config::AppSettings& settings) {
    const auto peer = utils::IpAddress::Parse(req.peer);
    if (!peer) {
        return req.peer;  // the server could not tell: "" counts as one address
    }
    const ClientIpHeader header = clientIpHeader(settings);
    const std::vector<utils::IpNetwork>& proxies = trustedProxies(settings);
    // From a peer that is not a configured proxy the headers are only the client's own claim, so
    // they are ignored and the connection's address counts.
    if (header == ClientIpHeader::kNone || !isTrusted(proxies, *peer)) {
        return peer->LimiterKey();
    }
    std::optional<utils::IpAddress> client;
    const std::string forwarded = forwardedFor(req);
    // In automatic mode X-Forwarded-For wins whenever it is not empty. If its entry turns out not
    // to be an address, X-Real-IP is not tried instead and the peer's address is used.
    if ((header == ClientIpHeader::kAuto || header == ClientIpHeader::kForwardedFor) &&
        !forwarded.empty()) {
        client = forwardedClient(forwarded, proxies);
    } else if (header == ClientIpHeader::kAuto || header == ClientIpHeader::kRealIp) {
        client = utils::IpAddress::Parse(req.Header("X-Real-IP"));
    }
    if (!client && forwarded.empty() && !req.headers.Has("X-Real-IP")) {
        warnOfSilentProxy(req.peer);
    }
    return (client ? *client : *peer).LimiterKey();
}

}  // namespace

std::string resolveIP(const http::Request& req, const config::AppSettings& settings) {
    // The key is kept in the request, so later calls count it under the same address even if the
    // settings change meanwhile.
    if (!req.clientKey) {
        req.clientKey = clientKeyOf(req, settings);
    }
    return *req.clientKey;
}

// `network_` is computed from `ip_`, because the parameter has been moved from by then; `ip_` must
// therefore stay declared before `network_`.
Guess::Guess(const GuessLimits& limits, std::string ip)
    : limits_(limits), ip_(std::move(ip)), network_(utils::NetworkKeyOf(ip_)) {
    // The limiters are asked before the budget, so an address that has to wait takes no seat from
    // the others. When they refuse, the longer of the two waits is reported, since a retry after
    // the shorter one would be refused again.
    if (!utils::IpRateLimiter::CheckBoth(limits_.address, ip_, limits_.network, network_)) {
        retryAfterSeconds_ = std::max(limits_.address.RetryAfterSeconds(ip_),
                                      limits_.network.RetryAfterSeconds(network_));
    } else if (auto seat = limits_.budget.TakeSeat()) {
        seat_.emplace(std::move(*seat));
    } else {
        retryAfterSeconds_ = limits_.budget.RetryAfterSeconds();
    }
}

// Call this at most once, and only on an admitted guess: it uses the seat taken by the constructor
// and gives it up. The delay is handed on in the reply and not waited out here, where the caller
// still holds the address lock.
http::Response Guess::Fail(http::Response reply, int64_t budget) {
    limits_.address.AddIp(ip_);
    limits_.network.AddIp(network_);
    reply.delay = seat_->Fail(budget);
    seat_.reset();
    return reply;
}

// Counts the failure against the address and the network like Fail, but adds no delay and does not
// charge the budget.
http::Response Guess::Reject(http::Response reply) {
    limits_.address.AddIp(ip_);
    limits_.network.AddIp(network_);
    return reply;
}

namespace {

bool ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// Splits a message by its characters: the non-ASCII part is taken as the program's own wording and
// sent, while an ASCII tail is taken as technical detail and kept for the log. A message that is
// ASCII throughout is replaced by the general internal error.
http::Response FailureReply(int status, const utils::Error& err) {
    const std::string_view message = err.message;
    std::string_view ours = message;
    if (ascii(message)) {
        ours = utils::msg::kInternalError;
    } else {
        // Looks for the first ": " with only ASCII after it. In "é: é: disk full" the rest after
        // the first one still holds an "é", so the second is the cut and the reply reads "é: é".
        for (size_t at = message.find(": "); at != std::string_view::npos;
             at = message.find(": ", at + 2)) {
            if (ascii(message.substr(at + 2))) {
                ours = message.substr(0, at);
                break;
            }
        }
    }
    if (ours.size() != message.size()) {
        utils::Logf("reply {}: {}", status, utils::QuoteForLog(message));
    }
    return http::JsonError(status, ours);
}

http::Response BadRequest() {
    return http::JsonError(http::kStatusBadRequest, utils::msg::kBadRequest);
}

// The status is Locked, and the wait goes into Retry-After in seconds; a wait of 0 or less is sent
// as 1.
http::Response TooManyRequests(int64_t retryAfterSeconds) {
    http::Response res = http::JsonError(http::kStatusLocked, utils::msg::kTooManyRequests);
    // A refusal always names a wait, so a client that honours it does not ask again at once.
    res.SetHeader("Retry-After", std::to_string(std::max<int64_t>(retryAfterSeconds, 1)));
    return res;
}

http::Response FileNotFound() {
    return http::JsonError(http::kStatusNotFound, utils::msg::kFileNotFound);
}

// The error's text goes only to the log; the client gets a fixed message.
http::Response DatabaseUnavailable(const utils::Error& err) {
    utils::Logf("reply 503: {}", utils::QuoteForLog(err.message));
    return http::JsonError(http::kStatusServiceUnavailable, utils::msg::kDbUnavailable);
}

}  // namespace handlers
