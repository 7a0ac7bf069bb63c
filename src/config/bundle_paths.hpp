// How the names a sender gives the files of a bundle (a dropped folder sends "photos/2026/a.jpg")
// become the relative paths the share keeps and a zip of it extracts to.
#pragma once

#include <string>
#include <vector>

namespace config {

// The relative paths a bundle keeps for the names its sender gave, in the same order: "/" or "\"
// separated, never absolute, no "." or ".." elements, each element cleaned like a single file's
// name, at most 1,024 bytes and 32 elements. All distinct, and no path is also a folder of another:
// a clash renames the later file to "name (2).ext", "name (3).ext", …
std::vector<std::string> CleanBundlePaths(const std::vector<std::string>& names);

}  // namespace config
