// Allocation fault points of the page and slab allocators, steered by tests (the console's
// version, arch/powerpc/include/asm/alloc_fault.h, is empty).
#pragma once

#include <vorel/types.h>

namespace vorel {

struct vm_area_struct;

struct hosted_alloc_fault_control {
    bool fail_pages;          // every page allocation fails
    int fail_pages_after;     // when positive: counted down per page allocation, 0 fails that one and all later
    unsigned pages_max_order; // when non-zero: blocks above this order fail
    bool fail_kmalloc;        // every kmalloc-family allocation fails
    int fail_kmalloc_after;   // when positive: counted down per kmalloc, only the one reaching 0 fails
    long live_kmalloc;        // kmalloc blocks handed out and not yet freed
    int fail_slab_after;      // when positive: counted down per slab-cache allocation (objects and
                              // sheaf fills), only the one reaching 0 fails
    u32 fail_slab_gfp;        // when non-zero: every slab-cache allocation whose flags hold all
                              // these bits fails
    const void *count_caches[8]; // caches whose objects handed out and not yet freed are counted
    long cache_live[8];
    // When set: told of every object freed to one of the counted caches (in free order).
    void (*counted_free)(const void *cache, const void *obj);
    // Called by anon_vma preparation between its allocations and its locks.
    void (*anon_vma_prepare_window)(vm_area_struct *vma);
};
extern hosted_alloc_fault_control hosted_alloc_faults;

bool hosted_fail_page_alloc(u32 gfp, unsigned order);
bool hosted_fail_kmalloc(u32 gfp);
bool hosted_fail_slab(u32 gfp);
void hosted_slab_event(const void *cache, const void *obj, int delta);

// The fault points test in line whether any failure is armed, so that the allocators' fast paths
// make no call while none is.
inline bool arch_fail_page_alloc(u32 gfp, unsigned order)
{
    const hosted_alloc_fault_control &f = hosted_alloc_faults;
    return (f.fail_pages || f.pages_max_order || f.fail_pages_after > 0) && hosted_fail_page_alloc(gfp, order);
}
inline bool arch_fail_kmalloc(u32 gfp)
{
    const hosted_alloc_fault_control &f = hosted_alloc_faults;
    return (f.fail_kmalloc || f.fail_kmalloc_after > 0) && hosted_fail_kmalloc(gfp);
}
inline bool arch_fail_slab(u32 gfp)
{
    const hosted_alloc_fault_control &f = hosted_alloc_faults;
    return (f.fail_slab_after > 0 || f.fail_slab_gfp) && hosted_fail_slab(gfp);
}
// An object of a cache given out (+1) or freed (-1).
inline void arch_slab_event(const void *cache, const void *obj, int delta)
{
    if (obj && hosted_alloc_faults.count_caches[0])
        hosted_slab_event(cache, obj, delta);
}
inline void arch_anon_vma_prepare_window(vm_area_struct *vma)
{
    if (hosted_alloc_faults.anon_vma_prepare_window)
        hosted_alloc_faults.anon_vma_prepare_window(vma);
}
// A kmalloc block given out (+1) or freed (-1).
inline void arch_kmalloc_event(const void *p, int delta)
{
    if (p)
        hosted_alloc_faults.live_kmalloc += delta;
}

} // namespace vorel
