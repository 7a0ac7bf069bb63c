#include "utils/content_types.hpp"

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(ContentTypes, FilesOnDiskByExtensionWithoutRegardToCase) {
    const struct {
        std::string_view name;
        std::string_view type;
    } cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"app.JS", "text/javascript; charset=utf-8"},
        {"a/b.c/logo.PNG", "image/png"},
        {"font.woff2", "font/woff2"},
        {"archive.tar.gz", ""},  // not in the table: left to the content guess
        {"README", ""},
        {"dir.v2/README", ""},  // the dot belongs to a folder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ContentTypeByExtension(c.name), c.type);
    }
}

TEST(ContentTypes, CarriedAssetsKeepTheirShortTypesAndTheirCase) {
    const struct {
        std::string_view path;
        std::string_view type;
    } cases[] = {
        {"2024/assets/index-1a2b.js", "application/javascript"},
        {"2024/assets/index.css", "text/css"},
        {"2024/index.html", "text/html"},
        {"2024/assets/logo.svg", "image/svg+xml"},
        {"2024/assets/INDEX.JS", "application/octet-stream"},    // compared as written
        {"2024/assets/data.json", "application/octet-stream"},   // not among the carried types
        {"2024/assets.v2\\README", "application/octet-stream"},  // the dot belongs to a folder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(CarriedContentType(c.path), c.type);
    }
}

}  // namespace
}  // namespace utils
