// Formats and the texts they must give, shared by the runtime's printer test (on the console's
// processor) and a host test that runs the same table through the host C library's snprintf.
// The caller provides snprintf.
#pragma once

// Pairs each expected text with a function that makes one snprintf call, so a loop can run formats
// with different argument types through a single pointer signature. A test passes its buffer to
// run, then compares the text with want and the result with want's length. Nothing is included
// here, so snprintf must be declared before this header.
struct printf_case {
    const char *want;
    int (*run)(char *buf, unsigned long size);
};

// The lambda must capture nothing, or it would not convert to the plain pointer in run; arguments
// are therefore constants, not a caller's locals. The format travels inside __VA_ARGS__, so "%%"
// needs no further argument.
#define PRINTF_CASE(want, ...)                                                                     \
    {                                                                                              \
        want, [](char *b, unsigned long n) { return snprintf(b, n, __VA_ARGS__); }                 \
    }

// A precision cancels the 0 flag: "%05.2d" of 7 makes "07", then pads with spaces to five. "%.0d"
// of 0 gives no digits. The lowest int is written as a subtraction because 2147483648 does not fit
// int.
inline const printf_case printf_cases[] = {
    PRINTF_CASE("-2147483648", "%d", -2147483647 - 1),
    PRINTF_CASE("2147483647", "%i", 2147483647),
    PRINTF_CASE("0", "%d", 0),
    PRINTF_CASE("4294967295", "%u", 4294967295u),
    PRINTF_CASE("4294967295", "%lu", 4294967295ul),
    PRINTF_CASE("18446744073709551615", "%llu", 18446744073709551615ull),
    PRINTF_CASE("-9223372036854775808", "%lld", -9223372036854775807ll - 1),
    PRINTF_CASE("ffffffffffffffff", "%llx", 18446744073709551615ull),
    PRINTF_CASE("123456789abcdef", "%llx", 0x123456789abcdefull),
    PRINTF_CASE("1777777777777777777777", "%llo", 18446744073709551615ull),
    PRINTF_CASE("0000beef", "%08x", 0xbeefu),
    PRINTF_CASE("ABCDEF", "%X", 0xabcdefu),
    PRINTF_CASE("ffffffff", "%lx", 0xfffffffful),
    PRINTF_CASE("0", "%x", 0u),
    PRINTF_CASE("10", "%o", 8u),
    PRINTF_CASE("4096", "%zu", (__SIZE_TYPE__)4096),
    PRINTF_CASE("-1", "%zd", (__PTRDIFF_TYPE__)-1),
    PRINTF_CASE("ab    |", "%-6s|", "ab"),
    PRINTF_CASE("    ab|", "%6s|", "ab"),
    PRINTF_CASE("abc", "%.3s", "abcdef"),
    PRINTF_CASE("ab|", "%.5s|", "ab"),
    PRINTF_CASE("    ab|", "%6.2s|", "abc"),
    PRINTF_CASE("", "%s", ""),
    PRINTF_CASE("(nil)", "%p", (void *)0),
    PRINTF_CASE("0xafbffff0", "%p", (void *)0xafbffff0u),
    PRINTF_CASE("[    0x1234]", "[%10p]", (void *)0x1234),
    PRINTF_CASE("[0x1234    ]", "[%-10p]", (void *)0x1234),
    PRINTF_CASE("%", "%%"),
    PRINTF_CASE("100% sure", "%d%% %s", 100, "sure"),
    PRINTF_CASE("A", "%c", 'A'),
    PRINTF_CASE("  x|x   |", "%3c|%-4c|", 'x', 'x'),
    PRINTF_CASE("   42|42   |", "%5d|%-5d|", 42, 42),
    PRINTF_CASE("-0042", "%05d", -42),
    PRINTF_CASE("007", "%.3d", 7),
    PRINTF_CASE("    -007|", "%8.3d|", -7),
    PRINTF_CASE("   07|", "%05.2d|", 7),
    PRINTF_CASE("|", "%.0d|", 0),
    PRINTF_CASE("1 two 3 4", "%d %s %c %x", 1, "two", '3', 4u),
};
