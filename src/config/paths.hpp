// Where the service keeps everything, relative to the folder it runs in.
#pragma once

#include <filesystem>

namespace config {

struct Paths {
    std::filesystem::path root;    // the working folder
    std::filesystem::path data;    // records and stored content
    std::filesystem::path themes;  // the theme folders written at first start
    std::filesystem::path db;      // the SQLite file
    std::filesystem::path local;   // files the operator places by hand
    std::filesystem::path tmp;     // request bodies too large for memory; emptied at start

    static Paths At(const std::filesystem::path& root) {
        Paths p;
        p.root = root;
        p.data = root / "data";
        p.themes = root / "themes";
        p.db = p.data / "quillet.db";
        p.local = p.data / "local";
        p.tmp = p.data / "tmp";
        return p;
    }
};

}  // namespace config
