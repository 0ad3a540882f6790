// The formatter on the console's processor: its variable argument lists (64-bit arguments in
// register pairs and on the stack, after many preceding arguments), 64-bit decimal output
// without a divide helper, and truncation.
#include "ttest.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/sprintf.h>

using namespace vorel;

namespace {

bool same(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

int fails;

// Through vsnprintf, as every printf-style wrapper calls it (and without the compiler's format
// checks, so a qualifier can cut an int argument).
int fmt(char *buf, size_t size, const char *f, ...)
{
    va_list args;
    va_start(args, f);
    int n = vsnprintf(buf, size, f, args);
    va_end(args);
    return n;
}

void expect(const char *got, int ret, const char *want)
{
    int len = 0;
    while (want[len])
        len++;
    if (!same(got, want) || ret != len) {
        tt::puts("  got \"");
        tt::puts(got);
        tt::puts("\" want \"");
        tt::puts(want);
        tt::puts("\"\n");
        fails++;
    }
}

} // namespace

extern "C" int tt_main()
{
    char buf[128];
    int n;

    n = snprintf(buf, sizeof(buf), "%llu %lld %llx", 18446744073709551615ULL, -9223372036854775807LL - 1,
                 0x123456789abcdefULL);
    expect(buf, n, "18446744073709551615 -9223372036854775808 123456789abcdef");
    // Enough leading arguments that the 64-bit ones move from registers to the stack.
    n = fmt(buf, sizeof(buf), "%d %d %d %d %d %d %llu %d %llu", 1, 2, 3, 4, 5, 6, 4294967296ULL, 7,
                 99999999ULL);
    expect(buf, n, "1 2 3 4 5 6 4294967296 7 99999999");
    n = snprintf(buf, sizeof(buf), "[%5lu.%06lu] %s: %-6s|%c|%#x|%+d", 12ul, 3456ul, "sdhci", "ok", 'z', 255, 9);
    expect(buf, n, "[   12.003456] sdhci: ok    |z|0xff|+9");
    int byte = 255, half = 65537; // promoted ints, cut to the qualifier's size
    n = fmt(buf, sizeof(buf), "%*d|%.*s|%hhd|%hu", -4, 7, 2, "abc", byte, half);
    expect(buf, n, "7   |ab|-1|1");
    n = snprintf(buf, sizeof(buf), "%p %px %pe %s", nullptr, (void *)0xc0001000, ERR_PTR(-ENOMEM), (char *)nullptr);
    expect(buf, n, "00000000 c0001000 -ENOMEM (null)");
    n = snprintf(buf, 5, "%s", "truncated");
    TT_CHECK(same(buf, "trun"));
    TT_EQ(n, 9);
    TT_EQ(fails, 0);
    return 0;
}
