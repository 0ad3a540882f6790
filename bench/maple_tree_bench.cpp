// The maple tree over a million ranges beside std::map used as an interval map: loads at
// scattered indices and stores that overwrite a whole range.  The map lives in
// maple_tree_bench_map.cpp (the host's container headers and the kernel's do not meet in one
// file), reached through one call as mtree_load is.
// Kernel headers before the host's: theirs define the error numbers as macros, and the
// kernel's current-task macro is not needed here.
#include <vorel/maple_tree.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#undef current

#include "bench.h"

void bench_memory_boot();
void *bench_interval_find(unsigned long index);
void bench_interval_assign(unsigned long first, unsigned long last, void *value);

namespace {

constexpr unsigned long RANGES = 1000000;
constexpr unsigned long WIDTH = 3; // range i is [3i, 3i + 2]

// A scattered walk over the ranges: a multiplier prime to the count.
unsigned long scatter(uint64_t i) { return (i * 2654435761ull) % RANGES; }
void *entry(unsigned long i) { return reinterpret_cast<void *>(0x10000000ul + (i << 2)); }

vorel::maple_tree mt;

void fill()
{
    bench_memory_boot(); // the start-up creates the node cache
    if (!vorel::mtree_empty(&mt))
        return;
    vorel::mt_init(&mt);
    for (unsigned long i = 0; i < RANGES; i++) {
        vorel::mtree_store_range(&mt, WIDTH * i, WIDTH * i + WIDTH - 1, entry(i), vorel::GFP_KERNEL);
        bench_interval_assign(WIDTH * i, WIDTH * i + WIDTH - 1, entry(i));
        // Nodes replaced by splits wait for a grace period; nothing here schedules, so end
        // one now and then as the scheduler would.
        if (!(i % 4096))
            vorel::rcu_barrier();
    }
    vorel::rcu_barrier();
}

} // namespace

BENCH(maple_tree_load_1m)
{
    fill();
    bench::compare(
        "mtree_load, 1M ranges",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++)
                bench::keep(vorel::mtree_load(&mt, WIDTH * scatter(i) + (i % WIDTH)));
        },
        "std::map interval find, 1M ranges",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++)
                bench::keep(bench_interval_find(WIDTH * scatter(i) + (i % WIDTH)));
        });
}

BENCH(maple_tree_store_range_1m)
{
    fill();
    bench::compare(
        "mtree_store_range over a range, 1M ranges",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) {
                unsigned long k = scatter(i);
                vorel::mtree_store_range(&mt, WIDTH * k, WIDTH * k + WIDTH - 1, entry(k + (i & 1)), vorel::GFP_KERNEL);
            }
        },
        "std::map interval assign, 1M ranges",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) {
                unsigned long k = scatter(i);
                bench_interval_assign(WIDTH * k, WIDTH * k + WIDTH - 1, entry(k + (i & 1)));
            }
        });
}
