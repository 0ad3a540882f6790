// kmalloc: sizes up to 8 KiB from the size-class caches, larger ones as whole compound page runs
// marked as large kmalloc blocks; kfree, ksize and krealloc tell the two apart by page type.
#include <asm/alloc_fault.h>
#include <vorel/bug.h>
#include <vorel/kernel.h>
#include <vorel/printk.h>
#include <vorel/string.h>

#include "slab.h"

namespace vorel {

// The smallest order holding size; above the largest block the page allocator gives (order 10)
// the result only says "too large".
static unsigned int large_order(size_t size)
{
    // With 4 KiB pages, 8193 bytes gives order 2: 4096 and 8192 are too small, 16384 fits. An
    // oversized request ends at MAX_SLAB_ORDER + 1, which the caller must test for before
    // allocating.
    unsigned int order = 0;
    while (order <= MAX_SLAB_ORDER && (size_t(SLAB_PAGE_SIZE) << order) < size)
        order++;
    return order;
}

static bool page_is_large_kmalloc(page *p) { return page_type_is(p, PGTY_large_kmalloc); }

static void *___kmalloc_large_node(size_t size, gfp_t gfp, int node)
{
    unsigned int order = large_order(size);
    if (order > MAX_SLAB_ORDER)
        return nullptr;
    if (unlikely(gfp & GFP_SLAB_BUG_MASK))
        gfp = kmalloc_fix_flags(gfp);
    // __GFP_COMP makes the run a compound page, so that compound_head and compound_order can
    // recover its first page and its size when it is freed. A negative node means no preference
    // and becomes node 0.
    page *p = __alloc_frozen_pages_noprof(gfp | __GFP_COMP, order, node < 0 ? 0 : node, nullptr);
    if (!p)
        return nullptr;
    // Counted in bytes; free_large_kmalloc works out the same amount from the run's order and
    // subtracts it.
    __mod_node_page_state(&contig_page_data, NR_SLAB_UNRECLAIMABLE_B, long(SLAB_PAGE_SIZE << order));
    if (!page_is_large_kmalloc(p))
        page_type_set(p, PGTY_large_kmalloc);
    return page_address(p);
}

void *__kmalloc_large_noprof(size_t size, gfp_t gfp) { return ___kmalloc_large_node(size, gfp, -1); }
void *__kmalloc_large_node_noprof(size_t size, gfp_t gfp, int node) { return ___kmalloc_large_node(size, gfp, node); }

static __always_inline void *__do_kmalloc_node(size_t size, gfp_t gfp, int node)
{
    // ZERO_SIZE_PTR is not null, so a caller's failure test passes, but it must not be
    // dereferenced. kfree, ksize and krealloc recognise it.
    if (unlikely(!size))
        return ZERO_SIZE_PTR;
    if (unlikely(arch_fail_kmalloc(gfp)))
        return nullptr;
    void *p;
    if (unlikely(size > KMALLOC_MAX_CACHE_SIZE)) {
        p = ___kmalloc_large_node(size, gfp, node);
    } else {
        kmem_cache *s = kmalloc_slab_inline(size, gfp);
        if (unlikely(!s))
            return nullptr;
        p = slab_alloc_node_inline(s, gfp, node, size);
    }
    // p may be null here, when the allocator behind either branch failed.
    arch_kmalloc_event(p, 1);
    return p;
}

void *__kmalloc_noprof(size_t size, gfp_t gfp) { return __do_kmalloc_node(size, gfp, -1); }
void *kmalloc(size_t size, gfp_t gfp) { return __do_kmalloc_node(size, gfp, -1); }
void *kzalloc_noprof(size_t size, gfp_t gfp) { return __do_kmalloc_node(size, gfp | __GFP_ZERO, -1); }
void *__kmalloc_node_noprof(size_t size, gfp_t gfp, int node) { return __do_kmalloc_node(size, gfp, node); }
void *__kmalloc_node_track_caller_noprof(size_t size, gfp_t gfp, int node, unsigned long)
{
    return __do_kmalloc_node(size, gfp, node);
}
void *__kmalloc_cache_noprof(kmem_cache *s, gfp_t gfp, size_t size) { return slab_alloc_node_inline(s, gfp, -1, size); }
void *__kmalloc_cache_node_noprof(kmem_cache *s, gfp_t gfp, int node, size_t size)
{
    return slab_alloc_node_inline(s, gfp, node, size);
}

static constinit bool warned_not_kmalloc = false;
static constinit bool warned_order0 = false;

void free_large_kmalloc(page *p, void *object)
{
    // Without the mark it is unknown who owns the page, so it is left alone and its memory stays
    // allocated. The warning and the page dump come once.
    if (!page_is_large_kmalloc(p)) {
        if (!warned_not_kmalloc) {
            warned_not_kmalloc = true;
            WARN_ON(true);
            dump_page(p, "Not a kmalloc allocation");
        }
        return;
    }
    unsigned int order = compound_order(p);
    if (order == 0 && !warned_order0) {
        warned_order0 = true;
        WARN(true, "object pointer: 0x%p\n", object);
    }
    __mod_node_page_state(&contig_page_data, NR_SLAB_UNRECLAIMABLE_B, -long(SLAB_PAGE_SIZE << order));
    // The mark has to go before the pages do, or their next owner would hold pages that still pass
    // for a large kmalloc block.
    page_type_clear(p);
    free_frozen_pages(p, order);
}

void kfree(const void *p)
{
    if (unlikely(ZERO_OR_NULL_PTR(p)))
        return;
    arch_kmalloc_event(p, -1);
    void *obj = const_cast<void *>(p);
    // The object may start in a later page of a multi-page slab, while the type is looked up on
    // the head page.
    page *pg = compound_head(virt_to_page(obj));
    slab *sl = page_slab(pg);
    if (unlikely(!sl)) {
        free_large_kmalloc(pg, obj);
        return;
    }
    slab_free_inline(sl->cache, sl, obj);
}

size_t ksize(const void *p)
{
    if (ZERO_OR_NULL_PTR(p))
        return 0;
    page *pg = compound_head(virt_to_page(p));
    if (page_is_large_kmalloc(pg))
        return SLAB_PAGE_SIZE << compound_order(pg);
    slab *sl = page_slab(pg);
    if (!sl) {
        WARN_ON(true);
        return SLAB_PAGE_SIZE << compound_order(pg);
    }
    kmem_cache *s = sl->cache;
    // Such a cache may keep data of its own behind inuse, so the room up to size does not belong
    // to the caller.
    if (s->flags & (SLABF_TYPESAFE_BY_RCU | SLABF_STORE_USER))
        return s->inuse;
    return s->size;
}

void kfree_sensitive(const void *p)
{
    // Using ksize instead of a length from the caller wipes the slack as well. It gives 0 for null
    // and ZERO_SIZE_PTR, which skips the memset.
    size_t n = ksize(p);
    if (n)
        {
        memset(const_cast<void *>(p), 0, n);
        // Keeps the compiler from dropping the memset as a dead store ahead of the free.
        barrier();
    }
    kfree(p);
}

void *krealloc_node_align_noprof(const void *p, size_t new_size, unsigned long align, gfp_t gfp, int node)
{
    if (unlikely(!new_size)) {
        kfree(p);
        return ZERO_SIZE_PTR;
    }
    size_t ks = 0, orig = 0;
    if (!ZERO_OR_NULL_PTR(p)) {
        page *pg = compound_head(virt_to_page(p));
        if (slab *sl = page_slab(pg)) {
            ks = orig = sl->cache->object_size;
        } else {
            ks = SLAB_PAGE_SIZE << compound_order(pg);
            WARN_ON(ks <= KMALLOC_MAX_CACHE_SIZE || p != page_address(pg));
        }
    }
    bool other_node = (gfp & __GFP_THISNODE) && node > 0;
    // The block is kept in place if it is large enough, aligned and not asked for on another node.
    // An align of 64 tests the address against mask 63; an align of 0 tests nothing.
    if (!other_node && new_size <= ks && !(uintptr_t(p) & (align ? align - 1 : 0))) {
        // Clears what lies beyond the new size: shrinking a 128-byte object to 100 clears bytes
        // 100 to 127, so a later growth in place finds zeroes there.
        if ((gfp & __GFP_ZERO) || init_on_alloc) {
            char *c = static_cast<char *>(const_cast<void *>(p));
            if (orig && orig < new_size)
                memset(c + orig, 0, new_size - orig);
            else
                memset(c + new_size, 0, ks - new_size);
        }
        return const_cast<void *>(p);
    }
    // If this fails, the old block is untouched and still belongs to the caller.
    void *ret = __kmalloc_node_track_caller_noprof(new_size, gfp, node, 0);
    if (!ret)
        return nullptr;
    if (ks) {
        memcpy(ret, p, min(new_size, orig ? orig : ks));
        if (ret != p)
            kfree(p);
    }
    return ret;
}

} // namespace vorel
