// The strict and lenient number parsers: bases and prefixes, overflow at every width, the
// trailing newline, signs, and the exact error numbers.
#include <vorel/errno.h>
#include <vorel/kstrtox.h>

using namespace vorel;

namespace {

// One row for the strict unsigned parser. A base of 0 lets the prefix choose, and val counts only
// when err is 0: for a failing row the test expects the caller's variable unchanged and ignores
// val.
struct ull_case {
    const char *in;
    unsigned base;
    int err;
    unsigned long long val;
};

// The limits are tested on both sides: 18446744073709551615 is 2^64 - 1 and passes, one more gives
// -ERANGE, and the octal and hexadecimal rows repeat this. The base decides the meaning of the
// same text: "010" is 8 in base 0 but 10 in base 10, and "08" fails in base 0 because the leading
// zero selects octal, which has no digit 8.
constexpr ull_case kstrtoull_cases[] = {
    {"0", 10, 0, 0},
    {"42", 10, 0, 42},
    {"+42", 10, 0, 42},
    {"42\n", 10, 0, 42},
    {"42\n\n", 10, -EINVAL, 0},
    {" 42", 10, -EINVAL, 0},
    {"42 ", 10, -EINVAL, 0},
    {"-1", 10, -EINVAL, 0},
    {"++1", 10, -EINVAL, 0},
    {"", 10, -EINVAL, 0},
    {"\n", 10, -EINVAL, 0},
    {"+", 10, -EINVAL, 0},
    {"18446744073709551615", 10, 0, 18446744073709551615ULL},
    {"18446744073709551616", 10, -ERANGE, 0},
    {"99999999999999999999999", 10, -ERANGE, 0},
    {"0xffffffffffffffff", 0, 0, ~0ULL},
    {"0x10000000000000000", 0, -ERANGE, 0},
    {"01777777777777777777777", 0, 0, ~0ULL},
    {"02000000000000000000000", 0, -ERANGE, 0},
    {"0x", 0, -EINVAL, 0},
    {"0x", 16, -EINVAL, 0},
    {"0xg", 0, -EINVAL, 0},
    {"0x10", 0, 0, 16},
    {"0X1f", 0, 0, 31},
    {"0x10", 16, 0, 16},
    {"10", 16, 0, 16},
    {"aBcD", 16, 0, 0xabcd},
    {"010", 0, 0, 8},
    {"08", 0, -EINVAL, 0},
    {"010", 10, 0, 10},
    {"0x10", 10, -EINVAL, 0},
    {"0", 0, 0, 0},
    {"00", 0, 0, 0},
    {"777", 8, 0, 0777},
    {"8", 8, -EINVAL, 0},
    {"11111111111111111111111111111111111111111111111111111111111111111", 2, -ERANGE, 0},
    {"1111111111111111111111111111111111111111111111111111111111111111", 2, 0, ~0ULL},
    {"12", 2, -EINVAL, 0},
    {"g", 16, -EINVAL, 0},
};

TEST(kstrtoull, parses_bases_prefixes_limits_and_newline)
{
    for (auto &c : kstrtoull_cases) {
        // No row expects this start value, so the second check proves both that a success stores
        // its result and that a failure leaves the variable untouched.
        unsigned long long v = 0xdeadbeef;
        EXPECT_EQ(kstrtoull(c.in, c.base, &v), c.err) << '"' << c.in << "\" base " << c.base;
        EXPECT_EQ(v, c.err ? 0xdeadbeefULL : c.val) << '"' << c.in << "\" base " << c.base;
    }
}

// There is no base field because the test passes base 0 for every row, so prefixes work after the
// sign too: "-0x10" is -16 and "-010" is -8.
struct ll_case {
    const char *in;
    int err;
    long long val;
};

// The range is not symmetric: the magnitude 9223372036854775808 is accepted after a minus and
// rejected without one. The lowest value is written as a subtraction because its magnitude does
// not fit a long long literal. The last two rows differ in where they overflow:
// 18446744073709551615 still fits 64 unsigned bits, 99999999999999999999 does not.
constexpr ll_case kstrtoll_cases[] = {
    {"-9223372036854775808", 0, -9223372036854775807LL - 1},
    {"-9223372036854775809", -ERANGE, 0},
    {"9223372036854775807", 0, 9223372036854775807LL},
    {"9223372036854775808", -ERANGE, 0},
    {"+9223372036854775807", 0, 9223372036854775807LL},
    {"-0", 0, 0},
    {"-", -EINVAL, 0},
    {"--1", -EINVAL, 0},
    {"-+1", -EINVAL, 0},
    {"+-1", -EINVAL, 0},
    {"-0x10", 0, -16},
    {"-010\n", 0, -8},
    {"-18446744073709551615", -ERANGE, 0},
    {"-99999999999999999999", -ERANGE, 0},
};

TEST(kstrtoll, accepts_the_full_signed_range_with_one_sign)
{
    for (auto &c : kstrtoll_cases) {
        long long v = 77;
        EXPECT_EQ(kstrtoll(c.in, 0, &v), c.err) << c.in;
        EXPECT_EQ(v, c.err ? 77 : c.val) << c.in;
    }
}

// Every narrow type at both ends of its range and one past.
template <typename T, typename F> void check_width(F fn, const char *in, int err, long long val)
{
    // 99 fits even u8 and s8, so it survives the cast, and no row expects it as a result. Finding
    // it afterwards means that the parser did not write.
    T v = T(99);
    EXPECT_EQ(fn(in, 0, &v), err) << in;
    EXPECT_EQ((long long)v, err ? 99 : val) << in;
}

TEST(kstrtox, narrow_types_reject_values_outside_their_width)
{
    // The long rows take long as 32 bits wide: 4294967295 is the largest value _kstrtoul may
    // accept, and 2147483648 is one too many for _kstrtol.
    check_width<unsigned long>(_kstrtoul, "4294967295", 0, 4294967295LL);
    check_width<unsigned long>(_kstrtoul, "4294967296", -ERANGE, 0);
    check_width<unsigned long>(_kstrtoul, "-1", -EINVAL, 0);
    check_width<long>(_kstrtol, "-2147483648", 0, -2147483648LL);
    check_width<long>(_kstrtol, "2147483648", -ERANGE, 0);
    check_width<unsigned int>(kstrtouint, "0xffffffff", 0, 0xffffffffLL);
    check_width<unsigned int>(kstrtouint, "0x100000000", -ERANGE, 0);
    check_width<unsigned int>(kstrtouint, "42\n", 0, 42);
    check_width<unsigned int>(kstrtouint, "42\n\n", -EINVAL, 0);
    check_width<unsigned int>(kstrtouint, " 42", -EINVAL, 0);
    check_width<unsigned int>(kstrtouint, "+42", 0, 42);
    // A minus sign is a syntax error for an unsigned type, hence -EINVAL and not -ERANGE.
    check_width<unsigned int>(kstrtouint, "-42", -EINVAL, 0);
    check_width<int>(kstrtoint, "-2147483648", 0, -2147483648LL);
    check_width<int>(kstrtoint, "2147483648", -ERANGE, 0);
    check_width<int>(kstrtoint, "-2147483649", -ERANGE, 0);
    check_width<int>(kstrtoint, "2147483647", 0, 2147483647);
    check_width<u16>(kstrtou16, "65535", 0, 65535);
    // Cut down to 16 bits, 65536 would become 0 and look valid. The expected -ERANGE shows that
    // the range is checked before the value is narrowed; 256 does the same for u8.
    check_width<u16>(kstrtou16, "65536", -ERANGE, 0);
    check_width<s16>(kstrtos16, "-32768", 0, -32768);
    check_width<s16>(kstrtos16, "32768", -ERANGE, 0);
    check_width<s16>(kstrtos16, "-32769", -ERANGE, 0);
    check_width<u8>(kstrtou8, "255", 0, 255);
    check_width<u8>(kstrtou8, "256", -ERANGE, 0);
    check_width<u8>(kstrtou8, "0x10", 0, 16);
    check_width<s8>(kstrtos8, "-128", 0, -128);
    check_width<s8>(kstrtos8, "127", 0, 127);
    check_width<s8>(kstrtos8, "128", -ERANGE, 0);
    check_width<s8>(kstrtos8, "-129", -ERANGE, 0);
    check_width<s8>(kstrtos8, "x", -EINVAL, 0);
}

struct bool_case {
    const char *in;
    int err;
    bool val;
};

// One character is enough except after an o, where the second decides: "on" is true, "OF" is
// already false without its last letter, and "o" or "ox" is an error. What follows is ignored, so
// "10" is true because of its 1.
constexpr bool_case kstrtobool_cases[] = {
    {"y", 0, true},      {"Y", 0, true},     {"yes", 0, true},  {"t", 0, true},
    {"True", 0, true},   {"e", 0, true},     {"Enable", 0, true}, {"1", 0, true},
    {"on", 0, true},     {"ON", 0, true},    {"oN", 0, true},   {"n", 0, false},
    {"No", 0, false},    {"f", 0, false},    {"F", 0, false},   {"disable", 0, false},
    {"D", 0, false},     {"0", 0, false},    {"off", 0, false}, {"Off", 0, false},
    {"OF", 0, false},    {"o", -EINVAL, false}, {"ox", -EINVAL, false}, {"", -EINVAL, false},
    {"2", -EINVAL, false}, {" y", -EINVAL, false}, {"x", -EINVAL, false}, {"10", 0, true},
};

TEST(kstrtobool, reads_the_first_character_or_the_o_pair)
{
    for (auto &c : kstrtobool_cases) {
        // Starting from the opposite value exposes a parser that returns 0 without storing
        // anything.
        bool v = !c.val;
        EXPECT_EQ(kstrtobool(c.in, &v), c.err) << '"' << c.in << '"';
        if (!c.err)
            EXPECT_EQ(v, c.val) << c.in;
    }
    bool v = true;
    EXPECT_EQ(kstrtobool(nullptr, &v), -EINVAL);
    EXPECT_TRUE(v);
}

// These parsers have no error return, so a row gives the value and the offset of the first
// character not consumed; an end of 0 means that nothing was parsed.
struct simple_case {
    const char *in;
    unsigned base;
    unsigned long long val;
    size_t end;
};

constexpr simple_case simple_strtoull_cases[] = {
    {"12abc", 10, 12, 2},
    {"12abc", 16, 0x12abc, 5},
    {"0x", 0, 0, 1},          // octal 0, stops at the x
    {"0x1g", 0, 1, 3},
    {"0x1g", 16, 1, 3},
    {"0755 ", 0, 0755, 4},
    {"", 10, 0, 0},
    {"-5", 10, 0, 0},
    {" 5", 10, 0, 0},
    // Overflow wraps instead of failing.
    {"18446744073709551617", 10, 1, 20},
};

// The wrapping row is 2^64 + 1: it yields 1, yet all 20 digits are consumed.
TEST(simple_strtoull, parses_a_prefix_and_reports_its_end)
{
    for (auto &c : simple_strtoull_cases) {
        char *end = nullptr;
        EXPECT_EQ(simple_strtoull(c.in, &end, c.base), c.val) << c.in;
        EXPECT_EQ(size_t(end - c.in), c.end) << c.in;
    }
    EXPECT_EQ(simple_strtoull("77", nullptr, 10), 77u);
}

TEST(simple_strtoull, length_limit_counts_the_radix_prefix)
{
    char *end;
    EXPECT_EQ(simple_strntoull("12345", &end, 10, 3), 123u);
    EXPECT_STREQ(end, "45");
    // The limit of 4 covers "0x12": two characters of prefix leave room for two digits.
    EXPECT_EQ(simple_strntoull("0x1234", &end, 16, 4), 0x12u);
    EXPECT_STREQ(end, "34");
    // The prefix alone uses up the limit: nothing is parsed.
    EXPECT_EQ(simple_strntoull("0x1234", &end, 16, 2), 0u);
    // The prefix stays consumed even though no digit followed within the limit, so the end lies
    // behind the 0x and not at the start.
    EXPECT_STREQ(end, "1234");
    EXPECT_EQ(simple_strntoull("99", &end, 10, 0), 0u);
    EXPECT_STREQ(end, "99");
}

TEST(simple_strtol, negates_after_a_leading_minus_and_truncates_to_32_bits)
{
    char *end;
    EXPECT_EQ(simple_strtol("-42x", &end, 10), -42);
    EXPECT_STREQ(end, "x");
    EXPECT_EQ(simple_strtol("+42", &end, 10), 0); // no '+'
    // The input is 2^32 + 1, of which the low 32 bits are 1.
    EXPECT_EQ(simple_strtoul("0x100000001", &end, 0), 1u);
    EXPECT_EQ(simple_strtoll("-0x10", &end, 0), -16);
    // The minus counts towards the limit: three characters are "-12", and the 3 is left.
    EXPECT_EQ(simple_strntoll("-123", &end, 10, 3), -12);
    EXPECT_STREQ(end, "3");
    // Only one minus is taken; the second is not a digit, so the value is 0.
    EXPECT_EQ(simple_strtoll("--1", &end, 10), 0);
}

} // namespace
