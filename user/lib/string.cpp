// Memory and string routines.  Copies and fills move whole words once the destination is word
// aligned and, for copies, the source shares its alignment; everything else goes byte by byte.
// The compiler may call memcpy, memmove, memset and memcmp itself.
#include <rt/string.h>

namespace {

using word = unsigned long;
constexpr unsigned long word_size = sizeof(word);

inline bool aligned(const void *p)
{
    // The size is a power of two, so size minus one masks the low address bits: with 4-byte words,
    // 0x1006 & 3 is 2, not aligned.
    return (reinterpret_cast<unsigned long>(p) & (word_size - 1)) == 0;
}

inline bool same_alignment(const void *a, const void *b)
{
    // XOR clears the bits on which the addresses agree: 0x1001 ^ 0x2005 ends in 4, and 4 & 3 is 0,
    // so the same byte steps align both.
    return ((reinterpret_cast<unsigned long>(a) ^ reinterpret_cast<unsigned long>(b)) &
            (word_size - 1)) == 0;
}

// Works from the lowest address up, which memmove needs when the destination lies below the
// source: each source byte is read before a store reaches it. Equal alignment puts overlapping
// ranges whole words apart, so this holds for word moves too.
void copy_forward(unsigned char *d, const unsigned char *s, unsigned long n)
{
    if (same_alignment(d, s)) {
        // Testing n as well stops a short copy that ends before the boundary.
        while (n && !aligned(d)) {
            *d++ = *s++;
            n--;
        }
        for (; n >= word_size; n -= word_size, d += word_size, s += word_size)
            *reinterpret_cast<word *>(d) = *reinterpret_cast<const word *>(s);
    }
    // The tail after the words, or the whole copy when the alignments differ.
    while (n--)
        *d++ = *s++;
}

void copy_backward(unsigned char *d, const unsigned char *s, unsigned long n)
{
    // Both pointers start one past the end, hence the decrement before each move.
    d += n;
    s += n;
    if (same_alignment(d, s)) {
        // Here the end is aligned, not the start: 10 bytes ending at 0x100a take two byte steps,
        // then two 4-byte words.
        while (n && !aligned(d)) {
            *--d = *--s;
            n--;
        }
        for (; n >= word_size; n -= word_size) {
            d -= word_size;
            s -= word_size;
            *reinterpret_cast<word *>(d) = *reinterpret_cast<const word *>(s);
        }
    }
    while (n--)
        *--d = *--s;
}

} // namespace

extern "C" {

void *memcpy(void *dst, const void *src, unsigned long n)
{
    copy_forward(static_cast<unsigned char *>(dst), static_cast<const unsigned char *>(src), n);
    return dst;
}

void *memmove(void *dst, const void *src, unsigned long n)
{
    auto *d = static_cast<unsigned char *>(dst);
    auto *s = static_cast<const unsigned char *>(src);
    // Copying forward is safe unless the destination starts inside the source.
    if (d <= s || d >= s + n)
        copy_forward(d, s, n);
    else
        copy_backward(d, s, n);
    return dst;
}

void *memset(void *dst, int c, unsigned long n)
{
    auto *d = static_cast<unsigned char *>(dst);
    auto b = static_cast<unsigned char>(c);
    while (n && !aligned(d)) {
        *d++ = b;
        n--;
    }
    // ~0ul / 0xff has a 1 in each byte, 0x01010101 for 4-byte words, so b = 0x2a gives 0x2a2a2a2a.
    word w = b * (~0ul / 0xff);
    for (; n >= word_size; n -= word_size, d += word_size)
        *reinterpret_cast<word *>(d) = w;
    while (n--)
        *d++ = b;
    return dst;
}

int memcmp(const void *a, const void *b, unsigned long n)
{
    auto *p = static_cast<const unsigned char *>(a);
    auto *q = static_cast<const unsigned char *>(b);
    for (; n; n--, p++, q++)
        if (*p != *q)
            return *p < *q ? -1 : 1;
    return 0;
}

void *memchr(const void *s, int c, unsigned long n)
{
    auto *p = static_cast<const unsigned char *>(s);
    for (; n; n--, p++)
        if (*p == static_cast<unsigned char>(c))
            return const_cast<unsigned char *>(p);
    return nullptr;
}

unsigned long strlen(const char *s)
{
    const char *p = s;
    while (*p)
        p++;
    return p - s;
}

unsigned long strnlen(const char *s, unsigned long max)
{
    unsigned long n = 0;
    // The limit is tested first, so s[max] is not read.
    while (n < max && s[n])
        n++;
    return n;
}

int strcmp(const char *a, const char *b)
{
    return strncmp(a, b, ~0ul);
}

int strncmp(const char *a, const char *b, unsigned long n)
{
    auto *p = reinterpret_cast<const unsigned char *>(a);
    auto *q = reinterpret_cast<const unsigned char *>(b);
    for (; n; n--, p++, q++) {
        if (*p != *q)
            return *p < *q ? -1 : 1;
        // The bytes are equal here, so a zero ends both strings.
        if (!*p)
            break;
    }
    return 0;
}

char *strcpy(char *dst, const char *src)
{
    // The extra byte carries the terminator.
    memcpy(dst, src, strlen(src) + 1);
    return dst;
}

char *strcat(char *dst, const char *src)
{
    strcpy(dst + strlen(dst), src);
    return dst;
}

char *strchr(const char *s, int c)
{
    for (;; s++) {
        // The match comes before the end test, so c = 0 finds the terminator.
        if (*s == static_cast<char>(c))
            return const_cast<char *>(s);
        if (!*s)
            return nullptr;
    }
}

char *strrchr(const char *s, int c)
{
    const char *last = nullptr;
    for (;; s++) {
        if (*s == static_cast<char>(c))
            last = s;
        if (!*s)
            return const_cast<char *>(last);
    }
}

char *strstr(const char *haystack, const char *needle)
{
    unsigned long n = strlen(needle);
    for (; *haystack; haystack++)
        if (!strncmp(haystack, needle, n))
            return const_cast<char *>(haystack);
    // Reached with an empty needle only if the haystack was empty from the start; otherwise the
    // first strncmp, with n = 0, has already matched.
    return n ? nullptr : const_cast<char *>(haystack);
}

} // extern "C"
