/*
 * Checks how address text is parsed, turned into rate-limiting keys and matched against networks.
 * Parse yields an address or nothing; LimiterKey then groups IPv6 by /64 and keeps IPv4 whole, and
 * NetworkKeyOf widens such a key to a /24 or /48. Fixed tables cover the spellings and boundaries,
 * and one generated test compares IPv6 keys with the text inet_ntop gives. The last test covers
 * IpNetwork, which takes a parsed address and compares prefixes.
 */
#include "utils/ip_address.hpp"

#include <arpa/inet.h>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(IpAddress, ParsesStrictlyAndKeysIPv6ByItsSlash64) {
    struct Case {
        std::string text;
        const char* key;  // nullptr: not an address
    };
    // IPv4-mapped spellings must share the key of the plain address, or one sender would have
    // several: c000:0201 is the bytes 192, 0, 2, 1. A zone such as %eth0 is accepted after IPv6
    // only. The row with a NUL passes its length, 8, because a plain literal would end before that
    // byte.
    const Case cases[] = {
        {"192.0.2.1", "192.0.2.1"},
        {" 192.0.2.1\t", "192.0.2.1"},
        {"::ffff:192.0.2.1", "192.0.2.1"},
        {"::FFFF:c000:0201", "192.0.2.1"},
        {"2001:db8:a:b:c:d:e:f", "2001:db8:a:b::/64"},
        {"2001:DB8:A:B::1", "2001:db8:a:b::/64"},
        {"fe80::1%eth0", "fe80::/64"},
        {"::1", "::/64"},
        {"", nullptr},
        {"localhost", nullptr},
        {"192.0.2", nullptr},
        {"192.0.2.256", nullptr},
        {"192.0.2.1:80", nullptr},
        {"[::1]", nullptr},
        {"1.2.3.4, 5.6.7.8", nullptr},
        {"192.0.2.1%eth0", nullptr},
        {"%eth0", nullptr},
        {std::string("1.2.3.4\0", 8), nullptr},
        {std::string(100, '1'), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto address = utils::IpAddress::Parse(c.text);
        // This has to be an ASSERT: it leaves the test on a mismatch, so the comparison below
        // never sees a null key.
        ASSERT_EQ(address.has_value(), c.key != nullptr);
        if (address) {
            EXPECT_EQ(address->LimiterKey(), c.key);
        }
    }
    // ToString keeps the host part that the limiter key drops.
    EXPECT_EQ(utils::IpAddress::Parse("2001:db8::7")->ToString(), "2001:db8::7");
}

TEST(IpAddress, NetworkKeysAreTheSlash24AndTheSlash48) {
    struct Case {
        const char* key;  // a limiter key, as resolveIP gives it
        const char* network;
    };
    // The fourth group is what a /48 drops, so a:b and a:ffff fall into the same network.
    const Case cases[] = {
        {"192.0.2.1", "192.0.2.0/24"},
        {"192.0.2.254", "192.0.2.0/24"},
        {"10.255.0.7", "10.255.0.0/24"},
        {"2001:db8:a:b::/64", "2001:db8:a::/48"},
        {"2001:db8:a:ffff::/64", "2001:db8:a::/48"},
        {"2001:db8::/64", "2001:db8::/48"},
        {"fe80::/64", "fe80::/48"},
        {"::/64", "::/48"},
        {"", ""},  // the server could not tell the address: the same one key
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(utils::NetworkKeyOf(c.key), c.network);
    }
    EXPECT_EQ(utils::IpAddress::Parse("2001:db8:1:2:3:4:5:6")->NetworkKey(), "2001:db8:1::/48");
}

// The key of an IPv6 sender is its /64 written exactly as inet_ntop writes that network, whichever
// of its first four groups are zero and however long they are.
TEST(IpAddress, IPv6KeysAreTheStandardTextOfTheirNetwork) {
    // The fixed seed makes every run draw the same addresses, so a failure can be repeated.
    std::mt19937 draw(7);
    const uint16_t values[] = {0x1, 0xa, 0xbc, 0xdef, 0x1000, 0xffff};
    // Each bit of this mask forces one of the first four groups to zero: 6, binary 0110, clears
    // groups 1 and 2. The sixteen masks therefore cover every placement of zeros, including runs
    // that "::" shortens and ties between runs.
    for (int zeros = 0; zeros < 16; ++zeros) {
        for (int round = 0; round < 20; ++round) {
            unsigned char network[16] = {};
            std::string text;
            for (int group = 0; group < 8; ++group) {
                uint16_t value = 0;
                if (group < 4 && (zeros & (1 << group)) == 0) {
                    value = values[draw() % std::size(values)];
                }
                if (group < 4) {
                    // Network order puts the high byte first: 0xdef is stored as 0x0d, 0xef.
                    network[2 * group] = static_cast<unsigned char>(value >> 8);
                    network[2 * group + 1] = static_cast<unsigned char>(value & 0xff);
                } else {
                    // Only the text gets these bits. The bytes in network stay zero, which is what
                    // makes inet_ntop print the bare /64.
                    value = static_cast<uint16_t>(draw());  // the host's half, dropped from the key
                }
                char hex[8];
                std::snprintf(hex, sizeof hex, "%x", value);
                text += (group ? ":" : "") + std::string(hex);
            }
            char expected[INET6_ADDRSTRLEN];
            ASSERT_NE(inet_ntop(AF_INET6, network, expected, sizeof expected), nullptr);
            SCOPED_TRACE(text);
            const auto address = utils::IpAddress::Parse(text);
            ASSERT_TRUE(address);
            if (!address->IsV4()) {  // ::ffff:… is an IPv4 address, keyed by itself
                EXPECT_EQ(address->LimiterKey(), std::string(expected) + "/64");
            }
        }
    }
}

TEST(IpNetwork, ContainsByPrefix) {
    struct Case {
        const char* network;
        const char* address;
        bool contained;
    };
    // Prefixes that end inside a byte or group need a bit mask. A /12 fixes the upper four bits of
    // the second byte, so 172.16 reaches up to 172.31; a /33 fixes the top bit of the third group,
    // which separates 7fff from 8000. A mapped network loses the 96 bits of its prefix, so /104
    // acts as an IPv4 /8. Without a slash, the network is that single address.
    const Case cases[] = {
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"172.16.0.0/12", "172.31.255.255", true},
        {"172.16.0.0/12", "172.32.0.0", false},
        {"10.1.2.3/8", "10.9.9.9", true},  // host bits ignored
        {"192.0.2.7", "192.0.2.7", true},
        {"192.0.2.7", "192.0.2.8", false},
        {"0.0.0.0/0", "203.0.113.1", true},
        {"0.0.0.0/0", "2001:db8::1", false},  // families never mix
        {"::1", "::1", true},
        {"fc00::/7", "fdff::1", true},
        {"fc00::/7", "fe00::1", false},
        {"2001:db8::/33", "2001:db8:7fff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"::ffff:10.0.0.0/104", "10.2.3.4", true},
        {"10.0.0.0/8", "::ffff:10.2.3.4", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.network) + " " + c.address);
        const auto network = utils::IpNetwork::Parse(c.network);
        ASSERT_TRUE(network);
        EXPECT_EQ(network->Contains(*utils::IpAddress::Parse(c.address)), c.contained);
    }
    // A mapped prefix of 95 is refused although it is in range for IPv6, since it would be shorter
    // than the 96 bits that mark an IPv4 address.
    for (const char* bad : {"", "junk", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/+8",
                            "10.0.0.0/8x", "::/129", "::ffff:10.0.0.0/95", "/8"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(utils::IpNetwork::Parse(bad));
    }
}

}  // namespace
