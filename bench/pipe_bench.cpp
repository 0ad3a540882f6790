// Pipes on the booted kernel (bench/pipe_bench_kernel.cpp): a 4 KiB write and its read through
// one pipe, and a 1-byte ping-pong between two tasks over two pipes (one round = two writes,
// two reads and two task switches).
#include "bench.h"

#include <cstdio>
#include <cstdlib>

void bench_memory_boot();
bool pipe_bench_setup();
unsigned long pipe_bench_4k(unsigned long long n);
unsigned long pipe_bench_ping_pong(unsigned long long n);

BENCH(pipe)
{
    bench_memory_boot();
    if (!pipe_bench_setup()) {
        std::fprintf(stderr, "bench: cannot set up the pipes\n");
        std::exit(1);
    }
    bench::report("pipe: 4 KiB write + 4 KiB read", bench::measure([](uint64_t n) { bench::keep(pipe_bench_4k(n)); }),
                  4096);
    bench::report("pipe: 1-byte ping-pong round between two tasks",
                  bench::measure([](uint64_t n) { bench::keep(pipe_bench_ping_pong(n)); }));
}
