// Strings in user memory, read a word at a time.  Every read is an aligned user word through
// the processor layer's checked load, so a word never straddles a page: a read past the
// string's end stays within the page that holds its last byte.  The source pointer is clamped
// to the user limit first, so a string that runs up to the limit faults there.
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

} // namespace

long strncpy_from_user(char *dst, const char *src, long count)
{
    if (count <= 0)
        return 0;
    auto s = reinterpret_cast<unsigned long>(mask_user_address(src));
    // Aligned words from the one that holds the first byte, each loaded once: the word that
    // faults holds the next byte to copy, in the same page, so that byte cannot be read.
    unsigned long a = s & ~3ul;
    unsigned first = s & 3;
    long res = 0;
    for (;;) {
        u8 b[4];
        if (load_word(b, a))
            return -EFAULT;
        // A whole word of the string with room for it moves at once.
        u32 w;
        __builtin_memcpy(&w, b, 4);
        if (!first && !has_zero(w) && count - res >= 4) {
            __builtin_memcpy(dst + res, &w, 4);
            res += 4;
            if (res == count)
                return res;
            a += 4;
            continue;
        }
        for (unsigned i = first; i < 4; i++) {
            dst[res] = char(b[i]);
            if (!b[i])
                return res;
            if (++res == count)
                return res;
        }
        first = 0;
        a += 4;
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
