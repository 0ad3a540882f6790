// Escaping classes and their order, the "only" set and append flag, unescaping, round trips,
// and human-readable sizes at unit boundaries in both unit systems.
#include <vorel/string_helpers.h>

using namespace vorel;

namespace {

// The returned count is the full escaped length, even beyond what was stored, so the result must
// fit in 1024 bytes. The largest use, 255 bytes at four characters each, needs 1020.
std::string escape(const std::string &in, unsigned flags, const char *only = nullptr)
{
    char out[1024];
    int n = string_escape_mem(in.data(), in.size(), out, sizeof(out), flags, only);
    return std::string(out, size_t(n));
}

// Input and output are std::string because some cases contain NUL bytes; those are built with an
// explicit length, since a plain literal would end at the first NUL.
struct escape_case {
    std::string in;
    unsigned flags;
    const char *only;
    std::string out;
};

TEST(string_escape_mem, writes_each_class_in_its_order)
{
    // Without a pass-through class even printable bytes are escaped, so 'A' becomes \101 under
    // ESCAPE_ANY but stays as it is under ESCAPE_ANY_NP. Literals such as "\xa0" "a" are split
    // because the compiler would otherwise take the 'a' as another hex digit.
    const escape_case cases[] = {
        {"\t", ESCAPE_SPACE, nullptr, "\\t"},
        {"\t", ESCAPE_HEX, nullptr, "\\x09"},
        {"\t", ESCAPE_OCTAL, nullptr, "\\011"},
        {"\n\r\v\f", ESCAPE_SPACE, nullptr, "\\n\\r\\v\\f"},
        {"\a\x1b\"\\", ESCAPE_SPECIAL, nullptr, "\\a\\e\\\"\\\\"},
        {std::string(1, '\0'), ESCAPE_NULL, nullptr, "\\0"},
        {"A\t", ESCAPE_NULL, nullptr, "A\t"}, // no class applies: passed through
        // ANY tries space, special, null, then octal.
        {std::string("\t\a\0A", 4), ESCAPE_ANY, nullptr, "\\t\\a\\0\\101"},
        {"A\t", ESCAPE_ANY_NP, nullptr, "A\\t"},
        // Octal before hex when both are asked.
        {"\x01", ESCAPE_OCTAL | ESCAPE_HEX, nullptr, "\\001"},
        // Pass-through classes: printable, ASCII, printable ASCII.
        {"\xa0" "a\x7f", ESCAPE_NP | ESCAPE_HEX, nullptr, "\xa0" "a\\x7f"},
        {"\xa0" "a\x7f", ESCAPE_NA | ESCAPE_HEX, nullptr, "\\xa0" "a\x7f"},
        {"\xa0" "a\x7f", ESCAPE_NAP | ESCAPE_HEX, nullptr, "\\xa0" "a\\x7f"},
        {" ~", ESCAPE_NP | ESCAPE_OCTAL, nullptr, " ~"},
        // An "only" set restricts escaping to its bytes...
        {"ab\n", ESCAPE_OCTAL, "a", "\\141b\n"},
        {std::string("\0x", 2), ESCAPE_OCTAL, "x", std::string("\0\\170", 5)},
        // ...or, with append, adds them to what is escaped anyway.
        {"ab\x01", ESCAPE_NP | ESCAPE_OCTAL | ESCAPE_APPEND, "b", "a\\142\\001"},
        {"ab", ESCAPE_NP | ESCAPE_HEX, "b", "ab"},   // restricted, and 'b' is printable
        {"ab", ESCAPE_HEX, "", "\\x61\\x62"},        // an empty set is no set
    };
    for (auto &c : cases)
        EXPECT_EQ(escape(c.in, c.flags, c.only), c.out) << "flags " << c.flags;
}

TEST(string_escape_mem, counts_everything_but_stores_only_what_fits)
{
    char out[4] = {'x', 'x', 'x', 'x'};
    // An escape may be cut in the middle: the backslash is stored, the 't' is only counted, and no
    // terminator is added.
    EXPECT_EQ(string_escape_mem("\t", 1, out, 1, ESCAPE_SPACE, nullptr), 2);
    EXPECT_EQ(out[0], '\\');
    EXPECT_EQ(out[1], 'x');
    EXPECT_EQ(string_escape_mem("\x01\x02", 2, out, 3, ESCAPE_HEX, nullptr), 8);
    // The first three characters are the stored part of \x01, and the last 'x' is the original
    // fill, showing that the fourth byte was not touched.
    EXPECT_EQ(std::string(out, 4), "\\x0x");
    // A null buffer of size 0 serves to measure: three bytes at four characters each give 12.
    EXPECT_EQ(string_escape_mem("abc", 3, nullptr, 0, ESCAPE_OCTAL, nullptr), 12);
}

// A size of 0 means no limit, so the output must fit dst; the longest, 255 characters and a NUL,
// fills its 256 bytes exactly. The 'Z' fill ensures that a zero at dst[n] was written by the call.
std::string unescape(const std::string &in, unsigned flags, size_t size = 0)
{
    std::vector<char> src(in.begin(), in.end());
    src.push_back('\0');
    char dst[256];
    memset(dst, 'Z', sizeof(dst));
    int n = string_unescape(src.data(), dst, size, flags);
    EXPECT_EQ(dst[n], '\0');
    return std::string(dst, size_t(n));
}

TEST(string_unescape, decodes_the_asked_classes)
{
    // Octal takes at most three digits and goes on only while the value is below 32. In \400 two
    // digits give 4 * 8 = 32, so the last '0' stays text; in \377 two digits give 31, so the third
    // is taken and the value is 255.
    struct {
        std::string in;
        unsigned flags;
        std::string out;
    } cases[] = {
        {"\\x4", UNESCAPE_HEX, "\x04"},
        {"\\x41g", UNESCAPE_HEX, "Ag"},
        {"\\x", UNESCAPE_HEX, "\\x"},
        {"\\xg", UNESCAPE_HEX, "\\xg"},
        {"\\400", UNESCAPE_OCTAL, "\040" "0"}, // stops once the value reaches 32
        {"\\0123", UNESCAPE_OCTAL, "\012" "3"},
        {"\\1", UNESCAPE_OCTAL, "\x01"},
        {"\\377", UNESCAPE_OCTAL, "\xff"},
        {"\\8", UNESCAPE_OCTAL, "\\8"},
        {"a\\", UNESCAPE_ANY, "a\\"},       // a lone trailing backslash is copied
        {"\\n\\t\\r\\v\\f", UNESCAPE_SPACE, "\n\t\r\v\f"},
        {"\\n", UNESCAPE_OCTAL, "\\n"},     // class not asked
        {"\\\"\\\\\\a\\e", UNESCAPE_SPECIAL, "\"\\\a\x1b"},
        {"\\q", UNESCAPE_ANY, "\\q"},
    };
    for (auto &c : cases)
        EXPECT_EQ(unescape(c.in, c.flags), c.out) << c.in;
}

TEST(string_unescape, stops_at_the_size_limit)
{
    EXPECT_EQ(unescape("abcdef", UNESCAPE_ANY, 3), "ab");
    // The limit leaves one unit beside the terminator, but an escape needs two, so the backslash
    // is copied as plain text. The limit thus counts input consumed, not characters produced.
    EXPECT_EQ(unescape("\\n", UNESCAPE_ANY, 2), "\\");
    EXPECT_EQ(unescape("\\nx", UNESCAPE_ANY, 3), "\n"); // the escape used two units
    EXPECT_EQ(unescape("\\nx", UNESCAPE_ANY, 4), "\nx");
    EXPECT_EQ(unescape("abc", UNESCAPE_ANY, 1), "");
}

TEST(string_escape_mem, round_trips_through_unescape)
{
    std::string all;
    for (int c = 1; c < 256; c++) // the unescaper's input is a C string
        all += char(c);
    // Octal escapes have three digits and hex ones two, so a digit that follows in the data is not
    // absorbed when decoding.
    for (unsigned flags : {ESCAPE_ANY, ESCAPE_HEX, ESCAPE_OCTAL}) {
        std::string esc = escape(all, flags);
        EXPECT_EQ(unescape(esc, UNESCAPE_ANY), all) << flags;
    }
    std::string nul(3, '\0');
    EXPECT_EQ(escape(nul, ESCAPE_NULL), "\\0\\0\\0");
}

struct size_case {
    // The amount formatted is size times blk, and the product may exceed 64 bits.
    u64 size, blk;
    unsigned units;
    const char *out;
};

// 2048 blocks of 512 bytes make 1048576 bytes, or 1.00 MiB. Rounding happens after the unit is
// chosen, so 999999 gives 1000 kB and not 1.00 MB. The largest product, about 340 * 10^36, is
// beyond the known prefixes and prints UNK.
constexpr size_case size_cases[] = {
    {2048, 512, STRING_UNITS_2, "1.00 MiB"},
    {1000, 1, STRING_UNITS_10, "1.00 kB"},
    {0, 512, STRING_UNITS_2, "0 B"},
    {5, 0, STRING_UNITS_10, "0 B"},
    {999, 1, STRING_UNITS_10, "999 B"},
    {1023, 1, STRING_UNITS_2, "1023 B"},
    {1024, 1, STRING_UNITS_2, "1.00 KiB"},
    {1000, 1, STRING_UNITS_2, "1000 B"},
    {1536, 1, STRING_UNITS_2, "1.50 KiB"},
    {10240, 1, STRING_UNITS_2, "10.0 KiB"},
    {102400, 1, STRING_UNITS_2, "100 KiB"},
    {1005, 1, STRING_UNITS_10, "1.01 kB"},   // rounding
    {999999, 1, STRING_UNITS_10, "1000 kB"}, // rounds up past the unit
    {4ULL << 30, 1, STRING_UNITS_2, "4.00 GiB"},
    {1, 1ULL << 40, STRING_UNITS_2, "1.00 TiB"},
    {~0ULL, 1, STRING_UNITS_2, "16.0 EiB"},
    {~0ULL, 1, STRING_UNITS_10, "18.4 EB"},
    {~0ULL, ~0ULL, STRING_UNITS_10, "340 UNKB"},
    {1024, 1, STRING_UNITS_2 | STRING_UNITS_NO_SPACE, "1.00KiB"},
    {1024, 1, STRING_UNITS_2 | STRING_UNITS_NO_BYTES, "1.00 Ki"},
    {1000, 1000, STRING_UNITS_10 | STRING_UNITS_NO_SPACE | STRING_UNITS_NO_BYTES, "1.00M"},
};

TEST(string_get_size, formats_three_significant_digits_in_both_unit_systems)
{
    for (auto &c : size_cases) {
        char buf[32];
        int n = string_get_size(c.size, c.blk, c.units, buf, sizeof(buf));
        EXPECT_STREQ(buf, c.out) << c.size << " x " << c.blk;
        EXPECT_EQ(n, int(strlen(c.out)));
    }
    char small[4];
    // The result is the length of the full text "1.00 MiB", 8, although only three characters and
    // the terminator fit.
    EXPECT_EQ(string_get_size(2048, 512, STRING_UNITS_2, small, sizeof(small)), 8);
    EXPECT_STREQ(small, "1.0");
}

} // namespace
