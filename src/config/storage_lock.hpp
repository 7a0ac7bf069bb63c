// Keeps the empty-folder sweep from removing a folder that a writer has just made and not yet written into.
//
// Anything that creates folders below the data root and then a file in them holds the lock shared from
// before the folders are made until the file exists (opened or renamed into place); after that the folder is
// no longer empty and the sweep leaves it alone. The sweep holds it exclusively while it checks one folder
// and removes it. Writers never wait on each other.
#pragma once

#include <shared_mutex>

namespace config {

std::shared_mutex& StorageLock();

}  // namespace config
