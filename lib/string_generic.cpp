// Portable forms of the copy, fill, compare, search and length routines that the console has in
// assembly.  They follow the same word-at-a-time algorithms, with memory read in the console's
// big-endian order wherever the order shows in a result (memcmp's sign, strlen's zero search),
// so an arch layer that builds memcpy and friends on them gives the console's answers.  Nothing
// on the console links them; the hosted layer does (arch/hosted/lib/string.cpp).
#include <vorel/byteorder.h>
#include <vorel/string.h>

namespace vorel {

static __always_inline u32 load32(const u8 *p) { return get_unaligned(reinterpret_cast<const u32 *>(p)); }
static __always_inline void store32(u8 *p, u32 v) { put_unaligned(v, reinterpret_cast<u32 *>(p)); }

void *generic_memcpy(void *dest, const void *src, size_t n)
{
    u8 *d = static_cast<u8 *>(dest);
    const u8 *s = static_cast<const u8 *>(src);
    if (n >= 8) {
        // Align the destination, then two words per step.
        for (; reinterpret_cast<uintptr>(d) & 3; n--)
            *d++ = *s++;
        for (; n >= 8; n -= 8, d += 8, s += 8) {
            u32 w0 = load32(s), w1 = load32(s + 4);
            store32(d, w0);
            store32(d + 4, w1);
        }
    }
    if (n >= 4) {
        store32(d, load32(s));
        d += 4;
        s += 4;
        n -= 4;
    }
    while (n--)
        *d++ = *s++;
    return dest;
}

void *generic_backwards_memcpy(void *dest, const void *src, size_t n)
{
    u8 *d = static_cast<u8 *>(dest) + n;
    const u8 *s = static_cast<const u8 *>(src) + n;
    if (n >= 8) {
        for (; reinterpret_cast<uintptr>(d) & 3; n--)
            *--d = *--s;
        for (; n >= 8; n -= 8) {
            d -= 8;
            s -= 8;
            u32 w1 = load32(s + 4), w0 = load32(s);
            store32(d + 4, w1);
            store32(d, w0);
        }
    }
    if (n >= 4) {
        d -= 4;
        s -= 4;
        n -= 4;
        store32(d, load32(s));
    }
    while (n--)
        *--d = *--s;
    return dest;
}

void *generic_memmove(void *dest, const void *src, size_t n)
{
    if (dest > src)
        return generic_backwards_memcpy(dest, src, n);
    return generic_memcpy(dest, src, n);
}

void *generic_memset(void *dest, int c, size_t n)
{
    u8 *d = static_cast<u8 *>(dest);
    u8 b = static_cast<u8>(c);
    if (n < 4) {
        while (n--)
            *d++ = b;
        return dest;
    }
    // The first word at any alignment, then aligned words, then the tail.
    u32 w = b * 0x01010101u;
    u8 *end = d + n;
    store32(d, w);
    u8 *p = reinterpret_cast<u8 *>((reinterpret_cast<uintptr>(d) + 4) & ~uintptr(3));
    for (; end - p >= 4; p += 4)
        *reinterpret_cast<u32 *>(p) = w;
    while (p < end)
        *p++ = b;
    return dest;
}

void generic_fill_linked_records(void *dest, const u32 tmpl[8], size_t n)
{
    u32 *r = static_cast<u32 *>(dest);
    for (size_t i = 0; i < n; i++, r += 8) {
        for (unsigned w = 0; w < 8; w++)
            r[w] = tmpl[w];
        r[1] = r[2] = u32(reinterpret_cast<uintptr>(&r[1]));
    }
}

int generic_memcmp(const void *a, const void *b, size_t n)
{
    const u8 *p = static_cast<const u8 *>(a);
    const u8 *q = static_cast<const u8 *>(b);
    for (; n >= 4; n -= 4, p += 4, q += 4) {
        u32 x = get_unaligned_be32(p), y = get_unaligned_be32(q);
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (n >= 2) {
        int d = int(get_unaligned_be16(p)) - int(get_unaligned_be16(q));
        if (d)
            return d;
        p += 2;
        q += 2;
        n -= 2;
    }
    return n ? int(*p) - int(*q) : 0;
}

void *generic_memchr(const void *s, int c, size_t n)
{
    // The byte is compared with the whole int: a c outside 0..255 matches nothing.
    for (const u8 *p = static_cast<const u8 *>(s); n; n--, p++)
        if (*p == c)
            return const_cast<u8 *>(p);
    return nullptr;
}

size_t generic_strlen(const char *s)
{
    // Aligned words from the one holding s[0]; the bytes before s in that word count as
    // non-zero.  No aligned word crosses into a page the string does not reach.
    uintptr off = reinterpret_cast<uintptr>(s) & 3;
    const char *p = s - off;
    u32 w = read_word_at_a_time_be(p) | ~(0xffffffffu >> (8 * off));
    while (!((w - 0x01010101u) & ~w & 0x80808080u)) {
        p += 4;
        w = read_word_at_a_time_be(p);
    }
    u32 zeros = ~(((w & 0x7f7f7f7fu) + 0x7f7f7f7fu) | w | 0x7f7f7f7fu);
    return (p - s) + __builtin_clz(zeros) / 8;
}

} // namespace vorel
