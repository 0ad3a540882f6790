// The console's compare, length and search routines (memcmp, strlen, memchr) against simple
// references over every alignment and a range of lengths; the word reads near an inaccessible
// page (strlen, and the word phase of sized_strscpy on big-endian words); the plain C names that
// libfdt calls.
#include "ttest.h"
#include "tsys.h"

#include <vorel/errno.h>
#include <vorel/string.h>

using namespace vorel;

// Runs the compare, length and search routines over nested loops of offset, length and position,
// and holds each result against one worked out in plain C or known from how the buffer was filled.
// Calls written with :: reach the C-linkage declarations here, those with vorel:: the names in
// that namespace. The large loops count mismatches in a local bad, print the first five and make
// one check of the total at the end.
extern "C" int memcmp(const void *, const void *, size_t);
extern "C" size_t strlen(const char *);
extern "C" void *memchr(const void *, int, size_t);
extern "C" int strcmp(const char *, const char *);
extern "C" int strncmp(const char *, const char *, size_t);
extern "C" char *strchr(const char *, int);
extern "C" char *strrchr(const char *, int);
extern "C" size_t strnlen(const char *, size_t);

// memcmp's contract: whole big-endian words give 1 or -1, then a half-word difference, then a
// byte difference.
static int ref_memcmp(const u8 *a, const u8 *b, unsigned n)
{
    unsigned i = 0;
    for (; i + 4 <= n; i += 4)
        for (unsigned k = 0; k < 4; k++)
            if (a[i + k] != b[i + k])
                return a[i + k] < b[i + k] ? -1 : 1;
    // At most three bytes are left here. With n = 7 the word loop covers bytes 0-3, this step
    // bytes 4-5 and the last line byte 6.
    if (i + 2 <= n) {
        int d = (a[i] << 8 | a[i + 1]) - (b[i] << 8 | b[i + 1]);
        if (d)
            return d;
        i += 2;
    }
    return i < n ? a[i] - b[i] : 0;
}

static void memcmp_signs_and_differences()
{
    struct {
        const char *a, *b;
        unsigned n;
        int want;
    } cases[] = {
        {"\x01\x00\x00\x00", "\x00\xff\xff\xff", 4, 1},  // the first byte decides the word
        {"\x00\x00\x00\x01", "\x00\x00\x00\xff", 4, -1}, // a word difference is only a sign
        {"abcd\x10", "abcd\x01", 5, 15},                 // a trailing byte gives the difference
        {"abcd\x01\x00", "abcd\x00\xff", 6, 1},          // a trailing half-word: 0x100 - 0xff
        {"abcd\x00\x01", "abcd\x02\x00", 6, -0x1ff},
        {"abcdef\x80", "abcdef\x7f", 7, 1},
        {"\xff", "\x00", 1, 255},
        {"same", "same", 4, 0},
        {"x", "y", 0, 0},
    };
    for (auto &c : cases)
        TT_EQ(::memcmp(c.a, c.b, c.n), c.want);
    // Three bytes hold no whole word: "ab" matches as a half-word, then 'c' - 'd' gives -1.
    TT_EQ(vorel::bcmp("abc", "abd", 3), -1);

    alignas(8) static u8 a[80], b[80];
    int bad = 0;
    for (unsigned ao = 0; ao < 4; ao++)
        for (unsigned bo = 0; bo < 4; bo++)
            for (unsigned n = 0; n <= 40; n++)
                for (unsigned pos = 0; pos <= n; pos++)
                    for (int sign = -1; sign <= 1; sign += 2) {
                        for (unsigned i = 0; i < n; i++)
                            a[ao + i] = b[bo + i] = u8(0x40 + i * 3);
                        // pos == n leaves the two ranges equal. Otherwise pos is at most 39, so
                        // the byte in a stays within 0x58 to 0xa8 without wrapping. For pos 0 and
                        // sign -1 it is 0x7f against 0x80, which a signed byte compare would order
                        // wrongly.
                        if (pos < n) {
                            a[ao + pos] = u8(0x80 + sign * (pos % 64 + 1));
                            b[bo + pos] = 0x80;
                        }
                        int got = ::memcmp(a + ao, b + bo, n);
                        if (got != ref_memcmp(a + ao, b + bo, n) && bad++ < 5) {
                            tt::puts("memcmp ao/bo/n/pos: ");
                            tt::put_dec(ao);
                            tt::puts(" ");
                            tt::put_dec(bo);
                            tt::puts(" ");
                            tt::put_dec(n);
                            tt::puts(" ");
                            tt::put_dec(pos);
                            tt::puts("\n");
                        }
                    }
    TT_EQ(bad, 0);
}

static void strlen_every_alignment()
{
    alignas(8) static u8 buf[96];
    int bad = 0;
    // Bytes before the string are zero or non-zero: neither may count.
    for (int before = 0; before < 2; before++)
        for (unsigned off = 0; off < 8; off++)
            for (unsigned len = 0; len <= 40; len++) {
                // A scan by aligned words also sees bytes before the string, and zeros there must
                // not end it early. With the 0x80 fill, the terminator is the only zero in the
                // buffer.
                for (unsigned i = 0; i < sizeof(buf); i++)
                    buf[i] = before ? 0x80 : 0;
                // 0x80, 0x01 and 0xff are bytes that an inexact word-wide zero test can mistake
                // for zero.
                for (unsigned i = 0; i < len; i++)
                    buf[8 + off + i] = u8(i % 3 == 0 ? 0x80 : i % 3 == 1 ? 0x01 : 0xff);
                buf[8 + off + len] = 0;
                if (::strlen(reinterpret_cast<char *>(buf + 8 + off)) != len && bad++ < 5) {
                    tt::puts("strlen off/len: ");
                    tt::put_dec(off);
                    tt::puts(" ");
                    tt::put_dec(len);
                    tt::puts("\n");
                }
            }
    TT_EQ(bad, 0);
}

static void memchr_every_alignment()
{
    alignas(8) static u8 buf[64];
    for (unsigned i = 0; i < sizeof(buf); i++)
        buf[i] = u8(i + 0x30);
    int bad = 0;
    for (unsigned off = 0; off < 8; off++)
        for (unsigned n = 0; n <= 40; n++)
            for (unsigned pos = 0; pos <= n + 1; pos++) {
                // The fill makes every byte value unique, so c occurs only at off + pos. For pos n
                // and n + 1 it lies just past the range, and the result must be null.
                int c = 0x30 + off + pos;
                void *want = pos < n ? buf + off + pos : nullptr;
                if (::memchr(buf + off, c, n) != want && bad++ < 5) {
                    tt::puts("memchr off/n/pos: ");
                    tt::put_dec(off);
                    tt::puts(" ");
                    tt::put_dec(n);
                    tt::puts(" ");
                    tt::put_dec(pos);
                    tt::puts("\n");
                }
            }
    TT_EQ(bad, 0);
    // The whole int is compared: no byte equals 0x141 or -1.
    const u8 s[] = {0x41, 0xff, 0x00};
    // 0x141 cut to a byte would be 0x41 and match s[0]; -1 would become 0xff and match s[1].
    TT_CHECK(::memchr(s, 0x141, 3) == nullptr);
    TT_CHECK(::memchr(s, -1, 3) == nullptr);
    TT_CHECK(::memchr(s, 0xff, 3) == s + 1);
    TT_CHECK(::memchr(s, 0, 3) == s + 2);
}

static void reads_stop_at_the_page_end()
{
    u8 *page = tt::guarded_page();
    TT_CHECK(page != nullptr);
    if (!page)
        return;
    u8 *end = page + 0x1000;
    for (unsigned len = 0; len < 12; len++) {
        // The terminator takes the page's last byte, so a read past it faults and ends the
        // program. The twelve lengths bring the start to every word alignment.
        char *s = reinterpret_cast<char *>(end - len - 1);
        for (unsigned i = 0; i < len; i++)
            s[i] = char('a' + i);
        s[len] = 0;
        TT_EQ(::strlen(s), len);
        char d[16];
        TT_EQ(sized_strscpy(d, s, sizeof(d)), long(len));
        TT_EQ(vorel::memcmp(d, s, len + 1), 0);
    }
}

static void strscpy_big_endian_words()
{
    // Word phase: the NUL's word is stored with every byte after the NUL cleared; bytes beyond
    // that word are untouched.
    alignas(4) char src[12] = "abcdef";
    // A non-zero byte after the NUL, in the same word: the copy must store e, f and two zeros, not
    // the X, and leave d[8] onwards as '#'.
    src[7] = 'X';
    alignas(4) char d[12];
    for (char &c : d)
        c = '#';
    TT_EQ(sized_strscpy(d, src, sizeof(d)), 6l);
    TT_EQ(vorel::memcmp(d, "abcdef\0\0####", 12), 0);
    // Eight characters leave no room for the NUL: seven are kept, the eighth byte is the
    // terminator and the return is an error.
    TT_EQ(sized_strscpy(d, "abcdefgh", 8), -long(E2BIG));
    TT_EQ(vorel::memcmp(d, "abcdefg", 8), 0);
}

static void plain_c_names()
{
    TT_EQ(::strcmp("abc", "abd"), -1);
    TT_EQ(::strcmp("b", "a"), 1);
    // strncmp gives the byte difference, 99 - 122 = -23, where strcmp above gives only a sign.
    TT_EQ(::strncmp("abc", "abz", 3), 'c' - 'z');
    TT_EQ(::strncmp("abc", "abz", 2), 0);
    const char *s = "path/to/node";
    TT_CHECK(::strchr(s, '/') == s + 4);
    TT_CHECK(::strrchr(s, '/') == s + 7);
    TT_CHECK(::strchr(s, 0) == s + 12);
    TT_EQ(::strnlen(s, 4), 4ul);
    TT_EQ(::strnlen(s, 40), 12ul);
}

extern "C" int tt_main()
{
    memcmp_signs_and_differences();
    strlen_every_alignment();
    memchr_every_alignment();
    reads_stop_at_the_page_end();
    strscpy_big_endian_words();
    plain_c_names();
    return 0;
}
