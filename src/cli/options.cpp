/*
 * Turns a command line, the environment and a config file into the settings a command runs with. A
 * command loops over Args: Take splits the next argument and keeps an inline value aside, then
 * TakeCommon or the command itself calls Value for the option just taken, so the two calls must
 * come in that order. The filled Common then goes to ConnectionOf and ReadPassword. The parsers
 * answer malformed text with an empty optional, which the caller turns into a usage Failure.
 */
#include "cli/options.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>

#include "cli/failure.hpp"

namespace cli {
namespace {

std::optional<int64_t> wholeNumber(std::string_view text) {
    // Twelve digits at most, so the sum below cannot overflow an int64_t; a sign, a space or a
    // decimal point fails the digit test.
    if (text.empty() || text.size() > 12) {
        return std::nullopt;
    }
    int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '/')) {
        text.pop_back();
    }
    while (!text.empty() && text.front() == ' ') {
        text.erase(0, 1);
    }
    return text;
}

}  // namespace

std::string Args::Take() {
    // Drops a value the previous option left unread, so that Value cannot hand it to this one. The
    // caller checks Done() first, since the index below is not checked.
    inlineValue_.reset();
    std::string arg = args_[next_++];
    if (arg.starts_with("--")) {
        // The first '=' splits, so "--name=a=b" gives "--name" with the value "a=b".
        if (const size_t eq = arg.find('='); eq != std::string::npos) {
            inlineValue_ = arg.substr(eq + 1);
            arg.resize(eq);
        }
    }
    return arg;
}

std::string Args::Value(const std::string& option) {
    // An inline value wins even when empty, and is cleared so it is read once. Otherwise the next
    // argument is taken whatever it looks like, which lets "--text -" work.
    if (inlineValue_) {
        return *std::exchange(inlineValue_, std::nullopt);
    }
    if (Done()) {
        throw Failure(kExitUsage, option + " needs a value");
    }
    return args_[next_++];
}

bool TakeCommon(const std::string& arg, Args& args, Common& common) {
    if (arg == "--server") {
        common.server = args.Value(arg);
    } else if (arg == "--cacert") {
        common.cacert = args.Value(arg);
    } else if (arg == "--password-stdin") {
        common.passwordStdin = true;
    } else if (arg == "--json") {
        common.json = true;
    } else if (arg == "--quiet" || arg == "-q") {
        common.quiet = true;
    } else if (arg == "--limit-rate") {
        const auto rate = ParseRate(args.Value(arg));
        // Zero is refused because limitRate holds 0 when no rate was asked for.
        if (!rate || *rate <= 0) {
            throw Failure(kExitUsage, "--limit-rate takes bytes a second, such as 500K or 10M");
        }
        common.limitRate = *rate;
    } else if (arg == "--password") {
        // Anything on the command line can be read by other users in ps.
        throw Failure(kExitUsage,
                      "a password is never given on the command line: use --password-stdin or "
                      "QUILLET_PASSWORD");
    } else {
        return false;
    }
    return true;
}

Connection ConnectionOf(const Common& common) {
    std::string server = common.server;
    if (server.empty()) {
        if (const char* env = std::getenv("QUILLET_SERVER"); env != nullptr) {
            server = env;
        }
    }
    if (server.empty()) {
        std::string folder;
        if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
            folder = xdg;
        } else if (const char* home = std::getenv("HOME"); home != nullptr) {
            folder = std::string(home) + "/.config";
        }
        std::ifstream file(folder + "/quillet/server");
        // A file that cannot be opened leaves `server` empty, which is reported below.
        std::getline(file, server);
    }
    server = trimmed(server);
    if (server.empty()) {
        throw Failure(kExitUsage,
                      "no server: give --server URL, set QUILLET_SERVER or write the URL to "
                      "~/.config/quillet/server");
    }
    if (!server.starts_with("http://") && !server.starts_with("https://")) {
        throw Failure(kExitUsage, "the server is an http:// or https:// URL, not " + server);
    }
    return Connection{.server = server, .cacert = common.cacert, .limitRate = common.limitRate};
}

std::optional<std::string> ReadPassword(const Common& common) {
    std::string password;
    if (common.passwordStdin) {
        std::getline(std::cin, password);
        // getline drops the newline only; a line ending in CRLF would leave the '\r' in the
        // password.
        if (!password.empty() && password.back() == '\r') {
            password.pop_back();
        }
    } else if (const char* env = std::getenv("QUILLET_PASSWORD"); env != nullptr) {
        password = env;
    }
    if (password.empty()) {
        return std::nullopt;
    }
    return password;
}

std::optional<Expiry> ParseExpire(std::string_view text) {
    if (text == "forever") {
        return Expiry{.value = 1, .style = "forever"};
    }
    if (text.size() < 2) {
        return std::nullopt;
    }
    const auto value = wholeNumber(text.substr(0, text.size() - 1));
    // "0d" stops here; "12" reads as 1 with the unit '2' and is refused by the switch.
    if (!value || *value <= 0) {
        return std::nullopt;
    }
    switch (text.back()) {
        case 'd':
            return Expiry{.value = *value, .style = "day"};
        case 'h':
            return Expiry{.value = *value, .style = "hour"};
        case 'm':
            return Expiry{.value = *value, .style = "minute"};
        case 'x':
            return Expiry{.value = *value, .style = "count"};
        default:
            return std::nullopt;
    }
}

std::optional<int64_t> ParseRate(std::string_view text) {
    int64_t unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
            case 'K':
            case 'k':
                unit = 1024;
                break;
            case 'M':
            case 'm':
                unit = 1024 * 1024;
                break;
            case 'G':
            case 'g':
                unit = 1024 * 1024 * 1024;
                break;
            default:
                break;
        }
    }
    // "500K" parses "500" and gives 500 * 1024 = 512000; a lone "K" leaves an empty number and
    // gives none.
    const auto value = wholeNumber(unit == 1 ? text : text.substr(0, text.size() - 1));
    if (!value) {
        return std::nullopt;
    }
    return *value * unit;
}

}  // namespace cli
