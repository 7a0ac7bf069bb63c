/*
 * Swaps the process-wide TZ variable, calling tzset after each change so that local-time functions
 * follow; an unset TZ is restored as unset.
 */
#include "support/time_zone.hpp"

#include <cstdlib>
#include <ctime>

namespace support {

ZoneGuard::ZoneGuard(const char* zone) {
    if (const char* old = getenv("TZ")) {
        old_ = old;
    }
    setenv("TZ", zone, 1);
    tzset();
}

ZoneGuard::~ZoneGuard() {
    if (old_) {
        setenv("TZ", old_->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

}  // namespace support
