// The read-only file tree carried inside the program (the front-end themes), made at build time
// from the repository's theme folders.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"

namespace themes {

struct CarriedEntry {
    std::string_view path;     // "/"-separated, no leading "/"
    std::string_view content;  // empty for a folder
    bool isDir = false;
};

// Every entry of the carried tree, folders and files, depth first: a folder before its contents,
// the entries of one folder in ascending byte order of their names. Defined by the generated
// source.
extern const std::span<const CarriedEntry> kCarriedEntries;

struct DirEntry {
    std::string name;
    bool isDir = false;
};

class FileTree {
public:
    explicit FileTree(std::span<const CarriedEntry> entries) : entries_(entries) {}

    // The whole content of a file. Fails for a path that names no file of the tree, names a folder,
    // or is not clean: empty, a leading "/", a "." or ".." element, or an empty element.
    utils::Result<std::string_view> ReadFile(std::string_view path) const;
    // The entries of a folder in name order; "." names the root. Fails like ReadFile for a file.
    utils::Result<std::vector<DirEntry>> ReadDir(std::string_view path) const;
    std::span<const CarriedEntry> Entries() const { return entries_; }

private:
    const CarriedEntry* find(std::string_view path) const;

    std::span<const CarriedEntry> entries_;
};

// The carried tree: the folder "2023" (holding only the empty file "y") and the theme "2024".
const FileTree& files_2023();

// True for a relative path whose elements are all non-empty and none is "." or "..".
bool IsCleanPath(std::string_view path);

}  // namespace themes
