// quillet status, extend, revoke and history: the sender's own management of what it sent, by the
// token each share was made with, kept in the history (history.hpp).
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/failure.hpp"
#include "cli/history.hpp"
#include "cli/http_client.hpp"
#include "cli/options.hpp"
#include "cli/replies.hpp"
#include "utils/json.hpp"

namespace cli {
namespace {

constexpr char kManageHelp[] =
    R"(usage: quillet status [options] CODE     how a share you sent stands: pickups, time left
       quillet extend [options] CODE --expire 2d|12h|30m|3x|forever
                                               a new expiry from now, or the pickups left
       quillet revoke [options] CODE     end the share, its files and its links at once
       quillet history [--json]          the shares sent from here, newest last

A share is managed with the token it was sent with, which quillet send keeps in
$XDG_DATA_HOME/quillet/history (~/.local/share/quillet/history, readable by you alone).
options: --server URL (else the server the share was sent to), --json, --cacert FILE
)";

// What readOptions leaves behind: `code` is not empty, and `expiry` is set exactly when the
// command takes one.
struct ManageOptions {
    Common common;
    std::string code;
    std::optional<Expiry> expiry;
};

// Reads the arguments in one pass, options and code in any order. It returns only with a complete
// set; help and wrong usage leave by a Failure.
ManageOptions readOptions(const std::vector<std::string>& list, bool takesExpiry) {
    ManageOptions opt;
    Args args(list);
    while (!args.Done()) {
        const std::string arg = args.Take();
        if (arg == "--help" || arg == "-h") {
            std::fputs(kManageHelp, stdout);
            // Help ends the command through the same way out as an error, but with the exit code
            // of success and no message.
            throw Failure(kExitOk, "");
        }
        // The shared options are tried first, so what TakeCommon accepts does not reach the checks
        // below.
        if (TakeCommon(arg, args, opt.common)) {
            continue;
        }
        // For status and revoke this does not apply, and --expire falls through to the unexpected
        // arguments.
        if (takesExpiry && arg == "--expire") {
            opt.expiry = ParseExpire(args.Value(arg));
            if (!opt.expiry) {
                throw Failure(kExitUsage, "--expire takes 1d, 12h, 30m, 3x or forever");
            }
        } else if (arg.starts_with("-") || !opt.code.empty()) {
            // Reached by an unknown option and by a second code, since one call manages one share.
            throw Failure(kExitUsage, "unexpected argument " + arg + "\n\n" + kManageHelp);
        } else {
            opt.code = arg;
        }
    }
    if (opt.code.empty()) {
        throw Failure(kExitUsage, std::string("no pickup code given\n\n") + kManageHelp);
    }
    // Extend relies on this check when it reads opt.expiry without testing it.
    if (takesExpiry && !opt.expiry) {
        throw Failure(kExitUsage, "extend needs --expire");
    }
    return opt;
}

// The share's history entry and a client for its server.
struct Managed {
    SentShare share;
    // The options as given, with the server filled in from the history when none was named.
    Common common;
};

// Finds the share by its code in the local history, where its token is. A code not found there
// ends the command before any request is made.
Managed managed(const ManageOptions& opt) {
    auto share = Remembered(opt.code);
    if (!share) {
        throw Failure(kExitNotFound,
                      "no share " + opt.code + " was sent from here (quillet history)");
    }
    Managed m{.share = std::move(*share), .common = opt.common};
    // A server given on the command line wins over the one recorded with the share.
    if (m.common.server.empty()) {
        m.common.server = m.share.server;
    }
    return m;
}

// The token goes in the Authorization header, so the request's path is the same for all shares and
// does not show which is meant.
Fields bearer(const SentShare& share) {
    return {{"Authorization", "Bearer " + share.manageToken}};
}

// Prints the server's answer, either whole as one line of JSON or as text. The text form checks
// types as it goes, so optional fields may be missing.
void printStatus(const Common& common, const utils::Json& status) {
    if (common.json) {
        std::printf("%s\n", status.dump().c_str());
        return;
    }
    // A missing key, a null and a value that is no string all give an empty string. An expires_at
    // of null is thus shown as "never by time".
    const auto text = [&](const char* key) {
        return status.contains(key) && status[key].is_string() ? status[key].get<std::string>()
                                                               : std::string();
    };
    std::printf("code: %s\n", text("code").c_str());
    if (!text("name").empty()) {
        std::printf("name: %s\n", text("name").c_str());
    }
    const std::string expires = text("expires_at");
    std::printf("expires: %s\n", expires.empty() ? "never by time" : expires.c_str());
    // The line is left out when there is no whole number to show, so a missing count is not
    // mistaken for 0.
    if (status.contains("pickups_left") && status["pickups_left"].is_number_integer()) {
        std::printf("pickups left: %lld\n",
                    static_cast<long long>(status["pickups_left"].get<int64_t>()));
    }
    // An absent list becomes an empty one and the loop below prints nothing; an absent count is
    // shown as 0.
    const utils::Json pickups = status.value("pickups", utils::Json::array());
    std::printf("picked up: %lld time(s)\n",
                static_cast<long long>(status.value("pickup_count", int64_t{0})));
    for (const utils::Json& at : pickups) {
        if (at.is_string()) {
            std::printf("  %s\n", at.get<std::string>().c_str());
        }
    }
}

}  // namespace

// Options, history entry, client, request: the other two managing commands take the same path and
// differ in the method and body they send.
int Status(const std::vector<std::string>& args) {
    const ManageOptions opt = readOptions(args, false);
    const Managed m = managed(opt);
    HttpClient client(ConnectionOf(m.common));
    printStatus(m.common, Detail(client.Get("/share/manage/", bearer(m.share))));
    return kExitOk;
}

int Extend(const std::vector<std::string>& args) {
    const ManageOptions opt = readOptions(args, true);
    const Managed m = managed(opt);
    HttpClient client(ConnectionOf(m.common));
    // Two pairs that each begin with a string make a JSON object, not an array of arrays.
    const utils::Json body{{"expire_value", opt.expiry->value},
                           {"expire_style", opt.expiry->style}};
    // The reply to the change is printed as status prints its own, so the user sees how the share
    // stands afterwards.
    printStatus(m.common, Detail(client.Send("PATCH", "/share/manage/", &body, bearer(m.share))));
    return kExitOk;
}

int Revoke(const std::vector<std::string>& args) {
    const ManageOptions opt = readOptions(args, false);
    const Managed m = managed(opt);
    HttpClient client(ConnectionOf(m.common));
    (void)Detail(client.Send("DELETE", "/share/manage/", nullptr, bearer(m.share)));
    // Comes after the reply has gone through Detail, so a Failure thrown on the way leaves nothing
    // printed.
    if (!m.common.quiet) {
        std::printf("revoked %s\n", m.share.code.c_str());
    }
    return kExitOk;
}

// Works from the local file alone and makes no request, so shares that have since ended are listed
// too. An empty history prints nothing and still counts as success.
int ShowHistory(const std::vector<std::string>& args) {
    bool json = false;
    for (const std::string& arg : args) {
        if (arg == "--json") {
            json = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kManageHelp, stdout);
            return kExitOk;
        } else {
            throw Failure(kExitUsage, "unexpected argument " + arg);
        }
    }
    for (const SentShare& share : History()) {
        if (json) {
            // One object a line, not an array. The manage token is left out, so the output does
            // not give away control of the shares.
            std::printf("%s\n", utils::Json{{"code", share.code},
                                            {"name", share.name},
                                            {"sent_at", share.sentAt},
                                            {"server", share.server}}
                                    .dump()
                                    .c_str());
        } else {
            // An empty name marks a share that was a text, not a file.
            std::printf("%s  %s  %s  %s\n", share.sentAt.c_str(), share.code.c_str(),
                        share.server.c_str(), share.name.empty() ? "(text)" : share.name.c_str());
        }
    }
    return kExitOk;
}

}  // namespace cli
