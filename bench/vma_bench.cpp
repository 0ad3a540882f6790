// find_vma over an address space of 1000 areas (two pages each, a page apart) beside std::map's
// upper_bound on the areas' ends, the search find_vma answers: the first area ending above an
// address.  Also the shape changes on such a space: a split and re-merge in the middle of it,
// and anon_vma_fork of 100 faulted areas.  The map lives in vma_bench_map.cpp (the host's container headers and the kernel's
// do not meet in one file), reached through one call as find_vma is.
// Kernel headers before the host's: theirs define the error numbers as macros, and the kernel's
// current-task macro is not needed here.
#include <vorel/err.h>
#include <vorel/mm.h>
#include <vorel/rcupdate.h>
#include <vorel/rmap.h>
#include <vorel/task.h>
#undef current

#include "../mm/vma.h"
#include "bench.h"

#include <cstdio>
#include <cstdlib>

void bench_memory_boot();
unsigned long bench_area_end_above(unsigned long addr);
void bench_area_add(unsigned long start, unsigned long end);

namespace {

constexpr unsigned long AREAS = 1000;
constexpr unsigned long BASE = 0x10000000, STRIDE = 3 * 4096, LENGTH = 2 * 4096;
constexpr unsigned long SPAN = AREAS * STRIDE;

vorel::mm_struct *mm;

void fill()
{
    bench_memory_boot();
    if (mm)
        return;
    mm = vorel::mm_alloc();
    if (!mm) {
        std::fprintf(stderr, "bench: no address space\n");
        std::exit(1);
    }
    vorel::mmap_write_lock(mm);
    for (unsigned long i = 0; i < AREAS; i++) {
        vorel::vm_area_struct *vma = vorel::vm_area_alloc(mm);
        if (!vma) {
            std::fprintf(stderr, "bench: no area record\n");
            std::exit(1);
        }
        vma->start = BASE + i * STRIDE;
        vma->end = vma->start + LENGTH;
        vma->flags = vorel::VM_READ | vorel::VM_MAYREAD;
        vorel::vma_set_anonymous(vma);
        if (vorel::insert_vm_struct(mm, vma)) {
            std::fprintf(stderr, "bench: an area was refused\n");
            std::exit(1);
        }
        bench_area_add(vma->start, vma->end);
    }
    vorel::mmap_write_unlock(mm);
}

// A scattered walk over the span, gaps included: a multiplier prime to the page count.
unsigned long scatter(uint64_t i) { return BASE + ((i * 2654435761ull) % (SPAN / 4096)) * 4096 + (i & 0xff0); }

} // namespace

BENCH(find_vma_1000_areas)
{
    fill();
    vorel::mmap_read_lock(mm);
    bench::compare(
        "find_vma, 1000 areas",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++)
                bench::keep(vorel::find_vma(mm, scatter(i)));
        },
        "std::map upper_bound, 1000 areas",
        [](uint64_t n) {
            for (uint64_t i = 0; i < n; i++)
                bench::keep(bench_area_end_above(scatter(i)));
        });
    vorel::mmap_read_unlock(mm);
}

namespace {

// The area covering [start, end) gets the flags, as mprotect changes them.
void change_flags(unsigned long start, unsigned long end, unsigned long flags)
{
    vorel::vm_area_struct *prev = nullptr;
    vorel::vm_area_struct *vma = vorel::find_vma_prev(mm, start, &prev);
    if (vma->start < start)
        prev = vma;
    VMA_ITERATOR(vmi, mm, start);
    vorel::vm_area_struct *r = vorel::vma_modify_flags(&vmi, prev, vma, start, end, &flags);
    if (vorel::IS_ERR(r)) {
        std::fprintf(stderr, "bench: a change was refused\n");
        std::exit(1);
    }
    r->flags = flags;
}

} // namespace

BENCH(split_and_merge_in_1000_areas)
{
    fill();
    // The second page of the middle area changes and changes back: one split, one merge.
    unsigned long mid = BASE + AREAS / 2 * STRIDE + 4096;
    constexpr unsigned long RO = vorel::VM_READ | vorel::VM_MAYREAD;
    vorel::mmap_write_lock(mm);
    // Each change frees tree nodes after a grace period, and this loop passes no quiescent
    // state of its own: every 1024 pairs it waits for those frees (a few per cent of the
    // figure), or the nodes waiting would run the memory out.
    bench::report("split and re-merge in the middle of 1000 areas (per pair)", bench::measure([&](uint64_t n) {
                      for (uint64_t i = 0; i < n; i++) {
                          change_flags(mid, mid + 4096, RO | vorel::VM_WRITE | vorel::VM_MAYWRITE);
                          change_flags(mid, mid + 4096, RO);
                          if (i % 1024 == 1023) {
                              vorel::mmap_write_unlock(mm);
                              vorel::rcu_barrier();
                              vorel::mmap_write_lock(mm);
                          }
                      }
                  }));
    vorel::mmap_write_unlock(mm);
}

BENCH(anon_vma_fork_100_areas)
{
    fill();
    constexpr unsigned N = 100;
    static vorel::vm_area_struct *parents[N];
    vorel::mmap_write_lock(mm);
    for (unsigned i = 0; i < N; i++) {
        parents[i] = vorel::find_vma(mm, BASE + i * STRIDE);
        if (vorel::anon_vma_prepare(parents[i])) {
            std::fprintf(stderr, "bench: no anon_vma\n");
            std::exit(1);
        }
    }
    // Each iteration forks every area once and lets the child go again.
    bench::report("anon_vma_fork of 100 areas and the children's unlink (per 100)", bench::measure([&](uint64_t n) {
                      for (uint64_t it = 0; it < n; it++)
                          for (unsigned i = 0; i < N; i++) {
                              vorel::vm_area_struct *child = vorel::vm_area_dup(parents[i]);
                              if (!child || vorel::anon_vma_fork(child, parents[i])) {
                                  std::fprintf(stderr, "bench: fork failed\n");
                                  std::exit(1);
                              }
                              vorel::unlink_anon_vmas(child);
                              vorel::vm_area_free(child);
                          }
                  }));
    vorel::mmap_write_unlock(mm);
}
