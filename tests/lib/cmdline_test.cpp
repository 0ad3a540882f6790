// Command-line helpers: integers and integer lists, sizes, the param=value tokeniser and the
// option-list test.
#include <vorel/cmdline.h>

using namespace vorel;

namespace {

// One get_option call: the text, the expected return code, the number left in the output variable
// and the text left at the cursor. The value is checked for GET_OPTION_NONE rows too, so each row
// has to say what happens to it.
struct option_case {
    const char *in;
    int ret;
    int value;
    const char *rest;
};

// A comma is consumed (rest "7") but a hyphen stays for the caller (rest "-6"). The empty string
// keeps the 99 that the test puts in beforehand, whereas "x" overwrites it with 0. A leading 0
// means octal, so "010x" gives 8 and stops at the x.
constexpr option_case get_option_cases[] = {
    {"-0x10", GET_OPTION_LAST, -16, ""},
    {"42", GET_OPTION_LAST, 42, ""},
    {"42,7", GET_OPTION_COMMA, 42, "7"},
    {"3-6", GET_OPTION_RANGE, 3, "-6"},
    {"010x", GET_OPTION_LAST, 8, "x"},
    {"", GET_OPTION_NONE, 99, ""},
    {"x", GET_OPTION_NONE, 0, "x"}, // the value is still stored
    {",", GET_OPTION_NONE, 0, ","},
};

TEST(get_option, reads_one_number_and_classifies_what_follows)
{
    for (auto &c : get_option_cases) {
        // The cursor has type char **, so a literal cannot be passed directly; a new row must fit
        // these 32 bytes with its terminator.
        char buf[32];
        strcpy(buf, c.in);
        char *s = buf;
        int v = 99;
        EXPECT_EQ(get_option(&s, &v), c.ret) << c.in;
        EXPECT_EQ(v, c.value) << c.in;
        EXPECT_STREQ(s, c.rest) << c.in;
    }
    char *null = nullptr;
    int v = 5;
    EXPECT_EQ(get_option(&null, &v), GET_OPTION_NONE);
}

// The room counts the whole output array, including element 0, which receives the count. A room of
// 3 therefore leaves space for two values.
struct options_case {
    const char *in;
    int room;
    std::vector<int> values;
    const char *rest;
};

TEST(get_options, expands_ranges_within_the_room_given)
{
    // With room 5, "1-100" stores 1 to 4 behind the count and the rest begins at the range's
    // unexpanded end, "100".
    const options_case cases[] = {
        {"1,3-6,8", 10, {1, 3, 4, 5, 6, 8}, ""},
        {"1,2,3", 3, {1, 2}, "3"},
        {"5-5,9", 10, {5, 9}, ""},          // an empty range adds nothing but its end
        {"7-3,1", 10, {}, "3,1"},            // a reversed range stops the list
        {"1,x", 10, {1}, "x"},
        {"0x10,-2", 10, {16, -2}, ""},
        {"1-100", 5, {1, 2, 3, 4}, "100"},   // the count says only what was stored
        {"", 10, {}, ""},
    };
    for (auto &c : cases) {
        std::vector<int> ints(size_t(c.room), -1);
        const char *rest = get_options(c.in, c.room, ints.data());
        ASSERT_EQ(ints[0], int(c.values.size())) << c.in;
        for (size_t i = 0; i < c.values.size(); i++)
            EXPECT_EQ(ints[i + 1], c.values[i]) << c.in << " [" << i << "]";
        EXPECT_STREQ(rest, c.rest) << c.in;
    }
}

TEST(get_options, room_zero_only_counts)
{
    // A single int is enough here because a room of 0 writes the count and no values. The list
    // counts 1 + 4 + 1 = 6.
    int count = -1;
    get_options("1,3-6,8", 0, &count);
    EXPECT_EQ(count, 6);
    // This range has 2^31 members, one more than an int can hold, so the count stops at the
    // largest int.
    get_options("0-2147483647", 0, &count);
    EXPECT_EQ(count, 2147483647); // no wrap of the count
}

struct memparse_case {
    const char *in;
    unsigned long long val;
    const char *rest;
};

// A suffix counts even without digits: "kb" gives 0 and leaves "b". At 16E the product is 16 *
// 2^60 = 2^64, which is 0 in 64 bits.
constexpr memparse_case memparse_cases[] = {
    {"64k", 65536, ""},      {"64K", 65536, ""},        {"1x", 1, "x"},
    {"2M", 2u << 20, ""},    {"3g", 3ULL << 30, ""},    {"1T", 1ULL << 40, ""},
    {"1p", 1ULL << 50, ""},  {"1E", 1ULL << 60, ""},    {"16E", 0, ""}, // wraps
    {"0x10k", 16384, ""},    {"010", 8, ""},            {"kb", 0, "b"},
    {"12Kb", 12288, "b"},
};

TEST(memparse, applies_binary_suffixes_once)
{
    for (auto &c : memparse_cases) {
        char *end;
        EXPECT_EQ(memparse(c.in, &end), c.val) << c.in;
        EXPECT_STREQ(end, c.rest) << c.in;
    }
    EXPECT_EQ(memparse("4G", nullptr), 4ULL << 30);
}

// Cuts a line into words with next_arg: param, value pairs ("<null>" for no value).
std::vector<std::string> split(const char *line)
{
    char buf[256];
    strcpy(buf, line);
    std::vector<std::string> out;
    char *args = buf;
    while (*args) {
        char *param, *val;
        args = next_arg(args, &param, &val);
        out.push_back(param);
        // A missing value is a null pointer, but p="" yields an empty string; the marker keeps the
        // two apart in the result.
        out.push_back(val ? val : "<null>");
    }
    return out;
}

TEST(next_arg, splits_words_with_quotes_and_the_first_equals)
{
    // A leading equals sign belongs to the name, so "=5" has no value. Quotes around a whole word
    // still allow a split inside them, and a run of blanks produces no empty word.
    struct {
        const char *line;
        std::vector<std::string> expect; // param, value pairs ("<null>" for none)
    } cases[] = {
        {"foo=\"a b\" bar", {"foo", "a b", "bar", "<null>"}},
        {"=5", {"=5", "<null>"}},
        {"a=b=c", {"a", "b=c"}},
        {"\"x y\"  z", {"x y", "<null>", "z", "<null>"}},
        {"\"k=v w\"", {"k", "v w"}},
        {"q=\"unterminated", {"q", "unterminated"}},
        {"\"", {"", "<null>"}},
        {"a\tb\nc", {"a", "<null>", "b", "<null>", "c", "<null>"}},
        {"p=\"\"", {"p", ""}},
    };
    for (auto &c : cases) {
        EXPECT_EQ(split(c.line), c.expect) << c.line;
    }
}

TEST(parse_option_str, finds_whole_words_of_a_comma_list)
{
    EXPECT_TRUE(parse_option_str("a,bc,d", "bc"));
    EXPECT_TRUE(parse_option_str("bc", "bc"));
    // A longer entry that merely begins with the option does not match, nor does a shorter one
    // that is only its beginning, as in the next check.
    EXPECT_FALSE(parse_option_str("a,bcd,d", "bc"));
    EXPECT_FALSE(parse_option_str("a,b", "bc"));
    EXPECT_FALSE(parse_option_str("", "bc"));
    EXPECT_TRUE(parse_option_str(",x", "x"));
}

} // namespace
