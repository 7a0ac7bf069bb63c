#include "cli/background_digest.hpp"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "utils/sha256.hpp"

namespace {

// More than a ring's worth in pieces of every size, so writes wrap around the ring's end and the
// writer waits for the hash to catch up.
std::string randomBytes(size_t size) {
    std::mt19937_64 rng(7);
    std::string out(size, '\0');
    for (char& c : out) {
        c = static_cast<char>(rng());
    }
    return out;
}

void feedInPieces(cli::BackgroundDigest& digest, const std::string& data) {
    std::mt19937 rng(3);
    for (size_t at = 0; at < data.size();) {
        const size_t n = std::min<size_t>(data.size() - at, 1 + rng() % (3 << 20));
        digest.Update(data.data() + at, n);
        at += n;
    }
}

TEST(BackgroundDigestTest, GivesTheDigestOfWhatWasFedSinceTheLastRestart) {
    const std::string data = randomBytes(21 << 20);
    cli::BackgroundDigest digest;
    feedInPieces(digest, data);
    EXPECT_EQ(digest.HexDigest(), utils::SHA256(data));

    cli::BackgroundDigest restarted;
    feedInPieces(restarted, data.substr(0, 5 << 20));
    restarted.Restart();
    feedInPieces(restarted, data);
    EXPECT_EQ(restarted.HexDigest(), utils::SHA256(data));

    cli::BackgroundDigest empty;
    EXPECT_EQ(empty.HexDigest(), utils::SHA256(""));
}

}  // namespace
