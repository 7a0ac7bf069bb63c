/*
 * Runs shares through their whole life against a real database and file store: expiry is worked
 * out, content is stored, clients retrieve it by code, and records are listed, edited, deleted or
 * cleaned up. Tests change settings with Set and then call the service, whose asynchronous methods
 * are waited for with Await; a service object obtained earlier still follows later settings.
 * Outcomes are checked both in the returned value and in what is left in the database and the
 * storage folder. Most calls return a result that is true on success, but UpdateFile returns an
 * error, so there false means success.
 */
#include "services/file_service.hpp"

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "services/service_fixture.hpp"
#include "support/await.hpp"
#include "tasks/cleanup.hpp"

namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;

// Adds a lookup that records a failure for an unknown code and then returns a default share, so
// the calling test goes on to its own checks instead of dereferencing an empty result.
class FileServiceTest : public testing_support::ServiceFixture {
protected:
    models::FileCodes ByCode(const std::string& code) {
        auto share = Files().GetByCode(code);
        EXPECT_TRUE(share) << code;
        return share.value_or(models::FileCodes{});
    }
};

// A local noon, so adding calendar days never meets a daylight-saving edge on the way.
utils::TimePoint localNoon() {
    std::tm tm{};
    tm.tm_year = 2025 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 15;
    tm.tm_hour = 12;
    // A negative value lets mktime work out whether daylight saving applies on that date in the
    // local zone.
    tm.tm_isdst = -1;
    // from_time_t yields the system clock's own tick, which differs between platforms, hence the
    // explicit cast to nanoseconds.
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::from_time_t(std::mktime(&tm)));
}

TEST_F(FileServiceTest, ExpiryUnderTheCeiling) {
    const auto files = Files();
    const utils::TimePoint now = localNoon();
    const std::string tooLong = "限制最长时间为 7天，可换用其他方式";
    struct Case {
        int64_t maxSave;
        std::string style;
        int64_t value;
        bool accepted;
    };
    // A ceiling of 0 stands for seven days, which is 168 hours or 10080 minutes, and the exact
    // limit is still accepted. "count" and unknown styles last one day, so a ceiling of 3600
    // seconds refuses them whatever their value. "forever" is not measured against the ceiling.
    // Negative values lie below any ceiling and pass.
    const Case cases[] = {
        {0, "day", 7, true},
        {0, "day", 8, false},
        {0, "minute", 10080, true},
        {0, "minute", 10081, false},
        {0, "hour", 168, true},
        {0, "hour", 169, false},
        {0, "count", 1000, true},
        {0, "forever", INT64_MAX, true},
        {60, "minute", 1, true},
        {60, "minute", 2, false},
        {3600, "count", 1, false},
        {3600, "week", 1, false},
        {3600, "forever", 1, true},
        // Client numbers at the 64-bit limits are compared, never overflowed.
        {0, "day", INT64_MAX, false},
        {0, "hour", INT64_MAX, false},
        {0, "minute", INT64_MAX, false},
        {0, "day", INT64_MIN, true},
        {0, "hour", INT64_MIN, true},
        {0, "minute", INT64_MIN, true},
        {INT64_MAX, "day", 100000, true},  // beyond what a time point holds: kept at a far date
        {INT64_MAX, "day", INT64_MAX, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.maxSave << " " << c.style << " " << c.value);
        // The service object was made before this loop, so the setting has to be read on every
        // call for the cases to differ.
        Set("max_save_seconds", c.maxSave);
        auto info = files.getExpireInfo(c.value, c.style, now);
        if (c.accepted) {
            ASSERT_TRUE(info) << info.error().message;
        } else {
            ASSERT_FALSE(info);
            EXPECT_EQ(info.error().message, tooLong);
        }
    }
}

TEST_F(FileServiceTest, ExpiryFieldsPerStyle) {
    const auto files = Files();
    const utils::TimePoint now = localNoon();
    struct Case {
        std::string style;
        int64_t value;
        std::optional<utils::TimePoint> at;
        int64_t count;
        bool numeric;
    };
    // Expected results by style: the three time units move the expiry by the value, "count" keeps
    // the value as the number of retrievals and lasts a day, and an unknown style also lasts a
    // day. A count of -1 means that retrievals are not limited. Only "forever" has no expiry time,
    // and its value is ignored.
    const Case cases[] = {
        {"day", 2, now + hours(48), -1, true},
        {"hour", 3, now + hours(3), -1, true},
        {"minute", -5, now - seconds(300), -1, true},
        {"count", 3, now + hours(24), 3, true},
        {"count", -2, now + hours(24), -2, true},
        {"week", 9, now + hours(24), -1, true},
        {"Day", 2, now + hours(24), -1, true},  // styles compare exactly
        {"day", 0, now, -1, true},
        {"forever", 5, std::nullopt, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.style + " " + std::to_string(c.value));
        auto info = files.getExpireInfo(c.value, c.style, now);
        ASSERT_TRUE(info) << info.error().message;
        EXPECT_EQ(info->expiredAt, c.at);
        EXPECT_EQ(info->expiredCount, c.count);
        EXPECT_EQ(info->usedCount, 0);
        // Shares that expire get a five-digit number without a leading zero; "forever" shares draw
        // from capital letters and digits.
        EXPECT_TRUE(
            std::regex_match(info->code, std::regex(c.numeric ? "[1-9][0-9]{4}" : "[A-Z0-9]{5}")))
            << info->code;
    }
    // A huge negative value gives a time far in the past rather than a wrapped one.
    auto past = files.getExpireInfo(INT64_MIN, "day", now);
    ASSERT_TRUE(past);
    EXPECT_LT(*past->expiredAt, now - hours(24 * 365 * 100));
}

TEST_F(FileServiceTest, TextShareLimitsAndSelection) {
    const auto files = Files();
    // The limit is 222 * 1024 = 227328 bytes: a text of exactly that length passes and one byte
    // more is refused.
    EXPECT_TRUE(support::Await(files.ShareText(std::string(227328, 'a'), 1, "day")));
    auto tooLong = support::Await(files.ShareText(std::string(227329, 'a'), 1, "day"));
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().message, "内容过多,建议采用文件形式");

    // Texts may use any style, even one missing from the file styles.
    Set("expireStyle", utils::Json::array({"day"}));
    auto shared = support::Await(files.ShareText("你好 <b>", 1, "forever"));
    ASSERT_TRUE(shared) << shared.error().message;
    const std::string code = (*shared)["code"];
    EXPECT_EQ(shared->size(), 2u);  // the code and the sender's management token
    const std::string token = (*shared)["manage_token"];
    // The token is the record's id, a dot and 32 more characters.
    EXPECT_EQ(token.substr(0, token.find('.')), std::to_string(ByCode(code).id));
    EXPECT_EQ(token.size() - token.find('.') - 1, 32u);

    auto selected = support::Await(files.SelectFile(code));
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->code, code);
    EXPECT_EQ(selected->name, "Text");
    // Size counts bytes, not characters: two Chinese characters of three bytes each, a space and
    // "<b>" make 6 + 1 + 3 = 10.
    EXPECT_EQ(selected->size, 10);
    EXPECT_EQ(selected->text, "你好 <b>");
    const auto share = ByCode(code);
    EXPECT_EQ(share.prefix, "Text");
    EXPECT_FALSE(share.expired_at);
    // One selection was made, and looking the share up by code does not count as another.
    EXPECT_EQ(share.used_count, 1);

    // Codes compare exactly.
    std::string lower = code;
    for (char& c : lower) {
        // tolower is undefined for negative values, which a plain char can hold, so the character
        // goes through unsigned char first.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // A code may happen to consist of digits only; lowering it then changes nothing and there is
    // no second spelling to try.
    if (lower != code) {
        EXPECT_FALSE(files.GetByCode(lower));
    }
}

TEST_F(FileServiceTest, CountedShareIsHandedOutItsCountOnly) {
    const auto files = Files();
    auto shared = support::Await(files.ShareText("once", 1, "count"));
    ASSERT_TRUE(shared);
    const std::string code = (*shared)["code"];
    EXPECT_TRUE(support::Await(files.SelectFile(code)));
    const auto share = ByCode(code);
    // A selection takes one from the remaining count and adds one to the used count; at 0
    // remaining the next selection is refused.
    EXPECT_EQ(share.expired_count, 0);
    EXPECT_EQ(share.used_count, 1);
    EXPECT_FALSE(support::Await(files.SelectFile(code)));
    EXPECT_TRUE(files.GetByCode(code));  // an expired share stays in place

    // Overlapping selections of a share with three retrievals left: three pass, however they
    // interleave.
    auto three = support::Await(files.ShareText("three", 3, "count"));
    ASSERT_TRUE(three);
    const std::string code3 = (*three)["code"];
    // Raised from many threads at once, so it has to be atomic.
    std::atomic<int> handedOut{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i) {
        threads.emplace_back([&] {
            if (support::Await(Files().SelectFile(code3))) {
                handedOut.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Checking the remaining count and lowering it must be one step. If two threads could both
    // read 1 before either wrote, more than three would pass or the count would drop below 0.
    EXPECT_EQ(handedOut.load(), 3);
    const auto used = ByCode(code3);
    EXPECT_EQ(used.expired_count, 0);
    EXPECT_EQ(used.used_count, 3);
}

TEST_F(FileServiceTest, FileShareChecksInOrderAndStoresNothingOnFailure) {
    const auto files = Files();
    Set("uploadSize", 10);
    struct Case {
        std::string content;
        std::string style;
        int64_t value;
        std::string error;
    };
    // Each case also breaks the checks that come after the one it names, so the message shows
    // which check ran first. The first has 11 bytes against a limit of 10, an unknown style and
    // too long a time. The limit is printed in MB with two decimals, so 10 bytes show as 0.00.
    const Case cases[] = {
        {std::string(11, 'x'), "nonsense", 99, "大小超过限制,最大为0.00 MB"},  // size first
        {"x", "nonsense", 99, "过期时间类型错误"},                             // then style
        {"x", "day", 99, "限制最长时间为 7天，可换用其他方式"},                // then expiry
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto shared = support::Await(
            files.ShareFile(storage::FileContent::InMemory(c.content), "a.txt", c.value, c.style));
        ASSERT_FALSE(shared);
        EXPECT_EQ(shared.error().message, c.error);
    }
    // A refused share may leave neither a file nor a record behind.
    EXPECT_EQ(CountStoredFiles(), 0);
    EXPECT_EQ(*db_->Count<models::FileCodes>("", {}), 0);

    // 1500000 / 1048576 is about 1.4305, printed as 1.43. Exactly the limit is accepted, one byte
    // more is not.
    Set("uploadSize", 1500000);
    auto tooBig = support::Await(
        files.ShareFile(storage::FileContent::InMemory(std::string(1500001, 'x')), "a", 1, "day"));
    ASSERT_FALSE(tooBig);
    EXPECT_EQ(tooBig.error().message, "大小超过限制,最大为1.43 MB");
    EXPECT_TRUE(support::Await(
        files.ShareFile(storage::FileContent::InMemory(std::string(1500000, 'x')), "a", 1, "day")));

    // Without forever among the file styles, a file cannot use it.
    Set("expireStyle", utils::Json::array({"day", "hour"}));
    auto forever =
        support::Await(files.ShareFile(storage::FileContent::InMemory("x"), "a", 1, "forever"));
    ASSERT_FALSE(forever);
    EXPECT_EQ(forever.error().message, "过期时间类型错误");
}

TEST_F(FileServiceTest, FileShareStoresUnderDatedFolderAndLinks) {
    const auto files = Files();
    Set("storage_path", "/files/");
    auto shared = support::Await(
        files.ShareFile(storage::FileContent::InMemory("PDF"), "报告 final.pdf", 1, "day"));
    ASSERT_TRUE(shared) << shared.error().message;
    // The reply keeps the name as uploaded, while the stored name below has its space replaced by
    // an underscore.
    EXPECT_EQ((*shared)["name"], "报告 final.pdf");
    const std::string code = (*shared)["code"];

    const auto share = ByCode(code);
    // The slashes around the configured path are dropped, so the stored path is relative. The date
    // folders are followed by a folder of 32 hexadecimal digits.
    EXPECT_TRUE(std::regex_match(
        share.file_path, std::regex("files/share/data/[0-9]{4}/[0-9]{2}/[0-9]{2}/[0-9a-f]{32}")))
        << share.file_path;
    EXPECT_EQ(share.uuid_file_name, "报告_final.pdf");
    EXPECT_EQ(share.prefix, "报告_final");
    EXPECT_EQ(share.suffix, ".pdf");
    EXPECT_EQ(share.size, 3);
    EXPECT_EQ(ReadData(share.FullFilePath()), "PDF");

    auto selected = support::Await(files.SelectFile(code));
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->name, "报告_final.pdf");
    // For a file, the text field carries a download link instead of content; rfind from position 0
    // tests for a prefix.
    EXPECT_EQ(selected->text.rfind("/share/download?key=", 0), 0u);

    // A storage path that climbs out is ignored.
    Set("storage_path", "../outside");
    auto info = files.getFilePathName("a.txt");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Path.rfind("share/data/", 0), 0u);
    EXPECT_NE(files.getFilePathName("a.txt")->Path, info->Path);  // a fresh folder each time

    // Chunk paths use the upload id as the folder instead of a fresh one, so the same id, name and
    // time lead to the same place. The climbing storage path is still set and is ignored here too.
    auto chunk = files.GetChunkFilePathName("report.pdf", "u1", localNoon());
    EXPECT_EQ(chunk.SavePath, "share/data/2025/01/15/u1/report.pdf");
}

TEST_F(FileServiceTest, FailedInsertionRemovesTheWrittenFile) {
    // The trigger aborts each insertion into the table, and its text has to reach the caller in
    // the error message.
    auto refused = db_->Exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON filecodes BEGIN SELECT RAISE(ABORT, 'disk says "
        "no'); END",
        {});
    ASSERT_TRUE(refused) << refused.error().message;
    auto shared = support::Await(
        Files().ShareFile(storage::FileContent::InMemory("data"), "a.txt", 1, "day"));
    ASSERT_FALSE(shared);
    EXPECT_NE(shared.error().message.find("disk says no"), std::string::npos)
        << shared.error().message;
    EXPECT_EQ(CountStoredFiles(), 0);
}

TEST_F(FileServiceTest, AFailedStoreLogsTheUploadedNameQuoted) {
    // A file where the storage folder should be: every store below it fails, even for root.
    std::ofstream(paths_.data / "blocked") << "not a folder";
    Set("storage_path", "blocked");
    ::testing::internal::CaptureStderr();
    // Written raw, this name would send control sequences to a terminal and break the log entry in
    // two at its line feed.
    auto shared =
        support::Await(Files().ShareFile(storage::FileContent::InMemory("data"),
                                         "\x1b]0;owned\x07\x1b[2Jreport\r\nfake.txt", 1, "day"));
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(shared);
    EXPECT_NE(log.find("storing \""), std::string::npos) << log;
    EXPECT_NE(log.find("\\x1b[2Jreport"), std::string::npos) << log;
    // The line feed is not in this list because the entry itself ends with one; the count below
    // covers it.
    for (const char raw : {'\x1b', '\x07', '\r'}) {
        EXPECT_EQ(log.find(raw), std::string::npos) << static_cast<int>(raw);
    }
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;  // one line, however named
}

// A share's record goes in, run out, before its files are stored, and gets its own expiry once
// they are. An upload cut off in between (here: the completing write changes nothing, as when the
// process dies first) leaves a record no client can retrieve, and an hour on the expiry pass
// removes it with the files.
TEST_F(FileServiceTest, AnUploadCutOffBeforeItsRecordIsCompletedLeavesNothingAfterAnHour) {
    // RAISE(IGNORE) skips the update without reporting an error, so both uploads below still
    // return success.
    auto ignored = db_->Exec(
        "CREATE TRIGGER cut_off BEFORE UPDATE ON filecodes BEGIN SELECT RAISE(IGNORE); END", {});
    ASSERT_TRUE(ignored) << ignored.error().message;
    // With "forever" a completed record would have no expiry time at all, so the removal below can
    // only come from the temporary expiry.
    auto single = support::Await(
        Files().ShareFile(storage::FileContent::InMemory("data"), "a.txt", 1, "forever"));
    ASSERT_TRUE(single) << single.error().message;
    std::vector<services::BundlePart> parts;
    parts.push_back({.content = storage::FileContent::InMemory("one"), .path = "x/1.txt"});
    parts.push_back({.content = storage::FileContent::InMemory("two"), .path = "x/2.txt"});
    auto bundle = support::Await(Files().ShareBundle(parts, "", 1, "forever"));
    ASSERT_TRUE(bundle) << bundle.error().message;
    // One file from the single share and two from the bundle.
    EXPECT_EQ(CountStoredFiles(), 3);
    for (const auto& code : {(*single)["code"], (*bundle)["code"]}) {
        EXPECT_FALSE(support::Await(Files().SelectFile(code.get<std::string>())))
            << "a share whose record was never completed was handed out";
    }

    // The cleanup takes the current time as an argument, so the test moves an hour ahead without
    // waiting. One minute on either side of the hour leaves room for the time the uploads took.
    tasks::cleanExpiredFiles(*db_, *stores_, utils::Now() + std::chrono::minutes(59));
    EXPECT_EQ(CountStoredFiles(), 3) << "removed while its upload may still be completing";
    tasks::cleanExpiredFiles(*db_, *stores_, utils::Now() + std::chrono::minutes(61));
    EXPECT_EQ(CountStoredFiles(), 0);
    EXPECT_EQ(*db_->Count<models::FileCodes>("", {}), 0);
}

TEST_F(FileServiceTest, LocalFilesAreCopiedAndStay) {
    const auto files = Files();
    fs::create_directories(paths_.local);
    std::ofstream(paths_.local / "notes.txt") << "local notes";
    fs::create_directories(paths_.local / "sub");

    // Names that climb out, missing files and folders all get the same answer. "sub" does exist,
    // so existing is not enough: the name must be that of a file.
    for (const char* name : {"../x", "sub/x", "", "missing.txt", "sub", "."}) {
        SCOPED_TRACE(name);
        auto shared = support::Await(files.ShareLocalFile(name, 1, "day"));
        ASSERT_FALSE(shared);
        EXPECT_EQ(shared.error().message, "文件不存在");
    }

    auto first = support::Await(files.ShareLocalFile("notes.txt", 1, "day"));
    auto second = support::Await(files.ShareLocalFile("notes.txt", 1, "day"));
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(second);
    EXPECT_NE((*first)["code"], (*second)["code"]);
    EXPECT_TRUE(fs::exists(paths_.local / "notes.txt"));
    const auto share = ByCode((*first)["code"]);
    EXPECT_EQ(ReadData(share.FullFilePath()), "local notes");
    // Each share has its own copy in its own folder, so deleting one does not touch the other or
    // the source.
    EXPECT_NE(share.file_path, ByCode((*second)["code"]).file_path);

    // The upload limit holds for local files as well: "local notes" is 11 bytes.
    Set("uploadSize", 3);
    auto tooBig = support::Await(files.ShareLocalFile("notes.txt", 1, "day"));
    ASSERT_FALSE(tooBig);
    EXPECT_EQ(tooBig.error().message, "大小超过限制,最大为0.00 MB");
}

TEST_F(FileServiceTest, ListUpdateDelete) {
    const auto files = Files();
    std::vector<std::string> codes;
    for (const char* name : {"axb.txt", "a_b.txt", "other.txt", "AXB2.txt"}) {
        auto shared =
            support::Await(files.ShareFile(storage::FileContent::InMemory(name), name, 1, "day"));
        ASSERT_TRUE(shared);
        codes.push_back((*shared)["code"]);
    }

    // Page 0 is treated as the first page, and the total counts all matches rather than those on
    // the page.
    auto all = files.ListFiles(0, 2, "");
    EXPECT_EQ(all.total, 4);
    ASSERT_EQ(all.files.size(), 2u);
    EXPECT_EQ(all.files[0].code, codes[3]);  // newest first
    // Pages count from 1: with two per page, the second page ends with the oldest share.
    EXPECT_EQ(files.ListFiles(2, 2, "").files[1].code, codes[0]);
    EXPECT_EQ(files.ListFiles(1, 0, "").files.size(), 0u);
    EXPECT_EQ(files.ListFiles(5, -1, "").files.size(), 4u);  // no limit, no skip
    // Skipping (page - 1) * size rows would overflow 64 bits here; the result has to be an empty
    // page.
    EXPECT_EQ(files.ListFiles(INT64_MAX, INT64_MAX, "").files.size(), 0u);
    // "_" matches any character and letters match either case.
    auto matched = files.ListFiles(1, 10, "a_b");
    // "axb.txt", "a_b.txt" and "AXB2.txt" match; "other.txt" does not.
    EXPECT_EQ(matched.total, 3);

    const auto first = ByCode(codes[0]);
    auto missing = files.UpdateFile(first.id + 100, "", "", "", "", 0);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->message, "文件不存在");
    // A code that belongs to another share is refused, while a share may keep its own, as the next
    // update does.
    auto taken = files.UpdateFile(first.id, codes[1], "", "", "", 0);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->message, "code已存在");

    // There is no month 13, so the date is passed over while the other fields are saved. A count
    // of 0 leaves the stored count as it was.
    EXPECT_FALSE(
        files.UpdateFile(first.id, first.code, "renamed", ".md", "2025-13-01 00:00:00", 0));
    auto updated = files.GetById(first.id);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->prefix, "renamed");
    EXPECT_EQ(updated->suffix, ".md");
    EXPECT_EQ(updated->expired_at, first.expired_at);
    EXPECT_EQ(updated->expired_count, first.expired_count);

    EXPECT_FALSE(files.UpdateFile(first.id, "NEW01", "", "", "2025-03-07 8:30:00", 5));
    updated = files.GetById(first.id);
    EXPECT_EQ(updated->code, "NEW01");
    EXPECT_EQ(updated->expired_count, 5);
    // The hour may have a single digit; the value is 08:30 UTC on 7 March 2025 in milliseconds.
    EXPECT_EQ(utils::UnixMillis(*updated->expired_at), 1741336200000);  // read as UTC

    // The path is taken first because the record that holds it is gone after the deletion.
    const std::string stored = updated->FullFilePath();
    files.DeleteFile(first.id);
    EXPECT_FALSE(files.GetById(first.id));
    EXPECT_FALSE(fs::exists(paths_.data / stored));
    files.DeleteFile(first.id);  // nothing left: nothing happens
}

}  // namespace
