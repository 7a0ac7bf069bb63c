// The server's own secret: 32 random bytes drawn at first start and kept in data/server_secret
// (mode 0600). Download keys and administrator-token keys are HMACs under it, so nothing handed to
// a client lets anyone test guesses of the administrator password offline.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/jwt_util.hpp"
#include "utils/result.hpp"

namespace models {
class KeyValueRepo;
}

namespace config {

inline constexpr char kServerSecretFile[] = "server_secret";

class ServerSecret {
public:
    // Reads dataDir/server_secret, creating it (64 lower-case hex characters) when missing. A file
    // that does not hold 64 hex characters is an error rather than replaced, so links and tokens
    // don't silently die.
    static utils::Result<ServerSecret> LoadOrCreate(const std::filesystem::path& dataDir);
    // The same for records that several instances share: drawn into the keyvalue row
    // "server_secret" by whichever instance gets there first (an insert that loses the race does
    // nothing), read by all.
    static utils::Result<ServerSecret> LoadOrCreateIn(models::KeyValueRepo& values);
    // The same for start-up, which cannot go on without it: throws std::runtime_error with the
    // reason.
    static ServerSecret LoadForStartup(const std::filesystem::path& dataDir);

    explicit ServerSecret(std::string raw) : raw_(std::move(raw)) {}

    // The 32 raw bytes.
    const std::string& Raw() const { return raw_; }
    // The token key for a password: HMAC-SHA256 under the secret over the password, 32 raw bytes.
    std::string TokenKey(std::string_view password) const;
    // A token signer for the password read when an endpoint group is built.
    utils::JWTUtil AdminJwt(std::string_view password) const {
        return utils::JWTUtil(TokenKey(password));
    }

private:
    std::string raw_;
};

}  // namespace config
