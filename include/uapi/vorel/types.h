// Fixed-width integer types of the user interface, from the compiler's own type macros so that
// the headers need no library.  64-bit types are 8-byte aligned in records on every build, as
// this processor's ABI aligns them.
#pragma once

typedef __INT8_TYPE__ __s8;
typedef __UINT8_TYPE__ __u8;
typedef __INT16_TYPE__ __s16;
typedef __UINT16_TYPE__ __u16;
typedef __INT32_TYPE__ __s32;
typedef __UINT32_TYPE__ __u32;
typedef __INT64_TYPE__ __s64 __attribute__((aligned(8)));
typedef __UINT64_TYPE__ __u64 __attribute__((aligned(8)));
