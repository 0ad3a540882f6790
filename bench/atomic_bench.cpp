// Atomic counter updates of the hosted build beside plain increments.
#include "bench.h"

#include <vorel/atomic.h>

BENCH(atomic_inc)
{
    vorel::atomic_t a = ATOMIC_INIT(0);
    int plain = 0;
    bench::compare(
        "atomic_inc", [&](uint64_t n) { for (uint64_t i = 0; i < n; i++) { vorel::atomic_inc(&a); bench::clobber(); } },
        "plain increment", [&](uint64_t n) { for (uint64_t i = 0; i < n; i++) { plain++; bench::clobber(); } });
    bench::keep(a.counter);
}
