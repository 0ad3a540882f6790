// The hosted allocation fault points (see asm/alloc_fault.h).
#include <asm/alloc_fault.h>

namespace vorel {

constinit hosted_alloc_fault_control hosted_alloc_faults = {};

bool hosted_fail_page_alloc(u32, unsigned order)
{
    hosted_alloc_fault_control &f = hosted_alloc_faults;
    if (f.pages_max_order && order > f.pages_max_order)
        return true;
    // Starting from 3, two requests pass and the third latches fail_pages, so later ones fail too
    // until it is cleared; requests refused by order above are not counted.
    if (f.fail_pages_after > 0 && --f.fail_pages_after == 0)
        f.fail_pages = true;
    return f.fail_pages;
}

bool hosted_fail_kmalloc(u32)
{
    hosted_alloc_fault_control &f = hosted_alloc_faults;
    // Unlike the page countdown, this fails a single request; afterwards fail_kmalloc alone
    // decides.
    if (f.fail_kmalloc_after > 0 && --f.fail_kmalloc_after == 0)
        return true;
    return f.fail_kmalloc;
}

bool hosted_fail_slab(u32 gfp)
{
    hosted_alloc_fault_control &f = hosted_alloc_faults;
    // Every bit of the mask must be set in gfp; a failure here leaves the countdown untouched.
    if (f.fail_slab_gfp && (gfp & f.fail_slab_gfp) == f.fail_slab_gfp)
        return true;
    return f.fail_slab_after > 0 && --f.fail_slab_after == 0;
}

void hosted_slab_event(const void *cache, const void *obj, int delta)
{
    hosted_alloc_fault_control &f = hosted_alloc_faults;
    for (unsigned i = 0; i < 8; i++)
        if (f.count_caches[i] == cache) {
            // Adjusted before the callback, so counted_free sees the count already lowered.
            f.cache_live[i] += delta;
            if (delta < 0 && f.counted_free)
                f.counted_free(cache, obj);
        }
}

} // namespace vorel
