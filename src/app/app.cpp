#include "app/app.hpp"

namespace app {

int Main() { return 0; }

}  // namespace app
