// Request-level decisions shared by endpoint groups: administrator authorisation, upload permission and
// the client address that rate limits count against.
#pragma once

#include "config/app_settings.hpp"
#include "http/body.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "utils/jwt_util.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace handlers {

// nullopt when the request carries a valid administrator token; otherwise the 401 reply to send.
std::optional<http::Response> checkAdminPermission(const http::Request& req, const utils::JWTUtil& jwt);

// nullopt when the request may create shares (guest uploads open, or an administrator token); otherwise
// the 403 or 401 reply to send.
std::optional<http::Response> checkUploadPermission(const http::Request& req, config::AppSettings& settings,
                                                    const utils::JWTUtil& jwt);

// The address rate limits count against. Forwarding headers are believed only from a proxy on this host
// or a private network: from anyone else they would let a client pick a fresh address per request.
std::string resolveIP(const http::Request& req);

// True for loopback and private-range addresses (IPv4, IPv6, and IPv4 mapped into IPv6).
bool IsTrustedProxy(std::string_view address);

// The admission of a route whose body is JSON: `refusal` when set, otherwise a body of at most 1 MiB, one
// past that answered like any malformed body (400 "参数错误").
http::Admission JsonAdmission(std::optional<http::Response> refusal = std::nullopt);

// Replies every endpoint group gives in the same words.
http::Response BadRequest();       // 400 "参数错误"
http::Response TooManyRequests();  // 423 "请求次数过多，请稍后再试"
http::Response FileNotFound();     // 404 "文件不存在"

}  // namespace handlers
