// Runtime of the target test programs: output through the write system call, a summary line,
// and the exit status.
#include "ttest.h"

extern "C" long tt_sys_write(const char *buf, unsigned long n);

namespace tt {

int failures;
int checks;

void puts(const char *s)
{
    unsigned long n = 0;
    while (s[n])
        n++;
    tt_sys_write(s, n);
}

void put_hex(unsigned long long v)
{
    char buf[19];
    buf[0] = '0';
    buf[1] = 'x';
    for (int i = 0; i < 16; i++)
        buf[2 + i] = "0123456789abcdef"[(v >> (60 - 4 * i)) & 0xf];
    buf[18] = 0;
    puts(buf);
}

void put_dec(long long v)
{
    bool neg = v < 0;
    unsigned long long u = neg ? 0 - (unsigned long long)v : (unsigned long long)v;
    // Decimal conversion by repeated subtraction of powers of ten keeps this runtime free of
    // 64-bit division, which some programs exist to test.
    static const unsigned long long pow10[] = {10000000000000000000ULL, 1000000000000000000ULL,
        100000000000000000ULL, 10000000000000000ULL, 1000000000000000ULL, 100000000000000ULL,
        10000000000000ULL, 1000000000000ULL, 100000000000ULL, 10000000000ULL, 1000000000ULL,
        100000000ULL, 10000000ULL, 1000000ULL, 100000ULL, 10000ULL, 1000ULL, 100ULL, 10ULL, 1ULL};
    char digits[21];
    int n = 0;
    bool started = false;
    for (unsigned long long p : pow10) {
        int d = 0;
        while (u >= p) {
            u -= p;
            d++;
        }
        if (d || started || p == 1) {
            digits[n++] = char('0' + d);
            started = true;
        }
    }
    digits[n] = 0;
    if (neg)
        puts("-");
    puts(digits);
}

void fail(const char *file, int line, const char *what)
{
    failures++;
    puts("FAIL ");
    puts(file);
    puts(":");
    put_dec(line);
    puts(": ");
    puts(what);
    puts("\n");
}

void fail_eq(const char *file, int line, const char *what, unsigned long long got, unsigned long long want)
{
    fail(file, line, what);
    puts("  got ");
    put_hex(got);
    puts(" want ");
    put_hex(want);
    puts("\n");
}

} // namespace tt

// A program that ran no check tested nothing: "0 checks" fails like a failed check.
extern "C" int tt_start()
{
    tt_main();
    bool failed = tt::failures || tt::checks == 0;
    tt::puts(failed ? "target test: FAILED, " : "target test: ok, ");
    tt::put_dec(tt::checks);
    tt::puts(" checks\n");
    return failed ? 1 : 0;
}
