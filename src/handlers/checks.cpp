#include "handlers/checks.hpp"

#include "http/response.hpp"
#include "utils/messages.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace handlers {
namespace {

namespace msg = utils::msg;

constexpr std::string_view kBearer = "Bearer ";

// The token after "Bearer ", or nullopt when the header does not start with exactly that.
std::optional<std::string_view> bearerToken(const http::Request& req, std::string& header) {
    header = std::string(req.Header("Authorization"));
    if (header.size() < kBearer.size() || std::string_view(header).substr(0, kBearer.size()) != kBearer) {
        return std::nullopt;
    }
    return std::string_view(header).substr(kBearer.size());
}

bool isAdmin(const utils::JWTUtil& jwt, std::string_view token) {
    auto claims = jwt.VerifyToken(token);
    if (!claims) {
        return false;
    }
    const auto it = claims->find("is_admin");
    return it != claims->end() && it->is_boolean() && it->get<bool>();
}

bool privateV4(const unsigned char* a) {
    return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) ||
           (a[0] == 192 && a[1] == 168);
}

std::string_view trimSpaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

}  // namespace

http::Admission JsonAdmission(std::optional<http::Response> refusal) {
    if (refusal) {
        return http::Admission::Refuse(std::move(*refusal));
    }
    http::Admission admission;
    admission.kind = http::BodyKind::kRaw;
    admission.limit = http::kJsonBodyLimit;
    admission.tooLarge = BadRequest();
    return admission;
}

std::optional<http::Response> checkAdminPermission(const http::Request& req, const utils::JWTUtil& jwt) {
    std::string header;
    const auto token = bearerToken(req, header);
    if (!token || !isAdmin(jwt, *token)) {
        return http::JsonError(http::kStatusUnauthorized, msg::kUnauthorized);
    }
    return std::nullopt;
}

std::optional<http::Response> checkUploadPermission(const http::Request& req, config::AppSettings& settings,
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

bool IsTrustedProxy(std::string_view address) {
    const std::string text(address);
    unsigned char a[16];
    if (inet_pton(AF_INET, text.c_str(), a) == 1) {
        return privateV4(a);
    }
    if (inet_pton(AF_INET6, text.c_str(), a) != 1) {
        return false;
    }
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a, kLoopback, 16) == 0) {
        return true;
    }
    if (std::memcmp(a, kMapped, 12) == 0) {
        return privateV4(a + 12);
    }
    return (a[0] & 0xfe) == 0xfc;  // unique local addresses, fc00::/7
}

std::string resolveIP(const http::Request& req) {
    if (!IsTrustedProxy(req.peer)) {
        return req.peer;
    }
    const std::string realIp(req.Header("X-Real-IP"));
    if (!realIp.empty()) {
        return realIp;
    }
    const std::string forwarded(req.Header("X-Forwarded-For"));
    if (!forwarded.empty()) {
        // The right-most entry is the one the proxy itself saw; the ones before it are the client's word.
        const size_t comma = forwarded.rfind(',');
        const std::string_view last =
            trimSpaces(std::string_view(forwarded).substr(comma == std::string::npos ? 0 : comma + 1));
        if (!last.empty()) {
            return std::string(last);
        }
    }
    return req.peer;
}

http::Response BadRequest() { return http::JsonError(http::kStatusBadRequest, utils::msg::kBadRequest); }

http::Response TooManyRequests() {
    return http::JsonError(http::kStatusLocked, utils::msg::kTooManyRequests);
}

http::Response FileNotFound() { return http::JsonError(http::kStatusNotFound, utils::msg::kFileNotFound); }

}  // namespace handlers
