// Open files on the booted kernel (bench/files_bench_kernel.cpp): a descriptor lookup with
// fdget on a table only this task holds and on a shared one, and an open of a cached path
// with its close (descriptor reserved, walk, do_dentry_open, install; close with the release
// run inside the call).
#include "bench.h"

#include <cstdio>
#include <cstdlib>

void bench_memory_boot();
bool files_bench_setup();
unsigned long files_bench_fdget(unsigned long long n, bool shared);
unsigned long files_bench_open_close(unsigned long long n);

namespace {

void setup()
{
    bench_memory_boot();
    if (!files_bench_setup()) {
        std::fprintf(stderr, "bench: cannot set up the open-file fixture\n");
        std::exit(1);
    }
}

} // namespace

BENCH(files)
{
    setup();
    bench::report("files: fdget + fdput, table held by one task",
                  bench::measure([](uint64_t n) { bench::keep(files_bench_fdget(n, false)); }));
    bench::report("files: fdget + fdput, shared table (reference taken and dropped)",
                  bench::measure([](uint64_t n) { bench::keep(files_bench_fdget(n, true)); }));
    bench::report("files: open of a cached two-component path + close",
                  bench::measure([](uint64_t n) { bench::keep(files_bench_open_close(n)); }));
}
