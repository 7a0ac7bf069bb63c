/*
 * Loads the server's secret of random bytes, kept as hex text either in a file of the data folder
 * or in a row of the shared records, and creates it on first use. Both routes settle a race
 * between starting processes by letting storage accept just one secret, which the losers then read
 * back. Stored text goes through fromHex, so a damaged secret is reported as an error and not
 * replaced by a new one. Failures travel as a Result, except in LoadForStartup, which throws.
 */
#include "config/server_secret.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include <fmt/format.h>

#include "models/key_value.hpp"
#include "utils/messages.hpp"
#include "utils/random.hpp"
#include "utils/sha256.hpp"

namespace config {
namespace {

namespace msg = utils::msg;
namespace fs = std::filesystem;

constexpr size_t kSecretBytes = 32;

utils::Error failure(std::string_view why) {
    return {fmt::format(msg::kServerSecretFailed, why)};
}

constexpr char kServerSecretKey[] = "server_secret";

// HexDecode's result must come to exactly kSecretBytes, so 32 bytes need 64 hex characters;
// `where` only names the source in the error.
utils::Result<ServerSecret> fromHex(std::string_view hex, std::string_view where) {
    auto raw = utils::HexDecode(hex);
    if (!raw || raw->size() != kSecretBytes) {
        return failure(fmt::format("{} does not hold {} hex characters", where, kSecretBytes * 2));
    }
    return ServerSecret(std::move(*raw));
}

utils::Result<ServerSecret> readSecret(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return failure(fmt::format("{}: {}", file.string(), std::strerror(errno)));
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string hex = text.str();
    // createSecret ends the file with a newline, which has to go before decoding; other stray
    // characters are left for fromHex to judge.
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) {
        hex.pop_back();
    }
    return fromHex(hex, file.string());
}

// Writes the new secret under a private name, then links it into place: of two processes starting
// at once, exactly one link succeeds and both end up reading the same secret.
std::optional<utils::Error> createSecret(const fs::path& file) {
    auto raw = utils::RandomBytes(kSecretBytes);
    auto suffix = utils::UUID();
    if (!raw || !suffix) {
        return failure(!raw ? raw.error().message : suffix.error().message);
    }
    const fs::path temp = file.string() + "." + *suffix + ".tmp";
    // O_EXCL refuses a file that already exists, and mode 0600 applies from creation, so the
    // secret is never readable by other users in between.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return failure(std::strerror(errno));
    }
    const std::string hex = utils::HexEncode(*raw) + "\n";
    // A short write counts as failure, and fsync comes before the link so that the final name
    // doesn't appear ahead of the content.
    const bool written =
        ::write(fd, hex.data(), hex.size()) == static_cast<ssize_t>(hex.size()) && ::fsync(fd) == 0;
    // Saved at once because close and unlink may overwrite errno.
    const int writeErrno = errno;
    ::close(fd);
    if (!written) {
        ::unlink(temp.c_str());
        return failure(std::strerror(writeErrno));
    }
    // Unlike rename, link never replaces an existing file: the loser gets EEXIST, which counts as
    // success here because a secret is then in place.
    const int linked = ::link(temp.c_str(), file.c_str());
    const int linkErrno = errno;
    ::unlink(temp.c_str());
    if (linked != 0 && linkErrno != EEXIST) {
        return failure(std::strerror(linkErrno));
    }
    return std::nullopt;
}

}  // namespace

utils::Result<ServerSecret> ServerSecret::LoadOrCreate(const fs::path& dataDir) {
    std::error_code ec;
    fs::create_directories(dataDir, ec);
    const fs::path file = dataDir / kServerSecretFile;
    if (!fs::exists(file, ec)) {
        if (auto err = createSecret(file)) {
            return *err;
        }
    }
    // Reads the file even right after creating it, since another process's secret may have won the
    // link.
    return readSecret(file);
}

utils::Result<ServerSecret> ServerSecret::LoadOrCreateIn(models::KeyValueRepo& values) {
    if (auto stored = values.FindByKey(kServerSecretKey)) {
        return fromHex(stored->value, "the records' server_secret row");
    }
    auto raw = utils::RandomBytes(kSecretBytes);
    if (!raw) {
        return failure(raw.error().message);
    }
    models::KeyValue row{.key = kServerSecretKey, .value = utils::HexEncode(*raw)};
    // A false result means the row went in, so the secret drawn here is the one in force;
    // otherwise it is dropped and the stored one is read.
    if (!values.Insert(row)) {
        return ServerSecret(std::move(*raw));
    }
    // Another instance stored one first.
    auto stored = values.FindByKey(kServerSecretKey);
    if (!stored) {
        return failure("the records hold no server_secret row and refused a new one");
    }
    return fromHex(stored->value, "the records' server_secret row");
}

// Never creates the file: a missing one is an error.
utils::Result<ServerSecret> ServerSecret::LoadFrom(const fs::path& file) {
    return readSecret(file);
}

std::string ServerSecret::TokenKey() const {
    // Derived from the secret and a fixed label, so changing either one changes the key.
    return utils::HmacSha256(raw_, "administrator token key");
}

ServerSecret ServerSecret::LoadForStartup(const fs::path& dataDir) {
    auto secret = LoadOrCreate(dataDir);
    if (!secret) {
        throw std::runtime_error(secret.error().message);
    }
    return *secret;
}

}  // namespace config
