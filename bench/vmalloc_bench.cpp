// Kernel virtual memory over the booted page allocator: vmalloc/vfree of 64 KiB (16 pages
// allocated, mapped, unmapped and freed, the range freed lazily) and a 4-page
// vm_map_ram/vm_unmap_ram from a vmap block.  Each round ends at a sleepable point, where the
// lazy-purge work runs when it was queued, as a worker would run it.
#include "bench.h"

#include <cstdlib>

#include <vorel/gfp.h>
#include <vorel/sched.h>
#include <vorel/vmalloc.h>

void bench_memory_boot();

BENCH(vmalloc_64k)
{
    bench_memory_boot();
    vorel::vfree(vorel::vmalloc(64u << 10)); // page tables and records in place
    bench::report("vmalloc/vfree 64 KiB", bench::measure([](uint64_t n) {
                      for (uint64_t i = 0; i < n; i++) {
                          void *p = vorel::vmalloc(64u << 10);
                          if (!p)
                              abort();
                          bench::keep(p);
                          vorel::vfree(p);
                          vorel::cond_resched();
                      }
                  }));
}

BENCH(vm_map_ram_4)
{
    bench_memory_boot();
    static vorel::page *pages[4];
    for (auto &p : pages)
        p = vorel::alloc_page(vorel::GFP_KERNEL);
    vorel::vm_unmap_ram(vorel::vm_map_ram(pages, 4, -1), 4);
    bench::report("vm_map_ram/vm_unmap_ram 4 pages", bench::measure([](uint64_t n) {
                      for (uint64_t i = 0; i < n; i++) {
                          void *p = vorel::vm_map_ram(pages, 4, -1);
                          if (!p)
                              abort();
                          bench::keep(p);
                          vorel::vm_unmap_ram(p, 4);
                          vorel::cond_resched();
                      }
                  }));
}
