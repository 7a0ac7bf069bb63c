#include "utils/ip_address.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <cstring>

namespace utils {
namespace {

// Longer than any address with a zone id; longer text is not parsed at all.
constexpr size_t kMaxAddressText = 64;

std::string_view trimSpaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
    text = trimSpaces(text);
    if (text.empty() || text.size() > kMaxAddressText ||
        text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string copy(text);
    IpAddress address;
    if (inet_pton(AF_INET, copy.c_str(), address.bytes_.data()) == 1) {
        address.v4_ = true;
        return address;
    }
    // The zone only says which interface a link-local address was seen on; it is not part of the
    // host.
    if (const size_t zone = copy.find('%'); zone != std::string::npos && copy.find(':') < zone) {
        copy.resize(zone);
    }
    unsigned char v6[16];
    if (inet_pton(AF_INET6, copy.c_str(), v6) != 1) {
        return std::nullopt;
    }
    if (std::memcmp(v6, kMappedPrefix, sizeof kMappedPrefix) == 0) {
        address.v4_ = true;
        std::memcpy(address.bytes_.data(), v6 + 12, 4);
        return address;
    }
    std::memcpy(address.bytes_.data(), v6, 16);
    return address;
}

std::string IpAddress::ToString() const {
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(v4_ ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
    return buf;
}

std::string IpAddress::LimiterKey() const {
    if (v4_) {
        return ToString();
    }
    IpAddress network = *this;
    std::fill(network.bytes_.begin() + 8, network.bytes_.end(), 0);
    return network.ToString() + "/64";
}

std::optional<IpNetwork> IpNetwork::Parse(std::string_view text) {
    text = trimSpaces(text);
    const size_t slash = text.find('/');
    auto base = IpAddress::Parse(text.substr(0, slash));
    if (!base) {
        return std::nullopt;
    }
    const bool mapped = base->v4_ && text.substr(0, slash).find(':') != std::string_view::npos;
    const int width = base->v4_ ? 32 : 128;
    int prefix = width;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        const auto [end, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
            return std::nullopt;
        }
        // "::ffff:10.0.0.0/104" names the same hosts as 10.0.0.0/8.
        if (mapped) {
            prefix -= 96;
        }
        if (prefix < 0 || prefix > width) {
            return std::nullopt;
        }
    }
    IpNetwork network;
    network.base_ = *base;
    network.prefix_ = prefix;
    return network;
}

bool IpNetwork::Contains(const IpAddress& address) const {
    if (address.v4_ != base_.v4_) {
        return false;
    }
    const int whole = prefix_ / 8;
    if (std::memcmp(address.bytes_.data(), base_.bytes_.data(), static_cast<size_t>(whole)) != 0) {
        return false;
    }
    const int rest = prefix_ % 8;
    if (rest == 0) {
        return true;
    }
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (address.bytes_[whole] & mask) == (base_.bytes_[whole] & mask);
}

}  // namespace utils
