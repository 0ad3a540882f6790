// Bit operations on words and on arrays of unsigned long.  Bit nr lives in word nr / 32 at
// value 1 << (nr % 32).  set_bit and friends are atomic; the __ forms are not.
#pragma once

#include <vorel/atomic.h>
#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

constexpr unsigned BITS_PER_LONG = 32;
constexpr unsigned BITS_PER_BYTE = 8;
constexpr unsigned long BIT(unsigned nr) { return 1UL << nr; }
constexpr u64 BIT_ULL(unsigned nr) { return 1ULL << nr; }
constexpr unsigned long BIT_MASK(unsigned nr) { return 1UL << (nr % BITS_PER_LONG); }
constexpr unsigned BIT_WORD(unsigned nr) { return nr / BITS_PER_LONG; }
constexpr unsigned long BITS_TO_LONGS(unsigned long nr) { return (nr + BITS_PER_LONG - 1) / BITS_PER_LONG; }
// Bits h..l set (h >= l).
constexpr unsigned long GENMASK(unsigned h, unsigned l) { return (~0UL << l) & (~0UL >> (BITS_PER_LONG - 1 - h)); }
constexpr u64 GENMASK_ULL(unsigned h, unsigned l) { return (~0ULL << l) & (~0ULL >> (63 - h)); }

__always_inline volatile u32 *bit_word(volatile unsigned long *addr, unsigned nr)
{
    return reinterpret_cast<volatile u32 *>(addr + BIT_WORD(nr));
}

__always_inline void set_bit(unsigned nr, volatile unsigned long *addr) { arch_fetch_or_u32(bit_word(addr, nr), BIT_MASK(nr)); }
// The architecture's atomic set, for code that must not go through instrumented wrappers.
__always_inline void arch_set_bit(unsigned nr, volatile unsigned long *addr) { arch_fetch_or_u32(bit_word(addr, nr), BIT_MASK(nr)); }
__always_inline void clear_bit(unsigned nr, volatile unsigned long *addr) { arch_fetch_andnot_u32(bit_word(addr, nr), BIT_MASK(nr)); }
__always_inline void change_bit(unsigned nr, volatile unsigned long *addr) { arch_fetch_xor_u32(bit_word(addr, nr), BIT_MASK(nr)); }
__always_inline bool test_and_set_bit(unsigned nr, volatile unsigned long *addr)
{
    return arch_fetch_or_u32(bit_word(addr, nr), BIT_MASK(nr)) & BIT_MASK(nr);
}
__always_inline bool test_and_clear_bit(unsigned nr, volatile unsigned long *addr)
{
    return arch_fetch_andnot_u32(bit_word(addr, nr), BIT_MASK(nr)) & BIT_MASK(nr);
}
__always_inline bool test_and_change_bit(unsigned nr, volatile unsigned long *addr)
{
    return arch_fetch_xor_u32(bit_word(addr, nr), BIT_MASK(nr)) & BIT_MASK(nr);
}
__always_inline void clear_bit_unlock(unsigned nr, volatile unsigned long *addr)
{
    barrier();
    clear_bit(nr, addr);
}
__always_inline bool test_and_set_bit_lock(unsigned nr, volatile unsigned long *addr) { return test_and_set_bit(nr, addr); }

__always_inline void __set_bit(unsigned nr, volatile unsigned long *addr) { addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] | BIT_MASK(nr); }
__always_inline void __clear_bit(unsigned nr, volatile unsigned long *addr) { addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] & ~BIT_MASK(nr); }
__always_inline void __change_bit(unsigned nr, volatile unsigned long *addr) { addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] ^ BIT_MASK(nr); }
__always_inline bool __test_and_set_bit(unsigned nr, volatile unsigned long *addr)
{
    bool old = addr[BIT_WORD(nr)] & BIT_MASK(nr);
    addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] | BIT_MASK(nr);
    return old;
}
__always_inline bool __test_and_clear_bit(unsigned nr, volatile unsigned long *addr)
{
    bool old = addr[BIT_WORD(nr)] & BIT_MASK(nr);
    addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] & ~BIT_MASK(nr);
    return old;
}
__always_inline bool test_bit(unsigned nr, const volatile unsigned long *addr)
{
    return (addr[BIT_WORD(nr)] >> (nr % BITS_PER_LONG)) & 1;
}

// Bit searches within one word.  ffs/fls count from 1 and return 0 for no bit; __ffs/__fls are
// 0-based and undefined for 0; ffz is the first zero bit.
constexpr int ffs(int x) { return x ? __builtin_ctz(unsigned(x)) + 1 : 0; }
constexpr int fls(unsigned x) { return x ? 32 - __builtin_clz(x) : 0; }
constexpr int fls64(u64 x) { return x ? 64 - __builtin_clzll(x) : 0; }
constexpr unsigned long __ffs(unsigned long x) { return unsigned(__builtin_ctzl(x)); }
constexpr unsigned long __fls(unsigned long x) { return 31 - unsigned(__builtin_clzl(x)); }
constexpr unsigned long ffz(unsigned long x) { return __ffs(~x); }
constexpr unsigned long __ffs64(u64 x) { return unsigned(__builtin_ctzll(x)); }

constexpr unsigned hweight8(unsigned w) { return unsigned(__builtin_popcount(w & 0xff)); }
constexpr unsigned hweight16(unsigned w) { return unsigned(__builtin_popcount(w & 0xffff)); }
constexpr unsigned hweight32(u32 w) { return unsigned(__builtin_popcount(w)); }
constexpr unsigned hweight64(u64 w) { return unsigned(__builtin_popcountll(w)); }
constexpr unsigned long hweight_long(unsigned long w) { return hweight32(w); }

constexpr u32 rol32(u32 w, unsigned s) { return (w << (s & 31)) | (w >> ((-s) & 31)); }
constexpr u32 ror32(u32 w, unsigned s) { return (w >> (s & 31)) | (w << ((-s) & 31)); }
constexpr u64 rol64(u64 w, unsigned s) { return (w << (s & 63)) | (w >> ((-s) & 63)); }
constexpr u64 ror64(u64 w, unsigned s) { return (w >> (s & 63)) | (w << ((-s) & 63)); }
constexpr u16 rol16(u16 w, unsigned s) { return u16((w << (s & 15)) | (w >> ((-s) & 15))); }
constexpr u16 ror16(u16 w, unsigned s) { return u16((w >> (s & 15)) | (w << ((-s) & 15))); }

constexpr bool is_power_of_2(unsigned long n) { return n != 0 && (n & (n - 1)) == 0; }
// Floor of the base-2 logarithm; n must be non-zero.
constexpr int ilog2(u64 n) { return fls64(n) - 1; }
constexpr int order_base_2(unsigned long n) { return n > 1 ? ilog2(n - 1) + 1 : 0; }
constexpr unsigned long roundup_pow_of_two(unsigned long n) { return 1UL << fls(unsigned(n - 1)); }
constexpr unsigned long rounddown_pow_of_two(unsigned long n) { return 1UL << (fls(unsigned(n)) - 1); }

} // namespace vorel
