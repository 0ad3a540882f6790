// Table-driven CRCs over byte buffers, one table look-up per byte.  Each routine takes the
// running CRC value and returns the updated one: the caller chooses the initial value and any
// final inversion.  A length of 0 returns the value passed in.
#pragma once

#include <vorel/types.h>

namespace vorel {

// x^7 + x^3 + 1, most significant bit first; the 7-bit CRC lives in bits 7..1 of the byte.
u8 crc7_be(u8 crc, const u8 *p, size_t len);
// 0x8005, least significant bit first.
u16 crc16(u16 crc, const u8 *p, size_t len);
// 0x1021 (ITU-T V.41), most significant bit first.
u16 crc_itu_t(u16 crc, const u8 *p, size_t len);
// 0x04C11DB7, least and most significant bit first.
u32 crc32_le(u32 crc, const u8 *p, size_t len);
u32 crc32_be(u32 crc, const u8 *p, size_t len);
// 0x1EDC6F41 (Castagnoli), least significant bit first.
u32 crc32c(u32 crc, const u8 *p, size_t len);

} // namespace vorel
