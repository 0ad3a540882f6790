// The 128-bit card registers (CID, CSD) as the SD and MMC card models build them: four words,
// word 0 holding bits 127:96.
#pragma once

#include <cstdint>

namespace sim {

// Sets the `size`-bit field whose lowest bit is `start`.
inline void set_bits(uint32_t reg[4], unsigned start, unsigned size, uint32_t value)
{
    for (unsigned i = 0; i < size; i++) {
        unsigned bit = start + i;
        uint32_t &w = reg[3 - bit / 32];
        uint32_t m = 1u << (bit % 32);
        w = (value >> i) & 1 ? w | m : w & ~m;
    }
}

// The register's CRC7 (x^7 + x^3 + 1 over its first 15 bytes) and end bit in bits 7:0.
inline void seal(uint32_t reg[4])
{
    uint8_t crc = 0;
    for (unsigned byte = 0; byte < 15; byte++) {
        uint8_t b = uint8_t(reg[byte / 4] >> (24 - 8 * (byte % 4)));
        for (int i = 7; i >= 0; i--) {
            bool in = (b >> i) & 1, top = (crc >> 6) & 1;
            crc = uint8_t((crc << 1) & 0x7f);
            if (in != top)
                crc ^= 0x09;
        }
    }
    set_bits(reg, 0, 8, uint32_t(crc) << 1 | 1);
}

} // namespace sim
