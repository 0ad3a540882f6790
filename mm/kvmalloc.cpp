// kvmalloc: physically contiguous memory when it comes easily, else virtually contiguous memory
// from vmalloc; kvfree and kvrealloc handle either kind.
#include <vorel/bug.h>
#include <vorel/kernel.h>
#include <vorel/string.h>

#include "slab.h"

namespace vorel {

// The flags of the contiguous first attempt: a large request must not work hard or warn, since
// vmalloc can still serve it.
static gfp_t kmalloc_gfp_adjust(gfp_t flags, size_t size)
{
    if (size <= SLAB_PAGE_SIZE)
        return flags;
    flags |= __GFP_NOWARN;
    if (!(flags & __GFP_RETRY_MAYFAIL))
        flags &= ~__GFP_DIRECT_RECLAIM;
    flags &= ~__GFP_NOFAIL;
    return flags;
}

void *__kvmalloc_node_noprof(size_t size, unsigned long align, gfp_t gfp, int node)
{
    if (!size)
        return ZERO_SIZE_PTR;
    void *p = __kmalloc_node_noprof(size, kmalloc_gfp_adjust(gfp, size), node);
    if (p)
        return p;
    if (size <= SLAB_PAGE_SIZE)
        return nullptr;
    if (size > 0x7fffffffu) {
        if (!(gfp & __GFP_NOWARN))
            WARN_ON_ONCE(true);
        return nullptr;
    }
    unsigned long vm_flags = (gfp & __GFP_DIRECT_RECLAIM) ? VM_ALLOW_HUGE_VMAP : 0;
    return __vmalloc_node_range_noprof(size, align, vmalloc_range_start(), vmalloc_range_end(), gfp,
                                       PAGE_KERNEL_PROT, vm_flags, node, __builtin_return_address(0));
}

void *kvrealloc_node_align_noprof(const void *p, size_t new_size, unsigned long align, gfp_t gfp, int node)
{
    if (is_vmalloc_addr(p))
        return vrealloc_node_align_noprof(p, new_size, align, gfp, node);
    void *n = krealloc_node_align_noprof(p, new_size, align, kmalloc_gfp_adjust(gfp, new_size), node);
    if (n)
        return n;
    n = __kvmalloc_node_noprof(new_size, align, gfp, node);
    if (n && !ZERO_OR_NULL_PTR(p)) {
        memcpy(n, p, min(new_size, ksize(p)));
        kfree(p);
    }
    return n;
}

void kvfree(const void *p)
{
    if (is_vmalloc_addr(p))
        vfree(p);
    else
        kfree(p);
}

void kvfree_atomic(const void *p)
{
    if (is_vmalloc_addr(p))
        vfree_atomic(p);
    else
        kfree(p);
}

void kvfree_sensitive(const void *p, size_t len)
{
    if (ZERO_OR_NULL_PTR(p))
        return;
    memset(const_cast<void *>(p), 0, len);
    barrier();
    kvfree(p);
}

} // namespace vorel
