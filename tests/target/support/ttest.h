// A very small test framework for target programs under qemu-ppc: checks print what failed and
// the program exits with 1 when a check failed or none ran (0: passed).
#pragma once

#include <vorel/types.h>

// Declares the entry point a test program supplies and the check macros it uses. Each macro counts
// in checks and, on a mismatch, calls fail or fail_eq, which print and add to failures. Nothing
// stops the test there, so a check that guards later code needs its own condition and return. The
// two counters decide the exit status, whatever tt_main returns.
extern "C" int tt_main();

namespace tt {
void puts(const char *s);
void put_hex(unsigned long long v);
void put_dec(long long v);
void fail(const char *file, int line, const char *what);
void fail_eq(const char *file, int line, const char *what, unsigned long long got, unsigned long long want);
extern int failures;
extern int checks;
} // namespace tt

#define TT_CHECK(cond)                                                                             \
    do {                                                                                           \
        tt::checks++;                                                                              \
        if (!(cond))                                                                               \
            tt::fail(__FILE__, __LINE__, #cond);                                                   \
    } while (0)

// Each argument is evaluated once, so calls with side effects can be passed. On a mismatch both
// values are widened and printed in hexadecimal: -1 shows as 0xffffffffffffffff.
#define TT_EQ(got, want)                                                                           \
    do {                                                                                           \
        tt::checks++;                                                                              \
        auto tt_g = (got);                                                                         \
        auto tt_w = (want);                                                                        \
        if (!(tt_g == tt_w))                                                                       \
            tt::fail_eq(__FILE__, __LINE__, #got " == " #want, (unsigned long long)tt_g,           \
                        (unsigned long long)tt_w);                                                 \
    } while (0)
