/*
 * Computes a table-driven CRC-32 a byte at a time, with the table built on the first call.
 */
#include "core/crc32.h"

#include <array>

namespace vsim {
namespace {

using Table = std::array<uint32_t, 256>;

Table MakeTable() {
    Table table{};
    for (uint32_t i = 0; i < table.size(); ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[i] = c;
    }
    return table;
}

}  // namespace

uint32_t Crc32(const uint8_t* data, std::size_t size, uint32_t crc) {
    static const Table table = MakeTable();
    // Undoes the final inversion of an earlier result, so calls can be chained; a start value of 0
    // becomes 0xFFFFFFFF.
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) {
        crc = table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    }
    return ~crc;
}

}  // namespace vsim
