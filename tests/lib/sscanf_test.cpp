// vsscanf: conversions, widths, qualifiers, %n, %* suppression, sets and where scanning stops.
#include <vorel/kstrtox.h>

using namespace vorel;

namespace {

TEST(sscanf, converts_characters_and_numbers)
{
    char c = 0;
    int d = 0;
    EXPECT_EQ(vorel::sscanf("a 1", "%c %d", &c, &d), 2);
    EXPECT_EQ(c, 'a');
    EXPECT_EQ(d, 1);

    unsigned u;
    int i, o;
    unsigned x;
    EXPECT_EQ(vorel::sscanf("42 -0x10 17 fF", "%u %i %o %x", &u, &i, &o, &x), 4);
    EXPECT_EQ(u, 42u);
    EXPECT_EQ(i, -16);
    EXPECT_EQ(o, 017);
    EXPECT_EQ(x, 0xffu);
}

TEST(sscanf, stores_with_the_size_of_the_qualifier)
{
    unsigned char hh = 0;
    short h = 0;
    long l = 0;
    long long ll = 0;
    size_t z = 0;
    unsigned char guard[4] = {0xaa, 0xaa, 0xaa, 0xaa};
    EXPECT_EQ(vorel::sscanf("300 -2 70000 -5000000000 9", "%hhu %hd %ld %lld %zu", &guard[0], &h, &l, &ll, &z), 5);
    EXPECT_EQ(guard[0], 300 & 0xff);
    EXPECT_EQ(guard[1], 0xaa); // one byte stored, not an int
    EXPECT_EQ(h, -2);
    EXPECT_EQ(l, 70000);
    EXPECT_EQ(ll, -5000000000LL);
    EXPECT_EQ(z, 9u);
    long long L = 0;
    EXPECT_EQ(vorel::sscanf("123456789012", "%Lu", &L), 1);
    EXPECT_EQ(L, 123456789012LL);
    (void)hh;
}

TEST(sscanf, width_limits_each_field)
{
    int a, b;
    EXPECT_EQ(vorel::sscanf("12345", "%2d%3d", &a, &b), 2);
    EXPECT_EQ(a, 12);
    EXPECT_EQ(b, 345);
    char s[8];
    EXPECT_EQ(vorel::sscanf("  abcdef gh", "%3s", s), 1);
    EXPECT_STREQ(s, "abc");
    char cs[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(vorel::sscanf("ab", "%3c", cs), 1); // stops early at the end, not terminated
    EXPECT_EQ(cs[0], 'a');
    EXPECT_EQ(cs[1], 'b');
    EXPECT_EQ(cs[2], 'x');
    // A width of 0 ends the scan.
    EXPECT_EQ(vorel::sscanf("5", "%0d", &a), 0);
}

TEST(sscanf, sets_need_a_width_and_a_closing_bracket)
{
    char s[8] = "";
    EXPECT_EQ(vorel::sscanf("abc", "%[a-c]", s), 0);
    EXPECT_EQ(vorel::sscanf("abcabd", "%7[abc]", s), 1);
    EXPECT_STREQ(s, "abcab");
    EXPECT_EQ(vorel::sscanf("xyz:1", "%7[^:]", s), 1);
    EXPECT_STREQ(s, "xyz");
    EXPECT_EQ(vorel::sscanf("abc", "%3[abc", s), 0);  // no ']'
    EXPECT_EQ(vorel::sscanf("abc", "%3[]", s), 0);    // empty set
    EXPECT_EQ(vorel::sscanf("zzz", "%3[abc]", s), 0); // first character not in the set
    EXPECT_EQ(vorel::sscanf("aaaaaa", "%2[a]", s), 1);
    EXPECT_STREQ(s, "aa");
}

TEST(sscanf, suppression_skips_a_field_without_counting)
{
    int a = 0, b = 0;
    EXPECT_EQ(vorel::sscanf("1 2 3", "%d %*d %d", &a, &b), 2);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 3);
    char s[4];
    EXPECT_EQ(vorel::sscanf("ab cd", "%*[a-z] %2s", s), 0); // %*[ ends the scan
}

TEST(sscanf, n_reports_the_position_and_literals_must_match)
{
    int a = 0, n = -1;
    EXPECT_EQ(vorel::sscanf("7:9", "%d:%n", &a, &n), 1);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(vorel::sscanf("7;9", "%d:%d", &a, &n), 1);
    EXPECT_EQ(vorel::sscanf("5%", "%d%%", &a), 1);
    EXPECT_EQ(vorel::sscanf("", "%d", &a), 0);
    EXPECT_EQ(vorel::sscanf("   ", "%d", &a), 0);
    EXPECT_EQ(vorel::sscanf("x", "%d", &a), 0);   // the first digit must be valid
    EXPECT_EQ(vorel::sscanf("8", "%o", &a), 0);
    EXPECT_EQ(vorel::sscanf("g", "%x", &a), 0);
    EXPECT_EQ(vorel::sscanf("-", "%d", &a), 0);
    EXPECT_EQ(vorel::sscanf("-5", "%1d", &a), 0); // a lone '-' cannot fill a width of 1
    EXPECT_EQ(vorel::sscanf("5", "%q", &a), 0);
}

TEST(sscanf, malformed_and_long_input_stays_in_bounds)
{
    // Every prefix of a long input with every format of a small set returns without reading
    // past the terminator (the sanitizers check the reads).
    const char *formats[] = {"%d", "%s", "%c", "%5[a-z]", "%*s %d", "%x%n", "%i %i", "%hhx:%hhx"};
    std::string text = "0x-12 abc 0777 :ff:00 zz";
    for (size_t len = 0; len <= text.size(); len++) {
        std::vector<char> in(text.begin(), text.begin() + len);
        in.push_back('\0');
        for (auto *f : formats) {
            char s[64];
            int a = 0, b = 0;
            int r = std::string(f).find('s') != std::string::npos || std::string(f).find('[') != std::string::npos || std::string(f).find('c') != std::string::npos
                        ? vorel::sscanf(in.data(), f, s, &a)
                        : vorel::sscanf(in.data(), f, &a, &b);
            EXPECT_GE(r, 0);
            EXPECT_LE(r, 2);
        }
    }
}

} // namespace
