#include "config/app_settings.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "models/key_value.hpp"
#include "utils/decimal.hpp"
#include "utils/log.hpp"
#include "utils/messages.hpp"
#include "utils/password_hash.hpp"
#include "utils/random.hpp"
#include "utils/text.hpp"

namespace config {
namespace {

constexpr char kSettingsKey[] = "settings";
constexpr char kStartKey[] = "sys_start";

// Looks through nested arrays and objects, so one infinite number deep inside a value is enough to
// give false. Values that are not floating point, and empty containers, count as finite.
bool allFinite(const utils::Json& value) {
    if (value.is_number_float()) {
        return std::isfinite(value.get<double>());
    }
    if (value.is_structured()) {
        for (const auto& element : value) {
            if (!allFinite(element)) {
                return false;
            }
        }
    }
    return true;
}

// Shortest text that reads back; exponent form when the decimal exponent is below -4 or 6 or more.
std::string formatDouble(double d) {
    if (std::isnan(d)) {
        return "NaN";
    }
    if (std::isinf(d)) {
        return d > 0 ? "+Inf" : "-Inf";
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    const int exponent = std::stoi(sci.substr(sci.find('e') + 1));
    if (exponent < -4 || exponent >= 6) {
        return sci;
    }
    res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

}  // namespace

// Only stores its arguments and reads nothing from the database. `db` is kept by reference, so it
// must outlive this object.
AppSettings::AppSettings(models::Records& db, std::string adminPassword)
    : db_(db), adminPassword_(std::move(adminPassword)) {}

// Fills in the defaults without touching the database, and keeps the overrides the current
// snapshot already has.
void AppSettings::InitDefaultConfig() {
    auto next = std::make_shared<Snapshot>(*snapshot());
    next->defaultConfig = defaults();
    swapIn(std::move(next));
}

// Holds the lock just long enough to copy the pointer. The copy keeps the snapshot alive for its
// reader even when swapIn replaces it meanwhile.
std::shared_ptr<const AppSettings::Snapshot> AppSettings::snapshot() const {
    std::shared_lock lock(mu_);
    return current_;
}

const AppSettings::Snapshot& AppSettings::reading() const {
    struct Held {
        uint64_t generation = 0;
        std::shared_ptr<const Snapshot> snapshot;
    };
    thread_local Held held;
    // Generation numbers are unique across instances, so one slot serves them all; 0 (before the
    // first swap) is not, and is always read under the lock.
    const uint64_t generation = generation_.load(std::memory_order_acquire);
    if (generation == 0 || held.generation != generation) {
        std::shared_lock lock(mu_);
        held.snapshot = current_;
        held.generation = generation_.load(std::memory_order_relaxed);
    }
    return *held.snapshot;
}

uint64_t AppSettings::Generation() const {
    return generation_.load(std::memory_order_acquire);
}

void AppSettings::swapIn(std::shared_ptr<const Snapshot> next) {
    // Numbers come from one counter for every instance of the class, so a cache keyed by the number
    // alone never mistakes one site's settings for another's.
    static std::atomic<uint64_t> generations{0};
    std::unique_lock lock(mu_);
    current_.swap(next);
    generation_.store(generations.fetch_add(1, std::memory_order_relaxed) + 1,
                      std::memory_order_release);
    // the previous snapshot is released here or by its last reader, outside the lock
}

utils::Json AppSettings::defaults() const {
    using utils::Json;
    Json d = Json::object();
    d["file_storage"] = "local";
    d["storage_path"] = "";
    d["name"] = "请自己起一个网站名";
    d["description"] = "开箱即用的文件快传系统";
    d["notify_title"] = "通知";
    d["notify_content"] = "请填写欢迎语";
    d["page_explain"] = "请填写提示内容";
    d["keywords"] = "Pelbrin, 口令传送箱, 匿名口令分享文本, 文件";
    d["s3_access_key_id"] = "";
    d["s3_secret_access_key"] = "";
    d["s3_bucket_name"] = "";
    d["s3_endpoint_url"] = "";
    d["s3_region_name"] = "auto";
    d["s3_signature_version"] = "s3v2";
    d["s3_hostname"] = "";
    d["s3_proxy"] = 0;
    d["max_save_seconds"] = 0;
    d["aws_session_token"] = "";
    d["onedrive_domain"] = "";
    d["onedrive_client_id"] = "";
    d["onedrive_username"] = "";
    d["onedrive_password"] = "";
    d["onedrive_root_path"] = "tavlo_storage";
    d["onedrive_proxy"] = 0;
    d["webdav_root_path"] = "tavlo_storage";
    d["webdav_proxy"] = 0;
    // Stored as an Argon2id hash (the start-up replaces a password kept as it is).
    d["admin_token"] = adminPassword_;
    // Raised by each password change: a token made under an earlier number is refused.
    d["token_generation"] = 0;
    d["openUpload"] = 1;
    d["uploadSize"] = 10485760;
    d["expireStyle"] = Json::array({"day", "hour", "minute", "forever", "count"});
    d["uploadMinute"] = 1;
    d["enableChunk"] = 0;
    d["webdav_url"] = "";
    d["webdav_password"] = "";
    d["webdav_username"] = "";
    d["opacity"] = 0.9;
    d["background"] = "";
    d["uploadCount"] = 10;
    // A share of several files: each within uploadSize, together within these.
    d["bundleFiles"] = 1000;
    d["bundleSize"] = 1073741824;
    d["themesSelect"] = "themes/2024";
    d["errorMinute"] = 1;
    d["errorCount"] = 1;
    d["showAdminAddr"] = 0;
    d["robotsText"] = "User-agent: *\nDisallow: /";
    // Where events of shares are posted (created, picked up, expired, revoked); none when empty.
    // They are signed under webhook_secret, drawn at the first start.
    d["webhook_url"] = "";
    d["webhook_secret"] = "";
    // Peers whose forwarding headers are believed: this host alone until the operator lists a
    // proxy. Behind a NAT, a LAN or a VPN every client comes from a private address, and trusting
    // those ranges let each client name its own address.
    d["trusted_proxies"] = Json::array({"127.0.0.0/8", "::1"});
    d["client_ip_header"] = "auto";  // or "X-Forwarded-For", "X-Real-IP", "none"
    // Connections one address may hold at once (0: no cap); a trusted proxy's are not capped.
    d["connections_per_ip"] = 256;
    d["downloads_per_ip"] = 32;  // file and zip replies one address receives at once (0: no cap)
    d["guess_budget"] = 60;      // failed retrievals a minute, all addresses together, before waits
    d["login_budget"] = 20;      // the same for wrong administrator passwords
    // Share passwords: whether guests must set one, and its least number of characters.
    d["require_password"] = 0;
    d["min_password_length"] = 4;
    // Sites whose pages may call this service from their visitors' browsers: "*" (any site) or a
    // list of origins. Any site can then make its visitors' browsers guess pickup codes.
    d["cors_origins"] = "*";
    d["themesChoices"] = Json::array(
        {Json{{"name", "2024"}, {"key", "themes/2024"}, {"author", "Vesk"}, {"version", "1.0"}}});
    return d;
}

namespace {

// The entries of a trusted_proxies value, a list or one text, sorted.
std::vector<std::string> proxyEntries(const utils::Json& value) {
    std::vector<std::string> entries;
    if (value.is_array()) {
        for (const auto& element : value) {
            entries.push_back(AppSettings::ToString(element));
        }
    } else {
        entries = utils::SplitList(AppSettings::ToString(value));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Databases made before trusted_proxies meant loopback alone hold the earlier default (the first
// start stores every default, and the settings page sends every value back): that list gives way
// to today's default. A list the administrator chose stays. True when the overrides changed.
bool dropEarlierProxyDefault(utils::Json& overrides) {
    static const std::vector<std::string> earlier = proxyEntries(utils::Json::array(
        {"127.0.0.0/8", "::1", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"}));
    const auto it = overrides.find("trusted_proxies");
    if (it == overrides.end() || proxyEntries(*it) != earlier) {
        return false;
    }
    overrides.erase(it);
    return true;
}

// Replaces an administrator password kept as it is (by an older release, or the first password
// before the first start) with its hash among the overrides. True when the overrides changed.
bool hashStoredPassword(utils::Json& overrides, const utils::Json& defaults) {
    const auto it = overrides.find("admin_token");
    const utils::Json& current = it != overrides.end() ? *it : defaults["admin_token"];
    std::string password = AppSettings::ToString(current);
    if (password.empty() && it != overrides.end()) {
        password = AppSettings::ToString(defaults["admin_token"]);
    }
    if (password.empty()) {
        return false;  // nothing to hash, and an empty stored password lets nobody in
    }
    if (utils::IsPasswordHash(password)) {
        if (it != overrides.end() && *it == password) {
            return false;
        }
        overrides["admin_token"] = password;  // the shared first password comes hashed
        return true;
    }
    auto hash = utils::HashPassword(password);
    if (!hash) {
        // The password as it is still signs in; the next start tries again.
        utils::Logf("settings: the administrator password could not be hashed: {}",
                    hash.error().message);
        return false;
    }
    overrides["admin_token"] = *hash;
    return true;
}

}  // namespace

void AppSettings::LoadConfig() {
    std::scoped_lock updating(updateMu_);
    auto next = std::make_shared<Snapshot>(*snapshot());
    next->defaultConfig = defaults();
    auto stored = db_.KeyValues().FindByKey(kSettingsKey);
    if (!stored || stored->value.empty()) {
        // The first start stores the defaults, the password hashed; an existing empty row makes
        // this insert fail on the unique key, and the defaults stay in effect.
        (void)hashStoredPassword(next->userConfig, next->defaultConfig);
        utils::Json row = next->defaultConfig;
        row.update(next->userConfig);
        models::KeyValue first{.key = kSettingsKey, .value = utils::WriteJson(row)};
        if (db_.KeyValues().Insert(first)) {
            // Another instance stored its row first: its hash of the same password is the one every
            // instance must use, as download keys are made with it.
            stored = db_.KeyValues().FindByKey(kSettingsKey);
        }
    }
    if (stored && !stored->value.empty()) {
        utils::Json decoded = utils::ParseJson(stored->value);
        if (decoded.is_object()) {
            utils::NumbersToDouble(decoded);
            if (dropEarlierProxyDefault(decoded)) {
                utils::Logf(
                    "settings: trusted_proxies held the earlier default (loopback and the "
                    "private ranges); it is now loopback alone. List your proxies in "
                    "trusted_proxies if clients reach this service through one.");
                storeOverrides(decoded);
            }
            if (hashStoredPassword(decoded, next->defaultConfig)) {
                utils::Logf("settings: the administrator password is now kept as its hash");
                storeOverrides(decoded);
            }
            next->userConfig = std::move(decoded);
        }
    }
    swapIn(std::move(next));
    if (!db_.KeyValues().FindByKey(kStartKey)) {
        models::KeyValue row{.key = kStartKey,
                             .value = std::to_string(utils::UnixMillis(utils::Now()))};
        (void)db_.KeyValues().Insert(row);
    }
    utils::Logf("{}", utils::msg::kConfigLoaded);
}

void AppSettings::Reload() {
    std::scoped_lock updating(updateMu_);
    auto stored = db_.KeyValues().FindByKey(kSettingsKey);
    if (!stored || stored->value.empty()) {
        return;
    }
    utils::Json decoded = utils::ParseJson(stored->value);
    if (!decoded.is_object()) {
        return;
    }
    utils::NumbersToDouble(decoded);
    dropEarlierProxyDefault(decoded);  // another instance, still older, may have stored it again
    auto next = std::make_shared<Snapshot>(*snapshot());
    next->userConfig = std::move(decoded);
    swapIn(std::move(next));
}

// The pointer leads into this snapshot, so the caller must hold the snapshot for as long as it
// uses the value. An override that is JSON null still hides the default, and then reads as an
// empty string, 0 or false.
const utils::Json* AppSettings::Snapshot::Effective(std::string_view key) const {
    const std::string k(key);
    if (auto it = userConfig.find(k); it != userConfig.end()) {
        return &*it;
    }
    if (auto it = defaultConfig.find(k); it != defaultConfig.end()) {
        return &*it;
    }
    return nullptr;
}

// Arrays, objects and null have no text form here and give an empty string.
std::string AppSettings::ToString(const utils::Json& v) {
    if (v.is_string()) {
        return v.get<std::string>();
    }
    if (v.is_number_integer()) {
        return std::to_string(v.get<int64_t>());
    }
    if (v.is_number_float()) {
        return formatDouble(v.get<double>());
    }
    if (v.is_boolean()) {
        return v.get<bool>() ? "true" : "false";
    }
    return {};
}

int64_t AppSettings::ToInt(const utils::Json& v) {
    if (v.is_number_integer()) {
        return v.get<int64_t>();
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isnan(d)) {
            return 0;
        }
        // As a double this constant rounds up to 2^63, one more than int64_t can hold, so the
        // comparison has to include equality. Casting a value outside the range would be undefined
        // behaviour, hence the clamping at both ends.
        if (d >= 9223372036854775807.0) {
            return std::numeric_limits<int64_t>::max();
        }
        if (d <= -9223372036854775808.0) {
            return std::numeric_limits<int64_t>::min();
        }
        // The cast drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2.
        return static_cast<int64_t>(d);
    }
    if (v.is_string()) {
        return utils::ParseDecimalInt64(v.get_ref<const std::string&>());
    }
    return 0;
}

std::string AppSettings::GetString(std::string_view key) const {
    const utils::Json* v = reading().Effective(key);
    return v ? ToString(*v) : std::string();
}

int64_t AppSettings::GetInt(std::string_view key) const {
    const utils::Json* v = reading().Effective(key);
    return v ? ToInt(*v) : 0;
}

int64_t AppSettings::GetInt64(std::string_view key) const {
    return GetInt(key);
}

std::vector<std::string> AppSettings::GetStringSlice(std::string_view key) const {
    const utils::Json* v = reading().Effective(key);
    std::vector<std::string> out;
    if (v && v->is_array()) {
        for (const auto& element : *v) {
            out.push_back(ToString(element));
        }
    }
    return out;
}

bool AppSettings::GetBool(std::string_view key) const {
    const utils::Json* v = reading().Effective(key);
    if (!v) {
        return false;
    }
    if (v->is_boolean()) {
        return v->get<bool>();
    }
    if (v->is_number()) {
        return v->get<double>() != 0;
    }
    if (v->is_string()) {
        const std::string& s = v->get_ref<const std::string&>();
        return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
    }
    return false;
}

utils::Json AppSettings::GetJson(std::string_view key) const {
    const utils::Json* v = reading().Effective(key);
    return v ? *v : utils::Json();
}

// Works on a copy of the defaults, so the snapshot stays untouched. The result includes
// admin_token and the storage credentials in plain form, which a caller must consider before
// passing it on.
utils::Json AppSettings::GetAllConfig() const {
    const auto snap = snapshot();
    utils::Json all = snap->defaultConfig;
    for (auto it = snap->userConfig.begin(); it != snap->userConfig.end(); ++it) {
        all[it.key()] = it.value();
    }
    return all;
}

void AppSettings::UpdateConfig(const utils::Json& changes) {
    if (!changes.is_object()) {
        return;
    }
    std::scoped_lock updating(updateMu_);
    auto next = std::make_shared<Snapshot>(*snapshot());
    const utils::Json* password = next->Effective("admin_token");
    const bool passwordChanged =
        changes.contains("admin_token") && (!password || changes["admin_token"] != *password);
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        // The generation is this class's to raise: a page that sends back the number it read
        // could otherwise bring back the tokens of before a password change.
        if (next->defaultConfig.contains(it.key()) && it.key() != "token_generation") {
            next->userConfig[it.key()] = it.value();
        }
    }
    if (passwordChanged) {
        next->userConfig["token_generation"] = ToInt(*next->Effective("token_generation")) + 1;
    }
    const std::shared_ptr<const Snapshot> made = std::move(next);
    swapIn(made);
    // A value with no JSON form (a number that is not finite) would make the stored row unreadable
    // at the next start, so the row keeps its previous content.
    if (!allFinite(made->userConfig)) {
        return;
    }
    storeOverrides(made->userConfig);
}

// Overwrites the whole row, so `overrides` must be the complete set. The caller holds updateMu_,
// which keeps the writes in order.
void AppSettings::storeOverrides(const utils::Json& overrides) {
    (void)db_.KeyValues().Put(kSettingsKey, utils::WriteJson(overrides));
}

namespace {

// Serves both as the file name in the data folder and as the key of the shared row.
constexpr char kInitialPasswordKey[] = "initial_admin_password";

// Twenty characters from an alphabet without look-alikes (0 O o, 1 l I), about 116 bits: more
// than any rate of guessing can reach.
std::string drawAdminPassword() {
    static constexpr std::string_view kAlphabet =
        "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz";
    constexpr size_t kLength = 20;
    std::string password;
    while (password.size() < kLength) {
        auto index = utils::RandomBelow(kAlphabet.size());
        if (!index) {
            throw std::runtime_error("secure random source failed");
        }
        password.push_back(kAlphabet[*index]);
    }
    return password;
}

void writePasswordFile(const std::filesystem::path& file, const std::string& password) {
    // The mode applies only when this call creates the file; a file that already exists is emptied
    // and keeps its mode.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot write " + file.string());
    }
    const std::string line = password + "\n";
    // A short write counts as a failure too, since part of a password would be read back later as
    // if it were whole.
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!ok) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

}  // namespace

std::string LoadInitialAdminPassword(const std::filesystem::path& dataDir, bool* created) {
    const std::filesystem::path file = dataDir / kInitialPasswordKey;
    if (created) {
        *created = false;
    }
    {
        std::ifstream in(file);
        std::string password;
        if (in && std::getline(in, password) && !password.empty()) {
            return password;
        }
    }
    std::string password = drawAdminPassword();
    writePasswordFile(file, password);
    if (created) {
        *created = true;
    }
    return password;
}

std::string LoadSharedInitialAdminPassword(models::KeyValueRepo& values,
                                           const std::filesystem::path& dataDir, bool* created) {
    if (created) {
        *created = false;
    }
    if (auto stored = values.FindByKey(kInitialPasswordKey); stored && !stored->value.empty()) {
        return stored->value;
    }
    // The records keep only the hash: whoever reads them learns nothing to sign in with.
    std::string password = drawAdminPassword();
    auto hash = utils::HashPassword(password);
    if (!hash) {
        throw std::runtime_error(hash.error().message);
    }
    models::KeyValue row{.key = kInitialPasswordKey, .value = *hash};
    if (!values.Insert(row)) {
        writePasswordFile(dataDir / kInitialPasswordKey, password);
        if (created) {
            *created = true;
        }
        return password;
    }
    // Another instance stored one first.
    auto stored = values.FindByKey(kInitialPasswordKey);
    if (!stored || stored->value.empty()) {
        throw std::runtime_error(
            "the records hold no initial administrator password and refused a new one");
    }
    return stored->value;
}

}  // namespace config
