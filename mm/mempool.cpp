// Memory pools (see mempool.h).  The reserve is a stack of element pointers under the pool's
// lock, taken with interrupts disabled so that interrupt handlers may use a pool with
// non-sleeping flags.  The callbacks, and the sleep of an allocation waiting for a free, are
// always outside the lock.
#include <vorel/mempool.h>

#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/mmzone.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// The longest element array a pool may have.
constexpr int MEMPOOL_MAX_ELEMENTS = 0x3fffffff;
// An allocation that waits for a free sleeps at most this long per round (5 s).
constexpr long MEMPOOL_WAIT_TICKS = 5 * long(HZ);
// What every pool allocation adds to the caller's flags: no emergency reserves, no retry, no
// warning (the reserve is the fallback).
constexpr gfp_t MEMPOOL_GFP_ADDED = __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;

int mempool_slots(const mempool *pool) { return pool->min_nr > 0 ? pool->min_nr : 1; }

void add_element(mempool *pool, void *element)
{
    BUG_ON(pool->min_nr != 0 && pool->curr_nr >= pool->min_nr);
    pool->elements[pool->curr_nr++] = element;
}

void *remove_element(mempool *pool)
{
    BUG_ON(pool->curr_nr <= 0);
    return pool->elements[--pool->curr_nr];
}

// Fills the empty slots of elements[0..count) from the reserve when it holds enough for all
// still needed; otherwise, when gfp allows direct reclaim, waits up to 5 s for a free.  Returns
// the new number of filled slots (unchanged when nothing was taken).
unsigned mempool_take_reserved(mempool *pool, void **elements, unsigned count, unsigned allocated, gfp_t gfp)
{
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    if (unsigned(pool->curr_nr) >= count - allocated) {
        for (unsigned i = 0; i < count; i++)
            if (!elements[i]) {
                elements[i] = remove_element(pool);
                allocated++;
            }
        spin_unlock_irqrestore(&pool->lock, flags);
        return allocated;
    }
    if (!gfpflags_allow_blocking(gfp)) {
        spin_unlock_irqrestore(&pool->lock, flags);
        return allocated;
    }
    wait_queue_entry wait;
    init_wait_entry(&wait, 0);
    prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
    spin_unlock_irqrestore(&pool->lock, flags);
    io_schedule_timeout(MEMPOOL_WAIT_TICKS);
    finish_wait(&pool->wait, &wait);
    return allocated;
}

} // namespace

void mempool_exit(mempool *pool)
{
    while (pool->curr_nr > 0)
        pool->free(remove_element(pool), pool->pool_data);
    kfree(pool->elements);
    pool->elements = nullptr;
}

void mempool_destroy(mempool *pool)
{
    if (!pool)
        return;
    mempool_exit(pool);
    kfree(pool);
}

int mempool_init_node(mempool *pool, int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void *pool_data,
                      gfp_t gfp_mask, int node_id)
{
    spin_lock_init(&pool->lock);
    pool->min_nr = min_nr;
    pool->curr_nr = 0;
    pool->pool_data = pool_data;
    pool->alloc = alloc_fn;
    pool->free = free_fn;
    init_waitqueue_head(&pool->wait);
    pool->elements = nullptr;
    int n = mempool_slots(pool);
    if (n > MEMPOOL_MAX_ELEMENTS)
        return -ENOMEM;
    pool->elements = static_cast<void **>(__kmalloc_node_noprof(size_t(n) * sizeof(void *), gfp_mask, node_id));
    if (!pool->elements)
        return -ENOMEM;
    // A pool without a reserve still starts with one element.
    while (pool->curr_nr < n) {
        void *element = pool->alloc(gfp_mask, pool->pool_data);
        if (!element) {
            mempool_exit(pool);
            return -ENOMEM;
        }
        add_element(pool, element);
    }
    return 0;
}

int mempool_init_noprof(mempool *pool, int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn,
                        void *pool_data)
{
    return mempool_init_node(pool, min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, -1);
}

mempool *mempool_create_node_noprof(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void *pool_data,
                                    gfp_t gfp_mask, int node_id)
{
    auto *pool = static_cast<mempool *>(__kmalloc_node_noprof(sizeof(mempool), gfp_mask | __GFP_ZERO, node_id));
    if (!pool)
        return nullptr;
    if (mempool_init_node(pool, min_nr, alloc_fn, free_fn, pool_data, gfp_mask, node_id)) {
        kfree(pool);
        return nullptr;
    }
    return pool;
}

int mempool_resize(mempool *pool, int new_min_nr)
{
    BUG_ON(new_min_nr <= 0);
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    if (new_min_nr <= pool->min_nr) {
        while (new_min_nr < pool->curr_nr) {
            void *element = remove_element(pool);
            spin_unlock_irqrestore(&pool->lock, flags);
            pool->free(element, pool->pool_data);
            spin_lock_irqsave(&pool->lock, flags);
        }
        pool->min_nr = new_min_nr;
        spin_unlock_irqrestore(&pool->lock, flags);
        return 0;
    }
    spin_unlock_irqrestore(&pool->lock, flags);

    auto **new_elements = static_cast<void **>(kmalloc_array(size_t(new_min_nr), sizeof(void *), GFP_KERNEL));
    if (!new_elements)
        return -ENOMEM;
    spin_lock_irqsave(&pool->lock, flags);
    if (unlikely(new_min_nr <= pool->min_nr)) {
        // Raced with another resize.
        spin_unlock_irqrestore(&pool->lock, flags);
        kfree(new_elements);
        return 0;
    }
    memcpy(new_elements, pool->elements, size_t(pool->curr_nr) * sizeof(void *));
    kfree(pool->elements);
    pool->elements = new_elements;
    pool->min_nr = new_min_nr;

    while (pool->curr_nr < pool->min_nr) {
        spin_unlock_irqrestore(&pool->lock, flags);
        void *element = pool->alloc(GFP_KERNEL, pool->pool_data);
        if (!element)
            return 0; // the reserve stays short
        spin_lock_irqsave(&pool->lock, flags);
        if (pool->curr_nr < pool->min_nr) {
            add_element(pool, element);
        } else {
            spin_unlock_irqrestore(&pool->lock, flags);
            pool->free(element, pool->pool_data); // raced with a free
            return 0;
        }
    }
    spin_unlock_irqrestore(&pool->lock, flags);
    return 0;
}

void *mempool_alloc_noprof(mempool *pool, gfp_t gfp_mask)
{
    gfp_t full = gfp_mask | MEMPOOL_GFP_ADDED;
    gfp_t gfp_temp = full & ~(__GFP_DIRECT_RECLAIM | __GFP_IO);
    for (;;) {
        void *element = pool->alloc(gfp_temp, pool->pool_data);
        if (likely(element))
            return element;
        if (mempool_take_reserved(pool, &element, 1, 0, gfp_temp))
            return element;
        if (gfp_temp != full) {
            gfp_temp = full;
            continue;
        }
        if (!gfpflags_allow_blocking(gfp_mask))
            return nullptr;
        // The reserve step has waited for a free: try the allocator again.
    }
}

void *mempool_alloc_preallocated(mempool *pool)
{
    void *element = nullptr;
    mempool_take_reserved(pool, &element, 1, 0, GFP_NOWAIT);
    return element;
}

int mempool_alloc_bulk_noprof(mempool *pool, void **elements, unsigned count, unsigned allocated)
{
    gfp_t gfp = (GFP_KERNEL | MEMPOOL_GFP_ADDED) & ~(__GFP_DIRECT_RECLAIM | __GFP_IO);
    for (;;) {
        for (unsigned i = 0; i < count && allocated < count; i++) {
            if (elements[i])
                continue;
            elements[i] = pool->alloc(gfp, pool->pool_data);
            if (!elements[i])
                break;
            allocated++;
        }
        if (allocated == count)
            return 0;
        allocated = mempool_take_reserved(pool, elements, count, allocated, gfp);
        if (allocated == count)
            return 0;
        gfp = GFP_KERNEL | MEMPOOL_GFP_ADDED;
    }
}

unsigned mempool_free_bulk(mempool *pool, void **elements, unsigned count)
{
    unsigned added = 0;
    unsigned long flags;
    // Unlocked peeks: a stale answer only sends an element to the allocator or takes the lock
    // for nothing; the decision is made again under the lock.
    if (unlikely(READ_ONCE(pool->curr_nr) < pool->min_nr)) {
        spin_lock_irqsave(&pool->lock, flags);
        while (pool->curr_nr < pool->min_nr && added < count)
            add_element(pool, elements[added++]);
        spin_unlock_irqrestore(&pool->lock, flags);
    } else if (unlikely(pool->min_nr == 0 && READ_ONCE(pool->curr_nr) == 0)) {
        spin_lock_irqsave(&pool->lock, flags);
        if (pool->curr_nr == 0 && count)
            add_element(pool, elements[added++]);
        spin_unlock_irqrestore(&pool->lock, flags);
    }
    if (added && wq_has_sleeper(&pool->wait))
        wake_up(&pool->wait);
    return added;
}

void mempool_free(void *element, mempool *pool)
{
    if (unlikely(!element))
        return;
    if (!mempool_free_bulk(pool, &element, 1))
        pool->free(element, pool->pool_data);
}

void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data)
{
    return kmem_cache_alloc(static_cast<kmem_cache *>(pool_data), gfp_mask);
}
void mempool_free_slab(void *element, void *pool_data) { kmem_cache_free(static_cast<kmem_cache *>(pool_data), element); }

void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data) { return kmalloc(reinterpret_cast<size_t>(pool_data), gfp_mask); }
void mempool_kfree(void *element, void *) { kfree(element); }

void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data)
{
    return alloc_pages(gfp_mask, unsigned(reinterpret_cast<long>(pool_data)));
}
void mempool_free_pages(void *element, void *pool_data)
{
    __free_pages(static_cast<page *>(element), unsigned(reinterpret_cast<long>(pool_data)));
}

} // namespace vorel
