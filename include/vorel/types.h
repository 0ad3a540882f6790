// Fixed-width integer types of the kernel.  64-bit types are 8-byte aligned in structures on
// every build (the i386 host would align them to 4), so structure layouts equal the console's.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vorel {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using s8 = int8_t;
using s16 = int16_t;
using s32 = int32_t;
// A template argument drops a typedef's alignment: templates that store a 64-bit T must align
// it themselves (alignas(sizeof(T))).
typedef uint64_t u64 __attribute__((aligned(8)));
typedef int64_t s64 __attribute__((aligned(8)));

using uintptr = uintptr_t;
using phys_addr_t = u32;
using dma_addr_t = u32;
using resource_size_t = u32;
using gfp_t = unsigned int;
using loff_t = s64;
using ssize_t = long;
using ulong = unsigned long;
using uint = unsigned int;

// Byte-order-typed integers of on-disk and wire structures: see byteorder.h.
static_assert(sizeof(long) == 4 && sizeof(void *) == 4, "the kernel is 32-bit");
static_assert(alignof(u64) == 8 && alignof(s64) == 8);
static_assert((char)-1 > 0, "char is unsigned");

} // namespace vorel
