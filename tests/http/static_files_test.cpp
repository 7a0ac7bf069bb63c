/*
 * Checks three helpers for serving files: guessing a content type from leading bytes, turning HTTP
 * dates into times and back, and writing the HTML of a folder listing. The tests hand them plain
 * values and compare the results, so nothing is read from disk.
 */
#include "http/static_files.hpp"

#include <string>

#include <gtest/gtest.h>

namespace http {
namespace {

using namespace std::string_view_literals;

TEST(StaticFilesTest, ContentIsGuessedFromItsFirstBytes) {
    // Heads with zero bytes need the sv suffix. Built from a plain literal, a string_view ends at
    // the first zero, and the font case would become the empty one.
    const struct {
        std::string_view head;
        std::string_view type;
    } cases[] = {
        {"  \n<!doctype html><html>", "text/html; charset=utf-8"},
        {"<p>hi</p>", "text/html; charset=utf-8"},
        {"<Bogus>", "text/plain; charset=utf-8"},  // a tag name must end at a space or ">"
        {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"sv, "image/png"},
        {"\xFF\xD8\xFF\xE0"sv, "image/jpeg"},
        {"RIFF\0\0\0\0WEBPVP8 "sv, "image/webp"},
        {"\0\x01\0\0\0\x10"sv, "font/ttf"},
        {"%PDF-1.7", "application/pdf"},
        {"plain words, 中文 too\n", "text/plain; charset=utf-8"},
        {"text\0with a zero byte"sv, "application/octet-stream"},
        {"", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        // PrintToString escapes unprintable bytes, which keeps the binary heads readable in a
        // failure message.
        SCOPED_TRACE(testing::PrintToString(std::string(c.head)));
        EXPECT_EQ(DetectContentType(c.head), c.type);
    }
    // Only the first 512 bytes count: a zero byte after them does not make a text binary.
    std::string long_text(512, 'a');
    // This is byte 513, the first one past the limit.
    long_text.push_back('\0');
    EXPECT_EQ(DetectContentType(long_text), "text/plain; charset=utf-8");
}

TEST(StaticFilesTest, HttpDatesRoundTripAndAllThreeFormsAreRead) {
    const std::time_t t = 1741356429;  // 2025-03-07 14:07:09 UTC
    EXPECT_EQ(FormatHttpDate(t), "Fri, 07 Mar 2025 14:07:09 GMT");
    // HTTP knows three date forms: the current one, one with the full weekday and a two-digit
    // year, and that of asctime, which pads the day with a space. The year 25 has to come out as
    // 2025.
    const char* forms[] = {"Fri, 07 Mar 2025 14:07:09 GMT", "Friday, 07-Mar-25 14:07:09 GMT",
                           "Fri Mar  7 14:07:09 2025"};
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        auto parsed = ParseHttpDate(form);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, t);
    }
    EXPECT_FALSE(ParseHttpDate("yesterday"));
    // The whole string has to be a date; a valid beginning is not enough.
    EXPECT_FALSE(ParseHttpDate("Fri, 07 Mar 2025 14:07:09 GMT trailing"));
}

TEST(StaticFilesTest, ListingEscapesNamesInTextAndLinks) {
    // A name is escaped twice over, by different rules: percent escapes in the link, HTML entities
    // in the text. The colon of "c:d" must be escaped in the link, or a browser would take "c" for
    // a URL scheme. The slash of "sub/" stays, since it separates path segments.
    const std::string page = FolderListing({"a b.txt", "<x>&.css", "sub/", "c:d"});
    EXPECT_NE(page.find("<a href=\"a%20b.txt\">a b.txt</a>"), std::string::npos) << page;
    EXPECT_NE(page.find("<a href=\"%3Cx%3E%26.css\">&lt;x&gt;&amp;.css</a>"), std::string::npos)
        << page;
    EXPECT_NE(page.find("<a href=\"sub/\">sub/</a>"), std::string::npos) << page;
    EXPECT_NE(page.find("<a href=\"c%3Ad\">"), std::string::npos) << page;
}

}  // namespace
}  // namespace http
