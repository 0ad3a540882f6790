// Record text formats, byte for byte: plain console lines with syslog and time prefixes, the
// in-place rewrite and its cut at the buffer end, the kmsg header and escaping, device key
// lines, the next-message step with suppression and dropped counts, and prepended notes.
#include "printk_fixture.h"

using namespace printk_test;

namespace {

// Builds a record's metadata by hand, so the formatters can be called without a ring buffer.
// Nothing ties len to a real text, which lets a test claim more text than its buffer holds.
printk_info make_info(u8 level, u8 facility, u64 ts, u16 len, u64 seq = 0, u8 flags = 0)
{
    printk_info info{};
    info.seq = seq;
    info.ts_nsec = ts;
    info.text_len = len;
    info.facility = facility;
    info.set_level(level);
    info.set_flags(flags);
    return info;
}

// Formats text in place in a buffer of size bytes and returns the result. The copied text has no
// terminator, so the one checked at buf[len] has to come from record_print_text.
std::string plain(const std::string &text, u8 level, u8 facility, u64 ts, bool syslog, bool time, unsigned size = 256)
{
    // The 16 bytes of '#' past size act as a guard: record_print_text is told only about size, so
    // a changed guard byte means an overrun.
    std::vector<char> buf(size + 16, '#');
    // The copy stops at size, while text_len below keeps the full length, as for a record read
    // into too small a buffer.
    memcpy(buf.data(), text.data(), std::min<size_t>(text.size(), size));
    printk_info info = make_info(level, facility, ts, u16(text.size()));
    prb_record r;
    prb_rec_init_rd(&r, &info, buf.data(), size);
    unsigned len = record_print_text(&r, syslog, time);
    EXPECT_EQ(buf[len], 0);
    for (unsigned i = size; i < size + 16; i++)
        EXPECT_EQ(buf[i], '#') << "written past the buffer at " << i;
    return std::string(buf.data(), len);
}

} // namespace

TEST(record_print_text, plain_lines_get_their_prefixes)
{
    // The syslog number is facility * 8 + level: 1 * 8 + 3 gives <11>, 23 * 8 + 7 gives <191>.
    // Times are cut to microseconds, not rounded, so 123456789012345 ns ends in .789012. Text
    // ending in a newline yields a further, empty line with its own prefix.
    struct {
        const char *text;
        u8 level, facility;
        u64 ts;
        bool syslog, time;
        const char *out;
    } cases[] = {
        {"a\nb", 6, 0, 1500000000, true, true, "<6>[    1.500000] a\n<6>[    1.500000] b\n"},
        {"a\nb", 6, 0, 1500000000, false, false, "a\nb\n"},
        {"x", 3, 1, 0, true, false, "<11>x\n"},
        {"x", 7, 0, 123456789012345ull, false, true, "[123456.789012] x\n"},
        {"", 4, 0, 0, false, true, "[    0.000000] \n"},
        {"a\n", 4, 0, 0, true, false, "<4>a\n<4>\n"},
        {"", 0, 0, 0, false, false, "\n"},
        {"x", 7, 23, 4294967295999999999ull, true, true, "<191>[4294967295.999999] x\n"},
        // The seconds' field is five wide, padded with spaces, and grows past five digits.
        {"x", 6, 0, 10000999999ull, false, true, "[   10.000999] x\n"},
        {"x", 6, 0, 99999999999999ull, false, true, "[99999.999999] x\n"},
        {"x", 6, 0, 100000000001000ull, false, true, "[100000.000001] x\n"},
    };
    for (auto &c : cases)
        EXPECT_EQ(plain(c.text, c.level, c.facility, c.ts, c.syslog, c.time), c.out) << c.text;
}

TEST(record_print_text, text_is_cut_at_the_buffer_end_and_dropped_lines_lose_nothing_else)
{
    // "<6>" prefixes (3 bytes): each line needs its prefix, a newline and the terminator.
    EXPECT_EQ(plain("aaaa\nbbbb", 6, 0, 0, true, false, 16), "<6>aaaa\n"); // "bbbb" does not fit
    // The exact fit: 3 + 4 + 1 bytes of output and the terminator make 9.
    EXPECT_EQ(plain("aaaa\nbbbb", 6, 0, 0, true, false, 9), "<6>aaaa\n");
    // The single line would need 3 + 8 + 1 + 1 = 13 bytes, so nothing is output rather than a
    // shortened line.
    EXPECT_EQ(plain("aaaaaaaa", 6, 0, 0, true, false, 8), "");
    // The cut leaves "bb" whole; the cut-off remainder "c" has no newline and is dropped.
    EXPECT_EQ(plain("aaaa\nbb\ncc", 6, 0, 0, true, false, 17), "<6>aaaa\n<6>bb\n");
    // Without a prefix the same rule holds: "abc", newline and terminator need 5 bytes, so a size
    // of 4 below gives an empty result.
    EXPECT_EQ(plain("abc", 6, 0, 0, false, false, 5), "abc\n");
    EXPECT_EQ(plain("abc", 6, 0, 0, false, false, 4), "");
}

TEST(record_print_text, text_longer_than_the_buffer_counts_only_what_was_read)
{
    char buf[8] = "abcdefg";
    // The record claims 100 bytes but the reader's buffer has 6, so trusting text_len would run
    // past the end.
    printk_info info = make_info(6, 0, 0, 100);
    prb_record r;
    prb_rec_init_rd(&r, &info, buf, 6);
    unsigned len = record_print_text(&r, false, false);
    EXPECT_LT(len, 6u);
    EXPECT_EQ(buf[len], 0);
}

TEST(record_print_text, size_estimate_matches)
{
    printk_info info = make_info(6, 0, 1500000000, 3);
    // Each prefix is 18 bytes, 3 for "<6>" and 15 for "[    1.500000] ". The text's 3 bytes
    // already include the inner newline, so 1 is added for the last one: 40 in all, without the
    // terminator.
    EXPECT_EQ(get_record_print_text_size(&info, 2, true, true), 3u + 2 * 18 + 1);
    EXPECT_EQ(get_record_print_text_size(&info, 1, false, false), 4u);
    EXPECT_EQ(plain("a\nb", 6, 0, 1500000000, true, true).size(), get_record_print_text_size(&info, 2, true, true));
}

TEST(ext_format, header_escaping_and_device_lines)
{
    // The header holds facility * 8 + level, the sequence number, microseconds (999 ns becomes 0)
    // and 'c' for LOG_CONT, else '-'. Backslashes are escaped too, so a literal one can't be
    // mistaken for an escape. Empty device fields give no line, and a newline inside one is
    // escaped so that it can't start a line of its own.
    struct {
        const char *text;
        u8 level, facility, flags;
        u64 seq, ts;
        const char *subsystem, *device;
        const char *out;
    } cases[] = {
        {"hello", 6, 0, 0, 5, 1500000000, "", "", "6,5,1500000,-;hello\n"},
        {"a\tb\xe9", 3, 0, LOG_CONT, 7, 999, "", "", "3,7,0,c;a\\x09b\\xe9\n"},
        {"back\\slash", 7, 1, 0, 0, 0, "", "", "15,0,0,-;back\\x5cslash\n"},
        {"new device", 6, 0, LOG_NEWLINE, 9, 0, "usb", "+usb:1-1",
         "6,9,0,-;new device\n SUBSYSTEM=usb\n DEVICE=+usb:1-1\n"},
        {"x", 6, 0, 0, 1, 0, "", "c189:1", "6,1,0,-;x\n DEVICE=c189:1\n"},
        {"x", 6, 0, 0, 1, 0, "odd\n", "", "6,1,0,-;x\n SUBSYSTEM=odd\\x0a\n"},
    };
    for (auto &c : cases) {
        printk_info info = make_info(c.level, c.facility, c.ts, u16(strlen(c.text)), c.seq, c.flags);
        strcpy(info.dev_info.subsystem, c.subsystem);
        strcpy(info.dev_info.device, c.device);
        char out[256];
        unsigned len = info_print_ext_header(out, sizeof(out), &info);
        // The body continues where the header ended and gets only the space that is left.
        len += msg_print_ext_body(out + len, sizeof(out) - len, c.text, info.text_len, &info.dev_info);
        EXPECT_EQ(std::string(out, len), c.out) << c.text;
    }
}

TEST(ext_format, escapes_are_cut_whole_at_the_buffer_end)
{
    char out[16];
    memset(out, '#', sizeof(out));
    std::string text = "abcdef\x01\x02";
    // After "abcdef" 4 of the 10 bytes remain. An escape such as \x01 takes all 4 and would leave
    // no room for the terminator.
    unsigned len = msg_print_ext_body(out, 10, text.data(), unsigned(text.size()), nullptr);
    EXPECT_LT(len, 10u);
    EXPECT_EQ(out[len], 0);
    EXPECT_EQ(out[10], '#');
    EXPECT_EQ(std::string(out, 6), "abcdef");
}

class next_message : public printk_fixture {
protected:
    // pmsg formats into these buffers, so each check of out_buf must come before the next call
    // overwrites it.
    print_buffers pbufs;
    printk_line pmsg{&pbufs, 0, 0, 0};
};

TEST_F(next_message, formats_reads_suppresses_and_counts_dropped)
{
    printk_time = false;
    // Eight descriptors, so the 14 records numbered 0 to 13 overwrite the oldest six.
    use_ring(12, 3);
    for (int i = 0; i < 12; i++)
        printk(KERN_INFO "m%d\n", i);
    printk(KERN_DEBUG "quiet\n");
    printk(KERN_ERR "loud\n");

    ASSERT_TRUE(printk_get_next_message(&pmsg, 0, false, true));
    EXPECT_EQ(pmsg.seq, 6u); // the 8 newest of 14 are left
    EXPECT_EQ(pmsg.dropped, 6u);
    EXPECT_EQ(std::string(pbufs.out_buf, pmsg.out_len), "m6\n");

    // A suppressed record still returns true with its seq and an empty output, which tells it
    // apart from having no record at all.
    ASSERT_TRUE(printk_get_next_message(&pmsg, 12, false, true));
    EXPECT_EQ(pmsg.out_len, 0u); // level 7 is not below the console level
    EXPECT_EQ(pmsg.seq, 12u);
    ASSERT_TRUE(printk_get_next_message(&pmsg, 12, false, false));
    EXPECT_EQ(std::string(pbufs.out_buf, pmsg.out_len), "quiet\n");

    // The extended form carries a time even with printk_time off; it is 0 because the fixture set
    // the clock to 0.
    ASSERT_TRUE(printk_get_next_message(&pmsg, 13, true, true));
    EXPECT_EQ(std::string(pbufs.out_buf, pmsg.out_len), "3,13,0,-;loud\n");
    EXPECT_FALSE(printk_get_next_message(&pmsg, 14, false, true));
}

TEST_F(next_message, notes_go_in_front_and_cut_a_full_message)
{
    strcpy(pbufs.out_buf, "text\n");
    pmsg.out_len = 5;
    console_prepend_dropped(&pmsg, 3);
    EXPECT_EQ(std::string(pbufs.out_buf, pmsg.out_len), "** 3 printk messages dropped **\ntext\n");
    // Each note goes in front of what is already there, so the one added last is read first.
    console_prepend_replay(&pmsg);
    EXPECT_EQ(std::string(pbufs.out_buf, pmsg.out_len),
              "** replaying previous printk message **\n** 3 printk messages dropped **\ntext\n");

    memset(pbufs.out_buf, 'z', sizeof(pbufs.out_buf));
    pbufs.out_buf[sizeof(pbufs.out_buf) - 1] = 0;
    // The message fills the buffer up to its terminator, so the 40-byte note can only fit by
    // pushing the message's tail out; the length stays the same.
    pmsg.out_len = sizeof(pbufs.out_buf) - 1;
    console_prepend_replay(&pmsg);
    EXPECT_EQ(pmsg.out_len, sizeof(pbufs.out_buf) - 1);
    EXPECT_EQ(pbufs.out_buf[pmsg.out_len], 0);
    EXPECT_EQ(std::string(pbufs.out_buf, 40), "** replaying previous printk message **\n");
}
