// Removal of the empty folders left below the share storage after its files were deleted.
#pragma once

#include <filesystem>

#include "storage/folder_guard.hpp"

namespace tasks {

// Removes every empty folder below folder, deepest first, so a chain of nested empty folders goes
// in one pass. Files are never touched, symbolic links are not followed, and folder itself always
// stays. Writers below `folder` hold `folders` for writing while they make folders and their files.
void cleanEmptyDirectories(const std::filesystem::path& folder, storage::FolderGuard& folders);

}  // namespace tasks
