// String accessors for memory-mapped and port I/O.  Each orders itself against surrounding
// memory accesses with sync before and after; the inputs end with a trap-never on the last value
// read and isync, so the device reads complete before the caller goes on.  No byte swapping.
#pragma once

#include <vorel/types.h>

namespace vorel {

void _memset_io(volatile void *addr, int c, unsigned long n);
void _memcpy_fromio(void *dest, const volatile void *src, unsigned long n);
void _memcpy_toio(volatile void *dest, const void *src, unsigned long n);

// count reads of the same port into consecutive elements of buf (nothing when count <= 0).
void _insb(const volatile u8 *port, void *buf, long count);
void _insw(const volatile u16 *port, void *buf, long count);
void _insl(const volatile u32 *port, void *buf, long count);
// count writes of consecutive elements of buf to the same port (nothing when count <= 0).
void _outsb(volatile u8 *port, const void *buf, long count);
void _outsw(volatile u16 *port, const void *buf, long count);
void _outsl(volatile u32 *port, const void *buf, long count);

} // namespace vorel
