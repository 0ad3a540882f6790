// Directory operations on the booted kernel (bench/dirops_bench_kernel.cpp): the creation and
// removal of a name in a cached directory, a rename there and back, and a creating open of a
// cached file, per pair of calls or per call.
#include "bench.h"

#include <cstdio>
#include <cstdlib>

void bench_memory_boot();
bool dirops_bench_setup();
unsigned long dirops_bench_create_unlink(unsigned long long n);
unsigned long dirops_bench_rename(unsigned long long n);
unsigned long dirops_bench_open_creat(unsigned long long n);

BENCH(dirops)
{
    bench_memory_boot();
    if (!dirops_bench_setup()) {
        std::fprintf(stderr, "bench: cannot set up the directory-operation fixture\n");
        std::exit(1);
    }
    bench::report("dirops: mknod + unlink of a name in a cached directory (one pair)",
                  bench::measure([](uint64_t n) { bench::keep(dirops_bench_create_unlink(n)); }));
    bench::report("dirops: rename of a name in a cached directory and back (one pair)",
                  bench::measure([](uint64_t n) { bench::keep(dirops_bench_rename(n)); }));
    bench::report("dirops: open with O_CREAT of an existing cached file + final put",
                  bench::measure([](uint64_t n) { bench::keep(dirops_bench_open_creat(n)); }));
}
