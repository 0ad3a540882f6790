// Special-memory pools: pieces of address ranges the page allocator does not manage (device
// SRAM, reserved or remapped memory).  A pool is a list of chunks, each a contiguous range with
// a bitmap of 2^min_alloc_order-byte units.  Allocation and freeing take no lock: bits change by
// compare-and-swap and the chunk list is read under RCU; only adding a chunk locks.  Placement
// is a pluggable function.
#pragma once

#include <vorel/atomic.h>
#include <vorel/list.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>

namespace vorel {

struct gen_pool;
struct device;
struct device_node;

// A placement function: the first bit of a free run of nr bits in map[0..size) found from
// start, or size when there is none.
using genpool_algo_t = unsigned long (*)(unsigned long *map, unsigned long size, unsigned long start, unsigned nr,
                                         void *data, gen_pool *pool, unsigned long start_addr);

struct gen_pool {
    spinlock_t lock;
    list_head chunks; // newest first
    int min_alloc_order;
    genpool_algo_t algo;
    void *data;
    const char *name;
};

struct gen_pool_chunk {
    list_head next_chunk;
    atomic_t avail;
    phys_addr_t phys_addr;
    void *owner;
    unsigned long start_addr;
    unsigned long end_addr; // inclusive
    unsigned long bits[];
};

struct genpool_data_align {
    int align; // bytes
};
struct genpool_data_fixed {
    unsigned long offset; // bytes from the chunk's start
};

gen_pool *gen_pool_create(int min_alloc_order, int nid);
int gen_pool_add_owner(gen_pool *pool, unsigned long addr, phys_addr_t phys, size_t size, int nid, void *owner);
inline int gen_pool_add_virt(gen_pool *pool, unsigned long addr, phys_addr_t phys, size_t size, int nid)
{
    return gen_pool_add_owner(pool, addr, phys, size, nid, nullptr);
}
inline int gen_pool_add(gen_pool *pool, unsigned long addr, size_t size, int nid)
{
    return gen_pool_add_virt(pool, addr, phys_addr_t(-1), size, nid);
}
// A pool owned by dev, destroyed when dev's managed resources are released; an error pointer
// (-EINVAL when dev already has a pool of that name, -ENOMEM) on failure.
gen_pool *devm_gen_pool_create(device *dev, int min_alloc_order, int nid, const char *name);
// dev's managed pool of that name (a NULL name finds the unnamed pool), or NULL.
gen_pool *gen_pool_get(device *dev, const char *name);
// The pool referenced by the phandle at index in np's property propname, or NULL.
gen_pool *of_gen_pool_get(device_node *np, const char *propname, int index);
phys_addr_t gen_pool_virt_to_phys(gen_pool *pool, unsigned long addr);
void gen_pool_destroy(gen_pool *pool);

unsigned long gen_pool_alloc_algo_owner(gen_pool *pool, size_t size, genpool_algo_t algo, void *data, void **owner);
inline unsigned long gen_pool_alloc_owner(gen_pool *pool, size_t size, void **owner)
{
    return gen_pool_alloc_algo_owner(pool, size, pool->algo, pool->data, owner);
}
inline unsigned long gen_pool_alloc_algo(gen_pool *pool, size_t size, genpool_algo_t algo, void *data)
{
    return gen_pool_alloc_algo_owner(pool, size, algo, data, nullptr);
}
inline unsigned long gen_pool_alloc(gen_pool *pool, size_t size) { return gen_pool_alloc_algo(pool, size, pool->algo, pool->data); }
void gen_pool_free_owner(gen_pool *pool, unsigned long addr, size_t size, void **owner);
inline void gen_pool_free(gen_pool *pool, unsigned long addr, size_t size) { gen_pool_free_owner(pool, addr, size, nullptr); }

void *gen_pool_dma_alloc(gen_pool *pool, size_t size, dma_addr_t *dma);
void *gen_pool_dma_alloc_algo(gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo, void *data);
void *gen_pool_dma_alloc_align(gen_pool *pool, size_t size, dma_addr_t *dma, int align);
void *gen_pool_dma_zalloc(gen_pool *pool, size_t size, dma_addr_t *dma);
void *gen_pool_dma_zalloc_algo(gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo, void *data);
void *gen_pool_dma_zalloc_align(gen_pool *pool, size_t size, dma_addr_t *dma, int align);

void gen_pool_for_each_chunk(gen_pool *pool, void (*func)(gen_pool *pool, gen_pool_chunk *chunk, void *data),
                             void *data);
bool gen_pool_has_addr(gen_pool *pool, unsigned long start, size_t size);
size_t gen_pool_avail(gen_pool *pool);
size_t gen_pool_size(gen_pool *pool);
void gen_pool_set_algo(gen_pool *pool, genpool_algo_t algo, void *data);

unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned nr,
                                 void *data, gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_fixed_alloc(unsigned long *map, unsigned long size, unsigned long start, unsigned nr,
                                   void *data, gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_first_fit_align(unsigned long *map, unsigned long size, unsigned long start, unsigned nr,
                                       void *data, gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_first_fit_order_align(unsigned long *map, unsigned long size, unsigned long start,
                                             unsigned nr, void *data, gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned nr,
                                void *data, gen_pool *pool, unsigned long start_addr);

} // namespace vorel
