// The dentry cache on the booted kernel, one instance of a fixture file system with 65536
// cached dentries (bench/dcache_bench_kernel.cpp): a lockless lookup that hits (among a few
// names the caches hold, and spread over the table), and the put of
// a cached dentry's last reference, which finds it on the LRU and referenced and so changes no
// list.
#include "bench.h"

#include <cstdio>
#include <cstdlib>

void bench_memory_boot();
bool dcache_bench_setup();
unsigned long dcache_bench_lookups(unsigned long long n, bool spread);
void dcache_bench_dput(unsigned long long n);

namespace {

void setup()
{
    bench_memory_boot();
    if (!dcache_bench_setup()) {
        std::fprintf(stderr, "bench: cannot set up the dentry cache fixture\n");
        std::exit(1);
    }
}

} // namespace

BENCH(dcache_lookup_rcu_hit)
{
    setup();
    bench::report("dcache: __d_lookup_rcu hit, 256 of 65536 cached dentries",
                  bench::measure([](uint64_t n) { bench::keep(dcache_bench_lookups(n, false)); }));
    bench::report("dcache: __d_lookup_rcu hit, spread over 65536 cached dentries",
                  bench::measure([](uint64_t n) { bench::keep(dcache_bench_lookups(n, true)); }));
}

BENCH(dcache_dput_cached)
{
    setup();
    bench::report("dcache: dget + dput of a cached dentry (no list operation)",
                  bench::measure([](uint64_t n) { dcache_bench_dput(n); }));
}
