// The path walk on the booted kernel (bench/namei_bench_kernel.cpp): a walk of five cached
// directory components in RCU mode, and the same walk in reference mode (the first component
// refuses RCU mode, so the walk gives up there and is redone with references).
#include "bench.h"

#include <cstdio>
#include <cstdlib>

void bench_memory_boot();
bool namei_bench_setup();
unsigned long namei_bench_walks(unsigned long long n, bool rcu);

namespace {

void setup()
{
    bench_memory_boot();
    if (!namei_bench_setup()) {
        std::fprintf(stderr, "bench: cannot set up the path-walk fixture\n");
        std::exit(1);
    }
}

} // namespace

BENCH(namei_walk)
{
    setup();
    bench::report("namei: cached five-component walk in RCU mode (filename_lookup + path_put)",
                  bench::measure([](uint64_t n) { bench::keep(namei_bench_walks(n, true)); }));
    bench::report("namei: cached five-component walk in reference mode (after an RCU attempt refused at once)",
                  bench::measure([](uint64_t n) { bench::keep(namei_bench_walks(n, false)); }));
}
