// What send and get read the same way: the arguments, the server, the password, the expiry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/http_client.hpp"

namespace cli {

// Reads "--name VALUE", "--name=VALUE", flags and plain arguments in order.
class Args {
public:
    explicit Args(std::vector<std::string> args) : args_(std::move(args)) {}
    bool Done() const { return next_ >= args_.size(); }
    // The next argument; options and plain arguments alike.
    std::string Take();
    // The value of the option just taken (its "=VALUE", or the argument after it).
    std::string Value(const std::string& option);

private:
    std::vector<std::string> args_;
    size_t next_ = 0;
    std::optional<std::string> inlineValue_;
};

// The options every command takes.
struct Common {
    std::string server;
    std::string cacert;
    bool passwordStdin = false;
    bool json = false;
    bool quiet = false;
    int64_t limitRate = 0;
};

// Takes `arg` (with its value from `args`) when it is a common option; false otherwise.
bool TakeCommon(const std::string& arg, Args& args, Common& common);

// The server from --server, else QUILLET_SERVER, else the first line of
// $XDG_CONFIG_HOME/quillet/server (~/.config/quillet/server); the connection to it.
Connection ConnectionOf(const Common& common);

// The password from the first line of stdin (--password-stdin), else QUILLET_PASSWORD; none when
// neither gives one.
std::optional<std::string> ReadPassword(const Common& common);

struct Expiry {
    int64_t value = 1;
    std::string style = "day";
};
// "1d", "12h", "30m", "3x" (three pickups) or "forever"; none for anything else.
std::optional<Expiry> ParseExpire(std::string_view text);

// "500K", "10M", "1G" or plain bytes, a second.
std::optional<int64_t> ParseRate(std::string_view text);

}  // namespace cli
