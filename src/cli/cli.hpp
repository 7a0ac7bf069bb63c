// The command-line client inside the quillet binary: `quillet send` and `quillet get`, speaking
// only the service's public HTTP API.
#pragma once

#include <optional>

namespace cli {

// Runs the command the arguments name and answers its exit status; none when they name no
// client command (no arguments, or "serve"), so the caller starts the service.
std::optional<int> Run(int argc, char** argv);

}  // namespace cli
