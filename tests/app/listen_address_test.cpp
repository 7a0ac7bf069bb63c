// Where QUILLET_LISTEN says to listen.
#include <gtest/gtest.h>

#include "app/app.hpp"

namespace {

TEST(ListenAddressTest, ReadsHostAndPortOrRefuses) {
    struct Case {
        const char* text;
        const char* address;  // nullptr: refused
        // Compared for accepted rows only; the 0 in a refused row is never read.
        uint16_t port;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", "127.0.0.1", 8080},
        {":29344", "0.0.0.0", 29344},
        {"[::1]:65535", "::1", 65535},
        {"[::]:1", "::", 1},
        {"localhost:80", "localhost", 80},
        {"127.0.0.1", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
        {"127.0.0.1:0", nullptr, 0},
        {"127.0.0.1:65536", nullptr, 0},
        {"127.0.0.1:080", nullptr, 0},
        {"127.0.0.1:+80", nullptr, 0},
        {"127.0.0.1:80x", nullptr, 0},
        {"::1:8080", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const Case& c : cases) {
        const auto parsed = app::ParseListenAddress(c.text);
        if (c.address == nullptr) {
            EXPECT_FALSE(parsed.has_value()) << c.text;
            continue;
        }
        // ASSERT ends the test here, so an empty result is never dereferenced below; later rows
        // then go unchecked.
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed->address, c.address) << c.text;
        EXPECT_EQ(parsed->port, c.port) << c.text;
    }
}

}  // namespace
