// The HTTP statuses the service answers with.
#pragma once

namespace http {

inline constexpr int kStatusOk = 200;
inline constexpr int kStatusNoContent = 204;
inline constexpr int kStatusPartialContent = 206;
inline constexpr int kStatusMovedPermanently = 301;
inline constexpr int kStatusNotModified = 304;
inline constexpr int kStatusTemporaryRedirect = 307;
inline constexpr int kStatusBadRequest = 400;
inline constexpr int kStatusUnauthorized = 401;
inline constexpr int kStatusForbidden = 403;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusPayloadTooLarge = 413;
inline constexpr int kStatusRangeNotSatisfiable = 416;
inline constexpr int kStatusLocked = 423;  // "too many requests from this address"
inline constexpr int kStatusInternalError = 500;
inline constexpr int kStatusBadGateway = 502;  // the object store failed
inline constexpr int kStatusServiceUnavailable = 503;

}  // namespace http
