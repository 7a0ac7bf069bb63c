#include "handlers/share_handler.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ShareHandler, UrlEncodeKeepsOnlyAttributeCharacters) {
    struct Case {
        std::string name;
        std::string want;
    };
    const Case cases[] = {
        {"a b.txt", "a%20b.txt"},
        {"报告.pdf", "%E6%8A%A5%E5%91%8A.pdf"},
        {"AZaz09!#$&+-.^_`|~", "AZaz09!#$&+-.^_`|~"},
        {"a\r\nSet-Cookie: x", "a%0D%0ASet-Cookie%3A%20x"},
        {"q\"u'o;t,e%", "q%22u%27o%3Bt%2Ce%25"},
        {"x/y\\z", "x%2Fy%5Cz"},
        {std::string("n\0l", 3), "n%00l"},
        {"bad\xff", "bad%EF%BF%BD"},               // a byte outside UTF-8
        {"\xe6\x8a", "%EF%BF%BD%EF%BF%BD"},        // a cut sequence: one replacement per byte
        {"\xc0\xaf", "%EF%BF%BD%EF%BF%BD"},        // overlong form of "/"
        {"\xed\xa0\x80", "%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // a surrogate
        {"\xf0\x9f\x98\x80", "%F0%9F%98%80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(handlers::urlEncode(c.name), c.want);
    }
}

}  // namespace
