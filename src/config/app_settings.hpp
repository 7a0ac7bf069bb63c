// The site's settings: built-in defaults, the administrator's overrides stored as one JSON text in
// the "settings" row, and typed reads of the effective value.
//
// Defaults and overrides are held as one immutable snapshot. A read takes the current snapshot
// under the lock and converts outside it; an update builds a new snapshot, swaps it in under the
// lock and stores it afterwards, so no reader ever waits on the database. Each thread keeps the
// snapshot it read last and takes the lock again only once the settings have changed: every request
// reads settings, and a lock (or a count of a snapshot's readers) that all threads shared would
// have them take one cache line from each other. Updates are serialised
// among themselves, so rows are stored in the order the snapshots were made.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.hpp"
#include "utils/json.hpp"

namespace config {

class AppSettings {
public:
    // `adminPassword` is this deployment's initial administrator password (or its hash), the
    // default of admin_token.
    AppSettings(models::Records& db, std::string adminPassword);

    void InitDefaultConfig();
    // Fills the defaults, loads the stored overrides and makes sure both stored rows exist.
    void LoadConfig();

    std::string GetString(std::string_view key) const;
    int64_t GetInt(std::string_view key) const;
    int64_t GetInt64(std::string_view key) const;
    std::vector<std::string> GetStringSlice(std::string_view key) const;
    bool GetBool(std::string_view key) const;
    // The effective value as it is stored, or null when the key is unknown.
    utils::Json GetJson(std::string_view key) const;
    // Every default key with its effective value, plus override keys that have no default.
    utils::Json GetAllConfig() const;

    // Reads the stored overrides again, for a change another instance has made; a row that is
    // missing or unreadable leaves the settings as they are.
    void Reload();

    // Takes the keys of `changes` (an object) that have a default as overrides and stores the
    // overrides. A new admin_token (the caller hashes it) raises token_generation, which no change
    // sets directly.
    void UpdateConfig(const utils::Json& changes);

    // A number that changes whenever the settings do, and that no other AppSettings ever has: a
    // cache of values derived from the settings is good while the number it was made under is still
    // current.
    uint64_t Generation() const;

    // The conversions of an effective value, shared with callers that hold a value of their own.
    static std::string ToString(const utils::Json& value);
    static int64_t ToInt(const utils::Json& value);

private:
    struct Snapshot {
        utils::Json defaultConfig = utils::Json::object();
        utils::Json userConfig = utils::Json::object();
        // The effective value, or nullptr when the key is unknown.
        const utils::Json* Effective(std::string_view key) const;
    };

    std::shared_ptr<const Snapshot> snapshot() const;
    // The current snapshot as this thread keeps it: good until this thread's next read of any
    // AppSettings.
    const Snapshot& reading() const;
    void swapIn(std::shared_ptr<const Snapshot> next);
    utils::Json defaults() const;
    void storeOverrides(const utils::Json& overrides);

    models::Records& db_;
    const std::string adminPassword_;
    std::mutex updateMu_;           // one update (or load) at a time, store included
    mutable std::shared_mutex mu_;  // guards current_ (the pointer, not what it points to)
    std::shared_ptr<const Snapshot> current_ = std::make_shared<Snapshot>();
    std::atomic<uint64_t> generation_{0};  // of current_; 0 before the first swap
};

// Reads data/initial_admin_password, drawing twenty secure random characters into it (mode 0600)
// at the first start. Throws when the file can be neither read nor written.
std::string LoadInitialAdminPassword(const std::filesystem::path& dataDir, bool* created = nullptr);
// The same for records that several instances share: the password's hash is drawn into them once,
// by whichever instance gets there first (an insert that loses the race does nothing), and read by
// all. The instance that drew it writes the password itself to data/initial_admin_password and
// answers the password; the others answer the hash. `created` says whether this one drew it.
// Throws when the records answer neither way, or the file cannot be written.
std::string LoadSharedInitialAdminPassword(models::KeyValueRepo& values,
                                           const std::filesystem::path& dataDir,
                                           bool* created = nullptr);

}  // namespace config
