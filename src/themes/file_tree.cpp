/*
 * Serves reads from a flat list of entries keyed by full path; no tree is built, and a folder's
 * children are found by their common prefix. ReadFile and ReadDir check the path with IsCleanPath,
 * look it up with find and return failures as Error values. File contents come back as views of
 * the entries' own data, not as copies.
 */
#include "themes/file_tree.hpp"

#include <algorithm>

namespace themes {

bool IsCleanPath(std::string_view path) {
    if (path.empty()) {
        return false;
    }
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        const std::string_view element = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // A leading, trailing or doubled slash shows up as an empty element: "/a" fails on the
        // first turn, "a/" and "a//b" on the second.
        if (element.empty() || element == "." || element == "..") {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        start = slash + 1;
    }
}

const CarriedEntry* FileTree::find(std::string_view path) const {
    // The tree holds a few dozen entries; a scan is cheaper than keeping an index.
    for (const CarriedEntry& entry : entries_) {
        if (entry.path == path) {
            return &entry;
        }
    }
    return nullptr;
}

utils::Result<std::string_view> FileTree::ReadFile(std::string_view path) const {
    if (!IsCleanPath(path)) {
        return utils::Error{"open " + std::string(path) + ": invalid argument"};
    }
    const CarriedEntry* entry = find(path);
    if (entry == nullptr) {
        return utils::Error{"open " + std::string(path) + ": file does not exist"};
    }
    if (entry->isDir) {
        return utils::Error{"read " + std::string(path) + ": is a directory"};
    }
    return entry->content;
}

utils::Result<std::vector<DirEntry>> FileTree::ReadDir(std::string_view path) const {
    std::string prefix;
    // The root is taken before IsCleanPath, which would refuse "."; its prefix stays empty, so the
    // entries without a slash are its children.
    if (path != ".") {
        if (!IsCleanPath(path)) {
            return utils::Error{"open " + std::string(path) + ": invalid argument"};
        }
        const CarriedEntry* entry = find(path);
        if (entry == nullptr) {
            return utils::Error{"open " + std::string(path) + ": file does not exist"};
        }
        if (!entry->isDir) {
            return utils::Error{"readdir " + std::string(path) + ": not a directory"};
        }
        prefix = std::string(path) + "/";
    }
    std::vector<DirEntry> children;
    for (const CarriedEntry& entry : entries_) {
        // With the prefix "a/", "a/b" is a child, while "a/b/c" has a further slash and belongs to
        // "a/b". The size test keeps out an entry that would leave an empty name.
        if (entry.path.size() > prefix.size() && entry.path.starts_with(prefix) &&
            entry.path.find('/', prefix.size()) == std::string_view::npos) {
            children.push_back({std::string(entry.path.substr(prefix.size())), entry.isDir});
        }
    }
    // Sorting here gives name order whatever the order of the span the tree was built from.
    std::sort(children.begin(), children.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return children;
}

const FileTree& files_2023() {
    // Built on the first call; C++ makes other threads that arrive meanwhile wait until it is
    // ready.
    static const FileTree tree(kCarriedEntries);
    return tree;
}

}  // namespace themes
