// Inode writeback on the booted kernel (bench/bdi_writeback_bench_kernel.cpp): one flusher request
// that writes 100,000 metadata-dirty inodes without data of a fixture instance (the list
// handling, queueing, grouping and requeueing per inode; the inodes are dirtied untimed
// before each run), and __mark_inode_dirty of an inode that is dirty already (its lock-free
// fast path) against a plain load of the inode's state.  It runs early in the program, right
// after the workqueues come online, before benchmarks that leave sleeping threads behind.
#include "bench.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

void bench_memory_boot();
unsigned writeback_bench_inodes();
bool writeback_bench_setup();
void writeback_bench_dirty_all();
void writeback_bench_flush_all();
bool writeback_bench_all_clean();
void writeback_bench_teardown();
void writeback_bench_redirty(unsigned long long n);
void writeback_bench_load(unsigned long long n);

BENCH(writeback_flusher_inodes)
{
    bench_memory_boot();
    if (!writeback_bench_setup()) {
        std::fprintf(stderr, "bench: cannot set up the writeback fixture\n");
        std::exit(1);
    }
    unsigned n = writeback_bench_inodes();
    double best = 0;
    for (int run = 0; run < 3; run++) {
        writeback_bench_dirty_all();
        auto t0 = std::chrono::steady_clock::now();
        writeback_bench_flush_all();
        auto t1 = std::chrono::steady_clock::now();
        if (!writeback_bench_all_clean()) {
            std::fprintf(stderr, "bench: the flusher left dirty inodes\n");
            std::exit(1);
        }
        double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
        if (run == 0 || ns < best)
            best = ns;
    }
    bench::report("writeback: flusher writes " + std::to_string(n) + " dirty inodes without data: " +
                      std::to_string(uint64_t(1e9 * n / best)) + " inodes a second (per inode)",
                  best / n);

    writeback_bench_dirty_all();
    bench::compare("writeback: __mark_inode_dirty of a dirty inode",
                   [](uint64_t iters) { writeback_bench_redirty(iters); }, "writeback: load of the inode state",
                   [](uint64_t iters) { writeback_bench_load(iters); });
    writeback_bench_flush_all();
    writeback_bench_teardown();
}
