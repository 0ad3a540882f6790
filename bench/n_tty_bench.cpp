// n_tty's receive paths on the booted kernel (bench/n_tty_bench_kernel.cpp): a 4 KiB block
// received in real-raw mode (copied whole) and in canonical mode (every byte looked at, lines
// ended), reported per byte.
#include "bench.h"

#include <cstdio>
#include <cstdlib>

void bench_memory_boot();
bool n_tty_bench_setup();
unsigned long n_tty_bench_receive(unsigned long long n, bool canonical);

BENCH(n_tty)
{
    bench_memory_boot();
    if (!n_tty_bench_setup()) {
        std::fprintf(stderr, "bench: cannot set up the terminal\n");
        std::exit(1);
    }
    double raw = bench::measure([](uint64_t n) { bench::keep(n_tty_bench_receive(n, false)); }) / 4096;
    double canon = bench::measure([](uint64_t n) { bench::keep(n_tty_bench_receive(n, true)); }) / 4096;
    std::printf("n_tty receive: real-raw %.2f ns per byte, canonical %.2f ns per byte\n", raw, canon);
}
