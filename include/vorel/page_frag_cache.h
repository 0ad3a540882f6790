// The page fragment cache: small pieces of a cached block of pages (up to 32 KiB) handed out
// without an atomic operation each; every piece holds a reference on the block, which goes
// back to the page allocator when the cache has moved on and the last piece is freed.  A cache
// has no lock: its user serialises the calls.
#pragma once

#include <vorel/gfp.h>
#include <vorel/types.h>

namespace vorel {

struct page;

// The block's address with its order in bits 0-7 and bit 8 set for a block of the emergency
// reserves; 0 when the cache has no block.
constexpr u32 PAGE_FRAG_CACHE_ORDER_MASK = 0xff;
constexpr u32 PAGE_FRAG_CACHE_PFMEMALLOC_BIT = 0x100;
constexpr unsigned int PAGE_FRAG_CACHE_MAX_ORDER = 3;
constexpr unsigned int PAGE_FRAG_CACHE_MAX_SIZE = 4096u << PAGE_FRAG_CACHE_MAX_ORDER;

struct page_frag_cache {
    u32 block_word;
    u16 offset;
    u16 refs_left;
};

inline void page_frag_cache_init(page_frag_cache *nc) { *nc = {}; }
inline bool page_frag_cache_is_pfmemalloc(const page_frag_cache *nc)
{
    return nc->block_word & PAGE_FRAG_CACHE_PFMEMALLOC_BIT;
}

// A piece of size bytes at an offset rounded up by align_mask (~(alignment - 1), or ~0u), or
// NULL.
void *__page_frag_alloc_align(page_frag_cache *nc, unsigned int size, gfp_t gfp, unsigned int align_mask);
inline void *page_frag_alloc(page_frag_cache *nc, unsigned int size, gfp_t gfp)
{
    return __page_frag_alloc_align(nc, size, gfp, ~0u);
}
inline void *page_frag_alloc_align(page_frag_cache *nc, unsigned int size, gfp_t gfp, unsigned int align)
{
    return __page_frag_alloc_align(nc, size, gfp, ~(align - 1));
}
// Drops the reference of the piece at addr.
void page_frag_free(void *addr);
// Drops count references of the block whose head is pg at once.
void __page_frag_cache_drain(page *pg, unsigned int count);
// Gives the cache's block up: the pieces handed out keep it until they are freed.
void page_frag_cache_drain(page_frag_cache *nc);

// Records the kernel image's bounds in the initial memory descriptor.
void setup_initial_init_mm(void *start_code, void *end_code, void *end_data, void *brk);

} // namespace vorel
