// End-to-end shares through the command-line client: the real binary sends and picks up against
// the real service, which sees only ciphertext; tampering with what it stores fails the pickup.
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "api/cli_run.hpp"
#include "e2e/share.hpp"
#include "e2e/words.hpp"
#include "models/file_codes.hpp"
#include "ops/metrics.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "utils/json.hpp"
#include "utils/sha256.hpp"

namespace {

using namespace cli_run;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using utils::Json;

constexpr int64_t kMiB = 1024 * 1024;
constexpr char kE2eWrong[] = "端到端加密口令错误";
constexpr char kLocked[] = "提取密码错误次数过多，请稍后再试";

class CliE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (support::TestServer::RecordsInPostgres() || support::TestServer::Clustered()) {
            GTEST_SKIP() << "the tests read and change the stored file and its record in place";
        }
        Set("uploadSize", 128 * kMiB);
    }
    void Set(const char* key, const Json& value) { server_.UpdateSettings({{key, value}}); }
    std::string Server() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }
    models::FileCodes Record(const std::string& code) {
        return *server_.App().Records().Shares().FindByCode(code);
    }
    // The share's stored file, in the server's data folder.
    fs::path StoredFile(const std::string& code) {
        const fs::path path = root_.Path() / "server/data" / Record(code).FullFilePath();
        EXPECT_TRUE(fs::is_regular_file(path)) << path;
        return path;
    }

    // Sends with --e2e --json; the code and the words.
    std::pair<std::string, std::string> SendE2e(const std::vector<std::string>& args,
                                                const std::string& input = {}) {
        std::vector<std::string> all{"send", "--e2e", "--json"};
        all.insert(all.end(), args.begin(), args.end());
        const Json sent = sentJson(sender_.Run(all, input));
        return {sent.value("code", ""), sent.value("words", "")};
    }

    support::TempDir root_;
    // The rate limiters' clock, which a test moves on by whole minutes: one address may fail one
    // guess a minute, and the share's own count is what is tested.
    std::atomic<int> limiterMinutes_{0};
    support::TestServer server_{root_.Path() / "server", {}, {}, [this] {
                                    return std::chrono::steady_clock::now() +
                                           std::chrono::minutes(limiterMinutes_.load());
                                }};
    Client sender_{root_.Path() / "sender", Server()};
    Client receiver_{root_.Path() / "receiver", Server()};
};

TEST_F(CliE2eTest, TextsFilesAndBundlesComeBackByteForByteWhereverTheWordsComeFrom) {
    // A text: the JSON has every usual member and the words, and the words open it from the
    // environment.
    const Json text = sentJson(sender_.Run({"send", "--e2e", "--json", "--text", "héllo <b>"}));
    const std::string code = text.value("code", "");
    const std::string words = text.value("words", "");
    ASSERT_EQ(code.size(), 5u) << text;
    EXPECT_EQ(e2e::NormalizeWords(words), words);
    EXPECT_EQ(std::count(words.begin(), words.end(), ' '), 3) << words;
    EXPECT_EQ(text["url"], Server() + "/#/?code=" + code);
    std::string dashed = words;
    std::replace(dashed.begin(), dashed.end(), ' ', '-');
    EXPECT_EQ(text["url_with_words"], Server() + "/#/?code=" + code + "&k=" + dashed);
    EXPECT_EQ(text["size"], std::string("héllo <b>").size());
    EXPECT_TRUE(text["name"].is_null());
    EXPECT_TRUE(text["expires_at"].is_string());
    EXPECT_TRUE(text["manage_token"].is_string());
    const Outcome gotText = receiver_.Run({"get", code}, "", {"QUILLET_WORDS=" + words});
    ASSERT_EQ(gotText.status, 0) << gotText.err;
    EXPECT_EQ(gotText.out, "héllo <b>");
    // The server keeps it as a file like any other: named "encrypted", with nothing to tell a text.
    EXPECT_EQ(Record(code).prefix + Record(code).suffix, "encrypted");
    // Stdin, as a text and as a file.
    const std::string piped("a\0b\n", 4);
    const auto [pipedText, pipedTextWords] = SendE2e({"--text", "-"}, piped);
    EXPECT_EQ(receiver_.Run({"get", pipedText}, "", {"QUILLET_WORDS=" + pipedTextWords}).out,
              piped);
    const auto [pipedFile, pipedFileWords] = SendE2e({"--name", "piped.dat", "-"}, piped);
    ASSERT_EQ(receiver_.Run({"get", pipedFile}, "", {"QUILLET_WORDS=" + pipedFileWords}).status, 0);
    EXPECT_EQ(readFile(receiver_.Folder() / "piped.dat"), piped);
    // -o names where the content goes, a file or stdout.
    const std::string wordsVar = "QUILLET_WORDS=" + words;
    ASSERT_EQ(receiver_.Run({"get", "-o", "saved.txt", code}, "", {wordsVar}).status, 0);
    EXPECT_EQ(readFile(receiver_.Folder() / "saved.txt"), "héllo <b>");
    EXPECT_EQ(
        receiver_.Run({"get", "-o", "-", pipedFile}, "", {"QUILLET_WORDS=" + pipedFileWords}).out,
        piped);

    // 30 MiB and a little: in chunks of 80 records each, opened with the words on stdin.
    const std::string big = randomBytes(30 * kMiB + 123, 1);
    writeFile(sender_.Folder() / "big.bin", big);
    const uint64_t before = chunksStored();
    const auto [bigCode, bigWords] = SendE2e({"big.bin"});
    const int64_t sealed = e2e::SealedSize(static_cast<int64_t>(big.size()));
    EXPECT_EQ(chunksStored() - before,
              static_cast<uint64_t>((sealed + e2e::kChunkBytes - 1) / e2e::kChunkBytes));
    EXPECT_EQ(Record(bigCode).size, sealed);
    const Outcome gotBig = receiver_.Run({"get", "--words-stdin", bigCode}, bigWords + "\n");
    ASSERT_EQ(gotBig.status, 0) << gotBig.err;
    EXPECT_TRUE(readFile(receiver_.Folder() / "big.bin") == big);

    // A folder, an empty file and a file of exactly one record as a bundle, opened from the
    // link that carries the words.
    writeFile(sender_.Folder() / "album/a.txt", "first");
    writeFile(sender_.Folder() / "album/deep/b.bin", randomBytes(e2e::kRecordSize, 2));
    writeFile(sender_.Folder() / "album/deep/empty", "");
    const Outcome bundle = sender_.Run({"send", "--e2e", "album"});
    ASSERT_EQ(bundle.status, 0) << bundle.err;
    const std::string marker = "link with words: ";
    const size_t at = bundle.out.find(marker);
    ASSERT_NE(at, std::string::npos) << bundle.out;
    const std::string link =
        bundle.out.substr(at + marker.size(), bundle.out.find('\n', at) - at - marker.size());
    EXPECT_NE(bundle.out.find("\nwords: "), std::string::npos) << bundle.out;
    const Outcome folder = receiver_.Run({"get", link});
    ASSERT_EQ(folder.status, 0) << folder.err;
    EXPECT_EQ(readFile(receiver_.Folder() / "album/a.txt"), "first");
    EXPECT_EQ(readFile(receiver_.Folder() / "album/deep/b.bin"),
              readFile(sender_.Folder() / "album/deep/b.bin"));
    EXPECT_TRUE(fs::is_regular_file(receiver_.Folder() / "album/deep/empty"));
    // Nothing is left over: no ciphertext, no record, no part, no state on either side.
    EXPECT_EQ(receiver_.Entries(),
              (std::vector<std::string>{"album", "album/a.txt", "album/deep", "album/deep/b.bin",
                                        "album/deep/empty", "big.bin", "piped.dat", "saved.txt"}));
    EXPECT_TRUE(receiver_.Temporaries().empty());
    EXPECT_TRUE(sender_.Temporaries().empty());
    EXPECT_TRUE(fs::is_empty(sender_.Folder() / ".local/share/quillet/sending"));

    // Once there, the folder is not replaced without --force (the pickup is not lost: the
    // folder is refused before anything is fetched).
    EXPECT_EQ(receiver_.Run({"get", link}).status, 8);
}

TEST_F(CliE2eTest, AnOwnPassphraseIsNormalisedWarnedAboutWhenWeakAndRefusedWhenNotAscii) {
    const Outcome weak =
        sender_.Run({"send", "--e2e", "--words-stdin", "-q", "--text", "hi"}, "Open-Sesame\n");
    ASSERT_EQ(weak.status, 0) << weak.err;
    EXPECT_NE(weak.err.find("weak"), std::string::npos) << weak.err;
    EXPECT_EQ(weak.out.size(), 6u) << "an own passphrase is not printed: " << weak.out;
    const std::string code = weak.out.substr(0, 5);
    const Outcome got = receiver_.Run({"get", code}, "", {"QUILLET_WORDS=  open   sesame "});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "hi");

    const Outcome strong = sender_.Run({"send", "--e2e", "--words-stdin", "-q", "--text", "x"},
                                       "correct horse battery staple\n");
    ASSERT_EQ(strong.status, 0) << strong.err;
    EXPECT_EQ(strong.err.find("weak"), std::string::npos) << strong.err;

    const int64_t shares = server_.App().Records().Shares().Totals().count;
    const Outcome accented =
        sender_.Run({"send", "--e2e", "--words-stdin", "--text", "x"}, "crème brûlée\n");
    EXPECT_EQ(accented.status, 2);
    EXPECT_NE(accented.err.find("ASCII"), std::string::npos) << accented.err;
    // Nor does an e2e share take a password beside its words.
    EXPECT_EQ(sender_.Run({"send", "--e2e", "--text", "x"}, "", {"QUILLET_PASSWORD=secret"}).status,
              2);
    EXPECT_EQ(server_.App().Records().Shares().Totals().count, shares);
}

// A send killed halfway sends only the missing chunks when run again: the words, salt and
// prefixes were kept, so the ciphertext is the same bytes and the server's session fits it. A get
// killed halfway fetches only the rest of the ciphertext, without another pickup.
TEST_F(CliE2eTest, AnInterruptedSendResumesWithTheSameCiphertextAndAnInterruptedGetWithTheRest) {
    const std::string big = randomBytes(64 * kMiB, 3);
    writeFile(sender_.Folder() / "big.bin", big);
    const auto chunks = static_cast<uint64_t>((e2e::SealedSize(64 * kMiB) + e2e::kChunkBytes - 1) /
                                              e2e::kChunkBytes);

    const uint64_t start = chunksStored();
    sender_.Start({"send", "--e2e", "--json", "--limit-rate", "16M", "big.bin"});
    ASSERT_TRUE(sender_.WhileRunning([&] { return chunksStored() - start >= chunks / 2; }));
    sender_.Kill();
    EXPECT_EQ(sender_.Wait().status, -1);
    // What the re-run needs is kept for this user alone.
    const fs::path kept = sender_.Folder() / ".local/share/quillet/sending";
    ASSERT_EQ(std::distance(fs::directory_iterator(kept), fs::directory_iterator()), 1);
    const fs::path state = fs::directory_iterator(kept)->path();
    EXPECT_EQ(fs::status(state).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_all);

    const uint64_t beforeRerun = chunksStored();
    const Json sent = sentJson(sender_.Run({"send", "--e2e", "--json", "big.bin"}));
    const uint64_t sentAgain = chunksStored() - beforeRerun;
    EXPECT_GE(beforeRerun - start, chunks / 2);
    EXPECT_EQ(beforeRerun - start + sentAgain, chunks);  // every chunk stored once
    EXPECT_FALSE(fs::exists(state));
    EXPECT_TRUE(sender_.Temporaries().empty());

    const std::string code = sent.value("code", "");
    const std::string wordsVar = "QUILLET_WORDS=" + sent.value("words", "");
    const fs::path part = receiver_.Folder() / (".quillet-" + code + ".e2e.part");
    receiver_.Start({"get", "--limit-rate", "16M", code}, "", {wordsVar});
    ASSERT_TRUE(receiver_.WhileRunning([&] {
        std::error_code err;
        return static_cast<int64_t>(fs::file_size(part, err)) >= 32 * kMiB && !err;
    }));
    receiver_.Kill();
    EXPECT_EQ(receiver_.Wait().status, -1);
    EXPECT_FALSE(fs::exists(receiver_.Folder() / "big.bin"));
    const auto rest = static_cast<uint64_t>(Record(code).size) - fs::file_size(part);

    const uint64_t retrievals = ops::Metrics().retrievals.Value();
    const uint64_t sentBytes = ops::Metrics().bytesSent.Value();
    const Outcome got = receiver_.Run({"get", code}, "", {wordsVar});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(utils::SHA256(readFile(receiver_.Folder() / "big.bin")), utils::SHA256(big));
    EXPECT_EQ(ops::Metrics().retrievals.Value(), retrievals);
    const uint64_t resent = ops::Metrics().bytesSent.Value() - sentBytes;
    EXPECT_GE(resent, rest);
    EXPECT_LT(resent, rest + 64 * 1024);  // the rest and its headers, not the whole file again
    EXPECT_EQ(receiver_.Entries(), std::vector<std::string>{"big.bin"});
}

TEST_F(CliE2eTest, WrongWordsAreRefusedCountedAndTheEleventhAttemptFindsTheShareLocked) {
    writeFile(sender_.Folder() / "secret.txt", "attack at dawn");
    const auto [code, words] = SendE2e({"secret.txt"});
    const std::vector<std::string> wrong = {"abandon ability able about", words + " extra",
                                            "apple river stone cloud"};
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const Outcome refused =
            receiver_.Run({"get", code}, "", {"QUILLET_WORDS=" + wrong[i % wrong.size()]});
        EXPECT_EQ(refused.status, 4);
        EXPECT_NE(refused.err.find("wrong words"), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find(kE2eWrong), std::string::npos) << refused.err;
        limiterMinutes_ += 2;  // the address may guess again; the share keeps counting
    }
    EXPECT_EQ(Record(code).password_failures, 10);
    const Outcome locked = receiver_.Run({"get", code}, "", {"QUILLET_WORDS=" + words});
    EXPECT_EQ(locked.status, 4);
    EXPECT_NE(locked.err.find("locked"), std::string::npos) << locked.err;
    EXPECT_NE(locked.err.find(kLocked), std::string::npos) << locked.err;
    EXPECT_EQ(Record(code).used_count, 0);
    EXPECT_TRUE(receiver_.Entries().empty());
    EXPECT_TRUE(receiver_.Temporaries().empty());
}

// What the server stores is changed under it; where it also rewrites the share's digest or size
// to match, only the records' own checks are left to catch it.
TEST_F(CliE2eTest, ChangedCutOrReorderedCiphertextFailsThePickupAndLeavesNothing) {
    writeFile(sender_.Folder() / "small.bin", randomBytes(3 * e2e::kRecordSize + 5, 4));
    writeFile(sender_.Folder() / "large.bin", randomBytes(12 * kMiB, 5));
    struct Case {
        const char* name;
        const char* file;
        std::function<void(std::string&)> tamper;
        bool rewriteRecord;  // the share's size and digest made to fit the changed bytes
        const char* says;
    };
    const size_t record = e2e::kRecordSize + e2e::kTagSize;
    const size_t chunk = static_cast<size_t>(e2e::kChunkBytes);
    const Case cases[] = {
        {"one byte of a record flipped", "small.bin",
         [&](std::string& s) { s[record + 100] ^= 0x20; }, false, "failed its check"},
        {"a flipped byte, the digest rewritten", "large.bin",
         [&](std::string& s) { s[5 * record + 7] ^= 1; }, true, "failed its check"},
        {"a flipped byte under the share's digest", "large.bin",
         [&](std::string& s) { s[5 * record + 7] ^= 1; }, false, "SHA-256"},
        {"the last record dropped, the size rewritten", "small.bin",
         [&](std::string& s) { s.resize(s.size() - (5 + e2e::kTagSize)); }, true, "size"},
        {"two chunks swapped, the digest rewritten", "large.bin",
         [&](std::string& s) { std::swap_ranges(s.begin(), s.begin() + chunk, s.begin() + chunk); },
         true, "failed its check"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [code, words] = SendE2e({c.file});
        const fs::path stored = StoredFile(code);
        std::string bytes = readFile(stored);
        c.tamper(bytes);
        writeFile(stored, bytes);
        if (c.rewriteRecord) {
            models::FileCodes share = Record(code);
            share.size = static_cast<int64_t>(bytes.size());
            if (!share.file_hash.empty()) {
                share.file_hash = utils::SHA256(bytes);
            }
            ASSERT_FALSE(server_.App().Records().Shares().Save(share));
        }
        const Outcome got = receiver_.Run({"get", code}, "", {"QUILLET_WORDS=" + words});
        EXPECT_EQ(got.status, 7) << got.err;
        EXPECT_NE(got.err.find(c.says), std::string::npos) << got.err;
        EXPECT_TRUE(receiver_.Entries().empty()) << ::testing::PrintToString(receiver_.Entries());
        EXPECT_TRUE(receiver_.Temporaries().empty());
    }
}

TEST_F(CliE2eTest, NothingTheServiceKeepsHoldsThePlaintextTheNameOrTheWords) {
    const std::string name = "tax-return-2026.pdf";
    const std::string content = randomBytes(7 * kMiB, 6);  // chunked, so sessions are kept too
    writeFile(sender_.Folder() / name, content);
    const std::string text = "the combination is 31-07-88, left twice";
    const auto [fileCode, fileWords] = SendE2e({name});
    const auto [textCode, textWords] = SendE2e({"--text", text});
    for (const auto& [code, words] : {std::pair{fileCode, fileWords}, {textCode, textWords}}) {
        const Outcome got = receiver_.Run({"get", code}, "", {"QUILLET_WORDS=" + words});
        ASSERT_EQ(got.status, 0) << got.err;
    }
    ASSERT_EQ(readFile(receiver_.Folder() / name), content);

    // Every byte under the server's folder: the database and its journal, the stored files.
    std::string kept;
    for (const auto& entry : fs::recursive_directory_iterator(root_.Path() / "server")) {
        if (entry.is_regular_file()) {
            kept += readFile(entry.path());
        }
    }
    ASSERT_NE(kept.find(readFile(StoredFile(fileCode))), std::string::npos);
    std::vector<std::string> secrets{text, "combination", name, "tax-return", fileWords, textWords};
    for (const std::string& words : {fileWords, textWords}) {
        std::string dashed = words;
        std::replace(dashed.begin(), dashed.end(), ' ', '-');
        secrets.push_back(dashed);
    }
    for (size_t at = 0; at + 64 <= content.size(); at += kMiB) {
        secrets.push_back(content.substr(at, 64));
    }
    for (const std::string& secret : secrets) {
        EXPECT_EQ(kept.find(secret), std::string::npos) << secret.substr(0, 40);
    }
}

}  // namespace
