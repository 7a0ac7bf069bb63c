// Archives written from a layout, read back by the unzip tools receivers use.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "zip/crc.hpp"
#include "zip/layout.hpp"

namespace {

namespace fs = std::filesystem;

struct File {
    std::string path;
    std::string content;
};

struct Ran {
    int status = -1;
    std::string output;
};

// Runs a shell command and collects what it prints on stdout. Names in the archives are UTF-8, and
// the tools convert names to the locale's encoding, so every command runs in a UTF-8 locale.
Ran Shell(const std::string& command) {
    Ran ran;
    FILE* pipe = ::popen(("LC_ALL=C.UTF-8 " + command).c_str(), "r");
    if (pipe == nullptr) {
        return ran;
    }
    char buffer[64 * 1024];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        ran.output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t Count(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        ++n;
    }
    return n;
}

// Stores the files the way uploads are stored, under names of their own, with each file's CRC put
// together from its chunks' as the upload path does; then writes the archive piece by piece,
// reading the file bytes from the stored files.
fs::path WriteArchive(const fs::path& dir, const std::vector<File>& files) {
    constexpr size_t kChunk = 1000;
    std::vector<zip::Entry> entries;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& content = files[i].content;
        std::ofstream(dir / std::to_string(i), std::ios::binary) << content;
        uint32_t crc = 0;
        for (size_t at = 0; at < content.size(); at += kChunk) {
            const std::string_view chunk = std::string_view(content).substr(at, kChunk);
            crc = zip::CombineCrc32(crc, zip::Crc32(chunk), chunk.size());
        }
        entries.push_back({.path = files[i].path,
                           .size = content.size(),
                           .crc32 = crc,
                           .modified = std::chrono::sys_days{std::chrono::year{2026} / 5 / 17}});
    }
    const zip::Layout layout(std::move(entries));
    const fs::path archive = dir / "archive.zip";
    std::ofstream out(archive, std::ios::binary);
    auto cursor = layout.Read(0, layout.Size());
    std::string buffer;
    while (auto piece = cursor.Next()) {
        if (const auto* bytes = std::get_if<std::string>(&*piece)) {
            out << *bytes;
            continue;
        }
        const auto& slice = std::get<zip::FileSlice>(*piece);
        std::ifstream in(dir / std::to_string(slice.entry), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(slice.offset));
        buffer.resize(slice.length);
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        out << buffer;
    }
    out.close();
    EXPECT_EQ(fs::file_size(archive), layout.Size());
    return archive;
}

std::vector<File> ManyFiles(size_t count) {
    std::mt19937 rng(3);
    std::vector<File> files;
    for (size_t i = 0; i < count; ++i) {
        std::string content(rng() % 2000, '\0');
        for (char& c : content) {
            c = static_cast<char>(rng());
        }
        files.push_back({"batch/" + std::to_string(i % 10) + "/file" + std::to_string(i) + ".bin",
                         std::move(content)});
    }
    return files;
}

TEST(ZipTools, ArchivesPassUnzipBsdtar7zipAndPython) {
    struct Tool {
        const char* binary;
        const char* package;
    };
    for (const Tool& tool : {Tool{"unzip", "unzip"}, Tool{"bsdtar", "libarchive-tools"},
                             Tool{"7zz", "7zip"}, Tool{"python3", "python3"}}) {
        ASSERT_EQ(Shell(std::string("command -v ") + tool.binary + " >/dev/null").status, 0)
            << tool.binary << " is missing: apt-get install " << tool.package
            << " (scripts/setup.sh --tests installs it)";
    }

    std::string photo(3000, '\0');
    for (size_t i = 0; i < photo.size(); ++i) {
        photo[i] = static_cast<char>(i * 31);
    }
    struct Case {
        const char* name;
        std::vector<File> files;
    };
    const std::vector<Case> cases = {
        {"one file", {{"hello.txt", "hello, world\n"}}},
        {"nested UTF-8 paths",
         {{"photos/2026/ä.jpg", photo},
          {"photos/2026/日本/夏.txt", "夏\n"},
          {"docs/read me.md", "# notes\n"},
          {"top.txt", "top"}}},
        {"an empty file", {{"empty.txt", ""}}},
        {"1,000 files", ManyFiles(1000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        const fs::path archive = WriteArchive(dir.Path(), c.files);
        const std::string zip = Quote(archive.string());
        std::string names;
        std::string all;
        for (const File& f : c.files) {
            names += f.path + "\n";
            all += f.content;
        }

        // unzip checks every CRC and says OK for each entry.
        Ran ran = Shell("unzip -t " + zip + " 2>&1");
        EXPECT_EQ(ran.status, 0) << ran.output;
        EXPECT_EQ(Count(ran.output, "  OK"), c.files.size()) << ran.output;
        EXPECT_NE(ran.output.find("No errors detected"), std::string::npos) << ran.output;

        // Extracted, every file has its bytes, its UTF-8 path and no execute bits.
        const fs::path out = dir.Path() / "out";
        ran = Shell("unzip -q " + zip + " -d " + Quote(out.string()) + " 2>&1");
        EXPECT_EQ(ran.status, 0) << ran.output;
        for (const File& f : c.files) {
            SCOPED_TRACE(f.path);
            const fs::path path = out / fs::path(f.path);
            EXPECT_EQ(ReadFile(path), f.content);
            EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask,
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                          fs::perms::others_read);
        }

        // bsdtar lists the names as given, and its extraction (which checks CRCs) gives every
        // file's bytes in order, or one file's by its name.
        ran = Shell("bsdtar -tf " + zip);
        EXPECT_EQ(ran.status, 0);
        EXPECT_EQ(ran.output, names);
        ran = Shell("bsdtar -xOf " + zip);
        EXPECT_EQ(ran.status, 0);
        EXPECT_TRUE(ran.output == all)
            << "bsdtar extracted " << ran.output.size() << " bytes of " << all.size();
        ran = Shell("bsdtar -xOf " + zip + " " + Quote(c.files.front().path));
        EXPECT_EQ(ran.status, 0);
        EXPECT_TRUE(ran.output == c.files.front().content);

        ran = Shell("7zz t " + zip + " 2>&1");
        EXPECT_EQ(ran.status, 0) << ran.output;
        EXPECT_NE(ran.output.find("Everything is Ok"), std::string::npos) << ran.output;

        // testzip reads every entry and answers the first whose CRC fails, or None; the names come
        // out as given only if the UTF-8 flag was read.
        ran = Shell("python3 -c " +
                    Quote("import sys, zipfile\n"
                          "z = zipfile.ZipFile(sys.argv[1])\n"
                          "print(z.testzip())\n"
                          "print(''.join(n + '\\n' for n in z.namelist()), end='')\n") +
                    " " + zip + " 2>&1");
        EXPECT_EQ(ran.status, 0) << ran.output;
        EXPECT_EQ(ran.output, "None\n" + names);
    }
}

}  // namespace
