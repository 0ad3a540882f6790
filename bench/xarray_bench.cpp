// The xarray over a million indices beside std::map: loads and overwriting stores at scattered
// indices of a full array.  The map lives in xarray_bench_map.cpp (the host's container headers
// and the kernel's do not meet in one file), reached through one call as xa_load is.
// Kernel headers before the host's: theirs define the error numbers as macros, and the
// kernel's current-task macro is not needed here.
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/xarray.h>
#undef current

#include "bench.h"

void bench_memory_boot();
void *bench_map_find(unsigned long key);
void bench_map_assign(unsigned long key, void *value);

namespace {

constexpr unsigned long INDICES = 1000000;

// A scattered walk over the indices: a multiplier prime to the count.
unsigned long scatter(uint64_t i) { return (i * 2654435761ull) % INDICES; }
void *entry(unsigned long i) { return reinterpret_cast<void *>(0x10000000ul + (i << 2)); }

vorel::xarray xa;

void fill()
{
    bench_memory_boot(); // the start-up creates the node cache
    if (!vorel::xa_empty(&xa))
        return;
    // What earlier benchmarks freed after a grace period goes first: the array needs the room.
    vorel::rcu_barrier();
    vorel::xa_init(&xa);
    for (unsigned long i = 0; i < INDICES; i++) {
        vorel::xa_store(&xa, i, entry(i), vorel::GFP_KERNEL);
        bench_map_assign(i, entry(i));
    }
}

} // namespace

BENCH(xarray_load_1m)
{
    fill();
    bench::compare(
        "xa_load, 1M indices",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++)
                bench::keep(vorel::xa_load(&xa, scatter(i)));
        },
        "std::map find, 1M indices",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++)
                bench::keep(bench_map_find(scatter(i)));
        });
}

BENCH(xarray_store_1m)
{
    fill();
    bench::compare(
        "xa_store over an entry, 1M indices",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) {
                unsigned long k = scatter(i);
                bench::keep(vorel::xa_store(&xa, k, entry(k + (i & 1)), vorel::GFP_KERNEL));
            }
        },
        "std::map assign, 1M indices",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++) {
                unsigned long k = scatter(i);
                bench_map_assign(k, entry(k + (i & 1)));
            }
        });
}
