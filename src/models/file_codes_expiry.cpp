#include "models/file_codes.hpp"

namespace models {

// A share with a time limit runs out by its retrievals when those are limited, and by time
// otherwise; a share without one never runs out, whatever its counters say.
bool FileCodes::IsExpired(utils::TimePoint now) const {
    if (!expired_at) {
        return false;
    }
    if (expired_count >= 0) {
        return expired_count <= 0;
    }
    return now > *expired_at;
}

}  // namespace models
