// Byte order.  On-disk and wire fields carry their order in their type (le32, be16 ...): the
// value is kept in that order and read through le32_to_cpu and friends, never as a plain
// integer.  Explicit-endian loads and stores read memory in a stated order, so that shared code
// that is defined in terms of the console's big-endian memory gives the same answers on the
// little-endian host.
#pragma once

#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

constexpr bool cpu_big_endian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

constexpr u16 swab16(u16 x) { return __builtin_bswap16(x); }
constexpr u32 swab32(u32 x) { return __builtin_bswap32(x); }
constexpr u64 swab64(u64 x) { return __builtin_bswap64(x); }

// A stored integer of order Big (true) or little (false).  The raw member holds the bytes as
// they lie in memory; comparisons and bit operations work on the stored form.
template <typename T, bool Big> struct endian_int {
    alignas(sizeof(T)) T raw; // a typedef's alignment does not survive a template argument
    static constexpr T conv(T v)
    {
        if constexpr (Big == cpu_big_endian)
            return v;
        else if constexpr (sizeof(T) == 2)
            return swab16(v);
        else if constexpr (sizeof(T) == 4)
            return swab32(v);
        else
            return swab64(v);
    }
    static constexpr endian_int from_cpu(T v) { return endian_int{conv(v)}; }
    constexpr T to_cpu() const { return conv(raw); }
    friend constexpr bool operator==(endian_int a, endian_int b) { return a.raw == b.raw; }
    friend constexpr endian_int operator&(endian_int a, endian_int b) { return {T(a.raw & b.raw)}; }
    friend constexpr endian_int operator|(endian_int a, endian_int b) { return {T(a.raw | b.raw)}; }
    friend constexpr endian_int operator^(endian_int a, endian_int b) { return {T(a.raw ^ b.raw)}; }
    constexpr endian_int operator~() const { return {T(~raw)}; }
    endian_int &operator&=(endian_int b) { raw &= b.raw; return *this; }
    endian_int &operator|=(endian_int b) { raw |= b.raw; return *this; }
    constexpr explicit operator bool() const { return raw != 0; }
};

using le16 = endian_int<u16, false>;
using le32 = endian_int<u32, false>;
using le64 = endian_int<uint64_t, false>;
using be16 = endian_int<u16, true>;
using be32 = endian_int<u32, true>;
using be64 = endian_int<uint64_t, true>;
static_assert(sizeof(le16) == 2 && sizeof(be32) == 4 && sizeof(le64) == 8 && alignof(le64) == 8);

constexpr le16 cpu_to_le16(u16 v) { return le16::from_cpu(v); }
constexpr le32 cpu_to_le32(u32 v) { return le32::from_cpu(v); }
constexpr le64 cpu_to_le64(u64 v) { return le64::from_cpu(v); }
constexpr be16 cpu_to_be16(u16 v) { return be16::from_cpu(v); }
constexpr be32 cpu_to_be32(u32 v) { return be32::from_cpu(v); }
constexpr be64 cpu_to_be64(u64 v) { return be64::from_cpu(v); }
constexpr u16 le16_to_cpu(le16 v) { return v.to_cpu(); }
constexpr u32 le32_to_cpu(le32 v) { return v.to_cpu(); }
constexpr u64 le64_to_cpu(le64 v) { return v.to_cpu(); }
constexpr u16 be16_to_cpu(be16 v) { return v.to_cpu(); }
constexpr u32 be32_to_cpu(be32 v) { return v.to_cpu(); }
constexpr u64 be64_to_cpu(be64 v) { return v.to_cpu(); }

template <typename E> inline void le_add_cpu(E *v, decltype(E{}.to_cpu()) d) { *v = E::from_cpu(v->to_cpu() + d); }

// Explicit-endian loads and stores at any alignment.
__always_inline u16 get_unaligned_be16(const void *p)
{
    auto *b = static_cast<const u8 *>(p);
    return static_cast<u16>(b[0] << 8 | b[1]);
}
__always_inline u32 get_unaligned_be32(const void *p)
{
    auto *b = static_cast<const u8 *>(p);
    return u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | b[3];
}
__always_inline u64 get_unaligned_be64(const void *p)
{
    auto *b = static_cast<const u8 *>(p);
    return u64(get_unaligned_be32(b)) << 32 | get_unaligned_be32(b + 4);
}
__always_inline u16 get_unaligned_le16(const void *p)
{
    auto *b = static_cast<const u8 *>(p);
    return static_cast<u16>(b[1] << 8 | b[0]);
}
__always_inline u32 get_unaligned_le32(const void *p)
{
    auto *b = static_cast<const u8 *>(p);
    return u32(b[3]) << 24 | u32(b[2]) << 16 | u32(b[1]) << 8 | b[0];
}
__always_inline u64 get_unaligned_le64(const void *p)
{
    auto *b = static_cast<const u8 *>(p);
    return u64(get_unaligned_le32(b + 4)) << 32 | get_unaligned_le32(b);
}
__always_inline void put_unaligned_be16(u16 v, void *p)
{
    auto *b = static_cast<u8 *>(p);
    b[0] = u8(v >> 8);
    b[1] = u8(v);
}
__always_inline void put_unaligned_be32(u32 v, void *p)
{
    auto *b = static_cast<u8 *>(p);
    b[0] = u8(v >> 24);
    b[1] = u8(v >> 16);
    b[2] = u8(v >> 8);
    b[3] = u8(v);
}
__always_inline void put_unaligned_be64(u64 v, void *p)
{
    put_unaligned_be32(u32(v >> 32), p);
    put_unaligned_be32(u32(v), static_cast<u8 *>(p) + 4);
}
__always_inline void put_unaligned_le16(u16 v, void *p)
{
    auto *b = static_cast<u8 *>(p);
    b[0] = u8(v);
    b[1] = u8(v >> 8);
}
__always_inline void put_unaligned_le32(u32 v, void *p)
{
    auto *b = static_cast<u8 *>(p);
    b[0] = u8(v);
    b[1] = u8(v >> 8);
    b[2] = u8(v >> 16);
    b[3] = u8(v >> 24);
}
__always_inline void put_unaligned_le64(u64 v, void *p)
{
    put_unaligned_le32(u32(v), p);
    put_unaligned_le32(u32(v >> 32), static_cast<u8 *>(p) + 4);
}

// Native-order unaligned access.
template <typename T> __always_inline T get_unaligned(const T *p)
{
    T v;
    __builtin_memcpy(&v, p, sizeof(T));
    return v;
}
template <typename T> __always_inline void put_unaligned(T v, T *p) { __builtin_memcpy(p, &v, sizeof(T)); }

// An aligned word read that may run past the end of the object it starts in (a string's last
// word), where the algorithm allows it: the word never crosses into another page.  The address
// checker is told that this read is intended.
__nocheck_address __attribute__((no_sanitize("undefined"))) inline unsigned long
read_word_at_a_time(const void *p)
{
    return *static_cast<const volatile unsigned long *>(p);
}
// The same word in the console's (big-endian) byte order, whatever the build.
__nocheck_address __attribute__((no_sanitize("undefined"))) inline u32 read_word_at_a_time_be(const void *p)
{
    u32 w = *static_cast<const volatile u32 *>(p);
    return cpu_big_endian ? w : swab32(w);
}

} // namespace vorel
