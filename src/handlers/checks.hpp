// Request-level decisions shared by endpoint groups: administrator authorisation, upload permission
// and the client address that rate limits count against.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_settings.hpp"
#include "http/body.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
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

// True when the connection itself comes from loopback or from a peer listed in trusted_proxies.
bool PeerIsTrusted(const http::Request& req, const config::AppSettings& settings);

// True when the client is this host or a trusted proxy asking for itself: the peer is loopback or
// in trusted_proxies, and the request names no client it forwards.
bool ClientIsLocal(const http::Request& req, const config::AppSettings& settings);

// True when `peer` (a connection's address) is listed in trusted_proxies: its connections carry
// many clients.
bool IsTrustedProxy(const std::string& peer, const config::AppSettings& settings);

// The admission of a route whose body is JSON: `refusal` when set, otherwise a body of at most 1
// MiB, one past that answered like any malformed body (400 "参数错误").
http::Admission JsonAdmission(std::optional<http::Response> refusal = std::nullopt);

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

}  // namespace handlers
