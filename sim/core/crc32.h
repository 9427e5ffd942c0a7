// CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320, initial value and
// final XOR 0xFFFFFFFF): the checksum of zlib.crc32 and of most tools.
// Pure function; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vsim {

// CRC of `size` bytes at `data`, continuing from `crc` (0 to start), so
// Crc32(b, nb, Crc32(a, na)) == Crc32 of a followed by b.
uint32_t Crc32(const uint8_t* data, std::size_t size, uint32_t crc = 0);

}  // namespace vsim
