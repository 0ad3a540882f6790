// Memory pools: a reserve of preallocated elements that an allocation falls back to when the
// underlying allocator fails, so that I/O paths make progress under memory pressure.  An
// allocation that may reclaim never fails: it waits on the pool for an element to come back.
// Frees refill the reserve before anything goes back to the allocator.
#pragma once

#include <vorel/gfp.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>
#include <vorel/wait.h>

namespace vorel {

struct kmem_cache;

using mempool_alloc_t = void *(*)(gfp_t gfp_mask, void *pool_data);
using mempool_free_t = void (*)(void *element, void *pool_data);

struct mempool {
    spinlock_t lock;
    int min_nr;      // the reserve to keep
    int curr_nr;     // elements now in the reserve
    void **elements; // max(min_nr, 1) slots, used as a stack
    void *pool_data;
    mempool_alloc_t alloc;
    mempool_free_t free;
    wait_queue_head wait;
};
using mempool_t = mempool;

int mempool_init_node(mempool *pool, int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void *pool_data,
                      gfp_t gfp_mask, int node_id);
int mempool_init_noprof(mempool *pool, int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn,
                        void *pool_data);
inline int mempool_init(mempool *pool, int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void *pool_data)
{
    return mempool_init_noprof(pool, min_nr, alloc_fn, free_fn, pool_data);
}
inline bool mempool_initialized(const mempool *pool) { return pool->elements != nullptr; }
mempool *mempool_create_node_noprof(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void *pool_data,
                                    gfp_t gfp_mask, int node_id);
inline mempool *mempool_create(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void *pool_data)
{
    return mempool_create_node_noprof(min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, -1);
}
void mempool_exit(mempool *pool);
void mempool_destroy(mempool *pool);
int mempool_resize(mempool *pool, int new_min_nr);

void *mempool_alloc_noprof(mempool *pool, gfp_t gfp_mask);
inline void *mempool_alloc(mempool *pool, gfp_t gfp_mask) { return mempool_alloc_noprof(pool, gfp_mask); }
void *mempool_alloc_preallocated(mempool *pool);
int mempool_alloc_bulk_noprof(mempool *pool, void **elements, unsigned count, unsigned allocated);
void mempool_free(void *element, mempool *pool);
unsigned mempool_free_bulk(mempool *pool, void **elements, unsigned count);

// Ready-made callbacks: a slab cache, a byte size for kmalloc, a page order.
void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data);
void mempool_free_slab(void *element, void *pool_data);
void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data);
void mempool_kfree(void *element, void *pool_data);
void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data);
void mempool_free_pages(void *element, void *pool_data);

inline mempool *mempool_create_slab_pool(int min_nr, kmem_cache *cache)
{
    return mempool_create(min_nr, mempool_alloc_slab, mempool_free_slab, cache);
}
inline mempool *mempool_create_kmalloc_pool(int min_nr, size_t size)
{
    return mempool_create(min_nr, mempool_kmalloc, mempool_kfree, reinterpret_cast<void *>(size));
}
inline mempool *mempool_create_page_pool(int min_nr, int order)
{
    return mempool_create(min_nr, mempool_alloc_pages, mempool_free_pages, reinterpret_cast<void *>(long(order)));
}

} // namespace vorel
