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
constexpr std::chrono::seconds kReadinessKept{1};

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

// A flood of probes costs one database probe a second: the answer is kept that long.
http::Task OpsHandler::Readyz(const http::Request& req) {
    std::optional<Readiness> readiness = cachedReadiness();
    if (!readiness) {
        readiness = co_await workers_.Run([this] { return probe(); });
    }
    if (!readiness->failure) {
        http::Response r = http::Text(http::kStatusOk, "ok");
        r.quiet = true;
        co_return r;
    }
    // What failed may name a database host; only those who may read the figures learn it.
    co_return http::Text(http::kStatusServiceUnavailable,
                         mayReadDetails(req) ? *readiness->failure : "not ready");
}

std::optional<OpsHandler::Readiness> OpsHandler::cachedReadiness() {
    const std::scoped_lock lock(readinessMu_);
    if (readiness_ &&
        (probing_ || std::chrono::steady_clock::now() - readiness_->at < kReadinessKept)) {
        return readiness_;
    }
    probing_ = true;  // the very first probes may run side by side
    return std::nullopt;
}

OpsHandler::Readiness OpsHandler::probe() {
    Readiness found;
    try {
        if (auto failure = records_.Probe(kDatabaseProbeWait)) {
            found.failure = "database: " + *failure;
        } else if (auto failure = probeStorage(paths_.data)) {
            found.failure = "storage: " + *failure;
        }
    } catch (const std::exception& e) {
        found.failure = std::string("probe: ") + e.what();
    }
    found.at = std::chrono::steady_clock::now();
    const std::scoped_lock lock(readinessMu_);
    readiness_ = found;
    probing_ = false;
    return found;
}

bool OpsHandler::mayReadDetails(const http::Request& req) const {
    if (ClientIsLocal(req, settings_)) {
        return true;
    }
    return !checkAdminPermission(req, jwt_).has_value();
}

http::Task OpsHandler::Metrics(const http::Request& req) {
    // Anyone else learns nothing, not even that the path exists.
    if (!mayReadDetails(req)) {
        co_return notFound();
    }
    co_return http::Text(http::kStatusOk, ops::Exposition(), ops::kExpositionContentType);
}

}  // namespace handlers
