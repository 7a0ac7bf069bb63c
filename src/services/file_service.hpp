// Shares: creating, finding, counting down, editing, listing and deleting them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_settings.hpp"
#include "models/file_codes.hpp"
#include "models/records.hpp"
#include "services/share_events.hpp"
#include "services/storage_service.hpp"
#include "utils/awaitable.hpp"
#include "utils/json.hpp"
#include "utils/result.hpp"
#include "utils/sender_hit.hpp"
#include "utils/time_format.hpp"

namespace services {

// How long a share's record waits for its files before the expiry pass takes it for an upload that
// was cut off.
inline constexpr std::chrono::hours kPendingFileLife{1};

// Texts longer than this are refused; they belong in a file.
inline constexpr size_t kMaxTextBytes = 227328;

// Where a stored file goes and what its share record calls it.
struct FilePathInfo {
    std::string Path = {};          // its folder, relative to the data root, no trailing "/"
    std::string Suffix = {};        // extension of the cleaned name, dot included
    std::string Prefix = {};        // cleaned name without the extension
    std::string UUIDFileName = {};  // the cleaned name (the identifier is the last folder of Path)
    std::string SavePath = {};      // Path + "/" + UUIDFileName
};

// Life span of a new share.
struct ExpireInfo {
    std::optional<utils::TimePoint> expiredAt = {};  // absent: never runs out by time
    int64_t expiredCount = -1;                       // retrievals left; -1: unlimited
    int64_t usedCount = 0;
    std::string code = {};
};

struct FileList {
    std::vector<models::FileCodes> files = {};
    int64_t total = 0;
};

// One file of a retrieved bundle, with its own signed download link.
struct SelectedFile {
    std::string path;
    int64_t size = 0;
    std::string text;
};

// A retrieved share as its receiver sees it: the text itself, or for a file a signed download link.
// For a bundle, name, size and link are those of the zip of all its files, and `files` lists them.
struct Selection {
    std::string code;
    std::string name;  // the name as sent
    int64_t size = 0;
    std::string text;
    std::vector<SelectedFile> files = {};
    std::string file_hash = {};  // the file's SHA-256 (hex) when it was taken in chunks
    // When the share ends at the latest; none: never by time.
    std::optional<utils::TimePoint> expires_at = {};
    // Pickups left after this one; none: as many as the time allows.
    std::optional<int64_t> pickups_left = {};
    std::string e2e = {};  // an end-to-end share's stored public part (services::EndToEnd)
};

// One file of a new bundle: its content, the path its receiver sees (already cleaned) and its
// CRC-32, taken as its bytes arrived.
struct BundlePart {
    storage::FileContent content;
    std::string path;
    uint32_t crc32 = 0;
};

class FileService {
public:
    FileService(models::Records& db, config::AppSettings& settings, const StorageService& storage,
                ShareEvents& events)
        : codes_(db.Shares()), settings_(settings), storage_(storage), events_(events) {}

    // The first share with exactly this code; none also when the look-up fails.
    std::optional<models::FileCodes> GetByCode(std::string_view code) const;
    std::optional<models::FileCodes> GetById(uint64_t id) const;

    // The operations that store a share or count a retrieval are coroutines: the database's write
    // holds no thread, and the caller resumes on its own executor once it is committed. Those that
    // also read or write files are awaited on a worker.

    // Details {"code"}.
    // `passwordHash` (SharePasswords::Hash) protects the new share; empty leaves it open. With
    // `hit`, the records check the sender against its shared limiter and count the hit in the
    // statement that stores the share; a refused sender gets an error of kind kRefused.
    utils::Awaitable<utils::Result<utils::Json>> ShareText(
        std::string text, int64_t expireValue, std::string expireStyle,
        std::string passwordHash = {}, std::optional<utils::SenderHit> hit = {}) const;
    // Details {"code", "name"} with the name as received. `content` must outlive the wait. `e2e`
    // (EndToEnd::Stored) makes it an end-to-end share, with its verifier as `passwordHash`.
    utils::Awaitable<utils::Result<utils::Json>> ShareFile(const storage::FileContent& content,
                                                           std::string name, int64_t expireValue,
                                                           std::string expireStyle,
                                                           std::string passwordHash = {},
                                                           std::string e2e = {}) const;
    // One share of several files. Details {"code", "name"} with the bundle's name (its label, or
    // the first file's folder or name, ending in ".zip"). `parts` must outlive the wait.
    utils::Awaitable<utils::Result<utils::Json>> ShareBundle(const std::vector<BundlePart>& parts,
                                                             std::string label, int64_t expireValue,
                                                             std::string expireStyle,
                                                             std::string passwordHash = {}) const;
    // The pieces of a new bundle, for bundles whose files are stored by other means (chunked
    // sessions). The guest limits: each file within `uploadSize`, at most `bundleFiles` files and
    // `bundleSize` bytes in all, an expiry style among those offered.
    std::optional<utils::Error> CheckBundle(const std::vector<int64_t>& sizes,
                                            std::string_view expireStyle) const;
    // Where a bundle goes and what it is called: its label, else its first file's folder or name,
    // with ".zip".
    utils::Result<FilePathInfo> BundlePathName(std::string_view label,
                                               std::string_view firstPath) const;
    // The record of a bundle whose files are stored in `store`: its size is the zip's. Refuses
    // files no zip can hold.
    utils::Result<models::FileCodes> BundleRecord(
        const ExpireInfo& expiry, const FilePathInfo& path, std::string store,
        const std::vector<models::BundleFile>& files) const;
    utils::Awaitable<utils::Result<utils::Json>> ShareLocalFile(std::string name,
                                                                int64_t expireValue,
                                                                std::string expireStyle) const;

    // Counts one retrieval and answers what the receiver is shown; none when there is no such
    // share, it has run out, or another retrieval took its last count first.
    utils::Awaitable<std::optional<Selection>> SelectFile(std::string code) const;
    // The share holding `code`, its retrieval counted unless it has a password (then counted by
    // CountRetrieval once the password is found right); none as for SelectFile.
    utils::Awaitable<std::optional<models::FileCodes>> Retrieve(std::string code) const;
    // Retrieve over records that keep the limiters' hits, in one call with the client's address
    // lock, both limiters' checks and a failed guess's hits (FileCodesRepo::RetrieveGuarded).
    utils::Awaitable<utils::Result<models::GuardedRetrieval>> RetrieveGuarded(
        std::string code, models::GuessHits hits) const;
    // What the receiver of a retrieved share is shown.
    Selection SelectionOf(models::FileCodes share) const;
    // One wrong password given for the share, counted where every instance sees it.
    void CountPasswordFailure(const models::FileCodes& share) const;
    // Counts one retrieval of a share found not expired. False when the share ran out (or vanished)
    // in the meantime: a share limited to N retrievals is handed out at most N times, however many
    // overlap.
    bool CountRetrieval(const models::FileCodes& share) const;

    void DeleteFile(uint64_t id) const;
    FileList ListFiles(int64_t page, int64_t size, std::string_view keyword) const;
    std::optional<utils::Error> UpdateFile(uint64_t id, std::string_view code,
                                           std::string_view prefix, std::string_view suffix,
                                           std::string_view expiredAt, int64_t expiredCount) const;
    // What the administrator changes about a share's password: a new hash (empty: none), and
    // whether its wrong guesses are forgotten, lifting a lock. A new password forgets them too.
    struct PasswordChange {
        std::optional<std::string> hash = {};
        bool unlock = false;
    };
    std::optional<utils::Error> UpdatePassword(uint64_t id, const PasswordChange& change) const;

    // Naming of stored files: a fresh identifier for a file stored in one request, the upload id
    // for the result of a chunked upload.
    utils::Result<FilePathInfo> getFilePathName(std::string_view fileName,
                                                utils::TimePoint now = utils::Now()) const;
    FilePathInfo GetChunkFilePathName(std::string_view fileName, std::string_view uploadId,
                                      utils::TimePoint now = utils::Now()) const;

    // Whether a drawn code is looked up among the shares first, or left to an insert that refuses a
    // taken code itself (InsertIfCodeFree).
    enum class CodeCheck { kAgainstShares, kAtInsert };
    // A code no share holds: "num" for five digits, anything else for five letters/digits.
    utils::Result<std::string> getRandomCode(std::string_view kind,
                                             CodeCheck check = CodeCheck::kAgainstShares) const;
    // When a share of the sender's choice runs out, under the `max_save_seconds` ceiling, and the
    // retrievals it has; no code is drawn. `ceiling` is told the ceiling in seconds.
    utils::Result<ExpireInfo> expiryOf(int64_t expireValue, std::string_view expireStyle,
                                       utils::TimePoint now, int64_t* ceiling = nullptr) const;
    // Expiry from the sender's choice, under the `max_save_seconds` ceiling; draws the code.
    utils::Result<ExpireInfo> getExpireInfo(int64_t expireValue, std::string_view expireStyle,
                                            utils::TimePoint now = utils::Now(),
                                            CodeCheck check = CodeCheck::kAgainstShares) const;

    const StorageService& Storage() const { return storage_; }
    ShareEvents& Events() const { return events_; }

    // A new share's management secret, 128 random bits as hex: the record keeps only its hash
    // (ManageHashOf). The token its sender is shown once the record is stored is ManageToken's.
    utils::Result<std::string> IssueManageToken(models::FileCodes& share) const;
    static std::string ManageHashOf(std::string_view secret);
    // "<id>.<secret>": the share's id finds its record by its key, with no index of hashes to keep
    // up on every insert; the secret alone is the capability.
    static std::string ManageToken(const models::FileCodes& share, std::string_view secret);
    void Created(const models::FileCodes& share, const std::string& token,
                 utils::Json& details) const;

    // The sender's expiry style among those offered.
    std::optional<utils::Error> checkExpireStyle(std::string_view style) const;

private:
    // The guest limit on one file's size.
    std::optional<utils::Error> checkFileSize(int64_t size) const;
    // Stores the share under its code, drawing another should a share have taken that code since it
    // was drawn (five digits for a share that runs out by time, `timed`).
    utils::Awaitable<std::optional<utils::Error>> insertShare(
        models::FileCodes& share, bool timed,
        const std::optional<utils::SenderHit>& hit = std::nullopt) const;
    // A share with files goes in first as a record that has run out until kPendingFileLife from
    // now, its id, code and creation filled in; completePending gives it its own expiry once its
    // files are stored, or takes them and the record away again.
    utils::Awaitable<std::optional<utils::Error>> insertPending(models::FileCodes& share) const;
    std::optional<utils::Error> completePending(const models::FileCodes& share) const;
    // A new share with files, from its record to its details ({"code", "name"}, the management
    // token added): recorded pending, its files stored by `store` (which answers the store's kind;
    // `where` names them in the log), then completed.
    utils::Awaitable<utils::Result<utils::Json>> recordWithFiles(
        models::FileCodes share, std::string where, std::string name,
        const std::function<utils::Result<std::string>()>& store) const;
    utils::Awaitable<utils::Result<utils::Json>> insertFileShare(
        const storage::FileContent& content, std::string name, int64_t expireValue,
        std::string expireStyle, std::string passwordHash, std::string e2e) const;

    models::FileCodesRepo& codes_;
    config::AppSettings& settings_;
    const StorageService& storage_;
    ShareEvents& events_;
};

}  // namespace services
