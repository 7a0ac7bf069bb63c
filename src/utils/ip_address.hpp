// IP addresses and networks as the rate limiters and the proxy settings see them: parsed strictly,
// so header text that is not an address never becomes a limiter key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace utils {

class IpAddress {
public:
    // Dotted IPv4 or IPv6 text. Surrounding spaces and an IPv6 zone ("%eth0") are dropped, and an
    // IPv4 address mapped into IPv6 ("::ffff:10.0.0.1") is taken as the IPv4 address it carries.
    static std::optional<IpAddress> Parse(std::string_view text);

    bool IsV4() const { return v4_; }
    // The standard text form.
    std::string ToString() const;
    // The key an address counts against: IPv4 whole, IPv6 by its /64 ("2001:db8:1:2::/64"), because
    // one host is usually given a whole /64 and could rotate through it.
    std::string LimiterKey() const;
    // The coarser key of the network around it: an IPv4 /24 ("192.0.2.0/24") or an IPv6 /48
    // ("2001:db8:1::/48"), what one site is usually given, so a site cannot spread its guesses over
    // the addresses it holds.
    std::string NetworkKey() const;

private:
    friend class IpNetwork;
    bool v4_ = false;
    std::array<unsigned char, 16> bytes_ = {};  // network order; IPv4 uses the first four
};

// The network key of the address a limiter key names; a key that names no address (the server could
// not tell the client's) is its own network.
std::string NetworkKeyOf(const std::string& limiterKey);

class IpNetwork {
public:
    // "10.0.0.0/8", "fd00::/8", or one address alone (a /32 or /128). Host bits after the prefix
    // are ignored, so "10.1.2.3/8" means 10.0.0.0/8.
    static std::optional<IpNetwork> Parse(std::string_view text);

    bool Contains(const IpAddress& address) const;

private:
    IpAddress base_;
    int prefix_ = 0;
};

}  // namespace utils
