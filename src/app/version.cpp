#include "app/app.hpp"

namespace app {

// QUILLET_VERSION is set on this file alone by the build, from the project's version.
const char* Version() {
    return QUILLET_VERSION;
}

}  // namespace app
