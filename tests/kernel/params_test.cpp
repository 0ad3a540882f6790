// Kernel parameters: parse_args with quoting, "--", dashes equal to underscores, levels,
// unknown names and the error messages; every standard type's syntax and output; arrays.

#include <algorithm>
#include <memory>

#include <tests/shared/kernel_boot.h>
#include <random>

#include <tests/shared/printk_capture.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/irqflags.h>
#include <vorel/kernel.h>
#include <vorel/moduleparam.h>
#include <vorel/panic.h>
#include <vorel/printk.h>

using namespace vorel;

namespace {

// Checks how parameters are parsed, stored and printed. Most parse_args tests go through parse(),
// which runs a line against the local params table and returns the result with the log; the values
// land in the globals below, which keep their contents from one test to the next, so a test sets a
// start value where it matters. The param_ops tests call the setters and getters directly, and the
// last tests use the table of registered parameters and random text.
int v_int;
bool v_bool;
u8 v_byte;
unsigned v_hex;
int v_level;
// Room for seven characters and the terminator, so an eight-character value is the shortest one
// refused.
char v_str_buf[8];
kparam_string v_str = {sizeof(v_str_buf), v_str_buf};
int v_arr[3];
unsigned v_arr_n;
// Up to three ints; v_arr_n receives how many the last set stored, and each element is parsed by
// param_ops_int.
kparam_array v_arr_desc = {3, sizeof(int), &v_arr_n, &param_ops_int, v_arr};
bool v_unsafe;
int v_irq;

// Breaks the rule that a setter leaves interrupts as they were, so that parse_args has something
// to report; the value itself is still stored.
int irq_set(const char *val, const kernel_param *kp)
{
    local_irq_enable(); // a setter that turns interrupts on
    return param_set_int(val, kp);
}
const kernel_param_ops irq_ops = {.flags = 0, .set = irq_set, .get = param_get_int, .free = nullptr};

// Records whether the parameter lock was held while the setter ran; it cannot be seen from
// outside, because the lock is released before parse_args returns.
int lock_seen;
int locked_set(const char *val, const kernel_param *kp)
{
    lock_seen = kernel_param_locked(nullptr);
    return param_set_int(val, kp);
}
const kernel_param_ops locked_ops = {.flags = 0, .set = locked_set, .get = param_get_int, .free = nullptr};

// The order matters: the array test takes the "arr" entry as params[6], and the random test passes
// just the first six entries. New entries belong at the end. "late" alone has level 6, the others
// have -1; "locked" writes to the same variable as "a".
const kernel_param params[] = {
    {"a", nullptr, &param_ops_int, 0644, -1, 0, &v_int},
    {"flag", nullptr, &param_ops_bool, 0644, -1, 0, &v_bool},
    {"foo-bar", nullptr, &param_ops_byte, 0644, -1, 0, &v_byte},
    {"hex_val", nullptr, &param_ops_hexint, 0644, -1, 0, &v_hex},
    {"late", nullptr, &param_ops_int, 0644, 6, 0, &v_level},
    {"str", nullptr, &param_ops_string, 0644, -1, 0, &v_str},
    {"arr", nullptr, &param_array_ops, 0644, -1, 0, &v_arr_desc},
    {"danger", nullptr, &param_ops_bool, 0644, -1, KERNEL_PARAM_FL_UNSAFE, &v_unsafe},
    {"irq", nullptr, &irq_ops, 0644, -1, 0, &v_irq},
    {"locked", nullptr, &locked_ops, 0644, -1, 0, &v_int},
};

struct parsed {
    // Null when the whole line was used, an error pointer when an argument failed, otherwise the
    // text after "--". That text lies in the shared line buffer, so it must be read before the
    // next parse.
    char *ret;
    std::vector<std::string> log;
};

char line[512];
parsed parse(const char *args, s16 min = -1, s16 max = -1, parse_unknown_fn unknown = nullptr, void *arg = nullptr)
{
    // parse_args works on a writable line and cuts it into pieces, so a literal has to be copied
    // first. The text must fit in the 512-byte buffer.
    strcpy(line, args);
    test_log::clear();
    // Interrupts have to be off at the start, as parse_args complains about an option that comes
    // back with them on; a run with "irq" leaves them on for the next one.
    local_irq_disable();
    char *ret = parse_args("Booting kernel", line, params, ARRAY_SIZE(params), min, max, arg, unknown);
    return {ret, test_log::lines()};
}

TEST(parameq, treats_dashes_and_underscores_alike)
{
    EXPECT_TRUE(parameq("foo-bar", "foo_bar"));
    EXPECT_TRUE(parameq("foo_bar", "foo-bar"));
    EXPECT_TRUE(parameq("a", "a"));
    EXPECT_FALSE(parameq("foo", "foo_bar"));
    EXPECT_FALSE(parameq("foo_bar", "foo"));
    // Only dashes and underscores are the same; a dot is a character of its own.
    EXPECT_FALSE(parameq("foo.bar", "foo_bar"));
    // The first six characters, "printk", are compared, so the dot against the underscore in
    // seventh place does not count.
    EXPECT_TRUE(parameqn("printk.time", "printk_time=1", 6));
    EXPECT_FALSE(parameqn("ab", "ac", 2));
    EXPECT_TRUE(parameqn("ab", "ab", 10)); // stops at the common end
}

TEST(parse_args, stops_at_double_dash_and_returns_the_rest)
{
    parsed p = parse("a=1 -- b=2");
    EXPECT_STREQ(p.ret, "b=2");
    EXPECT_EQ(v_int, 1);
    p = parse("a=x -- b=2");
    // An error takes precedence over the rest of the line: the caller gets -EINVAL and not the
    // pointer to "b=2".
    EXPECT_EQ(p.ret, ERR_PTR<char>(-EINVAL));
    EXPECT_EQ(p.log, (std::vector<std::string>{KERN_ERR "Booting kernel: `x' invalid for parameter `a'\n"}));
    // Blanks alone hold no argument, which is success and not an unknown empty name.
    p = parse("   ");
    EXPECT_EQ(p.ret, nullptr);
    p = parse("a=3");
    EXPECT_EQ(p.ret, nullptr);
    EXPECT_EQ(v_int, 3);
}

TEST(parse_args, matches_names_with_dashes_or_underscores)
{
    v_byte = 0;
    EXPECT_EQ(parse("foo_bar=7").ret, nullptr);
    EXPECT_EQ(v_byte, 7);
    EXPECT_EQ(parse("hex-val=0x20").ret, nullptr);
    EXPECT_EQ(v_hex, 0x20u);
    // A leading equals sign does not end an empty name; the whole "=5" is taken as the name, as
    // the message shows.
    parsed p = parse("=5");
    EXPECT_EQ(p.ret, ERR_PTR<char>(-ENOENT));
    EXPECT_EQ(p.log, (std::vector<std::string>{KERN_ERR "Booting kernel: Unknown parameter `=5'\n"}));
}

TEST(parse_args, tries_every_argument_and_returns_the_last_error)
{
    v_int = 0;
    v_bool = false;
    // Three of the five arguments fail, with -ENOENT, -EINVAL and then -ERANGE, since 256 does not
    // fit a byte. The last error is returned even though "a=9" succeeds after it, and the good
    // arguments are still applied.
    parsed p = parse("nope a=x flag foo-bar=256 a=9");
    EXPECT_EQ(p.ret, ERR_PTR<char>(-ERANGE));
    EXPECT_TRUE(v_bool);
    EXPECT_EQ(v_int, 9);
    EXPECT_EQ(p.log, (std::vector<std::string>{
                         KERN_ERR "Booting kernel: Unknown parameter `nope'\n",
                         KERN_ERR "Booting kernel: `x' invalid for parameter `a'\n",
                         KERN_ERR "Booting kernel: `256' invalid for parameter `foo-bar'\n",
                     }));
}

TEST(parse_args, bool_by_name_alone_and_int_without_value)
{
    v_bool = false;
    // A bool may stand without a value, which means true. An int may not: "a" alone is refused,
    // and its missing value is printed as empty text.
    EXPECT_EQ(parse("flag").ret, nullptr);
    EXPECT_TRUE(v_bool);
    EXPECT_EQ(parse("flag=off").ret, nullptr);
    EXPECT_FALSE(v_bool);
    EXPECT_EQ(parse("flag=on").ret, nullptr);
    EXPECT_TRUE(v_bool);
    parsed p = parse("flag=x");
    EXPECT_EQ(p.ret, ERR_PTR<char>(-EINVAL));
    EXPECT_EQ(p.log, (std::vector<std::string>{KERN_ERR "Booting kernel: `x' invalid for parameter `flag'\n"}));
    p = parse("a");
    EXPECT_EQ(p.ret, ERR_PTR<char>(-EINVAL));
    EXPECT_EQ(p.log, (std::vector<std::string>{KERN_ERR "Booting kernel: `' invalid for parameter `a'\n"}));
}

TEST(parse_args, removes_quotes_around_values)
{
    // Quotes keep the blank inside the value and are then removed. They may enclose the value
    // alone or, as in the next case, the whole argument.
    EXPECT_EQ(parse("str=\"a b\" a=4").ret, nullptr);
    EXPECT_STREQ(v_str_buf, "a b");
    EXPECT_EQ(v_int, 4);
    EXPECT_EQ(parse("\"str=c d\"").ret, nullptr);
    EXPECT_STREQ(v_str_buf, "c d");
    // Eight characters and a terminator need nine bytes and the buffer has eight. -ENOSPC has its
    // own wording, "too large", and the old value stays.
    parsed p = parse("str=toolong!");
    EXPECT_EQ(p.ret, ERR_PTR<char>(-ENOSPC));
    EXPECT_EQ(p.log, (std::vector<std::string>{KERN_ERR "str: string doesn't fit in 7 chars.\n",
                                               KERN_ERR "Booting kernel: `toolong!' too large for parameter `str'\n"}));
    EXPECT_STREQ(v_str_buf, "c d");
}

TEST(parse_args, ignores_parameters_outside_the_level_range)
{
    v_level = 0;
    // The name is known but its level is outside -1 to -1, so it is skipped quietly: no error, no
    // message and no call to the setter.
    parsed p = parse("late=5");
    EXPECT_EQ(p.ret, nullptr);
    EXPECT_TRUE(p.log.empty());
    EXPECT_EQ(v_level, 0);
    EXPECT_EQ(parse("late=5", 6, 6).ret, nullptr);
    EXPECT_EQ(v_level, 5);
    // The normal pass does not apply level-6 parameters, and the level pass nothing else.
    v_int = 1;
    EXPECT_EQ(parse("a=2", 6, 6).ret, nullptr);
    EXPECT_EQ(v_int, 1);
}

std::vector<std::string> unknown_seen;
int unknown_handler(char *param, char *val, const char *doing, void *arg)
{
    // The value is null when the argument had no equals sign, so it is replaced by a marker before
    // it is joined to the text. The last part shows that the caller's own pointer is passed
    // through unchanged.
    unknown_seen.push_back(std::string(doing) + ":" + param + "=" + (val ? val : "<null>") + ":" +
                           static_cast<const char *>(arg));
    // strcmp is nonzero for names other than "bad", so these are accepted and "bad" alone is
    // refused.
    return strcmp(param, "bad") ? 0 : -EINVAL;
}

TEST(parse_args, hands_unknown_names_to_the_fallback)
{
    unknown_seen.clear();
    char tag[] = "tag";
    // "a" is in the table and never reaches the handler. The handler's error for "bad" is reported
    // in the same words as a setter's.
    parsed p = parse("init=/bin/sh a=1 quiet bad=2", -1, -1, unknown_handler, tag);
    EXPECT_EQ(p.ret, ERR_PTR<char>(-EINVAL));
    EXPECT_EQ(unknown_seen, (std::vector<std::string>{"Booting kernel:init=/bin/sh:tag", "Booting kernel:quiet=<null>:tag",
                                                      "Booting kernel:bad=2:tag"}));
    EXPECT_EQ(p.log, (std::vector<std::string>{KERN_ERR "Booting kernel: `2' invalid for parameter `bad'\n"}));
}

TEST(parse_args, takes_the_lock_taints_for_unsafe_and_reports_enabled_interrupts)
{
    lock_seen = 0;
    EXPECT_EQ(parse("locked=5").ret, nullptr);
    EXPECT_EQ(lock_seen, 1);
    // The lock must be given back when the line is done, or the next one would start with it held.
    EXPECT_FALSE(kernel_param_locked(nullptr));

    // The value is still set; the price is a notice and the TAINT_USER bit, which stays on in this
    // process after the test.
    parsed p = parse("danger");
    EXPECT_TRUE(v_unsafe);
    EXPECT_TRUE(test_taint(TAINT_USER));
    EXPECT_EQ(p.log, (std::vector<std::string>{KERN_NOTICE "Setting dangerous option danger - tainting kernel\n"}));

    p = parse("irq=3");
    EXPECT_EQ(v_irq, 3);
    EXPECT_EQ(p.log, (std::vector<std::string>{KERN_WARNING "Booting kernel: option 'irq' enabled irq's!\n"}));
}

// Reading an array stops at the end of the caller's page, however much the elements hold; the
// page is heap-allocated at its exact size so that a write past it is caught.
TEST(param_ops, array_output_stops_at_the_end_of_the_page)
{
    // Has to come before the first get, since kmalloc is not available until the kernel is booted.
    test_kernel::boot(); // the array getter takes a temporary from kmalloc
    struct {
        unsigned count;
        size_t length;
    } cases[] = {
        {8, 1000},                   // far more than a page
        {2, 2046},                   // 4094 characters: whole
        {2, 2047},                   // 4096 characters: the newline is cut
        {1, 4095},                   // a single element of the largest size
        {3, 5},                      // ordinary output, whole
    };
    // Each case builds the full text itself and cuts it the way the getter must. Eight elements of
    // 1000 make 8000 letters, 7 commas and a newline, 8008 in all, of which 4095 remain; two of
    // 2046 make 4092 + 1 + 1 = 4094 and stay whole.
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " elements of " << c.length);
        std::vector<std::string> texts;
        std::vector<char *> elements;
        for (unsigned i = 0; i < c.count; i++)
            texts.push_back(std::string(c.length, char('a' + i)));
        // A loop of its own, after the last push_back: a growing vector moves its strings, and
        // short ones keep their characters inside the object, so pointers taken earlier could be
        // left dangling.
        for (auto &t : texts)
            elements.push_back(t.data());
        // Without a count variable the array counts as full, so the getter prints all c.count
        // elements.
        kparam_array arr = {c.count, sizeof(char *), nullptr, &param_ops_charp, elements.data()};
        kernel_param kp = {"big", nullptr, &param_array_ops, 0444, -1, 0, &arr};
        std::string joined;
        for (auto &t : texts)
            joined += (joined.empty() ? "" : ",") + t;
        joined += "\n";
        // One byte of the page is kept for the terminator. substr leaves a shorter text as it is,
        // so the same line serves the cases that fit.
        std::string expected = joined.substr(0, KPARAM_GET_BUF - 1);

        auto buf = std::make_unique<char[]>(KPARAM_GET_BUF);
        kernel_param_lock(nullptr);
        int n = param_array_ops.get(buf.get(), &kp);
        kernel_param_unlock(nullptr);
        EXPECT_EQ(n, int(expected.size()));
        // Reads up to the terminator, so it also shows that the getter ended the text where its
        // return value says.
        EXPECT_EQ(std::string(buf.get()), expected);
    }
}

TEST(parse_args, arrays_take_at_most_their_maximum)
{
    test_kernel::boot(); // the array getter takes a temporary from kmalloc
    EXPECT_EQ(parse("arr=1,2,3").ret, nullptr);
    EXPECT_EQ(v_arr_n, 3u);
    EXPECT_EQ(std::vector<int>(v_arr, v_arr + 3), (std::vector<int>{1, 2, 3}));
    char buf[KPARAM_GET_BUF];
    kernel_param_lock(nullptr);
    // Entry 6 is "arr". The result 6 is the length of "1,2,3" with its newline, without the
    // terminator.
    EXPECT_EQ(param_array_ops.get(buf, &params[6]), 6);
    EXPECT_STREQ(buf, "1,2,3\n");
    kernel_param_unlock(nullptr);
    parsed p = parse("arr=1,2,3,4");
    EXPECT_EQ(p.ret, ERR_PTR<char>(-EINVAL));
    // The message names `1' and not the whole list, because the commas have been overwritten with
    // terminators by the time the error is reported.
    EXPECT_EQ(p.log, (std::vector<std::string>{KERN_ERR "arr: can only take 3 arguments\n",
                                               KERN_ERR "Booting kernel: `1' invalid for parameter `arr'\n"}));
    // Elements are stored as they are parsed, so a failure part way does not undo the earlier
    // ones: 7 is kept and the count says 1.
    p = parse("arr=7,x");
    EXPECT_EQ(p.ret, ERR_PTR<char>(-EINVAL));
    EXPECT_EQ(v_arr[0], 7);
    EXPECT_EQ(v_arr_n, 1u);
}

// Setters called directly, as the sysfs files will call them.
template <typename T> struct typed {
    T v{};
    // Holds the address of v in the same object, so a typed must not be copied: the copy's
    // parameter would still point at the first one's value.
    kernel_param kp;
    // T has to be the type the given ops read and write, because v is handed over as an untyped
    // pointer and nothing checks it.
    explicit typed(const kernel_param_ops *ops) : kp{"p", nullptr, ops, 0644, -1, 0, &v} {}
    int set(const char *s) { return kp.ops->set(s, &kp); }
    std::string get()
    {
        char buf[KPARAM_GET_BUF];
        int n = kp.ops->get(buf, &kp);
        // Built from the returned length and not from the terminator, so comparing the text also
        // checks the length the getter reports.
        return std::string(buf, size_t(n));
    }
};

TEST(param_ops, integer_types_parse_strictly_and_print_their_format)
{
    typed<u8> b(&param_ops_byte);
    // The base comes from the prefix: "0x10" is 16, "010" is octal and gives 8. One trailing
    // newline is allowed, as a write from a shell brings it, but a trailing blank is not. A
    // refused value leaves the old one, 12.
    EXPECT_EQ(b.set("256"), -ERANGE);
    EXPECT_EQ(b.set("0x10"), 0);
    EXPECT_EQ(b.v, 16);
    EXPECT_EQ(b.set("010"), 0);
    EXPECT_EQ(b.v, 8);
    EXPECT_EQ(b.set("12\n"), 0);
    EXPECT_EQ(b.v, 12);
    EXPECT_EQ(b.set("12 "), -EINVAL);
    EXPECT_EQ(b.v, 12);
    EXPECT_EQ(b.set(nullptr), -EINVAL);
    EXPECT_EQ(b.get(), "12\n");

    typed<short> s(&param_ops_short);
    EXPECT_EQ(s.set("-32768"), 0);
    EXPECT_EQ(s.get(), "-32768\n");
    EXPECT_EQ(s.set("32768"), -ERANGE);
    typed<unsigned short> us(&param_ops_ushort);
    EXPECT_EQ(us.set("65535"), 0);
    // A minus sign is a syntax error for an unsigned type, -EINVAL, and not a value out of range.
    EXPECT_EQ(us.set("-1"), -EINVAL);
    EXPECT_EQ(us.get(), "65535\n");
    typed<int> i(&param_ops_int);
    EXPECT_EQ(i.set("-0x10"), 0);
    EXPECT_EQ(i.get(), "-16\n");
    typed<unsigned> u(&param_ops_uint);
    EXPECT_EQ(u.set("4294967295"), 0);
    EXPECT_EQ(u.get(), "4294967295\n");
    EXPECT_EQ(u.set("4294967296"), -ERANGE);
    typed<long> l(&param_ops_long);
    EXPECT_EQ(l.set("-2147483648"), 0);
    EXPECT_EQ(l.get(), "-2147483648\n");
    typed<unsigned long> ul(&param_ops_ulong);
    EXPECT_EQ(ul.set("+7"), 0);
    EXPECT_EQ(ul.get(), "7\n");
    typed<unsigned long long> ull(&param_ops_ullong);
    EXPECT_EQ(ull.set("18446744073709551615"), 0);
    EXPECT_EQ(ull.get(), "18446744073709551615\n");
    typed<unsigned> h(&param_ops_hexint);
    EXPECT_EQ(h.set("255"), 0);
    // The width of eight includes the "0x", which leaves six digits: 255 prints as 0x0000ff.
    EXPECT_EQ(h.get(), "0x0000ff\n");
    EXPECT_EQ(h.set("0xff"), 0);
    EXPECT_EQ(h.v, 255u);
    // Nine hexadecimal digits need 33 bits here, one more than an unsigned has.
    EXPECT_EQ(h.set("0x123456789"), -ERANGE);
}

TEST(param_ops, boolean_types)
{
    typed<bool> b(&param_ops_bool);
    // A null string is what a bare name on the command line passes, and it means true.
    EXPECT_EQ(b.set(nullptr), 0);
    EXPECT_TRUE(b.v);
    EXPECT_EQ(b.get(), "Y\n");
    EXPECT_EQ(b.set("no"), 0);
    EXPECT_EQ(b.get(), "N\n");
    EXPECT_EQ(b.set("x"), -EINVAL);

    typed<bool> once(&param_ops_bool_enable_only);
    // Writing "n" is fine while the value is still false, since nothing changes. Once it is true,
    // "n" gives -EROFS, but a text that is no boolean still gives -EINVAL, so the syntax is
    // checked first.
    EXPECT_EQ(once.set("n"), 0);
    EXPECT_FALSE(once.v);
    EXPECT_EQ(once.set("y"), 0);
    EXPECT_TRUE(once.v);
    EXPECT_EQ(once.set("n"), -EROFS);
    EXPECT_TRUE(once.v);
    EXPECT_EQ(once.set("q"), -EINVAL);

    typed<bool> inv(&param_ops_invbool);
    // The variable holds the opposite of what is written, and the getter turns it round again, so
    // a reader sees the same "Y" that was set.
    EXPECT_EQ(inv.set("y"), 0);
    EXPECT_FALSE(inv.v);
    EXPECT_EQ(inv.get(), "Y\n");
    EXPECT_EQ(inv.set("0"), 0);
    EXPECT_TRUE(inv.v);
    EXPECT_EQ(inv.get(), "N\n");
    // Without this flag a bare name is not accepted, unlike for the plain bool.
    EXPECT_EQ(param_ops_invbool.flags & KERNEL_PARAM_OPS_FL_NOARG, 0u);

    typed<int> bint(&param_ops_bint);
    // Starts at a value that is neither 0 nor 1, to show that the setter replaces the whole int.
    bint.v = 5;
    EXPECT_EQ(bint.set("on"), 0);
    EXPECT_EQ(bint.v, 1);
    EXPECT_EQ(bint.get(), "1\n");
    EXPECT_EQ(bint.set("off"), 0);
    EXPECT_EQ(bint.v, 0);
    EXPECT_NE(param_ops_bint.flags & KERNEL_PARAM_OPS_FL_NOARG, 0u);
}

TEST(param_ops, uint_minmax_is_einval_outside_its_bounds)
{
    typed<unsigned> u(&param_ops_uint);
    EXPECT_EQ(param_set_uint_minmax("5", &u.kp, 1, 10), 0);
    EXPECT_EQ(u.v, 5u);
    EXPECT_EQ(param_set_uint_minmax("11", &u.kp, 1, 10), -EINVAL);
    EXPECT_EQ(param_set_uint_minmax("0", &u.kp, 1, 10), -EINVAL);
    // 2 to the 32nd does not fit an unsigned, so parsing fails with -ERANGE before the bounds are
    // looked at. Numbers that parse but lie outside 1 to 10 give -EINVAL, and none of the refused
    // calls changes the 5.
    EXPECT_EQ(param_set_uint_minmax("4294967296", &u.kp, 1, 10), -ERANGE);
    EXPECT_EQ(param_set_uint_minmax(nullptr, &u.kp, 1, 10), -EINVAL);
    EXPECT_EQ(u.v, 5u);
}

int freed[4];
// The distance from v_arr gives the element's index, so the argument must point into that array.
void free_elem(void *arg) { freed[static_cast<int *>(arg) - v_arr]++; }
const kernel_param_ops freeing_int = {.flags = 0, .set = param_set_int, .get = param_get_int, .free = free_elem};

TEST(param_ops, destroying_parameters_frees_each_array_element)
{
    test_kernel::boot(); // the array getter takes a temporary from kmalloc
    // Has no count variable, so all three elements count as used and each must be freed exactly
    // once.
    kparam_array arr = {3, sizeof(int), nullptr, &freeing_int, v_arr};
    kernel_param kp[] = {{"x", nullptr, &param_array_ops, 0, -1, 0, &arr}, {"y", nullptr, &param_ops_int, 0, -1, 0, &v_int}};
    memset(freed, 0, sizeof(freed));
    module_destroy_params(kp, 2);
    EXPECT_EQ(std::vector<int>(freed, freed + 3), (std::vector<int>{1, 1, 1})); // max without count_out
    // Without a count, the array form counts into a temporary; set and get agree on max.
    char text[] = "4,5";
    // The text sets only two elements, and with no count kept the getter prints all three. The
    // known 3 in the last place makes the expected output "4,5,3".
    v_arr[2] = 3;
    kernel_param_lock(nullptr);
    EXPECT_EQ(param_array_ops.set(text, &kp[0]), 0);
    char buf[KPARAM_GET_BUF];
    EXPECT_EQ(param_array_ops.get(buf, &kp[0]), 6);
    EXPECT_STREQ(buf, "4,5,3\n");
    char empty[] = "";
    EXPECT_EQ(param_array_ops.set(empty, &kp[0]), -EINVAL); // one call with "", which int refuses
    kernel_param_unlock(nullptr);
}

} // namespace

namespace {

int reg_level = 1;
bool reg_flag;
unsigned reg_core;
// The prefix is joined to the name as it stands, dot included, giving "test.level"; a core_param
// is entered under its bare name.
module_param_named("test.", level, reg_level, int, 0644);
module_param_named("test.", flag, reg_flag, bool, 0444);
core_param(core_knob, reg_core, hexint, 0644);

TEST(param_table, registered_parameters_form_the_section_table)
{
    std::vector<std::string> names;
    // The two symbols bound the section into which the macros place their entries. The order
    // inside it is up to the linker, so names are counted instead of compared by position.
    for (const kernel_param *kp = __start___param; kp < __stop___param; kp++)
        names.push_back(kp->name);
    // The kernel's own parameters are in the table too.
    for (const char *want : {"core_knob", "test.flag", "test.level"})
        EXPECT_EQ(std::count(names.begin(), names.end(), want), 1) << want;
    // The first three arguments are applied although "other" then fails with -ENOENT, there being
    // no handler for unknown names. "core-knob" reaches core_knob, because dashes match
    // underscores here too.
    char text[] = "test.level=5 test.flag core-knob=0x10 other=1";
    test_log::clear();
    char *ret = parse_args("Booting kernel", text, __start___param, unsigned(__stop___param - __start___param),
                           -1, -1, nullptr, nullptr);
    EXPECT_EQ(ret, ERR_PTR<char>(-ENOENT));
    EXPECT_EQ(reg_level, 5);
    EXPECT_TRUE(reg_flag);
    EXPECT_EQ(reg_core, 0x10u);
}

int accept_all(char *, char *, const char *, void *) { return 0; }

TEST(parse_args, malformed_lines_stay_in_bounds)
{
    // A fixed seed gives the same lines in each run, so the step number in a failure is enough to
    // find the text again.
    std::mt19937 rng(31);
    static const char alphabet[] = "a=\"- _\t,01xflagstr";
    for (int step = 0; step < 3000; step++) {
        size_t len = rng() % 60;
        // Allocated at the exact size on the heap, so that a memory checker can notice an access
        // beyond the terminator.
        std::unique_ptr<char[]> text(new char[len + 1]);
        for (size_t i = 0; i < len; i++)
            text[i] = alphabet[rng() % (sizeof(alphabet) - 1)];
        text[len] = '\0';
        // The first six entries end with "str", which leaves out the ones that taint the kernel or
        // turn interrupts on. About half of the lines have no handler, so unknown names take both
        // routes.
        char *ret = parse_args("fuzz", text.get(), params, 6, -1, -1, nullptr, rng() % 2 ? accept_all : nullptr);
        // Null and error results say nothing about bounds. A rest pointer may equal the end of the
        // text, when nothing follows the "--", but must not lie beyond it.
        if (ret && !IS_ERR(ret))
            EXPECT_TRUE(ret >= text.get() && ret <= text.get() + len) << "seed 31 step " << step;
    }
}

} // namespace
