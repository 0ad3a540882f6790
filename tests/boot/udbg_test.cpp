// The udbg layer over a recording back-end.
#include <asm/udbg.h>
#include <vorel/console.h>

#include <string>

using namespace vorel;

static std::string out;
static int flushes;
static void put(char c) { out += c; }
static void flush() { flushes++; }

TEST(udbg, writes_through_the_hooks_up_to_count_or_terminator)
{
    udbg_putc_hook = nullptr;
    EXPECT_EQ(udbg_write("abc", 2), 0);
    udbg_puts("lost");
    udbg_printf("lost %d", 1);
    udbg_putc_hook = put;
    udbg_flush_hook = flush;
    out.clear();
    flushes = 0;
    EXPECT_EQ(udbg_write("abc", 2), 2);
    EXPECT_EQ(out, "ab");
    EXPECT_EQ(udbg_write("xy\0z", 4), 2);
    udbg_puts("-");
    udbg_printf("%s=%d", "n", 42);
    udbg_progress("MMU:enter", 0x111);
    EXPECT_EQ(out, "abxy-n=42MMU:enter\n");
    EXPECT_GE(flushes, 4);
    udbg_putc_hook = nullptr;
    udbg_flush_hook = nullptr;
}

// A back-end's write loop takes the whole string in place of the byte hook; what it reports
// written is udbg_write's result, and the flush still follows.  Without an output hook nothing
// is written at all.
static std::string loop_out;
static int loop_write(const char *s, int n)
{
    int i = 0;
    for (; i < n && s[i]; i++)
        loop_out += char(s[i] == 'b' ? 'B' : s[i]);
    return i;
}

TEST(udbg, a_back_ends_write_loop_replaces_the_byte_hook_for_writes)
{
    udbg_write_hook = loop_write;
    udbg_putc_hook = nullptr;
    loop_out.clear();
    EXPECT_EQ(udbg_write("abc", 3), 0);
    EXPECT_EQ(loop_out, "");
    udbg_putc_hook = put;
    udbg_flush_hook = flush;
    out.clear();
    flushes = 0;
    EXPECT_EQ(udbg_write("abc", 2), 2);
    EXPECT_EQ(udbg_write("xb\0z", 4), 2);
    EXPECT_EQ(loop_out, "aBxB");
    EXPECT_EQ(out, "");
    EXPECT_EQ(flushes, 2);
    udbg_write_hook = nullptr;
    udbg_putc_hook = nullptr;
    udbg_flush_hook = nullptr;
}

TEST(udbg, boot_console_record)
{
    EXPECT_STREQ(udbg_console.name, "udbg");
    EXPECT_EQ(udbg_console.write, udbg_console_write);
    EXPECT_EQ(udbg_console.flags & (CON_PRINTBUFFER | CON_ENABLED | CON_BOOT | CON_ANYTIME),
              CON_PRINTBUFFER | CON_ENABLED | CON_BOOT | CON_ANYTIME);
    EXPECT_EQ(udbg_console.index, 0);
}
