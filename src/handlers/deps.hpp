// What the endpoint groups use. The app builds each of these once and hands every group the same
// ones, so two apps in one process share nothing.
#pragma once

#include "config/app_settings.hpp"
#include "config/paths.hpp"
#include "http/workers.hpp"
#include "models/records.hpp"
#include "services/chunk_service.hpp"
#include "services/file_service.hpp"
#include "services/share_passwords.hpp"
#include "services/storage_service.hpp"
#include "utils/guess_budget.hpp"
#include "utils/ip_rate_limiter.hpp"
#include "utils/jwt_util.hpp"

namespace handlers {

// Every rate limiter and guess budget of the instance. `shared` keeps their hits with the other
// instances over the same records (null: in this process); the clock drives them all (tests move
// their own).
struct Limiters {
    Limiters(const utils::IpRateLimiter::MonotonicClock& clock, utils::SharedHits* shared);

    // One failed look-up, malformed selection or wrong download key blocks an address for a minute.
    utils::IpRateLimiter error;
    // Twenty of those from one network (an IPv4 /24, an IPv6 /48) block the network likewise: a
    // site's typos pass, a scan spread over its addresses does not.
    utils::IpRateLimiter errorNetwork;
    // Ten shares created block an address until a minute after the tenth.
    utils::IpRateLimiter upload;
    // Failed retrievals from every address together.
    utils::GuessBudget guesses;
    // Ten completed chunked uploads block an address until a minute after the tenth.
    utils::IpRateLimiter chunkComplete;
    // Ten sessions opened by a guest block the address's openings likewise.
    utils::IpRateLimiter chunkOpen;
    // Five wrong passwords from one address refuse it until a minute after the fifth.
    utils::IpRateLimiter login;
    // Ten from one network refuse the network likewise.
    utils::IpRateLimiter loginNetwork;
    // Wrong passwords from every address together.
    utils::GuessBudget loginFailures;
};

struct Deps {
    config::AppSettings& settings;
    const config::Paths& paths;
    models::Records& records;
    // Signs and checks administrator tokens with the password read at start-up, so a password
    // change leaves issued tokens valid until the next start.
    const utils::JWTUtil& adminTokens;
    const services::StorageService& storage;
    const services::FileService& files;
    services::ChunkService& chunks;
    Limiters& limiters;
    // Where handlers wait on the disk, PostgreSQL or S3.
    http::Workers& workers;
    // Where share passwords are hashed and checked, a few at a time.
    services::SharePasswords& passwords;
};

}  // namespace handlers
