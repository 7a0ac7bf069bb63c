// Keeps the empty-folder sweep from removing a folder that a writer has just made and not yet
// written into.
//
// Anything that creates folders below the data root and then a file in them holds the guard for
// writing from before the folders are made until the file exists (opened or renamed into place);
// after that the folder is no longer empty and the sweep leaves it alone. The sweep holds it alone
// while it checks one folder and removes it. Writers never wait on each other. The local store owns
// the guard of its data root.
#pragma once

#include <mutex>
#include <shared_mutex>

namespace storage {

class FolderGuard {
public:
    [[nodiscard]] std::shared_lock<std::shared_mutex> Writing() { return std::shared_lock(mu_); }
    [[nodiscard]] std::unique_lock<std::shared_mutex> Sweeping() { return std::unique_lock(mu_); }

private:
    std::shared_mutex mu_;
};

}  // namespace storage
