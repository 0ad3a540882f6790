// Binary-coded decimal bytes (two decimal digits per byte), valid for 0..99.
#pragma once

#include <vorel/types.h>

namespace vorel {

unsigned int _bcd2bin(u8 val);
u8 _bin2bcd(unsigned int val);

inline unsigned int bcd2bin(u8 val) { return _bcd2bin(val); }
inline u8 bin2bcd(unsigned int val) { return _bin2bcd(val); }

} // namespace vorel
