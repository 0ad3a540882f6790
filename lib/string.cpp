// The portable string and memory routines.  Byte comparisons are unsigned; results that depend
// on word order (sized_strscpy's word phase) are worked out on the console's big-endian view of
// memory, so every build gives the console's answer.  The hot copy, fill, compare and length
// routines are not here: see string.h for where they come from.
#include <vorel/bug.h>
#include <vorel/byteorder.h>
#include <vorel/ctype.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/string.h>

namespace vorel {

void *memset16(u16 *dest, u16 v, size_t count)
{
    u16 *p = dest;
    while (count--)
        *p++ = v;
    return dest;
}

void *memset32(u32 *dest, u32 v, size_t count)
{
    u32 *p = dest;
    while (count--)
        *p++ = v;
    return dest;
}

void *memset64(u64 *dest, u64 v, size_t count)
{
    u64 *p = dest;
    while (count--)
        *p++ = v;
    return dest;
}

int bcmp(const void *a, const void *b, size_t n)
{
    return memcmp(a, b, n);
}

void *memscan(void *s, int c, size_t n)
{
    u8 *p = static_cast<u8 *>(s);
    u8 b = static_cast<u8>(c);
    while (n && *p != b) {
        p++;
        n--;
    }
    return p;
}

static void *memchr_inv_bytes(const u8 *p, u8 b, size_t n)
{
    for (; n; n--, p++)
        if (*p != b)
            return const_cast<u8 *>(p);
    return nullptr;
}

void *memchr_inv(const void *s, int c, size_t n)
{
    const u8 *p = static_cast<const u8 *>(s);
    u8 b = static_cast<u8>(c);
    if (n <= 16)
        return memchr_inv_bytes(p, b, n);

    // Up to an 8-byte boundary, then 8 bytes at a time as two aligned words.
    size_t head = (8 - (reinterpret_cast<uintptr>(p) & 7)) & 7;
    if (void *r = memchr_inv_bytes(p, b, head))
        return r;
    p += head;
    n -= head;
    u32 w = b * 0x01010101u;
    for (size_t words = n / 8; words; words--, p += 8) {
        const u32 *q = reinterpret_cast<const u32 *>(p);
        if (q[0] != w || q[1] != w)
            return memchr_inv_bytes(p, b, 8);
    }
    return memchr_inv_bytes(p, b, n % 8);
}

void memcpy_and_pad(void *dest, size_t dlen, const void *src, size_t slen, int pad)
{
    if (dlen <= slen) {
        memcpy(dest, src, dlen);
    } else {
        memcpy(dest, src, slen);
        memset(static_cast<u8 *>(dest) + slen, pad, dlen - slen);
    }
}

size_t strnlen(const char *s, size_t max)
{
    const char *p = s;
    while (max-- && *p)
        p++;
    return p - s;
}

char *strcpy(char *dest, const char *src)
{
    char *d = dest;
    while ((*d++ = *src++) != 0)
        ;
    return dest;
}

char *stpcpy(char *dest, const char *src)
{
    while ((*dest = *src++) != 0)
        dest++;
    return dest;
}

char *strcat(char *dest, const char *src)
{
    strcpy(dest + strlen(dest), src);
    return dest;
}

char *strncpy(char *dest, const char *src, size_t n)
{
    char *d = dest;
    // Once the source's NUL is copied, src stays on it and the rest is NUL-filled.
    for (; n; n--, d++) {
        *d = *src;
        if (*src)
            src++;
    }
    return dest;
}

char *strncat(char *dest, const char *src, size_t n)
{
    char *d = dest + strlen(dest);
    while (n-- && *src)
        *d++ = *src++;
    *d = 0;
    return dest;
}

// The index of the first zero byte of w in memory order, or 4 when there is none.
static unsigned word_zero_byte(u32 w)
{
    u32 zeros = ~(((w & 0x7f7f7f7fu) + 0x7f7f7f7fu) | w | 0x7f7f7f7fu);
    return zeros ? __builtin_clz(zeros) / 8 : 4;
}

ssize_t sized_strscpy(char *dest, const char *src, size_t size)
{
    constexpr size_t page_size = 4096;
    if (size == 0)
        return -E2BIG;
    if (WARN_ON_ONCE(size > 0x7fffffffu))
        return -E2BIG;

    // Word phase.  An unaligned source may only be read in whole words up to the end of its
    // page: the string may end before it and the next page need not exist.
    size_t limit = size;
    uintptr addr = reinterpret_cast<uintptr>(src);
    if (addr & 3)
        limit = min(size, page_size - (addr & (page_size - 1)));
    size_t res = 0;
    for (; res + 4 <= limit; res += 4) {
        u32 w = read_word_at_a_time_be(src + res);
        unsigned z = word_zero_byte(w);
        if (z < 4) {
            // Keep the bytes up to the NUL, clear the rest of the word.
            put_unaligned_be32(w & ~(0xffffffffu >> (8 * z)), dest + res);
            return res + z;
        }
        if (res + 4 == size) {
            put_unaligned_be32(w & 0xffffff00u, dest + res);
            return -E2BIG;
        }
        put_unaligned_be32(w, dest + res);
    }

    // Byte phase: up to the NUL, or until one byte of room is left for it.
    for (; res < size - 1; res++) {
        char c = src[res];
        dest[res] = c;
        if (!c)
            return res;
    }
    dest[res] = 0;
    return src[res] ? -E2BIG : ssize_t(res);
}

size_t strlcat(char *dest, const char *src, size_t size)
{
    size_t d = strlen(dest);
    size_t s = strlen(src);
    BUG_ON(d >= size);
    size_t n = min(s, size - d - 1);
    memcpy(dest + d, src, n);
    dest[d + n] = 0;
    return d + s;
}

int strcmp(const char *a, const char *b)
{
    for (;; a++, b++) {
        u8 c1 = *a, c2 = *b;
        if (c1 != c2)
            return c1 < c2 ? -1 : 1;
        if (!c1)
            return 0;
    }
}

int strncmp(const char *a, const char *b, size_t n)
{
    for (; n; n--, a++, b++) {
        u8 c1 = *a, c2 = *b;
        if (c1 != c2)
            return int(c1) - int(c2);
        if (!c1)
            return 0;
    }
    return 0;
}

int strcasecmp(const char *a, const char *b)
{
    for (;; a++, b++) {
        int c1 = __tolower(*a), c2 = __tolower(*b);
        if (c1 != c2 || !c1)
            return c1 - c2;
    }
}

int strncasecmp(const char *a, const char *b, size_t n)
{
    for (; n; n--, a++, b++) {
        int c1 = __tolower(*a), c2 = __tolower(*b);
        if (c1 != c2 || !c1)
            return c1 - c2;
    }
    return 0;
}

char *strchr(const char *s, int c)
{
    for (; *s != char(c); s++)
        if (!*s)
            return nullptr;
    return const_cast<char *>(s);
}

char *strchrnul(const char *s, int c)
{
    while (*s && *s != char(c))
        s++;
    return const_cast<char *>(s);
}

char *strrchr(const char *s, int c)
{
    const char *last = nullptr;
    do {
        if (*s == char(c))
            last = s;
    } while (*s++);
    return const_cast<char *>(last);
}

char *strnchr(const char *s, size_t n, int c)
{
    for (; n; n--, s++) {
        if (*s == char(c))
            return const_cast<char *>(s);
        if (!*s)
            break;
    }
    return nullptr;
}

char *strnchrnul(const char *s, size_t n, int c)
{
    while (n-- && *s && *s != char(c))
        s++;
    return const_cast<char *>(s);
}

size_t strspn(const char *s, const char *accept)
{
    const char *p = s;
    while (*p && strchr(accept, *p))
        p++;
    return p - s;
}

size_t strcspn(const char *s, const char *reject)
{
    const char *p = s;
    while (*p && !strchr(reject, *p))
        p++;
    return p - s;
}

char *strpbrk(const char *s, const char *accept)
{
    for (; *s; s++)
        if (strchr(accept, *s))
            return const_cast<char *>(s);
    return nullptr;
}

char *strsep(char **s, const char *delims)
{
    char *start = *s;
    if (!start)
        return nullptr;
    char *end = strpbrk(start, delims);
    if (end)
        *end++ = 0;
    *s = end;
    return start;
}

char *strstr(const char *s, const char *find)
{
    size_t lf = strlen(find);
    if (!lf)
        return const_cast<char *>(s);
    for (size_t ls = strlen(s); ls >= lf; ls--, s++)
        if (!memcmp(s, find, lf))
            return const_cast<char *>(s);
    return nullptr;
}

char *strnstr(const char *s, const char *find, size_t len)
{
    size_t lf = strlen(find);
    if (!lf)
        return const_cast<char *>(s);
    for (; len >= lf; len--, s++)
        if (!memcmp(s, find, lf))
            return const_cast<char *>(s);
    return nullptr;
}

char *skip_spaces(const char *s)
{
    while (isspace(*s))
        s++;
    return const_cast<char *>(s);
}

char *strim(char *s)
{
    size_t n = strlen(s);
    if (!n)
        return s;
    while (n && isspace(s[n - 1]))
        n--;
    s[n] = 0;
    return skip_spaces(s);
}

char *strreplace(char *s, char old, char repl)
{
    for (char *p = s; *p; p++)
        if (*p == old)
            *p = repl;
    return s;
}

bool sysfs_streq(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    if (*a == *b)
        return true;
    if (!*a && *b == '\n' && !b[1])
        return true;
    return *a == '\n' && !a[1] && !*b;
}

int match_string(const char *const *array, size_t n, const char *s)
{
    for (size_t i = 0; i < n && array[i]; i++)
        if (!strcmp(array[i], s))
            return int(i);
    return -EINVAL;
}

int __sysfs_match_string(const char *const *array, size_t n, const char *s)
{
    for (size_t i = 0; i < n && array[i]; i++)
        if (sysfs_streq(array[i], s))
            return int(i);
    return -EINVAL;
}

} // namespace vorel
