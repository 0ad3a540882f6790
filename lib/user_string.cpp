// Strings in user memory, read a word at a time.  Every read is an aligned user word through
// the processor layer's checked load, so a word never straddles a page: a read past the
// string's end stays within the page that holds its last byte.  The source pointer is clamped
// to the user limit first, so a string that runs up to the limit faults there.
#include <vorel/byteorder.h>
#include <vorel/errno.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>

namespace vorel {

namespace {

// The four-byte moves are the compiler's own (__builtin_memcpy): a freestanding build would
// otherwise make each one a call.

// Whether any byte of the word is zero.
inline bool has_zero(u32 w) { return ((w - 0x01010101u) & ~w & 0x80808080u) != 0; }

// The four bytes of the user word at the aligned address a, in memory order.
inline int load_word(u8 out[4], unsigned long a)
{
    u32 w;
    if (__get_user_word(&w, reinterpret_cast<const void *>(a), 4))
        return -EFAULT;
    __builtin_memcpy(out, &w, 4);
    return 0;
}

// The user word at the aligned address a as a number whose top byte is the first in memory.
inline int load_word_be(u32 *v, unsigned long a)
{
    u32 w;
    if (__get_user_word(&w, reinterpret_cast<const void *>(a), 4))
        return -EFAULT;
    *v = be32_to_cpu(be32{w});
    return 0;
}

// 0x80 in exactly the bytes of v that are zero.
inline u32 zero_bytes(u32 v) { return ~(((v & 0x7f7f7f7fu) + 0x7f7f7f7fu) | v | 0x7f7f7f7fu); }

inline void store_word_be(char *p, u32 v)
{
    be32 out = cpu_to_be32(v);
    __builtin_memcpy(p, &out, 4);
}

} // namespace

long strncpy_from_user(char *dst, const char *src, long count)
{
    if (count <= 0)
        return 0;
    auto s = reinterpret_cast<unsigned long>(mask_user_address(src));
    // Aligned words from the one that holds the first byte, each loaded once: the word that
    // faults holds the next byte to copy, in the same page, so that byte cannot be read.
    unsigned long a = s & ~3ul;
    u32 w;
    if (load_word_be(&w, a))
        return -EFAULT;
    // w holds the next n bytes of the string at its top, zeros below them; pad marks those
    // low bytes as no terminator.
    unsigned n = 4;
    u32 pad = 0;
    if (unsigned first = s & 3) {
        n = 4 - first;
        w <<= 8 * first;
        pad = ~0u >> (8 * n);
    }
    long res = 0;
    // With room for a word, the bytes move a word at a time: a word of the string whole, the
    // one with the terminator up to it with zeros after.
    while (likely(count - res >= 4)) {
        if (u32 zeros = zero_bytes(w | pad)) {
            unsigned z = unsigned(__builtin_clz(zeros)) / 8;
            store_word_be(dst + res, z ? w & (~0u << (32 - 8 * z)) : 0);
            return res + long(z);
        }
        store_word_be(dst + res, w);
        res += n;
        if (res == count)
            return res;
        a += 4;
        if (load_word_be(&w, a))
            return -EFAULT;
        n = 4;
        pad = 0;
    }
    // Room for fewer than four bytes: one at a time up to the terminator or the count.
    for (;;) {
        for (; n; n--, w <<= 8) {
            char c = char(w >> 24);
            dst[res] = c;
            if (!c || ++res == count)
                return res;
        }
        a += 4;
        if (load_word_be(&w, a))
            return -EFAULT;
        n = 4;
    }
}

long strnlen_user(const char *src, long count)
{
    if (count <= 0)
        return 0;
    auto s = reinterpret_cast<unsigned long>(mask_user_address(src));
    unsigned head = s & 3;
    unsigned long a = s - head;
    unsigned long words = (static_cast<unsigned long>(count) + head + 3) / 4;
    for (unsigned long i = 0; i < words; i++, a += 4) {
        u8 b[4];
        if (load_word(b, a))
            return 0;
        // The bytes before the string's start are not part of it.
        for (unsigned j = 0; !i && j < head; j++)
            b[j] = 0xff;
        u32 w;
        __builtin_memcpy(&w, b, 4);
        if (!has_zero(w))
            continue;
        unsigned z = 0;
        while (b[z])
            z++;
        return long(a + z - s + 1);
    }
    return count + 1;
}

} // namespace vorel
