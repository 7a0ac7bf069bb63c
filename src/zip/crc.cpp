#include "zip/crc.hpp"

#include <zlib.h>

namespace zip {

uint32_t Crc32(std::string_view data, uint32_t crc) {
    // crc32_z takes a size_t length, so a view over 4 GiB is not cut short.
    return static_cast<uint32_t>(
        crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

uint32_t CombineCrc32(uint32_t crcA, uint32_t crcB, uint64_t lengthB) {
    return static_cast<uint32_t>(crc32_combine64(crcA, crcB, static_cast<z_off64_t>(lengthB)));
}

}  // namespace zip
