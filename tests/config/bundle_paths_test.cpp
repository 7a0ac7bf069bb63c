#include "config/bundle_paths.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string repeat(std::string_view s, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) {
        out += s;
    }
    return out;
}

std::vector<std::string_view> elementsOf(std::string_view path) {
    std::vector<std::string_view> out;
    for (size_t start = 0; start <= path.size();) {
        const size_t end = std::min(path.find('/', start), path.size());
        out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

TEST(BundlePaths, OneName) {
    const std::string x255 = std::string(255, 'x') + "/";
    struct Case {
        std::string name, want;
    };
    const Case cases[] = {
        {"../x", "x"},
        {"/etc/x", "etc/x"},
        {"a/../../x", "a/x"},  // dropped, never climbing
        {"a//./b", "a/b"},
        {"C:\\x", "x"},
        {"C:\\Users\\me\\a.txt", "Users/me/a.txt"},
        {"/C:x", "x"},
        {"a/C:/x", "a/C/x"},  // a drive only counts at the start
        {"photos/2026/a.jpg", "photos/2026/a.jpg"},
        {"a\\b\\c.txt", "a/b/c.txt"},
        {"my dir/f?.txt", "my_dir/f_.txt"},
        {"报告/季度 1.pdf", "报告/季度_1.pdf"},
        {"...", "unnamed_file"},
        {"a/.../b", "a/unnamed_file/b"},
        {".\x01./x\ty\x7f", "xy"},  // controls go first, so they can't hide a ".."
        {std::string("a\0b", 3), "ab"},
        {"", "unnamed_file"},
        {"../..", "unnamed_file"},
        {"/", "unnamed_file"},
        {"C:", "unnamed_file"},
        {std::string(4096, 'y'), std::string(255, 'y')},
        // 4,096 bytes: whole folders are dropped from the end until the path fits, the file stays.
        {repeat(x255, 15) + std::string(250, 'z') + "/f.txt", repeat(x255, 3) + "f.txt"},
        {repeat("d/", 40) + "f.txt", repeat("d/", 31) + "f.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 60));
        EXPECT_EQ(config::CleanBundlePaths({c.name}), std::vector<std::string>{c.want});
    }
}

TEST(BundlePaths, ClashesAreRenamed) {
    const std::string n251(251, 'n');
    struct Case {
        std::vector<std::string> names, want;
    };
    const Case cases[] = {
        {{"a.txt", "a.txt", "a.txt"}, {"a.txt", "a (2).txt", "a (3).txt"}},
        // The sender's space becomes "_", so a counter never meets a name as given.
        {{"a.txt", "a.txt", "a (2).txt"}, {"a.txt", "a (2).txt", "a_(2).txt"}},
        {{"../a.txt", "/a.txt", "a.txt"}, {"a.txt", "a (2).txt", "a (3).txt"}},
        {{"A.txt", "a.txt"}, {"A.txt", "a.txt"}},
        {{"d/a.tar.gz", "d/a.tar.gz"}, {"d/a.tar.gz", "d/a.tar (2).gz"}},
        // At 255 bytes the name is shortened for the counter, so two names can meet there.
        {{n251 + "abcd", n251 + "abcd", n251 + "wxyz", n251 + "wxyz"},
         {n251 + "abcd", n251 + " (2)", n251 + "wxyz", n251 + " (3)"}},
        // A file where a folder is: the file is renamed, before or after the folder.
        {{"a", "a/b.txt"}, {"a (2)", "a/b.txt"}},
        {{"x/a/b/c.txt", "x/a", "x/a/b", "x/a"},
         {"x/a/b/c.txt", "x/a (2)", "x/a/b (2)", "x/a (3)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names.front());
        EXPECT_EQ(config::CleanBundlePaths(c.names), c.want);
    }
}

TEST(BundlePaths, TenThousandHostileNamesFinishDistinctAndInside) {
    const std::vector<std::string> fills = {"../", "a/",    "x\\..\\",
                                            "/./", "...\\", std::string(300, 'y') + "/"};
    std::vector<std::string> names;
    for (size_t i = 0; i < 10'000; ++i) {
        const std::string tail = i % 4 == 0 ? "f (2).txt" : "f.txt";
        const std::string& fill = fills[i % fills.size()];
        std::string name = repeat(fill, 4096 / fill.size() + 1);
        name.resize(4096 - tail.size());
        names.push_back(name + tail);
    }

    const auto began = std::chrono::steady_clock::now();
    const std::vector<std::string> paths = config::CleanBundlePaths(names);
    // Quadratic renaming takes minutes here; this bound leaves sanitizer builds plenty.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));

    ASSERT_EQ(paths.size(), names.size());
    const std::unordered_set<std::string_view> distinct(paths.begin(), paths.end());
    EXPECT_EQ(distinct.size(), paths.size());
    for (const std::string& path : paths) {
        SCOPED_TRACE(path.substr(0, 60));
        EXPECT_LE(path.size(), 1024u);
        EXPECT_EQ(path.find('\\'), std::string::npos);
        const auto elements = elementsOf(path);
        EXPECT_LE(elements.size(), 32u);
        for (size_t i = 0; i < elements.size(); ++i) {
            EXPECT_FALSE(elements[i].empty() || elements[i] == "." || elements[i] == "..");
            EXPECT_LE(elements[i].size(), 255u);
            if (i + 1 < elements.size()) {  // no file is also a folder
                const size_t end = elements[i].data() + elements[i].size() - path.data();
                EXPECT_FALSE(distinct.contains(std::string_view(path).substr(0, end)));
            }
        }
    }
}

}  // namespace
