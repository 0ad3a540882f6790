// Reclaim of clean page cache by a node pass: 32 clean, unmapped cached folios are added and a
// shrink_node pass at priority 0 frees them, so one iteration is 32 pages reclaimed, their
// insertion included.  The mapping is marked exiting, so reclaim leaves no shadow entries and
// refills never count as refaults.  Pages per second = 32 / (ns per iteration) × 10^9.
// Kernel headers before the host's: theirs define the error numbers as macros, and the
// kernel's current-task macro is not needed here.
#include <vorel/gfp.h>
#include <vorel/lru.h>
#include <vorel/mm.h>
#include <vorel/pagemap.h>

#include "../mm/vmscan.h"
#undef current

#include "bench.h"

void bench_memory_boot();
void bench_blocking(void (*fn)(void *), void *arg);

namespace {

using namespace vorel;

constinit address_space mapping = {};
constexpr address_space_ops no_ops = {};
constexpr unsigned PAGES = 32;

void setup()
{
    static bool done;
    if (done)
        return;
    done = true;
    bench_memory_boot();
    address_space_init_once(&mapping);
    mapping.aops = &no_ops;
    mapping.alloc_gfp = GFP_HIGHUSER_MOVABLE;
    set_bit(AS_EXITING, &mapping.as_flags);
}

// One measured run of n iterations, on a task that may sleep (the shrinkers of earlier
// benchmarks' super blocks take locks).
struct run_args {
    uint64_t n;
    pgoff_t *next;
};
void run_iterations(void *p)
{
    auto *a = static_cast<run_args *>(p);
    for (uint64_t i = 0; i < a->n; i++) {
        for (unsigned j = 0; j < PAGES; j++) {
            folio *f = __filemap_get_folio(&mapping, (*a->next)++ & 0xfff, PCF_CREATE | PCF_LOCK, GFP_KERNEL);
            folio_unlock(f);
            folio_put(f);
        }
        lru_add_drain();
        scan_control sc = {};
        sc.nr_to_reclaim = PAGES;
        sc.gfp_mask = GFP_KERNEL;
        sc.priority = 0;
        sc.mode = SC_MAY_WRITEPAGE | SC_MAY_UNMAP | SC_MAY_SWAP;
        shrink_node(NODE_DATA(0), &sc);
        bench::keep(sc.nr_reclaimed);
    }
}

} // namespace

BENCH(vmscan_shrink_node_clean_cache)
{
    setup();
    pgoff_t next = 0;
    bench::report("vmscan: shrink_node frees 32 clean cached pages (cache refilled each time)",
                  bench::measure([&next](uint64_t n) {
                      run_args a = {n, &next};
                      bench_blocking(run_iterations, &a);
                  }),
                  double(PAGES) * 4096);
}
