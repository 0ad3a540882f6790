// The slab engine: slabs cut into equal slots, a node list of partial slabs, and per-CPU
// sheaves (arrays of object pointers) backed by a barn of whole sheaves.  Allocation and free
// normally pop or push a pointer on the CPU's main sheaf; the slabs are touched only when the
// sheaves cannot serve.
#include <asm/alloc_fault.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/kernel.h>
#include <vorel/percpu.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/string.h>

#include "kvfree_rcu.h"
#include "slab.h"
#include "vmscan.h"

namespace vorel {

// Cuts page blocks into slots and moves objects between three levels: the CPU's sheaf set, the
// barn and the slabs on the node's partial list. When main runs empty or full, the __pcs_replace
// functions swap in the spare, then trade with the barn, then fill or flush a sheaf against the
// slabs through refill_objects and __kmem_cache_free_bulk. The sheaf set is guarded by
// pcs_trylock, the barn and the partial list by their own locks. Objects freed under RCU gather in
// rcu_pending and rejoin this flow after a grace period. Teardown flushes sheaves, waits for RCU,
// empties the barn and then releases slabs.
constinit unsigned int slub_min_order = 0;
constinit unsigned int slub_max_order = 3;
// Zero lets calc_slab_order use its own default of 8 objects.
constinit unsigned int slub_min_objects = 0;
// Stands in as main for caches without sheaves. Its size of 0 reads as empty to an allocation and,
// against a capacity of 0, as full to a free, so both turn to the slabs. It is shared and static:
// it must not be handed to a barn or freed.
constinit slab_sheaf static_empty_sheaf = {};
constinit bool node_has_barn = false;

// ---- Slab pages ----------------------------------------------------------------------------

static page *slab_page(slab *sl) { return reinterpret_cast<page *>(sl); }

// The (free list, counts) pair changes together; interrupts are held off for the exchange.
static bool slab_update_freelist(slab *sl, void *old_free, u32 old_counts, void *new_free, u32 new_counts)
{
    // Fails, changing nothing, if either half differs from what the caller read; the caller then
    // reads both again and retries. Comparing counts as well as the pointer catches a slab whose
    // head is the same again after other objects came and went.
    unsigned long flags;
    local_irq_save(flags);
    bool ok = sl->free_head == old_free && sl->counts == old_counts;
    if (ok) {
        sl->free_head = new_free;
        sl->counts = new_counts;
    }
    local_irq_restore(flags);
    return ok;
}

static void slab_account(kmem_cache *s, unsigned int order, long sign)
{
    node_stat_item item = (s->flags & SLABF_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE_B : NR_SLAB_UNRECLAIMABLE_B;
    __mod_node_page_state(&contig_page_data, item, sign * long(SLAB_PAGE_SIZE << order));
}

// ---- Layout --------------------------------------------------------------------------------

static unsigned int order_for_bytes(unsigned long bytes)
{
    unsigned int order = 0;
    while ((unsigned long)(SLAB_PAGE_SIZE) << order < bytes)
        order++;
    return order;
}

// Picks the smallest order whose leftover is at most 1/16 of the slab, then relaxes to 1/8, 1/4
// and 1/2. With 4096-byte slab pages and the default limits, size 1500 needs 12000 bytes for 8
// objects, so it starts at order 2; 16384 leaves 1384, above 1024, but order 3 leaves 1268, below
// 2048, and is chosen.
static int calc_slab_order(unsigned int size)
{
    unsigned int min_objects = slub_min_objects ? slub_min_objects : 8;
    unsigned int max_objects = (SLAB_PAGE_SIZE << slub_max_order) / size;
    // Large objects may not fit 8 times into the largest allowed order, so the wish is lowered to
    // what fits, but not below one.
    min_objects = max(1u, min(min_objects, max_objects));
    unsigned int start = max(slub_min_order, order_for_bytes((unsigned long)min_objects * size));
    // Even the starting order would hold more slots than a slab may count, so the order is derived
    // from that limit instead.
    if ((SLAB_PAGE_SIZE << start) / size > MAX_OBJS_PER_PAGE)
        return int(order_for_bytes((unsigned long)size * MAX_OBJS_PER_PAGE)) - 1;
    for (unsigned int fraction = 16; fraction > 1; fraction /= 2) {
        for (unsigned int order = start; order <= slub_max_order; order++) {
            unsigned int bytes = SLAB_PAGE_SIZE << order;
            if (bytes % size <= bytes / fraction)
                return int(order);
        }
    }
    // No order up to slub_max_order would do. One object per slab is accepted at a higher order,
    // up to MAX_SLAB_ORDER.
    unsigned int order = order_for_bytes(size);
    return order <= MAX_SLAB_ORDER ? int(order) : -EINVAL;
}

// Packs the order above bit 16 and the object count below it: order 3 with 21 objects is 0x30015.
// The count must therefore fit in 16 bits.
static u32 oo_make(unsigned int order, unsigned int size) { return order << 16 | ((SLAB_PAGE_SIZE << order) / size); }

unsigned int calculate_sheaf_capacity(kmem_cache *s, cache_create_args *args)
{
    if (s->flags & SLAB_NO_SHEAVES)
        return 0;
    unsigned int base = s->size < 256 ? 60 : s->size < 1024 ? 26 : s->size < 4096 ? 12 : 4;
    // The base count is rounded up to fill the kmalloc block that will hold the sheaf, so space
    // that would be lost to rounding holds pointers. A caller's larger wish wins; a smaller one is
    // ignored.
    size_t bytes = kmalloc_size_roundup(sizeof(slab_sheaf) + sizeof(void *) * base);
    unsigned int capacity = unsigned((bytes - sizeof(slab_sheaf)) / sizeof(void *));
    if (args && args->sheaf_capacity > capacity)
        capacity = args->sheaf_capacity;
    return capacity;
}

static int init_cache_node(kmem_cache *s, gfp_t gfp);

int do_kmem_cache_create(kmem_cache *s, const char *name, unsigned int size, cache_create_args *args,
                         slab_flags_t flags)
{
    s->name = name;
    s->object_size = s->size = size;
    s->flags = flags;
    s->align = args->align;
    s->ctor = args->ctor;
    s->inuse = ALIGN(size, 4u);

    unsigned int slot = s->inuse;
    // The free pointer may not overlay the object when its content must outlive the free: RCU
    // readers may still look at it, a constructor's state must persist, or poison fills it. It
    // then gets 4 bytes of its own behind the object, unless the caller named a place inside for
    // it.
    bool outside = ((flags & SLABF_TYPESAFE_BY_RCU) && !args->has_free_ptr_offset) || (flags & SLABF_POISON) ||
                   (s->ctor && !args->has_free_ptr_offset) || ((flags & SLABF_RED_ZONE) && size < 4);
    if (outside) {
        s->offset = s->inuse;
        slot += 4;
    } else if (((flags & SLABF_TYPESAFE_BY_RCU) || s->ctor) && args->has_free_ptr_offset) {
        s->offset = args->free_ptr_offset;
    } else {
        // Placed near the middle, rounded down to 4 bytes: size 30 gives 15, then 12. In the
        // outside case the same object has inuse 32, offset 32 and a slot of 36 before alignment.
        s->offset = (size / 2) & ~3u;
    }
    s->size = ALIGN(slot, s->align);
    s->size_reciprocal = reciprocal_value(s->size);

    int order = calc_slab_order(s->size);
    // Nothing has been allocated yet, so this return needs no cleanup; failures further down go
    // through fail.
    if (order < 0)
        return -EINVAL;
    s->page_gfp = __GFP_COMP;
    if (flags & SLABF_CACHE_DMA)
        s->page_gfp |= __GFP_DMA;
    if (flags & SLABF_CACHE_DMA32)
        s->page_gfp |= __GFP_DMA32;
    if (flags & SLABF_RECLAIM_ACCOUNT)
        s->page_gfp |= __GFP_RECLAIMABLE;

    // A sheaf is itself a kmalloc block, so kmalloc caches get no capacity here, except the
    // reclaimable ones.
    if (!(flags & SLABF_KMALLOC) || (flags & SLABF_RECLAIM_ACCOUNT))
        s->sheaf_capacity = calculate_sheaf_capacity(s, args);

    s->order_objects = oo_make(unsigned(order), s->size);
    // The fallback is the smallest order that holds one object, used by new_slab when the
    // preferred order cannot be had.
    unsigned int fallback = order_for_bytes(s->size);
    s->fallback_order_objects = oo_make(fallback, s->size);
    if (!oo_objects(s->order_objects))
        return -EINVAL;
    // Half the base-2 logarithm of the slot size, held between 5 and 10: 256 gives 4 and so 5,
    // 4096 gives 6.
    s->min_partial = clamp(unsigned(ilog2(s->size)) / 2, 5u, 10u);

    int err = -ENOMEM;
    s->sheaf_set = static_cast<cpu_sheaf_set *>(__alloc_percpu_gfp(sizeof(cpu_sheaf_set), sizeof(void *), GFP_KERNEL));
    if (!s->sheaf_set)
        goto fail;
    err = init_cache_node(s, GFP_KERNEL);
    if (err)
        goto fail;
    // In the earliest stage kmalloc cannot be used for a barn yet; slub_cpu_setup gives one to
    // listed caches that lack it.
    if (slab_boot_stage > STAGE_DOWN && s->sheaf_capacity) {
        s->barn = static_cast<node_barn *>(kmalloc(sizeof(node_barn), GFP_KERNEL));
        if (!s->barn) {
            err = -EINVAL;
            goto fail;
        }
        barn_init(s->barn);
    }
    if (!s->sheaf_capacity) {
        s->sheaf_set->main = &static_empty_sheaf;
    } else {
        s->sheaf_set->main = alloc_empty_sheaf(s, GFP_KERNEL);
        if (!s->sheaf_set->main) {
            err = -ENOMEM;
            goto fail;
        }
    }
    return 0;
fail:
    // Release tests each pointer before freeing it, so it copes with a half-built cache, provided
    // sheaf_set, barn and node were null on entry.
    __kmem_cache_release(s);
    return err;
}

// ---- New slabs and their release -----------------------------------------------------------

static page *alloc_slab_page(gfp_t flags, int node, unsigned int order)
{
    page *p;
    // A request without any reclaim bit may come from a context that must not spin on the page
    // allocator's locks, so it takes the nolock entry.
    if (flags & __GFP_RECLAIM)
        p = __alloc_frozen_pages_noprof(flags, order, node < 0 ? 0 : node, nullptr);
    else
        p = alloc_frozen_pages_nolock_noprof(flags, node, order);
    return p;
}

static slab *new_slab(kmem_cache *s, gfp_t gfp, int node)
{
    if (unlikely(gfp & GFP_SLAB_BUG_MASK))
        gfp = kmalloc_fix_flags(gfp);
    // A constructor's state and a zeroed object exclude each other.
    WARN_ON_ONCE(s->ctor && (gfp & __GFP_ZERO));

    gfp_t flags = (gfp & allocation_flag_mask & GFP_RECLAIM_MASK_PAGES) | s->page_gfp;
    u32 oo = s->order_objects;
    // The first try at the preferred order is allowed to fail: no warning, no retries and no
    // __GFP_NOFAIL. If the order is above the fallback, it also neither reclaims nor dips into the
    // reserves. The second try uses the caller's full flags at the smaller order.
    gfp_t first = (flags | __GFP_NOWARN | __GFP_NORETRY) & ~__GFP_NOFAIL;
    if ((flags & __GFP_DIRECT_RECLAIM) && oo_order(oo) > oo_order(s->fallback_order_objects))
        first = (first | __GFP_NOMEMALLOC) & ~__GFP_RECLAIM;
    page *p = alloc_slab_page(first, node, oo_order(oo));
    if (!p) {
        oo = s->fallback_order_objects;
        p = alloc_slab_page(flags, node, oo_order(oo));
        if (!p)
            return nullptr;
    }
    slab *sl = reinterpret_cast<slab *>(p);
    // Read before any slab field is set, since the slab overlays the page descriptor that carries
    // the mark.
    bool reserve = page_is_pfmemalloc(p);
    page_type_set(p, PGTY_slab);
    if (reserve)
        sl->flags |= SLAB_PG_PFMEMALLOC;
    sl->cache = s;
    // Built from oo, not from s->order_objects, because the fallback order may have been used and
    // holds fewer objects.
    sl->counts = slab_counts(0, oo_objects(oo));
    slab_account(s, oo_order(oo), 1);

    char *start = static_cast<char *>(slab_address(sl));
    unsigned int objects = oo_objects(oo);
    for (unsigned int i = 0; i < objects; i++) {
        char *obj = start + i * s->size;
        if (s->ctor)
            s->ctor(obj);
        // Follows the constructor, which could otherwise overwrite the link. Slots are chained in
        // address order and the last one ends the chain with null.
        set_freepointer(s, obj, i + 1 < objects ? obj + s->size : nullptr);
    }
    sl->free_head = start;
    return sl;
}

static unsigned int slab_order(slab *sl) { return compound_order(slab_page(sl)); }

static void __free_slab(kmem_cache *s, slab *sl)
{
    // The order is read from the compound page and must be taken while that is intact; accounting
    // and the final free both need it.
    unsigned int order = slab_order(sl);
    sl->flags &= ~(SLAB_PG_PFMEMALLOC | SLAB_PG_ON_PARTIAL);
    page_type_clear(slab_page(sl));
    sl->cache = nullptr;
    // The list link overlays the page's list link and its mapping word: a freed page must
    // not carry a stale mapping into the page allocator.
    sl->link = {nullptr, nullptr};
    sl->free_head = nullptr;
    sl->counts = 0;
    // Pages a reclaim request freed outside the LRU lists.
    if (reclaim_state *rs = current->reclaim_state)
        rs->reclaimed += 1ul << order;
    slab_account(s, order, -1);
    free_frozen_pages(slab_page(sl), order);
}

static void rcu_free_slab(rcu_head *h)
{
    // Runs after the grace period and still reads the cache, so the kmem_cache has to outlive its
    // pending callbacks.
    slab *sl = container_of_member(h, &slab::rcu);
    __free_slab(sl->cache, sl);
}

void free_slab(kmem_cache *s, slab *sl)
{
    // Readers of such a cache may still touch a freed object, so the pages go back only after a
    // grace period. The slab must already be off the partial list.
    if (s->flags & SLABF_TYPESAFE_BY_RCU)
        call_rcu(&sl->rcu, rcu_free_slab);
    else
        __free_slab(s, sl);
}

static void add_partial(kmem_cache_node *n, slab *sl, bool tail)
{
    // The caller holds list_lock, or owns a node nobody else can see yet. Count, link and
    // SLAB_PG_ON_PARTIAL change together; __slab_free relies on the flag to know whether the slab
    // is listed.
    n->nr_partial++;
    if (tail)
        list_add_tail(&sl->link, &n->partial);
    else
        list_add(&sl->link, &n->partial);
    sl->flags |= SLAB_PG_ON_PARTIAL;
}

static void remove_partial(kmem_cache_node *n, slab *sl)
{
    list_del(&sl->link);
    sl->flags &= ~SLAB_PG_ON_PARTIAL;
    n->nr_partial--;
}

static int init_cache_node(kmem_cache *s, gfp_t gfp)
{
    kmem_cache_node *n;
    // The cache of node records cannot allocate from itself before it has a node, so the first
    // record is cut by hand from a fresh slab: the head is popped, one object is counted as in
    // use, and the slab is listed in the very record it contains.
    if (slab_boot_stage == STAGE_DOWN) {
        // The node-record cache's own first record comes out of its first slab.
        slab *sl = new_slab(s, GFP_NOWAIT, 0);
        BUG_ON(!sl);
        n = static_cast<kmem_cache_node *>(sl->free_head);
        sl->free_head = get_freepointer(s, n);
        sl->counts = slab_counts(1, slab_objects(sl->counts));
        n->nr_partial = 0;
        INIT_LIST_HEAD(&n->partial);
        add_partial(n, sl, false);
    } else {
        n = static_cast<kmem_cache_node *>(kmem_cache_alloc_noprof(kmem_cache_node_cache, gfp));
        if (!n)
            return -EINVAL;
        n->nr_partial = 0;
        INIT_LIST_HEAD(&n->partial);
    }
    s->node = n;
    return 0;
}

// ---- Barn ----------------------------------------------------------------------------------

void barn_init(node_barn *barn)
{
    INIT_LIST_HEAD(&barn->full_list);
    INIT_LIST_HEAD(&barn->empty_list);
    barn->full_count = barn->empty_count = 0;
}

// Returns null if there is none; otherwise the sheaf belongs to the caller.
slab_sheaf *barn_get_empty_sheaf(node_barn *barn)
{
    unsigned long flags;
    spin_lock_irqsave(&barn->lock, flags);
    slab_sheaf *sheaf = nullptr;
    if (barn->empty_count) {
        sheaf = list_first_entry(&barn->empty_list, &slab_sheaf::barn_list);
        list_del(&sheaf->barn_list);
        barn->empty_count--;
    }
    spin_unlock_irqrestore(&barn->lock, flags);
    return sheaf;
}

void barn_put_empty_sheaf(node_barn *barn, slab_sheaf *sheaf)
{
    unsigned long flags;
    spin_lock_irqsave(&barn->lock, flags);
    list_add(&sheaf->barn_list, &barn->empty_list);
    barn->empty_count++;
    spin_unlock_irqrestore(&barn->lock, flags);
}

// Does not check MAX_FULL_SHEAVES; callers that care look at full_count first. Since they read it
// without the lock, the limit is approximate.
void barn_put_full_sheaf(node_barn *barn, slab_sheaf *sheaf)
{
    unsigned long flags;
    spin_lock_irqsave(&barn->lock, flags);
    list_add(&sheaf->barn_list, &barn->full_list);
    barn->full_count++;
    spin_unlock_irqrestore(&barn->lock, flags);
}

// Prefers a full sheaf, so that a prefill request may need no trip to the slabs.
static slab_sheaf *barn_get_full_or_empty_sheaf(node_barn *barn)
{
    unsigned long flags;
    spin_lock_irqsave(&barn->lock, flags);
    slab_sheaf *sheaf = nullptr;
    if (barn->full_count) {
        sheaf = list_first_entry(&barn->full_list, &slab_sheaf::barn_list);
        list_del(&sheaf->barn_list);
        barn->full_count--;
    } else if (barn->empty_count) {
        sheaf = list_first_entry(&barn->empty_list, &slab_sheaf::barn_list);
        list_del(&sheaf->barn_list);
        barn->empty_count--;
    }
    spin_unlock_irqrestore(&barn->lock, flags);
    return sheaf;
}

// Trades one for one under a single hold of the lock. On null nothing was taken, and the empty
// sheaf is still the caller's.
slab_sheaf *barn_replace_empty_sheaf(node_barn *barn, slab_sheaf *empty)
{
    unsigned long flags;
    spin_lock_irqsave(&barn->lock, flags);
    slab_sheaf *full = nullptr;
    if (barn->full_count) {
        full = list_first_entry(&barn->full_list, &slab_sheaf::barn_list);
        list_del(&full->barn_list);
        list_add(&empty->barn_list, &barn->empty_list);
        barn->full_count--;
        barn->empty_count++;
    }
    spin_unlock_irqrestore(&barn->lock, flags);
    return full;
}

// The reverse trade. -E2BIG means the barn has enough full sheaves, -ENOMEM that it has no empty
// one to give. In both cases full stays with the caller, who picks the next step by the code.
slab_sheaf *barn_replace_full_sheaf(node_barn *barn, slab_sheaf *full)
{
    unsigned long flags;
    spin_lock_irqsave(&barn->lock, flags);
    slab_sheaf *empty;
    if (barn->full_count >= MAX_FULL_SHEAVES) {
        empty = ERR_PTR<slab_sheaf>(-E2BIG);
    } else if (!barn->empty_count) {
        empty = ERR_PTR<slab_sheaf>(-ENOMEM);
    } else {
        empty = list_first_entry(&barn->empty_list, &slab_sheaf::barn_list);
        list_del(&empty->barn_list);
        list_add(&full->barn_list, &barn->full_list);
        barn->empty_count--;
        barn->full_count++;
    }
    spin_unlock_irqrestore(&barn->lock, flags);
    return empty;
}

void barn_shrink(kmem_cache *s, node_barn *barn)
{
    LIST_HEAD(full);
    LIST_HEAD(empty);
    unsigned long flags;
    spin_lock_irqsave(&barn->lock, flags);
    // Both lists are moved aside under the lock and emptied after it is dropped, because flushing
    // takes list_lock and can free pages.
    list_splice_init(&barn->full_list, &full);
    list_splice_init(&barn->empty_list, &empty);
    barn->full_count = barn->empty_count = 0;
    spin_unlock_irqrestore(&barn->lock, flags);

    for (slab_sheaf *sheaf : list_entries_safe(&full, &slab_sheaf::barn_list)) {
        sheaf_flush_unused(s, sheaf);
        free_empty_sheaf(s, sheaf);
    }
    for (slab_sheaf *sheaf : list_entries_safe(&empty, &slab_sheaf::barn_list))
        free_empty_sheaf(s, sheaf);
}

// ---- Sheaves -------------------------------------------------------------------------------

slab_sheaf *__alloc_empty_sheaf(kmem_cache *s, gfp_t gfp, unsigned int capacity)
{
    // Stops a recursion: the sheaf of a kmalloc cache comes from kmalloc, and that inner request
    // carries __GFP_NO_OBJ_EXT. Should it in turn want a sheaf, it gets null here and goes on
    // without one.
    if (gfp & __GFP_NO_OBJ_EXT)
        return nullptr;
    // These flags describe the objects wanted, not the array that will hold their pointers.
    gfp &= ~(__GFP_DMA | __GFP_RECLAIMABLE | __GFP_NOFAIL | __GFP_ACCOUNT);
    if (s->flags & SLABF_KMALLOC)
        gfp |= __GFP_NO_OBJ_EXT;
    size_t bytes;
    // A size that overflows becomes SIZE_MAX, which cannot be allocated, instead of wrapping to a
    // small block that count pointers would overrun.
    if (__builtin_mul_overflow(size_t(capacity), sizeof(void *), &bytes) ||
        __builtin_add_overflow(bytes, sizeof(slab_sheaf), &bytes))
        bytes = SIZE_MAX;
    // Zeroed memory gives size 0, so the new sheaf is empty without further setup.
    auto *sheaf = static_cast<slab_sheaf *>(kzalloc_noprof(bytes, gfp));
    if (!sheaf)
        return nullptr;
    sheaf->cache = s;
    return sheaf;
}

slab_sheaf *alloc_empty_sheaf(kmem_cache *s, gfp_t gfp) { return __alloc_empty_sheaf(s, gfp, s->sheaf_capacity); }

void free_empty_sheaf(kmem_cache *, slab_sheaf *sheaf) { kfree(sheaf); }

// Fills up to the capacity. What was obtained is kept even on failure: with capacity 60 and size
// 45 it asks for 15; if 10 arrive, size becomes 55 and -ENOMEM is returned. The caller then has to
// flush or retry.
int refill_sheaf(kmem_cache *s, slab_sheaf *sheaf, gfp_t gfp)
{
    unsigned int want = s->sheaf_capacity - sheaf->size;
    if (!want)
        return 0;
    unsigned int got = refill_objects(s, &sheaf->objects[sheaf->size], gfp, want, want);
    sheaf->size += got;
    return got < want ? -ENOMEM : 0;
}

// Gives a batch of pointers back to the slabs.
static void flush_batch(kmem_cache *s, void **batch, unsigned int count) { __kmem_cache_free_bulk(s, count, batch); }

// With the lock held: moves the top batch of main out, releases the lock and frees it; returns
// how many objects main still holds.
static unsigned int __sheaf_flush_main_batch(kmem_cache *s)
{
    void *batch[PCS_BATCH_MAX];
    slab_sheaf *sheaf = s->sheaf_set->main;
    unsigned int n = min(sheaf->size, PCS_BATCH_MAX);
    sheaf->size -= n;
    // Copied to the stack because main may be used by others as soon as the lock is dropped. With
    // a PCS_BATCH_MAX of 32, a main of 60 passes on entries 28 to 59 and keeps 28.
    memcpy(batch, &sheaf->objects[sheaf->size], n * sizeof(void *));
    unsigned int left = sheaf->size;
    pcs_unlock(s);
    flush_batch(s, batch, n);
    return left;
}

static void sheaf_flush_main(kmem_cache *s)
{
    for (;;) {
        // The lock is taken afresh for each batch, since __sheaf_flush_main_batch returns with it
        // released.
        if (!pcs_trylock(s))
            return;
        if (!__sheaf_flush_main_batch(s))
            return;
    }
}

// For a sheaf nobody else can reach, so no lock is needed and its array is passed on directly. The
// flush overwrites those entries with null, so they mean nothing until size is reset to 0.
void sheaf_flush_unused(kmem_cache *s, slab_sheaf *sheaf)
{
    unsigned int i = 0;
    while (i < sheaf->size) {
        unsigned int n = min(sheaf->size - i, PCS_BATCH_MAX);
        flush_batch(s, &sheaf->objects[i], n);
        i += n;
    }
    sheaf->size = 0;
}

// ---- Taking objects from slabs ---------------------------------------------------------------

static bool gfp_allows_spin(gfp_t gfp) { return gfp & __GFP_RECLAIM; }
// Whether the request may take objects of slabs made from the emergency reserves.
static bool slab_may_use_reserves(gfp_t gfp) { return gfp_pfmemalloc_allowed(gfp); }


// Pops one object. Callers hold list_lock, but a free into a slab that is neither full nor about
// to become empty does not take it, so the pair can change in between and the exchange is retried.
// Null means the slab is full.
static void *slab_take_one(kmem_cache *s, slab *sl)
{
    for (;;) {
        void *free = sl->free_head;
        u32 counts = sl->counts;
        if (!free)
            return nullptr;
        void *next = get_freepointer(s, free);
        if (slab_update_freelist(sl, free, counts, next, slab_counts(slab_inuse(counts) + 1, slab_objects(counts))))
            return free;
    }
}

// The slab is not on any list yet, so its fields are changed without slab_update_freelist. Of 21
// slots with 15 wanted, counts records 15 in use and the slab is listed with 6 free. A slab used
// up at once goes on no list; the first free into it lists it.
static unsigned int alloc_from_new_slab(kmem_cache *s, slab *sl, void **array, unsigned int count)
{
    unsigned int got = 0;
    kmem_cache_node *n = s->node;
    while (got < count && sl->free_head) {
        void *obj = sl->free_head;
        sl->free_head = get_freepointer(s, obj);
        array[got++] = obj;
    }
    sl->counts = slab_counts(slab_inuse(sl->counts) + got, slab_objects(sl->counts));
    if (sl->free_head) {
        unsigned long flags;
        spin_lock_irqsave(&n->list_lock, flags);
        add_partial(n, sl, false);
        spin_unlock_irqrestore(&n->list_lock, flags);
    }
    return got;
}

// Stores between min and max pointers and returns the number, which falls below min when no new
// slab could be made. Callers must handle a short count.
unsigned int refill_objects(kmem_cache *s, void **array, gfp_t gfp, unsigned int min, unsigned int max)
{
    if (WARN_ON_ONCE(!gfp_allows_spin(gfp)))
        return 0;
    kmem_cache_node *n = s->node;
    unsigned int stored = 0;

    // Partial slabs are emptied in place under the list lock, so no slab is ever held off the
    // list where a concurrent free could not tell it from a full one.
    if (n->nr_partial) {
        unsigned long flags;
        spin_lock_irqsave(&n->list_lock, flags);
        for (slab *sl : list_entries_safe(&n->partial, &slab::link)) {
            if (slab_pfmemalloc(sl) && !slab_may_use_reserves(gfp))
                continue;
            unsigned int free = slab_objects(sl->counts) - slab_inuse(sl->counts);
            // Once min is met, a slab that would have to be split is left whole. With min 6 and
            // max 10, slabs with 4, 3 and 8 free give 7 and stop, as 7 + 8 exceeds 10. With min 10
            // the third would give 3 more and keep 5.
            if (stored >= min && stored + free > max)
                break;
            while (stored < max) {
                void *obj = slab_take_one(s, sl);
                if (!obj)
                    break;
                array[stored++] = obj;
            }
            // A slab without free slots must leave the partial list, where each entry is expected
            // to have one.
            if (!sl->free_head)
                remove_partial(n, sl);
            if (stored >= max)
                break;
        }
        spin_unlock_irqrestore(&n->list_lock, flags);
    }

    while (stored < min) {
        slab *sl = new_slab(s, gfp, 0);
        if (!sl)
            break;
        // The room passed is max, not min, so a new slab may supply more than was strictly needed.
        stored += alloc_from_new_slab(s, sl, array + stored, max - stored);
    }
    return stored;
}

void *___slab_alloc(kmem_cache *s, gfp_t gfp, int node, size_t)
{
    gfp_t first = gfp;
    bool restricted = false;
    // A wished-for node is a preference unless __GFP_THISNODE makes it binding. The first round
    // asks for that node cheaply, without direct reclaim; if that yields nothing, the loop runs
    // once more with the caller's own flags and any node.
    if (node >= 0 && !(gfp & __GFP_THISNODE)) {
        first = (gfp & __GFP_RECLAIM) ? (GFP_NOWAIT | __GFP_THISNODE) : (gfp | __GFP_THISNODE);
        restricted = true;
    }
    kmem_cache_node *n = s->node;
    for (;;) {
        if (n->nr_partial) {
            unsigned long flags;
            void *obj = nullptr;
            spin_lock_irqsave(&n->list_lock, flags);
            for (slab *sl : list_entries(&n->partial, &slab::link)) {
                // Checked against the flags of the current round, so a slab passed over in the
                // restricted round can still serve in the second one.
                if (slab_pfmemalloc(sl) && !slab_may_use_reserves(first))
                    continue;
                obj = slab_take_one(s, sl);
                if (!obj)
                    continue;
                if (!sl->free_head)
                    remove_partial(n, sl);
                break;
            }
            spin_unlock_irqrestore(&n->list_lock, flags);
            if (obj)
                return obj;
        }
        slab *sl = new_slab(s, first, restricted ? node : -1);
        if (!sl) {
            if (restricted) {
                restricted = false;
                first = gfp;
                continue;
            }
            return nullptr;
        }
        void *obj;
        if (alloc_from_new_slab(s, sl, &obj, 1))
            return obj;
        if (!gfp_allows_spin(gfp))
            return nullptr;
    }
}

// ---- Returning objects to slabs --------------------------------------------------------------

void __slab_free(kmem_cache *s, slab *sl, void *head, void *tail, int count)
{
    kmem_cache_node *n = s->node;
    unsigned long flags = 0;
    bool locked = false;
    bool was_full, on_list;
    unsigned int inuse;
    for (;;) {
        void *old = sl->free_head;
        u32 counts = sl->counts;
        set_freepointer(s, tail, old);
        inuse = slab_inuse(counts) - unsigned(count);
        was_full = !old;
        // The lock is needed when the slab may have to change lists: it becomes empty, or it was
        // full and gains a free slot. It is taken before the exchange so that no other CPU can act
        // on the new state before the list matches it. A retry keeps it.
        if ((!inuse || was_full) && !locked) {
            spin_lock_irqsave(&n->list_lock, flags);
            locked = true;
        }
        on_list = sl->flags & SLAB_PG_ON_PARTIAL;
        if (slab_update_freelist(sl, old, counts, head, slab_counts(inuse, slab_objects(counts))))
            break;
    }
    // Partly used before and after, so the slab is on the right list already.
    if (!locked)
        return;
    // An empty slab is released once the node holds at least min_partial slabs; below that it is
    // kept listed to serve later allocations. With min_partial 5, the slab goes if nr_partial is 5
    // or more.
    if (!inuse && n->nr_partial >= s->min_partial) {
        if (on_list)
            remove_partial(n, sl);
        spin_unlock_irqrestore(&n->list_lock, flags);
        free_slab(s, sl);
        return;
    }
    // First free into a full slab: it goes to the tail, so slabs listed earlier are used up first.
    if (was_full && !on_list)
        add_partial(n, sl, true);
    spin_unlock_irqrestore(&n->list_lock, flags);
}

// Builds, from the end of the array, a chain of objects of one slab; returns how many array
// entries remain to be handled.
struct detached_freelist {
    slab *sl;
    void *head;
    void *tail;
    int count;
    kmem_cache *s;
};

static size_t build_detached_freelist(kmem_cache *s, size_t size, void **p, detached_freelist *df)
{
    // Entries already chained by an earlier round are NULL.
    while (size && !p[size - 1])
        size--;
    df->sl = nullptr;
    if (!size)
        return 0;
    // One more than the index of the last entry left over, and so the count for the next round.
    // For A1, B1, A2 with the A objects in one slab, the first round chains A2 and A1, sets both
    // to null and returns 2; the second frees B1 and returns 0.
    size_t first_skipped = 0;
    int lookahead = 3;
    void *obj = p[--size];
    p[size] = nullptr;
    page *pg = virt_to_page(obj);
    slab *sl = page_slab(pg);
    // Without a cache the objects may come from any kmalloc size. One without a slab is a large
    // block and is freed on the spot; df->sl stays null to tell the caller there is no chain.
    if (!s) {
        if (!sl) {
            free_large_kmalloc(compound_head(pg), obj);
            return size;
        }
        s = sl->cache;
    }
    df->s = s;
    df->sl = sl;
    df->head = df->tail = obj;
    df->count = 1;
    set_freepointer(s, obj, nullptr);
    while (size) {
        obj = p[--size];
        if (!obj)
            continue;
        if (virt_to_slab(obj) == sl) {
            set_freepointer(s, obj, df->head);
            df->head = obj;
            df->count++;
            p[size] = nullptr;
            continue;
        }
        // Gives up at the third object of another slab, which bounds the search when the array is
        // thoroughly mixed.
        if (!--lookahead)
            break;
        if (!first_skipped)
            first_skipped = size + 1;
    }
    return first_skipped;
}


void __kmem_cache_free_bulk(kmem_cache *s, size_t count, void **array)
{
    while (count) {
        detached_freelist df;
        count = build_detached_freelist(s, count, array, &df);
        // Either a large block was freed or just nulls were left; count says whether to go on.
        if (!df.sl)
            continue;
        __slab_free(df.s, df.sl, df.head, df.tail, df.count);
    }
}

// ---- Allocation fast path ------------------------------------------------------------------

noinline cpu_sheaf_set *__pcs_replace_empty_main(kmem_cache *s, cpu_sheaf_set *pcs, gfp_t gfp)
{
    // Entered with the sheaf lock held and main empty. A non-null result means the lock is held
    // and main has objects; null means it was released and the caller must go to the slabs.
    // Without capacity, main is static_empty_sheaf and must not reach the barn trade below.
    if (!s->sheaf_capacity) {
        pcs_unlock(s);
        return nullptr;
    }
    if (pcs->spare && pcs->spare->size) {
        swap(pcs->main, pcs->spare);
        return pcs;
    }
    if (!s->barn) {
        pcs_unlock(s);
        return nullptr;
    }
    if (slab_sheaf *full = barn_replace_empty_sheaf(s->barn, pcs->main)) {
        pcs->main = full;
        return pcs;
    }
    // Filling a sheaf takes spinning locks, which this caller may not do.
    if (!gfp_allows_spin(gfp)) {
        pcs_unlock(s);
        return nullptr;
    }
    slab_sheaf *empty = nullptr;
    if (pcs->spare) {
        empty = pcs->spare;
        pcs->spare = nullptr;
    } else {
        empty = barn_get_empty_sheaf(s->barn);
    }
    // Released because allocation and refill may sleep or take long. The empty sheaf taken above
    // belongs to this function alone from here on.
    pcs_unlock(s);

    // Reserve objects are kept out with __GFP_NOMEMALLOC: this sheaf becomes main or joins the
    // barn, where ordinary allocations would get them. Failure is quiet, as the caller still has
    // the slab path.
    gfp_t fill = gfp | __GFP_NOMEMALLOC | __GFP_NOWARN;
    slab_sheaf *full = empty ? empty : alloc_empty_sheaf(s, gfp);
    if (!full)
        return nullptr;
    if (refill_sheaf(s, full, fill)) {
        sheaf_flush_unused(s, full);
        free_empty_sheaf(s, full);
        return nullptr;
    }
    if (!pcs_trylock(s)) {
        // The filled sheaf is kept for a later request, though this one has to use the slabs.
        barn_put_full_sheaf(s->barn, full);
        return nullptr;
    }
    pcs = s->sheaf_set;
    // Others may have changed the set while it was unlocked, so main and spare are judged anew.
    // The full sheaf goes to the first place that wants it: main, an absent spare, an empty spare,
    // and last the barn. An empty sheaf it displaces becomes the spare or goes to the barn.
    if (!pcs->main->size) {
        if (!pcs->spare)
            pcs->spare = pcs->main;
        else
            barn_put_empty_sheaf(s->barn, pcs->main);
        pcs->main = full;
    } else if (!pcs->spare) {
        pcs->spare = full;
    } else if (!pcs->spare->size) {
        barn_put_empty_sheaf(s->barn, pcs->spare);
        pcs->spare = full;
    } else {
        barn_put_full_sheaf(s->barn, full);
    }
    return pcs;
}

void zero_object(kmem_cache *s, void *obj) { memset(obj, 0, s->object_size); }

void wipe_object(kmem_cache *s, void *obj)
{
    memset(obj, 0, s->object_size);
    // Clears the slot's tail but steps over a free pointer kept behind the object. Size 30, inuse
    // 32, offset 32 and slot 40 clear bytes 0 to 29 and 36 to 39. A free pointer inside the object
    // is wiped, so it has to be written after this call.
    unsigned int rest = s->inuse + (s->offset >= s->inuse ? 4 : 0);
    if (s->size > rest)
        memset(static_cast<char *>(obj) + rest, 0, s->size - rest);
}

void *kmem_cache_alloc_noprof(kmem_cache *s, gfp_t gfp) { return kmem_cache_alloc_inline(s, gfp, -1); }

void *kmem_cache_alloc_lru_noprof(kmem_cache *s, void *, gfp_t gfp) { return kmem_cache_alloc_inline(s, gfp, -1); }

void *kmem_cache_alloc_node_noprof(kmem_cache *s, gfp_t gfp, int node) { return kmem_cache_alloc_inline(s, gfp, node); }

// Nothing is charged here, so the answer is success for any object.
bool kmem_cache_charge(void *, gfp_t) { return true; }

// ---- Free fast path ------------------------------------------------------------------------

static void install_empty_sheaf(kmem_cache *s, slab_sheaf *empty, cpu_sheaf_set **out)
{
    *out = nullptr;
    // The sheaf is handed over in every case. With *out set, the lock is held and main has room;
    // with null the lock was not had and the sheaf went to the barn.
    if (!pcs_trylock(s)) {
        barn_put_empty_sheaf(s->barn, empty);
        return;
    }
    cpu_sheaf_set *pcs = s->sheaf_set;
    if (!pcs->spare) {
        pcs->spare = pcs->main;
        pcs->main = empty;
    } else if (pcs->main->size < s->sheaf_capacity) {
        barn_put_empty_sheaf(s->barn, empty);
    } else if (pcs->spare->size < s->sheaf_capacity) {
        swap(pcs->main, pcs->spare);
        barn_put_empty_sheaf(s->barn, empty);
    } else {
        // Both sheaves are full, so main goes to the barn without regard to its limit and the
        // empty one takes its place.
        barn_put_full_sheaf(s->barn, pcs->main);
        pcs->main = empty;
    }
    *out = pcs;
}

noinline cpu_sheaf_set *__pcs_replace_full_main(kmem_cache *s, cpu_sheaf_set *pcs, bool allow_spin)
{
    for (;;) {
        // Entered with the lock held and main full. The result follows __pcs_replace_empty_main: a
        // set with the lock held and room in main, or null with the lock released.
        if (!s->sheaf_capacity || !s->barn) {
            pcs_unlock(s);
            return nullptr;
        }
        if (!pcs->spare) {
            if (slab_sheaf *empty = barn_get_empty_sheaf(s->barn)) {
                pcs->spare = pcs->main;
                pcs->main = empty;
                return pcs;
            }
        } else {
            if (pcs->spare->size < s->sheaf_capacity) {
                swap(pcs->main, pcs->spare);
                return pcs;
            }
            slab_sheaf *empty = barn_replace_full_sheaf(s->barn, pcs->main);
            if (!IS_ERR(empty)) {
                pcs->main = empty;
                return pcs;
            }
            // The barn has full sheaves enough, so the spare's objects go back to the slabs and
            // the emptied spare is put in. It is detached first, because the flush runs without
            // the lock.
            if (PTR_ERR(empty) == -E2BIG && allow_spin) {
                slab_sheaf *spare = pcs->spare;
                pcs->spare = nullptr;
                pcs_unlock(s);
                sheaf_flush_unused(s, spare);
                install_empty_sheaf(s, spare, &pcs);
                return pcs;
            }
        }
        pcs_unlock(s);
        // Allocating or flushing could spin on a lock, so such a caller gets null instead.
        if (!allow_spin)
            return nullptr;
        if (slab_sheaf *empty = alloc_empty_sheaf(s, GFP_NOWAIT)) {
            install_empty_sheaf(s, empty, &pcs);
            return pcs;
        }
        // No sheaf to be had: make room by flushing main a batch at a time.
        if (!pcs_trylock(s))
            return nullptr;
        __sheaf_flush_main_batch(s);
        if (!pcs_trylock(s))
            return nullptr;
        pcs = s->sheaf_set;
        // Main can have been filled again while the lock was free; then the whole search starts
        // over.
        if (pcs->main->size < s->sheaf_capacity)
            return pcs;
    }
}

void slab_free(kmem_cache *s, slab *sl, void *object) { slab_free_inline(s, sl, object); }

void kmem_cache_free(kmem_cache *s, void *object) { kmem_cache_free_inline(s, object); }

// ---- Bulk operations -----------------------------------------------------------------------

static int __kmem_cache_alloc_bulk(kmem_cache *s, gfp_t gfp, size_t count, void **array)
{
    unsigned int got = refill_objects(s, array, gfp, unsigned(count), unsigned(count));
    // All or nothing: a short result is given back, so the caller has nothing to clean up.
    if (got < count) {
        __kmem_cache_free_bulk(s, got, array);
        return 0;
    }
    return int(count);
}

int kmem_cache_alloc_bulk_noprof(kmem_cache *s, gfp_t gfp, size_t count, void **array)
{
    if (!s || !count)
        return 0;
    size_t done = 0;
    while (done < count && s->sheaf_capacity) {
        if (!pcs_trylock(s))
            break;
        cpu_sheaf_set *pcs = s->sheaf_set;
        if (!pcs->main->size) {
            if (pcs->spare && pcs->spare->size) {
                swap(pcs->main, pcs->spare);
            } else {
                // Here main is empty and capacity is nonzero, so it is a real sheaf that the barn
                // may take in exchange.
                slab_sheaf *full = s->barn ? barn_replace_empty_sheaf(s->barn, pcs->main) : nullptr;
                if (!full) {
                    pcs_unlock(s);
                    break;
                }
                pcs->main = full;
            }
        }
        slab_sheaf *main = pcs->main;
        // Takes from the top of main as many as it has or as are still wanted. For 100 objects, a
        // main of 60 gives 60, and the next round takes 40 from the sheaf swapped in.
        size_t n = min(size_t(main->size), count - done);
        main->size -= unsigned(n);
        memcpy(array + done, &main->objects[main->size], n * sizeof(void *));
        pcs_unlock(s);
        done += n;
    }
    // The rest comes straight from the slabs. If that fails, what the sheaves gave is freed too,
    // so the result is either count or 0.
    if (done < count && !__kmem_cache_alloc_bulk(s, gfp, count - done, array + done)) {
        if (done)
            kmem_cache_free_bulk(s, done, array);
        return 0;
    }
    if (gfp & __GFP_ZERO)
        for (size_t i = 0; i < count; i++)
            memset(array[i], 0, s->object_size);
    return int(count);
}

static void free_to_pcs_bulk(kmem_cache *s, size_t count, void **array)
{
    void *batch[PCS_BATCH_MAX];
    unsigned int nbatch = 0;
    size_t kept = 0;
    bool wipe = want_wipe(s);
    for (size_t i = 0; i < count; i++) {
        void *obj = array[i];
        if (wipe)
            wipe_object(s, obj);
        // Objects of reserve slabs go directly to their slabs, since a sheaf would pass them to
        // ordinary allocations. The others are moved down, so array[0] to array[kept - 1] is what
        // remains for the sheaves.
        if (slab_pfmemalloc(virt_to_slab(obj))) {
            batch[nbatch++] = obj;
            if (nbatch == PCS_BATCH_MAX) {
                __kmem_cache_free_bulk(s, nbatch, batch);
                nbatch = 0;
            }
            continue;
        }
        array[kept++] = obj;
    }
    if (nbatch)
        __kmem_cache_free_bulk(s, nbatch, batch);

    size_t done = 0;
    while (done < kept) {
        if (!pcs_trylock(s))
            break;
        cpu_sheaf_set *pcs = s->sheaf_set;
        // Main is full, so room is sought as on the single free path, but without allocating or
        // flushing a sheaf; if none is found, the remainder goes to the slabs.
        if (pcs->main->size == s->sheaf_capacity) {
            bool ok = s->barn != nullptr;
            if (ok && !pcs->spare) {
                slab_sheaf *empty = barn_get_empty_sheaf(s->barn);
                if (empty) {
                    pcs->spare = pcs->main;
                    pcs->main = empty;
                } else {
                    ok = false;
                }
            } else if (ok && pcs->spare->size < s->sheaf_capacity) {
                swap(pcs->main, pcs->spare);
            } else if (ok) {
                slab_sheaf *empty = barn_replace_full_sheaf(s->barn, pcs->main);
                if (IS_ERR(empty))
                    ok = false;
                else
                    pcs->main = empty;
            }
            if (!ok) {
                pcs_unlock(s);
                break;
            }
        }
        slab_sheaf *main = pcs->main;
        // With capacity 60, a main of 50 and 25 objects, this round stores 10 and the next one 15.
        size_t n = min(size_t(s->sheaf_capacity - main->size), kept - done);
        memcpy(&main->objects[main->size], array + done, n * sizeof(void *));
        main->size += unsigned(n);
        pcs_unlock(s);
        done += n;
    }
    if (done < kept)
        __kmem_cache_free_bulk(s, kept - done, array + done);
}

void kmem_cache_free_bulk(kmem_cache *s, size_t count, void **array)
{
    if (!count)
        return;
    for (size_t i = 0; i < count; i++) {
        slab *sl = s ? nullptr : virt_to_slab(array[i]);
        arch_slab_event(s ? s : sl ? sl->cache : nullptr, array[i], -1);
        // Without a cache this is kfree_bulk: each block is counted as kfree counts it.
        if (!s)
            arch_kmalloc_event(array[i], -1);
    }
    if (s && s->sheaf_capacity) {
        free_to_pcs_bulk(s, count, array);
        return;
    }
    while (count) {
        detached_freelist df;
        count = build_detached_freelist(s, count, array, &df);
        if (!df.sl)
            continue;
        if (want_wipe(df.s)) {
            for (void *o = df.head;; o = get_freepointer(df.s, o)) {
                // Wiping clears a link that lies inside the object, so it is read first and
                // restored afterwards; the chain must be whole for __slab_free.
                void *next = get_freepointer(df.s, o);
                wipe_object(df.s, o);
                set_freepointer(df.s, o, next);
                if (o == df.tail)
                    break;
            }
        }
        __slab_free(df.s, df.sl, df.head, df.tail, df.count);
    }
}

// ---- Prefilled sheaves ---------------------------------------------------------------------

static int __prefill_sheaf_pfmemalloc(kmem_cache *s, slab_sheaf *sheaf, gfp_t gfp)
{
    if (slab_may_use_reserves(gfp)) {
        // The reserves are tried second. refill_sheaf keeps what the first try got, so the next
        // one asks for the remainder.
        if (!refill_sheaf(s, sheaf, gfp | __GFP_NOMEMALLOC | __GFP_NOWARN))
            return 0;
        int ret = refill_sheaf(s, sheaf, gfp);
        // Marks that reserve objects may be inside, which makes kmem_cache_return_sheaf flush the
        // sheaf instead of sharing it.
        sheaf->pfmemalloc = true;
        return ret;
    }
    return refill_sheaf(s, sheaf, gfp | __GFP_NOMEMALLOC);
}

slab_sheaf *kmem_cache_prefill_sheaf(kmem_cache *s, gfp_t gfp, unsigned int count)
{
    if (!count || unlikely(arch_fail_slab(gfp)))
        return nullptr;
    // Too big for a standard sheaf, so one is made to measure. Its capacity differs from the
    // cache's, by which the return and refill functions recognise it. A cache without sheaves
    // takes this path for any count.
    if (count > s->sheaf_capacity) {
        slab_sheaf *sheaf = __alloc_empty_sheaf(s, gfp, count);
        if (!sheaf)
            return nullptr;
        sheaf->capacity = count;
        if (!__kmem_cache_alloc_bulk(s, gfp, count, sheaf->objects)) {
            kfree(sheaf);
            return nullptr;
        }
        sheaf->size = count;
        return sheaf;
    }
    slab_sheaf *sheaf = nullptr;
    if (pcs_trylock(s)) {
        // May be null or partly filled; either is dealt with below.
        sheaf = s->sheaf_set->spare;
        s->sheaf_set->spare = nullptr;
        pcs_unlock(s);
    }
    if (!sheaf && s->barn)
        sheaf = barn_get_full_or_empty_sheaf(s->barn);
    if (!sheaf)
        sheaf = alloc_empty_sheaf(s, gfp);
    if (!sheaf)
        return nullptr;
    sheaf->capacity = s->sheaf_capacity;
    sheaf->pfmemalloc = false;
    if (sheaf->size >= count)
        return sheaf;
    // A failed refill may have left objects in the sheaf, so they are flushed before it is freed.
    if (__prefill_sheaf_pfmemalloc(s, sheaf, gfp)) {
        sheaf_flush_unused(s, sheaf);
        kfree(sheaf);
        return nullptr;
    }
    return sheaf;
}

void *kmem_cache_alloc_from_sheaf_noprof(kmem_cache *s, gfp_t gfp, slab_sheaf *sheaf)
{
    // Does not fall back to the slabs: the caller gets no more than the sheaf was filled with.
    if (!sheaf->size)
        return nullptr;
    void *obj = sheaf->objects[--sheaf->size];
    arch_slab_event(s, obj, 1);
    if (gfp & __GFP_ZERO)
        memset(obj, 0, s->object_size);
    return obj;
}

void kmem_cache_return_sheaf(kmem_cache *s, gfp_t gfp, slab_sheaf *sheaf)
{
    bool normal = sheaf->capacity == s->sheaf_capacity && !sheaf->pfmemalloc;
    if (normal && pcs_trylock(s)) {
        cpu_sheaf_set *pcs = s->sheaf_set;
        if (!pcs->spare) {
            // Cleared so that no prefill capacity lingers while the sheaf is in ordinary use; the
            // next prefill sets it again.
            sheaf->capacity = 0;
            pcs->spare = sheaf;
            pcs_unlock(s);
            return;
        }
        pcs_unlock(s);
    }
    // The barn's full list takes whole sheaves, so this one is topped up first. If there is no
    // room or the refill fails, its objects go back to the slabs.
    if (normal && s->barn && READ_ONCE(s->barn->full_count) < MAX_FULL_SHEAVES && !refill_sheaf(s, sheaf, gfp)) {
        sheaf->capacity = 0;
        barn_put_full_sheaf(s->barn, sheaf);
        return;
    }
    sheaf_flush_unused(s, sheaf);
    kfree(sheaf);
}

int kmem_cache_refill_sheaf(kmem_cache *s, gfp_t gfp, slab_sheaf **sheafp, unsigned int count)
{
    if (!sheafp || !*sheafp)
        return -EINVAL;
    slab_sheaf *sheaf = *sheafp;
    if (sheaf->size >= count)
        return 0;
    if (unlikely(arch_fail_slab(gfp)))
        return -ENOMEM;
    if (sheaf->capacity < count) {
        // The larger sheaf is obtained before the old one is given up, so on failure the caller's
        // sheaf and its objects are unchanged.
        slab_sheaf *bigger = kmem_cache_prefill_sheaf(s, gfp, count);
        if (!bigger)
            return -ENOMEM;
        kmem_cache_return_sheaf(s, gfp, sheaf);
        *sheafp = bigger;
        return 0;
    }
    if (sheaf->capacity == s->sheaf_capacity)
        return __prefill_sheaf_pfmemalloc(s, sheaf, gfp) ? -ENOMEM : 0;
    // A made-to-measure sheaf is filled to its capacity, not just to count: capacity 100 with 30
    // left fetches 70, even if 80 were asked for. On failure its size is unchanged.
    unsigned int missing = sheaf->capacity - sheaf->size;
    if (!__kmem_cache_alloc_bulk(s, gfp, missing, &sheaf->objects[sheaf->size]))
        return -ENOMEM;
    sheaf->size = sheaf->capacity;
    return 0;
}

unsigned int kmem_cache_sheaf_size(slab_sheaf *sheaf) { return sheaf->size; }

// ---- Lock-free free ------------------------------------------------------------------------

struct defer_free {
    void *objects; // a chain linked through each object's free-pointer word
    irq_work work;
};

static void free_deferred_objects(irq_work *work);
static constinit defer_free defer_free_objects = {nullptr, IRQ_WORK_INIT(free_deferred_objects)};
static constinit bool warned_nolock_large = false;

static void free_deferred_objects(irq_work *)
{
    // Takes the whole chain in one exchange, so frees arriving meanwhile start a new one.
    void *link = xchg(&defer_free_objects.objects, static_cast<void *>(nullptr));
    while (link) {
        // Read before the free, which reuses this very word. Entries point at the link word, so
        // the object starts s->offset bytes earlier.
        void *next = *static_cast<void **>(link);
        slab *sl = virt_to_slab(link);
        kmem_cache *s = sl->cache;
        void *obj = static_cast<char *>(link) - s->offset;
        *static_cast<void **>(link) = nullptr;
        __slab_free(s, sl, obj, obj, 1);
        link = next;
    }
}

void kfree_nolock(const void *object)
{
    if (ZERO_OR_NULL_PTR(object))
        return;
    void *obj = const_cast<void *>(object);
    slab *sl = virt_to_slab(obj);
    if (!sl) {
        if (!warned_nolock_large) {
            warned_nolock_large = true;
            WARN(true, "large_kmalloc is not supported by kfree_nolock()");
        }
        return;
    }
    kmem_cache *s = sl->cache;
    // Comes before the link is stored, as the wipe may cover that word.
    if (want_wipe(s))
        wipe_object(s, obj);
    if (!slab_pfmemalloc(sl) && free_to_pcs(s, obj, false))
        return;
    void **link = reinterpret_cast<void **>(static_cast<char *>(obj) + s->offset);
    void *old = READ_ONCE(defer_free_objects.objects);
    for (;;) {
        *link = old;
        // Pushes onto the chain without a lock. If another context got in first, the new head is
        // linked in and the exchange tried again.
        void *seen = cmpxchg(&defer_free_objects.objects, old, static_cast<void *>(link));
        if (seen == old)
            break;
        old = seen;
    }
    // Whoever finds the chain empty queues the work; later pushes are picked up by the same run.
    if (!old)
        irq_work_queue(&defer_free_objects.work);
}

void defer_free_barrier() { irq_work_sync(&defer_free_objects.work); }

// A nonzero size yields null, so callers need another way to get memory.
void *kmalloc_nolock_noprof(size_t size, gfp_t, int)
{
    if (!size)
        return ZERO_SIZE_PTR;
    return nullptr;
}

// ---- Flushing, shrinking and teardown ------------------------------------------------------

// Wipes a sheaf's objects where wipe-on-free applies; true if any lies in a slab of reserve pages.
static bool __rcu_free_sheaf_prepare(kmem_cache *s, slab_sheaf *sheaf)
{
    bool pfmemalloc = false;
    bool wipe = want_wipe(s);
    for (unsigned int i = 0; i < sheaf->size; i++) {
        if (wipe)
            wipe_object(s, sheaf->objects[i]);
        if (slab_pfmemalloc(virt_to_slab(sheaf->objects[i])))
            pfmemalloc = true;
    }
    return pfmemalloc;
}

static void rcu_free_sheaf_nobarn(rcu_head *head)
{
    slab_sheaf *sheaf = container_of_member(head, &slab_sheaf::rcu);
    kmem_cache *s = sheaf->cache;
    // Wipes the objects; the answer about reserve pages does not matter here, since all of them go
    // back to their slabs anyway.
    __rcu_free_sheaf_prepare(s, sheaf);
    sheaf_flush_unused(s, sheaf);
    free_empty_sheaf(s, sheaf);
}

// An empty sheaf joins the barn's empty list unless that already holds its most.
static void rcu_sheaf_keep_empty(kmem_cache *s, node_barn *barn, slab_sheaf *sheaf)
{
    if (barn && READ_ONCE(barn->empty_count) < MAX_EMPTY_SHEAVES)
        barn_put_empty_sheaf(barn, sheaf);
    else
        free_empty_sheaf(s, sheaf);
}

// An RCU sheaf after its grace period: whole, it goes back to the barn as a full sheaf where
// there is room; else its objects go back to their slabs.  Objects of reserve slabs never stay
// in a sheaf, so that ordinary allocations do not get them.
static void rcu_free_sheaf(rcu_head *head)
{
    slab_sheaf *sheaf = container_of_member(head, &slab_sheaf::rcu);
    kmem_cache *s = sheaf->cache;
    node_barn *barn = s->barn;
    bool pfmemalloc = __rcu_free_sheaf_prepare(s, sheaf);
    if (!pfmemalloc && barn) {
        if (!sheaf->size) {
            rcu_sheaf_keep_empty(s, barn, sheaf);
            return;
        }
        if (READ_ONCE(barn->full_count) < MAX_FULL_SHEAVES) {
            barn_put_full_sheaf(barn, sheaf);
            return;
        }
    }
    sheaf_flush_unused(s, sheaf);
    rcu_sheaf_keep_empty(s, barn, sheaf);
}

static void rcu_free_sheaf_cb(rcu_head *head)
{
    slab_sheaf *sheaf = container_of_member(head, &slab_sheaf::rcu);
    if (sheaf->cache->barn)
        rcu_free_sheaf(head);
    else
        rcu_free_sheaf_nobarn(head);
}

// True means the object was taken over. On false it is still the caller's, who has to free it
// after a grace period by other means.
bool __kfree_rcu_sheaf(kmem_cache *s, void *object)
{
    cpu_sheaf_set *pcs = s->sheaf_set;
    if (!pcs_trylock(pcs))
        return false;
    slab_sheaf *rcu_sheaf = pcs->rcu_pending;
    if (!rcu_sheaf) {
        if (pcs->spare && !pcs->spare->size) {
            rcu_sheaf = pcs->spare;
            pcs->spare = nullptr;
        } else {
            node_barn *barn = s->barn;
            if (!barn) {
                pcs_unlock(pcs);
                return false;
            }
            rcu_sheaf = barn_get_empty_sheaf(barn);
            if (!rcu_sheaf) {
                pcs_unlock(pcs);
                slab_sheaf *empty = alloc_empty_sheaf(s, GFP_NOWAIT);
                if (!empty)
                    return false;
                if (!pcs_trylock(pcs)) {
                    barn_put_empty_sheaf(barn, empty);
                    return false;
                }
                // Another pending sheaf may have been installed while the lock was free; then that
                // one is used and the new one goes to the barn.
                if (pcs->rcu_pending)
                    barn_put_empty_sheaf(barn, empty);
                else
                    rcu_sheaf = empty;
            }
        }
        if (rcu_sheaf)
            pcs->rcu_pending = rcu_sheaf;
        rcu_sheaf = pcs->rcu_pending;
    }
    rcu_sheaf->objects[rcu_sheaf->size++] = object;
    arch_slab_event(s, object, -1);
    // A kmalloc block leaves its owner here, as a kfree into the main sheaf counts it.
    if (s->flags & SLABF_KMALLOC)
        arch_kmalloc_event(object, -1);
    // A full sheaf is detached at once, so whatever rcu_pending points at when the lock is free
    // has room for another object. Its grace period starts here, after the last object went in.
    if (rcu_sheaf->size == s->sheaf_capacity) {
        pcs->rcu_pending = nullptr;
        rcu_sheaf->node = 0;
        call_rcu(&rcu_sheaf->rcu, rcu_free_sheaf_cb);
    }
    pcs_unlock(pcs);
    return true;
}

// Empties this CPU's sheaves of s into the slabs.
static void flush_cpu_sheaves(kmem_cache *s)
{
    if (!s->sheaf_capacity)
        return;
    slab_sheaf *spare = nullptr, *pending = nullptr;
    if (pcs_trylock(s)) {
        spare = s->sheaf_set->spare;
        pending = s->sheaf_set->rcu_pending;
        s->sheaf_set->spare = s->sheaf_set->rcu_pending = nullptr;
        pcs_unlock(s);
    }
    if (spare) {
        sheaf_flush_unused(s, spare);
        free_empty_sheaf(s, spare);
    }
    // These objects may still have RCU readers, so they wait for a grace period and are not
    // flushed now.
    if (pending)
        call_rcu(&pending->rcu, rcu_free_sheaf_cb);
    sheaf_flush_main(s);
}

// Hands this CPU's RCU sheaf of s to RCU as it stands.
static void flush_rcu_sheaf(kmem_cache *s)
{
    slab_sheaf *pending = nullptr;
    if (pcs_trylock(s)) {
        pending = s->sheaf_set->rcu_pending;
        s->sheaf_set->rcu_pending = nullptr;
        pcs_unlock(s);
    }
    if (pending)
        call_rcu(&pending->rcu, rcu_free_sheaf_cb);
}

// The one CPU's flush work: the cache it empties and what it does to it.
struct slub_flush_work {
    work_item work;
    kmem_cache *s;
    void (*flush)(kmem_cache *s);
};

// Serialises flushes, since they share the one cpu_flush_work record.
static constinit DEFINE_MUTEX(flush_lock);
static constinit slub_flush_work cpu_flush_work = {};

static void flush_cpu_sheaves_work(work_item *w)
{
    slub_flush_work *sfw = container_of_member(w, &slub_flush_work::work);
    sfw->flush(sfw->s);
}

// The flush runs as work on "slub_flushwq" on the CPU it empties.  Before the workqueue's
// workers exist (early start-up, or the workqueue could not be made) nothing could run it,
// so the one CPU empties its sheaves in place.  The caller holds flush_lock.
static void run_flush_work(kmem_cache *s, void (*flush)(kmem_cache *s))
{
    slub_flush_work *sfw = &cpu_flush_work;
    if (slub_flushwq && wq_online) {
        sfw->s = s;
        sfw->flush = flush;
        INIT_WORK(&sfw->work, flush_cpu_sheaves_work);
        queue_work_on(0, slub_flushwq, &sfw->work);
        // Waits for the work to end, both so that the sheaves are flushed on return and so that
        // the record can be reused.
        flush_work(&sfw->work);
    } else {
        flush(s);
    }
}

void flush_all_cpus_locked(kmem_cache *s)
{
    mutex_lock(&flush_lock);
    cpu_sheaf_set *pcs = s->sheaf_set;
    if (s->sheaf_capacity && (pcs->main->size || pcs->spare || pcs->rcu_pending))
        run_flush_work(s, flush_cpu_sheaves);
    mutex_unlock(&flush_lock);
}

void flush_rcu_sheaves_on_cache(kmem_cache *s)
{
    mutex_lock(&flush_lock);
    if (s->sheaf_capacity && s->sheaf_set->rcu_pending)
        run_flush_work(s, flush_rcu_sheaf);
    mutex_unlock(&flush_lock);
}

void flush_all_rcu_sheaves()
{
    mutex_lock(&cache_list_mutex);
    for (kmem_cache *s : list_entries(&cache_list, &kmem_cache::list))
        if (s->sheaf_capacity)
            flush_rcu_sheaves_on_cache(s);
    mutex_unlock(&cache_list_mutex);
    // Waits for the callbacks just queued, which bring the objects back to the barn or the slabs.
    rcu_barrier();
}

int __kmem_cache_shrink(kmem_cache *s)
{
    flush_all_cpus_locked(s);
    if (s->barn)
        barn_shrink(s, s->barn);

    kmem_cache_node *n = s->node;
    list_head buckets[32];
    for (auto &b : buckets)
        INIT_LIST_HEAD(&b);
    LIST_HEAD(discard);
    unsigned long flags;
    spin_lock_irqsave(&n->list_lock, flags);
    for (slab *sl : list_entries_safe(&n->partial, &slab::link)) {
        unsigned int free = slab_objects(sl->counts) - slab_inuse(sl->counts);
        if (!slab_inuse(sl->counts)) {
            remove_partial(n, sl);
            list_add(&sl->link, &discard);
        } else {
            BUG_ON(!free);
            // Sorts by free slots: 3 free goes to buckets[2]. Splicing from 31 down to 0, each
            // time at the head, leaves the fullest slabs first, so they are used up before emptier
            // ones. Slabs with more than 32 free stay behind them.
            if (free <= 32)
                list_move_tail(&sl->link, &buckets[free - 1]);
        }
    }
    for (int i = 31; i >= 0; i--)
        list_splice(&buckets[i], &n->partial);
    spin_unlock_irqrestore(&n->list_lock, flags);
    // Done without list_lock. The safe walk is needed because free_slab gives up the slab that
    // holds the link.
    for (slab *sl : list_entries_safe(&discard, &slab::link)) {
        sl->flags &= ~SLAB_PG_ON_PARTIAL;
        free_slab(s, sl);
    }
    return 0;
}

int __kmem_cache_shutdown(kmem_cache *s)
{
    flush_all_cpus_locked(s);
    // The flush may have passed a pending sheaf to RCU, and its callback can put sheaves into the
    // barn. So this wait has to come before barn_shrink.
    if (s->sheaf_capacity)
        rcu_barrier();
    if (s->barn)
        barn_shrink(s, s->barn);
    kmem_cache_node *n = s->node;
    LIST_HEAD(discard);
    unsigned long flags;
    spin_lock_irqsave(&n->list_lock, flags);
    for (slab *sl : list_entries_safe(&n->partial, &slab::link)) {
        if (!slab_inuse(sl->counts)) {
            remove_partial(n, sl);
            list_add(&sl->link, &discard);
        }
    }
    bool left = n->nr_partial != 0;
    spin_unlock_irqrestore(&n->list_lock, flags);
    for (slab *sl : list_entries_safe(&discard, &slab::link))
        free_slab(s, sl);
    // Nonzero when partial slabs remain, that is, slabs with objects still in use.
    return left;
}

void __kmem_cache_release(kmem_cache *s)
{
    if (cpu_sheaf_set *pcs = s->sheaf_set) {
        if (pcs->main && pcs->main != &static_empty_sheaf) {
            // The sheaves must have been flushed before; a sheaf still hanging here would lose its
            // objects.
            WARN_ON(pcs->spare || pcs->rcu_pending || pcs->main->size);
            free_empty_sheaf(s, pcs->main);
        }
        free_percpu(pcs);
        s->sheaf_set = nullptr;
    }
    if (s->barn) {
        WARN_ON(s->barn->full_count || s->barn->empty_count);
        kfree(s->barn);
        s->barn = nullptr;
    }
    if (s->node) {
        kmem_cache_free(kmem_cache_node_cache, s->node);
        s->node = nullptr;
    }
}

bool __kmem_cache_empty(kmem_cache *s) { return !s->node || !s->node->nr_partial; }

int slub_cpu_setup(unsigned int)
{
    // One barn serves the node, so the work is done once. After a failure the flag stays false,
    // and a later call skips the caches that already have theirs.
    if (node_has_barn)
        return 0;
    mutex_lock(&cache_list_mutex);
    for (kmem_cache *s : list_entries(&cache_list, &kmem_cache::list)) {
        if (!s->sheaf_capacity || s->barn)
            continue;
        auto *barn = static_cast<node_barn *>(kmalloc(sizeof(node_barn), GFP_KERNEL));
        if (!barn) {
            mutex_unlock(&cache_list_mutex);
            return -ENOMEM;
        }
        barn_init(barn);
        s->barn = barn;
    }
    node_has_barn = true;
    mutex_unlock(&cache_list_mutex);
    return 0;
}

int slub_cpu_dead(unsigned int)
{
    mutex_lock(&cache_list_mutex);
    for (kmem_cache *s : list_entries(&cache_list, &kmem_cache::list)) {
        if (!s->sheaf_capacity)
            continue;
        cpu_sheaf_set *pcs = s->sheaf_set;
        // Main is emptied but stays in place, as sheaf_set->main must remain valid; the spare is
        // freed, and the pending sheaf goes to RCU for its grace period.
        sheaf_flush_unused(s, pcs->main);
        if (pcs->spare) {
            sheaf_flush_unused(s, pcs->spare);
            free_empty_sheaf(s, pcs->spare);
            pcs->spare = nullptr;
        }
        if (pcs->rcu_pending) {
            call_rcu(&pcs->rcu_pending->rcu, rcu_free_sheaf_cb);
            pcs->rcu_pending = nullptr;
        }
    }
    mutex_unlock(&cache_list_mutex);
    return 0;
}

} // namespace vorel
