// Writes the carried themes out to the working folder's "themes" folder on first start, so the
// administrator can edit the front-end on disk.
#pragma once

#include <filesystem>
#include <optional>

#include "config/paths.hpp"
#include "themes/file_tree.hpp"
#include "utils/result.hpp"

namespace themes {

// Extracts files_2023 into the working folder's "themes" unless that folder already has an entry.
// Reports only through the log; a failure leaves what was written so far and start-up goes on.
void InitThemes(const config::Paths& paths);

// Writes every entry of the tree below target (folders 0755, files 0644, existing files truncated),
// stopping at the first failure.
std::optional<utils::Error> ExtractTree(const FileTree& tree, const std::filesystem::path& target);

}  // namespace themes
