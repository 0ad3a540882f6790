// Option patterns: match_token, its argument extractors and the wildcard matcher.
#include <vorel/errno.h>
#include <vorel/parser.h>

using namespace vorel;

namespace {

// Table-driven checks of the option matcher, followed by direct calls to its argument extractors
// and the wildcard matcher. match_token walks tokens from the top and reports the id of the first
// pattern that fits, along with substring slices for the arguments. The extractor tests build such
// slices by hand through sub_of, so they don't depend on the matching step.
enum { Opt_uid, Opt_mode, Opt_name, Opt_ro, Opt_pct, Opt_four, Opt_pair, Opt_err };

// The null pattern ends the table, and its id is the result when nothing above it fits. "%%"
// stands for a literal percent sign, so the fifth entry accepts "%x=-5".
constexpr match_token_entry tokens[] = {
    {Opt_uid, "uid=%u"},
    {Opt_mode, "mode=%o"},
    {Opt_name, "name=%4s"},
    {Opt_ro, "ro"},
    {Opt_pct, "%%x=%d"},
    {Opt_four, "%d,%d,%d,%d"},
    {Opt_pair, "p=%x:%d"},
    {Opt_err, nullptr},
};

// A null arg0 or arg1 means that argument is not compared.
struct token_case {
    const char *in;
    int token;
    const char *arg0;
    const char *arg1;
};

// Arguments are kept as text: "uid=0x10" yields "0x10", prefix included. "mode=9" fails because 9
// is not an octal digit.
constexpr token_case token_cases[] = {
    {"uid=1000", Opt_uid, "1000", nullptr},
    {"uid=0x10", Opt_uid, "0x10", nullptr},
    {"uid=", Opt_err, nullptr, nullptr},
    {"uid=x", Opt_err, nullptr, nullptr},
    {"uid=12x", Opt_err, nullptr, nullptr}, // the rest of the pattern must match exactly
    {"mode=0755", Opt_mode, "0755", nullptr},
    {"mode=9", Opt_err, nullptr, nullptr},
    {"name=abcd", Opt_name, "abcd", nullptr},
    {"name=abcdefg", Opt_err, nullptr, nullptr}, // "efg" is left after the 4 characters
    {"ro", Opt_ro, nullptr, nullptr},
    {"rw", Opt_err, nullptr, nullptr},
    {"ro2", Opt_err, nullptr, nullptr},
    {"%x=-5", Opt_pct, "-5", nullptr},
    {"x=-5", Opt_err, nullptr, nullptr},
    {"1,2,3,4", Opt_err, nullptr, nullptr}, // a fourth argument fails the pattern
    {"p=ff:-3", Opt_pair, "ff", "-3"},
};

TEST(match_token, finds_the_first_matching_pattern_and_its_arguments)
{
    for (auto &c : token_cases) {
        char buf[64];
        // strcpy does not check the size, so each input in the table must fit in 64 bytes with its
        // terminator.
        strcpy(buf, c.in);
        substring args[MAX_OPT_ARGS];
        int tok = match_token(buf, tokens, args);
        EXPECT_EQ(tok, c.token) << c.in;
        // The mismatch is already recorded, and args would not hold the expected pattern's
        // arguments, so comparing them would be pointless.
        if (tok != c.token)
            continue;
        if (c.arg0)
            EXPECT_EQ(std::string(args[0].from, args[0].to), c.arg0) << c.in;
        if (c.arg1)
            EXPECT_EQ(std::string(args[1].from, args[1].to), c.arg1) << c.in;
    }
}

// The slice's end is one past the last character and leaves out the terminator.
substring sub_of(char *s) { return {s, s + strlen(s)}; }

TEST(match_token, extractors_parse_and_bound_their_arguments)
{
    char t1[] = "1000", t2[] = "-0x10z", t3[] = "z", t4[] = "755", t5[] = "ff";
    char big[] = "123456789012345678901234"; // 24 characters
    char u64s[] = "0x123456789", u32big[] = "4294967296", neg[] = "-1";
    int v = 7;
    unsigned int u = 7;
    u64 q = 7;
    substring s;

    s = sub_of(t1);
    EXPECT_EQ(match_int(&s, &v), 0);
    EXPECT_EQ(v, 1000);
    s = sub_of(t2);
    EXPECT_EQ(match_int(&s, &v), 0); // trailing characters are ignored
    EXPECT_EQ(v, -16);
    s = sub_of(t3);
    // v still holds -16 here; resetting it lets the check after the failed call show that the
    // output was left alone.
    v = 7;
    EXPECT_EQ(match_int(&s, &v), -EINVAL);
    EXPECT_EQ(v, 7);
    s = sub_of(t4);
    EXPECT_EQ(match_octal(&s, &v), 0);
    // The digits are read in base 8 without needing a leading zero: 7*64 + 5*8 + 5 = 493.
    EXPECT_EQ(v, 0755);
    s = sub_of(t5);
    EXPECT_EQ(match_hex(&s, &v), 0);
    EXPECT_EQ(v, 0xff);
    s = sub_of(big);
    EXPECT_EQ(match_int(&s, &v), -ERANGE);
    EXPECT_EQ(match_uint(&s, &u), -ERANGE);
    EXPECT_EQ(match_u64(&s, &q), -ERANGE);
    // More digits follow in the buffer, so the right value proves that parsing stops at the
    // slice's end. These 20 digits still fit below 2^64.
    s = {big, big + 20};
    EXPECT_EQ(match_u64(&s, &q), 0);
    EXPECT_EQ(q, 12345678901234567890ULL);
    s = sub_of(t1);
    EXPECT_EQ(match_uint(&s, &u), 0);
    EXPECT_EQ(u, 1000u);
    // This is 2^32, one more than an unsigned int can hold.
    s = sub_of(u32big);
    EXPECT_EQ(match_uint(&s, &u), -ERANGE);
    s = sub_of(neg);
    EXPECT_EQ(match_uint(&s, &u), -EINVAL);
    s = sub_of(u64s);
    EXPECT_EQ(match_u64(&s, &q), 0);
    EXPECT_EQ(q, 0x123456789ULL);
}

TEST(match_token, strlcpy_truncates_and_reports_the_full_length)
{
    char text[] = "abcdef";
    substring s = {text, text + 6};
    char out[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(match_strlcpy(out, &s, sizeof(out)), 6u);
    EXPECT_STREQ(out, "abc");
    out[0] = 'q';
    // With a size of 0 nothing may be written, not even a terminator, yet the full length is still
    // returned.
    EXPECT_EQ(match_strlcpy(out, &s, 0), 6u);
    EXPECT_EQ(out[0], 'q');
    char big[16];
    EXPECT_EQ(match_strlcpy(big, &s, sizeof(big)), 6u);
    EXPECT_STREQ(big, "abcdef");
}

struct wild_case {
    const char *pattern, *str;
    bool match;
};

// For "a*b?d" on "abxbcd", the first 'b' leads to a dead end: '?' takes 'x', then 'd' meets 'b'.
// The star must grow to cover "bx" so that "bcd" fits the rest.
constexpr wild_case wild_cases[] = {
    {"a*c", "abbbc", true},
    {"a?c", "abc", true},
    {"a*d", "abc", false},
    {"*", "", true},
    {"", "", true},
    {"", "a", false},
    {"a", "", false},
    {"**", "xyz", true},
    {"a**", "a", true},
    {"*b*", "aaabaaa", true},
    {"*ab", "aaab", true},      // needs backtracking over the 'a's
    {"a*bc", "abcbc", true},    // first "bc" is not the end: restart after '*'
    {"a*b?d", "abxbcd", true},
    {"a*b?d", "abxbcx", false},
    {"?", "", false},
    {"??", "a", false},
    {"x*", "yx", false},
};

TEST(match_wildcard, matches_stars_and_question_marks_with_backtracking)
{
    for (auto &c : wild_cases)
        EXPECT_EQ(match_wildcard(c.pattern, c.str), c.match) << c.pattern << " ~ " << c.str;
}

} // namespace
