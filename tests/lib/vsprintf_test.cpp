// The formatter: directive decoding and conversions as tables of cases (several differ from the
// host C library on purpose, so the expected texts are written out), truncation and return
// lengths, warnings, and bounds: no format and no buffer size makes it store outside the
// buffer (guard bytes around every size, and a buffer ending at an inaccessible page).
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <memory>
#include <random>

#include <hosted/trap.h>
#include <tests/shared/printk_capture.h>
#include <vorel/printk.h>
#include <vorel/err.h>
#include <vorel/sprintf.h>
#include <vorel/vsprintf_internal.h>

using namespace vorel;

// The message of the newest warning in the kernel log.
static std::string last_warning()
{
    auto w = test_log::warnings();
    return w.empty() ? "" : w.back();
}

// The bounds of the data_once section, which the linker defines from the section's name. They are
// declared as arrays so that their names stand for addresses; clear_once_flags zeroes everything
// between them.
extern "C" char __start_data_once[], __stop_data_once[];

namespace {

// The formatter without the compiler's printf-format checks, which would object to the
// conversions this formatter treats differently.
int S(char *buf, size_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vorel::vsnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

// Formats into 512 bytes and returns the text. The returned length must equal strlen, so a result
// that is truncated or has a zero byte inside it fails here.
std::string F(const char *fmt, ...)
{
    char buf[512];
    va_list args;
    va_start(args, fmt);
    int n = vorel::vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    EXPECT_EQ(size_t(n), ::strlen(buf)) << fmt;
    return buf;
}

// A row is formatted when it is built, so a whole table has run, with any warnings it raises,
// before expect_cases compares the first entry.
struct fcase {
    const char *fmt;
    std::string got;
    const char *want;
};
template <typename... A> fcase row(const char *want, const char *fmt, A... args)
{
    return {fmt, F(fmt, args...), want};
}

void expect_cases(const std::vector<fcase> &cases)
{
    for (auto &c : cases)
        EXPECT_EQ(c.got, c.want) << "format \"" << c.fmt << "\"";
}

// Counts the warnings that would be reported, with the once-only rule of the trap path (a
// site flagged once reports only until it is marked done), after clearing every once-only
// mark, so each test sees its first warning.
struct warning_counter {
    static inline int traps;
    warning_counter()
    {
        traps = 0;
        test_log::clear();
        clear_once_flags();
        for (bug_entry *b = __start___bug_table; b < __stop___bug_table; b++)
            b->flags &= u16(~BUGFLAG_DONE);
        // A once-only site counts on its first hit and is then marked done: two hits of such a
        // site give 1, two hits of an ordinary site give 2. A report without a table entry counts
        // each time.
        hosted_trap_handler = [](unsigned long, const bug_entry *bug) {
            if (bug && (bug->flags & BUGFLAG_ONCE)) {
                if (bug->flags & BUGFLAG_DONE)
                    return true;
                const_cast<bug_entry *>(bug)->flags |= BUGFLAG_DONE;
            }
            traps++;
            return true;
        };
    }
    ~warning_counter() { hosted_trap_handler = nullptr; }
    // The loop crosses the red zones the address sanitizer puts between globals, so the check is
    // turned off for this function. The volatile pointer keeps the loop from becoming a memset
    // call, which the sanitizer would check on its own.
    __attribute__((no_sanitize("address"))) static void clear_once_flags()
    {
        for (volatile char *p = __start_data_once; p < __stop_data_once; p++)
            *p = 0;
    }
};

// The first two are string pointers the formatter must not follow: 0x800 lies in the lowest page,
// and the error pointer is -EINVAL seen as an address, at the very top. some_ptr is printed but
// never read through.
const char *bad_ptr = reinterpret_cast<const char *>(0x800);
const char *err_string = ERR_PTR<const char>(-EINVAL);
void *some_ptr = reinterpret_cast<void *>(0xc0123456);

} // namespace

// Some rows differ from standard C: %.0d of 0 still prints a digit, %#x of 0 keeps its prefix, and
// %08.3d pads with zeros despite the precision. The width includes the prefix: %#05x of 255 leaves
// three places after 0x, giving 0x0ff. Short qualifiers cut the argument first: 0x1ff becomes 0xff
// for hh, 65537 becomes 1 for h, and 0x18000 becomes 0x8000, which is -32768.
TEST(vsprintf, integer_conversions_flags_width_and_precision)
{
    expect_cases({
        row("0", "%.0d", 0),
        row("0", "%#o", 0),
        row("0x0", "%#x", 0),
        row("0XFF", "%#X", 255),
        row("0x0ff", "%#05x", 255),
        row(" 0xff", "%#5x", 255),
        row("0x1   |", "%-#6x|", 1),
        row("0010", "%#.3o", 8),       // the prefix comes before the precision's zeros
        row("-0000005", "%08.3d", -5), // zero padding still applies with a precision
        row("   007", "%*.*d", 6, 3, 7),
        row("42   ", "%-05d", 42),
        row("+5", "%+d", 5),
        row(" 5", "% d", 5),
        row("-5", "%+d", -5),
        row("   -3", "%+5d", -3),
        row("+0", "%+ d", 0),
        row("-1", "%hhd", 255),
        row("255", "%hhu", 0x1ff),
        row("ff", "%hhx", 0x1ff),
        row("-1", "%Hd", 255),
        row("1", "%hu", 65537),
        row("-32768", "%hd", 0x18000),
        row("-1", "%lld", -1LL),
        row("-1", "%ld", -1L),
        row("4294967295", "%lu", 0xffffffffUL),
        row("4294967295", "%zu", size_t(0xffffffff)),
        row("-2", "%td", ptrdiff_t(-2)),
        row("1099511627776", "%Lu", 1ULL << 40),
        row("-2147483648", "%d", INT_MIN),
        row("-2147483648", "%i", INT_MIN),
        row("ffffffff", "%x", -1),
        row("ffffffffffffffff", "%llx", ~0ULL),
        row("1777777777777777777777", "%llo", ~0ULL),
        row("-9223372036854775808", "%lld", LLONG_MIN),
        row("7   ", "%*d", -4, 7),
        row("0007", "%0*d", 4, 7),
    });
}

// The values lie around 10 to the 8th, 2 to the 32nd and 2 to the 48th, and end with numbers of 20
// digits, the most a 64-bit value can have.
TEST(vsprintf, decimal_conversion_around_its_limb_boundaries)
{
    struct {
        unsigned long long v;
        const char *want;
    } cases[] = {
        {0, "0"},
        {9, "9"},
        {10, "10"},
        {99999999, "99999999"},
        {100000000, "100000000"},
        {4294967295ULL, "4294967295"},
        {4294967296ULL, "4294967296"},
        {10000000000000000ULL, "10000000000000000"},
        {281474976710655ULL, "281474976710655"},
        {281474976710656ULL, "281474976710656"},
        {18446744073709551615ULL, "18446744073709551615"},
        {10000000000000000000ULL, "10000000000000000000"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(F("%llu", c.v), c.want);
        // put_dec returns the position after its last digit and stores no terminator, so the
        // length comes from the pointers. For 10 it stores 0 and then 1.
        char rev[24];
        int n = int(put_dec(rev, c.v) - rev);
        std::string want = c.want;
        EXPECT_EQ(std::string(rev, n), std::string(want.rbegin(), want.rend())) << "put_dec stores digits lowest first";
    }
    // Every width of decimal against the host's integer-to-text conversion.
    std::mt19937_64 rng(1221);
    for (int i = 0; i < 100000; i++) {
        // The random shift spreads the values over all bit lengths. Unshifted 64-bit numbers would
        // nearly all have 19 or 20 digits, and short ones would hardly be tested.
        unsigned long long v = rng() >> (rng() % 64);
        ASSERT_EQ(F("%llu", v), std::to_string(v));
        ASSERT_EQ(F("%lld", (long long)v * (i & 1 ? -1 : 1)), std::to_string((long long)v * (i & 1 ? -1 : 1)));
    }
}

TEST(vsprintf, characters_strings_and_bad_string_pointers)
{
    expect_cases({
        row("abcdef", "%.s", "abcdef"), // a bare '.' leaves the precision unset
        row("", "%.0s", "abcdef"),
        row("abc", "%.3s", "abcdef"),
        row("ab", "%.*s", 2, "abc"),
        row("", "%.*s", -1, "abc"), // a negative precision argument becomes 0
        row("   ab|ab   |", "%5s|%-5s|", "ab", "ab"),
        row("   ab", "%05s", "ab"), // zero padding never applies to text
        row("(null)", "%s", nullptr),
        row("  (null)", "%8s", nullptr),
        row("(nu", "%.3s", nullptr),
        row("(efault)", "%s", bad_ptr),
        row("(efault)", "%s", err_string),
        row("(efault)  |", "%-10s|", err_string),
        row("  x", "%3c", 'x'),
        row("x  ", "%-3c", 'x'),
        row("    x", "%05c", 'x'),
        row("A", "%c", 0x141), // the argument's low byte
        row("%", "%5%"),
        row("%", "%-5%"),
        row("a%b", "a%%b"),
    });
}

// An unknown conversion leaves the size of its argument unknown too, so nothing after it could be
// matched to the right argument. The output ends there, and the text formatted before it stays.
TEST(vsprintf, unsupported_conversions_end_the_output)
{
    warning_counter w;
    EXPECT_EQ(F("abc%n def", nullptr), "abc");
    EXPECT_EQ(warning_counter::traps, 1);
    EXPECT_EQ(last_warning(), "Please remove unsupported %n in format string\n");
    expect_cases({
        row("x", "x%fy", 1.0),
        row("x", "x%qy", 1),
        row("ab", "ab%"), // a lone '%' at the end
        row("1", "%d%hhhd", 1, 2),
        row("", "%ll"),
        row("", "%*", 3),
        row("", "%Hhd", 1),
        row("", "%e", 1.0),
    });
    EXPECT_EQ(warning_counter::traps, 1) << "the warning is printed once";
    char buf[8];
    EXPECT_EQ(S(buf, sizeof(buf), "abcdef%qghi"), 6);
    EXPECT_STREQ(buf, "abcdef");
}

// The placeholder rows hold only while nothing in this process has set up the hashing key. A null
// pointer and error values are printed as they are, -12 as fffffff4. %pe falls back to the decimal
// number for an error it has no name for, and to the %p placeholder for a pointer that is no
// error.
TEST(vsprintf, pointers_before_the_hashing_key_exists)
{
    expect_cases({
        row("(ptrval)", "%p", some_ptr),
        row("(ptrval)-", "%pwzq-", some_ptr), // the letters are consumed
        row("00000000", "%p", nullptr),
        row("fffffff4", "%p", ERR_PTR(-12)),
        row("c0123456", "%px", some_ptr),
        row("00000800", "%px", bad_ptr),
        row("         c", "%10px", reinterpret_cast<void *>(12)),
        row("-ENOENT", "%pe", ERR_PTR(-ENOENT)),
        row("-EPROBE_DEFER", "%pe", ERR_PTR(-EPROBE_DEFER)),
        row("   -ENOENT", "%10pe", ERR_PTR(-ENOENT)),
        row("-1234", "%pe", ERR_PTR(-1234)),
        row("(ptrval)", "%pe", some_ptr),
    });
}

TEST(vsprintf, truncation_returns_the_full_length)
{
    char buf[16];
    ::memset(buf, 'Z', sizeof(buf));
    // Size 0 stores nothing, not even a terminator, yet the length is still counted. That is why a
    // null buffer is allowed when only the length is wanted.
    EXPECT_EQ(S(buf, 0, "abc"), 3);
    EXPECT_EQ(buf[0], 'Z');
    EXPECT_EQ(S(buf, 3, "abc"), 3);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(S(buf, 1, "abc"), 3);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(S(nullptr, 0, "%s=%d", "width", 1234), 10);
    // The full field is five spaces and abc. Size 5 keeps four characters and the terminator, so
    // only padding is left; size 7 keeps six, the five spaces and the a.
    EXPECT_EQ(S(buf, 5, "%8s", "abc"), 8);
    EXPECT_STREQ(buf, "    ");
    EXPECT_EQ(S(buf, 7, "%8s", "abc"), 8);
    EXPECT_STREQ(buf, "     a");
    EXPECT_EQ(S(buf, 4, "%-8s|", "abc"), 9);
    EXPECT_STREQ(buf, "abc");

    // scnprintf returns the number of characters stored, without the terminator, not the full
    // length: 3 for a size of 4, and 0 for a size of 0.
    EXPECT_EQ(vorel::scnprintf(buf, 4, "abcdef"), 3);
    EXPECT_EQ(vorel::scnprintf(buf, 0, "abcdef"), 0);
    EXPECT_EQ(vorel::scnprintf(buf, 7, "abcdef"), 6);
    EXPECT_EQ(vorel::scnprintf(buf, 16, "abcdef"), 6);

    char big[32];
    EXPECT_EQ(vorel::sprintf(big, "%s-%u", "kworker", 7u), 9);
    EXPECT_STREQ(big, "kworker-7");
}

// Formats of only literal text, %%, %s, %d, %i and %u (with l, ll or z) give the same bytes
// and lengths at every buffer size as the same formats with a directive the plain formats do
// not have (an empty "%.0s"), and the texts written out here.
TEST(vsprintf, plain_formats_match_the_general_decoder_at_every_size)
{
    // run takes the format as a parameter, so both formats get the same arguments. The last one,
    // an empty string, is read by the trailing %.0s and left unread by the plain format, which C
    // allows.
    struct pcase {
        const char *want;
        const char *fmt;
        const char *general;
        std::function<int(char *, size_t, const char *)> run;
    };
    const pcase cases[] = {
        {"ACTION=add", "ACTION=%s", "ACTION=%s%.0s",
         [](char *b, size_t n, const char *f) { return S(b, n, f, "add", ""); }},
        {"(null)/(efault)", "%s/%s", "%s/%s%.0s",
         [](char *b, size_t n, const char *f) { return S(b, n, f, (char *)nullptr, (char *)16, ""); }},
        {"SEQNUM=18446744073709551615", "SEQNUM=%llu", "SEQNUM=%llu%.0s",
         [](char *b, size_t n, const char *f) { return S(b, n, f, ~0ull, ""); }},
        {"-9223372036854775808 -2147483648 4294967295", "%lld %d %u", "%lld %d %u%.0s",
         [](char *b, size_t n, const char *f) { return S(b, n, f, LLONG_MIN, INT_MIN, UINT_MAX, ""); }},
        {"tty0 0 -7 100% 12 34", "tty%i %u %ld 100%% %zu %lu", "tty%i %u %ld 100%% %zu %lu%.0s",
         [](char *b, size_t n, const char *f) { return S(b, n, f, 0, 0u, -7l, size_t(12), 34ul, ""); }},
        {"", "", "%.0s", [](char *b, size_t n, const char *f) { return S(b, n, f, ""); }},
        // Literal runs and strings of 16 bytes and more.
        {"DEVPATH=/devices/platform/hollywood@0d800000/0d806800.exi/spi0 x",
         "DEVPATH=/devices/platform/%s/spi%u x", "DEVPATH=/devices/platform/%s/spi%u x%.0s",
         [](char *b, size_t n, const char *f) { return S(b, n, f, "hollywood@0d800000/0d806800.exi", 0u, ""); }},
    };
    for (const pcase &c : cases) {
        int len = int(::strlen(c.want));
        for (size_t size = 0; size <= size_t(len) + 1; size++) {
            char plain[80], general[80];
            ::memset(plain, 'Z', sizeof(plain));
            ::memset(general, 'Z', sizeof(general));
            EXPECT_EQ(c.run(plain, size, c.fmt), len) << c.fmt << " size " << size;
            EXPECT_EQ(c.run(general, size, c.general), len) << c.general << " size " << size;
            // Comparing the whole arrays covers the bytes behind the terminator too, so a stray
            // store by one of the two formats shows up.
            EXPECT_EQ(::memcmp(plain, general, sizeof(plain)), 0) << c.fmt << " size " << size;
            if (size > size_t(len))
                EXPECT_STREQ(plain, c.want);
        }
    }
}

TEST(vsprintf, oversized_buffer_size_returns_zero)
{
    warning_counter w;
    char buf[4] = {'a', 'b', 'c', 'd'};
    // A size above INT_MAX is refused before anything is stored. The second call is refused the
    // same way, but the once-only site is already marked, hence one trap. 0x7fffffff is still
    // accepted; xyz and its terminator just fill the four real bytes.
    EXPECT_EQ(S(buf, size_t(0x80000000u), "xyz"), 0);
    EXPECT_EQ(S(buf, size_t(0xffffffffu), "xyz"), 0);
    EXPECT_EQ(::memcmp(buf, "abcd", 4), 0);
    EXPECT_EQ(warning_counter::traps, 1);
    EXPECT_EQ(S(buf, size_t(0x7fffffff), "xyz"), 3);
    EXPECT_STREQ(buf, "xyz");
}

TEST(vsprintf, precision_argument_outside_16_bits_is_clamped)
{
    warning_counter w;
    // -100000 does not fit in 16 bits, so it is clamped with a warning. 100000 is clamped to
    // 32767, which puts 32766 zeros before the 5, and is not counted because the site is already
    // marked. -3 fits and acts like no precision.
    EXPECT_EQ(F("%.*d", -100000, 0), "0");
    EXPECT_EQ(warning_counter::traps, 1);
    EXPECT_EQ(last_warning(), "precision -100000 too large");
    EXPECT_EQ(S(nullptr, 0, "%.*d", 100000, 5), 32767);
    EXPECT_EQ(S(nullptr, 0, "%.*d", 32767, 5), 32767);
    EXPECT_EQ(F("%.*d", -3, 5), "5");
    EXPECT_EQ(warning_counter::traps, 1);
}

TEST(vsprintf, num_to_str_pads_and_refuses_small_buffers)
{
    // A ret of 0 means refused. 1234 alone would fit into 5 bytes, but padded to width 6 it does
    // not, so the width counts against the size. No room is needed for a terminator: 42 fills a
    // size of 2 exactly.
    struct {
        unsigned long long num;
        int size;
        unsigned width;
        int ret;
        const char *want;
    } cases[] = {
        {1234, 5, 6, 0, ""},
        {42, 8, 4, 4, "  42"},
        {42, 2, 0, 2, "42"},
        {42, 1, 0, 0, ""},
        {0, 1, 0, 1, "0"},
        {18446744073709551615ULL, 20, 0, 20, "18446744073709551615"},
        {7, 3, 3, 3, "  7"},
    };
    for (auto &c : cases) {
        char buf[32];
        ::memset(buf, 'Z', sizeof(buf));
        EXPECT_EQ(num_to_str(buf, c.size, c.num, c.width), c.ret) << c.num;
        EXPECT_EQ(std::string(buf, c.ret), c.want);
        EXPECT_EQ(buf[c.ret], 'Z') << "no terminator";
    }
}

TEST(vsprintf, shared_routines_for_the_pointer_extensions)
{
    char buf[32];
    auto text = [&](char *end_pos) { return std::string(buf, end_pos); };
    // The size is in bytes, so 2 gives four digits after 0x, filled up with zeros. It is only a
    // minimum: 0x12345 keeps its five digits for a size of 1.
    EXPECT_EQ(text(special_hex_number(buf, buf + sizeof(buf), 0xab, 2)), "0x00ab");
    EXPECT_EQ(text(special_hex_number(buf, buf + sizeof(buf), 0x12345, 1)), "0x12345");
    format_spec fspec = {.flags = 0, .base = 10, .precision = -1, .field_width = 10};
    // The text is first cut to eight characters, (einval-, and then padded to the field width of
    // 10.
    EXPECT_EQ(text(error_string(buf, buf + sizeof(buf), "(einval-long)", fspec)), "  (einval-");
    EXPECT_EQ(text(string(buf, buf + sizeof(buf), nullptr, fspec)), "    (null)");
    char *pos = buf;
    // A bad pointer prints its replacement text in the field, moves pos past it and returns an
    // error. A good one returns 0 and leaves pos alone, so the caller can go on with its own
    // output.
    EXPECT_EQ(check_pointer(&pos, buf + sizeof(buf), bad_ptr, fspec), -EFAULT);
    EXPECT_EQ(text(pos), "  (efault)");
    pos = buf;
    EXPECT_EQ(check_pointer(&pos, buf + sizeof(buf), "ok", fspec), 0);
    EXPECT_EQ(pos, buf);
    // widen_string moves what was stored right, within the buffer.
    ::memcpy(buf, "abc", 3);
    fspec.field_width = 6;
    // Three characters in a field of 6 move right by three. The end is buf + 5, so the c is
    // dropped, but the returned position still counts it; that is how the full length survives
    // truncation.
    EXPECT_EQ(widen_string(buf + 3, 3, buf + 5, fspec), buf + 6);
    EXPECT_EQ(std::string(buf, 5), "   ab");
    const char *digits = "123x";
    EXPECT_EQ(skip_atoi(&digits), 123);
    EXPECT_STREQ(digits, "x");
    // 1200 is stored lowest digit first, as 0021, without leading zeros. put_dec_helper4 stores
    // four digits, 9876 for the low part 6789, and returns the quotient 12345 for the next step.
    char rev[8];
    EXPECT_EQ(std::string(rev, put_dec_trunc8(rev, 1200)), "0021");
    EXPECT_EQ(put_dec_helper4(rev, 123456789), 12345u);
    EXPECT_EQ(std::string(rev, 4), "9876");
}

namespace {

// A random format with one directive (of any kind, invalid ones included) between literal
// text, called with an argument of the matching type.
struct format_fuzzer {
    std::mt19937 rng{20261221};
    std::string fmt;
    int kind; // 0 int, 1 long long, 2 string, 3 pointer, 4 none, 5 int width + int

    void next()
    {
        static const char *const flags[] = {"", "-", "0", "#", "+", " ", "-0", "#0", "+ ", "-#"};
        static const char *const texts[] = {"", "x", "abc ", "[", "longer literal text: "};
        fmt = texts[rng() % 5];
        fmt += '%';
        fmt += flags[rng() % 10];
        // Widths stay below 30 and precisions below 25, so that every result fits the 512-byte
        // buffer of the test.
        bool star = rng() % 6 == 0;
        if (star)
            fmt += '*';
        else if (rng() % 2)
            fmt += std::to_string(rng() % 30);
        if (rng() % 3 == 0)
            fmt += "." + (rng() % 4 ? std::to_string(rng() % 25) : std::string());
        static const char *const quals[] = {"", "", "hh", "h", "l", "ll", "z", "L", "H", "t"};
        const char *q = quals[rng() % 10];
        static const char convs[] = "diuoxXcsp%%nfq";
        char c = convs[rng() % (sizeof(convs) - 1)];
        if (c == 's' || c == 'p' || c == 'c' || c == '%')
            q = "";
        fmt += q;
        fmt += c;
        if (c == 'p' && rng() % 2)
            fmt += "xe"[rng() % 2];
        fmt += texts[rng() % 5];
        // Only ll and L get a 64-bit argument. The other qualifiers get an int from call, which
        // relies on long, size_t and ptrdiff_t being as wide as int.
        bool wide = !::strcmp(q, "ll") || !::strcmp(q, "L");
        kind = c == 's' ? 2 : c == 'p' ? 3 : (c == 'n' || c == 'f' || c == 'q' || c == '%') ? 4 : wide ? 1 : 0;
        // A star reads an int before the converted argument, so these formats get kinds of their
        // own from 10 up: %*lld is 11, and 14 passes the width alone.
        if (star)
            kind += 10;
    }

    int call(char *buf, size_t size)
    {
        static const char *const strs[] = {"hello", "", nullptr, "a much longer string argument"};
        // The arguments come from the length of the format, not from rng, because the test calls
        // one format many times and needs the same text each time. A format of 10 characters gets
        // the null string, some_ptr and a width of 4. Widths run from -6 to 6, so left-justified
        // fields occur too.
        const char *s = strs[(fmt.size() * 7) % 4];
        void *p = (fmt.size() % 3) ? some_ptr : ERR_PTR(-EIO);
        int w = int(fmt.size() % 13) - 6;
        const char *f = fmt.c_str();
        switch (kind) {
        case 0: return S(buf, size, f, -123456);
        case 1: return S(buf, size, f, 0x8000000000000001LL);
        case 2: return S(buf, size, f, s);
        case 3: return S(buf, size, f, p);
        case 4: return S(buf, size, f);
        case 10: return S(buf, size, f, w, 77);
        case 11: return S(buf, size, f, w, -1LL);
        case 12: return S(buf, size, f, w, s);
        case 13: return S(buf, size, f, w, p);
        default: return S(buf, size, f, w);
        }
    }
};

} // namespace

TEST(vsprintf, never_stores_outside_the_buffer)
{
    warning_counter w; // invalid conversions warn; keep the output quiet
    format_fuzzer fz;
    constexpr size_t guard = 16;
    for (int n = 0; n < 3000; n++) {
        fz.next();
        char full[512];
        int len = fz.call(full, sizeof(full));
        ASSERT_GE(len, 0);
        ASSERT_LT(size_t(len), sizeof(full)) << fz.fmt;
        ASSERT_EQ(fz.call(nullptr, 0), len) << fz.fmt;
        for (size_t size = 0; size <= size_t(len) + 2; size++) {
            // The buffer lies between two guards: for size 3 the area has 35 bytes and the buffer
            // is at 16 to 18. At size 0 the guards touch, so a single stored byte shows.
            std::vector<char> area(size + 2 * guard, char(0x5a));
            char *buf = area.data() + guard;
            ASSERT_EQ(fz.call(buf, size), len) << fz.fmt << " size " << size;
            for (size_t i = 0; i < guard; i++) {
                ASSERT_EQ(area[i], 0x5a) << fz.fmt << " size " << size;
                ASSERT_EQ(area[guard + size + i], 0x5a) << fz.fmt << " size " << size;
            }
            if (size) {
                size_t kept = std::min(size - 1, size_t(len));
                ASSERT_EQ(std::string(buf, kept), std::string(full, kept)) << fz.fmt << " size " << size;
                ASSERT_EQ(buf[kept], '\0') << fz.fmt << " size " << size;
            }
            // An exactly sized allocation, so the address sanitizer sees any stray store.
            std::unique_ptr<char[]> exact(new char[size]);
            ASSERT_EQ(fz.call(exact.get(), size), len);
        }
    }
}

TEST(vsprintf, absurd_field_widths_store_nothing_outside_the_buffer)
{
    // Positions run past the top of the address space here (the buffer is on the stack, near
    // the top); nothing may be stored below the buffer, and the length saturates.
    char area[48];
    ::memset(area, 0x5a, sizeof(area));
    char *buf = area + 16;
    struct {
        const char *fmt;
        int ret;
        char first;
    } cases[] = {
        {"%2147483647d", 2147483647, ' '},
        {"%-2147483647d", 2147483647, '7'},
        {"%2147483647s", 2147483647, ' '},
        {"%2147483647c", 2147483647, ' '},
        {"%2147483647d%2147483647d%s", 2147483647, ' '},
        {"%4294967295d", 1, '7'}, // the width wraps to -1: none
    };
    for (auto &c : cases) {
        // Each format gets the same arguments and ignores those it does not read. %2147483647s
        // takes the 7 as its pointer, so it pads a replacement text. Two fields of INT_MAX and a
        // string exceed what an int can return, and the result stays at 2147483647.
        EXPECT_EQ(S(buf, 16, c.fmt, 7, 7, "x"), c.ret) << c.fmt;
        EXPECT_EQ(buf[0], c.first) << c.fmt;
        for (int i = 0; i < 16; i++) {
            ASSERT_EQ(area[i], 0x5a) << c.fmt;
            ASSERT_EQ(area[32 + i], 0x5a) << c.fmt;
        }
    }
    EXPECT_EQ(S(nullptr, 0, "%*d", INT_MIN, 5), 1) << "a width of INT_MIN has no magnitude: none";
}

TEST(vsprintf, buffer_ending_at_an_inaccessible_page)
{
    long page = sysconf(_SC_PAGESIZE);
    // Two pages, the second of which loses all access below. A buffer of n bytes starts n bytes
    // before the boundary, so a store just past its end faults at once. For size 0 buf is the
    // boundary itself, and any store faults.
    char *area = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
    char *limit = area + page;
    const char *long_text = "a text much longer than any of the buffers it is printed into";
    std::vector<std::function<int(char *, size_t)>> calls = {
        [&](char *b, size_t n) { return S(b, n, "%s", long_text); },
        [&](char *b, size_t n) { return S(b, n, "%40s|%-40s|", "right", "left"); },
        [&](char *b, size_t n) { return S(b, n, "%#030llx %-20lld %020u", ~0ULL, LLONG_MIN, 7u); },
        [&](char *b, size_t n) { return S(b, n, "%30c%-30c%30%", 'a', 'b'); },
        [&](char *b, size_t n) { return S(b, n, "%20p %20px %-20pe", some_ptr, some_ptr, ERR_PTR(-EIO)); },
        [&](char *b, size_t n) { return S(b, n, "%*s%.*s", 50, "x", 3, long_text); },
    };
    for (auto &call : calls) {
        int len = call(nullptr, 0);
        for (size_t size = 0; size <= size_t(len) + 1; size++) {
            char *buf = limit - size;
            EXPECT_EQ(call(buf, size), len);
            // strlen would run into the inaccessible page if the terminator were missing.
            if (size)
                EXPECT_EQ(::strlen(buf), std::min(size - 1, size_t(len)));
        }
    }
    munmap(area, 2 * page);
}
