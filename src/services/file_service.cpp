/*
 * Turns text, single files and bundles into share records with a retrieval code and an expiry, and
 * handles their later retrieval, listing, editing and removal. Text lives in the record, so one
 * insert is enough. Files and bundles go through a fixed sequence: a record that already counts as
 * run out is inserted, the content is stored, and only then is the record completed, so stored
 * bytes have a record naming them from the start. The expiry is worked out before the code,
 * because it decides which kind of code is drawn. A code found taken at insertion is redrawn
 * there, so callers read the code from the record after the insert.
 */
#include "services/file_service.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <future>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "config/file_names.hpp"
#include "ops/metrics.hpp"
#include "storage/layout.hpp"
#include "utils/files.hpp"
#include "utils/log.hpp"
#include "utils/messages.hpp"
#include "utils/random.hpp"
#include "utils/sha256.hpp"
#include "utils/text.hpp"
#include "zip/layout.hpp"

namespace services {
namespace {

namespace fs = std::filesystem;
namespace msg = utils::msg;

using Int128 = __int128;

// Bounds both the look-up loop in getRandomCode and the insert loop in insertShare, so a crowded
// range of codes ends in an error and not in an endless loop.
constexpr int kMaxCodeTries = 1000;
constexpr int64_t kSecondsPerDay = 86400;
// Far enough for any real expiry, near enough that nanoseconds since the epoch still fit 64 bits.
constexpr int64_t kFarSeconds = 9'000'000'000;
// Beyond this many days the calendar (and a 32-bit tm_mday) is of no interest: every ceiling is
// nearer.
constexpr int64_t kCalendarDaysLimit = 1'000'000;
// 1 / 1048576, for sizes in messages: a limit of 10485760 bytes is shown as 10.
constexpr double kBytesToMb = 9.5367431640625e-7;

// Narrows to 64 bits only after clamping. The far limit is 9.0e18 in nanoseconds, against about
// 9.22e18 for the type, which leaves room for the fraction of a second fromSeconds adds.
int64_t clampSeconds(Int128 seconds) {
    return static_cast<int64_t>(std::clamp<Int128>(seconds, -kFarSeconds, kFarSeconds));
}

// `days` local calendar days after `base` (whole seconds), keeping the local clock time.
Int128 addCalendarDays(int64_t base, int64_t days) {
    // Past the limit a day counts as a flat 86400 seconds, summed in 128 bits. This also guards
    // the cast to int below: 5,000,000,000 days would not fit tm_mday.
    if (days > kCalendarDaysLimit || days < -kCalendarDaysLimit) {
        return Int128(base) + Int128(days) * kSecondsPerDay;
    }
    const std::time_t t = static_cast<std::time_t>(base);
    std::tm tm{};
    localtime_r(&t, &tm);
    // mktime normalises a day outside the month: 31 January plus one day is day 32, which it reads
    // as 1 February.
    tm.tm_mday += static_cast<int>(days);
    // Lets mktime work out daylight saving for the new date. Keeping the old flag would shift the
    // clock time by an hour across a change; as it is, a calendar day may last 23 or 25 hours.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// Puts back the part of a second that expiryOf split off, so an expiry is as precise as the `now`
// it was counted from.
utils::TimePoint fromSeconds(int64_t seconds, std::chrono::nanoseconds fraction) {
    return utils::TimePoint(std::chrono::seconds(seconds)) + fraction;
}

// "2025-03-07 18:30:00" (hour with one or two digits), read as UTC.
std::optional<utils::TimePoint> parseUtcDateTime(std::string_view text) {
    // Shared by both lambdas below: each one moves it past what it has read, so the next starts
    // where the last stopped.
    size_t pos = 0;
    // Takes at most `maxDigits` digits and fails if fewer than `minDigits` were there. The
    // callers' maximum of four keeps `out` well within an int.
    auto number = [&](size_t minDigits, size_t maxDigits, int& out) {
        size_t n = 0;
        out = 0;
        while (pos < text.size() && n < maxDigits && text[pos] >= '0' && text[pos] <= '9') {
            out = out * 10 + (text[pos] - '0');
            ++pos;
            ++n;
        }
        return n >= minDigits;
    };
    auto literal = [&](char c) {
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    };
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // The chain must run left to right, as && does. The last test refuses trailing text:
    // "2025-03-07 8:30:00" passes, "2025-03-07 18:30:00Z" does not.
    if (!(number(4, 4, y) && literal('-') && number(2, 2, mo) && literal('-') && number(2, 2, d) &&
          literal(' ') && number(1, 2, h) && literal(':') && number(2, 2, mi) && literal(':') &&
          number(2, 2, s) && pos == text.size())) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(mo),
                                           std::chrono::day(d)};
    // The digits alone still allow 2025-02-30 or hour 24, so the calendar date is checked before
    // it is converted to days. A leap second (:60) is refused too.
    if (!date.ok() || h > 23 || mi > 59 || s > 59) {
        return std::nullopt;
    }
    return utils::TimePoint(std::chrono::sys_days(date)) + std::chrono::hours(h) +
           std::chrono::minutes(mi) + std::chrono::seconds(s);
}

}  // namespace

std::optional<models::FileCodes> FileService::GetByCode(std::string_view code) const {
    return codes_.FindByCode(code);
}

std::optional<models::FileCodes> FileService::GetById(uint64_t id) const {
    return codes_.FindById(id);
}

// Draws "num" codes as digits and any other kind as a random string. A failed draw ends the search
// at once; only a code found taken leads to another try.
utils::Result<std::string> FileService::getRandomCode(std::string_view kind,
                                                      CodeCheck check) const {
    for (int i = 0; i < kMaxCodeTries; ++i) {
        std::string candidate;
        if (kind == "num") {
            auto n = utils::GetRandomNum();
            if (!n) {
                return utils::Error{msg::kRandomCodeFailed};
            }
            candidate = std::to_string(*n);
        } else {
            auto s = utils::GetRandomString();
            if (!s) {
                return utils::Error{msg::kRandomCodeFailed};
            }
            candidate = std::move(*s);
        }
        // The caller's insert will notice a taken code itself, so no database look-up is made
        // here.
        if (check == CodeCheck::kAtInsert) {
            return candidate;
        }
        // A failed count reads as free: the unique index still refuses a taken code at insertion.
        auto taken = codes_.CountByCode(candidate);
        if (!taken || *taken == 0) {
            return candidate;
        }
    }
    return utils::Error{msg::kRandomCodeFailed};
}

// The expiry comes first: if it is refused no code is drawn, and its result picks the kind. A
// share with a time limit gets a number, which includes "count" since that style also runs for a
// day; "forever" gets a string.
utils::Result<ExpireInfo> FileService::getExpireInfo(int64_t expireValue,
                                                     std::string_view expireStyle,
                                                     utils::TimePoint now, CodeCheck check) const {
    auto info = expiryOf(expireValue, expireStyle, now);
    if (!info) {
        return info.error();
    }
    auto code = getRandomCode(info->expiredAt ? "num" : "string", check);
    if (!code) {
        return code.error();
    }
    info->code = std::move(*code);
    return info;
}

// `ceilingSeconds`, when given, receives the longest allowed life in seconds. It is written before
// the ceiling is enforced, so a caller has it even when the answer is kExpireTooLong, but
// "forever" leaves it untouched.
utils::Result<ExpireInfo> FileService::expiryOf(int64_t expireValue, std::string_view expireStyle,
                                                utils::TimePoint now,
                                                int64_t* ceilingSeconds) const {
    // Rounding down keeps the fraction between zero and one second, even for an instant before the
    // epoch, so adding it back later restores the exact time.
    const auto nowSeconds = std::chrono::floor<std::chrono::seconds>(now);
    const std::chrono::nanoseconds fraction = now - nowSeconds;
    const int64_t base = nowSeconds.time_since_epoch().count();

    // All instants are whole seconds in 128 bits until they have passed the ceiling, so no client
    // value can overflow them.
    ExpireInfo info;
    std::optional<Int128> expiredAt;
    if (expireStyle == "day") {
        expiredAt = addCalendarDays(base, expireValue);
    } else if (expireStyle == "hour") {
        expiredAt = Int128(base) + Int128(expireValue) * 3600;
    } else if (expireStyle == "minute") {
        expiredAt = Int128(base) + Int128(expireValue) * 60;
    } else if (expireStyle == "count") {
        // A share limited by count also runs out by time, one calendar day on, whichever comes
        // first.
        expiredAt = addCalendarDays(base, 1);
        info.expiredCount = expireValue;
    } else if (expireStyle == "forever") {
        // never runs out by time
    } else {
        // A style not named above is no error here: it gets one calendar day. Whether a style is
        // allowed at all is checkExpireStyle's question.
        expiredAt = addCalendarDays(base, 1);
    }

    if (expiredAt) {
        // Only a share with a time limit meets the ceiling (whose calendar arithmetic reads the
        // time zone).
        const int64_t maxSave = settings_.GetInt64("max_save_seconds");
        // A setting of zero or less means seven calendar days, not "no limit". With 3600, one hour
        // lands exactly on the ceiling and passes, while two hours (7200) are refused.
        const Int128 ceiling = maxSave <= 0 ? addCalendarDays(base, 7) : Int128(base) + maxSave;
        if (ceilingSeconds != nullptr) {
            *ceilingSeconds = clampSeconds(ceiling - Int128(base));
        }
        if (*expiredAt > ceiling) {
            return utils::Error{msg::kExpireTooLong};
        }
        // Clamped only after the comparison in full width; clamping first could pull a far value
        // back under a far ceiling and accept it.
        info.expiredAt = fromSeconds(clampSeconds(*expiredAt), fraction);
    }
    return info;
}

// The name is sanitised before anything is derived from it, so prefix, suffix and save path all
// agree on one form. getFilePathName comes here too, with a fresh UUID in place of an upload's id.
FilePathInfo FileService::GetChunkFilePathName(std::string_view fileName, std::string_view uploadId,
                                               utils::TimePoint now) const {
    const std::string clean = config::SanitizeFilename(fileName);
    FilePathInfo info;
    info.Path = storage::ContentFolder(settings_.GetString("storage_path"), now, uploadId);
    info.Suffix = config::GetFileSuffix(clean);
    info.Prefix = config::GetFilePrefix(clean);
    info.UUIDFileName = clean;
    info.SavePath = info.Path + "/" + clean;
    return info;
}

utils::Result<FilePathInfo> FileService::getFilePathName(std::string_view fileName,
                                                         utils::TimePoint now) const {
    auto id = utils::UUID();
    if (!id) {
        return id.error();
    }
    return GetChunkFilePathName(fileName, *id, now);
}

// On success `share` holds the code that was really stored, which may not be the one it came with,
// so callers read it afterwards. `share` and `hit` are references and must stay alive until the
// coroutine ends. With `hit` the sender's count is part of the insert, and a sender over the limit
// gets an error of kind kRefused.
utils::Awaitable<std::optional<utils::Error>> FileService::insertShare(
    models::FileCodes& share, bool timed, const std::optional<utils::SenderHit>& hit) const {
    using Counted = models::FileCodesRepo::CountedInsert;
    // Allows 1000 inserts. When the last of them finds its code taken, triesLeft is 1 and the loop
    // ends with kRandomCodeFailed without drawing a code that no insert would try.
    for (int triesLeft = kMaxCodeTries;; --triesLeft) {
        utils::Result<Counted> stored = Counted::kCodeTaken;
        if (hit) {
            stored = co_await codes_.InsertCountingHit(share, *hit);
        } else {
            auto inserted = co_await codes_.InsertIfCodeFree(share);
            // Translates the plain insert's yes or no into the outcomes of the counting insert, so
            // the checks below serve both paths.
            stored = inserted ? (*inserted ? Counted::kStored : Counted::kCodeTaken)
                              : utils::Result<Counted>(inserted.error());
        }
        if (!stored) {
            co_return stored.error();
        }
        if (*stored == Counted::kSenderRefused) {
            co_return utils::Error{msg::kTooManyRequests, utils::ErrorKind::kRefused};
        }
        if (*stored == Counted::kStored) {
            co_return std::nullopt;
        }
        // The code was taken since it was drawn. Only a share that never runs out by time has a
        // code of letters and digits. The next insert checks the next code itself: a look-up
        // first would cost a round trip more, and would wait on the thread that awaits this.
        auto code = triesLeft > 1
                        ? getRandomCode(timed ? "num" : "string", CodeCheck::kAtInsert)
                        : utils::Result<std::string>(utils::Error{msg::kRandomCodeFailed});
        if (!code) {
            co_return code.error();
        }
        share.code = std::move(*code);
    }
}

// Works on a copy, so `share` keeps its real expiry and retrieval count for completePending to
// write once the files are stored.
utils::Awaitable<std::optional<utils::Error>> FileService::insertPending(
    models::FileCodes& share) const {
    // Recorded run out (no retrievals left) until an hour from now: should the process die before
    // the record is completed, the expiry pass removes it with whatever of its files was stored,
    // and no bytes are left that no record names.
    models::FileCodes pending = share;
    pending.expired_at = utils::Now() + kPendingFileLife;
    pending.expired_count = 0;
    // Whether the share is timed is read from `share`, not `pending`: the pending copy always has
    // an expiry, so a "forever" share whose code had to be redrawn would otherwise get a numeric
    // one.
    if (auto err = co_await insertShare(pending, share.expired_at.has_value())) {
        co_return err;
    }
    // Takes over just what the insert settled. Without the id the later save and delete could not
    // reach this row, and the code may have been redrawn.
    share.id = pending.id;
    share.code = pending.code;
    share.created_at = pending.created_at;
    co_return std::nullopt;
}

// Runs token, pending record, storing and completion in that order. The token comes first because
// its hash goes into the row and its failure leaves nothing to undo. `store` puts the content in
// place and answers the kind of store that took it; `where` serves the log only. `store` is held
// by reference, which works because callers await this call in the same expression that builds it.
utils::Awaitable<utils::Result<utils::Json>> FileService::recordWithFiles(
    models::FileCodes share, std::string where, std::string name,
    const std::function<utils::Result<std::string>()>& store) const {
    auto token = IssueManageToken(share);
    if (!token) {
        co_return token.error();
    }
    if (auto err = co_await insertPending(share)) {
        co_return *err;
    }
    auto kind = store();
    if (!kind) {
        // The pending row is removed right away. The result of that removal is ignored: a row left
        // behind is already marked as run out, so the expiry pass will pick it up, and the caller
        // needs the storing error.
        utils::Logf("storing {} failed: {}", utils::QuoteForLog(where),
                    utils::QuoteForLog(kind.error().message));
        (void)codes_.DeleteById(share.id);
        co_return kind.error();
    }
    // The pending record carried the kind ForNew gave before storing. The answer of the storing
    // call replaces it, so the completed record names the store the files are in.
    share.file_store = std::move(*kind);
    if (auto err = completePending(share)) {
        co_return *err;
    }
    ops::Metrics().sharesFile.Add();
    utils::Json details{{"code", share.code}, {"name", std::move(name)}};
    Created(share, *token, details);
    co_return details;
}

// Saving writes the real expiry and count over the pending ones, which is what makes the share
// retrievable. If that fails, the files go before the row, so an interruption between the two
// still leaves a record naming them. The caller gets the save's error, not one from the clean-up.
std::optional<utils::Error> FileService::completePending(const models::FileCodes& share) const {
    if (auto err = codes_.Save(share)) {
        // No record will ever name the files: take them and their identifier folder away again.
        storage_.Stores().Discard(share);
        (void)codes_.DeleteById(share.id);
        return err;
    }
    return std::nullopt;
}

// Needs no pending record, since the text is in the row itself and one insert either stores all of
// it or nothing. The strings are taken by value so that they outlive a suspension.
utils::Awaitable<utils::Result<utils::Json>> FileService::ShareText(
    std::string text, int64_t expireValue, std::string expireStyle, std::string passwordHash,
    std::optional<utils::SenderHit> hit) const {
    if (text.size() > kMaxTextBytes) {
        co_return utils::Error{msg::kTextTooLong};
    }
    // The insert refuses a taken code itself, so the first code is not looked up beforehand; should
    // it be taken, the next is drawn from the codes not in use.
    auto expiry = getExpireInfo(expireValue, expireStyle, utils::Now(), CodeCheck::kAtInsert);
    if (!expiry) {
        co_return expiry.error();
    }
    models::FileCodes share;
    share.code = expiry->code;
    share.prefix = "Text";
    // Must be read before the next line moves the text away. It counts bytes, not characters, as
    // does the limit above.
    share.size = static_cast<int64_t>(text.size());
    share.text = std::move(text);
    share.expired_at = expiry->expiredAt;
    share.expired_count = expiry->expiredCount;
    share.used_count = expiry->usedCount;
    share.password_hash = std::move(passwordHash);
    // Must come before the insert, which writes the hash this puts in the record.
    auto token = IssueManageToken(share);
    if (!token) {
        co_return token.error();
    }
    if (auto err = co_await insertShare(share, share.expired_at.has_value(), hit)) {
        co_return *err;  // the database's own words reach the client unchanged
    }
    ops::Metrics().sharesText.Add();
    utils::Json details{{"code", share.code}};
    Created(share, *token, details);
    co_return details;
}

// Makes 32 hex digits from 16 random bytes and returns them, leaving only their hash in the
// record. The secret cannot be read back later, so the caller has to hand it out now, and it has
// to insert or save the record after this call.
utils::Result<std::string> FileService::IssueManageToken(models::FileCodes& share) const {
    auto bytes = utils::RandomBytes(16);
    if (!bytes) {
        return bytes.error();
    }
    std::string token = utils::HexEncode(*bytes);
    share.manage_hash = ManageHashOf(token);
    return token;
}

// Hashes the secret as text, that is its hex digits and not the 16 bytes behind them; a check has
// to hash the same form.
std::string FileService::ManageHashOf(std::string_view secret) {
    return utils::SHA256(secret);
}

// The id in front tells which record's hash to compare with: share 42 gives "42." and then the
// secret. Hex digits contain no dot, so the first one splits the two. The id exists only after the
// insert.
std::string FileService::ManageToken(const models::FileCodes& share, std::string_view secret) {
    return fmt::format("{}.{}", share.id, secret);
}

// Called once the record is stored in full, since the token needs its id and listeners are told of
// a share that can be retrieved. The zero is the number of pickups so far.
void FileService::Created(const models::FileCodes& share, const std::string& token,
                          utils::Json& details) const {
    details["manage_token"] = ManageToken(share, token);
    events_.Post(ShareEvent::kCreated, share, 0);
}

// A file of exactly the limit passes. The setting is in bytes; only the message converts it.
std::optional<utils::Error> FileService::checkFileSize(int64_t size) const {
    const int64_t uploadSize = settings_.GetInt64("uploadSize");
    if (uploadSize < size) {
        return utils::Error{
            fmt::format(msg::kFileTooLarge, static_cast<double>(uploadSize) * kBytesToMb)};
    }
    return std::nullopt;
}

// Compares exactly, including case; with an empty list in the settings every style is refused.
std::optional<utils::Error> FileService::checkExpireStyle(std::string_view style) const {
    const auto styles = settings_.GetStringSlice("expireStyle");
    if (std::find(styles.begin(), styles.end(), style) == styles.end()) {
        return utils::Error{msg::kExpireStyleInvalid};
    }
    return std::nullopt;
}

// `content` is a reference, so the caller keeps it alive until the awaited call has finished.
utils::Awaitable<utils::Result<utils::Json>> FileService::ShareFile(
    const storage::FileContent& content, std::string name, int64_t expireValue,
    std::string expireStyle, std::string passwordHash, std::string e2e) const {
    // Checked in this order, so content that is too large reports its size whatever else is wrong.
    if (auto err = checkFileSize(content.size)) {
        co_return *err;
    }
    if (auto err = checkExpireStyle(expireStyle)) {
        co_return *err;
    }
    co_return co_await insertFileShare(content, std::move(name), expireValue,
                                       std::move(expireStyle), std::move(passwordHash),
                                       std::move(e2e));
}

namespace {

// The record of content just stored in `store` where `path` says.
models::FileCodes storedShare(const ExpireInfo& expiry, const FilePathInfo& path, std::string store,
                              int64_t size) {
    models::FileCodes share;
    share.file_store = std::move(store);
    share.code = expiry.code;
    share.prefix = path.Prefix;
    share.suffix = path.Suffix;
    share.uuid_file_name = path.UUIDFileName;
    // The folder only; the file's name within it is uuid_file_name, and SavePath is the two
    // joined.
    share.file_path = path.Path;
    share.size = size;
    share.expired_at = expiry.expiredAt;
    share.expired_count = expiry.expiredCount;
    share.used_count = expiry.usedCount;
    return share;
}

}  // namespace

// Expiry, code and path are all settled before anything is recorded or stored, so a failure up to
// that point leaves nothing behind.
utils::Awaitable<utils::Result<utils::Json>> FileService::insertFileShare(
    const storage::FileContent& content, std::string name, int64_t expireValue,
    std::string expireStyle, std::string passwordHash, std::string e2e) const {
    auto expiry = getExpireInfo(expireValue, expireStyle);
    if (!expiry) {
        co_return expiry.error();
    }
    auto pathInfo = getFilePathName(name);
    if (!pathInfo) {
        co_return pathInfo.error();
    }
    models::FileCodes share = storedShare(
        *expiry, *pathInfo, std::string(storage_.Stores().ForNew().Kind()), content.size);
    share.password_hash = std::move(passwordHash);
    share.e2e = std::move(e2e);
    // The lambda's references to `content` and `pathInfo` stay valid because this coroutine's
    // frame lives until the awaited call is done.
    co_return co_await recordWithFiles(std::move(share), pathInfo->SavePath, std::move(name), [&] {
        return storage_.Stores().StoreNew(content, pathInfo->SavePath);
    });
}

namespace {

// The name a bundle's zip goes by: the sender's label, else the first file's top folder, else its
// name without the extension.
std::string bundleLabel(std::string_view label, std::string_view firstPath) {
    // With no label, "photos/2024/a.jpg" gives "photos" and a lone "a.jpg" gives "a".
    std::string name(label);
    if (name.empty()) {
        const size_t slash = firstPath.find('/');
        name = slash != std::string_view::npos ? std::string(firstPath.substr(0, slash))
                                               : config::GetFilePrefix(firstPath);
    }
    // Keeps a label that already ends in the extension from getting it twice: "trip.ZIP" becomes
    // "trip". A name that is nothing but ".zip" is left alone, as cutting it would leave it empty.
    if (name.size() > 4 && utils::EqualsIgnoreCase(name.substr(name.size() - 4), ".zip")) {
        name.resize(name.size() - 4);
    }
    // The extension is added so that it is what GetFilePrefix takes off, and not something after a
    // dot inside the label.
    return config::GetFilePrefix(config::SanitizeFilename(name + ".zip"));
}

}  // namespace

std::optional<utils::Error> FileService::CheckBundle(const std::vector<int64_t>& sizes,
                                                     std::string_view expireStyle) const {
    // The same check as for one file first, then the bundle's own ceilings.
    int64_t total = 0;
    for (const int64_t size : sizes) {
        if (auto err = checkFileSize(size)) {
            return *err;
        }
        total += size;
    }
    const int64_t maxFiles = settings_.GetInt64("bundleFiles");
    // An empty bundle gets the same error as one with too many files. ShareBundle relies on this
    // when it takes the first part without a check of its own.
    if (sizes.empty() || static_cast<int64_t>(sizes.size()) > maxFiles) {
        return utils::Error{fmt::format(msg::kBundleTooManyFiles, maxFiles)};
    }
    const int64_t maxSize = settings_.GetInt64("bundleSize");
    // Files that each pass can still fail together: three of 40 MB pass an upload limit of 50 MB
    // but not a bundle limit of 100 MB.
    if (total > maxSize) {
        return utils::Error{
            fmt::format(msg::kBundleTooLarge, static_cast<double>(maxSize) * kBytesToMb)};
    }
    return checkExpireStyle(expireStyle);
}

utils::Result<FilePathInfo> FileService::BundlePathName(std::string_view label,
                                                        std::string_view firstPath) const {
    return getFilePathName(bundleLabel(label, firstPath) + ".zip");
}

// Describes the bundle as one zip without building it. The recorded size is that of the whole zip
// as computed from paths, sizes and checksums, so it is not simply the sum of the files.
utils::Result<models::FileCodes> FileService::BundleRecord(
    const ExpireInfo& expiry, const FilePathInfo& path, std::string store,
    const std::vector<models::BundleFile>& files) const {
    std::vector<zip::Entry> entries;
    entries.reserve(files.size());
    for (const models::BundleFile& file : files) {
        entries.push_back(
            {.path = file.path, .size = static_cast<uint64_t>(file.size), .crc32 = file.crc32});
    }
    uint64_t zipSize = 0;
    try {
        // The layout throws on entries it cannot lay out; callers expect a Result, so that turns
        // into a bad-request error here.
        zipSize = zip::Layout(std::move(entries)).Size();
    } catch (const std::invalid_argument&) {
        return utils::Error{msg::kBadRequest};
    }
    models::FileCodes share =
        storedShare(expiry, path, std::move(store), static_cast<int64_t>(zipSize));
    // The list SelectionOf later reads back to name the files one by one.
    share.files = models::BundleFilesText(files);
    return share;
}

utils::Awaitable<utils::Result<utils::Json>> FileService::ShareBundle(
    const std::vector<BundlePart>& parts, std::string label, int64_t expireValue,
    std::string expireStyle, std::string passwordHash) const {
    std::vector<int64_t> sizes;
    sizes.reserve(parts.size());
    for (const BundlePart& part : parts) {
        sizes.push_back(part.content.size);
    }
    if (auto err = CheckBundle(sizes, expireStyle)) {
        co_return *err;
    }
    auto expiry = getExpireInfo(expireValue, expireStyle);
    if (!expiry) {
        co_return expiry.error();
    }
    auto pathInfo = BundlePathName(label, parts.front().path);
    if (!pathInfo) {
        co_return pathInfo.error();
    }
    // Both lists are filled in the same order, so an index means the same file in the record and
    // in the store.
    std::vector<models::BundleFile> files;
    std::vector<storage::FileContent> contents;
    for (const BundlePart& part : parts) {
        files.push_back({.path = part.path, .size = part.content.size, .crc32 = part.crc32});
        contents.push_back(part.content);
    }
    // The zip's layout is checked before any file is stored.
    auto checked = BundleRecord(*expiry, *pathInfo, "", files);
    if (!checked) {
        co_return checked.error();
    }
    models::FileCodes share = std::move(*checked);
    // BundleRecord was given an empty store name for the check; the real one is filled in before
    // the pending record is written.
    share.file_store = std::string(storage_.Stores().ForNew().Kind());
    share.password_hash = std::move(passwordHash);
    // Must be built before the next statement moves `share` away.
    std::string zipName = share.prefix + share.suffix;
    // Passes on the folder, not the save path: the contents are handed over separately and no zip
    // has been made, its name being only what the share goes by.
    co_return co_await recordWithFiles(std::move(share), pathInfo->Path, std::move(zipName), [&] {
        return storage_.Stores().StoreBundle(contents, pathInfo->Path);
    });
}

utils::Awaitable<utils::Result<utils::Json>> FileService::ShareLocalFile(
    std::string name, int64_t expireValue, std::string expireStyle) const {
    const auto local = storage::LocalFilePath(storage_.GetLocalDir(), name);
    if (!local) {
        co_return utils::Error{msg::kFileNotFound};
    }
    const fs::path& file = *local;
    struct stat st {};
    // A directory or other special file is answered like a missing one.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        co_return utils::Error{msg::kFileNotFound};
    }
    // The content is copied from disk into place later; opening it now reports an unreadable file
    // first.
    if (!utils::UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)).Valid()) {
        co_return utils::OsError(errno);
    }
    // The size found by stat is the one ShareFile checks against the limit and records.
    const storage::FileContent content =
        storage::FileContent::OnDisk(file, static_cast<int64_t>(st.st_size), false);
    co_return co_await ShareFile(content, std::move(name), expireValue, std::move(expireStyle));
}

// False means that no retrieval was counted, and then neither the metric nor the event is touched,
// so the caller must not hand the share out on it.
bool FileService::CountRetrieval(const models::FileCodes& share) const {
    // One statement re-checks the counter it changes, so of two overlapping retrievals of a share
    // with one retrieval left exactly one changes the row.
    if (!codes_.CountRetrieval(share.id)) {
        return false;
    }
    ops::Metrics().retrievals.Add();
    // `share` was read before this retrieval was counted, so the new total is one more: a record
    // showing 2 is reported as 3.
    events_.Post(ShareEvent::kPickedUp, share, share.used_count + 1);
    return true;
}

utils::Awaitable<std::optional<Selection>> FileService::SelectFile(std::string code) const {
    auto share = co_await Retrieve(std::move(code));
    // A protected share is never handed out here: its password is the handler's to check.
    if (!share || share->IsProtected()) {
        co_return std::nullopt;
    }
    co_return SelectionOf(std::move(*share));
}

// A protected share is returned as well, but without metric or event, so callers must ask
// IsProtected before handing anything out.
utils::Awaitable<std::optional<models::FileCodes>> FileService::Retrieve(std::string code) const {
    auto share = co_await codes_.RetrieveByCode(std::move(code), utils::Now());
    if (share && !share->IsProtected()) {
        ops::Metrics().retrievals.Add();
        events_.Post(ShareEvent::kPickedUp, *share, share->used_count + 1);
    }
    co_return share;
}

utils::Awaitable<utils::Result<models::GuardedRetrieval>> FileService::RetrieveGuarded(
    std::string code, models::GuessHits hits) const {
    auto retrieved =
        co_await codes_.RetrieveGuarded(std::move(code), utils::Now(), std::move(hits));
    // Only this outcome is a pickup, and `share` is read only under it. Every other outcome, and
    // any error, goes back to the caller untouched.
    if (retrieved && retrieved->outcome == models::GuardedRetrieval::Outcome::kCounted) {
        const models::FileCodes& share = *retrieved->share;
        ops::Metrics().retrievals.Add();
        events_.Post(ShareEvent::kPickedUp, share, share.used_count + 1);
    }
    co_return retrieved;
}

// Takes the share by value so its strings can be moved out. It expects the record as read before
// the current pickup was counted.
Selection FileService::SelectionOf(models::FileCodes share) const {
    std::vector<SelectedFile> files;
    if (share.IsBundle()) {
        std::vector<models::BundleFile> bundled = models::BundleFilesOf(share);
        // One link per bundled file in the same order; the loop below pairs them by index.
        std::vector<std::string> links = storage_.GetBundleFileUrls(share, bundled.size());
        files.reserve(bundled.size());
        for (size_t i = 0; i < bundled.size(); ++i) {
            files.push_back(SelectedFile{.path = std::move(bundled[i].path),
                                         .size = bundled[i].size,
                                         .text = std::move(links[i])});
        }
    }
    // A share with text is answered with the text itself, any other with the link to its file.
    std::string text = share.text.empty() ? storage_.GetFileUrl(share) : std::move(share.text);
    // The share is as it was before this pickup was counted.
    std::optional<int64_t> pickupsLeft;
    // A negative count means no limit on retrievals, and the field stays empty. Otherwise the
    // current pickup is taken off: 3 gives 2, 1 gives 0, and 0 stays 0.
    if (share.expired_count >= 0) {
        pickupsLeft = std::max<int64_t>(share.expired_count - 1, 0);
    }
    return Selection{
        std::move(share.code), share.prefix + share.suffix, share.size,       std::move(text),
        std::move(files),      std::move(share.file_hash),  share.expired_at, pickupsLeft,
        std::move(share.e2e)};
}

// A failure to count is only logged, so the reply to the wrong password does not depend on it.
void FileService::CountPasswordFailure(const models::FileCodes& share) const {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(utils::Now().time_since_epoch()).count();
    if (auto err = codes_.CountPasswordFailure(share.id, now)) {
        utils::Logf("counting a wrong password of share {} failed: {}", share.code, err->message);
    }
}

void FileService::DeleteFile(uint64_t id) const {
    auto share = GetById(id);
    if (!share) {
        return;
    }
    // The files go first, while the record still names them; if the process stops in between, the
    // record is there for another attempt.
    storage_.Stores().DeleteFile(*share);
    // Posts only if this call removed the row, so of two overlapping deletions just one reports
    // the share as revoked.
    if (auto removed = codes_.DeleteById(id); removed && *removed == 1) {
        events_.Post(ShareEvent::kRevoked, *share, share->used_count);
    }
}

// A failed count leaves the total at its default and a failed read leaves the list empty; neither
// is reported as an error.
FileList FileService::ListFiles(int64_t page, int64_t size, std::string_view keyword) const {
    FileList list;
    if (auto total = codes_.CountMatching(keyword)) {
        list.total = *total;
    }
    // Page 3 of size 10 skips 20 rows. The product is formed in 128 bits because both factors come
    // from the caller, then capped to what 64 bits hold. Page 1 skips nothing and passes -1, as a
    // negative size does for the limit.
    const Int128 skip = Int128(size) * (Int128(page) - 1);
    const int64_t offset = skip > 0 ? static_cast<int64_t>(std::min<Int128>(skip, INT64_MAX)) : -1;
    const int64_t limit = size >= 0 ? size : -1;
    if (auto files = codes_.ListPage(keyword, offset, limit)) {
        list.files = std::move(*files);
    }
    return list;
}

// An empty string or a zero count means "leave as it is", so neither can be stored through this
// call.
std::optional<utils::Error> FileService::UpdateFile(uint64_t id, std::string_view code,
                                                    std::string_view prefix,
                                                    std::string_view suffix,
                                                    std::string_view expiredAt,
                                                    int64_t expiredCount) const {
    auto share = GetById(id);
    if (!share) {
        return utils::Error{msg::kFileNotFound};
    }
    if (!code.empty() && code != share->code) {
        auto taken = codes_.CountByCode(code);
        // As in getRandomCode, a failed count does not stop the change. The share's own code never
        // gets here, so it is not mistaken for a duplicate.
        if (taken && *taken > 0) {
            return utils::Error{msg::kCodeExists};
        }
        share->code = std::string(code);
    }
    if (!prefix.empty()) {
        share->prefix = std::string(prefix);
    }
    if (!suffix.empty()) {
        share->suffix = std::string(suffix);
    }
    if (!expiredAt.empty()) {
        // Text that does not parse leaves the stored expiry unchanged.
        if (auto at = parseUtcDateTime(expiredAt)) {
            share->expired_at = *at;
        }
    }
    if (expiredCount != 0) {
        share->expired_count = expiredCount;
    }
    return codes_.Save(*share);
}

std::optional<utils::Error> FileService::UpdatePassword(uint64_t id,
                                                        const PasswordChange& change) const {
    // With neither a new hash nor an unlock there is nothing to change, and that counts as
    // success. An unlock without a hash goes on with no hash, which clears the password.
    if (!change.hash && !change.unlock) {
        return std::nullopt;
    }
    // One statement of its own: a retrieval counted meanwhile is not written back over.
    auto changed = codes_.SetPassword(id, change.hash);
    if (!changed) {
        return changed.error();
    }
    // A statement that ran but matched no row means there is no share with this id.
    return *changed ? std::nullopt : std::optional<utils::Error>(utils::Error{msg::kFileNotFound});
}

}  // namespace services
