// The string and memory routines in the hosted build: the portable routines and the portable
// forms of the console's assembly.  Expected values are written out where the kernel's contract
// differs from the host C library's (strcmp's -1/0/1, memcmp's word signs, strcasecmp's Latin-1
// folding), so the host library is never the oracle for those.
#include <sys/mman.h>
#include <unistd.h>

#include <hosted/trap.h>
#include <vorel/ctype.h>
#include <vorel/errno.h>
#include <vorel/string.h>

using namespace vorel;

namespace {

// A string placed to end at the end of an accessible page, with an inaccessible page after it:
// any read past the page shows as a fault.
class guarded_page {
  public:
    // Both pages come from one mmap call, so the second is certain to follow the first directly. A
    // failed mapping leaves base_ null, which ok() reports; tests assert ok() before place(),
    // because place() computes its address from base_.
    guarded_page()
    {
        void *p = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = p == MAP_FAILED ? nullptr : static_cast<char *>(p);
        if (base_)
            mprotect(base_ + page, page, PROT_NONE);
    }
    // The unmap length must match the two pages that the constructor mapped; a failed mapping left
    // nothing to release.
    ~guarded_page()
    {
        if (base_)
            munmap(base_, 2 * page);
    }
    // Copies s (with its NUL) so that the NUL is the page's last byte.
    char *place(const char *s)
    {
        // n counts the NUL, so "abc" takes 4 bytes and starts at offset 4092 of the page. The
        // length therefore picks the alignment of the start. Calls share the one page: a second
        // call writes over the text of the first, and s with its NUL must fit in 4096 bytes.
        size_t n = ::strlen(s) + 1;
        char *at = base_ + page - n;
        ::memcpy(at, s, n);
        return at;
    }
    bool ok() const { return base_ != nullptr; }
    static constexpr size_t page = 4096;

  private:
    char *base_;
};

// The explicit length keeps embedded NULs in the comparison, where a C string compare would stop
// at the first one.
std::string bytes(const void *p, size_t n) { return std::string(static_cast<const char *>(p), n); }

// The trap handler is a free function with no object argument, so it reports to the tests through
// these two variables. trap_counter resets them when it is constructed.
int trap_count;
const bug_entry *last_bug;
// The tests that install this handler expect the routine that trapped to carry on: sized_strscpy
// still returns -E2BIG and copy_page still copies the whole page.
bool count_trap(unsigned long, const bug_entry *bug)
{
    trap_count++;
    last_bug = bug;
    return true;
}

// Counts warning traps for the life of the object.
struct trap_counter {
    trap_counter()
    {
        trap_count = 0;
        last_bug = nullptr;
        hosted_trap_handler = count_trap;
    }
    // The handler is set to null, not back to an earlier value, so two counters must not overlap:
    // the end of the inner one would also stop the outer one from counting.
    ~trap_counter() { hosted_trap_handler = nullptr; }
};

} // namespace

TEST(ctype, latin1_table_classes)
{
    // Bounds are inclusive, and the entries run in ascending order with no gap. Note the splits
    // inside the alphabet: 'A' to 'F' and 'a' to 'f' also carry _X, while 0xd7 and 0xf7 are
    // punctuation in the middle of the Latin-1 letters.
    struct range {
        unsigned lo, hi;
        u8 bits;
    } ranges[] = {
        {0x00, 0x08, _C}, {0x09, 0x0d, _C | _S}, {0x0e, 0x1f, _C}, {0x20, 0x20, _S | _SP},
        {0x21, 0x2f, _P}, {'0', '9', _D}, {0x3a, 0x40, _P}, {'A', 'F', _U | _X}, {'G', 'Z', _U},
        {0x5b, 0x60, _P}, {'a', 'f', _L | _X}, {'g', 'z', _L}, {0x7b, 0x7e, _P}, {0x7f, 0x7f, _C},
        {0x80, 0x9f, 0}, {0xa0, 0xa0, _S | _SP}, {0xa1, 0xbf, _P}, {0xc0, 0xd6, _U},
        {0xd7, 0xd7, _P}, {0xd8, 0xde, _U}, {0xdf, 0xf6, _L}, {0xf7, 0xf7, _P}, {0xf8, 0xff, _L},
    };
    unsigned covered = 0;
    for (auto &r : ranges)
        for (unsigned c = r.lo; c <= r.hi; c++, covered++)
            EXPECT_EQ(_ctype[c], r.bits) << std::hex << c;
    // Guards the list itself: a forgotten range would leave characters unchecked without failing
    // any comparison, but the total would then fall short of 256.
    EXPECT_EQ(covered, 256u);
    // The eight class masks together fill the u8 table entry, so there is no spare bit for a
    // further class. A plain space, for example, holds _S | _SP, which is 0x20 + 0x80 = 0xa0.
    EXPECT_EQ(_U | _L | _D | _C | _P | _S | _X | _SP, 0xff);
    EXPECT_EQ(_U, 0x01);
    EXPECT_EQ(_S, 0x20);
    EXPECT_EQ(_SP, 0x80);
}

TEST(ctype, tests_and_tolower_fold_latin1)
{
    EXPECT_TRUE(vorel::isalnum('z') && vorel::isalnum('0') && vorel::isalnum(0xc5) && !vorel::isalnum('_'));
    // 0x85 lies in the range 0x80 to 0x9f, which has no class bits at all in the table, so it is
    // not a space here, while 0xa0 carries _S.
    EXPECT_TRUE(vorel::isspace(0xa0) && vorel::isspace('\v') && !vorel::isspace(0x85));
    EXPECT_TRUE(vorel::isxdigit('F') && vorel::isxdigit('a') && !vorel::isxdigit('g'));
    EXPECT_TRUE(vorel::isdigit('9') && !vorel::isdigit(0xb2));
    // A capital moves up by 0x20, so 0xc0 becomes 0xe0. 0xd7 lies between capitals but is classed
    // as punctuation, so it must stay as it is; adding 0x20 by range alone would turn it into
    // 0xf7.
    struct {
        u8 in, out;
    } cases[] = {{'A', 'a'}, {'Z', 'z'}, {'a', 'a'}, {'@', '@'}, {0xc0, 0xe0},
                 {0xde, 0xfe}, {0xd7, 0xd7}, {0xdf, 0xdf}, {0xff, 0xff}, {0x80, 0x80}};
    for (auto &c : cases)
        EXPECT_EQ(__tolower(c.in), c.out) << std::hex << unsigned(c.in);
}

// Copy, move and fill over every alignment and a range of lengths, against byte loops, with
// guard bytes around the destination.
class copy_fill : public ::testing::Test {
  protected:
    // The sizes leave room for the worst cases. Copies and fills end at 32 + 7 + 300 = 339 at the
    // latest, and the memmove test stays between 200 - 20 = 180 and 203 + 20 + 300 = 523, so
    // untouched bytes remain on both sides within the 600.
    static constexpr size_t guard = 32, area = 600;
    // The strict alignment makes the offsets used in the tests equal to the real misalignment, so
    // that offset 0 is the aligned case and 1 to 7 are not.
    alignas(64) u8 src[area];
    alignas(64) u8 dst[area];
    alignas(64) u8 ref[area];
    // Because 7 is odd, the pattern takes 256 bytes to repeat, so a copy from a slightly wrong
    // offset shows. Different seeds tell copied bytes from untouched ones, and dst and ref need
    // the same seed to start out equal.
    void fill(u8 *p, unsigned seed)
    {
        for (size_t i = 0; i < area; i++)
            p[i] = u8(i * 7 + seed);
    }
    // The lengths sit on and next to powers of two, such as 31, 32 and 33, where a routine working
    // in words or blocks changes from its main loop to its tail.
    static constexpr unsigned lens[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 31, 32, 33, 40, 63,
                                        64, 65, 100, 255, 256, 300};
};

TEST_F(copy_fill, memcpy_every_alignment)
{
    // The two offsets vary independently, which covers operands with the same misalignment as well
    // as operands that cannot both be aligned at once. The buffers are refilled for each
    // combination, since the previous copy has changed dst and ref.
    for (unsigned so = 0; so < 8; so++)
        for (unsigned dof = 0; dof < 8; dof++)
            for (unsigned n : lens) {
                fill(src, 1);
                fill(dst, 2);
                fill(ref, 2);
                for (unsigned i = 0; i < n; i++)
                    ref[guard + dof + i] = src[guard + so + i];
                EXPECT_EQ(vorel::memcpy(dst + guard + dof, src + guard + so, n), dst + guard + dof);
                ASSERT_EQ(bytes(dst, area), bytes(ref, area)) << so << " " << dof << " " << n;
            }
}

TEST_F(copy_fill, memmove_overlap_both_ways)
{
    for (int delta = -20; delta <= 20; delta++)
        for (unsigned so = 0; so < 4; so++)
            for (unsigned n : lens) {
                fill(dst, 3);
                std::vector<u8> want(dst, dst + area);
                u8 *s = dst + 200 + so, *d = s + delta;
                // The source bytes are saved before the move. Building the expected result
                // straight from dst could read bytes that the overlap has already replaced.
                std::vector<u8> piece(s, s + n);
                std::copy(piece.begin(), piece.end(), want.begin() + (d - dst));
                EXPECT_EQ(vorel::memmove(d, s, n), d);
                ASSERT_EQ(bytes(dst, area), bytes(want.data(), area)) << delta << " " << so << " " << n;
            }
    // Dest one byte above src must copy backwards.
    char b[] = "abcdefghij";
    // The nine bytes 'a' to 'i' move up by one over the 'j', and the NUL at index 10 stays. A
    // forward byte copy would spread the first 'a' over the whole range.
    vorel::memmove(b + 1, b, 9);
    EXPECT_STREQ(b, "aabcdefghi");
}

TEST_F(copy_fill, memset_every_alignment_and_low_byte)
{
    // 0x1ff and -1 both have to store 0xff, so an implementation that builds a word from c without
    // first cutting it to a byte fails here.
    for (int c : {0, 0x5a, 0x1ff, -1})
        for (unsigned dof = 0; dof < 8; dof++)
            for (unsigned n : lens) {
                fill(dst, 4);
                fill(ref, 4);
                for (unsigned i = 0; i < n; i++)
                    ref[guard + dof + i] = u8(c);
                EXPECT_EQ(vorel::memset(dst + guard + dof, c, n), dst + guard + dof);
                ASSERT_EQ(bytes(dst, area), bytes(ref, area)) << c << " " << dof << " " << n;
            }
}

TEST(string, memset_wide_fills_count_elements)
{
    // The count is in elements: 4 means 8, 16 and 32 bytes for the three widths. The fifth element
    // of each array stays zero to expose a fill that runs on.
    u16 h[5] = {};
    u32 w[5] = {};
    u64 q[5] = {};
    EXPECT_EQ(vorel::memset16(h, 0xbeef, 4), h);
    EXPECT_EQ(vorel::memset32(w, 0xdeadbeef, 4), w);
    EXPECT_EQ(vorel::memset64(q, 0x0123456789abcdefull, 4), q);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(h[i], 0xbeef);
        EXPECT_EQ(w[i], 0xdeadbeefu);
        EXPECT_EQ(q[i], 0x0123456789abcdefull);
    }
    EXPECT_EQ(h[4], 0);
    EXPECT_EQ(w[4], 0u);
    EXPECT_EQ(q[4], 0u);
}

TEST(string, memcmp_word_signs_then_tail_differences)
{
    // Whole words compare by their first differing byte and give just a sign, so the first row is
    // 1 even though the later bytes of b are larger. Tails give a real difference: 0x10 - 0x01 =
    // 15 for a byte, and 0x0001 - 0x0200 = -0x1ff for a half-word with its first byte as the high
    // one. In the row with length 7, the differing eighth byte must not count.
    struct {
        const char *a, *b;
        size_t n;
        int want;
    } cases[] = {
        {"\x01\x00\x00\x00", "\x00\xff\xff\xff", 4, 1},
        {"\x00\x00\x00\x01", "\x00\x00\x00\xff", 4, -1}, // a differing word is only a sign
        {"abcdXYZW", "abcdXYZw", 8, -1},
        {"abcd\x10", "abcd\x01", 5, 15}, // a trailing byte gives the difference
        {"abcd\x01\x00", "abcd\x00\xff", 6, 1},
        {"abcd\x00\x01", "abcd\x02\x00", 6, -0x1ff}, // a trailing half-word, as a 16-bit value
        {"abcdefg\x90", "abcdefg\x10", 7, 0},
        {"\xff", "\x01", 1, 254},
        {"", "", 0, 0},
    };
    for (auto &c : cases) {
        EXPECT_EQ(vorel::memcmp(c.a, c.b, c.n), c.want) << c.n;
        EXPECT_EQ(vorel::bcmp(c.a, c.b, c.n), c.want);
    }
    // Unaligned operands give the same answers.
    alignas(4) char a[16] = "_abcd\x10", b[16] = "__abcd\x01";
    // The operands are off alignment by 1 and by 2, so no common adjustment of both pointers can
    // align them together.
    EXPECT_EQ(vorel::memcmp(a + 1, b + 2, 5), 15);
}

TEST(string, memchr_compares_the_whole_int)
{
    const u8 s[] = {0x41, 0xff, 0x00, 0x41};
    EXPECT_EQ(vorel::memchr(s, 0x41, 4), s);
    EXPECT_EQ(vorel::memchr(s, 0xff, 4), s + 1);
    EXPECT_EQ(vorel::memchr(s, 0, 4), s + 2);
    // Cut to a byte, 0x141 would match 0x41 and -1 would match 0xff. Both bytes are in the array,
    // so the null results prove that c is not narrowed.
    EXPECT_EQ(vorel::memchr(s, 0x141, 4), nullptr);
    EXPECT_EQ(vorel::memchr(s, -1, 4), nullptr);
    EXPECT_EQ(vorel::memchr(s + 1, 0x41, 2), nullptr);
    EXPECT_EQ(vorel::memchr(s, 0x41, 0), nullptr);
}

TEST(string, memscan_and_memchr_inv)
{
    u8 s[64];
    std::fill(s, s + 64, 0x33);
    EXPECT_EQ(vorel::memscan(s, 0x34, 10), s + 10); // no match: s + n, never NULL
    s[5] = 0x34;
    EXPECT_EQ(vorel::memscan(s, 0x134, 10), s + 5); // the low byte of c
    // The loops below expect a uniform buffer, so the planted byte is taken out again.
    s[5] = 0x33;
    // The longest window ends at 7 + 56 = 63, inside the 64 bytes. 0x133 is cut to its low byte
    // 0x33, so a uniform window has no differing byte and gives null, as does an empty one.
    for (size_t off = 0; off < 8; off++)
        for (size_t n : {0, 1, 15, 16, 17, 23, 24, 25, 40, 56}) {
            EXPECT_EQ(vorel::memchr_inv(s + off, 0x133, n), nullptr) << off << " " << n;
            // One odd byte at a time is planted at each position and then restored, so the result
            // has to be that exact address, whether it falls in an unaligned head, a middle word
            // or the tail.
            for (size_t pos = 0; pos < n; pos++) {
                s[off + pos] = 0x32;
                EXPECT_EQ(vorel::memchr_inv(s + off, 0x33, n), s + off + pos) << off << " " << n << " " << pos;
                s[off + pos] = 0x33;
            }
        }
}

TEST(string, memcpy_and_pad_fills_the_rest)
{
    char d[8];
    vorel::memcpy_and_pad(d, 8, "abc", 3, '*');
    EXPECT_EQ(bytes(d, 8), "abc*****");
    // The size limits the copy: 4 of the 6 source bytes go in and no padding follows. The stars in
    // the last four bytes are left over from the first call.
    vorel::memcpy_and_pad(d, 4, "wxyz12", 6, '*');
    EXPECT_EQ(bytes(d, 8), "wxyz****");
}

TEST(string, strlen_every_alignment_and_at_a_page_end)
{
    alignas(8) char buf[64];
    // The bytes before the string matter to a strlen that starts with an aligned word read: zeros
    // there must not be taken for the terminator. The 0x80 and 0xff bytes test zero detection on
    // bytes with the high bit set. The furthest NUL lands at 8 + 7 + 39 = 54, inside buf.
    for (int before : {0, 0x80})
        for (size_t off = 0; off < 8; off++)
            for (size_t len = 0; len < 40; len++) {
                std::fill(buf, buf + 64, char(before));
                std::fill(buf + 8 + off, buf + 8 + off + len, char(0xff));
                buf[8 + off + len] = 0;
                ASSERT_EQ(vorel::strlen(buf + 8 + off), len) << off << " " << len;
            }
    guarded_page g;
    ASSERT_TRUE(g.ok());
    for (const char *s : {"", "a", "ab", "abc", "abcd", "abcde", "0123456789"})
        EXPECT_EQ(vorel::strlen(g.place(s)), ::strlen(s));
    EXPECT_EQ(vorel::strnlen("abcdef", 3), 3u);
    EXPECT_EQ(vorel::strnlen("abc", 10), 3u);
    EXPECT_EQ(vorel::strnlen("abc", 0), 0u);
}

TEST(string, copies_and_concatenations)
{
    char d[16];
    std::fill(d, d + 16, '#');
    EXPECT_EQ(vorel::strcpy(d, "abc"), d);
    EXPECT_EQ(bytes(d, 5), std::string("abc\0#", 5));
    // stpcpy returns the address of the NUL it wrote, so the next call at d + 2 continues the
    // string: "xy" and then "z" give "xyz".
    EXPECT_EQ(vorel::stpcpy(d, "xy"), d + 2);
    EXPECT_EQ(*vorel::stpcpy(d + 2, "z"), 0);
    EXPECT_STREQ(d, "xyz");
    EXPECT_EQ(vorel::strcat(d, "12"), d);
    EXPECT_STREQ(d, "xyz12");

    // strncpy pads to n with NULs and does not terminate a long source.
    std::fill(d, d + 16, '#');
    EXPECT_EQ(vorel::strncpy(d, "ab", 6), d);
    EXPECT_EQ(bytes(d, 8), std::string("ab\0\0\0\0##", 8));
    std::fill(d, d + 16, '#');
    vorel::strncpy(d, "abcdef", 4);
    EXPECT_EQ(bytes(d, 6), "abcd##");

    // strncat appends at most n bytes and always terminates.
    std::strcpy(d, "ab");
    EXPECT_EQ(vorel::strncat(d, "cdef", 2), d);
    EXPECT_STREQ(d, "abcd");
    vorel::strncat(d, "x", 5);
    EXPECT_STREQ(d, "abcdx");
}

TEST(string, sized_strscpy_results)
{
    // The size includes the NUL: "abc" fits in 4 and returns 3, while size 3 keeps "ab" and
    // returns -E2BIG. With size 0 there is no room even for a terminator, so dest is not written
    // and the loop below checks d[0] separately from the string.
    struct {
        const char *src;
        size_t size;
        vorel::ssize_t ret;
        const char *dest; // dest's first size bytes afterwards ('#' = untouched)
    } cases[] = {
        {"abc", 4, 3, "abc"},
        {"abc", 3, -E2BIG, "ab"},
        {"abc", 0, -E2BIG, ""},
        {"abc", 1, -E2BIG, ""},
        {"", 5, 0, ""},
        {"abcdefgh", 9, 8, "abcdefgh"},
        {"abcdefgh", 8, -E2BIG, "abcdefg"}, // the last word of size, its last byte a NUL
        {"abcdefghi", 8, -E2BIG, "abcdefg"},
        {"abcdefghij", 7, -E2BIG, "abcdef"},
        {"abcdefg", 16, 7, "abcdefg"},
    };
    for (auto &c : cases) {
        alignas(4) char src[32];
        alignas(4) char d[32];
        std::strcpy(src, c.src);
        std::fill(d, d + 32, '#');
        EXPECT_EQ(vorel::sized_strscpy(d, src, c.size), c.ret) << c.src << " " << c.size;
        if (c.size) {
            EXPECT_STREQ(d, c.dest) << c.src << " " << c.size;
        } else {
            EXPECT_EQ(d[0], '#');
        }
        // Nothing at or beyond size is written.
        for (size_t i = c.size; i < 32; i++)
            ASSERT_EQ(d[i], '#') << c.src << " " << c.size << " " << i;
    }
    char small[5];
    // Without a size argument the bound comes from the array type, here 5, which leaves room for
    // four characters and the NUL.
    EXPECT_EQ(vorel::strscpy(small, "hello"), -E2BIG);
    EXPECT_STREQ(small, "hell");
}

TEST(string, sized_strscpy_word_clears_after_nul_and_leaves_the_rest)
{
    // The second word of src holds 'e', NUL, 'X', 'Y'. Storing it unchanged would leak the X and Y
    // into d behind the terminator; the expected result has zeros there, and the third word of d
    // keeps its '#' filling.
    alignas(4) char src[12] = "abcde";
    src[6] = 'X';
    src[7] = 'Y';
    alignas(4) char d[12];
    std::fill(d, d + 12, '#');
    EXPECT_EQ(vorel::sized_strscpy(d, src, 12), 5);
    // The NUL's word is stored with the bytes after the NUL cleared; later bytes are untouched.
    EXPECT_EQ(bytes(d, 12), std::string("abcde\0\0\0####", 12));
}

TEST(string, sized_strscpy_reads_stop_at_the_page_end)
{
    guarded_page g;
    ASSERT_TRUE(g.ok());
    // Sources at every alignment with the NUL as the page's last byte; the destination is larger
    // than what remains of the page, so only the page bound keeps the word reads inside.
    for (const char *s : {"", "a", "ab", "abc", "abcd", "abcde", "abcdef", "abcdefg", "abcdefgh"}) {
        char d[32];
        // Lengths 0 to 8 put the start of the source at page offsets 4095 down to 4087, which
        // covers every position within a word.
        EXPECT_EQ(vorel::sized_strscpy(d, g.place(s), sizeof(d)), vorel::ssize_t(::strlen(s)));
        EXPECT_STREQ(d, s);
    }
    char d[4];
    // Here the destination size ends the copy before the source does: three characters and a NUL
    // fill d.
    EXPECT_EQ(vorel::sized_strscpy(d, g.place("abcdef"), sizeof(d)), -E2BIG);
    EXPECT_STREQ(d, "abc");
}

TEST(string, sized_strscpy_size_beyond_int_warns_once_site)
{
    trap_counter t;
    char d[4] = "xyz";
    // One past the largest int is refused before anything is written, so d keeps its old text.
    EXPECT_EQ(vorel::sized_strscpy(d, "a", 0x80000000u), -E2BIG);
    EXPECT_EQ(trap_count, 1);
    ASSERT_NE(last_bug, nullptr);
    EXPECT_EQ(last_bug->flags & (BUGFLAG_WARNING | BUGFLAG_ONCE), BUGFLAG_WARNING | BUGFLAG_ONCE);
    EXPECT_STREQ(d, "xyz");
    // The stated size is far larger than d, which works because the copy ends at the NUL of the
    // one-character source.
    EXPECT_EQ(vorel::sized_strscpy(d, "a", 0x7fffffffu), 1); // the largest positive int is allowed
    EXPECT_EQ(trap_count, 1);
}

TEST(string, strlcat_truncates_and_returns_the_full_length)
{
    char d[8];
    std::strcpy(d, "ab");
    EXPECT_EQ(vorel::strlcat(d, "cd", sizeof(d)), 4u);
    EXPECT_STREQ(d, "abcd");
    // The result is the length the full text would have had, 4 + 6 = 10. A caller detects
    // truncation by comparing it with the size: 10 >= 8, and three of the six characters were
    // copied.
    EXPECT_EQ(vorel::strlcat(d, "efghij", sizeof(d)), 10u); // >= size: truncated
    EXPECT_STREQ(d, "abcdefg");
    // Full up to size - 1: nothing copied, the terminator kept.
    EXPECT_EQ(vorel::strlcat(d, "xyz", sizeof(d)), 10u);
    EXPECT_EQ(bytes(d, 8), std::string("abcdefg\0", 8));
}

TEST(string, strlcat_into_an_overlong_destination_is_a_bug)
{
    char d[8] = "abcd";
    // There is no NUL in the first 4 bytes of d, so the existing string already fills the stated
    // size; size 0 cannot hold any string. EXPECT_DEATH runs the call in a child process, which
    // lets this test go on to the second case.
    EXPECT_DEATH(vorel::strlcat(d, "x", 4), "bug trap at .*string.cpp");
    EXPECT_DEATH(vorel::strlcat(d, "x", 0), "bug trap");
}

TEST(string, strcmp_gives_a_sign_and_strncmp_a_difference)
{
    // strcmp ignores n, so the last two rows differ for it and are equal for strncmp. The end of a
    // string counts as a zero byte: "ab" against "abc" gives 0 - 'c'. Signed chars would turn the
    // "\x80" row negative.
    struct {
        const char *a, *b;
        size_t n;
        int cmp, ncmp;
    } cases[] = {
        {"abc", "abc", 3, 0, 0},
        {"abc", "abd", 3, -1, 'c' - 'd'},
        {"abz", "abc", 3, 1, 'z' - 'c'},
        {"ab", "abc", 3, -1, -'c'},
        {"abc", "ab", 3, 1, 'c'},
        {"\x80", "\x7f", 1, 1, 1}, // bytes are unsigned
        {"\x01", "\xff", 1, -1, 1 - 0xff},
        {"abc", "abd", 2, -1, 0},
        {"abc", "xyz", 0, -1, 0},
    };
    for (auto &c : cases) {
        EXPECT_EQ(vorel::strcmp(c.a, c.b), c.cmp) << c.a << " " << c.b;
        EXPECT_EQ(vorel::strncmp(c.a, c.b, c.n), c.ncmp) << c.a << " " << c.b << " " << c.n;
    }
}

TEST(string, strcasecmp_folds_with_the_table)
{
    // The difference is taken after folding: "ABC" against "abd" gives 'c' - 'd' = -1, whereas the
    // unfolded bytes 'C' and 'd' would give -33. A limit larger than both strings still stops at
    // the NUL, as in the row with n = 10.
    struct {
        const char *a, *b;
        size_t n;
        int cmp, ncmp;
    } cases[] = {
        {"Hello", "hELLO", 5, 0, 0},
        {"\xc0\xde", "\xe0\xfe", 2, 0, 0}, // Latin-1 capitals fold
        {"\xd7", "\xf7", 1, 0xd7 - 0xf7, 0xd7 - 0xf7}, // punctuation does not
        {"ABC", "abd", 3, 'c' - 'd', 'c' - 'd'},
        {"ABC", "abd", 2, 'c' - 'd', 0},
        {"A", "", 1, 'a', 'a'},
        {"abc", "ABCD", 10, -'d', -'d'},
        {"x", "y", 0, 'x' - 'y', 0},
    };
    for (auto &c : cases) {
        EXPECT_EQ(vorel::strcasecmp(c.a, c.b), c.cmp) << c.a << " " << c.b;
        EXPECT_EQ(vorel::strncasecmp(c.a, c.b, c.n), c.ncmp) << c.a << " " << c.b << " " << c.n;
    }
}

TEST(string, character_searches)
{
    const char *s = "a/b/c";
    EXPECT_EQ(vorel::strchr(s, '/'), s + 1);
    EXPECT_EQ(vorel::strchr(s, 'x'), nullptr);
    EXPECT_EQ(vorel::strchr(s, 0), s + 5);
    EXPECT_EQ(vorel::strchr(s, 0x12f), s + 1); // compared as a char
    EXPECT_EQ(vorel::strchrnul(s, 'x'), s + 5);
    EXPECT_EQ(vorel::strchrnul(s, 'b'), s + 2);
    EXPECT_EQ(vorel::strrchr(s, '/'), s + 3);
    EXPECT_EQ(vorel::strrchr(s, 0), s + 5);
    EXPECT_EQ(vorel::strrchr(s, 'x'), nullptr);
    const char *e = "";
    EXPECT_EQ(vorel::strrchr(e, 0), e);

    // The string has 5 characters, so its NUL is found with a window of 6 but not of 5. On a miss
    // strnchr gives null, while strnchrnul gives the end of the window or the NUL, whichever comes
    // first: offset 4 for n = 4, offset 5 for n = 9.
    struct {
        size_t n;
        int c;
        ptrdiff_t chr, chrnul; // offsets; -1 for NULL
    } cases[] = {
        {5, 'c', 4, 4}, {4, 'c', -1, 4}, {2, '/', 1, 1}, {0, 'a', -1, 0},
        {6, 0, 5, 5},   {5, 0, -1, 5},   {9, 0, 5, 5},   {9, 'x', -1, 5},
    };
    for (auto &c : cases) {
        char *r = vorel::strnchr(s, c.n, c.c);
        EXPECT_EQ(r ? r - s : -1, c.chr) << c.n << " " << c.c;
        EXPECT_EQ(vorel::strnchrnul(s, c.n, c.c) - s, c.chrnul) << c.n << " " << c.c;
    }
}

TEST(string, spans_breaks_and_separators)
{
    EXPECT_EQ(vorel::strspn("aabbcx", "abc"), 5u);
    EXPECT_EQ(vorel::strspn("xab", "abc"), 0u);
    EXPECT_EQ(vorel::strspn("abc", ""), 0u);
    EXPECT_EQ(vorel::strcspn("abc,def", ",;"), 3u);
    EXPECT_EQ(vorel::strcspn("abc", ",;"), 3u);
    EXPECT_EQ(vorel::strcspn("abc", ""), 3u);
    const char *s = "key=val;x";
    EXPECT_EQ(vorel::strpbrk(s, ";="), s + 3);
    EXPECT_EQ(vorel::strpbrk(s, "!"), nullptr);

    // strsep needs a writable array, since it ends each token by overwriting the separator, and it
    // moves p to the text behind it. The two adjacent semicolons yield an empty token. The last
    // token sets p to null, and from then on the result is null.
    char buf[] = "a,b;;c";
    char *p = buf;
    EXPECT_STREQ(vorel::strsep(&p, ",;"), "a");
    EXPECT_STREQ(vorel::strsep(&p, ",;"), "b");
    EXPECT_STREQ(vorel::strsep(&p, ",;"), "");
    EXPECT_STREQ(p, "c");
    EXPECT_STREQ(vorel::strsep(&p, ",;"), "c");
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(vorel::strsep(&p, ",;"), nullptr);
}

TEST(string, substring_searches)
{
    const char *s = "find the needle in the haystack";
    EXPECT_EQ(vorel::strstr(s, ""), s);
    EXPECT_EQ(vorel::strstr(s, "needle"), s + 9);
    EXPECT_EQ(vorel::strstr(s, "the"), s + 5);
    EXPECT_EQ(vorel::strstr(s, "haystack"), s + 23);
    EXPECT_EQ(vorel::strstr(s, "haystacks"), nullptr);
    EXPECT_EQ(vorel::strstr("ab", "abc"), nullptr);
    EXPECT_EQ(vorel::strnstr(s, "", 0), s);
    // "needle" occupies offsets 9 to 14, so a window of 15 just holds it and one of 14 cuts off
    // its last letter.
    EXPECT_EQ(vorel::strnstr(s, "needle", 15), s + 9);
    EXPECT_EQ(vorel::strnstr(s, "needle", 14), nullptr);
    EXPECT_EQ(vorel::strnstr(s, "find", 4), s);
}

TEST(string, spaces_trimming_and_replacing)
{
    EXPECT_STREQ(vorel::skip_spaces(" \t\n\xa0x y"), "x y");
    // strim returns a pointer past the leading spaces and cuts the trailing ones in place. The
    // buffer itself therefore keeps its leading spaces, as the stored column shows, unless the
    // text is all spaces and becomes empty.
    struct {
        const char *in, *out, *stored;
    } cases[] = {
        {"  ab c \n\t", "ab c", "  ab c"},
        {"abc", "abc", "abc"},
        {"   ", "", ""},
        {"", "", ""},
        {"\xa0x\xa0", "x", "\xa0x"},
    };
    for (auto &c : cases) {
        char buf[32];
        std::strcpy(buf, c.in);
        EXPECT_STREQ(vorel::strim(buf), c.out) << c.in;
        EXPECT_STREQ(buf, c.stored) << c.in;
    }
    char e[] = "";
    EXPECT_EQ(vorel::strim(e), e);
    char r[] = "a.b.c";
    EXPECT_EQ(vorel::strreplace(r, '.', '/'), r);
    EXPECT_STREQ(r, "a/b/c");
}

TEST(string, sysfs_streq_allows_one_trailing_newline)
{
    // A newline is forgiven only directly before the NUL. "word\nx" fails because text follows it,
    // and "word\n\n" because a second one remains.
    struct {
        const char *a, *b;
        bool eq;
    } cases[] = {
        {"word", "word", true},      {"word\n", "word", true}, {"word", "word\n", true},
        {"word\n", "word\n", true},  {"word\n\n", "word", false}, {"word", "word\n\n", false},
        {"word", "words", false},    {"", "\n", true},          {"wor", "word\n", false},
        {"word\nx", "word", false},
    };
    for (auto &c : cases)
        EXPECT_EQ(vorel::sysfs_streq(c.a, c.b), c.eq) << c.a << "|" << c.b;
}

TEST(string, match_string_stops_at_null_entries)
{
    // The null entry ends the search even though n allows five, so "hidden" is never reached. The
    // plain form needs an exact match; the sysfs form accepts a trailing newline but still rejects
    // a prefix such as "of".
    const char *const modes[] = {"off", "on", "auto", nullptr, "hidden"};
    EXPECT_EQ(vorel::match_string(modes, 5, "on"), 1);
    EXPECT_EQ(vorel::match_string(modes, 5, "hidden"), -EINVAL);
    EXPECT_EQ(vorel::match_string(modes, 2, "auto"), -EINVAL);
    EXPECT_EQ(vorel::match_string(modes, 5, "auto\n"), -EINVAL);
    EXPECT_EQ(vorel::__sysfs_match_string(modes, 5, "auto\n"), 2);
    EXPECT_EQ(vorel::__sysfs_match_string(modes, 5, "of"), -EINVAL);
}

TEST(string, copy_page_copies_and_warns_on_a_misaligned_destination)
{
    alignas(4096) static u8 src[4096], dst[4096 + 64];
    for (size_t i = 0; i < 4096; i++)
        src[i] = u8(i * 13);
    trap_counter t;
    vorel::copy_page(dst, src);
    EXPECT_EQ(trap_count, 0);
    EXPECT_EQ(bytes(dst, 4096), bytes(src, 4096));
    std::fill(dst, dst + sizeof(dst), 0xee);
    // The extra 64 bytes of dst make room for this shifted copy, which ends at 4 + 4096 = 4100.
    // The bytes at 3 and 4100 border it and must keep their 0xee.
    vorel::copy_page(dst + 4, src);
    EXPECT_EQ(trap_count, 1);
    EXPECT_EQ(bytes(dst + 4, 4096), bytes(src, 4096));
    EXPECT_EQ(dst[3], 0xee);
    EXPECT_EQ(dst[4100], 0xee);
}
