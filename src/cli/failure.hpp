// What ends a client command early: the text shown to the user and the exit status it leaves.
#pragma once

#include <stdexcept>
#include <string>

namespace cli {

// The exit statuses, as `quillet --help` and the README list them.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailed = 1,      // anything not named below, e.g. the server refused for another reason
    kExitUsage = 2,       // wrong options or arguments
    kExitNotFound = 3,    // no share has that code (or it has expired or been used up)
    kExitPassword = 4,    // the share needs a password, or the one given is wrong
    kExitRefused = 5,     // the server refused: locked for a while, uploads closed, over a limit
    kExitNetwork = 6,     // the server could not be reached, or TLS failed
    kExitBadReply = 7,    // the server's reply was garbage, cut short, of the wrong size or digest
    kExitFileExists = 8,  // the file or folder to write is already there (see --force)
    kExitLocalFile = 9,   // a local file could not be read or written
};

// Thrown by a command's steps and caught once, in cli::Run, which prints the message and exits
// with the code: every step that fails ends the command, so none has to pass a failure back.
struct Failure : std::runtime_error {
    Failure(ExitCode exitCode, const std::string& message)
        : std::runtime_error(message), code(exitCode) {}
    ExitCode code;
};

}  // namespace cli
