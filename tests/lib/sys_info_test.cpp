// The system-information mask: parsing report names, the value handler's text both ways, and
// the reports sys_info prints in bit order; with the bitmap window printers and the sequence
// buffer's copy into a seq_file.
#include <string>

#include <asm/alloc_fault.h>
#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <vorel/bitmap.h>
#include <vorel/crash_services.h>
#include <vorel/errno.h>
#include <vorel/seq_buf.h>
#include <vorel/seq_file.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>

using namespace vorel;

TEST(sys_info, parse_param_ors_the_known_names_and_stops_at_an_empty_one)
{
    struct parse_case {
        const char *in;
        unsigned long want;
    };
    // An unknown name is skipped and parsing continues, but an empty one ends it, so "tasks,,mem"
    // loses mem. The long row adds up as 0x80 + 0x4 + 0x8 + 0x10 + 0x40 = 0xdc. Matching is
    // case-sensitive.
    static constexpr parse_case cases[] = {
        {"tasks,mem", 0x3},
        {"tasks,,mem", 0x1},
        {"nosuch", 0},
        {"", 0},
        {"blocked_tasks,timers,locks,ftrace,all_bt", 0xdc},
        {"mem,nosuch,tasks", 0x3},
        {"MEM", 0},
    };
    for (const auto &c : cases) {
        char buf[64];
        vorel::strscpy(buf, c.in, sizeof(buf));
        EXPECT_EQ(sys_info_parse_param(buf), c.want) << c.in;
    }
}

namespace {

struct handler_result {
    int err;
    std::string text;
};

// len works in both directions. For a read it goes in as the buffer's capacity and comes back as
// the length of the text; for a write it is the length of the input. pos starts at 0 for each
// call, so every call is a complete transfer from the beginning.
handler_result call_handler(unsigned long *mask, int write, const char *text)
{
    ctl_table t = {"sys_info", mask, sizeof(*mask), 0644, sysctl_sys_info_handler, nullptr, nullptr, nullptr};
    char buf[128] = {};
    size_t len = sizeof(buf);
    if (write) {
        vorel::strscpy(buf, text, sizeof(buf));
        len = vorel::strlen(buf);
    }
    loff_t pos = 0;
    int err = sysctl_sys_info_handler(&t, write, buf, &len, &pos);
    return {err, write ? std::string() : std::string(buf, len)};
}

} // namespace

TEST(sys_info, the_handler_reads_the_set_names_and_writes_exactly_the_known_ones)
{
    test_kernel::boot();
    // 0x83 is 0x80 + 0x2 + 0x1. The names come out from the lowest bit up, which puts
    // blocked_tasks last.
    unsigned long mask = 0x83;
    EXPECT_EQ(call_handler(&mask, 0, nullptr).text, "tasks,mem,blocked_tasks\n");
    mask = 0x20 | 0x4 | 0x100; // bit 5 has no name, bit 8 is past the table
    EXPECT_EQ(call_handler(&mask, 0, nullptr).text, "timers\n");
    mask = 0;
    EXPECT_EQ(call_handler(&mask, 0, nullptr).text, "\n");

    struct write_case {
        const char *in;
        unsigned long want;
    };
    static constexpr write_case writes[] = {
        {"mem,timers\n", 0x6}, {"tasks,bogus,all_bt", 0x41}, {"bogus", 0}, {"locks,ftrace", 0x18},
    };
    for (const auto &w : writes) {
        // Starting with many bits set shows that a write replaces the mask rather than adding to
        // it. Input without a known name is no error and leaves the mask at 0.
        mask = 0xffff;
        EXPECT_EQ(call_handler(&mask, 1, w.in).err, 0) << w.in;
        EXPECT_EQ(mask, w.want) << w.in;
    }
}

TEST(sys_info, reports_print_in_bit_order_and_zero_means_the_global_mask)
{
    test_kernel::boot();
    test_log::clear();
    sys_info(0x6); // mem, then timers
    std::string out = test_log::plain();
    size_t mem = out.find("Mem-Info:");
    size_t timers = out.find("Timer List Version");
    ASSERT_NE(mem, std::string::npos) << out;
    ASSERT_NE(timers, std::string::npos) << out;
    EXPECT_LT(mem, timers);

    // The global mask outlives this test, so it is put back at the end. The checks in between use
    // EXPECT, which does not leave the function early and skip the restore.
    unsigned long saved = kernel_si_mask;
    kernel_si_mask = 0x4;
    test_log::clear();
    sys_info(0);
    out = test_log::plain();
    EXPECT_NE(out.find("Timer List Version"), std::string::npos);
    EXPECT_EQ(out.find("Mem-Info:"), std::string::npos);
    kernel_si_mask = 0;
    test_log::clear();
    sys_info(0);
    EXPECT_EQ(test_log::plain(), "") << "nothing selected";
    kernel_si_mask = saved;
}

TEST(bitmap_print, the_window_printers_copy_a_slice_of_the_text_with_its_nul)
{
    test_kernel::boot();
    // Bit 32 is the low bit of map[1], so the expected text relies on an unsigned long of 32 bits.
    unsigned long map[2] = {0x0000f00f, 0x1};
    // "%*pb\n" of 33 bits: "1,0000f00f\n"; "%*pbl\n": "0-3,12-15,32\n"; each with its NUL.
    const std::string mask_text("1,0000f00f\n\0", 12), list_text("0-3,12-15,32\n\0", 14);
    struct window_case {
        bool list;
        loff_t off;
        size_t count;
    };
    // The offsets probe the end of the text. The mask text is 12 bytes with its NUL: offset 11
    // with room for 5 yields just the NUL, and offset 12 or 40 yields 0 bytes. Offset 2 with count
    // 4 yields "0000" from the middle.
    static constexpr window_case cases[] = {
        {false, 0, 100}, {false, 2, 4}, {false, 11, 5}, {false, 12, 5}, {false, 40, 5},
        {true, 0, 100},  {true, 4, 5},  {true, 13, 1},  {true, 14, 1},  {true, 0, 0},
    };
    for (const auto &c : cases) {
        const std::string &text = c.list ? list_text : mask_text;
        char buf[64];
        vorel::memset(buf, '#', sizeof(buf));
        int n = c.list ? bitmap_print_list_to_buf(buf, map, 33, c.off, c.count)
                       : bitmap_print_bitmask_to_buf(buf, map, 33, c.off, c.count);
        size_t want = size_t(c.off) >= text.size() ? 0 : std::min(c.count, text.size() - size_t(c.off));
        EXPECT_EQ(n, int(want)) << c.list << " " << c.off << " " << c.count;
        if (want)
            EXPECT_EQ(std::string(buf, size_t(n)), text.substr(size_t(c.off), want));
        EXPECT_EQ(buf[want], '#') << "nothing past the window";
    }
    char buf[16];
    // The switch is global and stays on until cleared, so each block that sets it also resets it
    // before other code needs memory.
    hosted_alloc_faults.fail_kmalloc = true;
    EXPECT_EQ(bitmap_print_bitmask_to_buf(buf, map, 33, 0, sizeof(buf)), -ENOMEM);
    EXPECT_EQ(bitmap_print_list_to_buf(buf, map, 33, 0, sizeof(buf)), -ENOMEM);
    hosted_alloc_faults.fail_kmalloc = false;
    unsigned long mask = 1;
    ctl_table t = {"sys_info", &mask, sizeof(mask), 0644, sysctl_sys_info_handler, nullptr, nullptr, nullptr};
    size_t len = sizeof(buf);
    loff_t pos = 0;
    hosted_alloc_faults.fail_kmalloc = true;
    EXPECT_EQ(sysctl_sys_info_handler(&t, 0, buf, &len, &pos), -ENOMEM) << "the handler's text buffer";
    hosted_alloc_faults.fail_kmalloc = false;
}

TEST(seq_buf, print_seq_writes_the_used_bytes_into_the_seq_file)
{
    char data[16] = {};
    seq_buf s = {data, sizeof(data), 0};
    seq_buf_puts(&s, "hello");
    char out[32] = {};
    seq_file m = {};
    m.buf = out;
    m.size = sizeof(out);
    EXPECT_EQ(seq_buf_print_seq(&m, &s), 0);
    EXPECT_EQ(std::string(out, m.count), "hello");
    // An overflowed buffer gives only what it holds; a seq_file without room overflows.
    seq_buf_puts(&s, " and a lot more text");
    EXPECT_EQ(seq_buf_print_seq(&m, &s), 0);
    EXPECT_EQ(std::string(out, m.count), "hello" + std::string(data, sizeof(data)));
    // The seq_file already holds 5 + 16 = 21 of its 32 bytes, so another 16 do not fit. The call
    // reports -1 and sets count to size, which is how a full seq_file is recognised.
    EXPECT_EQ(seq_buf_print_seq(&m, &s), -1);
    EXPECT_EQ(m.count, m.size) << "the seq_file's overflow mark";
}
