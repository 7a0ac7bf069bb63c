#include <cstdio>
#include <string_view>

#include "app/app.hpp"

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--version") {
        std::printf("quillet %s\n", app::Version());
        return 0;
    }
    return app::Main();
}
