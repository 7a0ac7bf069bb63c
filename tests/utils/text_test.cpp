/*
 * Checks HTML escaping, trimming and case-blind comparison on fixed texts.
 */
#include "utils/text.hpp"

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(Text, EscapeHtmlWritesEveryMarkupCharacterAsAReference) {
    EXPECT_EQ(EscapeHtml("<a href=\"x\">Tom & Jerry's</a>"),
              "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
    EXPECT_EQ(EscapeHtml("分享 plain"), "分享 plain");
}

TEST(Text, TrimAndCaseBlindCompare) {
    EXPECT_EQ(TrimSpaces(" \t chunked\t "), "chunked");
    EXPECT_EQ(TrimSpaces(" \t "), "");
    EXPECT_TRUE(EqualsIgnoreCase("Content-LENGTH", "content-length"));
    EXPECT_FALSE(EqualsIgnoreCase("content-length", "content-lengt"));
    // These are Ä and ä in UTF-8. Their second bytes, 0x84 and 0xA4, differ only by 0x20, just as
    // A and a do, so folding that bit on any byte would wrongly match them.
    EXPECT_FALSE(EqualsIgnoreCase("\xC3\x84", "\xC3\xA4"));  // only ASCII letters fold
}

}  // namespace
}  // namespace utils
