/*
 * Sorts the first argument into three outcomes: no value for serving, the help text, or a command
 * function called with the arguments after its name. A command runs between libcurl's global
 * set-up and clean-up, and a Failure it throws becomes a message on stderr and the exit status
 * returned here.
 */
#include "cli/cli.hpp"

#include <csignal>
#include <cstdio>
#include <curl/curl.h>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"
#include "cli/failure.hpp"

namespace cli {
namespace {

// Goes to stdout when asked for and to stderr after an unknown command. Its exit statuses repeat
// the ExitCode values by hand, so both must change together.
constexpr char kHelp[] = R"(usage: quillet                      start the service (as quillet serve)
       quillet serve                start the service in the current folder
       quillet send [options] PATH...   share files, a folder or stdin (-)
       quillet send --text TEXT     share a text
       quillet get [options] [CODE] pick up a share
       quillet status|extend|revoke CODE   manage a share sent from here
       quillet history              the shares sent from here
       quillet --version

quillet send --help and quillet get --help list their options. The server comes from
--server URL, else QUILLET_SERVER, else the first line of ~/.config/quillet/server.

exit status:
  0 done               1 failed otherwise      2 wrong usage
  3 not found          4 password needed or wrong
  5 refused by the server (locked, uploads closed, over a limit)
  6 server unreachable or TLS failure          7 bad reply from the server
  8 the file or folder is already there        9 a local file could not be read or written
)";

}  // namespace

std::optional<int> Run(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) == "serve") {
        return std::nullopt;
    }
    const std::string_view command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    using Command = int (*)(const std::vector<std::string>&);
    const std::vector<std::pair<std::string_view, Command>> commands = {
        {"send", &Send},     {"get", &Get},       {"status", &Status},
        {"extend", &Extend}, {"revoke", &Revoke}, {"history", &ShowHistory}};
    // Stays null unless a name matches in full, which is how an unknown command is told apart
    // below.
    Command run = nullptr;
    for (const auto& [name, fn] : commands) {
        if (name == command) {
            run = fn;
        }
    }
    if (run == nullptr) {
        std::fprintf(stderr, "quillet: unknown command %s\n\n%s", argv[1], kHelp);
        return kExitUsage;
    }
    // A reader that goes away (quillet get -o - | head) ends the command with an error, not a
    // signal.
    std::signal(SIGPIPE, SIG_IGN);
    // Must come before a command makes its first libcurl call; help and unknown commands have
    // already returned.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::vector<std::string> args(argv + 2, argv + argc);
    int status = kExitOk;
    try {
        status = run(args);
    } catch (const Failure& failure) {
        // Pushes out buffered output first, so it appears ahead of the error when both streams
        // share a terminal.
        std::fflush(stdout);
        if (*failure.what() != '\0') {  // a help text that ends a command has said its piece
            std::fprintf(stderr, "quillet: %s\n", failure.what());
        }
        // Set even when the message is empty, so a silent Failure still decides the exit status.
        status = failure.code;
    }
    curl_global_cleanup();
    return status;
}

}  // namespace cli
