// The formatter on typical kernel-log formats, beside the host C library's snprintf on the same
// formats and arguments.
#include "bench.h"

#include <cstdio>

#include <vorel/sprintf.h>

namespace {

// Times one formatter call against the other in matched pairs. Each BENCH body names a format and
// its arguments, and compare_format prints the name and hands bench::compare two loops that differ
// in the snprintf they call. Both loops write into the same static buffer, so they share its size
// and its place in memory.
char buf[256];

template <typename... A> void compare_format(const char *name, const char *fmt, A... args)
{
    std::printf("%s\n", name);
    bench::compare(
        "vorel vsnprintf",
        [&](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) {
                bench::keep(vorel::snprintf(buf, sizeof(buf), fmt, args...));
                bench::clobber();
            }
        },
        "host snprintf",
        [&](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) {
                bench::keep(std::snprintf(buf, sizeof(buf), fmt, args...));
                bench::clobber();
            }
        });
}

} // namespace

#pragma GCC diagnostic ignored "-Wformat-security"

BENCH(vsprintf_log_line)
{
    compare_format("log line", "[%5lu.%06lu] %s: %s\n", 12ul, 345678ul, "sdhci", "card inserted");
}

BENCH(vsprintf_thread_name) { compare_format("thread name", "kworker/%d:%d%s", 0, 1, "H"); }

BENCH(vsprintf_driver_message)
{
    compare_format("driver message", "%s: %u bytes at 0x%08x, status %d\n", "mmc0", 4096u, 0x10402000u, -110);
}

BENCH(vsprintf_64bit_decimal)
{
    // 18446744073709551615 is the largest 64-bit value, so this row includes a full 20-digit
    // conversion beside a short negative one.
    compare_format("64-bit decimals", "seq %llu ts %llu delta %lld", 123456789012ULL, 18446744073709551615ULL,
                   -42LL);
}

BENCH(vsprintf_table_row)
{
    compare_format("table row", "%-16s %8u %8u %5d%%\n", "kmalloc-256", 1024u, 37u, 96);
}

BENCH(vsprintf_plain_text) { compare_format("literal text", "no directives at all, only a plain line of text\n"); }
