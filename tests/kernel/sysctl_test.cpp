// The sysctl value handlers called as the /proc/sys file operations call them: text in a kernel
// buffer, a length and a file position.  Numbers, vectors and bounds, the file-position modes,
// strings, bitmaps written as ranges, static keys and the tick-keeping entries.
#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/jump_label.h>
#include <vorel/sched.h>
#include <vorel/sysctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vorel;

namespace {

// Carries what a handler call gives back: its return code plus the length and position it updates
// through pointers. do_write and do_read each fill a fresh one per call, so a test can feed r.pos,
// or r.len as an offset into the text, into its next call to continue where the last one stopped.
struct io {
    int err;
    // Goes in as the size of the text or of the buffer and comes back as the handler's count of
    // bytes consumed or produced.
    size_t len;
    loff_t pos;
    std::string text; // what a read produced
};

// Calls the entry's handler with the write flag set to 1. The length passed leaves out the
// terminator: "10 20 30" goes in as 8 although the buffer holds 9 bytes.
io do_write(const ctl_table &t, const std::string &text, loff_t pos = 0)
{
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0); // the file layer terminates what it copied in
    io r{};
    r.len = text.size();
    r.pos = pos;
    r.err = t.proc_handler(&t, 1, buf.data(), &r.len, &r.pos);
    return r;
}

// Calls the handler with the write flag 0 and size bytes of room. A small size exercises cut
// output, and pos continues an earlier read.
io do_read(const ctl_table &t, size_t size = 256, loff_t pos = 0)
{
    // One byte more than the handler is told about, filled with '#': a byte that is counted but
    // not written shows up in the text as '#'.
    std::vector<char> buf(size + 1, '#');
    io r{};
    r.len = size;
    r.pos = pos;
    r.err = t.proc_handler(&t, 0, buf.data(), &r.len, &r.pos);
    // Takes just the reported bytes, so the handler need not terminate its output. A failed read
    // gives an empty string whatever length came back.
    r.text.assign(buf.data(), r.err ? 0 : r.len);
    return r;
}

// Fills ctl_table by position, so the order must match the struct's members. The name "value"
// appears again in the text the warn-mode test expects. Null min and max mean no bounds beyond
// those of the type.
ctl_table entry(proc_handler_t *h, void *data, int maxlen, void *min = nullptr, void *max = nullptr)
{
    return {"value", data, maxlen, 0644, h, nullptr, min, max};
}

class sysctl : public ::testing::Test {
protected:
    // sysctl_writes_strict is a global that some tests change, so each test begins by setting
    // strict mode.
    void SetUp() override
    {
        test_kernel::boot();
        sysctl_writes_strict = SYSCTL_WRITES_STRICT;
    }
    // Also runs when a test stops early at a failed assertion, so a changed mode does not reach
    // later tests of the same process.
    void TearDown() override { sysctl_writes_strict = SYSCTL_WRITES_STRICT; }
};

// One row of the table below: the text written, the expected return code, the bytes consumed on
// success, and the whole array afterwards.
struct int_case {
    const char *text;
    int err;
    size_t consumed; // on success
    // The array starts as three times -1, so a slot the write did not touch stays visible: "7\n"
    // must give {7, -1, -1}.
    std::vector<int> after;
};

// Prefixes choose the base, so "0x10" gives 16 and "010" gives 8. A minus sign is accepted and a
// plus sign is not, and a number must end at a separator or at the end of the text, which is why
// "5abc" is refused whole.
TEST_F(sysctl, int_vector_writes_parse_each_number_with_the_text_rules)
{
    // In "10 20 30 40" the count stops at 9 of 11 characters: the three numbers and the blank
    // after 30 are used up, and "40" is left for the caller.
    const int_case cases[] = {
        {"10 20 30", 0, 8, {10, 20, 30}},
        {"10 20 30 40", 0, 9, {10, 20, 30}}, // no room for 40: a short write
        {"7\n", 0, 2, {7, -1, -1}},
        {"  \t1\t2\n", 0, 7, {1, 2, -1}},
        {"0x10", 0, 4, {16, -1, -1}},
        {"0X1f", 0, 4, {31, -1, -1}},
        {"010", 0, 3, {8, -1, -1}},
        {"-0", 0, 2, {0, -1, -1}},
        {"-2147483648", 0, 11, {-2147483647 - 1, -1, -1}},
        {"2147483647", 0, 10, {2147483647, -1, -1}},
        {"00000000000000000001", 0, 20, {1, -1, -1}}, // 20 characters fit the window
        {"5abc", -EINVAL, 0, {-1, -1, -1}},
        {"-", -EINVAL, 0, {-1, -1, -1}},
        {"+5", -EINVAL, 0, {-1, -1, -1}},
        {"2147483648", -EINVAL, 0, {-1, -1, -1}},
        {"-2147483649", -EINVAL, 0, {-1, -1, -1}},
        {"4294967296", -EINVAL, 0, {-1, -1, -1}},
        {"000000000000000000001", -EINVAL, 0, {-1, -1, -1}}, // fills the 21-character window
        {"   ", -EINVAL, 0, {-1, -1, -1}},
        {"\n", -EINVAL, 0, {-1, -1, -1}},
        {"x", -EINVAL, 0, {-1, -1, -1}},
        {"0x", -EINVAL, 0, {-1, -1, -1}},
    };
    for (const auto &c : cases) {
        int v[3] = {-1, -1, -1};
        ctl_table t = entry(proc_dointvec, v, sizeof(v));
        io r = do_write(t, c.text);
        EXPECT_EQ(r.err, c.err) << c.text;
        if (c.err == 0) {
            EXPECT_EQ(r.len, c.consumed) << c.text;
            EXPECT_EQ(r.pos, loff_t(c.consumed)) << c.text;
        } else {
            // This holds when the very first number fails. The next test shows the length after a
            // later one fails.
            EXPECT_EQ(r.len, strlen(c.text)) << c.text << ": a refused write keeps the length";
            EXPECT_EQ(r.pos, 0) << c.text;
        }
        EXPECT_EQ(std::vector<int>(v, v + 3), c.after) << c.text;
    }
}

// Elements are stored as they are parsed and there is no rollback, so a write that returns -EINVAL
// may still have changed the front of the array.
TEST_F(sysctl, a_failing_element_keeps_the_earlier_ones_and_reports_the_error)
{
    int v[3] = {-1, -1, -1};
    ctl_table t = entry(proc_dointvec, v, sizeof(v));
    io r = do_write(t, "1 x");
    EXPECT_EQ(r.err, -EINVAL);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], -1);
    // "1 " was consumed before the x, and that shorter length comes back together with the error.
    EXPECT_EQ(r.len, 2u);

    int b[2] = {0, 0};
    int lo = 0, hi = 10;
    // One pair of bounds serves both elements. In "5 11" the 5 lies within 0 to 10 and is stored,
    // then 11 is refused and b[1] keeps its 0.
    ctl_table m = entry(proc_dointvec_minmax, b, sizeof(b), &lo, &hi);
    r = do_write(m, "5 11");
    EXPECT_EQ(r.err, -EINVAL);
    EXPECT_EQ(b[0], 5);
    EXPECT_EQ(b[1], 0);
    for (const char *bad : {"11", "-1"}) {
        EXPECT_EQ(do_write(m, bad).err, -EINVAL) << bad;
        EXPECT_EQ(b[0], 5) << bad;
    }
    // Both bounds are inclusive: 0 and 10 pass where -1 and 11 failed just before.
    EXPECT_EQ(do_write(m, "0 10").err, 0);
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[1], 10);
}

TEST_F(sysctl, only_the_first_4095_bytes_are_parsed_and_the_rest_counts_as_consumed)
{
    int v = 0;
    ctl_table t = entry(proc_dointvec, &v, sizeof(v));
    // "junk" starts at offset 6002, behind the parsed part, so it cannot cause -EINVAL. All 6006
    // characters still count as consumed.
    std::string text = "42" + std::string(6000, ' ') + "junk";
    io r = do_write(t, text);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(r.len, text.size());
}

TEST_F(sysctl, int_vector_reads_are_tab_separated_and_end_of_file_after_the_first_read)
{
    int v[2] = {1, -2};
    ctl_table t = entry(proc_dointvec, v, sizeof(v));
    io r = do_read(t);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.text, "1\t-2\n");
    EXPECT_EQ(r.pos, 5);
    // Reading on from position 5 gives length 0, which a reader that loops until end of file needs
    // in order to stop.
    r = do_read(t, 256, r.pos);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.len, 0u);

    // A small buffer cuts the text; no newline without room.
    int big = 12345;
    ctl_table b = entry(proc_dointvec, &big, sizeof(big));
    // The full text is six characters with its newline, so 3 bytes cut the digits, 5 hold the
    // digits alone and 6 hold everything.
    r = do_read(b, 3);
    EXPECT_EQ(r.text, "123");
    r = do_read(b, 5);
    EXPECT_EQ(r.text, "12345");
    r = do_read(b, 6);
    EXPECT_EQ(r.text, "12345\n");

    // No data, no length: nothing, successfully.
    ctl_table none = entry(proc_dointvec, nullptr, 4);
    EXPECT_EQ(do_write(none, "5").len, 0u);
    EXPECT_EQ(do_read(none).len, 0u);
}

TEST_F(sysctl, a_write_at_a_non_zero_position_follows_the_strictness_mode)
{
    int v = 1;
    ctl_table t = entry(proc_dointvec, &v, sizeof(v));
    // Strict: ignored, consumed whole, the position moves on.
    io r = do_write(t, "99 and more text", 4096);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(r.len, 16u);
    // The 16 ignored characters still count as written, giving 4112, so a program that loops over
    // short writes finishes and does not retry.
    EXPECT_EQ(r.pos, 4096 + 16);

    // Legacy: parsed as at position 0, silently.
    sysctl_writes_strict = SYSCTL_WRITES_LEGACY;
    // Cleared so that the search below sees only what this one write prints.
    test_log::clear();
    r = do_write(t, "5", 3);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(r.pos, 4);
    EXPECT_EQ(test_log::plain().find("file position was not 0"), std::string::npos);

    // Warn: parsed, and the first such write of the boot is reported.
    sysctl_writes_strict = SYSCTL_WRITES_WARN;
    // The warning comes once per boot, so no earlier test in the process may write at a non-zero
    // position in warn mode, or this expectation fails.
    r = do_write(t, "6", 3);
    EXPECT_EQ(v, 6);
    // The message names the writer by its comm and the entry by its procname, here the "value" set
    // in entry().
    std::string expect = std::string(current->comm) +
                         " wrote to value when file position was not 0!\nThis will not be supported in the "
                         "future. To silence this\nwarning, set kernel.sysctl_writes_strict = -1\n";
    EXPECT_NE(test_log::plain().find(expect), std::string::npos) << test_log::plain();
    test_log::clear();
    do_write(t, "7", 3);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(test_log::plain().find("file position was not 0"), std::string::npos);
}

TEST_F(sysctl, the_base_table_shows_its_constants_and_bounds_the_strictness)
{
    // An assertion and not an expectation, because the loop below indexes three entries and would
    // run past the end of a shorter table.
    ASSERT_EQ(sysctl_base_table_size, 3u);
    const struct {
        const char *name;
        u16 mode;
        const char *text;
    } want[] = {{"sysctl_writes_strict", 0644, "1\n"}, {"ngroups_max", 0444, "65536\n"}, {"cap_last_cap", 0444, "40\n"}};
    for (unsigned i = 0; i < 3; i++) {
        EXPECT_STREQ(sysctl_base_table[i].procname, want[i].name);
        EXPECT_EQ(sysctl_base_table[i].mode, want[i].mode);
        EXPECT_EQ(do_read(sysctl_base_table[i]).text, want[i].text) << want[i].name;
    }
    const ctl_table &strict = sysctl_base_table[0];
    // The accepted range is -1 to 1. Both refused values lie one step outside it, and the variable
    // keeps its 1.
    EXPECT_EQ(do_write(strict, "2").err, -EINVAL);
    EXPECT_EQ(do_write(strict, "-2").err, -EINVAL);
    EXPECT_EQ(sysctl_writes_strict, 1);
    EXPECT_EQ(do_write(strict, "-1").err, 0);
    EXPECT_EQ(sysctl_writes_strict, -1);
    // Pins the position as well as the value of each constant: an inserted number would shift all
    // those behind it.
    const int vals[] = {0, 1, 2, 3, 4, 100, 200, 1000, 3000, 2147483647, 65535, -1};
    for (unsigned i = 0; i < 12; i++)
        EXPECT_EQ(sysctl_vals[i], vals[i]) << i;
}

// Unlike the int vector, this handler stops after one number. "7 x" is accepted because a blank
// ends the 7, while "7x" is refused because the number runs into a letter.
TEST_F(sysctl, one_unsigned_int_takes_the_first_number_and_ignores_the_rest)
{
    const struct {
        const char *text;
        int err;
        unsigned after;
    } cases[] = {
        {"7 x", 0, 7}, {"4294967295", 0, 4294967295u}, {"  12\n", 0, 12}, {"-1", -EINVAL, 99},
        {"4294967296", -EINVAL, 99}, {"  ", -EINVAL, 99}, {"7x", -EINVAL, 99},
    };
    for (const auto &c : cases) {
        unsigned v = 99;
        ctl_table t = entry(proc_douintvec, &v, sizeof(v));
        io r = do_write(t, c.text);
        EXPECT_EQ(r.err, c.err) << c.text;
        EXPECT_EQ(v, c.after) << c.text;
        // A write leaves length and position as they were.
        EXPECT_EQ(r.len, strlen(c.text)) << c.text;
        EXPECT_EQ(r.pos, 0) << c.text;
    }
    // 4000000000 lies above the int range, so a read that treated it as signed would print
    // -294967296.
    unsigned v = 4000000000u;
    ctl_table t = entry(proc_douintvec, &v, sizeof(v));
    EXPECT_EQ(do_read(t).text, "4000000000\n");
    // Exactly one value: maxlen 4 to 7.
    unsigned two[2] = {};
    // Eight bytes would be two values. The write is refused and, unlike a parse error, sets the
    // length to 0.
    ctl_table wide = entry(proc_douintvec, two, 8);
    io r = do_write(wide, "1");
    EXPECT_EQ(r.err, -EINVAL);
    EXPECT_EQ(r.len, 0u);

    unsigned lo = 5, hi = 10, b = 7;
    ctl_table m = entry(proc_douintvec_minmax, &b, sizeof(b), &lo, &hi);
    EXPECT_EQ(do_write(m, "11").err, -EINVAL);
    EXPECT_EQ(do_write(m, "4").err, -EINVAL);
    EXPECT_EQ(b, 7u);
    EXPECT_EQ(do_write(m, "10").err, 0);
    EXPECT_EQ(b, 10u);
}

TEST_F(sysctl, u8_and_bool_entries_hold_exactly_one_byte)
{
    u8 v = 3;
    ctl_table t = entry(proc_dou8vec_minmax, &v, 1);
    // 256 would become 0 in a byte, so it has to be refused before it is stored.
    EXPECT_EQ(do_write(t, "256").err, -EINVAL);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(do_write(t, "255").err, 0);
    EXPECT_EQ(v, 255);
    EXPECT_EQ(do_read(t).text, "255\n");
    // Bounds are read as unsigned ints; one above the type still never cuts a value.
    ctl_table bounded = entry(proc_dou8vec_minmax, &v, 1, SYSCTL_ONE, SYSCTL_ONE_THOUSAND);
    EXPECT_EQ(do_write(bounded, "0").err, -EINVAL);
    // 300 passes the upper bound of 1000 but would be cut to 44 in a byte, so the limit of the
    // type applies as well as the bounds.
    EXPECT_EQ(do_write(bounded, "300").err, -EINVAL);
    EXPECT_EQ(v, 255);
    EXPECT_EQ(do_write(bounded, "1").err, 0);
    EXPECT_EQ(v, 1);
    u8 pair[2] = {};
    ctl_table wide = entry(proc_dou8vec_minmax, pair, 2);
    EXPECT_EQ(do_write(wide, "1").err, -EINVAL);

    bool flag = false;
    ctl_table b = entry(proc_dobool, &flag, sizeof(bool));
    // Any non-zero number that parses is not stored as such: 5 sets the flag to true, and the read
    // then shows 1.
    EXPECT_EQ(do_write(b, "5").err, 0);
    EXPECT_TRUE(flag);
    EXPECT_EQ(do_read(b).text, "1\n");
    EXPECT_EQ(do_write(b, "0").err, 0);
    EXPECT_FALSE(flag);
    EXPECT_EQ(do_write(b, "x").err, -EINVAL);
    int wrong = 0;
    // The entry's maxlen is that of an int and not of a bool, so the write is refused and the int
    // stays untouched.
    ctl_table wb = entry(proc_dobool, &wrong, sizeof(wrong));
    EXPECT_EQ(do_write(wb, "1").err, -EINVAL);
    EXPECT_EQ(wrong, 0);
}

TEST_F(sysctl, unsigned_long_vectors_share_one_pair_of_bounds_and_refuse_negatives)
{
    unsigned long v[2] = {20, 30}, lo = 10, hi = 100;
    ctl_table t = entry(proc_doulongvec_minmax, v, sizeof(v), &lo, &hi);
    EXPECT_EQ(do_write(t, "50 60\n").err, 0);
    EXPECT_EQ(v[0], 50u);
    EXPECT_EQ(v[1], 60u);
    EXPECT_EQ(do_read(t).text, "50\t60\n");
    for (const char *bad : {"5", "101", "-50", "   "}) {
        EXPECT_EQ(do_write(t, bad).err, -EINVAL) << bad;
        EXPECT_EQ(v[0], 50u) << bad;
    }
    // 70 is stored before 200 fails the bound, so v[0] changes and v[1] keeps its 60.
    io r = do_write(t, "70 200");
    EXPECT_EQ(r.err, -EINVAL);
    EXPECT_EQ(v[0], 70u);
    EXPECT_EQ(v[1], 60u);

    unsigned long u = 0;
    ctl_table open = entry(proc_doulongvec_minmax, &u, sizeof(u));
    // 4294967295 is the largest value accepted and the next one is refused, which relies on
    // unsigned long having 32 bits here.
    EXPECT_EQ(do_write(open, "4294967295").err, 0);
    EXPECT_EQ(u, 4294967295u);
    EXPECT_EQ(do_write(open, "4294967296").err, -EINVAL);
}

TEST_F(sysctl, strings_keep_maxlen_less_one_characters_and_stop_at_a_newline)
{
    char s[8] = "";
    ctl_table t = entry(proc_dostring, s, sizeof(s));
    io r = do_write(t, "abcdefghij");
    EXPECT_EQ(r.err, 0);
    EXPECT_STREQ(s, "abcdefg");
    // Seven characters fit into the 8-byte buffer beside the terminator, yet the position counts
    // all ten that were sent.
    EXPECT_EQ(r.pos, 10);
    EXPECT_EQ(do_write(t, "xy\nz").err, 0);
    EXPECT_STREQ(s, "xy");
    EXPECT_EQ(do_read(t).text, "xy\n");
    // Reads may continue at later positions; past the end is end of file.
    r = do_read(t, 256, 1);
    // The value reads as "xy\n". From offset 1 that leaves two characters, so the position becomes
    // 3.
    EXPECT_EQ(r.text, "y\n");
    EXPECT_EQ(r.pos, 3);
    EXPECT_EQ(do_read(t, 256, 3).len, 0u);
    EXPECT_EQ(do_read(t, 1).text, "x");

    // Strict: a write continues the value at the position; beyond its end nothing happens.
    strcpy(s, "abc");
    // "abc" ends at position 3, so this write appends. Position 6 below lies past the end of
    // "abcde", so that one stores nothing.
    r = do_write(t, "de", 3);
    EXPECT_STREQ(s, "abcde");
    EXPECT_EQ(r.pos, 5);
    r = do_write(t, "zz", 6);
    EXPECT_EQ(r.err, 0);
    EXPECT_STREQ(s, "abcde");
    // Length and position stay as passed here, whereas the number handlers in strict mode move the
    // position on by the length.
    EXPECT_EQ(r.pos, 6);
    EXPECT_EQ(r.len, 2u);
    // Other modes start again at the beginning.
    sysctl_writes_strict = SYSCTL_WRITES_LEGACY;
    do_write(t, "q", 2);
    EXPECT_STREQ(s, "q");

    // A value that fills the buffer without a terminator reads as maxlen bytes.
    memcpy(s, "12345678", 8);
    // With no terminator in the array, the read has to stop at maxlen. Eight characters and the
    // newline come back.
    EXPECT_EQ(do_read(t).text, "12345678\n");
}

TEST_F(sysctl, large_bitmaps_read_back_as_ranges_and_refuse_what_is_out_of_range)
{
    unsigned long bits[2] = {};
    // The entry points at a pointer to the bits and not at the bits themselves. For this handler
    // maxlen counts bits, here 64.
    unsigned long *map = bits;
    ctl_table t = entry(proc_do_large_bitmap, &map, 64);
    EXPECT_EQ(do_read(t).text, "\n");
    io r = do_write(t, "1-3,7\n");
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.len, 6u);
    EXPECT_EQ(do_read(t).text, "1-3,7\n");
    // Leading newlines are skipped, "63-63" collapses to one bit, and the read sorts the ranges.
    // Written at position 0, the text replaces the earlier 1-3,7.
    EXPECT_EQ(do_write(t, "\n\n0,63-63,32-40").err, 0);
    EXPECT_EQ(do_read(t).text, "0,32-40,63\n");

    // Among these are a reversed range, blanks, half-open ranges and bit 64, which is one past the
    // last of 64 bits.
    for (const char *bad : {"3-1", "64", "1, 2", "1 ", "-1", "1-64", "1-", ",", "1-2-3"}) {
        EXPECT_EQ(do_write(t, bad).err, -EINVAL) << bad;
        EXPECT_EQ(do_read(t).text, "0,32-40,63\n") << bad << ": a refused write changes nothing";
    }
    // A write at a later position adds to the bits.
    EXPECT_EQ(do_write(t, "5", 20).err, 0);
    EXPECT_EQ(do_read(t).text, "0,5,32-40,63\n");

    // A text longer than what one pass parses: the last range is given back, the rest is
    // not counted, and sending the remainder again at the next position completes it.
    std::string text;
    // Builds 1667 times "10,", which is 5001 characters, so the "20" added after the loop makes
    // 5003 and lies beyond the first pass.
    while (text.size() < 5000)
        text += "10,";
    text += "20";
    r = do_write(t, text);
    EXPECT_EQ(r.err, 0);
    // A range that ends where the pass ends could go on in the next bytes, as "10" might be the
    // start of "100".
    EXPECT_EQ(r.len, 4092u); // 1365 ranges fill 4095 bytes; the last is given back
    EXPECT_EQ(r.pos, 4092);
    EXPECT_EQ(do_read(t).text, "10\n");
    // 4092 is a multiple of 3, so the remaining 911 characters start at a fresh "10,". The
    // non-zero position keeps bit 10 set while 20 is added.
    r = do_write(t, text.substr(r.len), r.pos);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.len, text.size() - 4092);
    EXPECT_EQ(do_read(t).text, "10,20\n");

    // The entry's data is a valid address here, but the map pointer stored there is null.
    unsigned long *none = nullptr;
    ctl_table empty = entry(proc_do_large_bitmap, &none, 64);
    EXPECT_EQ(do_write(empty, "1").len, 0u);
}

DEFINE_STATIC_KEY_FALSE(sysctl_test_key);

TEST_F(sysctl, a_static_key_entry_switches_the_key_and_needs_the_admin_capability)
{
    ctl_table t = entry(proc_do_static_key, &sysctl_test_key.key, sizeof(int));
    EXPECT_EQ(do_read(t).text, "0\n");
    EXPECT_EQ(do_write(t, "1").err, 0);
    EXPECT_TRUE(static_key_enabled(&sysctl_test_key));
    EXPECT_EQ(do_read(t).text, "1\n");
    EXPECT_EQ(do_write(t, "2").err, -EINVAL);
    EXPECT_TRUE(static_key_enabled(&sysctl_test_key));

    // A copy of init_cred that lacks just this one capability, so the -EPERM below comes from that
    // bit.
    cred c = init_cred;
    c.cap_effective &= ~(kernel_cap_t(1) << CAP_SYS_ADMIN);
    const cred *saved = current->cred;
    current->cred = &c;
    EXPECT_EQ(do_write(t, "0").err, -EPERM);
    EXPECT_EQ(do_read(t).text, "1\n"); // reading needs no capability
    // The copy lives on this test's stack, so the saved pointer must be back before the function
    // returns. The last write also needs the capability again to switch the key off.
    current->cred = saved;
    EXPECT_TRUE(static_key_enabled(&sysctl_test_key));
    EXPECT_EQ(do_write(t, "0").err, 0);
    EXPECT_FALSE(static_key_enabled(&sysctl_test_key));
}

// The tick-keeping entries: a write in the user's unit stores ticks (1,000 a second, a user
// tick 10 of them), a read converts back.
struct jiffies_case {
    proc_handler_t *handler;
    const char *name;
    const char *text;
    int err;
    // Ticks expected in the variable. A refused write must leave the starting value, 77.
    int stored;
};

TEST_F(sysctl, tick_entries_convert_seconds_user_ticks_and_milliseconds)
{
    // Some refused rows would look harmless after a 32-bit multiplication: 4294968 s times 1000 is
    // 4294968000, which wraps to 704. The range check must therefore not look at the wrapped
    // product.
    const jiffies_case cases[] = {
        {proc_dointvec_jiffies, "jiffies", "3", 0, 3000},
        {proc_dointvec_jiffies, "jiffies", "-2", 0, -2000},
        {proc_dointvec_jiffies, "jiffies", "2147483", 0, 2147483000},
        // 2147484 s does not fit an int of ticks: refused, not wrapped.
        {proc_dointvec_jiffies, "jiffies", "2147484", -EINVAL, 77},
        {proc_dointvec_jiffies, "jiffies", "4294968", -EINVAL, 77},
        {proc_dointvec_userhz_jiffies, "userhz", "5", 0, 50},
        {proc_dointvec_userhz_jiffies, "userhz", "214748364", 0, 2147483640},
        {proc_dointvec_userhz_jiffies, "userhz", "214748365", -EINVAL, 77},
        {proc_dointvec_userhz_jiffies, "userhz", "429496729", -EINVAL, 77},
        {proc_dointvec_ms_jiffies, "ms", "1500", 0, 1500},
        {proc_dointvec_ms_jiffies, "ms", "-3", 0, -3},
        // Milliseconds beyond an int saturate at the largest tick offset.
        {proc_dointvec_ms_jiffies, "ms", "3000000000", 0, 0x3ffffffe},
        {proc_dointvec_ms_jiffies, "ms", "x", -EINVAL, 77},
    };
    for (const auto &c : cases) {
        int v = 77;
        ctl_table t = entry(c.handler, &v, sizeof(v));
        EXPECT_EQ(do_write(t, c.text).err, c.err) << c.name << " " << c.text;
        EXPECT_EQ(v, c.stored) << c.name << " " << c.text;
    }
    // Reading divides and drops the remainder toward zero: 3999 ticks show as 3 s and -2500 as -2.
    // The smallest int is included because it has no positive counterpart in an int.
    const struct {
        proc_handler_t *handler;
        int stored;
        const char *text;
    } reads[] = {
        {proc_dointvec_jiffies, 3999, "3\n"},      {proc_dointvec_jiffies, -2500, "-2\n"},
        {proc_dointvec_userhz_jiffies, 55, "5\n"}, {proc_dointvec_userhz_jiffies, -100, "-10\n"},
        {proc_dointvec_userhz_jiffies, -2147483647 - 1, "-214748364\n"},
        {proc_dointvec_ms_jiffies, 1234, "1234\n"},
    };
    for (const auto &c : reads) {
        int v = c.stored;
        ctl_table t = entry(c.handler, &v, sizeof(v));
        EXPECT_EQ(do_read(t).text, c.text) << c.stored;
    }

    int v = 5, lo = 0, hi = 1000;
    ctl_table m = entry(proc_dointvec_ms_jiffies_minmax, &v, sizeof(v), &lo, &hi);
    // A millisecond is one tick here, so the bounds of 0 and 1000 read the same in either unit.
    // Both are inclusive.
    EXPECT_EQ(do_write(m, "1001").err, -EINVAL);
    EXPECT_EQ(do_write(m, "-1").err, -EINVAL);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(do_write(m, "1000").err, 0);
    EXPECT_EQ(v, 1000);
    EXPECT_EQ(do_read(m).text, "1000\n");

    // The unsigned long form computes its unit change in 64 bits: no wrap at 2^32 / 1000.
    unsigned long ul[2] = {}, ulo = 10, uhi = 4000000000u;
    ctl_table u = entry(proc_doulongvec_ms_jiffies_minmax, ul, sizeof(ul), &ulo, &uhi);
    EXPECT_EQ(do_write(u, "4000000000 10").err, 0);
    EXPECT_EQ(ul[0], 4000000000u);
    EXPECT_EQ(ul[1], 10u);
    EXPECT_EQ(do_read(u).text, "4000000000\t10\n");
    // One above the upper and one below the lower bound. Neither write changes ul[0].
    EXPECT_EQ(do_write(u, "4000000001").err, -EINVAL);
    EXPECT_EQ(do_write(u, "9").err, -EINVAL);
    EXPECT_EQ(ul[0], 4000000000u);
}

} // namespace
