// Per-CPU reference counts on the hosted layer: a percpu_ref_get + percpu_ref_put pair of a
// live ref (per-CPU mode: an RCU read-side section and an increment with interrupts off)
// against an atomic increment and decrement of one shared count, in one run.
#include "bench.h"

#include <vorel/atomic.h>
#include <vorel/percpu-refcount.h>

void bench_memory_boot();

namespace {

using namespace vorel;

void no_release(percpu_ref *) {}

} // namespace

BENCH(percpu_ref_get_put)
{
    bench_memory_boot();
    static percpu_ref ref;
    if (percpu_ref_init(&ref, no_release, 0, GFP_KERNEL))
        return;
    static atomic_t count = ATOMIC_INIT(1);
    bench::compare("percpu_ref: percpu_ref_get + percpu_ref_put",
                   [](uint64_t n) {
                       for (uint64_t i = 0; i < n; i++) {
                           percpu_ref_get(&ref);
                           bench::clobber();
                           percpu_ref_put(&ref);
                       }
                   },
                   "atomic_inc + atomic_dec",
                   [](uint64_t n) {
                       for (uint64_t i = 0; i < n; i++) {
                           atomic_inc(&count);
                           bench::clobber();
                           atomic_dec(&count);
                       }
                   });
}
