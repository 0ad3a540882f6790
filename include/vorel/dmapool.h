// DMA block pools (mm/dmapool.cpp): fixed-size, aligned blocks carved from coherent
// allocations of one device, so that many small coherent buffers do not each take a page.  No
// block crosses a multiple of the pool's boundary (counted from its allocation's start).
#pragma once

#include <vorel/gfp.h>
#include <vorel/list.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>

namespace vorel {

struct device;
struct dma_block;

struct dma_pool {
    list_head page_list;   // the pool's coherent allocations (dma_page records)
    spinlock_t lock;       // taken with interrupts disabled
    dma_block *next_block; // the free list
    u32 nr_blocks;         // blocks carved in all allocations
    u32 nr_active;         // blocks handed out
    u32 nr_pages;          // coherent allocations
    device *dev;
    u32 size;              // block size
    u32 allocation;        // bytes per coherent allocation
    u32 boundary;
    s32 node;
    char name[32];
    list_head pools;       // link in the device's list of pools
};

dma_pool *dma_pool_create_node(const char *name, device *dev, size_t size, size_t align, size_t boundary, int node);
inline dma_pool *dma_pool_create(const char *name, device *dev, size_t size, size_t align, size_t boundary)
{
    return dma_pool_create_node(name, dev, size, align, boundary, -1);
}
void dma_pool_destroy(dma_pool *pool);
void *dma_pool_alloc(dma_pool *pool, gfp_t flags, dma_addr_t *handle);
inline void *dma_pool_zalloc(dma_pool *pool, gfp_t flags, dma_addr_t *handle)
{
    return dma_pool_alloc(pool, flags | __GFP_ZERO, handle);
}
void dma_pool_free(dma_pool *pool, void *vaddr, dma_addr_t dma);

// Device-managed pools, destroyed when the device's resources are released.
dma_pool *dmam_pool_create(const char *name, device *dev, size_t size, size_t align, size_t boundary);
void dmam_pool_destroy(dma_pool *pool);

} // namespace vorel
