// CRC-32 as zip archives store it, computed in pieces: a file arrives in chunks, in any order, and
// each chunk's CRC is combined into the file's without reading the file again.
#pragma once

#include <cstdint>
#include <string_view>

namespace zip {

// The CRC-32 of data, continuing from crc (the CRC of whatever came before it; 0 to start).
uint32_t Crc32(std::string_view data, uint32_t crc = 0);

// The CRC-32 of A followed by B, from the CRCs of A and B and B's length alone.
uint32_t CombineCrc32(uint32_t crcA, uint32_t crcB, uint64_t lengthB);

}  // namespace zip
