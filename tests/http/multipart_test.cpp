/*
 * Builds multipart bodies by hand around the boundary XyZ, feeds them to http::MultipartParser and
 * inspects both the form and the directory the parser writes to. A body goes in through one or
 * more calls of Feed, in order, and Finish then gives the form, or nothing if the body was bad.
 * Files on disk live as long as their form, so counting directory entries shows whether anything
 * was left behind.
 */
#include "http/multipart.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "utils/sha256.hpp"

namespace {

// The last CRLF belongs to the delimiter that follows, not to the content, so parts can be joined
// end to end. The caller must still append "--XyZ--" to close the body.
std::string part(const std::string& headers, const std::string& content) {
    return "--XyZ\r\n" + headers + "\r\n\r\n" + content + "\r\n";
}

std::string fileHeader(const std::string& name, const std::string& filename) {
    return "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename + "\"";
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A directory that does not exist counts as empty, because directory_iterator would throw on it.
size_t entries(const std::filesystem::path& dir) {
    return std::filesystem::exists(dir)
               ? static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}))
               : 0;
}

TEST(MultipartParser, GivesTheSameFormWhateverPiecesTheBodyArrivesIn) {
    support::TempDir tmp;
    // The content holds near-misses of the delimiter, which must stay content.
    const std::string content = "a\r\n--XyQ\r\n--Xy\rZ" + std::string(70000, 'q') + "\r\n-";
    const std::string body =
        "preamble\r\n" + part(fileHeader("file", "dir/报告.pdf"), content) +
        part("Content-Disposition: form-data; name=\"expire_style\"", "day") +
        part("Content-Disposition: form-data; filename=\"x\"", "no name: dropped") +
        "--XyZ--\r\nepilogue";
    // The delimiter with its leading CRLF is 7 bytes long. Steps of 1, 7 and 8 therefore cut it at
    // shifting places, and the parser has to carry a partial match from one call to the next.
    for (const size_t step :
         {body.size(), size_t{1}, size_t{7}, size_t{8}, size_t{13}, size_t{4096}}) {
        SCOPED_TRACE(step);
        http::MultipartParser parser("XyZ", tmp.Path(), true);
        // substr shortens the last piece, so the step need not divide the body's size.
        for (size_t pos = 0; pos < body.size(); pos += step) {
            ASSERT_TRUE(parser.Feed(std::string_view(body).substr(pos, step)));
        }
        auto form = parser.Finish();
        ASSERT_TRUE(form);
        EXPECT_TRUE(form->IsForm());
        EXPECT_EQ(form->Get("expire_style"), "day");
        const http::FilePart* file = form->File("file");
        ASSERT_NE(file, nullptr);
        // The client sent "dir/报告.pdf"; the directory must be gone from the name.
        EXPECT_EQ(file->filename, "报告.pdf");
        EXPECT_EQ(file->size, static_cast<int64_t>(content.size()));
        EXPECT_FALSE(file->InMemory());
        EXPECT_EQ(readFile(file->path()), content);
        EXPECT_EQ(file->sha256, utils::SHA256(content));
    }
    // Each form's files went when the form did.
    EXPECT_EQ(entries(tmp.Path()), 0u);
}

TEST(MultipartParser, RefusesMalformedBodiesAndLeavesNoFileBehind) {
    support::TempDir tmp;
    std::string manyParts;
    // Counting up to and including the limit makes one part too many.
    for (size_t i = 0; i <= http::kMaxMultipartParts; ++i) {
        manyParts += part(fileHeader("f" + std::to_string(i), "f.bin"), "x");
    }
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no closing boundary", part(fileHeader("file", "a"), "content")},
        {"junk after a boundary", "--XyZ!!\r\n"},
        {"part head too large", "--XyZ\r\nX-Pad: " + std::string(http::kMaxPartHeader + 1, 'h')},
        {"too many parts", manyParts + "--XyZ--"},
        {"no boundary at all", std::string(100000, 'z')},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        http::MultipartParser parser("XyZ", tmp.Path());
        // The result of Feed is ignored because a case may fail at either stage: a missing closing
        // boundary, for one, shows only when the input ends.
        parser.Feed(body);
        EXPECT_FALSE(parser.Finish());
        // The parser is still alive here, so the files must be gone once Finish has failed, not
        // just after its destructor.
        EXPECT_EQ(entries(tmp.Path()), 0u);
        // The 100,000 bytes without a boundary are more than this bound, so the parser may not
        // simply collect its input while it looks for one.
        EXPECT_LT(parser.MemoryHeld(), 64u * 1024);
    }
}

}  // namespace
