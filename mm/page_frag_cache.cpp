// The page fragment cache.  A new block's count is raised by 32768 at once and the cache keeps
// the matching bias in refs_left, so handing out a piece only lowers refs_left; when the block
// is used up the cache gives back what it did not hand out, and the block is reused in place
// if every piece came back meanwhile.
#include <asm/layout.h>
#include <vorel/mm_types.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/page_frag_cache.h>

#include "slab_deps.h"

namespace vorel {

constexpr int PAGE_FRAG_CACHE_BIAS = int(PAGE_FRAG_CACHE_MAX_SIZE) + 1;

static void *block_address(u32 word) { return reinterpret_cast<void *>(uintptr_t(word & ~(PAGE_SIZE - 1))); }
static unsigned int block_order(u32 word) { return word & PAGE_FRAG_CACHE_ORDER_MASK; }
static unsigned int block_size(u32 word) { return unsigned(PAGE_SIZE) << block_order(word); }
static page *block_page(u32 word) { return virt_to_page(block_address(word)); }

static u32 encode_block(page *pg, unsigned int order)
{
    return u32(uintptr_t(page_address(pg))) | order | (page_is_pfmemalloc(pg) ? PAGE_FRAG_CACHE_PFMEMALLOC_BIT : 0);
}

// A new block for the cache: order 3 if it comes easily, else one page.
static page *__page_frag_cache_refill(page_frag_cache *nc, gfp_t gfp)
{
    gfp_t big = (gfp & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC;
    unsigned int order = PAGE_FRAG_CACHE_MAX_ORDER;
    page *pg = alloc_pages(big, order);
    if (!pg) {
        order = 0;
        pg = alloc_pages(gfp, 0);
    }
    nc->block_word = pg ? encode_block(pg, order) : 0;
    return pg;
}

void *__page_frag_alloc_align(page_frag_cache *nc, unsigned int size, gfp_t gfp, unsigned int align_mask)
{
    if (!nc->block_word) {
    refill:
        page *pg = __page_frag_cache_refill(nc, gfp);
        if (!pg)
            return nullptr;
        atomic_add(PAGE_FRAG_CACHE_BIAS - 1, &pg->_refcount);
        nc->offset = 0;
        nc->refs_left = PAGE_FRAG_CACHE_BIAS;
    }

    unsigned int offset = (unsigned(nc->offset) + ~align_mask) & align_mask;
    if (offset + size > block_size(nc->block_word)) {
        if (size > PAGE_SIZE)
            return nullptr; // only a fresh order-3 block could hold it: the cache keeps its block
        page *pg = block_page(nc->block_word);
        if (!atomic_sub_and_test(nc->refs_left, &pg->_refcount)) {
            nc->block_word = 0; // the pieces still out keep the block
            goto refill;
        }
        if (nc->block_word & PAGE_FRAG_CACHE_PFMEMALLOC_BIT) {
            // A reserve block is not kept for ordinary use.
            free_frozen_pages(pg, block_order(nc->block_word));
            nc->block_word = 0;
            goto refill;
        }
        // Every piece is back: start over at the beginning of the same block.
        set_page_count(pg, PAGE_FRAG_CACHE_BIAS);
        nc->refs_left = PAGE_FRAG_CACHE_BIAS;
        offset = 0;
    }
    nc->refs_left--;
    nc->offset = u16(offset + size);
    return static_cast<char *>(block_address(nc->block_word)) + offset;
}

void __page_frag_cache_drain(page *pg, unsigned int count)
{
    if (atomic_sub_and_test(int(count), &pg->_refcount))
        free_frozen_pages(pg, compound_order(pg));
}

void page_frag_cache_drain(page_frag_cache *nc)
{
    if (!nc->block_word)
        return;
    __page_frag_cache_drain(block_page(nc->block_word), nc->refs_left);
    nc->block_word = 0;
}

void page_frag_free(void *addr)
{
    page *pg = compound_head(virt_to_page(addr));
    if (put_page_testzero(pg))
        free_frozen_pages(pg, compound_order(pg));
}

void setup_initial_init_mm(void *start_code, void *end_code, void *end_data, void *brk)
{
    init_mm.start_code = reinterpret_cast<unsigned long>(start_code);
    init_mm.end_code = reinterpret_cast<unsigned long>(end_code);
    init_mm.end_data = reinterpret_cast<unsigned long>(end_data);
    init_mm.brk = reinterpret_cast<unsigned long>(brk);
}

} // namespace vorel
