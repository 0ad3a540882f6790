// DMA block pools.  A pool grows by whole coherent allocations of its device, each carved into
// blocks in address order (skipping to the next boundary where a block would cross it), and
// never shrinks until destroyed.  A free block holds the next free block and its own bus
// address.  A device's pools are listed in its "pools" attribute, made with its first pool and
// removed with its last.
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/device.h>
#include <vorel/dma-mapping.h>
#include <vorel/dmapool.h>
#include <vorel/kernel.h>
#include <vorel/mutex.h>
#include <vorel/pfn.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

namespace vorel {

// Hands out small fixed-size DMA blocks from larger coherent allocations. The free list is
// threaded through the idle blocks themselves, so this header is valid only while a block is free
// and is overwritten once a caller owns it. Allocation pops the head of that list, and an empty
// list makes the pool add another coherent allocation and carve it up. Each pool's spinlock guards
// its free list and counters, while two mutexes order the per-device pool list and its sysfs
// attribute. The managed variants tie a pool's lifetime to its device through devres.
struct dma_block {
    dma_block *next_block;
    dma_addr_t dma;
};

namespace {

// Bookkeeping for one coherent allocation, kept in ordinary kernel memory. It holds the CPU and
// bus addresses that dma_free_coherent needs when the pool is destroyed.
struct dma_page {
    list_head page_list;
    void *vaddr;
    dma_addr_t dma;
};

// Creation and destruction take the registration mutex, then the list mutex; the attribute's
// show takes only the list mutex.
DEFINE_MUTEX(pools_reg_lock);
DEFINE_MUTEX(pools_lock);

ssize_t pools_show(device *dev, device_attribute *, char *buf)
{
    int size = sysfs_emit(buf, "poolinfo - 0.1\n");
    // Destruction unlinks a pool under this mutex before freeing it, so the pools walked here stay
    // valid. The counters are read without the pool's spinlock and are only a momentary picture.
    mutex_lock(&pools_lock);
    for (dma_pool *pool : list_entries(&dev->dma_pools, &dma_pool::pools))
        size += sysfs_emit_at(buf, size, "%-16s %4zu %4zu %4u %2zu\n", pool->name, size_t(pool->nr_active),
                              size_t(pool->nr_blocks), pool->size, size_t(pool->nr_pages));
    mutex_unlock(&pools_lock);
    return size;
}

DEVICE_ATTR_RO(pools);

// The caller holds pool->lock. An empty list gives null and leaves nr_active unchanged.
dma_block *pool_block_pop(dma_pool *pool)
{
    dma_block *block = pool->next_block;
    if (block) {
        pool->next_block = block->next_block;
        pool->nr_active++;
    }
    return block;
}

// The caller holds pool->lock. The new blocks are chained in address order and put in front of
// whatever is already free.
void pool_initialise_page(dma_pool *pool, dma_page *page)
{
    unsigned offset = 0, next_boundary = pool->boundary;
    dma_block *first = nullptr, *last = nullptr;
    while (offset + pool->size <= pool->allocation) {
        // A block may end exactly on a boundary but not pass it. With size 96 and boundary 256,
        // blocks start at 0 and 96; the next would span 192 to 288, so the offset jumps to 256 and
        // the limit becomes 512.
        if (offset + pool->size > next_boundary) {
            offset = next_boundary;
            next_boundary += pool->boundary;
            continue;
        }
        auto *block = reinterpret_cast<dma_block *>(static_cast<char *>(page->vaddr) + offset);
        block->dma = page->dma + offset;
        block->next_block = nullptr;
        if (last)
            last->next_block = block;
        else
            first = block;
        last = block;
        offset += pool->size;
        pool->nr_blocks++;
    }
    // last cannot be null: creation ensures that size exceeds neither the boundary nor the
    // allocation, so at least the block at offset 0 is made.
    last->next_block = pool->next_block;
    pool->next_block = first;
    list_add(&page->page_list, &pool->page_list);
    pool->nr_pages++;
}

// Runs without the pool lock and does not touch the pool's lists or counters. If either allocation
// fails, nothing is left behind and the result is null.
dma_page *pool_alloc_page(dma_pool *pool, gfp_t flags)
{
    auto *page = static_cast<dma_page *>(__kmalloc_node_noprof(sizeof(dma_page), flags, pool->node));
    if (!page)
        return nullptr;
    page->vaddr = dma_alloc_attrs(pool->dev, pool->allocation, &page->dma, flags,
                                  (flags & __GFP_NOWARN) ? DMAF_NO_WARN : 0);
    if (!page->vaddr) {
        kfree(page);
        return nullptr;
    }
    return page;
}

} // namespace

dma_pool *dma_pool_create_node(const char *name, device *dev, size_t size, size_t align, size_t boundary, int node)
{
    if (!dev)
        return nullptr;
    // Any smaller alignment, zero included, becomes 32. Since the size is later rounded up to the
    // alignment, every block also has room for the free-list header.
    if (align < 32)
        align = 32;
    else if (!is_power_of_2(align))
        return nullptr;
    // The signed view rejects zero as well as sizes in the upper half of the size_t range.
    if (ssize_t(size) <= 0)
        return nullptr;
    // Rounding to the alignment keeps consecutive blocks aligned relative to the allocation's
    // start: size 100 with align 64 becomes 128.
    size = ALIGN(max(size, size_t(8)), align);
    size_t allocation = max(size, size_t(PAGE_SIZE));
    if (!boundary)
        boundary = allocation;
    else if (boundary < size || !is_power_of_2(boundary))
        return nullptr;
    // A boundary beyond the allocation has no effect inside it, so it is capped. Zero was already
    // turned into the allocation size, meaning no boundary within it.
    boundary = min(boundary, allocation);

    // Zeroed memory gives an empty free list and zero counters; the first dma_pool_alloc makes the
    // first coherent allocation.
    auto *pool = static_cast<dma_pool *>(__kmalloc_node_noprof(sizeof(dma_pool), GFP_KERNEL | __GFP_ZERO, node));
    if (!pool)
        return nullptr;
    strscpy(pool->name, name, sizeof(pool->name));
    pool->dev = dev;
    INIT_LIST_HEAD(&pool->page_list);
    spin_lock_init(&pool->lock);
    pool->size = u32(size);
    pool->boundary = u32(boundary);
    pool->allocation = u32(allocation);
    pool->node = node;
    INIT_LIST_HEAD(&pool->pools);

    // Held across both the emptiness test and the attribute's creation, so no other pool can join
    // or leave the device between them.
    mutex_lock(&pools_reg_lock);
    mutex_lock(&pools_lock);
    bool empty = list_empty(&dev->dma_pools);
    list_add(&pool->pools, &dev->dma_pools);
    mutex_unlock(&pools_lock);
    // The list mutex is already released here, because the attribute's show takes it. If creation
    // fails, the pool is unlinked again before it is freed.
    if (empty && device_create_file(dev, &dev_attr_pools)) {
        mutex_lock(&pools_lock);
        list_del(&pool->pools);
        mutex_unlock(&pools_lock);
        mutex_unlock(&pools_reg_lock);
        kfree(pool);
        return nullptr;
    }
    mutex_unlock(&pools_reg_lock);
    return pool;
}

void dma_pool_destroy(dma_pool *pool)
{
    if (!pool)
        return;
    mutex_lock(&pools_reg_lock);
    mutex_lock(&pools_lock);
    list_del(&pool->pools);
    bool empty = list_empty(&pool->dev->dma_pools);
    // Dropped before the attribute is removed: removal waits for a running show, which may itself
    // be waiting for this mutex.
    mutex_unlock(&pools_lock);
    if (empty)
        device_remove_file(pool->dev, &dev_attr_pools);
    mutex_unlock(&pools_reg_lock);

    // Blocks still in use keep every coherent allocation of the pool.
    bool busy = pool->nr_active != 0;
    if (busy)
        dev_err(pool->dev, "%s %s busy\n", "dma_pool_destroy", pool->name);
    // The safe iterator is needed because each record is freed inside the loop. The records and
    // the pool go even when busy, so outstanding blocks must not be returned afterwards.
    for (dma_page *page : list_entries_safe(&pool->page_list, &dma_page::page_list)) {
        if (!busy)
            dma_free_coherent(pool->dev, pool->allocation, page->vaddr, page->dma);
        list_del(&page->page_list);
        kfree(page);
    }
    kfree(pool);
}

void *dma_pool_alloc(dma_pool *pool, gfp_t flags, dma_addr_t *handle)
{
    unsigned long irqflags;
    // Interrupts are disabled while the lock is held, so an interrupt handler using the same pool
    // cannot deadlock on this processor.
    spin_lock_irqsave(&pool->lock, irqflags);
    dma_block *block = pool_block_pop(pool);
    spin_unlock_irqrestore(&pool->lock, irqflags);
    if (!block) {
        // The coherent allocation is made outside the lock.
        dma_page *page = pool_alloc_page(pool, flags & ~__GFP_ZERO);
        if (!page)
            return nullptr;
        // Adding the blocks and taking one happen under a single hold of the lock, so other
        // callers cannot drain the new blocks first and this pop succeeds. Callers that found the
        // list empty together each add an allocation.
        spin_lock_irqsave(&pool->lock, irqflags);
        pool_initialise_page(pool, page);
        block = pool_block_pop(pool);
        spin_unlock_irqrestore(&pool->lock, irqflags);
    }
    *handle = block->dma;
    // Must follow the read of block->dma, since zeroing wipes the header. Without __GFP_ZERO the
    // caller gets a block with old contents, header included.
    if (flags & __GFP_ZERO)
        dma_zero_uncached(block, pool->size); // coherent memory may be mapped uncached
    return block;
}

void dma_pool_free(dma_pool *pool, void *vaddr, dma_addr_t dma)
{
    auto *block = static_cast<dma_block *>(vaddr);
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    // The bus address is stored again because the block's user may have overwritten it. The block
    // goes to the head of the list and is the next one handed out.
    block->dma = dma;
    block->next_block = pool->next_block;
    pool->next_block = block;
    pool->nr_active--;
    spin_unlock_irqrestore(&pool->lock, flags);
}

namespace {

void dmam_pool_release(device *, void *res) { dma_pool_destroy(*static_cast<dma_pool **>(res)); }

// The devres data is a single pointer to the pool, so it is dereferenced before being compared.
int dmam_pool_match(device *, void *res, void *match_data) { return *static_cast<dma_pool **>(res) == match_data; }

} // namespace

dma_pool *dmam_pool_create(const char *name, device *dev, size_t size, size_t align, size_t boundary)
{
    // The devres record is allocated before the pool, so once the pool exists registering it
    // cannot fail. If pool creation fails, devres_free drops the record without running the
    // release function.
    auto **ptr = static_cast<dma_pool **>(__devres_alloc_node(dmam_pool_release, sizeof(dma_pool *), GFP_KERNEL, -1,
                                                              "dmam_pool_release"));
    if (!ptr)
        return nullptr;
    dma_pool *pool = *ptr = dma_pool_create(name, dev, size, align, boundary);
    if (pool)
        devres_add(dev, ptr);
    else
        devres_free(ptr);
    return pool;
}

void dmam_pool_destroy(dma_pool *pool)
{
    device *dev = pool->dev;
    // devres_release finds the record by pool pointer and runs dmam_pool_release, which destroys
    // the pool. The warning fires when the device has no such record.
    WARN_ON(devres_release(dev, dmam_pool_release, dmam_pool_match, pool));
}

} // namespace vorel
