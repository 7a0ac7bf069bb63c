/*
 * Converts share words to and from links, reads them from stdin or the terminal, and stores a
 * send's state as one JSON file per key. LoadOrDrawSendState returns a stored state only if it is
 * complete, and otherwise draws random values without saving them. The caller therefore has to
 * fill in any words and call KeepSendState before a later run can find the same state.
 * ForgetSendState ends that cycle.
 */
#include "cli/end_to_end.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "cli/failure.hpp"
#include "cli/history.hpp"
#include "e2e/share.hpp"
#include "utils/json.hpp"
#include "utils/sha256.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;

// Beside the history, in the folder only this user may enter.
fs::path stateFolder() {
    return DataFolder() / "sending";
}

fs::path stateFile(const std::string& key) {
    return stateFolder() / (key + ".json");
}

std::string hexOf(const uint8_t* data, size_t size) {
    return utils::HexEncode(std::string_view(reinterpret_cast<const char*>(data), size));
}

// Accepts only hex text that decodes to exactly N bytes, so a 16-byte array needs 32 digits. On
// failure the array is left untouched.
template <size_t N>
bool fromHex(const utils::Json& value, std::array<uint8_t, N>& out) {
    if (!value.is_string()) {
        return false;
    }
    auto bytes = utils::HexDecode(value.get<std::string>());
    if (!bytes || bytes->size() != N) {
        return false;
    }
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return true;
}

std::optional<SendState> readState(const std::string& key, size_t streams) {
    std::ifstream in(stateFile(key));
    if (!in) {
        return std::nullopt;
    }
    // With exceptions turned off, malformed JSON gives a discarded value, which the object test
    // below rejects like any other unusable state.
    const utils::Json j = utils::Json::parse(in, nullptr, false);
    SendState state;
    // The object test must come first, because value() throws on other JSON types. A missing salt
    // or prefix becomes null and fails in fromHex. The prefix count must equal the streams of this
    // send, or the whole state is passed over and a fresh one drawn.
    if (!j.is_object() || !j.contains("words") || !j["words"].is_string() ||
        !fromHex(j.value("salt", utils::Json()), state.salt) ||
        !fromHex(j.value("manifest_prefix", utils::Json()), state.manifestPrefix) ||
        !j.contains("prefixes") || !j["prefixes"].is_array() || j["prefixes"].size() != streams) {
        return std::nullopt;
    }
    state.words = j["words"].get<std::string>();
    for (const utils::Json& hex : j["prefixes"]) {
        e2e::Prefix prefix{};
        if (!fromHex(hex, prefix)) {
            return std::nullopt;
        }
        state.prefixes.push_back(prefix);
    }
    return state;
}

}  // namespace

// A space becomes a hyphen, so a hyphen in the words is escaped to keep the two apart in the link.
// Other bytes outside the plain set are escaped one by one: "a-é b" in UTF-8 becomes
// "a%2D%C3%A9-b". The unsigned copy keeps both digit indexes within 0 to 15 for bytes above 127.
std::string LinkWithWords(const std::string& server, const std::string& code,
                          const std::string& words) {
    std::string k;
    for (const char c : words) {
        const auto u = static_cast<unsigned char>(c);
        if (c == ' ') {
            k += '-';
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '_' || c == '~') {
            k += c;
        } else {
            static constexpr char kDigits[] = "0123456789ABCDEF";
            k += '%';
            k += kDigits[u >> 4];
            k += kDigits[u & 15];
        }
    }
    return server + "/#/?code=" + code + "&k=" + k;
}

// Takes only the code and words from the fragment and drops the server part. Unknown names and
// pairs without "=" are skipped, and a repeated name takes its last value. Missing words are
// allowed and come back empty, but a missing code means no result.
std::optional<LinkParts> ParseLink(std::string_view text) {
    const size_t query = text.find("#/?");
    if (!(text.starts_with("http://") || text.starts_with("https://")) ||
        query == std::string_view::npos) {
        return std::nullopt;
    }
    LinkParts parts;
    std::string_view rest = text.substr(query + 3);
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        const size_t eq = pair.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        const std::string_view name = pair.substr(0, eq);
        std::string value;
        const std::string_view raw = pair.substr(eq + 1);
        for (size_t i = 0; i < raw.size(); ++i) {
            // A percent sign without two hex digits after it is kept as typed. Since "+" turns
            // into a space, a real plus must arrive as %2B.
            if (raw[i] == '%' && i + 2 < raw.size()) {
                auto byte = utils::HexDecode(raw.substr(i + 1, 2));
                if (byte) {
                    value += *byte;
                    i += 2;
                    continue;
                }
            }
            value += raw[i] == '+' ? ' ' : raw[i];
        }
        if (name == "code") {
            parts.code = value;
        } else if (name == "k") {
            parts.words = value;
        }
    }
    if (parts.code.empty()) {
        return std::nullopt;
    }
    return parts;
}

std::string ReadStdinLine() {
    std::string line;
    std::getline(std::cin, line);
    // getline removes only the newline, so input with CRLF line ends would otherwise leave a
    // carriage return in the secret.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

std::string PromptWords() {
    // Opening the terminal itself lets the prompt work while stdin is redirected, and keeps it out
    // of piped stdout.
    std::FILE* tty = std::fopen("/dev/tty", "r+");
    if (tty == nullptr) {
        throw Failure(kExitPassword,
                      "this share is end-to-end encrypted: give its words with --words-stdin, "
                      "QUILLET_WORDS or a link with k=");
    }
    std::fputs("words: ", tty);
    std::fflush(tty);
    termios saved{};
    const bool quiet = ::tcgetattr(::fileno(tty), &saved) == 0;
    if (quiet) {
        // Only the echo flag differs from the saved settings, which are put back after the read.
        // TCSAFLUSH also discards input typed before the change.
        termios silent = saved;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(::fileno(tty), TCSAFLUSH, &silent);
    }
    char line[1024] = {};
    const bool read = std::fgets(line, sizeof line, tty) != nullptr;
    if (quiet) {
        ::tcsetattr(::fileno(tty), TCSAFLUSH, &saved);
        std::fputc('\n', tty);
    }
    std::fclose(tty);
    std::string words = read ? line : "";
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r')) {
        words.pop_back();
    }
    // sodium_memzero is used because a plain memset on a buffer about to go out of scope may be
    // optimised away.
    sodium_memzero(line, sizeof line);
    return words;
}

SendState LoadOrDrawSendState(const std::string& key, size_t streams) {
    // A stored state is returned unchanged, since new random values would make a re-run seal
    // different bytes. libsodium is needed only for the drawing below.
    if (auto kept = readState(key, streams)) {
        return *kept;
    }
    if (sodium_init() < 0) {
        throw Failure(kExitFailed, "libsodium could not be initialised");
    }
    SendState state;
    randombytes_buf(state.salt.data(), state.salt.size());
    randombytes_buf(state.manifestPrefix.data(), state.manifestPrefix.size());
    state.prefixes.resize(streams);
    for (e2e::Prefix& prefix : state.prefixes) {
        randombytes_buf(prefix.data(), prefix.size());
    }
    return state;
}

bool KeepSendState(const std::string& key, const SendState& state) {
    std::error_code ec;
    // An error here is not reported at once: if the folder is missing, the open below fails and
    // the function returns false.
    fs::create_directories(stateFolder(), ec);
    (void)::chmod(stateFolder().parent_path().c_str(), 0700);
    (void)::chmod(stateFolder().c_str(), 0700);
    utils::Json prefixes = utils::Json::array();
    for (const e2e::Prefix& prefix : state.prefixes) {
        prefixes.push_back(hexOf(prefix.data(), prefix.size()));
    }
    const std::string text =
        utils::Json{
            {"words", state.words},
            {"salt", hexOf(state.salt.data(), state.salt.size())},
            {"manifest_prefix", hexOf(state.manifestPrefix.data(), state.manifestPrefix.size())},
            {"prefixes", prefixes}}
            .dump() +
        "\n";
    const fs::path file = stateFile(key);
    // The mode given to open applies only when it creates the file; the fchmod that follows also
    // narrows one that already existed.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    (void)::fchmod(fd, 0600);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close comes first in the condition so that the descriptor is released even after a short
    // write. Either failure gives false.
    return ::close(fd) == 0 && written;
}

void ForgetSendState(const std::string& key) {
    std::error_code ignored;
    // A file that is already gone is no error, so forgetting a state that was never kept is
    // harmless.
    fs::remove(stateFile(key), ignored);
}

}  // namespace cli
