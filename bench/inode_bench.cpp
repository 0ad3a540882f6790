// The inode cache on the booted kernel, one instance of a fixture file system with 4096 cached
// inodes (bench/inode_bench_kernel.cpp): iget_locked of a cached inode with the put of a
// reference that is not the last, the same with the last put (the inode stays cached on its
// LRU), and a miss that allocates, hashes, sets up and later evicts an inode against the set-up
// and eviction of an unhashed inode alone.
#include "bench.h"

#include <cstdio>
#include <cstdlib>

void bench_memory_boot();
bool inode_bench_setup();
void inode_bench_drop_held();
void inode_bench_hits(unsigned long long n);
void inode_bench_misses(unsigned long long n);
void inode_bench_unhashed(unsigned long long n);

namespace {

void setup()
{
    bench_memory_boot();
    if (!inode_bench_setup()) {
        std::fprintf(stderr, "bench: cannot mount the fixture file system\n");
        std::exit(1);
    }
}

} // namespace

BENCH(inode_iget_locked_hit)
{
    setup();
    // With the setup's references held the puts are not the last.
    bench::report("inode: iget_locked hit + iput (not the last reference)",
                  bench::measure([](uint64_t n) { inode_bench_hits(n); }));
    inode_bench_drop_held();
    bench::report("inode: iget_locked hit + iput (the last: stays cached)",
                  bench::measure([](uint64_t n) { inode_bench_hits(n); }));
}

BENCH(inode_iget_locked_miss)
{
    setup();
    bench::compare("inode: iget_locked miss + insert + unlock_new_inode + evicting iput",
                   [](uint64_t n) { inode_bench_misses(n); }, "inode: new_inode + evicting iput (no hash)",
                   [](uint64_t n) { inode_bench_unhashed(n); });
}
