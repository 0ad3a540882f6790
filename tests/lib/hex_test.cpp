// Hex digits and conversions, hardware addresses, and hex-dump lines with their exact layout.
#include <tests/shared/printk_capture.h>
#include <vorel/errno.h>
#include <vorel/hexdump.h>
#include <vorel/printk.h>

using namespace vorel;

namespace {

TEST(hex_to_bin, maps_every_byte)
{
    // The counter is an int because a u8 would wrap from 255 to 0 and never end the loop.
    for (int c = 0; c < 256; c++) {
        int want = -1;
        if (c >= '0' && c <= '9')
            want = c - '0';
        else if (c >= 'a' && c <= 'f')
            want = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            want = c - 'A' + 10;
        EXPECT_EQ(hex_to_bin(u8(c)), want) << c;
    }
}

TEST(hex2bin, stops_at_the_first_invalid_digit_after_storing_the_bytes_before_it)
{
    u8 out[3] = {0, 0, 0};
    EXPECT_EQ(hex2bin(out, "0aFf7E", 3), 0);
    EXPECT_EQ(out[0], 0x0a);
    EXPECT_EQ(out[1], 0xff);
    EXPECT_EQ(out[2], 0x7e);
    u8 part[2] = {0, 0x55};
    // The first pair is stored before the 'g' is met, so a failure leaves the output partly
    // written: byte 0 becomes 0x0a and byte 1 keeps its 0x55.
    EXPECT_EQ(hex2bin(part, "0ag0", 2), -EINVAL);
    EXPECT_EQ(part[0], 0x0a);
    EXPECT_EQ(part[1], 0x55);
    EXPECT_EQ(hex2bin(part, "0", 1), -EINVAL); // the NUL is not a digit: nothing read past it
}

TEST(bin2hex, writes_two_lower_case_digits_per_byte)
{
    const u8 in[] = {0x00, 0xab, 0x7f};
    // Seven x's and a NUL. Three bytes fill out[0] to out[5]; the x surviving in out[6] shows that
    // bin2hex adds no terminator, so a caller who wants a string must add it at the returned
    // pointer.
    char out[8] = "xxxxxxx";
    EXPECT_EQ(bin2hex(out, in, 3), out + 6);
    EXPECT_EQ(std::string(out, 7), "00ab7fx");
}

TEST(mac_pton, needs_six_colon_separated_pairs)
{
    u8 mac[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_TRUE(mac_pton("00:11:22:aa:BB:cc", mac));
    EXPECT_EQ(std::vector<u8>(mac, mac + 6), (std::vector<u8>{0, 0x11, 0x22, 0xaa, 0xbb, 0xcc}));
    // Text after the 17 characters of the address is ignored.
    EXPECT_TRUE(mac_pton("00:11:22:33:44:55xyz", mac));
    // Apart from the 16-character first string and the empty one, these have the full 17
    // characters, so a length check alone would let them through: the separators and digits must
    // be looked at too.
    for (const char *bad : {"00:11:22:33:44:5", "00-11-22-33-44-55", "00:11:22:33:44:5g", "0:11:22:33:44:55:",
                            "", "001122334455abcde"}) {
        // The output must stay untouched on failure. "00:11:22:33:44:5g" goes wrong only at its
        // last digit, so storing pairs while parsing would already have turned keep[0] into 0.
        u8 keep[6] = {9, 9, 9, 9, 9, 9};
        EXPECT_FALSE(mac_pton(bad, keep)) << bad;
        EXPECT_EQ(keep[0], 9) << bad;
    }
}

// The first half is printable throughout. The second mixes in the edges of the printable range:
// 0x20 shows as itself, while 0x7f, 0x80 and 0xff become dots.
const u8 row[32] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f',
                    0x00, 0x7f, 0x80, 0x20, 0xff, 'Z', 0x0a, 0x41, 1, 2, 3, 4, 5, 6, 7, 8};

// linebuflen may be no larger than the local 200-byte line and, since the result is read as a C
// string, no smaller than 1. The longest line here takes 129 characters.
std::string dump(size_t len, int rowsize, int groupsize, bool ascii, size_t linebuflen = 200, int *ret = nullptr)
{
    char line[200];
    int n = hex_dump_to_buffer(row, len, rowsize, groupsize, line, linebuflen, ascii);
    if (ret)
        *ret = n;
    return line;
}

TEST(hex_dump_to_buffer, formats_groups_in_memory_order_with_the_ascii_column)
{
    // The ASCII column depends on rowsize, not on len, so that short last rows line up: rowsize *
    // 2 + rowsize / groupsize + 1. For 16 and 4 that is 32 + 4 + 1 = 37; for 16 and 2 it is 41, so
    // 8 bytes, 19 characters of hex, are followed by 22 spaces.
    struct {
        size_t len;
        int rowsize, groupsize;
        bool ascii;
        const char *line;
    } cases[] = {
        {16, 16, 4, true, "30313233 34353637 38396162 63646566  0123456789abcdef"},
        {16, 16, 1, false, "30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66"},
        {16, 16, 8, false, "3031323334353637 3839616263646566"},
        {8, 16, 2, true, "3031 3233 3435 3637                      01234567"},
        {15, 16, 2, false, "30 31 32 33 34 35 36 37 38 39 61 62 63 64 65"}, // 2 does not divide 15
        {4, 16, 3, false, "30 31 32 33"},
        {8, 20, 4, false, "30313233 34353637"},                                 // rowsize 20 becomes 16
        {32, 16, 1, false, "30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66"}, // one row at most
        {8, 16, 1, true, "30 31 32 33 34 35 36 37                          01234567"},
        {0, 16, 1, true, ""},
    };
    for (auto &c : cases) {
        int n;
        EXPECT_EQ(dump(c.len, c.rowsize, c.groupsize, c.ascii, 200, &n), c.line) << c.len << "/" << c.groupsize;
        EXPECT_EQ(n, int(strlen(c.line)));
    }
    // Bytes that are not printable ASCII show as '.'; a 32-byte row pads to column 97.
    std::string wide = dump(32, 32, 1, true);
    EXPECT_EQ(wide.size(), 97u + 32);
    EXPECT_EQ(wide.substr(97), "0123456789abcdef... .Z.A........");
    EXPECT_EQ(dump(16, 16, 4, true).find("0123"), 37u);
}

TEST(hex_dump_to_buffer, overflow_reports_the_needed_length_and_terminates)
{
    int n;
    std::string s = dump(16, 16, 1, true, 10, &n);
    // The return value is the length of the whole line without its NUL, 65 here, even though only
    // 9 characters and a NUL fit into the 10 bytes. A result not below the buffer length thus
    // means the line was cut.
    EXPECT_EQ(n, 16 * 2 + 16 + 1 + 16);
    EXPECT_LE(s.size(), 9u);
    s = dump(16, 16, 4, false, 10, &n);
    // Each of the four groups takes 8 digits and a space, less the space after the last: 35.
    EXPECT_EQ(n, (4 * 2 + 1) * 4 - 1);
    EXPECT_LE(s.size(), 9u);
    char untouched = 'q';
    // A length of 0 leaves no room even for the NUL, so nothing may be written, yet the needed 47
    // is still returned.
    EXPECT_EQ(hex_dump_to_buffer(row, 16, 16, 1, &untouched, 0, false), 16 * 3 - 1);
    EXPECT_EQ(untouched, 'q');
}

TEST(print_hex_dump, logs_one_line_per_row_with_its_prefix)
{
    test_log::clear();
    // 20 bytes at 16 per row give a full row and a short one of 4, whose prefix is the offset of
    // its first byte, 0x10.
    print_hex_dump(KERN_DEBUG, "fw: ", DUMP_PREFIX_OFFSET, 16, 1, row, 20, false);
    print_hex_dump(KERN_INFO, "", DUMP_PREFIX_NONE, 32, 4, row, 4, true);
    std::vector<std::string> want = {
        KERN_DEBUG "fw: 00000000: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66\n",
        KERN_DEBUG "fw: 00000010: 00 7f 80 20\n",
    };
    ASSERT_EQ(test_log::lines().size(), 3u);
    EXPECT_EQ(test_log::lines()[0], want[0]);
    EXPECT_EQ(test_log::lines()[1], want[1]);
    // Groups of 4 in a 32-byte row put the ASCII column at 32 * 2 + 8 + 1 = 73.
    EXPECT_EQ(test_log::lines()[2], KERN_INFO "30313233" + std::string(73 - 8, ' ') + "0123\n");
}

} // namespace
