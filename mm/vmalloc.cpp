// Virtually contiguous allocations.  No allocator maps pages in the vmalloc range yet, so a
// request fails and callers take their fallback (kvmalloc keeps to the slab and the page
// allocator); nothing is ever handed out from the range, so only a null pointer may be freed.
#include <vorel/bug.h>
#include <vorel/gfp.h>

#include <vorel/vmalloc.h>

namespace vorel {

bool is_vmalloc_addr(const void *addr)
{
    auto a = reinterpret_cast<unsigned long>(addr);
    return a >= vmalloc_range_start() && a < vmalloc_range_end();
}

void *__vmalloc_node_range_noprof(unsigned long, unsigned long, unsigned long, unsigned long, gfp_t, u32,
                                  unsigned long, int, const void *)
{
    return nullptr;
}

void *vrealloc_node_align_noprof(const void *p, size_t, unsigned long, gfp_t, int)
{
    WARN_ON_ONCE(p != nullptr);
    return nullptr;
}

void *vmalloc_huge(unsigned long, gfp_t) { return nullptr; }

void vfree(const void *addr) { WARN_ON_ONCE(addr != nullptr); }

void vfree_atomic(const void *addr) { WARN_ON_ONCE(addr != nullptr); }

} // namespace vorel
