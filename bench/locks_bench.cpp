// POSIX locks (bench/locks_bench_kernel.cpp): locking and unlocking one byte range of an owner
// that holds 1,000 ranges of a tmpfs file, beside the same pair on a file with no other lock.
#include "bench.h"

#include <cstdio>
#include <cstdlib>

void bench_memory_boot();
bool locks_bench_setup();
unsigned long locks_bench_pair(unsigned long long n, bool crowded);

BENCH(locks)
{
    bench_memory_boot();
    if (!locks_bench_setup()) {
        std::fprintf(stderr, "bench: cannot set up the locked files\n");
        std::exit(1);
    }
    bench::compare(
        "locks: lock + unlock of one range among 1,000 held ranges of one owner",
        [](uint64_t n) { bench::keep(locks_bench_pair(n, true)); }, "locks: lock + unlock of the only range",
        [](uint64_t n) { bench::keep(locks_bench_pair(n, false)); });
}
