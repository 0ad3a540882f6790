// The sequence buffer: appends that fit, overflow that is flagged and never writes past the
// end, hex output, and printing to the log line by line.
#include <tests/shared/printk_capture.h>
#include <vorel/hexdump.h>
#include <vorel/printk.h>
#include <vorel/seq_buf.h>

using namespace vorel;

namespace {

// A seq_buf over the first size bytes of a guarded array: the guard bytes must stay intact.
struct guarded {
    char mem[64];
    seq_buf s;
    // The whole array gets '#' first and seq_buf_init is then told of only the first size bytes,
    // so a write past the end replaces a '#'. size must not exceed 64, and test text must not
    // contain '#', which would look like an untouched guard.
    explicit guarded(unsigned size)
    {
        memset(mem, '#', sizeof(mem));
        seq_buf_init(&s, mem, size);
    }
    // Pass the size given to the constructor: a smaller one would count legitimate text as damage,
    // a larger one would skip guard bytes.
    bool guard_intact(unsigned size) const
    {
        for (size_t i = size; i < sizeof(mem); i++)
            if (mem[i] != '#')
                return false;
        return true;
    }
};

TEST(seq_buf, putc_fills_exactly_and_then_overflows)
{
    guarded g(4);
    for (char c : std::string("abcd"))
        EXPECT_EQ(seq_buf_putc(&g.s, u8(c)), 0);
    EXPECT_EQ(seq_buf_putc(&g.s, 'e'), -1);
    // Overflow is recorded as a length one past the size, here 4 + 1 = 5, while seq_buf_used still
    // reports the 4 bytes really stored.
    EXPECT_EQ(g.s.len, 5u);
    EXPECT_TRUE(seq_buf_has_overflowed(&g.s));
    EXPECT_EQ(seq_buf_used(&g.s), 4u);
    EXPECT_EQ(std::string(g.mem, 4), "abcd");
    EXPECT_TRUE(g.guard_intact(4));
}

TEST(seq_buf, puts_needs_room_for_its_nul_but_does_not_count_it)
{
    // "ab" and its NUL take exactly three bytes, the smallest buffer that works. In the two-byte
    // buffer below the letters alone would fit, but the NUL would not.
    guarded g3(3);
    EXPECT_EQ(seq_buf_puts(&g3.s, "ab"), 0);
    EXPECT_EQ(g3.s.len, 2u);
    EXPECT_EQ(g3.mem[2], '\0');
    guarded g2(2);
    EXPECT_EQ(seq_buf_puts(&g2.s, "ab"), -1);
    EXPECT_EQ(g2.s.len, 3u);
    EXPECT_EQ(g2.mem[0], '\0'); // nothing written
    EXPECT_TRUE(g2.guard_intact(2));
}

TEST(seq_buf, printf_needs_room_for_the_whole_text_and_its_nul)
{
    guarded g(8);
    EXPECT_EQ(seq_buf_printf(&g.s, "%d-", 12), 0);
    EXPECT_EQ(g.s.len, 3u);
    // "12-" has used 3 of 8 bytes, so 5 are left. The five letters need a sixth byte for the NUL,
    // so the call fails and len becomes 8 + 1 = 9.
    EXPECT_EQ(seq_buf_printf(&g.s, "%s", "abcde"), -1); // exactly size - len characters
    EXPECT_EQ(g.s.len, 9u);
    EXPECT_TRUE(g.guard_intact(8));
    guarded h(8);
    EXPECT_EQ(seq_buf_printf(&h.s, "%s", "abcdef"), 0);
    EXPECT_STREQ(seq_buf_str(&h.s), "abcdef");
}

TEST(seq_buf, every_append_fails_after_an_overflow)
{
    guarded g(6);
    EXPECT_EQ(seq_buf_putmem(&g.s, "0123456", 7), -1);
    EXPECT_EQ(g.s.len, 7u);
    EXPECT_EQ(seq_buf_putc(&g.s, 'x'), -1);
    // Even appends that add no text must fail here, because the overflow mark stays until the
    // buffer is reset. The unchanged length of 7 below shows that none of them moved it.
    EXPECT_EQ(seq_buf_puts(&g.s, ""), -1);
    EXPECT_EQ(seq_buf_putmem(&g.s, "", 0), -1);
    EXPECT_EQ(seq_buf_printf(&g.s, "%s", ""), -1);
    EXPECT_EQ(seq_buf_putmem_hex(&g.s, "a", 1), -1);
    EXPECT_EQ(g.s.len, 7u);
    EXPECT_EQ(seq_buf_buffer_left(&g.s), 0u);
    EXPECT_TRUE(g.guard_intact(6));
    // A length that would wrap the sum is refused, not copied.
    guarded w(6);
    seq_buf_putc(&w.s, 'a');
    // With len at 1, adding 0xffffffff in 32 bits gives 0, which would pass a plain check against
    // the size of 6.
    EXPECT_EQ(seq_buf_putmem(&w.s, "x", 0xffffffffu), -1);
    EXPECT_TRUE(w.guard_intact(6));
}

TEST(seq_buf, putmem_hex_writes_chunks_of_eight_bytes_in_memory_order)
{
    char mem[64];
    seq_buf s;
    seq_buf_init(&s, mem, sizeof(mem));
    const u8 data[10] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xf0, 0x0d};
    EXPECT_EQ(seq_buf_putmem_hex(&s, data, 10), 0);
    EXPECT_STREQ(seq_buf_str(&s), "0123456789abcdef f00d ");
    guarded g(10);
    // The first chunk alone needs 16 digits and a space, more than the 10 bytes available.
    EXPECT_EQ(seq_buf_putmem_hex(&g.s, data, 10), -1);
    EXPECT_TRUE(g.guard_intact(10));
}

TEST(seq_buf, do_printk_logs_each_line_and_ends_the_last)
{
    char mem[32];
    seq_buf s;
    seq_buf_init(&s, mem, sizeof(mem));
    // The text has no final newline, yet the log must show one after "two".
    seq_buf_puts(&s, "one\ntwo");
    test_log::clear();
    seq_buf_do_printk(&s, KERN_INFO);
    EXPECT_EQ(test_log::lines(), (std::vector<std::string>{KERN_INFO "one\n", KERN_INFO "two\n"}));
    seq_buf_clear(&s);
    test_log::clear();
    seq_buf_do_printk(&s, KERN_INFO);
    EXPECT_TRUE(test_log::lines().empty());
    // A full buffer loses its last byte to the terminator.
    char full[4];
    seq_buf f;
    seq_buf_init(&f, full, 4);
    // The four bytes fill the buffer exactly without overflow; the NUL then replaces 'c', leaving
    // "a\nb" to be logged.
    seq_buf_putmem(&f, "a\nbc", 4);
    test_log::clear();
    seq_buf_do_printk(&f, KERN_ERR);
    EXPECT_EQ(test_log::lines(), (std::vector<std::string>{KERN_ERR "a\n", KERN_ERR "b\n"}));
}

TEST(seq_buf, hex_dump_appends_lines_until_it_overflows)
{
    char mem[200];
    seq_buf s;
    seq_buf_init(&s, mem, sizeof(mem));
    const u8 data[20] = {'A', 'B', 'C', 'D', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(seq_buf_hex_dump(&s, "> ", DUMP_PREFIX_OFFSET, 16, 4, data, 20, true), 0);
    EXPECT_STREQ(seq_buf_str(&s), "> 00000000: 41424344 00010203 04050607 08090a0b  ABCD............\n"
                                  "> 00000010: 0c0d0e0f                             ....\n");
    char small[40];
    seq_buf t;
    seq_buf_init(&t, small, sizeof(small));
    // One row of 16 single bytes needs 32 digits and 15 spaces, 47 characters, so the first row
    // already exceeds the 40-byte buffer.
    EXPECT_EQ(seq_buf_hex_dump(&t, "", DUMP_PREFIX_NONE, 16, 1, data, 20, false), -1);
    EXPECT_TRUE(seq_buf_has_overflowed(&t));
}

} // namespace
