#include <cstdio>
#include <string_view>

#include "app/app.hpp"
#include "cli/cli.hpp"

// jemalloc's settings, read by it at start (and by nothing when the binary is built without it):
// memory freed by a burst goes back to the system within about a second, from a thread of
// jemalloc's own, so requests never pay for returning it and an idle service holds little more than
// it uses; blocks of a MiB or more (upload buffers) go back as soon as they are freed.
extern "C" {
const char* malloc_conf =
    "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0,oversize_threshold:1048576";
}

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--version") {
        std::printf("quillet %s\n", app::Version());
        return 0;
    }
    if (auto status = cli::Run(argc, argv)) {
        return *status;
    }
    return app::Main();
}
