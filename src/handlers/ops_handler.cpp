#include "handlers/ops_handler.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>

#include "handlers/checks.hpp"
#include "ops/metrics.hpp"
#include "utils/messages.hpp"

namespace handlers {
namespace {

// Readiness must answer within a second even when the database is locked.
constexpr std::chrono::milliseconds kDatabaseProbeWait{500};
constexpr char kStorageProbe[] = ".ready-probe";

// nullopt when a small file can be written in the data folder and removed again.
std::optional<std::string> probeStorage(const std::filesystem::path& dataDir) {
    const std::string probe = (dataDir / kStorageProbe).string();
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::string(std::strerror(errno));
    }
    std::optional<std::string> failure;
    if (::write(fd, "ok", 2) != 2) {
        failure = std::strerror(errno);
    }
    if (::close(fd) != 0 && !failure) {
        failure = std::strerror(errno);  // a full disk may show only here
    }
    ::unlink(probe.c_str());
    return failure;
}

http::Response notFound() {
    return http::Text(http::kStatusNotFound, utils::msg::kNotFoundPage, "text/plain");
}

}  // namespace

OpsHandler::OpsHandler(const Deps& deps)
    : records_(deps.records),
      settings_(deps.settings),
      paths_(deps.paths),
      jwt_(deps.adminTokens),
      workers_(deps.workers) {}

http::Task OpsHandler::Healthz(const http::Request&) {
    http::Response r = http::Text(http::kStatusOk, "ok");
    r.quiet = true;
    co_return r;
}

http::Task OpsHandler::Readyz(const http::Request&) {
    co_return co_await workers_.Run([&]() -> http::Response {
        if (auto failure = records_.Probe(kDatabaseProbeWait)) {
            return http::Text(http::kStatusServiceUnavailable, "database: " + *failure);
        }
        if (auto failure = probeStorage(paths_.data)) {
            return http::Text(http::kStatusServiceUnavailable, "storage: " + *failure);
        }
        http::Response r = http::Text(http::kStatusOk, "ok");
        r.quiet = true;
        return r;
    });
}

bool OpsHandler::mayReadMetrics(const http::Request& req) const {
    if (PeerIsTrusted(req, settings_)) {
        return true;  // loopback or a proxy the operator named
    }
    return !checkAdminPermission(req, jwt_).has_value();
}

http::Task OpsHandler::Metrics(const http::Request& req) {
    // Anyone else learns nothing, not even that the path exists.
    if (!mayReadMetrics(req)) {
        co_return notFound();
    }
    co_return http::Text(http::kStatusOk, ops::Exposition(), ops::kExpositionContentType);
}

}  // namespace handlers
