/*
 * Checks the theme files built into the program, read through a tree that offers lookup by path,
 * folder listings and a flat list of entries. The tests cover the expected contents, the order of
 * the list and the paths that lookups must refuse.
 */
#include "themes/file_tree.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace themes {
namespace {

TEST(FileTreeTest, CarriedTreeHoldsBothThemesWithTheShellAndItsAssets) {
    const FileTree& tree = files_2023();

    auto root = tree.ReadDir(".");
    ASSERT_TRUE(root) << root.error().message;
    ASSERT_EQ(root->size(), 2u);
    EXPECT_EQ((*root)[0].name, "2023");
    EXPECT_EQ((*root)[1].name, "2024");
    EXPECT_TRUE((*root)[0].isDir && (*root)[1].isDir);

    auto only = tree.ReadDir("2023");
    ASSERT_TRUE(only);
    ASSERT_EQ(only->size(), 1u);
    EXPECT_EQ((*only)[0].name, "y");
    auto y = tree.ReadFile("2023/y");
    ASSERT_TRUE(y) << y.error().message;
    // The file is really empty, so success has to be told from the result itself and not from its
    // content.
    EXPECT_TRUE(y->empty());

    auto shell = tree.ReadFile("2024/index.html");
    ASSERT_TRUE(shell) << shell.error().message;
    for (const char* placeholder : {"{{title}}", "{{description}}", "{{keywords}}", "\"/assets/"}) {
        EXPECT_NE(shell->find(placeholder), std::string_view::npos) << placeholder;
    }
    // Every "/assets/..." the shell refers to is carried.
    size_t at = 0;
    int references = 0;
    while ((at = shell->find("\"/assets/", at)) != std::string_view::npos) {
        const size_t end = shell->find('"', at + 1);
        // Skips the opening quote and slash. For "/assets/a.js" with its quote at 10, the closing
        // quote is at 23, and substr(12, 11) gives assets/a.js.
        const std::string name(shell->substr(at + 2, end - at - 2));
        EXPECT_TRUE(tree.ReadFile("2024/" + name)) << name;
        ++references;
        at = end;
    }
    // Without a minimum, a shell with no references would pass the loop unchecked.
    EXPECT_GE(references, 2);
}

TEST(FileTreeTest, EntriesAreDepthFirstInNameOrder) {
    const auto entries = files_2023().Entries();
    ASSERT_FALSE(entries.empty());
    std::set<std::string> seen;
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string path(entries[i].path);
        SCOPED_TRACE(path);
        // A folder comes before its contents.
        const auto slash = path.rfind('/');
        if (slash != std::string::npos) {
            EXPECT_TRUE(seen.count(path.substr(0, slash))) << "parent not visited first";
        }
        // Siblings come in ascending byte order: the next entry at the same parent sorts after this
        // one.
        for (size_t j = i + 1; j < entries.size(); ++j) {
            const std::string other(entries[j].path);
            const auto otherSlash = other.rfind('/');
            const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
            const std::string otherParent =
                otherSlash == std::string::npos ? "" : other.substr(0, otherSlash);
            if (parent == otherParent) {
                EXPECT_LT(path, other);
            }
        }
        // Added last, so the parent check above sees just the entries that came earlier.
        seen.insert(path);
    }
}

// A path has to match an entry exactly and is not normalized: "2024/../2024/index.html" fails
// although it would resolve to an existing file. Folder listings are equally strict.
TEST(FileTreeTest, PathsThatAreNotCleanFilesFail) {
    const FileTree& tree = files_2023();
    const char* cases[] = {
        "",                         // empty
        "/2024/index.html",         // leading "/"
        "./2024/index.html",        // "." element
        "2024/../2024/index.html",  // ".." element
        "2024//index.html",         // empty element
        "2024/index.html/",         // trailing "/" gives an empty element
        "2024",                     // a folder
        "2024/assets",              // a folder
        "2024/missing.js",          // no such file
        "2023/y/z",                 // below a file
    };
    for (const char* path : cases) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(tree.ReadFile(path));
    }
    EXPECT_FALSE(tree.ReadDir("2023/y"));
    EXPECT_FALSE(tree.ReadDir("../2023"));
    EXPECT_FALSE(tree.ReadDir("2025"));
}

}  // namespace
}  // namespace themes
