// Removal of the empty folders left below the share storage after its files were deleted.
#pragma once

#include <filesystem>

namespace tasks {

// Removes every empty folder below folder, deepest first, so a chain of nested empty folders goes in one
// pass. Files are never touched, symbolic links are not followed, and folder itself always stays.
void cleanEmptyDirectories(const std::filesystem::path& folder);

}  // namespace tasks
