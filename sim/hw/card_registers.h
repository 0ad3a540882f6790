// The 128-bit card registers (CID, CSD) as the SD and MMC card models build them: four words,
// word 0 holding bits 127:96.
#pragma once

#include <cstddef>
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

// The SD and MMC buses' checksums: CRC7 (x^7 + x^3 + 1) of commands, responses and registers,
// and the CRC16 (x^16 + x^12 + x^5 + 1) of data blocks, both from 0, most significant bit first
// (sim/hw/sd_card.cpp).
uint8_t sd_crc7(const uint8_t *p, size_t len);
uint16_t sd_crc16(const uint8_t *p, size_t len);

// The register's CRC7 over its first 15 bytes and end bit in bits 7:0.
inline void seal(uint32_t reg[4])
{
    uint8_t bytes[15];
    for (unsigned byte = 0; byte < 15; byte++)
        bytes[byte] = uint8_t(reg[byte / 4] >> (24 - 8 * (byte % 4)));
    set_bits(reg, 0, 8, uint32_t(sd_crc7(bytes, sizeof bytes)) << 1 | 1);
}

} // namespace sim
