/*
 * Hands out one process-wide shared mutex, created on the first call.
 */
#include "config/storage_lock.hpp"

namespace config {

std::shared_mutex& StorageLock() {
    static std::shared_mutex lock;
    return lock;
}

}  // namespace config
