// Constant-time comparison, buffer XOR and the kept clear.  The comparison ORs the XOR of every
// word (then of the tail bytes) into one accumulator, with no branch on the data, so its time
// says nothing about where two buffers differ.
#include <vorel/byteorder.h>
#include <vorel/crypto/utils.h>
#include <vorel/string.h>

namespace vorel {

void memzero_explicit(void *s, size_t count)
{
    memset(s, 0, count);
    asm volatile("" : : "r"(s) : "memory");
}

namespace {

// Keeps the compiler from proving anything about the accumulator (and so from ending the
// loop early once it is non-zero).
__always_inline void memneq_hide(unsigned long &v) { asm("" : "+r"(v)); }

unsigned long memneq_generic(const u8 *a, const u8 *b, size_t size)
{
    unsigned long neq = 0;
    while (size >= sizeof(u32)) {
        neq |= get_unaligned(reinterpret_cast<const u32 *>(a)) ^ get_unaligned(reinterpret_cast<const u32 *>(b));
        memneq_hide(neq);
        a += sizeof(u32);
        b += sizeof(u32);
        size -= sizeof(u32);
    }
    while (size > 0) {
        neq |= *a ^ *b;
        memneq_hide(neq);
        a++;
        b++;
        size--;
    }
    return neq;
}

// The common digest size: four word XORs ORed together.
unsigned long memneq_16(const u8 *a, const u8 *b)
{
    auto w = [](const u8 *p, int i) { return get_unaligned(reinterpret_cast<const u32 *>(p) + i); };
    unsigned long neq = w(a, 0) ^ w(b, 0);
    memneq_hide(neq);
    neq |= w(a, 1) ^ w(b, 1);
    memneq_hide(neq);
    neq |= w(a, 2) ^ w(b, 2);
    memneq_hide(neq);
    neq |= w(a, 3) ^ w(b, 3);
    memneq_hide(neq);
    return neq;
}

} // namespace

unsigned long __crypto_memneq(const void *a, const void *b, size_t size)
{
    auto *pa = static_cast<const u8 *>(a);
    auto *pb = static_cast<const u8 *>(b);
    if (size == 16)
        return memneq_16(pa, pb);
    return memneq_generic(pa, pb, size);
}

void __crypto_xor(u8 *dst, const u8 *src1, const u8 *src2, unsigned int len)
{
    while (len >= 4) {
        u32 v = get_unaligned(reinterpret_cast<const u32 *>(src1)) ^ get_unaligned(reinterpret_cast<const u32 *>(src2));
        put_unaligned(v, reinterpret_cast<u32 *>(dst));
        dst += 4;
        src1 += 4;
        src2 += 4;
        len -= 4;
    }
    if (len & 2) {
        u16 v = get_unaligned(reinterpret_cast<const u16 *>(src1)) ^ get_unaligned(reinterpret_cast<const u16 *>(src2));
        put_unaligned(v, reinterpret_cast<u16 *>(dst));
        dst += 2;
        src1 += 2;
        src2 += 2;
    }
    if (len & 1)
        *dst = *src1 ^ *src2;
}

} // namespace vorel
