// Strings in user memory.  strncpy_from_user copies a string in pieces through the processor
// layer's copy, none of which reaches past the page that holds its first byte; strnlen_user
// reads aligned user words through the processor layer's checked load, so a word never
// straddles a page: a read past the string's end stays within the page that holds its last
// byte.  The source pointer is clamped to the user limit first, so a string that runs up to the
// limit faults there.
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

// 0x80 in exactly the zero bytes of the word at the aligned address p, in memory order from
// the top: the first zero byte is the one the leading zero bits end in.
inline u32 zero_bytes(const char *p)
{
    u32 w;
    __builtin_memcpy(&w, p, 4);
    u32 v = be32_to_cpu(be32{w});
    return ~(((v & 0x7f7f7f7fu) + 0x7f7f7f7fu) | v | 0x7f7f7f7fu);
}

// The offset of the first zero among the n bytes at p, or n.  Whole words at a time from an
// aligned address: the bytes are kernel memory the caller has just written.
inline unsigned long find_zero(const char *p, unsigned long n)
{
    unsigned long i = 0;
    for (; i < n && (reinterpret_cast<unsigned long>(p + i) & 3); i++)
        if (!p[i])
            return i;
    for (; n - i >= 4; i += 4) {
        if (u32 zeros = zero_bytes(p + i))
            return i + unsigned(__builtin_clz(zeros)) / 8;
    }
    for (; i < n; i++)
        if (!p[i])
            return i;
    return n;
}

// The first piece of a string read in one copy, and the pieces after it.  Path names are a few
// dozen bytes at most; 24 bytes is what one move of the processor layer's copy takes into a
// names record's inline buffer (8 bytes into a cache line).
constexpr unsigned long FIRST_PIECE = 24;
constexpr unsigned long LATER_PIECE = 256;

// The bytes that fit in the count, the piece and the page of s.
inline unsigned long piece_at(unsigned long s, unsigned long room, unsigned long piece)
{
    unsigned long to_page_end = PAGE_SIZE - (s & (PAGE_SIZE - 1));
    unsigned long n = room < to_page_end ? room : to_page_end;
    return n < piece ? n : piece;
}

// The pieces after the first: res bytes are in with no terminator among them, the next is at s.
noinline long strncpy_rest(char *dst, unsigned long s, unsigned long limit, unsigned long res)
{
    while (res < limit) {
        unsigned long n = piece_at(s, limit - res, LATER_PIECE);
        unsigned long left = __copy_tofrom_user(dst + res, reinterpret_cast<const void *>(s), n);
        unsigned long got = n - left;
        unsigned long z = find_zero(dst + res, got);
        if (z < got)
            return long(res + z);
        if (left)
            return -EFAULT;
        res += n;
        s += n;
    }
    return long(res);
}

// strncpy_from_user once its first piece of n bytes from s is copied, left of them missing.
noinline long strncpy_first_done(char *dst, unsigned long s, unsigned long count, unsigned long n,
                                 unsigned long left)
{
    unsigned long got = n - left;
    unsigned long z = find_zero(dst, got);
    if (likely(z < got))
        return long(z);
    if (left)
        return -EFAULT;
    return strncpy_rest(dst, s + n, count, n);
}

// strncpy_from_user's first piece when it is not the common one: shorter than a whole piece
// (the count or the page's end), or into a buffer that is not word-aligned.
noinline long strncpy_first(char *dst, unsigned long s, unsigned long count)
{
    unsigned long n = piece_at(s, count, FIRST_PIECE);
    unsigned long left = __copy_tofrom_user(dst, reinterpret_cast<const void *>(s), n);
    return strncpy_first_done(dst, s, count, n, left);
}

} // namespace

// The string comes in pieces through the processor layer's copy, each within the count and
// within the page that holds its first byte, so a piece never reads past the end of that page:
// a piece that faults at its start (an unreadable page) leaves the next byte unread, -EFAULT
// unless a terminator came before it.
long strncpy_from_user(char *dst, const char *src, long count)
{
    if (count <= 0)
        return 0;
    auto s = reinterpret_cast<unsigned long>(mask_user_address(src));
    auto c = static_cast<unsigned long>(count);
    // The common first piece: a whole one, within the page, into a word-aligned buffer, its
    // words searched in line.
    if (likely(c >= FIRST_PIECE) && likely((s & (PAGE_SIZE - 1)) <= PAGE_SIZE - FIRST_PIECE) &&
        likely(!(reinterpret_cast<unsigned long>(dst) & 3))) {
        unsigned long left = __copy_tofrom_user(dst, reinterpret_cast<const void *>(s), FIRST_PIECE);
        if (unlikely(left))
            return strncpy_first_done(dst, s, c, FIRST_PIECE, left);
        for (unsigned long i = 0; i < FIRST_PIECE; i += 4)
            if (u32 zeros = zero_bytes(dst + i))
                return long(i + unsigned(__builtin_clz(zeros)) / 8);
        return strncpy_rest(dst, s + FIRST_PIECE, c, FIRST_PIECE);
    }
    return strncpy_first(dst, s, c);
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
