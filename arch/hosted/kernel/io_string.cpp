// String accessors for device memory in the hosted build (asm/io_string.h), over the layer's
// register routing: the same sequence of access widths as the console's routines (bytes up to
// word alignment, words, then bytes), and memory holds what the console's would hold (a word
// read from a device lands in memory in big-endian order; no byte swapping).
#include <asm/io.h>
#include <asm/io_string.h>

namespace vorel {

namespace {

u32 load_be32(const u8 *p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3]; }
void store_be32(u8 *p, u32 v)
{
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}

bool both_word_aligned(const volatile void *a, const volatile void *b)
{
    return ((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b)) & 3) == 0;
}

} // namespace

void _memset_io(volatile void *addr, int c, unsigned long n)
{
    auto *p = static_cast<volatile u8 *>(addr);
    u32 word = u8(c) * 0x01010101u;
    while (n && (reinterpret_cast<uintptr_t>(p) & 3)) {
        hosted_mmio_write(p++, 1, u8(c));
        n--;
    }
    for (; n >= 4; n -= 4, p += 4)
        hosted_mmio_write(p, 4, word);
    for (; n; n--)
        hosted_mmio_write(p++, 1, u8(c));
}

void _memcpy_fromio(void *dest, const volatile void *src, unsigned long n)
{
    auto *d = static_cast<u8 *>(dest);
    auto *s = static_cast<const volatile u8 *>(src);
    while (n && !both_word_aligned(d, s)) {
        *d++ = u8(hosted_mmio_read(s++, 1));
        n--;
    }
    for (; n >= 4; n -= 4, d += 4, s += 4)
        store_be32(d, hosted_mmio_read(s, 4));
    for (; n; n--)
        *d++ = u8(hosted_mmio_read(s++, 1));
}

void _memcpy_toio(volatile void *dest, const void *src, unsigned long n)
{
    auto *d = static_cast<volatile u8 *>(dest);
    auto *s = static_cast<const u8 *>(src);
    while (n && !both_word_aligned(d, s)) {
        hosted_mmio_write(d++, 1, *s++);
        n--;
    }
    for (; n >= 4; n -= 4, d += 4, s += 4)
        hosted_mmio_write(d, 4, load_be32(s));
    for (; n; n--)
        hosted_mmio_write(d++, 1, *s++);
}

void _insb(const volatile u8 *port, void *buf, long count)
{
    for (auto *b = static_cast<u8 *>(buf); count > 0; count--)
        *b++ = u8(hosted_mmio_read(port, 1));
}

void _insw(const volatile u16 *port, void *buf, long count)
{
    for (auto *b = static_cast<u8 *>(buf); count > 0; count--, b += 2) {
        u32 v = hosted_mmio_read(port, 2);
        b[0] = u8(v >> 8);
        b[1] = u8(v);
    }
}

void _insl(const volatile u32 *port, void *buf, long count)
{
    for (auto *b = static_cast<u8 *>(buf); count > 0; count--, b += 4)
        store_be32(b, hosted_mmio_read(port, 4));
}

void _outsb(volatile u8 *port, const void *buf, long count)
{
    for (auto *b = static_cast<const u8 *>(buf); count > 0; count--)
        hosted_mmio_write(port, 1, *b++);
}

void _outsw(volatile u16 *port, const void *buf, long count)
{
    for (auto *b = static_cast<const u8 *>(buf); count > 0; count--, b += 2)
        hosted_mmio_write(port, 2, (u32(b[0]) << 8) | b[1]);
}

void _outsl(volatile u32 *port, const void *buf, long count)
{
    for (auto *b = static_cast<const u8 *>(buf); count > 0; count--, b += 4)
        hosted_mmio_write(port, 4, load_be32(b));
}

} // namespace vorel
