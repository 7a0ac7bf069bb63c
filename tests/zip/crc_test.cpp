#include "zip/crc.hpp"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Crc32, KnownValuesAndContinuation) {
    EXPECT_EQ(zip::Crc32(""), 0u);
    EXPECT_EQ(zip::Crc32("123456789"), 0xCBF43926u);  // the check value of CRC-32/ISO-HDLC
    EXPECT_EQ(zip::Crc32("56789", zip::Crc32("1234")), 0xCBF43926u);
}

// Chunks of an upload arrive in any order; each chunk's CRC is taken on arrival and the file's CRC
// is put together from them in file order, without the bytes.
TEST(Crc32, ChunkCrcsTakenInAnyOrderCombineIntoTheFiles) {
    std::mt19937 rng(7);
    std::string file(10'000, '\0');
    std::generate(file.begin(), file.end(), [&] { return static_cast<char>(rng()); });
    const uint32_t whole = zip::Crc32(file);

    for (size_t chunkSize : {1u, 7u, 4096u, 9'999u, 10'000u, 20'000u}) {
        SCOPED_TRACE(chunkSize);
        std::vector<size_t> arrival;
        for (size_t at = 0; at < file.size(); at += chunkSize) {
            arrival.push_back(at);
        }
        std::shuffle(arrival.begin(), arrival.end(), rng);
        std::vector<uint32_t> chunkCrcs((file.size() + chunkSize - 1) / chunkSize);
        for (size_t at : arrival) {
            chunkCrcs[at / chunkSize] = zip::Crc32(std::string_view(file).substr(at, chunkSize));
        }

        uint32_t crc = 0;
        for (size_t i = 0; i < chunkCrcs.size(); ++i) {
            const uint64_t length = std::min(chunkSize, file.size() - i * chunkSize);
            crc = zip::CombineCrc32(crc, chunkCrcs[i], length);
        }
        EXPECT_EQ(crc, whole);
    }
    EXPECT_EQ(zip::CombineCrc32(whole, zip::Crc32(""), 0), whole);
}

// A file's second part can be over 4 GiB: its length must not be cut to 32 bits. The CRCs of long
// runs of zeros are built by doubling, so no gigabytes are read.
TEST(Crc32, CombinesPartsLongerThan4GiB) {
    constexpr uint64_t k4GiB = uint64_t{1} << 32;
    uint32_t zeros4GiB = zip::Crc32(std::string(1, '\0'));
    for (uint64_t length = 1; length < k4GiB; length *= 2) {
        zeros4GiB = zip::CombineCrc32(zeros4GiB, zeros4GiB, length);
    }
    const uint32_t zeros16 = zip::Crc32(std::string(16, '\0'));
    const uint32_t zerosLong = zip::CombineCrc32(zeros4GiB, zeros16, 16);  // 4 GiB + 16 zeros

    const uint32_t head = zip::Crc32("head");
    EXPECT_EQ(zip::CombineCrc32(head, zerosLong, k4GiB + 16),
              zip::CombineCrc32(zip::CombineCrc32(head, zeros4GiB, k4GiB), zeros16, 16));
    EXPECT_NE(zip::CombineCrc32(head, zerosLong, k4GiB + 16),
              zip::CombineCrc32(head, zerosLong, 16));
}

}  // namespace
