// The server's own secret: 32 random bytes drawn at first start and kept in data/server_secret
// (mode 0600). Download keys and administrator-token keys are HMACs under it, so nothing handed to
// a client lets anyone test guesses of the administrator password offline.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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
    // A secret the operator keeps outside the data and the database (QUILLET_SECRET_FILE): 64 hex
    // characters, the same file on every instance. Never drawn here, since instances that each drew
    // their own would refuse each other's links and tokens.
    static utils::Result<ServerSecret> LoadFrom(const std::filesystem::path& file);
    // The same for start-up, which cannot go on without it: throws std::runtime_error with the
    // reason.
    static ServerSecret LoadForStartup(const std::filesystem::path& dataDir);

    explicit ServerSecret(std::string raw) : raw_(std::move(raw)) {}

    // The 32 raw bytes.
    const std::string& Raw() const { return raw_; }
    // The administrator-token key: HMAC-SHA256 under the secret over a fixed label, 32 raw bytes.
    // Nothing of the password enters it, so a token is no way to test guesses of the password.
    std::string TokenKey() const;
    // The administrator-token signer; `generation` reads the settings' token generation, which a
    // password change raises.
    utils::JWTUtil AdminJwt(std::function<int64_t()> generation = {}) const {
        return utils::JWTUtil(TokenKey(), std::move(generation));
    }

private:
    std::string raw_;
};

}  // namespace config
