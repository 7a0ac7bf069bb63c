#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "cli/background_digest.hpp"
#include "cli/commands.hpp"
#include "cli/end_to_end.hpp"
#include "cli/failure.hpp"
#include "cli/http_client.hpp"
#include "cli/names.hpp"
#include "cli/options.hpp"
#include "cli/progress.hpp"
#include "cli/replies.hpp"
#include "e2e/share.hpp"
#include "e2e/words.hpp"
#include "utils/sha256.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;

constexpr char kGetHelp[] = R"(usage: quillet get [options] [CODE | LINK]

Picks up a share by its code or link (else QUILLET_CODE, else a prompt on the terminal):
prints a text to stdout, saves a file under its own name in the current folder,
and a bundle as a folder of its files (or one zip with --zip). Nothing is
overwritten without --force. A download cut short stays as NAME.part and the
next run of the same command fetches only the rest.

  -o PATH              save as PATH; -o - writes the content to stdout
  --zip                a bundle as one zip file instead of a folder
  --force              replace a file or folder that is already there
  --continue           resume a NAME.part of the same share (the default)
  --no-continue        start over instead
  --password-stdin     the share's password from the first line of stdin
                       (or set QUILLET_PASSWORD); never on the command line
  --words-stdin        an end-to-end share's words from the first line of stdin
                       (else QUILLET_WORDS, else the link's k=, else a prompt)
  --json               print one JSON object: code, name, path, size (text for a text)
  -q, --quiet          print nothing but the content of a text
  --server URL         the server (else QUILLET_SERVER, else ~/.config/quillet/server)
  --cacert FILE        trust this CA bundle for TLS (verification is always on)
  --limit-rate RATE    at most RATE bytes a second, such as 500K or 10M
)";

constexpr char kPartSuffix[] = ".part";
constexpr char kRecordSuffix[] = ".part.json";

struct GetOptions {
    Common common;
    std::string code;
    std::string linkWords;  // the words a link carried
    bool wordsStdin = false;
    std::string output;  // empty: the share's own name in the current folder
    bool zip = false;
    bool force = false;
    bool resume = true;
};

// What is being fetched: a file (a bundle's zip is one) or a bundle's files into a folder. Kept
// beside the partial download as NAME.part.json, so the next run resumes it without selecting the
// share again (which would count another pickup).
struct Plan {
    std::string server;
    std::string code;
    std::string kind;  // "file" or "folder"
    std::string name;
    int64_t size = 0;
    std::string link;
    utils::Json files = utils::Json::array();  // a folder's {path, size, text}
    std::string sha256;                        // a file's digest (hex), when the share has one
    utils::Json e2e =
        nullptr;  // an end-to-end share's {header, manifest}: the file is its ciphertext

    utils::Json ToJson() const {
        return {{"code", code},     {"e2e", e2e},       {"files", files},
                {"kind", kind},     {"link", link},     {"name", name},
                {"server", server}, {"sha256", sha256}, {"size", size}};
    }
    static std::optional<Plan> FromJson(const utils::Json& j) {
        try {
            return Plan{.server = j.at("server"),
                        .code = j.at("code"),
                        .kind = j.at("kind"),
                        .name = j.at("name"),
                        .size = j.at("size"),
                        .link = j.at("link"),
                        .files = j.at("files"),
                        .sha256 = j.value("sha256", std::string()),
                        .e2e = j.value("e2e", utils::Json())};
        } catch (const utils::Json::exception&) {
            return std::nullopt;
        }
    }
};

std::string promptCode() {
    std::FILE* tty = std::fopen("/dev/tty", "r+");
    if (tty == nullptr) {
        throw Failure(kExitUsage, "no code: give it as an argument or in QUILLET_CODE");
    }
    std::fputs("pickup code: ", tty);
    std::fflush(tty);
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, tty) != nullptr;
    std::fclose(tty);
    std::string code = read ? line : "";
    while (!code.empty() && (code.back() == '\n' || code.back() == '\r' || code.back() == ' ')) {
        code.pop_back();
    }
    if (code.empty()) {
        throw Failure(kExitUsage, "no code given");
    }
    return code;
}

std::optional<Plan> readPlan(const fs::path& record) {
    std::ifstream in(record);
    if (!in) {
        return std::nullopt;
    }
    const utils::Json j = utils::Json::parse(in, nullptr, false);
    return j.is_discarded() ? std::nullopt : Plan::FromJson(j);
}

void writePlan(const fs::path& record, const Plan& plan) {
    std::ofstream out(record, std::ios::trunc);
    out << plan.ToJson().dump() << '\n';
    if (!out) {
        throw Failure(kExitLocalFile, "cannot write " + record.string());
    }
}

fs::path withSuffix(const fs::path& path, const char* suffix) {
    return fs::path(path.string() + suffix);
}

bool isSha256Hex(const utils::Json& value) {
    if (!value.is_string() || value.get<std::string>().size() != 64) {
        return false;
    }
    const std::string hex = value.get<std::string>();
    return std::all_of(hex.begin(), hex.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// The SHA-256 (hex) `got` is the one the share announced.
bool sameDigest(std::string got, std::string expected) {
    const auto lower = [](std::string& s) {
        std::transform(s.begin(), s.end(), s.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    };
    lower(got);
    lower(expected);
    return got == expected;
}

// A bundle is named as its zip ("holiday.zip"); its folder is named without the ".zip".
std::string bundleFolderName(std::string name) {
    if (name.ends_with(".zip")) {
        name.resize(name.size() - 4);
    }
    return name;
}

// Where an end-to-end share's plaintext goes while it is opened: temporary names under `staging`
// (a file, or a folder for a bundle), removed on every way out unless Keep() is called, so
// nothing unchecked is ever left looking whole.
class Unsealed {
public:
    Unsealed(fs::path staging, bool folder, std::vector<fs::path> paths)
        : staging_(std::move(staging)), paths_(std::move(paths)) {
        std::error_code err;
        fs::remove_all(staging_, err);  // what an earlier failed run of ours left
        if (folder) {
            fs::create_directories(staging_, err);
        }
        if (err) {
            throw Failure(kExitLocalFile,
                          "cannot make " + staging_.string() + ": " + err.message());
        }
    }
    ~Unsealed() {
        closeCurrent();
        if (!kept_) {
            std::error_code ignored;
            fs::remove_all(staging_, ignored);
        }
    }
    Unsealed(const Unsealed&) = delete;
    Unsealed& operator=(const Unsealed&) = delete;

    std::optional<utils::Error> Write(size_t index, std::string_view piece) {
        if (fd_ < 0 || index != current_) {
            closeCurrent();
            const fs::path& path = paths_.at(index);
            std::error_code err;
            fs::create_directories(path.parent_path(), err);
            // O_EXCL: a bundle that names one file twice must not overwrite the first.
            fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd_ < 0) {
                return utils::Error{"cannot write " + path.string() + ": " + std::strerror(errno)};
            }
            current_ = index;
        }
        while (!piece.empty()) {
            const ssize_t n = ::write(fd_, piece.data(), piece.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return utils::Error{"cannot write " + paths_[index].string() + ": " +
                                    std::strerror(errno)};
            }
            piece.remove_prefix(static_cast<size_t>(n));
        }
        return std::nullopt;
    }

    const fs::path& Staging() const { return staging_; }

    // Puts the checked plaintext at `target` (replacing what is there when `force`).
    void Keep(const fs::path& target, bool force) {
        closeCurrent();
        std::error_code err;
        if (force) {
            fs::remove_all(target, err);
        }
        fs::rename(staging_, target, err);
        if (err) {
            throw Failure(kExitLocalFile,
                          "cannot rename " + staging_.string() + ": " + err.message());
        }
        kept_ = true;
    }

private:
    void closeCurrent() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    fs::path staging_;
    std::vector<fs::path> paths_;
    int fd_ = -1;
    size_t current_ = 0;
    bool kept_ = false;
};

// The ciphertext read while the download still writes it, so opening overlaps the transfer: a
// read past what has arrived waits for more, or for the download's end.
class FollowedFile {
public:
    explicit FollowedFile(fs::path path) : path_(std::move(path)) {}
    ~FollowedFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FollowedFile(const FollowedFile&) = delete;
    FollowedFile& operator=(const FollowedFile&) = delete;

    int64_t Read(char* data, size_t size) {
        for (;;) {
            bool ended = false;
            {
                std::scoped_lock lock(mu_);
                if (failed_) {
                    return -1;
                }
                ended = ended_;
            }
            if (fd_ < 0) {
                fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);  // made by the download
            }
            if (fd_ >= 0) {
                const ssize_t n = ::pread(fd_, data, size, at_);
                if (n > 0) {
                    at_ += n;
                    return n;
                }
                if (n < 0 && errno != EINTR) {
                    return -1;
                }
            }
            // Read once more after the end is known: the last bytes may have come meanwhile.
            if (ended) {
                return fd_ >= 0 ? 0 : -1;
            }
            std::unique_lock lock(mu_);
            changed_.wait_for(lock, std::chrono::milliseconds(2),
                              [&] { return ended_ || failed_; });
        }
    }

    // The download is over: whole, or failed (reads then fail at once).
    void End(bool whole) {
        std::scoped_lock lock(mu_);
        (whole ? ended_ : failed_) = true;
        changed_.notify_all();
    }

private:
    const fs::path path_;
    int fd_ = -1;  // the reader's alone
    int64_t at_ = 0;
    std::mutex mu_;  // guards ended_, failed_
    std::condition_variable changed_;
    bool ended_ = false;
    bool failed_ = false;
};

fs::path tempFile(const std::string& stem) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + stem + "-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        throw Failure(kExitLocalFile,
                      "cannot make a temporary file: " + std::string(std::strerror(errno)));
    }
    ::close(fd);
    return pattern;
}

class Getter {
public:
    Getter(HttpClient& http, const GetOptions& opt, std::optional<std::string> password)
        : http_(http), opt_(opt), password_(std::move(password)) {}

    int Run() {
        // A download this command left unfinished is resumed from its record.
        std::optional<Plan> plan;
        fs::path target;
        if (opt_.resume && opt_.output != "-") {
            std::tie(plan, target) = findUnfinished();
            fromRecord_ = plan.has_value();
        }
        if (!plan) {
            // A path given beforehand is checked before the selection, which counts a pickup.
            if (!opt_.output.empty() && opt_.output != "-") {
                refuseExisting(opt_.output);
            }
            utils::Json detail = selectShare();
            if (isText(detail)) {
                return printText(detail["text"].get<std::string>());
            }
            plan = planOf(detail);
            target = targetFor(*plan);
        }
        if (!plan->e2e.is_null()) {
            return runEndToEnd(*plan, target);
        }
        if (opt_.output == "-") {
            return toStdout(*plan);
        }
        refuseExisting(target);
        const fs::path part = download(*plan, target);
        std::error_code err;
        if (opt_.force) {
            fs::remove_all(target, err);
        }
        fs::rename(part, target, err);
        if (err) {
            throw Failure(kExitLocalFile, "cannot rename " + part.string() + ": " + err.message());
        }
        fs::remove(withSuffix(target, kRecordSuffix), err);
        report(*plan, target.string());
        return kExitOk;
    }

private:
    // Fetches the plan's content into TARGET.part, with its record beside it for a re-run.
    fs::path download(Plan& plan, const fs::path& target) {
        fs::path part = withSuffix(target, kPartSuffix);
        writePlan(withSuffix(target, kRecordSuffix), plan);
        try {
            fetch(plan, part);
        } catch (const Failure& failure) {
            if (corrupt_) {
                std::error_code err;
                fs::remove(withSuffix(target, kRecordSuffix), err);
                throw;
            }
            if (failure.code == kExitBadReply || failure.code == kExitNetwork) {
                throw Failure(failure.code, std::string(failure.what()) +
                                                "; what arrived is kept in " + part.string() +
                                                ", run the command again to resume");
            }
            throw;
        }
        return part;
    }

    // The words of an end-to-end share, asked once: --words-stdin, QUILLET_WORDS, the link's k=,
    // else the terminal. Non-ASCII text is used as typed, which is its NFKC form for the letters
    // people type.
    const std::string& words() {
        if (!words_) {
            std::string typed;
            const char* env = std::getenv("QUILLET_WORDS");
            if (opt_.wordsStdin) {
                typed = ReadStdinLine();
            } else if (env != nullptr && *env != '\0') {
                typed = env;
            } else if (!opt_.linkWords.empty()) {
                typed = opt_.linkWords;
            } else {
                typed = PromptWords();
            }
            words_ = e2e::NormalizeWords(typed);
            if (words_->empty()) {
                throw Failure(kExitPassword, "no words given for this end-to-end share");
            }
        }
        return *words_;
    }

    // The parameters a header (hex) spells, refused outside the bounds every sender keeps to,
    // before they cost any memory or time.
    static e2e::Parameters parametersOf(const utils::Json& headerHex) {
        const Failure bad(kExitBadReply,
                          "the share's end-to-end parameters are malformed or out of bounds");
        if (!headerHex.is_string()) {
            throw bad;
        }
        const auto header = utils::HexDecode(headerHex.get<std::string>());
        if (!header) {
            throw bad;
        }
        const auto params = e2e::Parameters::FromHeader(*header);
        if (!params || !e2e::WithinBounds(*params)) {
            throw bad;
        }
        return *params;
    }

    // The keys of the share whose header (hex) this is, derived once.
    const e2e::Keys& keysFor(const std::string& headerHex) {
        if (!keys_ || keysHeader_ != headerHex) {
            params_ = parametersOf(headerHex);
            auto keys = e2e::DeriveKeys(words(), params_);
            if (!keys) {
                throw Failure(kExitFailed, keys.error().message);
            }
            keys_ = *keys;
            keysHeader_ = headerHex;
        }
        return *keys_;
    }

    // The parameters of a 401 that asks for the words; null for any other reply.
    static utils::Json challengeOf(const Reply& reply) {
        if (reply.status != 401) {
            return nullptr;
        }
        const utils::Json j = utils::Json::parse(reply.body, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("detail") ||
            !j["detail"].is_object() || !j["detail"].contains("e2e") ||
            !j["detail"]["e2e"].is_object()) {
            return nullptr;
        }
        return j["detail"]["e2e"];
    }

    // Answers the challenge with the proof of the words; the header must spell the members
    // beside it, and the keys come from the header.
    Reply prove(const utils::Json& challenge, utils::Json body) {
        const e2e::Parameters params = parametersOf(challenge.value("header", utils::Json()));
        const std::string salt = utils::HexEncode(std::string_view(
            reinterpret_cast<const char*>(params.salt.data()), params.salt.size()));
        if (challenge.value("version", utils::Json()) != e2e::kVersion ||
            challenge.value("record_size", utils::Json()) != params.recordSize ||
            challenge.value("ops", utils::Json()) != params.ops ||
            challenge.value("mem_kib", utils::Json()) != params.memKiB ||
            challenge.value("salt", utils::Json()) != salt) {
            throw Failure(kExitBadReply,
                          "the share's end-to-end parameters do not match their header");
        }
        const e2e::Keys& keys = keysFor(challenge["header"].get<std::string>());
        body["proof"] = utils::HexEncode(
            std::string_view(reinterpret_cast<const char*>(keys.auth.data()), keys.auth.size()));
        Reply reply = http_.PostJson("/share/select/", body);
        if (reply.status == 403) {
            throw Failure(kExitPassword,
                          "wrong words: the server refused them (" + MessageOf(reply) + ")");
        }
        if (reply.status == 423) {
            const Failure locked = Refusal(reply);
            throw Failure(locked.code, std::string(locked.what()) +
                                           " (the server says: " + MessageOf(reply) + ")");
        }
        return reply;
    }

    // Opens an end-to-end share: its manifest first, then the ciphertext downloaded into a
    // hidden file beside the outputs, each stream into a temporary name that becomes the
    // output only once every record checked.
    int runEndToEnd(Plan& plan, const fs::path& cipher) {
        const e2e::Keys keys = keysFor(plan.e2e["header"].get<std::string>());
        const auto manifest =
            e2e::OpenManifest(keys, params_, plan.e2e["manifest"].get<std::string>());
        if (!manifest) {
            // Without a fresh proof (a resumed download) the words may simply be wrong.
            throw Failure(
                fromRecord_ ? kExitPassword : kExitBadReply,
                fromRecord_ ? "these words do not open the share"
                            : "the share's manifest failed its check: " + manifest.error().message);
        }
        if (e2e::ContentSize(*manifest) != plan.size) {
            throw Failure(kExitBadReply,
                          "the share's size on the server is not the one its manifest gives");
        }
        const bool toStdout = opt_.output == "-";
        const std::string& kind = manifest->kind;
        if (kind == "bundle" && toStdout) {
            throw Failure(kExitUsage, "an end-to-end bundle is saved as a folder, not to stdout");
        }
        if (kind == "bundle" && opt_.zip) {
            std::fprintf(stderr, "quillet: an end-to-end bundle is saved as a folder, not a zip\n");
        }
        // Where the plaintext ends up, and the temporary names it is written to first: beside
        // the output, so the rename stays on one file system, or a temporary file for what is
        // printed once it checked.
        const bool printed = toStdout || (kind == "text" && opt_.output.empty());
        fs::path target;
        std::unique_ptr<Unsealed> out;
        if (printed) {
            const fs::path temp = tempFile("quillet-open");
            out = std::make_unique<Unsealed>(temp, false, std::vector<fs::path>{temp});
        } else if (kind != "bundle") {
            target = !opt_.output.empty() ? fs::path(opt_.output)
                                          : fs::path(CleanName(manifest->files[0].path));
            refuseExisting(target);
            const fs::path staging = withSuffix(target, kPartSuffix);
            out = std::make_unique<Unsealed>(staging, false, std::vector<fs::path>{staging});
        } else {
            const std::string folder = CleanName(manifest->name.value_or(""), "bundle");
            target = !opt_.output.empty() ? fs::path(opt_.output) : fs::path(folder);
            refuseExisting(target);
            const fs::path staging = withSuffix(target, kPartSuffix);
            out =
                std::make_unique<Unsealed>(staging, true, bundlePaths(*manifest, folder, staging));
        }

        // The records are opened on a thread of their own as the ciphertext arrives; a failed
        // record ends the opening at once, and the download's end decides the rest.
        FollowedFile followed(withSuffix(cipher, kPartSuffix));
        std::optional<utils::Error> failed;
        std::thread opening([&, params = params_] {
            failed = e2e::OpenContent(
                keys, params, *manifest,
                [&](char* data, size_t size) { return followed.Read(data, size); },
                [&](size_t index, std::string_view piece) { return out->Write(index, piece); });
        });
        fs::path part;
        try {
            part = download(plan, cipher);
        } catch (...) {
            followed.End(false);
            opening.join();
            throw;
        }
        followed.End(true);
        opening.join();
        // Opened or not, fetching the same bytes again would change nothing.
        std::error_code ignored;
        fs::remove(part, ignored);
        fs::remove(withSuffix(cipher, kRecordSuffix), ignored);
        if (failed) {
            throw Failure(kExitBadReply, "the share failed its check (" + failed->message +
                                             "): it was changed or cut short, and nothing "
                                             "was saved");
        }

        int64_t size = 0;
        for (const e2e::ManifestFile& file : manifest->files) {
            size += file.size;
        }
        if (printed && kind == "text") {
            return printText(readAll(out->Staging()));
        }
        if (printed) {
            copyToStdout(out->Staging());
            return kExitOk;
        }
        out->Keep(target, opt_.force);
        Plan shown = plan;
        shown.name = kind == "bundle" ? manifest->name.value_or("") : manifest->files[0].path;
        shown.size = size;
        report(shown, target.string());
        return kExitOk;
    }

    // Where each file of a bundle goes under `staging`: its cleaned path, without the folder
    // named for the bundle when every path starts with it.
    static std::vector<fs::path> bundlePaths(const e2e::Manifest& manifest,
                                             const std::string& folder, const fs::path& staging) {
        const std::string top = folder + "/";
        bool allUnderTop = true;
        for (const e2e::ManifestFile& file : manifest.files) {
            allUnderTop = allUnderTop && CleanPath(file.path).starts_with(top);
        }
        std::vector<fs::path> paths;
        for (size_t i = 0; i < manifest.files.size(); ++i) {
            std::string path = CleanPath(manifest.files[i].path);
            if (allUnderTop) {
                path.erase(0, top.size());
            }
            if (path.empty()) {
                path = "file-" + std::to_string(i + 1);
            }
            paths.push_back(staging / path);
        }
        return paths;
    }

    static std::string readAll(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::string text{std::istreambuf_iterator<char>(in), {}};
        if (!in && !in.eof()) {
            throw Failure(kExitLocalFile, "cannot read " + path.string());
        }
        return text;
    }

    static void copyToStdout(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> block(1 << 20);
        while (in) {
            in.read(block.data(), static_cast<std::streamsize>(block.size()));
            const auto n = static_cast<size_t>(in.gcount());
            if (n > 0 && std::fwrite(block.data(), 1, n, stdout) != n) {
                throw Failure(kExitLocalFile, "cannot write to stdout");
            }
        }
        if (std::fflush(stdout) != 0) {
            throw Failure(kExitLocalFile, "cannot write to stdout");
        }
    }

    void refuseExisting(const fs::path& target) const {
        if (fs::exists(fs::symlink_status(target)) && !opt_.force) {
            throw Failure(kExitFileExists,
                          target.string() + " is already there (--force replaces it)");
        }
    }

    utils::Json selectShare() {
        utils::Json body{{"code", opt_.code}};
        if (password_) {
            body["password"] = *password_;
        }
        // The password goes with the selection alone: the links it answers are bound to it.
        Fields headers;
        if (password_) {
            headers.emplace_back("X-Share-Password", *password_);
        }
        Reply reply = http_.PostJson("/share/select/", body, headers);
        if (const utils::Json challenge = challengeOf(reply); !challenge.is_null()) {
            reply = prove(challenge, body);
        }
        utils::Json detail = Detail(reply);
        if (!detail.is_object() || !detail.contains("text") || !detail["text"].is_string() ||
            !detail.contains("name") || !detail["name"].is_string() || !detail.contains("size") ||
            !detail["size"].is_number_integer() || detail["size"].get<int64_t>() < 0) {
            throw Failure(kExitBadReply, "the server's answer to the code is malformed");
        }
        return detail;
    }

    // As the browser tells them apart: a file's text is its download link.
    static bool isText(const utils::Json& detail) {
        return !detail["text"].get<std::string>().starts_with("/share/download") &&
               detail["name"] == "Text";
    }

    int printText(const std::string& text) {
        if (opt_.common.json) {
            std::printf("%s\n",
                        utils::Json{{"code", opt_.code}, {"size", text.size()}, {"text", text}}
                            .dump()
                            .c_str());
            return kExitOk;
        }
        if (!opt_.output.empty() && opt_.output != "-") {
            const fs::path target(opt_.output);
            std::ofstream out(target, std::ios::binary | std::ios::trunc);
            out << text;
            if (!out) {
                throw Failure(kExitLocalFile, "cannot write " + target.string());
            }
            return kExitOk;
        }
        std::fwrite(text.data(), 1, text.size(), stdout);
        if (::isatty(STDOUT_FILENO) == 1 && !text.ends_with('\n')) {
            std::fputc('\n', stdout);
        }
        return kExitOk;
    }

    Plan planOf(const utils::Json& detail) const {
        Plan plan{.server = http_.Server(),
                  .code = opt_.code,
                  .kind = "file",
                  .name = detail["name"].get<std::string>(),
                  .size = detail["size"].get<int64_t>(),
                  .link = detail["text"].get<std::string>()};
        if (detail.contains("file_hash")) {
            if (!isSha256Hex(detail["file_hash"])) {
                throw Failure(kExitBadReply, "the server's digest of the file is malformed");
            }
            plan.sha256 = detail["file_hash"].get<std::string>();
        }
        if (detail.contains("e2e")) {
            // One ciphertext file, whatever it holds; what it is, only the manifest says.
            const utils::Json& e2e = detail["e2e"];
            if (!e2e.is_object() || !e2e.contains("header") || !e2e["header"].is_string() ||
                !e2e.contains("manifest") || !e2e["manifest"].is_string() ||
                (keys_ && e2e["header"] != keysHeader_)) {
                throw Failure(kExitBadReply, "the server's end-to-end answer is malformed");
            }
            plan.e2e = {{"header", e2e["header"]}, {"manifest", e2e["manifest"]}};
        } else if (detail.contains("files") && detail["files"].is_array() && !opt_.zip) {
            plan.kind = "folder";
            for (const auto& file : detail["files"]) {
                if (!file.is_object() || !file.contains("path") || !file["path"].is_string() ||
                    !file.contains("size") || !file["size"].is_number_integer() ||
                    !file.contains("text") || !file["text"].is_string()) {
                    throw Failure(kExitBadReply,
                                  "the server's list of the bundle's files is "
                                  "malformed");
                }
                plan.files.push_back(file);
            }
        }
        if (!plan.link.starts_with("/")) {
            throw Failure(kExitBadReply, "the server's download link is not one of its own");
        }
        return plan;
    }

    fs::path targetFor(const Plan& plan) const {
        if (!plan.e2e.is_null()) {
            return ".quillet-" + CleanName(plan.code, "share") + ".e2e";  // the ciphertext
        }
        if (!opt_.output.empty()) {
            return opt_.output;
        }
        return plan.kind == "folder" ? CleanName(bundleFolderName(plan.name), "bundle")
                                     : CleanName(plan.name, "download");
    }

    // The record of an unfinished download of this share: at -o's path, or among the records
    // in the current folder.
    std::pair<std::optional<Plan>, fs::path> findUnfinished() const {
        const auto fits = [&](const std::optional<Plan>& plan) {
            return plan && plan->server == http_.Server() && plan->code == opt_.code &&
                   (plan->kind == "folder") == (!opt_.zip && !plan->files.empty());
        };
        if (!opt_.output.empty()) {
            auto plan = readPlan(withSuffix(opt_.output, kRecordSuffix));
            return {fits(plan) ? plan : std::nullopt, opt_.output};
        }
        std::error_code err;
        for (const auto& entry : fs::directory_iterator(".", err)) {
            const std::string name = entry.path().filename().string();
            if (name.size() > std::strlen(kRecordSuffix) && name.ends_with(kRecordSuffix)) {
                auto plan = readPlan(entry.path());
                if (fits(plan)) {
                    return {plan, name.substr(0, name.size() - std::strlen(kRecordSuffix))};
                }
            }
        }
        return {std::nullopt, {}};
    }

    void fetch(Plan& plan, const fs::path& part) {
        if (plan.kind == "file") {
            Progress progress("receiving", plan.size, !opt_.common.quiet);
            fetchWithFreshLink(
                plan, [&](const Plan& p) { fetchFile(p.link, part, p.size, progress, p.sha256); });
            progress.Advance(plan.size);
            progress.Finish();
            return;
        }
        int64_t total = 0;
        for (const auto& file : plan.files) {
            total += file["size"].get<int64_t>();
        }
        Progress progress("receiving", total, !opt_.common.quiet);
        std::error_code err;
        fs::create_directories(part, err);
        if (err) {
            throw Failure(kExitLocalFile, "cannot make " + part.string() + ": " + err.message());
        }
        // A folder sent whole comes as "folder/…" paths: they go into the folder made for the
        // bundle, not into another one inside it.
        const std::string top = CleanName(bundleFolderName(plan.name), "bundle") + "/";
        bool allUnderTop = true;
        for (const auto& file : plan.files) {
            allUnderTop =
                allUnderTop && CleanPath(file["path"].get<std::string>()).starts_with(top);
        }
        for (size_t i = 0; i < plan.files.size(); ++i) {
            std::string path = CleanPath(plan.files[i]["path"].get<std::string>());
            if (allUnderTop) {
                path.erase(0, top.size());
            }
            if (path.empty()) {
                path = "file-" + std::to_string(i + 1);
            }
            const fs::path dest = part / path;
            fs::create_directories(dest.parent_path(), err);
            const int64_t size = plan.files[i]["size"].get<int64_t>();
            if (fs::is_regular_file(dest, err) &&
                static_cast<int64_t>(fs::file_size(dest, err)) == size) {
                progress.Advance(size);  // fetched whole by an earlier run
                continue;
            }
            fetchWithFreshLink(plan, [&](const Plan& p) {
                const fs::path destPart = withSuffix(dest, kPartSuffix);
                fetchFile(p.files[i]["text"].get<std::string>(), destPart, size, progress);
                fs::rename(destPart, dest, err);
            });
            progress.Advance(size);
        }
        progress.Finish();
    }

    // Runs `step` with the plan's links; links that have expired since an earlier run are
    // fetched anew by selecting the share once more.
    template <typename Step>
    void fetchWithFreshLink(Plan& plan, Step step) {
        try {
            step(plan);
        } catch (const Failure& failure) {
            if (failure.code != kExitNotFound || !fromRecord_) {
                throw;
            }
            const Plan fresh = planOf(selectShare());
            if (fresh.size != plan.size || fresh.kind != plan.kind) {
                throw Failure(kExitBadReply, "the share changed since the download began");
            }
            plan.link = fresh.link;
            plan.files = fresh.files;
            step(plan);
        }
    }

    // Fetches `size` bytes from `link` into `part`, from where an earlier run stopped, and checks
    // them against `sha256` when it is given.
    void fetchFile(const std::string& link, const fs::path& part, int64_t size, Progress& progress,
                   const std::string& sha256 = {}) {
        const int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            throw Failure(kExitLocalFile,
                          "cannot write " + part.string() + ": " + std::strerror(errno));
        }
        struct stat st {};
        ::fstat(fd, &st);
        int64_t offset = opt_.resume ? st.st_size : 0;
        if (offset > size) {
            offset = 0;  // not a start of this file: begin again
        }
        if (::ftruncate(fd, offset) != 0 || ::lseek(fd, offset, SEEK_SET) != offset) {
            ::close(fd);
            throw Failure(kExitLocalFile,
                          "cannot write " + part.string() + ": " + std::strerror(errno));
        }
        // What an earlier run fetched goes into the digest first.
        std::optional<BackgroundDigest> digest;
        if (!sha256.empty()) {
            digest.emplace();
            if (!hashPrefix(fd, offset, *digest)) {
                ::close(fd);
                throw Failure(kExitLocalFile,
                              "cannot read " + part.string() + ": " + std::strerror(errno));
            }
        }
        // In a folder the progress line also counts the earlier files; a resumed part counts
        // as done.
        Progress* shown = &progress;
        progress.Advance(offset);
        int64_t written = 0;
        Reply reply;
        try {
            reply = offset == size && size > 0
                        ? Reply{.status = 416}
                        : http_.Download(link, {}, fd, offset, shown, written,
                                         digest ? &*digest : nullptr);
        } catch (...) {
            progress.Advance(-offset);
            ::close(fd);
            throw;
        }
        progress.Advance(-offset);
        ::fstat(fd, &st);
        ::close(fd);
        const bool whole = reply.status == 416 && offset == size;  // all of it was there already
        if (!whole && reply.status != 200 && reply.status != 206) {
            throw Refusal(reply);
        }
        if (st.st_size != size) {
            throw Failure(kExitBadReply, fmt::format("the server sent {} bytes of a file of {}",
                                                     static_cast<int64_t>(st.st_size), size));
        }
        if (digest && !sameDigest(digest->HexDigest(), sha256)) {
            // Resuming bytes that are wrong cannot make them right: the next run starts over.
            std::error_code err;
            fs::remove(part, err);
            corrupt_ = true;
            throw Failure(kExitBadReply,
                          "the file's SHA-256 is not the one the server gave for the share: the "
                          "download is removed, run the command again to fetch it anew");
        }
    }

    // Feeds the first `length` bytes of `fd` to `digest`.
    static bool hashPrefix(int fd, int64_t length, BackgroundDigest& digest) {
        constexpr int64_t kBlock = 1 << 20;
        std::vector<char> block(kBlock);
        for (int64_t at = 0; at < length;) {
            const auto want = static_cast<size_t>(std::min(length - at, kBlock));
            const ssize_t n = ::pread(fd, block.data(), want, at);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            digest.Update(block.data(), static_cast<size_t>(n));
            at += n;
        }
        return true;
    }

    int toStdout(const Plan& plan) {
        if (plan.kind == "folder") {
            throw Failure(kExitUsage, "a bundle goes to stdout only as a zip: add --zip");
        }
        Progress progress("receiving", plan.size, !opt_.common.quiet);
        int64_t written = 0;
        BackgroundDigest digest;
        const Reply reply = http_.Download(plan.link, {}, STDOUT_FILENO, 0, &progress, written,
                                           plan.sha256.empty() ? nullptr : &digest);
        progress.Finish();
        if (reply.status != 200) {
            throw Refusal(reply);
        }
        if (written != plan.size) {
            throw Failure(kExitBadReply, fmt::format("the server sent {} bytes of a file of {}",
                                                     written, plan.size));
        }
        if (!plan.sha256.empty() && !sameDigest(digest.HexDigest(), plan.sha256)) {
            throw Failure(kExitBadReply,
                          "the file's SHA-256 is not the one the server gave for the share");
        }
        return kExitOk;
    }

    void report(const Plan& plan, const std::string& path) const {
        if (opt_.common.quiet) {
            return;
        }
        if (opt_.common.json) {
            std::printf(
                "%s\n",
                utils::Json{
                    {"code", plan.code}, {"name", plan.name}, {"path", path}, {"size", plan.size}}
                    .dump()
                    .c_str());
            return;
        }
        std::printf("saved %s\n", path.c_str());
    }

    HttpClient& http_;
    const GetOptions& opt_;
    std::optional<std::string> password_;
    bool fromRecord_ = false;  // the links come from an earlier run's record
    std::optional<std::string> words_;
    std::optional<e2e::Keys> keys_;
    std::string keysHeader_;  // the header (hex) keys_ were derived for
    e2e::Parameters params_;
    bool corrupt_ = false;  // the download's digest was wrong, and it is removed
};

}  // namespace

int Get(const std::vector<std::string>& argv) {
    GetOptions opt;
    Args args(argv);
    while (!args.Done()) {
        const std::string arg = args.Take();
        if (arg == "--help" || arg == "-h") {
            std::fputs(kGetHelp, stdout);
            return kExitOk;
        }
        if (TakeCommon(arg, args, opt.common)) {
            continue;
        }
        if (arg == "-o" || arg == "--output") {
            opt.output = args.Value(arg);
        } else if (arg == "--zip") {
            opt.zip = true;
        } else if (arg == "--force") {
            opt.force = true;
        } else if (arg == "--continue") {
            opt.resume = true;
        } else if (arg == "--no-continue") {
            opt.resume = false;
        } else if (arg == "--words-stdin") {
            opt.wordsStdin = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw Failure(kExitUsage, "unknown option " + arg + " (see quillet get --help)");
        } else if (opt.code.empty()) {
            opt.code = arg;
            if (auto link = ParseLink(arg)) {
                opt.code = link->code;
                opt.linkWords = link->words;
            }
        } else {
            throw Failure(kExitUsage, "one code at a time");
        }
    }
    if (opt.code.empty()) {
        if (const char* env = std::getenv("QUILLET_CODE"); env != nullptr && *env != '\0') {
            opt.code = env;
        } else {
            opt.code = promptCode();
        }
    }
    if (opt.wordsStdin && opt.common.passwordStdin) {
        throw Failure(kExitUsage, "stdin carries either the password or the words, not both");
    }
    const std::optional<std::string> password = ReadPassword(opt.common);
    HttpClient http(ConnectionOf(opt.common));
    return Getter(http, opt, password).Run();
}

}  // namespace cli
