#include "utils/ip_address.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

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

// The text of the IPv6 network of the first `kept` groups (four for a /64, three for a /48; the
// rest zero) exactly as inet_ntop writes it: groups in lower-case hex without leading zeros, the
// longest run of two or more zero groups (the first of runs as long) as "::". Every request from an
// IPv6 sender needs it, and inet_ntop goes through sprintf per group.
std::string v6NetworkText(const std::array<unsigned char, 16>& bytes, int kept) {
    uint16_t groups[8] = {};
    for (int i = 0; i < kept; ++i) {
        groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    }
    int bestStart = -1;
    int bestLength = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        const int start = i;
        while (i < 8 && groups[i] == 0) {
            ++i;
        }
        if (i - start > bestLength) {
            bestStart = start;
            bestLength = i - start;
        }
    }
    // At least the last four groups are zero, so the run is at least that long (and never an
    // embedded IPv4 address).
    std::string text;
    text.reserve(24);
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            text += "::";
            i += bestLength - 1;
            continue;
        }
        if (i != 0 && i != bestStart + bestLength) {
            text += ':';
        }
        char hex[4];
        const auto end = std::to_chars(hex, hex + sizeof hex, groups[i], 16).ptr;
        text.append(hex, end);
    }
    return text;
}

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
    return v6NetworkText(bytes_, 4) + "/64";
}

std::string IpAddress::NetworkKey() const {
    if (v4_) {
        return fmt::format("{}.{}.{}.0/24", bytes_[0], bytes_[1], bytes_[2]);
    }
    return v6NetworkText(bytes_, 3) + "/48";
}

std::string NetworkKeyOf(const std::string& limiterKey) {
    const auto address =
        IpAddress::Parse(std::string_view(limiterKey).substr(0, limiterKey.find('/')));
    return address ? address->NetworkKey() : limiterKey;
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
