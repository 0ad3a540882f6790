// do_con_write's cost on the booted kernel (bench/vt_bench_kernel.cpp), dummy back end: per
// printable byte, and per line feed that scrolls the screen.
#include "bench.h"

#include <cstdio>
#include <cstdlib>

void bench_memory_boot();
bool vt_bench_setup();
unsigned long vt_bench_write(unsigned long long n, bool line_feeds);

BENCH(vt)
{
    bench_memory_boot();
    if (!vt_bench_setup()) {
        std::fprintf(stderr, "bench: cannot set up the console\n");
        std::exit(1);
    }
    double text = bench::measure([](uint64_t n) { bench::keep(vt_bench_write(n, false)); }) / 4096;
    double lf = bench::measure([](uint64_t n) { bench::keep(vt_bench_write(n, true)); }) / 4096;
    std::printf("console write: %.2f ns per printable byte, %.2f ns per scrolling line feed\n", text, lf);
}
