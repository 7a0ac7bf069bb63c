// The command-line client, the real binary, against the real service started by the test (and
// against a small hostile server for the replies no quillet sends).
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "api/cli_run.hpp"
#include "ops/metrics.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"
#include "support/test_server.hpp"
#include "utils/json.hpp"
#include "utils/sha256.hpp"

namespace {

using namespace cli_run;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using utils::Json;

// Runs the client binary as a process of its own and checks its exit status, its output and the
// files it leaves behind. Most tests share a fixture with one service and two clients in separate
// folders: the sender's output yields a code, and the receiver is run with that code. Service
// settings are changed before the commands that depend on them, and counters read before and after
// a command show how much really travelled. The last tests replace the service with a scripted
// socket server, so that each reply, including broken ones, is chosen by the test.
constexpr int64_t kMiB = 1024 * 1024;

// GoogleTest builds a new fixture for each test, so settings, shares, history and saved files
// never carry over from one test to the next.
class CliTest : public ::testing::Test {
protected:
    // Changes one setting of the service while it runs, so it has to be called before the command
    // that is meant to meet the new value.
    void Set(const char* key, const Json& value) { server_.UpdateSettings({{key, value}}); }
    std::string Server() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }

    // The order of these four members matters. The folders of the others lie under root_, so it is
    // made first and removed last, and the clients' initializers call Server(), which reads the
    // port of a server_ that must already be built.
    support::TempDir root_;
    support::TestServer server_{root_.Path() / "server"};
    Client sender_{root_.Path() / "sender", Server()};
    Client receiver_{root_.Path() / "receiver", Server()};
};

TEST_F(CliTest, TextsAndSmallFilesComeBackByteForByte) {
    writeFile(sender_.Folder() / "empty.bin", "");
    writeFile(sender_.Folder() / "notes.txt", "line one\nline two\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        std::string expected;
        std::string savedAs;  // empty: a text, printed to stdout
    };
    // The stdin case gives its length of 4 explicitly, because a string built from the bare
    // literal would end at the zero byte and the test would no longer cover binary input.
    const Case cases[] = {
        {"text", {"--text", "héllo <b> world"}, "", "héllo <b> world", ""},
        {"text from stdin", {"--text", "-"}, "piped\ntext\n", "piped\ntext\n", ""},
        {"stdin as a file",
         {"--name", "from-stdin.dat", "-"},
         std::string("a\0b\n", 4),
         std::string("a\0b\n", 4),
         "from-stdin.dat"},
        {"file", {"notes.txt"}, "", "line one\nline two\n", "notes.txt"},
        {"empty file", {"empty.bin"}, "", "", "empty.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"send", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Json sent = sentJson(sender_.Run(args, c.input));
        const std::string code = sent.value("code", "");
        // An ASSERT leaves the whole test, not just this case, so the cases after a failed one do
        // not run. SCOPED_TRACE names the case it stopped at.
        ASSERT_EQ(code.size(), 5u);
        EXPECT_EQ(sent["url"], Server() + "/#/?code=" + code);
        EXPECT_EQ(sent["size"], c.expected.size());
        EXPECT_TRUE(sent["expires_at"].is_string());  // one day, the default
        // "<id>.<secret>", the secret 32 hex digits.
        const std::string token = sent.value("manage_token", "");
        // Counts what follows the dot. A token with one character before it has 34 in all and the
        // dot at index 1, so 34 - 1 - 1 = 32.
        EXPECT_EQ(token.size() - token.find('.') - 1, 32u) << sent;
        const Outcome got = receiver_.Run({"get", code});
        ASSERT_EQ(got.status, 0) << got.err;
        if (c.savedAs.empty()) {
            EXPECT_EQ(got.out, c.expected);
        } else {
            EXPECT_EQ(sent["name"], c.savedAs);
            EXPECT_EQ(readFile(receiver_.Folder() / c.savedAs), c.expected);
            // The .part name belongs to a download in progress, so a finished one must not leave
            // it behind.
            EXPECT_FALSE(fs::exists(receiver_.Folder() / (c.savedAs + ".part")));
        }
    }
}

TEST_F(CliTest, QuietPrintsTheCodeAloneAndTheCodeMayComeFromTheEnvironment) {
    // "2x" limits the share by pickups instead of time, so each successful get below uses up one
    // of the two.
    const Outcome sent = sender_.Run({"send", "--quiet", "--expire", "2x", "--text", "twice"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    ASSERT_EQ(sent.out.size(), 6u) << sent.out;  // five characters and a newline
    const std::string code = sent.out.substr(0, 5);
    // The third argument adds environment entries for this one run. No code is on the command
    // line, so the variable is the only source for it.
    const Outcome first = receiver_.Run({"get"}, "", {"QUILLET_CODE=" + code});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "twice");
    EXPECT_EQ(receiver_.Run({"get", "-o", "-", code}).out, "twice");
    // Two pickups were allowed; the third finds nothing.
    const Outcome third = receiver_.Run({"get", code});
    EXPECT_EQ(third.status, 3);
    EXPECT_NE(third.err.find("not found"), std::string::npos) << third.err;
}

TEST_F(CliTest, ASenderSeesPickupsExtendsAndRevokesWhatItSentFromTheHistory) {
    const Outcome sent = sender_.Run({"send", "--quiet", "--expire", "2x", "--text", "note"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    const std::string code = sent.out.substr(0, 5);
    // The token is kept for this user alone.
    const fs::path history = sender_.Folder() / ".local/share/quillet/history";
    ASSERT_TRUE(fs::exists(history));
    // The mask drops special bits such as setgid, and the equality then demands exactly 0600: an
    // extra bit for group or others fails, and so does a missing owner bit.
    EXPECT_EQ(fs::status(history).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const Outcome listed = sender_.Run({"history", "--json"});
    EXPECT_NE(listed.out.find("\"code\":\"" + code + "\""), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("manage_token"), std::string::npos) << "history shows the token";

    // Uses one of the two pickups, which gives the status below something to show: one counted and
    // one left.
    ASSERT_EQ(receiver_.Run({"get", code}).status, 0);
    const Json status = sentJson(sender_.Run({"status", "--json", code}));
    EXPECT_EQ(status["pickup_count"], 1);
    EXPECT_EQ(status["pickups_left"], 1);
    const Json extended = sentJson(sender_.Run({"extend", "--json", code, "--expire", "5x"}));
    // The new limit replaces what was left and is not added to it: with one pickup remaining, "5x"
    // gives 5, not 6.
    EXPECT_EQ(extended["pickups_left"], 5);

    const Outcome revoked = sender_.Run({"revoke", code});
    EXPECT_EQ(revoked.status, 0) << revoked.err;
    EXPECT_EQ(receiver_.Run({"get", code}).status, 3);
    EXPECT_NE(sender_.Run({"status", code}).status, 0) << "a revoked share still answers";
    // A code sent from elsewhere has no token here.
    EXPECT_EQ(receiver_.Run({"status", code}).status, 3);
}

TEST_F(CliTest, ALargeFileGoesInChunksAndAFolderAsABundle) {
    // The limit has to exceed the 30 MiB file below, or the send would be refused for its size
    // before any chunking could be seen.
    Set("uploadSize", 64 * kMiB);
    const std::string big = randomBytes(30 * kMiB + 123, 1);
    writeFile(sender_.Folder() / "big.bin", big);
    // The count is compared by its growth alone, so whatever was stored earlier does not matter.
    const uint64_t before = chunksStored();
    const Json sent = sentJson(sender_.Run({"send", "--json", "big.bin"}));
    // Six full chunks make 30 MiB, and the remaining 123 bytes need a seventh.
    EXPECT_EQ(chunksStored() - before, 7u);  // 30 MiB and a little in 5 MiB chunks
    EXPECT_EQ(sent["size"], big.size());
    const Outcome got = receiver_.Run({"get", sent.value("code", "")});
    ASSERT_EQ(got.status, 0) << got.err;
    // Comparing digests keeps a failure readable: it prints two hashes instead of 30 MiB of random
    // bytes.
    EXPECT_EQ(utils::SHA256(readFile(receiver_.Folder() / "big.bin")), utils::SHA256(big));

    writeFile(sender_.Folder() / "album/a.txt", "first");
    writeFile(sender_.Folder() / "album/deep/b.txt", "second");
    writeFile(sender_.Folder() / "album/deep/empty", "");
    const Json bundle = sentJson(sender_.Run({"send", "--json", "album"}));
    EXPECT_EQ(bundle["name"], "album.zip");
    const std::string code = bundle.value("code", "");
    const Outcome folder = receiver_.Run({"get", code});
    ASSERT_EQ(folder.status, 0) << folder.err;
    EXPECT_EQ(readFile(receiver_.Folder() / "album/a.txt"), "first");
    EXPECT_EQ(readFile(receiver_.Folder() / "album/deep/b.txt"), "second");
    // An empty file has no content to compare, so its existence is what shows that the bundle did
    // not drop it.
    EXPECT_TRUE(fs::is_regular_file(receiver_.Folder() / "album/deep/empty"));
    EXPECT_FALSE(fs::exists(receiver_.Folder() / "album.part"));

    // A folder with a file larger than a chunk goes through chunk sessions, one per file, and
    // one request makes the bundle of them.
    const std::string large = randomBytes(6 * kMiB, 4);
    writeFile(sender_.Folder() / "release/big.iso", large);
    writeFile(sender_.Folder() / "release/notes.txt", "read me");
    const uint64_t beforeBundle = chunksStored();
    // With several paths, --name gives the bundle its name and so its top folder on unpacking. The
    // folder keeps its own name below that, while the single file goes in without its parent:
    // album/a.txt arrives as v1/a.txt.
    const Json chunked =
        sentJson(sender_.Run({"send", "--json", "--name", "v1", "release", "album/a.txt"}));
    // The 6 MiB file takes one chunk of 5 MiB and one of 1 MiB; notes.txt and a.txt take one each,
    // which makes 4.
    EXPECT_EQ(chunksStored() - beforeBundle, 4u);  // two for the large file, one for each other
    EXPECT_EQ(chunked["name"], "v1.zip");
    const Outcome release = receiver_.Run({"get", chunked.value("code", "")});
    ASSERT_EQ(release.status, 0) << release.err;
    EXPECT_EQ(readFile(receiver_.Folder() / "v1/release/big.iso"), large);
    EXPECT_EQ(readFile(receiver_.Folder() / "v1/release/notes.txt"), "read me");
    EXPECT_EQ(readFile(receiver_.Folder() / "v1/a.txt"), "first");

    // The folder is there now: nothing is replaced without --force.
    const Outcome again = receiver_.Run({"get", code});
    EXPECT_EQ(again.status, 8);
    EXPECT_NE(again.err.find("--force"), std::string::npos) << again.err;
    // --zip keeps the archive as it is instead of unpacking it, so the album folder that stopped
    // the previous get is not in the way and --force is not needed.
    const Outcome zip = receiver_.Run({"get", "--zip", "--json", code});
    ASSERT_EQ(zip.status, 0) << zip.err;
    const std::string archive = readFile(receiver_.Folder() / "album.zip");
    EXPECT_EQ(Json::parse(zip.out)["size"], archive.size());
    // These four bytes open a ZIP entry. An archive with no entries starts differently, so this
    // also shows that the bundle is not empty.
    EXPECT_EQ(archive.substr(0, 4), "PK\x03\x04");
}

TEST_F(CliTest, RefusalsNameTheirCause) {
    writeFile(sender_.Folder() / "eleven.bin", std::string(11 * kMiB, 'x'));
    Set("uploadSize", 10 * kMiB);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    // The statuses tell kinds of failure apart for scripts: 2 for wrong usage, 3 for a code that
    // finds nothing, 5 for a refusal by the service and 6 for a service that cannot be reached.
    // The text is checked as well, since one status can cover several causes.
    const Case cases[] = {
        {"wrong code", {"get", "00000"}, 3, "not found"},
        {"over the limit", {"send", "eleven.bin"}, 5, "at most 10.00 MB"},
        {"bad expiry", {"send", "--expire", "3w", "--text", "x"}, 2, "--expire"},
        {"password on the command line",
         {"send", "--password", "x", "--text", "x"},
         2,
         "--password-stdin"},
        {"unreachable", {"get", "--server", "http://127.0.0.1:1", "12345"}, 6, "unreachable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = sender_.Run(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    // Comes after the table, because the case over the limit needs uploads to be open in order to
    // be refused for its size. Both refusals exit 5, so the message is what separates them.
    Set("openUpload", 0);
    const Outcome closed = sender_.Run({"send", "--text", "x"});
    EXPECT_EQ(closed.status, 5);
    EXPECT_NE(closed.err.find("closed to guests"), std::string::npos) << closed.err;
}

TEST_F(CliTest, AnExpiredShareIsNotFound) {
    const Outcome sent = sender_.Run({"send", "-q", "--expire", "1x", "--text", "once"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    const std::string code = sent.out.substr(0, 5);
    // A path that is taken is refused before the pickup is counted.
    writeFile(receiver_.Folder() / "taken.txt", "mine");
    EXPECT_EQ(receiver_.Run({"get", "-o", "taken.txt", code}).status, 8);
    EXPECT_EQ(readFile(receiver_.Folder() / "taken.txt"), "mine");
    // The share allows a single pickup, so this succeeds only if the refused get above did not use
    // it up.
    EXPECT_EQ(receiver_.Run({"get", code}).out, "once");
    const Outcome later = receiver_.Run({"get", code});
    EXPECT_EQ(later.status, 3);
    EXPECT_NE(later.err.find("expired"), std::string::npos) << later.err;
}

TEST_F(CliTest, AProtectedShareOpensWithItsPasswordAlone) {
    Set("uploadSize", 64 * kMiB);
    // One byte over 6 MiB, so it is stored as a full chunk and a partial one, and the protected
    // path is tried with uneven data.
    const std::string big = randomBytes(6 * kMiB + 1, 5);  // more than one chunk
    writeFile(sender_.Folder() / "small.txt", "tiny secret");
    writeFile(sender_.Folder() / "big.bin", big);
    writeFile(sender_.Folder() / "kit/a.txt", "A");
    writeFile(sender_.Folder() / "kit/big.bin", big);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string savedAs;  // empty: a text, printed to stdout
        std::string expected;
    };
    // The cases cover the different ways content is sent: as text, as a small file, in chunks and
    // as a bundle of chunked files. The password has to be honoured on each of them.
    const Case cases[] = {
        {"text", {"--text", "classified"}, "", "classified"},
        {"file", {"small.txt"}, "small.txt", "tiny secret"},
        {"file in chunks", {"big.bin"}, "big.bin", big},
        {"bundle in chunks", {"kit"}, "kit/big.bin", big},
    };
    const std::string password = "open sesame 42";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"send", "--quiet", "--password-stdin"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome sent = sender_.Run(args, password + "\n");
        ASSERT_EQ(sent.status, 0) << sent.err;
        const std::string code = sent.out.substr(0, 5);

        // A get without a password is refused but does not block the address, since the correct
        // one right after it must succeed.
        const Outcome none = receiver_.Run({"get", code});
        EXPECT_EQ(none.status, 4);
        EXPECT_NE(none.err.find("needs a password"), std::string::npos) << none.err;
        const Outcome right = receiver_.Run({"get", "--password-stdin", code}, password + "\n");
        ASSERT_EQ(right.status, 0) << right.err;
        if (c.savedAs.empty()) {
            EXPECT_EQ(right.out, c.expected);
        } else {
            EXPECT_EQ(readFile(receiver_.Folder() / c.savedAs), c.expected);
        }
    }
    // The table checks one file per case, so the second file of the kit bundle is checked here.
    EXPECT_EQ(readFile(receiver_.Folder() / "kit/a.txt"), "A");

    // Last, as a wrong password blocks the address for a while.
    const Outcome sent =
        sender_.Run({"send", "-q", "--text", "x"}, "", {"QUILLET_PASSWORD=" + password});
    const Outcome wrong =
        receiver_.Run({"get", sent.out.substr(0, 5)}, "", {"QUILLET_PASSWORD=not it"});
    EXPECT_EQ(wrong.status, 4);
    EXPECT_NE(wrong.err.find("wrong password"), std::string::npos) << wrong.err;
}

// A send killed halfway sends only the missing chunks when run again; a get killed halfway
// fetches only the rest with Range, without counting another pickup.
TEST_F(CliTest, SendAndGetResumeAfterSigkill) {
    Set("uploadSize", 128 * kMiB);
    const std::string big = randomBytes(64 * kMiB, 2);
    writeFile(sender_.Folder() / "big.bin", big);
    // 64 / 5 is 12.8, so there are twelve full chunks and a last one of 4 MiB. The sums below rely
    // on this number.
    constexpr uint64_t kChunks = 13;  // 64 MiB in 5 MiB chunks

    const uint64_t start = chunksStored();
    // The rate limit stretches the transfer so that the kill can land in the middle. The second
    // run below has no limit.
    sender_.Start({"send", "--quiet", "--limit-rate", "16M", "big.bin"});
    // Integer division makes the threshold 13 / 2 = 6 chunks, so the kill comes with at least six
    // stored and, if it is to prove anything, some still missing.
    ASSERT_TRUE(sender_.WhileRunning([&] { return chunksStored() - start >= kChunks / 2; }));
    sender_.Kill();
    // A status of -1 stands for a process ended by a signal, which shows that the client did not
    // finish by itself first. Waiting here also means the first client is gone before the count is
    // read again.
    EXPECT_EQ(sender_.Wait().status, -1);

    const uint64_t beforeRerun = chunksStored();
    const Outcome sent = sender_.Run({"send", "--quiet", "big.bin"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    const uint64_t sentAgain = chunksStored() - beforeRerun;
    EXPECT_GE(beforeRerun - start, kChunks / 2);
    // The bound is 13 - 6 + 1 = 8, so at most seven chunks may be sent again. Had the first run
    // stored eight, the second would send five, and the next check would find 8 + 5 = 13.
    EXPECT_LT(sentAgain, kChunks - kChunks / 2 + 1);
    EXPECT_EQ(beforeRerun - start + sentAgain, kChunks);  // every chunk stored once
    const std::string code = sent.out.substr(0, 5);

    const fs::path part = receiver_.Folder() / "big.bin.part";
    receiver_.Start({"get", "--limit-rate", "16M", code});
    ASSERT_TRUE(receiver_.WhileRunning([&] {
        std::error_code err;
        // While the part does not exist yet, file_size sets err and returns the largest value,
        // which the cast turns into -1, so the condition is false and the wait goes on. The size
        // must be evaluated before err, because the call is what sets it. 32 MiB is half of the
        // file.
        return static_cast<int64_t>(fs::file_size(part, err)) >= 32 * kMiB && !err;
    }));
    receiver_.Kill();
    EXPECT_EQ(receiver_.Wait().status, -1);
    // Read after Wait(), when nothing writes to the part any more, so this is exactly where the
    // next get has to continue.
    const auto partial = static_cast<int64_t>(fs::file_size(part));
    ASSERT_LT(partial, static_cast<int64_t>(big.size()));
    EXPECT_FALSE(fs::exists(receiver_.Folder() / "big.bin"));

    // Both counters are read between the two gets, so the differences below belong to the resumed
    // one alone.
    const uint64_t retrievals = ops::Metrics().retrievals.Value();
    const uint64_t sentBytes = ops::Metrics().bytesSent.Value();
    const Outcome got = receiver_.Run({"get", code});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(utils::SHA256(readFile(receiver_.Folder() / "big.bin")), utils::SHA256(big));
    // The killed get already counted as the pickup; resuming must leave the number unchanged, or a
    // share with few pickups would be used up by broken connections.
    EXPECT_EQ(ops::Metrics().retrievals.Value(), retrievals);
    const auto rest = static_cast<uint64_t>(static_cast<int64_t>(big.size()) - partial);
    const uint64_t resent = ops::Metrics().bytesSent.Value() - sentBytes;
    EXPECT_GE(resent, rest);
    // With 32 MiB already in the part, for example, the second get may cost from 32 MiB up to just
    // under 32 MiB and 64 KiB. A download from the start would cost 64 MiB and fail.
    EXPECT_LT(resent, rest + 64 * 1024);  // the rest and its headers, not the whole file again
    EXPECT_FALSE(fs::exists(part));
}

TEST_F(CliTest, ATerminalShowsProgressAndQrCodeAndAPipeNeither) {
    if (!fs::exists("/usr/bin/script")) {
        GTEST_SKIP() << "script(1) gives the client a terminal here";
    }
    writeFile(sender_.Folder() / "file.bin", randomBytes(kMiB, 3));
    // script(1) runs the client on a pseudo-terminal and copies what it draws to its stdout.
    const std::string command = std::string(QUILLET_BINARY) + " send file.bin";
    const std::string folder = (root_.Path() / "sender").string();
    std::string serverVar = "QUILLET_SERVER=" + Server();
    std::string pathVar = "PATH=/usr/bin:/bin";
    std::string termVar = "TERM=dumb";
    // execle hands over this list as the whole environment, so the client sees these three
    // variables and nothing of the test's own. The strings are not const because the list takes
    // writable pointers, and they have to live until the exec.
    char* envp[] = {serverVar.data(), pathVar.data(), termVar.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out =
            ::open((folder + "/terminal.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = ::open("/dev/null", O_RDONLY);
        // Failures in the child end with _exit, which skips the destructors and exit handlers that
        // belong to the parent. Status 127 then fails the check after waitpid.
        if (out < 0 || in < 0 || ::chdir(folder.c_str()) != 0) {
            ::_exit(127);
        }
        ::dup2(out, STDOUT_FILENO);
        ::dup2(in, STDIN_FILENO);
        ::execle("/usr/bin/script", "script", "-qefc", command.c_str(), "/dev/null",
                 static_cast<char*>(nullptr), envp);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The -e flag makes script return the status of the command it ran, so this checks the client
    // and not just script itself.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string drawn = readFile(root_.Path() / "sender/terminal.log");
    EXPECT_NE(drawn.find("sending ["), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("█"), std::string::npos) << drawn;

    const Outcome piped = sender_.Run({"send", "file.bin"});
    ASSERT_EQ(piped.status, 0) << piped.err;
    // Progress goes to stderr, so on a pipe stderr has to stay empty while stdout still carries
    // the code.
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.out.find("█"), std::string::npos) << piped.out;
    EXPECT_NE(piped.out.find("code: "), std::string::npos) << piped.out;
}

// A server that answers every request with what `answer` gives for it (its head and body, or its
// request line alone), then closes.
class HostileServer {
public:
    // Listens before it returns, so a client may connect at once. The address leaves the port at
    // 0, which lets the kernel pick a free one, and getsockname reads it back for Url(). With
    // wholeRequest, the callback gets head and body instead of the request line.
    explicit HostileServer(std::function<std::string(const std::string&)> answer,
                           bool wholeRequest = false)
        : answer_(std::move(answer)), wholeRequest_(wholeRequest) {
        // Close-on-exec keeps the client processes that the test starts from inheriting the
        // listening socket.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, because serve() uses the listening socket at once.
        thread_ = std::thread([this] { serve(); });
    }

    // Shutting down the listener makes a waiting accept fail, which ends serve(). The join keeps
    // answer_ and whatever it refers to alive until the thread has finished with them.
    ~HostileServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    // Takes one connection at a time and one request on each, so the callback never runs twice at
    // once. A client that closes early ends the reading, and the callback then gets what has
    // arrived.
    void serve() {
        while (!stop_) {
            const int conn = ::accept(fd_, nullptr, nullptr);
            if (conn < 0) {
                return;
            }
            std::string request;
            char buffer[4096];
            // The head, then as much of a body as its length says.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(conn, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                request.append(buffer, static_cast<size_t>(n));
            }
            const size_t headEnd = request.find("\r\n\r\n");
            const size_t length = request.find("Content-Length: ");
            // The header counts only if it stands before the blank line, so the same words inside
            // a body are not taken for a length.
            if (headEnd != std::string::npos && length != std::string::npos && length < headEnd) {
                // The 4 is the blank line's "\r\n\r\n" and the 16 is the length of
                // "Content-Length: "; stoul stops at the line end. With the head ending at 100 and
                // a length of 20, the request is complete at 124 bytes. Part of the body may
                // already have come with the head, so the total size is compared.
                const size_t want = headEnd + 4 + std::stoul(request.substr(length + 16));
                while (request.size() < want) {
                    const ssize_t n = ::read(conn, buffer, sizeof buffer);
                    if (n <= 0) {
                        break;
                    }
                    request.append(buffer, static_cast<size_t>(n));
                }
            }
            const std::string reply =
                answer_(wholeRequest_ ? request : request.substr(0, request.find("\r\n")));
            ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::shutdown(conn, SHUT_WR);
            ::close(conn);
        }
    }

    std::function<std::string(const std::string&)> answer_;
    bool wholeRequest_;
    int fd_ = -1;
    uint16_t port_ = 0;
    // Atomic because the destructor sets it on the test's thread while serve() reads it on its
    // own.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A negative declaredLength announces the real size of the body. A larger one lets a reply break
// off: 500 bytes announced as 1000 look like a lost connection to the client.
std::string httpReply(const std::string& body, int64_t declaredLength = -1,
                      const std::string& status = "200 OK") {
    return "HTTP/1.1 " + status + "\r\nConnection: close\r\nContent-Length: " +
           std::to_string(declaredLength < 0 ? static_cast<int64_t>(body.size()) : declaredLength) +
           "\r\n\r\n" + body;
}

// Builds the answer to a code. The size and digest are mere claims, independent of what the
// download then delivers, which is how the cases set the two against each other. An empty digest
// leaves the field out altogether.
std::string selection(const std::string& name, int64_t size, const std::string& digest = "") {
    Json detail{{"code", "12345"},
                {"name", name},
                {"size", size},
                {"text", "/share/download?key=k&code=12345"}};
    if (!digest.empty()) {
        detail["file_hash"] = digest;
    }
    return httpReply(Json{{"code", 200}, {"detail", detail}, {"message", "ok"}}.dump());
}

TEST(CliHostileTest, BadRepliesFailClearlyAndNeverLeaveAFileLookingWhole) {
    const std::string content(1000, 'z');
    struct Case {
        const char* name;
        std::string select;    // the answer to the code
        std::string download;  // the answer to the download link
        int status;
        std::string saved;  // the file that must exist afterwards (empty: none)
        int64_t partSize;   // the bytes kept in a.bin.part (-1: no part)
    };
    // Short downloads keep their part, 500 or 800 bytes, since those bytes can still be continued;
    // a digest that does not match, or is not one, leaves neither file nor part. The hostile name
    // is split into two literals because "\x01a" would be read as a single hex escape. Its folders
    // and control character are dropped, and the content is saved as a.bin.
    const Case cases[] = {
        {"garbage", httpReply("<html>surprise</html>"), "", 7, "", -1},
        {"cut short", selection("a.bin", 1000), httpReply(content.substr(0, 500), 1000), 7, "",
         500},
        {"wrong size", selection("a.bin", 1000), httpReply(content.substr(0, 800)), 7, "", 800},
        {"a name that climbs out",
         selection("../../\x01"
                   "a.bin",
                   1000),
         httpReply(content), 0, "a.bin", -1},
        {"the digest it gave", selection("a.bin", 1000, utils::SHA256(content)), httpReply(content),
         0, "a.bin", -1},
        // bytes that are wrong are not kept to be resumed
        {"another digest", selection("a.bin", 1000, utils::SHA256("other")), httpReply(content), 7,
         "", -1},
        {"a digest that is none", selection("a.bin", 1000, "xyz"), httpReply(content), 7, "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        // The client first posts the code and then fetches the link it was given, so any request
        // that is not the selection gets the download reply.
        HostileServer server([&](const std::string& line) {
            return line.starts_with("POST /share/select/") ? c.select : c.download;
        });
        Client client(dir.Path() / "in" / "here", server.Url());
        const Outcome got = client.Run({"get", "12345"});
        EXPECT_EQ(got.status, c.status) << got.err;
        if (c.status != 0) {
            EXPECT_NE(got.err.find("quillet: "), std::string::npos);
        }
        EXPECT_EQ(fs::exists(client.Folder() / "a.bin"), !c.saved.empty());
        if (!c.saved.empty()) {
            EXPECT_EQ(readFile(client.Folder() / c.saved), content);
        }
        const fs::path part = client.Folder() / "a.bin.part";
        // -1 stands for a part that does not exist, which keeps it apart from one that exists with
        // 0 bytes.
        EXPECT_EQ(fs::exists(part) ? static_cast<int64_t>(fs::file_size(part)) : -1, c.partSize);
        // Nothing was written outside the client's folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path() / "in"), {}), 1);
    }
}

// The password's way on the wire, as the service takes it: a `password` field beside the others
// when sending, and beside the code with an X-Share-Password header when picking up; the answers
// that ask for one (401) or refuse it (403) exit 4.
TEST(CliPasswordTest, ThePasswordTravelsInTheBodyAndHeaderAndRefusalsSaySo) {
    // Declared before the server, as are its lock and the callback's other needs, so that they
    // outlive the thread that fills the list.
    std::vector<std::string> seen;
    std::mutex mu;
    HostileServer server(
        [&](const std::string& request) {
            std::scoped_lock lock(mu);
            seen.push_back(request);
            const auto envelope = [](int code, const Json& detail, const char* message) {
                return Json{{"code", code}, {"detail", detail}, {"message", message}}.dump();
            };
            if (request.starts_with("POST /share/text/")) {
                return httpReply(envelope(200, {{"code", "54321"}}, "ok"));
            }
            // The exact header is tested before the bare name, because the bare name matches the
            // right password too and would turn it away with 403. A request without the header
            // falls through to 401.
            if (request.find("X-Share-Password: s3cret\r\n") != std::string::npos) {
                return httpReply(envelope(
                    200, {{"code", "54321"}, {"name", "Text"}, {"size", 6}, {"text", "hidden"}},
                    "ok"));
            }
            if (request.find("X-Share-Password:") != std::string::npos) {
                return httpReply(envelope(403, nullptr, "提取密码错误"), -1, "403 Forbidden");
            }
            return httpReply(envelope(401, {{"password_required", true}}, "需要提取密码"), -1,
                             "401 Unauthorized");
        },
        true);
    support::TempDir dir;
    Client client(dir.Path(), server.Url());

    const Outcome sent =
        client.Run({"send", "-q", "--password-stdin", "--text", "hidden"}, "s3cret\n");
    ASSERT_EQ(sent.status, 0) << sent.err;
    // The last request recorded is the one the client just made, so each look at seen.back() has
    // to come before the next run.
    EXPECT_NE(seen.back().find("password=s3cret"), std::string::npos) << seen.back();

    const Outcome none = client.Run({"get", "54321"});
    EXPECT_EQ(none.status, 4);
    EXPECT_NE(none.err.find("needs a password"), std::string::npos) << none.err;
    const Outcome wrong = client.Run({"get", "54321"}, "", {"QUILLET_PASSWORD=guess"});
    EXPECT_EQ(wrong.status, 4);
    EXPECT_NE(wrong.err.find("wrong password"), std::string::npos) << wrong.err;
    const Outcome right = client.Run({"get", "54321"}, "", {"QUILLET_PASSWORD=s3cret"});
    EXPECT_EQ(right.status, 0) << right.err;
    EXPECT_EQ(right.out, "hidden");
    // The 200 reply depended on the header alone, so this checks separately that the password is
    // in the JSON body as well.
    EXPECT_NE(seen.back().find(R"("password":"s3cret")"), std::string::npos) << seen.back();
}

}  // namespace
