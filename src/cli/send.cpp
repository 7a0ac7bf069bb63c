/*
 * Sends a text, stdin, files or folders to the server as one share and prints how to pick it up.
 * Send parses the options, rejects combinations that need stdin twice, and collects the files; it
 * then chooses by size between Sender's single form and its chunk sessions. With --e2e,
 * sendEndToEnd first seals everything into one temporary ciphertext and sends that through a
 * Sender of its own. Each route ends in printShare. Errors are thrown as Failure, and temporary
 * files are removed by the destructors of their owners.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <set>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/end_to_end.hpp"
#include "cli/failure.hpp"
#include "cli/history.hpp"
#include "cli/http_client.hpp"
#include "cli/names.hpp"
#include "cli/options.hpp"
#include "cli/progress.hpp"
#include "cli/qr.hpp"
#include "cli/replies.hpp"
#include "e2e/share.hpp"
#include "e2e/words.hpp"
#include "utils/content_types.hpp"
#include "utils/messages.hpp"
#include "utils/sha256.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;

constexpr char kSendHelp[] = R"(usage: quillet send [options] PATH...
       quillet send [options] -              (stdin as a file, named with --name)
       quillet send [options] --text TEXT    (--text - reads the text from stdin)

Shares a text, a file, or several files and folders as one bundle, and prints its
pickup code and link (and a QR code of the link when stdout is a terminal). Files
larger than 5 MiB go in chunks; after an interrupt, run the same command again and
only the missing chunks are sent.

  --expire WHEN        1d, 12h, 30m, 3x (three pickups) or forever (default 1d)
  --name NAME          the file's name for stdin, or the bundle's name
  --text TEXT          share TEXT instead of files
  --password-stdin     protect the share with the first line of stdin
                       (or set QUILLET_PASSWORD); never on the command line
  --e2e                encrypt end to end: four random words, shown here and
                       never sent to the server, open the share
  --words-stdin        with --e2e, your own passphrase from the first line of
                       stdin instead of the random words (ASCII only)
  --json               print one JSON object: code, expires_at, name, size, url
                       (and manage_token, when the server hands one out; words
                       and url_with_words with --e2e)
  -q, --quiet          print only the code (and the random words with --e2e)
  --server URL         the server (else QUILLET_SERVER, else ~/.config/quillet/server)
  --cacert FILE        trust this CA bundle for TLS (verification is always on)
  --limit-rate RATE    at most RATE bytes a second, such as 500K or 10M
)";

// `text` is optional so that an empty text can be told from no --text at all.
struct SendOptions {
    Common common;
    bool e2e = false;
    bool wordsStdin = false;
    std::optional<std::string> text;
    std::string name;
    Expiry expiry;
    std::vector<std::string> paths;
};

// A file to send and the name (or a bundle's path) it goes under.
struct LocalFile {
    fs::path path;
    std::string sentName;
    // Taken once when the file is collected; chunk counts and part lengths rest on it, not on the
    // file's later size.
    int64_t size = 0;
};

// Stdin copied to a file, so it can be hashed, chunked and resent; removed at the end.
struct SpooledStdin {
    // Empty until the file exists, which tells the destructor that there is nothing to remove.
    fs::path path;
    ~SpooledStdin() {
        if (!path.empty()) {
            // The error code form does not throw, which matters while a Failure unwinds the stack.
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    }
};

// Copies stdin in blocks of up to 64 KiB until read reports the end with 0. The file belongs to
// `spool`, so the returned path is good only while `spool` lives.
fs::path spoolStdin(SpooledStdin& spool) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quillet-stdin-XXXXXX";
    // mkstemp creates the file and writes the chosen name over the X's, hence the writable buffer.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        throw Failure(kExitLocalFile, std::string("cannot spool stdin: ") + std::strerror(errno));
    }
    // Set before the first read, so a failure further down still removes the file.
    spool.path = pattern;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(fd);
            throw Failure(kExitLocalFile,
                          std::string("cannot read stdin: ") + std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
        // Anything less than the whole block ends the run, so a truncated spool is not sent.
        if (::write(fd, buffer, static_cast<size_t>(n)) != n) {
            ::close(fd);
            throw Failure(kExitLocalFile,
                          std::string("cannot spool stdin: ") + std::strerror(errno));
        }
    }
    ::close(fd);
    return spool.path;
}

int64_t sizeOf(const fs::path& path) {
    std::error_code err;
    const auto size = fs::file_size(path, err);
    if (err) {
        throw Failure(kExitLocalFile, "cannot read " + path.string() + ": " + err.message());
    }
    return static_cast<int64_t>(size);
}

// The files the paths name: a folder's files under "folder/relative/path", in name order.
std::vector<LocalFile> collectFiles(const SendOptions& opt, SpooledStdin& spool, bool& bundle) {
    std::vector<LocalFile> files;
    // A bundle is several paths or any folder, even one that holds a single file.
    bundle = opt.paths.size() > 1;
    for (const std::string& arg : opt.paths) {
        if (arg == "-") {
            const fs::path path = spoolStdin(spool);
            files.push_back({path, opt.name.empty() ? "stdin" : opt.name, sizeOf(path)});
            continue;
        }
        const fs::path path(arg);
        std::error_code err;
        if (fs::is_directory(path, err)) {
            bundle = true;
            const std::string top =
                CleanName(fs::absolute(path).lexically_normal().filename().string(), "folder");
            // Sorted on its own before joining the rest: paths keep the command line's order,
            // while a folder's files no longer depend on how the file system lists them. resumeKey
            // and the kept prefixes go by position, so a re-run must see the same order.
            std::vector<LocalFile> inside;
            // increment reports through `err` instead of throwing; the loop stops on it and the
            // check below turns it into a Failure, so a half-read folder is not sent. Links to
            // folders are not entered, as that is the iterator's default.
            for (auto it = fs::recursive_directory_iterator(path, err);
                 !err && it != fs::recursive_directory_iterator(); it.increment(err)) {
                // Folders, sockets and pipes are passed over, so an empty folder leaves no trace
                // in the share.
                if (it->is_regular_file()) {
                    inside.push_back({it->path(),
                                      top + "/" + fs::relative(it->path(), path).generic_string(),
                                      sizeOf(it->path())});
                }
            }
            if (err) {
                throw Failure(kExitLocalFile, "cannot read " + arg + ": " + err.message());
            }
            std::sort(inside.begin(), inside.end(), [](const LocalFile& a, const LocalFile& b) {
                return a.sentName < b.sentName;
            });
            std::move(inside.begin(), inside.end(), std::back_inserter(files));
        } else if (fs::is_regular_file(path, err)) {
            std::string name = path.filename().string();
            // --name renames a single file; with several paths it names the bundle instead, and
            // the files keep their own names.
            if (opt.paths.size() == 1 && !opt.name.empty()) {
                name = opt.name;
            }
            files.push_back({path, name, sizeOf(path)});
        } else {
            throw Failure(kExitLocalFile, "no such file or folder: " + arg);
        }
    }
    // Only folders can lead here: any other path adds a file or throws above.
    if (files.empty()) {
        throw Failure(kExitLocalFile, "nothing to send: the folders hold no files");
    }
    return files;
}

// Digest of the whole file, read in blocks of up to 1 MiB so that memory use does not follow the
// file's size. If it throws, the destructor of `progress` ends the line.
std::string hashFile(const LocalFile& file, bool showProgress) {
    const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw Failure(kExitLocalFile,
                      "cannot read " + file.path.string() + ": " + std::strerror(errno));
    }
    Progress progress("hashing", file.size, showProgress);
    utils::Sha256 sha;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(fd);
            throw Failure(kExitLocalFile,
                          "cannot read " + file.path.string() + ": " + std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
        sha.Update(buffer.data(), static_cast<size_t>(n));
        progress.Advance(n);
        progress.Show(0);
    }
    ::close(fd);
    progress.Finish();
    return sha.HexDigest();
}

// Carries one share's requests: the same expiry, password and end-to-end data go with whichever
// route is called. The Share methods return the reply's `detail` or throw. SealedAs must come
// before them, because it sets the chunk size and the extra field they use.
class Sender {
public:
    Sender(HttpClient& http, const SendOptions& opt, std::optional<std::string> password)
        : http_(http), opt_(opt), password_(std::move(password)) {}

    // Sends `sealed` as the ciphertext of an end-to-end share: its digest is known from sealing,
    // its chunks hold whole records, and `e2e` goes with the request that makes the share.
    void SealedAs(const LocalFile& sealed, const std::string& sha256, utils::Json e2e) {
        hashes_[&sealed] = sha256;
        e2e_ = std::move(e2e);
    }

    utils::Json ShareText(const std::string& text) {
        Fields fields = expiryFields();
        fields.emplace_back("text", text);
        return Detail(http_.PostForm("/share/text/", fields));
    }

    // Every file in one multipart form: one file as a share of its own, several as a bundle.
    utils::Json ShareInOneForm(const std::vector<LocalFile>& files, bool bundle) {
        Fields fields = expiryFields();
        // A single file's --name is already its sentName, so only a bundle sends it as a field.
        if (bundle && !opt_.name.empty()) {
            fields.emplace_back("bundle_name", opt_.name);
        }
        std::vector<FilePart> parts;
        int64_t total = 0;
        for (const LocalFile& file : files) {
            parts.push_back({.field = "file",
                             .filename = file.sentName,
                             .path = file.path,
                             .offset = 0,
                             .length = file.size});
            total += file.size;
        }
        Progress progress("sending", total, !opt_.common.quiet);
        // The client gets the progress line to show bytes in flight; they count as done only after
        // Detail has accepted the reply, since a refusal throws before Advance.
        auto detail = Detail(http_.PostMultipart("/share/file/", fields, parts, &progress));
        progress.Advance(total);
        progress.Finish();
        return detail;
    }

    // One file through a chunk session, completed as a share of its own.
    utils::Json ShareInChunks(const LocalFile& file) {
        Session session = openSession(file);
        Progress progress("sending", file.size, !opt_.common.quiet);
        // Two rounds at most. If the server says chunks are missing, the session is opened anew
        // and the gaps are sent; the second answer is final, so a server that keeps reporting gaps
        // ends in a Failure.
        for (int attempt = 0;; ++attempt) {
            sendMissing(session, progress);
            utils::Json body{{"expire_style", opt_.expiry.style},
                             {"expire_value", opt_.expiry.value}};
            addPassword(body);
            if (e2e_) {
                body["e2e"] = *e2e_;
            }
            const Reply reply = http_.PostJson("/chunk/upload/complete/" + session.uploadId, body);
            if (attempt == 0 && incomplete(reply)) {
                session = openSession(file);  // asks which chunks the server holds now
                continue;
            }
            progress.Finish();
            return Detail(reply);
        }
    }

    // Every file through a chunk session of its own, then one request makes the bundle.
    utils::Json ShareBundleInChunks(const std::vector<LocalFile>& files) {
        std::vector<Session> sessions;
        int64_t total = 0;
        for (const LocalFile& file : files) {
            // All sessions are open before the first chunk goes, so a file the server refuses
            // stops the bundle before any content is sent.
            sessions.push_back(openSession(file));
            total += file.size;
        }
        Progress progress("sending", total, !opt_.common.quiet);
        for (int attempt = 0;; ++attempt) {
            // Built again each round, since a reopened session may carry another upload id. The
            // chunks of all files must be in before the bundle request.
            utils::Json list = utils::Json::array();
            for (Session& session : sessions) {
                sendMissing(session, progress);
                list.push_back({{"path", session.file->sentName}, {"upload_id", session.uploadId}});
            }
            utils::Json body{{"expire_style", opt_.expiry.style},
                             {"expire_value", opt_.expiry.value},
                             {"files", list}};
            if (!opt_.name.empty()) {
                body["bundle_name"] = opt_.name;
            }
            addPassword(body);
            const Reply reply = http_.PostJson("/share/bundle/", body);
            // A 404 without a quillet message is taken to mean that the server does not know this
            // route; one with a message goes on to Detail and gets the usual text.
            if (reply.status == 404 && MessageOf(reply).empty()) {
                throw Failure(kExitRefused,
                              "this server takes files over 5 MiB only one at a time, not in a "
                              "bundle: send them separately");
            }
            if (attempt == 0 && incomplete(reply)) {
                // The sessions were added in the order of `files`, so the index pairs them. The
                // digests come from hashes_, so no file is hashed again.
                for (size_t i = 0; i < files.size(); ++i) {
                    sessions[i] = openSession(files[i]);
                }
                continue;
            }
            progress.Finish();
            return Detail(reply);
        }
    }

private:
    // One file's upload as the server sees it. `chunkSize` ends up as the server's answer, which
    // need not be the size asked for, and `stored` holds the indexes of chunks that need no
    // sending. `file` is borrowed from the caller.
    struct Session {
        const LocalFile* file = nullptr;
        std::string uploadId;
        int64_t chunkSize = kChunkSize;
        int64_t totalChunks = 0;
        std::set<int64_t> stored;
        std::string hash;
    };

    // Form fields common to the text and one-form routes. Values travel as text here, so the e2e
    // object is dumped to a JSON string; password and e2e are left out when unset.
    Fields expiryFields() const {
        Fields fields{{"expire_value", std::to_string(opt_.expiry.value)},
                      {"expire_style", opt_.expiry.style}};
        if (password_) {
            fields.emplace_back("password", *password_);
        }
        if (e2e_) {
            fields.emplace_back("e2e", e2e_->dump());
        }
        return fields;
    }

    void addPassword(utils::Json& body) const {
        if (password_) {
            body["password"] = *password_;
        }
    }

    // The marker is looked for anywhere in the message, so text around it does not matter.
    static bool incomplete(const Reply& reply) {
        return reply.status != 200 &&
               MessageOf(reply).find(utils::msg::kChunksIncomplete) != std::string::npos;
    }

    // Opens the file's session, or finds the one an earlier run opened (the server knows it by
    // the file's name, size and digest) with the chunks it already holds.
    Session openSession(const LocalFile& file) {
        Session session{.file = &file};
        const auto known = hashes_.find(&file);
        // Hashing reads the whole file, so it happens once: a reopened session and a sealed file
        // both find their digest in the map.
        session.hash = known != hashes_.end() ? known->second : hashFile(file, !opt_.common.quiet);
        hashes_[&file] = session.hash;
        // A sealed share's chunks hold whole records, so the same chunk is the same bytes.
        const int64_t chunkSize = e2e_ ? e2e::kChunkBytes : kChunkSize;
        const utils::Json detail = Detail(
            http_.PostJson("/chunk/upload/init/", {{"chunk_size", chunkSize},
                                                   {"file_hash", session.hash},
                                                   {"file_name", CleanName(file.sentName, "file")},
                                                   {"file_size", file.size}}));
        try {
            // A missing field or a wrong type throws a JSON exception, which the handler below
            // turns into a bad-reply Failure.
            session.uploadId = detail.at("upload_id").get<std::string>();
            session.chunkSize = detail.at("chunk_size").get<int64_t>();
            session.totalChunks = detail.at("total_chunks").get<int64_t>();
            if (detail.contains("uploaded_chunks") && detail["uploaded_chunks"].is_array()) {
                for (const auto& index : detail["uploaded_chunks"]) {
                    session.stored.insert(index.get<int64_t>());
                }
            }
        } catch (const utils::Json::exception&) {
            throw Failure(kExitBadReply, "the server's answer to opening an upload is malformed");
        }
        // The count must be the file size divided by the chunk size, rounded up: 11 bytes in
        // chunks of 5 need (11 + 5 - 1) / 5 = 3. The chunk size is tested first because it is the
        // divisor. A wrong count would leave out the file's end or ask for chunks beyond it.
        if (session.chunkSize <= 0 || session.totalChunks < 0 ||
            session.totalChunks != (file.size + session.chunkSize - 1) / session.chunkSize) {
            throw Failure(kExitBadReply, "the server's upload session does not fit the file");
        }
        if (!session.stored.empty() && !opt_.common.quiet) {
            std::fprintf(stderr, "resuming %s: %zu of %lld chunks already on the server\n",
                         file.sentName.c_str(), session.stored.size(),
                         static_cast<long long>(session.totalChunks));
        }
        return session;
    }

    // Walks the chunks in order and posts those not in `stored`. As each accepted chunk is added
    // there, a second call on the same session sends nothing twice.
    void sendMissing(Session& session, Progress& progress) {
        const std::string target = "/chunk/upload/chunk/" + session.uploadId + "/";
        for (int64_t i = 0; i < session.totalChunks; ++i) {
            const int64_t offset = i * session.chunkSize;
            // The last chunk may be short: 11 bytes in chunks of 5 go as offsets 0, 5 and 10 with
            // lengths 5, 5 and 1.
            const int64_t length = std::min(session.chunkSize, session.file->size - offset);
            if (session.stored.contains(i)) {
                // A chunk already on the server counts towards the progress once; after a session
                // is reopened it turns up in `stored` again, and the set keeps it from being added
                // twice.
                if (counted_.insert({session.uploadId, i}).second) {
                    progress.Advance(length);
                }
                continue;
            }
            Detail(http_.PostMultipart(target + std::to_string(i), {},
                                       {{.field = "chunk",
                                         .filename = "blob",
                                         .path = session.file->path,
                                         .offset = offset,
                                         .length = length}},
                                       &progress));
            // Reached only when Detail accepted the reply, so a refused chunk is not marked as
            // stored.
            session.stored.insert(i);
            counted_.insert({session.uploadId, i});
            progress.Advance(length);
        }
    }

    // References, not copies: the client and the options must outlive the Sender.
    HttpClient& http_;
    const SendOptions& opt_;
    std::optional<std::string> password_;
    // Digest by the address of the caller's LocalFile, so a file list must not grow or be copied
    // while a Sender works through it.
    std::map<const LocalFile*, std::string> hashes_;
    std::optional<utils::Json> e2e_;  // the end-to-end share's header, verifier and manifest
    std::set<std::pair<std::string, int64_t>> counted_;  // chunks the progress line counts
};

// Reckoned in UTC from this machine's clock when the result is printed, so it can differ a little
// from the server's own moment. With 12h at 08:30:00Z it gives 20:30:00Z on the same day.
std::string expiresAt(const Expiry& expiry) {
    std::chrono::seconds span{0};
    if (expiry.style == "day") {
        span = std::chrono::hours(24 * expiry.value);
    } else if (expiry.style == "hour") {
        span = std::chrono::hours(expiry.value);
    } else if (expiry.style == "minute") {
        span = std::chrono::minutes(expiry.value);
    } else {
        return {};  // by count, or never
    }
    // Cut to whole seconds first, or %S would print a fraction.
    const auto at =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + span;
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", at);
}

// `words` are the drawn words of an end-to-end share, shown with it; empty otherwise.
void printShare(const SendOptions& opt, const std::string& server, const utils::Json& detail,
                const std::string& name, int64_t size, const std::string& words = {}) {
    // Each output below needs the code, so a reply without it is a bad reply even though the
    // server accepted the share.
    if (!detail.is_object() || !detail.contains("code") || !detail["code"].is_string()) {
        throw Failure(kExitBadReply, "the server's reply holds no pickup code");
    }
    const std::string code = detail["code"].get<std::string>();
    const std::string url = server + "/#/?code=" + code;
    // The token that manages the share (status, pickups, expiry, revoking), on servers that hand
    // one out; it is shown this once, and kept in the history for quillet status and the rest.
    const std::string manageToken =
        detail.contains("manage_token") && detail["manage_token"].is_string()
            ? detail["manage_token"].get<std::string>()
            : std::string();
    // Kept before anything is printed, when the server hands out a token. The share exists by now,
    // so a history that cannot be written is only a warning.
    if (!manageToken.empty() &&
        !Remember({.code = code,
                   .manageToken = manageToken,
                   .server = server,
                   .name = name,
                   .sentAt = fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                                         std::chrono::floor<std::chrono::seconds>(
                                             std::chrono::system_clock::now()))})) {
        std::fprintf(stderr,
                     "quillet: the share's management token could not be kept in the "
                     "history; it is shown here once\n");
    }
    if (opt.common.quiet) {
        std::printf("%s\n", code.c_str());
        if (!words.empty()) {
            std::printf("%s\n", words.c_str());  // the code alone opens nothing
        }
        return;
    }
    // Without words both links are the same, which lets the QR code below use this one in either
    // case.
    const std::string urlWithWords = words.empty() ? url : LinkWithWords(server, code, words);
    const std::string expires = expiresAt(opt.expiry);
    if (opt.common.json) {
        // An empty name or expiry becomes null, so those keys are present in each object; the
        // token and the words are added only when there are any.
        utils::Json out{
            {"code", code},
            {"url", url},
            {"size", size},
            {"name", name.empty() ? utils::Json(nullptr) : utils::Json(name)},
            {"expires_at", expires.empty() ? utils::Json(nullptr) : utils::Json(expires)}};
        if (!manageToken.empty()) {
            out["manage_token"] = manageToken;
        }
        if (!words.empty()) {
            out["words"] = words;
            out["url_with_words"] = urlWithWords;
        }
        std::printf("%s\n", out.dump().c_str());
        return;
    }
    std::printf("code: %s\nlink: %s\n", code.c_str(), url.c_str());
    if (!words.empty()) {
        std::printf("words: %s\nlink with words: %s\n", words.c_str(), urlWithWords.c_str());
    }
    if (!expires.empty()) {
        std::printf("expires: %s\n", expires.c_str());
    } else if (opt.expiry.style == "count") {
        std::printf("expires: after %lld pickups\n", static_cast<long long>(opt.expiry.value));
    }
    if (!manageToken.empty()) {
        std::printf("manage token: %s\n", manageToken.c_str());
    }
    // Only for a terminal, so piped output stays plain lines of text.
    if (::isatty(STDOUT_FILENO) == 1) {
        std::printf("\n%s", QrBlocks(urlWithWords).c_str());
    }
}

// The ciphertext of a share being sent end to end, named by the share's resume key: a run killed
// before it could remove it leaves one file, which the next run of the command replaces.
struct SealedFile {
    fs::path path;
    ~SealedFile() {
        if (!path.empty()) {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    }
};

// An empty TMPDIR counts as unset.
fs::path tempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// What the same command sends again: the server, the options that shape the share, and each
// file by its place and time of change (stdin, spooled anew each run, by its content).
std::string resumeKey(const SendOptions& opt, const std::string& server,
                      const std::optional<std::string>& text, const std::vector<LocalFile>& files,
                      const fs::path& spooled) {
    // The key is a digest of this JSON, so what goes in here decides when a re-run is the same
    // send: another expiry, name or server gives a new key and with it new state.
    utils::Json inputs{
        {"server", server}, {"name", opt.name}, {"expire", {opt.expiry.value, opt.expiry.style}}};
    if (text) {
        inputs["text"] = utils::SHA256(*text);
    }
    utils::Json list = utils::Json::array();
    for (const LocalFile& file : files) {
        utils::Json entry{{"name", file.sentName}, {"size", file.size}};
        // The spool file has a random name and a new time on each run, so neither could match; its
        // content can.
        if (file.path == spooled) {
            entry["sha256"] = hashFile(file, false);
        } else {
            std::error_code err;
            entry["path"] = fs::absolute(file.path, err).string();
            // A changed file normally has a new time, which gives another key, so state kept for
            // the old content is not picked up.
            entry["mtime"] = fs::last_write_time(file.path, err).time_since_epoch().count();
        }
        list.push_back(std::move(entry));
    }
    inputs["files"] = std::move(list);
    // The shortened digest serves both as the key of the kept state and as part of the ciphertext
    // file's name.
    return utils::SHA256(inputs.dump()).substr(0, 32);
}

// The name a bundle's manifest carries: --name, else the one folder every file is in.
std::string bundleName(const SendOptions& opt, const std::vector<LocalFile>& files) {
    if (!opt.name.empty()) {
        return opt.name;
    }
    // "photos/a.jpg" and "photos/b/c.jpg" give "photos". A name without a slash becomes `top`
    // whole, then fails the test for a following slash, and the bundle stays unnamed. `files` must
    // not be empty.
    std::string top = files.front().sentName.substr(0, files.front().sentName.find('/'));
    for (const LocalFile& file : files) {
        if (!file.sentName.starts_with(top + "/")) {
            return {};
        }
    }
    return top;
}

// Seals the text or the files into one ciphertext file and sends it as the share's only file.
// `ownWords` is the sender's own passphrase, normalised; empty draws four words (or takes those
// an interrupted run of the same command drew).
void sendEndToEnd(const SendOptions& opt, HttpClient& http, const std::optional<std::string>& text,
                  const std::vector<LocalFile>& files, bool bundle, const fs::path& spooled,
                  const std::string& ownWords) {
    // Entries in manifest.files, `sources` and later state.prefixes belong together by index, so
    // each push goes to both lists. A text is one entry without a path; the caller passes either a
    // text or files.
    e2e::Manifest manifest{.kind = text ? "text" : bundle ? "bundle" : "file"};
    std::vector<e2e::Source> sources;
    int64_t total = 0;
    if (text) {
        manifest.files.push_back({.size = static_cast<int64_t>(text->size())});
        sources.push_back({.bytes = *text});
        total = static_cast<int64_t>(text->size());
    }
    for (const LocalFile& file : files) {
        manifest.files.push_back(
            {.path = file.sentName,
             .size = file.size,
             .type = std::string(utils::ContentTypeByExtension(file.sentName))});
        sources.push_back({.path = file.path});
        total += file.size;
    }
    if (bundle) {
        manifest.name = bundleName(opt, files);
    }

    const std::string key = resumeKey(opt, http.Server(), text, files, spooled);
    // Takes up what an interrupted run of the same command kept under this key, or draws afresh;
    // the count is there because each file needs a prefix.
    SendState state = LoadOrDrawSendState(key, manifest.files.size());
    if (!ownWords.empty()) {
        state.words.clear();  // an own passphrase is typed again, never kept
    } else if (state.words.empty()) {
        state.words = e2e::DrawWords();
    }
    // Refers to `state` or to the argument, so state.words must stay as it is from here on.
    const std::string& words = ownWords.empty() ? state.words : ownWords;
    // Saved before sealing begins: the same salt, prefixes and words let a re-run produce the same
    // ciphertext, whose digest lets the server recognise the half-sent upload. Failing to save
    // costs only that, so it is a warning.
    if (!KeepSendState(key, state)) {
        std::fprintf(stderr,
                     "quillet: the share's words could not be kept for a re-run: if this send is "
                     "interrupted, running it again starts over\n");
    }
    for (size_t i = 0; i < manifest.files.size(); ++i) {
        manifest.files[i].prefix = state.prefixes[i];
    }
    e2e::Parameters params;  // the default costs: 3 passes over 64 MiB
    params.salt = state.salt;
    // The salt comes from the kept state, so the same words give the same keys on a re-run.
    const auto keys = e2e::DeriveKeys(words, params);
    if (!keys) {
        throw Failure(kExitFailed, keys.error().message);
    }
    const std::string sealedManifest =
        e2e::SealManifest(*keys, params, manifest, state.manifestPrefix);
    // The size is known only after sealing, as it grows with the number of files and their names;
    // the check still comes before the ciphertext is written.
    if (sealedManifest.size() > e2e::kMaxManifestChars) {
        throw Failure(kExitUsage, "too many files for one end-to-end share: send fewer at a time");
    }

    SealedFile sealed{tempFolder() / ("quillet-e2e-" + key)};
    const int fd = ::open(sealed.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw Failure(kExitLocalFile,
                      "cannot write " + sealed.path.string() + ": " + std::strerror(errno));
    }
    // Writes the ciphertext to `fd` and yields its size and digest, which spares a second read for
    // hashing.
    const auto content = e2e::SealContent(*keys, params, manifest, sources, fd);
    // close runs first in the condition, so the descriptor is released even when sealing failed.
    // An error from close counts too, as written data may not have reached the disk.
    if (::close(fd) != 0 || !content) {
        throw Failure(kExitLocalFile,
                      content ? "cannot write " + sealed.path.string() : content.error().message);
    }
    // The upload goes under a neutral name; the real names are in the sealed manifest. `cipher`
    // must stay in place, since SealedAs records its address.
    const LocalFile cipher{.path = sealed.path, .sentName = "encrypted", .size = content->size};
    Sender sender(http, opt, std::nullopt);
    sender.SealedAs(cipher, content->sha256,
                    {{"header", utils::HexEncode(params.Header())},
                     {"verifier", keys->Verifier()},
                     {"manifest", sealedManifest}});
    // The ciphertext's size decides, not the total of the files in it.
    const utils::Json detail = cipher.size > kChunkSize ? sender.ShareInChunks(cipher)
                                                        : sender.ShareInOneForm({cipher}, false);
    // Reached only when the share was made. A throw above leaves the state for the next run to
    // resume with.
    ForgetSendState(key);
    const std::string name = text     ? std::string()
                             : bundle ? manifest.name.value_or(std::string())
                                      : files.front().sentName;
    // The size shown is that of the content, not of the ciphertext. The sender's own passphrase is
    // not echoed.
    printShare(opt, http.Server(), detail, name, total, ownWords.empty() ? words : std::string());
}

// The sender's own passphrase from stdin, normalised; refused when it is not ASCII, since this
// client cannot apply Unicode NFKC to it as the format wants.
std::string ownPassphrase() {
    const std::string typed = ReadStdinLine();
    if (!e2e::IsAscii(typed)) {
        throw Failure(kExitUsage,
                      "an own passphrase must be plain ASCII (letters, digits, punctuation): "
                      "this client cannot normalise other characters the way every receiver "
                      "would");
    }
    std::string words = e2e::NormalizeWords(typed);
    // Tested after normalising, since a line that was not empty may normalise to nothing.
    if (words.empty()) {
        throw Failure(kExitUsage, "--words-stdin read no passphrase from stdin");
    }
    // A weak passphrase is allowed with a warning; only an empty or non-ASCII one stops the send.
    if (const double bits = e2e::StrengthBits(words); bits < e2e::kStrongBits) {
        std::fprintf(stderr,
                     "quillet: warning: this passphrase is weak (about %.0f bits; four random "
                     "words give 44): anyone with the code can try to guess it\n",
                     bits);
    }
    return words;
}

}  // namespace

// Runs in a fixed order: parse, check the combinations, read the password or the words, then
// collect and send. Returns kExitOk after a share or --help; a refusal or a local error leaves as
// a Failure for the caller to handle.
int Send(const std::vector<std::string>& argv) {
    SendOptions opt;
    Args args(argv);
    while (!args.Done()) {
        const std::string arg = args.Take();
        if (arg == "--help" || arg == "-h") {
            std::fputs(kSendHelp, stdout);
            return kExitOk;
        }
        if (TakeCommon(arg, args, opt.common)) {
            continue;
        }
        if (arg == "--text") {
            opt.text = args.Value(arg);
        } else if (arg == "--e2e") {
            opt.e2e = true;
        } else if (arg == "--words-stdin") {
            opt.wordsStdin = true;
        } else if (arg == "--name") {
            opt.name = args.Value(arg);
        } else if (arg == "--expire") {
            const std::string value = args.Value(arg);
            const auto expiry = ParseExpire(value);
            if (!expiry) {
                throw Failure(kExitUsage,
                              "--expire takes 1d, 12h, 30m, 3x or forever, not " + value);
            }
            opt.expiry = *expiry;
        } else if (arg == "--") {
            while (!args.Done()) {
                opt.paths.push_back(args.Take());
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" is one character long and so falls through to the paths, where it means
            // stdin.
            throw Failure(kExitUsage, "unknown option " + arg + " (see quillet send --help)");
        } else {
            opt.paths.push_back(arg);
        }
    }
    // stdin can be read only once, so content, password and words compete for it. The checks come
    // before the first read, or one of them would swallow another's input.
    const bool stdinUsed = (opt.text && *opt.text == "-") ||
                           std::find(opt.paths.begin(), opt.paths.end(), "-") != opt.paths.end();
    if (opt.common.passwordStdin && stdinUsed) {
        throw Failure(kExitUsage,
                      "stdin cannot carry both the content and the password: set "
                      "QUILLET_PASSWORD instead");
    }
    if (opt.wordsStdin && (!opt.e2e || stdinUsed || opt.common.passwordStdin)) {
        throw Failure(kExitUsage, opt.e2e ? "stdin cannot carry both the content and the words"
                                          : "--words-stdin goes with --e2e");
    }
    // One or the other: with --text there must be no paths, without it at least one.
    if (opt.text ? !opt.paths.empty() : opt.paths.empty()) {
        throw Failure(kExitUsage, "give files to send, or --text (see quillet send --help)");
    }

    const std::optional<std::string> password = ReadPassword(opt.common);
    // QUILLET_PASSWORD counts here as well, so an end-to-end send is refused while it is set.
    if (opt.e2e && password) {
        throw Failure(kExitUsage,
                      "an end-to-end share takes no password: its words protect it (unset "
                      "QUILLET_PASSWORD)");
    }
    const std::string ownWords = opt.wordsStdin ? ownPassphrase() : std::string();
    HttpClient http(ConnectionOf(opt.common));
    Sender sender(http, opt, password);
    if (opt.text) {
        std::string text = *opt.text;
        if (text == "-") {
            // Takes stdin to its end byte for byte, a final newline included.
            text.assign(std::istreambuf_iterator<char>(std::cin), {});
        }
        if (opt.e2e) {
            sendEndToEnd(opt, http, text, {}, false, {}, ownWords);
            return kExitOk;
        }
        printShare(opt, http.Server(), sender.ShareText(text), "",
                   static_cast<int64_t>(text.size()));
        return kExitOk;
    }

    // Lives to the end of the function, so the spooled file is there until the share is complete.
    SpooledStdin spool;
    bool bundle = false;
    const std::vector<LocalFile> files = collectFiles(opt, spool, bundle);
    if (opt.e2e) {
        // Without stdin spool.path is empty and matches no file, so resumeKey goes by path and
        // time alone.
        sendEndToEnd(opt, http, std::nullopt, files, bundle, spool.path, ownWords);
        return kExitOk;
    }
    int64_t total = 0;
    bool large = false;
    for (const LocalFile& file : files) {
        total += file.size;
        // One file over kChunkSize sends the whole bundle through chunk sessions, small files
        // included; a file of exactly that size still goes in one form.
        large = large || file.size > kChunkSize;
    }
    utils::Json detail;
    if (!large) {
        detail = sender.ShareInOneForm(files, bundle);
    } else if (!bundle) {
        detail = sender.ShareInChunks(files.front());
    } else {
        detail = sender.ShareBundleInChunks(files);
    }
    // The server's name for the share wins when it gives one; otherwise the first file's name is
    // shown.
    const std::string name = detail.contains("name") && detail["name"].is_string()
                                 ? detail["name"].get<std::string>()
                                 : files.front().sentName;
    printShare(opt, http.Server(), detail, name, total);
    return kExitOk;
}

}  // namespace cli
