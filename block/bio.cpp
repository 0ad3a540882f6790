// Bios and bio sets: allocation from a set's slab with a mempool reserve and a per-CPU free
// cache, the rescuer that breaks allocation deadlocks under recursive submission, vector tables
// in four size classes, adding pages, folios, vmalloc ranges and user memory, clones, splits,
// chains with their iterative completion, and synchronous waits.
#include <asm/page.h>
#include <vorel/bio.h>
#include <vorel/blk-rq-qos.h>
#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/completion.h>
#include <vorel/cpuhotplug.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/irqflags.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/mutex.h>
#include <vorel/page-flags.h>
#include <vorel/pagemap.h>
#include <vorel/percpu.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/panic.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/uio.h>
#include <vorel/vmalloc.h>
#include <vorel/xarray.h>

namespace vorel {

// Zero-filled until init_bio sets it up, so it cannot serve allocations before that initcall has
// run.
constinit bioset default_bioset = {};

// ---- Vector-table size classes ------------------------------------------------------------

struct biovec_slab {
    unsigned nr_vecs;
    const char *name;
    kmem_cache *slab;
};
// The order is fixed: biovec_slab_for picks entries by index, and bioset_init takes entry 3 for
// the table reserve. The cache pointers stay null until init_bio creates them.
static constinit biovec_slab bvec_slabs[] = {
    {16, "biovec-16", nullptr},
    {64, "biovec-64", nullptr},
    {128, "biovec-128", nullptr},
    {BIO_MAX_VECS, "biovec-max", nullptr},
};

// Counts below 5 or above BIO_MAX_VECS end in BUG. Both callers ask for a table only when the
// count exceeds BIO_INLINE_VECS, since smaller tables sit behind the bio itself.
static biovec_slab *biovec_slab_for(unsigned nr_vecs)
{
    switch (nr_vecs) {
    case 5 ... 16:
        return &bvec_slabs[0];
    case 17 ... 64:
        return &bvec_slabs[1];
    case 65 ... 128:
        return &bvec_slabs[2];
    case 129 ... BIO_MAX_VECS:
        return &bvec_slabs[3];
    default:
        BUG();
    }
}

// A table of the class of *nr_vecs from its slab; *nr_vecs becomes the class size.
static biovec *bvec_alloc(unsigned short *nr_vecs, gfp_t gfp)
{
    // A request for 20 vectors becomes 64. The caller stores the rounded count as max_vecs, and
    // bvec_free later uses it to find the slab the table came from.
    biovec_slab *bvs = biovec_slab_for(*nr_vecs);
    *nr_vecs = u16(bvs->nr_vecs);
    return static_cast<biovec *>(kmem_cache_alloc(bvs->slab, gfp));
}

// Tables of the largest class go through the mempool even if they came straight from the slab, so
// that a drained reserve is refilled. Inline tables belong to the bio's own object, and a clone
// has a count of 0, so for both nothing is freed here.
static void bvec_free(mempool *pool, biovec *bv, unsigned short nr_vecs)
{
    BUG_ON(nr_vecs > BIO_MAX_VECS);
    if (nr_vecs == BIO_MAX_VECS)
        mempool_free(bv, pool);
    else if (nr_vecs > BIO_INLINE_VECS)
        kmem_cache_free(biovec_slab_for(nr_vecs)->slab, bv);
}

// ---- The slab registry: one cache per object size, shared by the sets of that size --------

struct bio_slab_entry {
    kmem_cache *slab;
    u32 slab_ref;
    u32 slab_size;
    char name[12];
};
// Held from the lookup to the store or the destroy, so two sets cannot create a cache for the same
// size, nor can one pick up a cache that is being torn down.
static DEFINE_MUTEX(bio_slab_lock);
static DEFINE_XARRAY(bio_slabs);

// This sum is the registry key. Sets whose pads differ but add up to the same size share one
// cache, and the pads must stay unchanged for the life of the set or its release looks under the
// wrong key.
static unsigned bs_bio_slab_size(const bioset *bs) { return bs->front_pad + unsigned(sizeof(bio)) + bs->back_pad; }

static kmem_cache *bio_find_or_create_slab(bioset *bs)
{
    unsigned size = bs_bio_slab_size(bs);
    mutex_lock(&bio_slab_lock);
    auto *bslab = static_cast<bio_slab_entry *>(xa_load(&bio_slabs, size));
    if (bslab) {
        bslab->slab_ref++;
        mutex_unlock(&bio_slab_lock);
        return bslab->slab;
    }
    bslab = static_cast<bio_slab_entry *>(kzalloc(sizeof(*bslab), GFP_KERNEL));
    if (!bslab)
        goto fail;
    snprintf(bslab->name, sizeof(bslab->name), "bio-%d", int(size));
    // With SLABF_TYPESAFE_BY_RCU the memory of a freed bio stays a bio of this cache through an
    // RCU grace period, although it may already have been handed out again.
    bslab->slab = kmem_cache_create(bslab->name, size, 32, SLABF_HWCACHE_ALIGN | SLABF_TYPESAFE_BY_RCU, nullptr);
    if (!bslab->slab)
        goto fail_free;
    bslab->slab_ref = 1;
    bslab->slab_size = size;
    // If the store fails, the entry could not be found again, so the cache and the entry are
    // undone in reverse order.
    if (!xa_err(xa_store(&bio_slabs, size, bslab, GFP_KERNEL))) {
        mutex_unlock(&bio_slab_lock);
        return bslab->slab;
    }
    kmem_cache_destroy(bslab->slab);
fail_free:
    kfree(bslab);
fail:
    mutex_unlock(&bio_slab_lock);
    return nullptr;
}

static void bio_put_slab(bioset *bs)
{
    unsigned size = bs_bio_slab_size(bs);
    mutex_lock(&bio_slab_lock);
    auto *bslab = static_cast<bio_slab_entry *>(xa_load(&bio_slabs, size));
    if (!bslab) {
        pr_err("bio: unable to find slab!\n");
        mutex_unlock(&bio_slab_lock);
        return;
    }
    WARN_ON_ONCE(bslab->slab != bs->bio_slab);
    WARN_ON(!bslab->slab_ref);
    if (bslab->slab_ref && --bslab->slab_ref == 0) {
        // The entry leaves the registry before its cache is destroyed, and its own memory goes
        // last because it still holds the cache pointer.
        xa_erase(&bio_slabs, size);
        kmem_cache_destroy(bslab->slab);
        kfree(bslab);
    }
    mutex_unlock(&bio_slab_lock);
}

// ---- Building -----------------------------------------------------------------------------

void bio_init(bio *b, block_device *bdev, biovec *table, unsigned short max_vecs, blk_opf_t opf)
{
    // Every field set in turn: cheaper than clearing the record with a string instruction on
    // the allocation fast path.
    b->next = nullptr;
    b->bdev = bdev;
    b->opf = opf;
    b->flags = 0;
    b->ioprio = 0;
    b->write_hint = 0;
    b->write_stream = 0;
    b->status = 0;
    b->gap_bit = 0;
    // The count starts at 1 for the bio's own completion; bio_chain adds one per child.
    atomic_set(&b->remaining, 1);
    b->io_vec = table;
    b->iter = bvec_iter{};
    b->cookie = BLK_QC_T_NONE;
    b->end_io = nullptr;
    b->private_data = nullptr;
    b->vcnt = 0;
    // Besides limiting additions, this value tells bvec_free how the table was allocated, so it
    // has to match the table passed in.
    b->max_vecs = max_vecs;
    atomic_set(&b->refs, 1);
    // Allocators working from a set assign the pool after this call. A bio without one is refused
    // by bio_free.
    b->pool = nullptr;
}

void bio_uninit(bio *) {}

void bio_reset(bio *b, block_device *bdev, blk_opf_t opf)
{
    biovec *table = b->io_vec;
    // The clearing stops short of max_vecs, so that field and those after it survive. The table
    // pointer is saved around it, and remaining goes back to 1 because a count of 0 would trip the
    // check in bio_remaining_done once the bio is chained.
    __builtin_memset(b, 0, __builtin_offsetof(bio, max_vecs));
    b->io_vec = table;
    atomic_set(&b->remaining, 1);
    b->bdev = bdev;
    b->opf = opf;
}

void bio_reuse(bio *b, blk_opf_t opf)
{
    // A clone borrows its table from another bio, so its vectors cannot be taken as its own data.
    if (WARN_ON_ONCE(bio_flagged(b, BIO_CLONED)))
        return;
    unsigned short vcnt = b->vcnt;
    bio_end_io_t *end_io = b->end_io;
    void *priv = b->private_data;
    bio_reset(b, b->bdev, opf);
    b->vcnt = vcnt;
    b->end_io = end_io;
    b->private_data = priv;
    // The size is summed again from the vectors, because the iterator may have been used up by the
    // earlier run: three vectors of 4096 give 12288 whatever was left.
    u32 size = 0;
    for (unsigned i = 0; i < vcnt; i++)
        size += b->io_vec[i].bv_len;
    b->iter.size = size;
}

// The memory comes back uninitialised, with room for the vectors behind the bio, so bio_init must
// follow. The bio belongs to no set and cannot be released through bio_free.
bio *bio_kmalloc(unsigned short nr_vecs, gfp_t gfp)
{
    if (nr_vecs > 1024)
        return nullptr;
    return static_cast<bio *>(kmalloc(sizeof(bio) + nr_vecs * sizeof(biovec), gfp));
}

// ---- The per-CPU cache ---------------------------------------------------------------------

// One CPU: a per-CPU handle is the address of CPU 0's copy.
static bio_alloc_cache *this_cache(bioset *bs) { return bs->cache; }

// The task list must be empty, as it is overwritten. Interrupts are off because a release in hard
// interrupt context pushes onto the other list and would otherwise be lost between the two
// assignments.
static void bio_alloc_irq_cache_splice(bio_alloc_cache *cache)
{
    unsigned long flags;
    local_irq_save(flags);
    cache->free_list = cache->free_list_irq;
    cache->free_list_irq = nullptr;
    cache->nr += cache->nr_irq;
    cache->nr_irq = 0;
    local_irq_restore(flags);
}

static void bio_free(bio *b);

// Frees every bio of a cache, both lists.
static void bio_alloc_cache_prune(bio_alloc_cache *cache)
{
    // The first pass frees the task list and moves the interrupt list over; the second frees what
    // was moved.
    for (int pass = 0; pass < 2; pass++) {
        while (bio *b = cache->free_list) {
            cache->free_list = b->next;
            cache->nr--;
            bio_free(b);
        }
        bio_alloc_irq_cache_splice(cache);
    }
}

static int bio_cpu_dead(unsigned int, hlist_node *node)
{
    bioset *bs = container_of(node, bioset, cpuhp_dead);
    if (bs->cache)
        bio_alloc_cache_prune(this_cache(bs));
    return 0;
}

static __always_inline bio *bio_alloc_percpu_cache(block_device *bdev, unsigned short nr_vecs, blk_opf_t opf, bioset *bs)
{
    // Without preemption the task list needs no lock: interrupt code uses its own list.
    preempt_disable();
    bio_alloc_cache *cache = this_cache(bs);
    if (!cache->free_list) {
        // Moving the interrupt list over costs an interrupts-off section, so it is done for a
        // batch. Below the threshold null is returned even though a few bios wait there.
        if (READ_ONCE(cache->nr_irq) >= ALLOC_CACHE_THRESHOLD)
            bio_alloc_irq_cache_splice(cache);
        if (!cache->free_list) {
            preempt_enable();
            return nullptr;
        }
    }
    bio *b = cache->free_list;
    cache->free_list = b->next;
    cache->nr--;
    preempt_enable();
    // The bio has left the cache and belongs to this caller, so it is rebuilt with preemption on.
    // It gets an inline table, which is why larger requests must not come this way.
    bio_init(b, bdev, nr_vecs ? bio_inline_vecs(b) : nullptr, nr_vecs, opf);
    b->pool = bs;
    return b;
}

// ---- The rescuer ---------------------------------------------------------------------------

static void bio_alloc_rescue(work_item *work)
{
    bioset *bs = container_of(work, bioset, rescue_work);
    // The lock is dropped around the submission and the list looked at afresh each time, so bios
    // punted meanwhile are picked up in the same run.
    for (;;) {
        spin_lock(&bs->rescue_lock);
        bio *b = bio_list_pop(&bs->rescue_list);
        spin_unlock(&bs->rescue_lock);
        if (!b)
            break;
        submit_bio_noacct(b);
    }
}

// Hands the bios of this set waiting on the task's pending lists to the rescuer, which submits
// them while the task waits on the set's mempool.
static void punt_bios_to_rescuer(bioset *bs)
{
    bio_list punt, nopunt;
    bio_list *lists = current->bio_list;
    bio_list_init(&punt);
    for (int i = 0; i < 2; i++) {
        bio_list_init(&nopunt);
        // Bios of other sets go back to their list in the order they had. Only completions of this
        // set's bios can refill the reserve the task is about to wait on.
        while (bio *b = bio_list_pop(&lists[i]))
            bio_list_add(b->pool == bs ? &punt : &nopunt, b);
        lists[i] = nopunt;
    }
    spin_lock(&bs->rescue_lock);
    bio_list_merge(&bs->rescue_list, &punt);
    spin_unlock(&bs->rescue_lock);
    // The work is queued after the merge, so the rescuer finds the bios on its list.
    queue_work(bs->rescue_workqueue, &bs->rescue_work);
}

// ---- Allocation and release ----------------------------------------------------------------

bio *bio_alloc_bioset(block_device *bdev, unsigned short nr_vecs, blk_opf_t opf, gfp_t gfp, bioset *bs)
{
    gfp_t try_gfp = gfp;
    biovec *bvl = nullptr;
    void *p = nullptr;
    bio *b;

    // A set created without BIOSET_NEED_VECS has no table reserve and no inline room, so it can
    // only give bios without vectors.
    if (WARN_ON_ONCE(!mempool_initialized(&bs->bvec_pool) && nr_vecs > 0))
        return nullptr;
    // The first tries leave the mempool's reserve to the memory-pressure path.
    if (gfpflags_allow_blocking(gfp))
        try_gfp = (gfp & ~(__GFP_DIRECT_RECLAIM | __GFP_IO)) | __GFP_NORETRY | __GFP_NOWARN | __GFP_NOMEMALLOC;

    if (bs->cache && nr_vecs <= BIO_INLINE_VECS) {
        // The mark makes bio_put return the bio to the per-CPU cache later.
        opf |= REQ_ALLOC_CACHE;
        b = bio_alloc_percpu_cache(bdev, nr_vecs, opf, bs);
        if (b)
            return b;
        // An empty cache goes straight to the reserve.
    } else {
        // The mark is removed because the cache hands bios out with inline tables: a bio with a
        // separate table would lose track of it there.
        opf &= ~REQ_ALLOC_CACHE;
        p = kmem_cache_alloc(bs->bio_slab, try_gfp);
        if (p && nr_vecs > BIO_INLINE_VECS) {
            bvl = bvec_alloc(&nr_vecs, try_gfp);
            // A bio without its table is of no use, so it is given back and both parts are taken
            // from the reserves below.
            if (!bvl) {
                kmem_cache_free(bs->bio_slab, p);
                p = nullptr;
            }
        }
    }

    if (!p) {
        // A caller that cannot sleep gets null here and does not draw on the reserve.
        if (!gfpflags_allow_blocking(gfp))
            return nullptr;
        // Bios of this set queued by this task's submission loop would only be sent after it
        // returns: hand them to the rescuer before waiting on the reserve.
        if (current->bio_list && bs->rescue_workqueue &&
            (!bio_list_empty(&current->bio_list[0]) || !bio_list_empty(&current->bio_list[1])))
            punt_bios_to_rescuer(bs);
        // A bio asked of the cache keeps its mark, so that its release fills the cache: without
        // it an emptied cache would never hold a bio again.
        p = mempool_alloc(&bs->bio_pool, gfp);
        // The reserve holds tables of the largest class, so a request for 20 vectors ends up with
        // BIO_MAX_VECS. With a blocking gfp mempool_alloc waits rather than fails, hence no null
        // checks.
        if (nr_vecs > BIO_INLINE_VECS) {
            bvl = static_cast<biovec *>(mempool_alloc(&bs->bvec_pool, gfp));
            nr_vecs = BIO_MAX_VECS;
        }
    }

    // The front pad lies before the bio in the same object, so bio_free has to subtract the same
    // amount to recover the address it gives back.
    b = reinterpret_cast<bio *>(static_cast<char *>(p) + bs->front_pad);
    if (nr_vecs == 0)
        bio_init(b, bdev, nullptr, 0, opf);
    else if (nr_vecs <= BIO_INLINE_VECS)
        bio_init(b, bdev, bio_inline_vecs(b), nr_vecs, opf);
    else
        bio_init(b, bdev, bvl, nr_vecs, opf);
    b->pool = bs;
    return b;
}

static void bio_free(bio *b)
{
    bioset *bs = b->pool;
    if (WARN_ON_ONCE(!bs))
        return;
    if (b->max_vecs > BIO_MAX_VECS) {
        WARN_ON_ONCE(1);
        BUG();
    }
    // The table goes first: its address and size are read from the bio, whose memory is given up
    // in the next step.
    bvec_free(&bs->bvec_pool, b->io_vec, b->max_vecs);
    mempool_free(static_cast<char *>(static_cast<void *>(b)) - bs->front_pad, &bs->bio_pool);
}

static __always_inline void bio_put_percpu_cache(bio *b)
{
    preempt_disable();
    bio_alloc_cache *cache = this_cache(b->pool);
    // The limit counts both lists together; past it bios go back to the set.
    if (READ_ONCE(cache->nr_irq) + cache->nr > ALLOC_CACHE_MAX) {
        preempt_enable();
        bio_free(b);
        return;
    }
    // Task and hard interrupt context each push onto their own list. Other contexts, such as a
    // softirq, could interrupt a task halfway through changing the task list, so there the bio is
    // freed directly.
    if (in_task()) {
        b->bdev = nullptr;
        b->next = cache->free_list;
        cache->free_list = b;
        cache->nr++;
    } else if (in_hardirq()) {
        b->next = cache->free_list_irq;
        cache->free_list_irq = b;
        cache->nr_irq++;
    } else {
        preempt_enable();
        bio_free(b);
        return;
    }
    preempt_enable();
}

void bio_put(bio *b)
{
    // Without the flag a bio has a single owner and the first put releases it, which saves an
    // atomic operation.
    if (bio_flagged(b, BIO_HAS_REFS)) {
        BUG_ON(atomic_read(&b->refs) <= 0);
        if (!atomic_dec_and_test(&b->refs))
            return;
    }
    // The set's reserve is refilled before the cache: a task waiting on the reserve is woken
    // only by a bio given back to it, never by one kept in the cache.
    if ((b->opf & REQ_ALLOC_CACHE) && READ_ONCE(b->pool->bio_pool.curr_nr) >= b->pool->bio_pool.min_nr)
        bio_put_percpu_cache(b);
    else
        bio_free(b);
}

// The vector table is shared, not copied, so the source's table must outlive the clone. The
// iterator is copied as it stands: a source already advanced by 4096 bytes gives a clone that
// starts there.
static void bio_clone_fields(bio *b, bio *src, block_device *bdev)
{
    bio_set_flag(b, BIO_CLONED);
    b->ioprio = src->ioprio;
    b->write_hint = src->write_hint;
    b->write_stream = src->write_stream;
    b->iter = src->iter;
    b->io_vec = src->io_vec;
    // The remapped mark says something about the source's device, so it is not carried over to a
    // different one.
    if (bdev && bdev == src->bdev && bio_flagged(src, BIO_REMAPPED))
        bio_set_flag(b, BIO_REMAPPED);
}

bio *bio_alloc_clone(block_device *bdev, bio *src, gfp_t gfp, bioset *bs)
{
    // Asking for 0 vectors leaves max_vecs at 0, so releasing the clone does not free the borrowed
    // table.
    bio *b = bio_alloc_bioset(bdev, 0, src->opf, gfp, bs);
    if (!b)
        return nullptr;
    bio_clone_fields(b, src, bdev);
    return b;
}

int bio_init_clone(block_device *bdev, bio *b, bio *src, gfp_t)
{
    bio_init(b, bdev, src->io_vec, 0, src->opf);
    bio_clone_fields(b, src, bdev);
    return 0;
}

// ---- Adding data --------------------------------------------------------------------------

static phys_addr_t page_phys(const page *pg) { return phys_addr_t(page_to_pfn(pg)) << PAGE_SHIFT; }

bool bvec_try_merge_page(biovec *bv, page *pg, unsigned len, unsigned off)
{
    // Address of the last byte held. A vector at 0x1000 of 0x200 bytes ends at 0x11ff and accepts
    // data starting at 0x1200.
    phys_addr_t vec_end = page_phys(bv->bv_page) + bv->bv_offset + bv->bv_len - 1;
    phys_addr_t page_addr = page_phys(pg);
    if (vec_end != page_addr + off - 1)
        return false;
    // Across a page boundary the descriptors must run on too.
    size_t last = (size_t(bv->bv_offset) + bv->bv_len - 1) / PAGE_SIZE;
    // Physically adjacent pages need not have adjacent descriptors, yet users of a vector step
    // with bv_page + n. With 4096-byte pages, an offset of 0 and 8192 bytes held, last is 1 and
    // the new page must be bv_page + 2.
    if (((page_addr + off) & (PAGE_SIZE - 1)) == 0 && bv->bv_page + last + 1 != pg)
        return false;
    bv->bv_len += len;
    return true;
}

bool bvec_try_merge_hw_page(request_queue *q, biovec *bv, page *pg, unsigned len, unsigned off)
{
    u32 mask = q->limits.seg_boundary_mask;
    phys_addr_t addr1 = page_phys(bv->bv_page) + bv->bv_offset;
    phys_addr_t addr2 = page_phys(pg) + off + len - 1;
    // Setting the mask bits maps an address to the end of its boundary window, so equal results
    // mean the same window. With a mask of 0xffff, 0x1f000 and 0x20fff give 0x1ffff and 0x2ffff
    // and are kept apart.
    if ((addr1 | mask) != (addr2 | mask))
        return false;
    if (u64(bv->bv_len) + len > q->limits.max_segment_size)
        return false;
    return bvec_try_merge_page(bv, pg, len, off);
}

// Neither merges nor refuses: a full table or a clone is warned about and written all the same, so
// the caller must have made sure of the room and of the 32-bit total size.
void __bio_add_page(bio *b, page *pg, unsigned len, unsigned off)
{
    WARN_ON_ONCE(bio_flagged(b, BIO_CLONED));
    WARN_ON_ONCE(b->vcnt >= b->max_vecs);
    b->io_vec[b->vcnt] = biovec{pg, len, off};
    b->iter.size += len;
    b->vcnt++;
}

// All or nothing: the result is len, or 0 with the bio unchanged.
int bio_add_page(bio *b, page *pg, unsigned len, unsigned offset)
{
    if (WARN_ON_ONCE(bio_flagged(b, BIO_CLONED)))
        return 0;
    if (WARN_ON_ONCE(len == 0))
        return 0;
    // The total is kept in 32 bits, so the sum is checked in 64 bits before it can wrap.
    if (u64(b->iter.size) + len > 0xffffffffull)
        return 0;
    // Merging is tried before the room check, because adjoining data still fits a bio whose table
    // is full.
    if (b->vcnt > 0 && bvec_try_merge_page(&b->io_vec[b->vcnt - 1], pg, len, offset)) {
        b->iter.size += len;
        return int(len);
    }
    if (b->vcnt >= b->max_vecs)
        return 0;
    __bio_add_page(b, pg, len, offset);
    return int(len);
}

bool bio_add_folio(bio *b, folio *f, size_t len, size_t off)
{
    if (len > 0xffffffffu || off > 0xffffffffu)
        return false;
    // The offset is split into a page and a remainder: with 4096-byte pages, 9000 becomes page 2
    // and offset 808.
    return bio_add_page(b, folio_page(f, off / PAGE_SIZE), unsigned(len), unsigned(off % PAGE_SIZE)) > 0;
}

void bio_add_folio_nofail(bio *b, folio *f, size_t len, size_t off)
{
    __bio_add_page(b, folio_page(f, off / PAGE_SIZE), unsigned(len), unsigned(off % PAGE_SIZE));
}

void bio_add_virt_nofail(bio *b, void *vaddr, unsigned len)
{
    __bio_add_page(b, virt_to_page(vaddr), len, unsigned(reinterpret_cast<unsigned long>(vaddr) & (PAGE_SIZE - 1)));
}

unsigned bio_add_vmalloc_chunk(bio *b, void *vaddr, unsigned len)
{
    unsigned off = unsigned(reinterpret_cast<unsigned long>(vaddr) & (PAGE_SIZE - 1));
    // Neighbouring vmalloc pages may lie anywhere in physical memory, so a chunk stops at the page
    // end: offset 0xf00 with 0x300 bytes wanted gives 0x100.
    unsigned n = min(len, unsigned(PAGE_SIZE) - off);
    if (bio_add_page(b, vmalloc_to_page(vaddr), n, off) < int(n))
        return 0;
    return n;
}

// The length must not be zero, as the loop adds before it tests. On failure the chunks added so
// far stay in the bio.
bool bio_add_vmalloc(bio *b, void *vaddr, unsigned len)
{
    do {
        unsigned added = bio_add_vmalloc_chunk(b, vaddr, len);
        if (!added)
            return false;
        vaddr = static_cast<char *>(vaddr) + added;
        len -= added;
    } while (len);
    return true;
}

void bio_iov_bvec_set(bio *b, const iov_iter *iter)
{
    // The table belongs to the iterator's owner. A max_vecs of 0 keeps bvec_free away from it, and
    // the cloned flag set below makes bio_add_page refuse to extend it.
    WARN_ON_ONCE(b->max_vecs != 0);
    b->io_vec = const_cast<biovec *>(iter->bv);
    b->iter.idx = 0;
    b->iter.bvec_done = u32(iter->seg_offset);
    b->iter.size = u32(iov_iter_count(iter));
    bio_set_flag(b, BIO_CLONED);
}

int bio_iov_iter_align_down(bio *b, iov_iter *iter, unsigned len_align_mask)
{
    // The mask is the alignment minus one: 5000 bytes with a mask of 511 leave 392 to give back.
    // The iterator is wound back by the same amount, so the caller sees those bytes again.
    size_t nbytes = b->iter.size & len_align_mask;
    if (!nbytes)
        return 0;
    iov_iter_revert(iter, nbytes);
    b->iter.size -= u32(nbytes);
    // Vectors are trimmed from the end. With 392 bytes to cut and a last vector of 300, that one
    // is dropped, its pages unpinned, and 92 come off the one before.
    while (nbytes && b->vcnt) {
        biovec *bv = &b->io_vec[b->vcnt - 1];
        if (nbytes < bv->bv_len) {
            bv->bv_len -= u32(nbytes);
            break;
        }
        if (bio_flagged(b, BIO_PAGES_PINNED)) {
            size_t first = bv->bv_offset / PAGE_SIZE, last = (size_t(bv->bv_offset) + bv->bv_len - 1) / PAGE_SIZE;
            for (size_t k = first; k <= last; k++)
                unpin_user_page(bv->bv_page + k);
        }
        nbytes -= bv->bv_len;
        b->vcnt--;
    }
    // No vector left means that not even one aligned block was obtained, which is reported as an
    // error rather than as an empty success.
    return b->vcnt ? 0 : -EFAULT;
}

int bio_iov_iter_get_pages(bio *b, iov_iter *iter, unsigned len_align_mask)
{
    if (WARN_ON_ONCE(bio_flagged(b, BIO_CLONED)))
        return -EIO;
    // An iterator over bvecs is borrowed as a whole: nothing is pinned, and the alignment trimming
    // is skipped.
    if (iov_iter_is_bvec(iter)) {
        bio_iov_bvec_set(b, iter);
        iov_iter_advance(iter, b->iter.size);
        return 0;
    }
    if (iov_iter_extract_will_pin(iter))
        bio_set_flag(b, BIO_PAGES_PINNED);
    unsigned flags = 0;
    if (b->bdev && (b->bdev->bd_queue->limits.features & BLK_FEAT_PCI_P2PDMA))
        flags |= ITER_ALLOW_P2PDMA;
    do {
        size_t room = 0xffffffffu - b->iter.size;
        long ret = iov_iter_extract_bvecs(iter, b->io_vec, room, &b->vcnt, b->max_vecs, flags);
        if (ret <= 0) {
            // An error after some progress is not reported: the bio goes out with what it has, and
            // the iterator still holds the rest.
            if (!b->vcnt)
                return int(ret ? ret : -EFAULT);
            break;
        }
        b->iter.size += u32(ret);
    } while (iov_iter_count(iter) && b->vcnt < b->max_vecs);
    return bio_iov_iter_align_down(b, iter, len_align_mask);
}

// ---- Bounce buffers -------------------------------------------------------------------------

// A folio of at most size bytes, halving down to align: the last try is an ordinary blocking
// allocation of the smallest size.
static folio *bounce_folio_alloc(size_t size, size_t align, size_t *got)
{
    size_t min_size = max(align, size_t(PAGE_SIZE));
    for (size_t sz = max(size, min_size);; sz /= 2) {
        // Halving can fall below the minimum: 20 KiB with a minimum of 12 KiB gives 10, which is
        // lifted to 12 and becomes the last try.
        if (sz < min_size)
            sz = min_size;
        unsigned order = 0;
        // Orders are powers of two, so the folio may be larger than asked: 12 KiB with 4 KiB pages
        // takes order 2, 16 KiB. Callers therefore clamp to the size they wanted.
        while ((size_t(PAGE_SIZE) << order) < sz)
            order++;
        bool last = sz == min_size;
        gfp_t gfp = last ? GFP_KERNEL : (GFP_KERNEL & ~__GFP_DIRECT_RECLAIM) | __GFP_NORETRY | __GFP_NOWARN;
        if (order)
            gfp |= __GFP_COMP;
        folio *f = __folio_alloc_noprof(gfp, order, -1, nullptr);
        if (f) {
            *got = folio_bytes(f);
            return f;
        }
        if (last)
            return nullptr;
    }
}

static void bio_free_bounce_folios(bio *b, unsigned from, unsigned to)
{
    for (unsigned i = from; i < to; i++)
        folio_put(page_folio(b->io_vec[i].bv_page));
}

static size_t bounce_step(size_t left, size_t align)
{
    size_t step = min(left, size_t(1) << 20);
    // A step well above the alignment is rounded down to a power of two so that it fills its
    // folio: 700000 bytes become 524288.
    if (step > 2 * align) {
        size_t p = 1;
        while (p * 2 <= step)
            p *= 2;
        step = p;
    }
    return step;
}

int bio_iov_iter_bounce(bio *b, iov_iter *iter, size_t maxlen, size_t align)
{
    if (!align)
        align = 1;
    size_t len = min(maxlen, iov_iter_count(iter));
    // A write copies the user's data into new folios now. A read gets one folio for the device to
    // fill, and the user pages are pinned behind it so that bio_iov_iter_unbounce can copy into
    // them.
    if (op_is_write(bio_op(b))) {
        if (WARN_ON_ONCE(bio_flagged(b, BIO_CLONED) || b->vcnt || b->vcnt >= b->max_vecs))
            return -EINVAL;
        while (len && b->vcnt < b->max_vecs) {
            size_t step = bounce_step(len, align);
            if (u64(b->iter.size) + step > 0xffffffffull)
                break;
            size_t got;
            folio *f = bounce_folio_alloc(step, align, &got);
            // Running out of memory ends the loop without an error if earlier folios already hold
            // data; an empty bio is caught by the size check further down.
            if (!f)
                break;
            size_t n = min(step, got);
            __bio_add_page(b, &f->p, unsigned(n), 0);
            if (copy_from_iter(page_address(&f->p), n, iter) != n) {
                // After a failed copy the folios collected so far are released and the bio is left
                // empty.
                bio_free_bounce_folios(b, 0, b->vcnt);
                b->vcnt = 0;
                b->iter.size = 0;
                return -EFAULT;
            }
            len -= n;
        }
    } else {
        if (WARN_ON_ONCE(bio_flagged(b, BIO_CLONED) || b->vcnt || b->max_vecs < 2))
            return -EINVAL;
        size_t want = min(len, size_t(1) << 20);
        size_t got;
        folio *f = want ? bounce_folio_alloc(want, align, &got) : nullptr;
        if (!f)
            return -ENOMEM;
        size_t cover = min(want, got);
        if (iov_iter_extract_will_pin(iter))
            bio_set_flag(b, BIO_PAGES_PINNED);
        // The user pages go after vector 0, which describes the bounce folio.
        b->vcnt = 1;
        size_t pinned = 0;
        while (pinned < cover && b->vcnt < b->max_vecs) {
            long ret = iov_iter_extract_bvecs(iter, b->io_vec, cover - pinned, &b->vcnt, b->max_vecs, 0);
            if (ret <= 0) {
                if (b->vcnt == 1) {
                    folio_put(f);
                    b->vcnt = 0;
                    bio_clear_flag(b, BIO_PAGES_PINNED);
                    return int(ret ? ret : -EFAULT);
                }
                break;
            }
            pinned += size_t(ret);
        }
        // Vector 0 is filled in last, when the number of bytes with a destination is known. The
        // size counts that vector alone, so the device does not reach the user pages.
        b->io_vec[0] = biovec{&f->p, u32(pinned), 0};
        b->iter.size = u32(pinned);
    }
    if (!b->iter.size)
        return -ENOMEM;
    // Align down: for a read the trimming applies to the user vectors, vector 0 then matching.
    size_t excess = b->iter.size % align;
    // With an alignment of 4096, 10000 bytes leave an excess of 1808 and 8192 remain. The iterator
    // gives the excess back to the caller.
    if (excess) {
        iov_iter_revert(iter, excess);
        b->iter.size -= u32(excess);
        size_t cut = excess;
        // For a read the cut stops before vector 0, which is the bounce folio and is shortened
        // separately below.
        unsigned first = op_is_write(bio_op(b)) ? 0 : 1;
        while (cut && b->vcnt > first) {
            biovec *bv = &b->io_vec[b->vcnt - 1];
            if (cut < bv->bv_len) {
                bv->bv_len -= u32(cut);
                break;
            }
            cut -= bv->bv_len;
            if (first == 0)
                folio_put(page_folio(bv->bv_page));
            else if (bio_flagged(b, BIO_PAGES_PINNED))
                for (size_t k = bv->bv_offset / PAGE_SIZE; k <= (size_t(bv->bv_offset) + bv->bv_len - 1) / PAGE_SIZE; k++)
                    unpin_user_page(bv->bv_page + k);
            b->vcnt--;
        }
        if (!op_is_write(bio_op(b)))
            b->io_vec[0].bv_len = b->iter.size;
        if (!b->iter.size) {
            bio_iov_iter_unbounce(b, true, false);
            return -ENOMEM;
        }
    }
    return 0;
}

void bio_iov_iter_unbounce(bio *b, bool is_error, bool mark_dirty)
{
    if (op_is_write(bio_op(b))) {
        // The data of a write was copied before submission, so only the folios are left to
        // release.
        bio_free_bounce_folios(b, 0, b->vcnt);
        return;
    }
    if (!b->vcnt)
        return;
    char *src = static_cast<char *>(page_address(b->io_vec[0].bv_page));
    size_t left = b->io_vec[0].bv_len;
    // Vector 0 is the source and the user vectors follow in order, so src runs straight through
    // the bounce folio. On an error the copy is skipped but the pins are still dropped.
    for (unsigned i = 1; i < b->vcnt; i++) {
        biovec *bv = &b->io_vec[i];
        if (!is_error) {
            size_t n = min(left, size_t(bv->bv_len));
            // User pages of a vector may run over several descriptors: copy page by page.
            size_t done = 0;
            while (done < n) {
                size_t off = bv->bv_offset + done;
                size_t chunk = min(n - done, size_t(PAGE_SIZE) - off % PAGE_SIZE);
                memcpy(static_cast<char *>(page_address(bv->bv_page + off / PAGE_SIZE)) + off % PAGE_SIZE, src, chunk);
                src += chunk;
                done += chunk;
            }
            left -= n;
            WARN_ON_ONCE(n < bv->bv_len);
        }
        if (bio_flagged(b, BIO_PAGES_PINNED)) {
            size_t first = bv->bv_offset / PAGE_SIZE, last = (size_t(bv->bv_offset) + bv->bv_len - 1) / PAGE_SIZE;
            if (mark_dirty) {
                folio *f = page_folio(bv->bv_page);
                // The folio lock can sleep, so a call with mark_dirty on pinned pages needs
                // process context.
                folio_lock(f);
                folio_mark_dirty(f);
                folio_unlock(f);
            }
            for (size_t k = first; k <= last; k++)
                unpin_user_page(bv->bv_page + k);
        }
    }
    // The bounce folio goes last, after the copies that read from it.
    folio_put(page_folio(b->io_vec[0].bv_page));
}

// ---- Moving through data -------------------------------------------------------------------

biovec bvec_iter_bvec(const biovec *table, const bvec_iter &iter)
{
    const biovec &v = table[iter.idx];
    // The piece returned stays within one page. With 4096-byte pages, a vector offset of 3000 and
    // 2000 bytes done, off is 5000: the second page at offset 904, with at most 3192 bytes.
    size_t off = size_t(v.bv_offset) + iter.bvec_done;
    unsigned len = min(iter.size, v.bv_len - iter.bvec_done);
    len = min(len, unsigned(PAGE_SIZE - off % PAGE_SIZE));
    return biovec{v.bv_page + off / PAGE_SIZE, len, unsigned(off % PAGE_SIZE)};
}

void bvec_iter_advance(const biovec *table, bvec_iter *iter, unsigned bytes)
{
    if (WARN_ONCE(bytes > iter->size, "Attempted to advance past end of bvec iter\n")) {
        iter->size = 0;
        return;
    }
    iter->size -= bytes;
    // Counting from the start of the current vector lets one loop do the work. With vectors of
    // 4096, 1000 bytes done and 5000 to go, the sum 6000 passes one vector and leaves 1904 in the
    // next.
    bytes += iter->bvec_done;
    unsigned idx = iter->idx;
    // Testing bytes first ends the loop when the data is used up exactly; otherwise the entry
    // after the last vector would be read.
    while (bytes && bytes >= table[idx].bv_len) {
        bytes -= table[idx].bv_len;
        idx++;
    }
    iter->idx = idx;
    iter->bvec_done = bytes;
}

static void bio_advance_iter(const bio *b, bvec_iter *iter, unsigned bytes)
{
    iter->sector += bytes >> 9;
    // Operations without data have a size but no table to walk, so the size alone is reduced.
    if (op_has_no_data(b->opf)) {
        iter->size -= min(bytes, iter->size);
        return;
    }
    bvec_iter_advance(b->io_vec, iter, bytes);
}

// The step must not go past the current vector, which is not checked. The copy and zero loops meet
// this by advancing by pieces from bvec_iter_bvec.
void bio_advance_iter_single(const bio *b, bvec_iter *iter, unsigned bytes)
{
    iter->sector += bytes >> 9;
    if (op_has_no_data(b->opf)) {
        iter->size -= min(bytes, iter->size);
        return;
    }
    unsigned done = iter->bvec_done + bytes;
    iter->size -= bytes;
    if (done == b->io_vec[iter->idx].bv_len) {
        iter->idx++;
        iter->bvec_done = 0;
    } else {
        iter->bvec_done = done;
    }
}

void __bio_advance(bio *b, unsigned bytes) { bio_advance_iter(b, &b->iter, bytes); }

static void folio_iter_fill(folio_iter *fi, bio *b)
{
    const biovec &v = b->io_vec[fi->idx];
    folio *f = page_folio(v.bv_page);
    // The vector may start at a page inside its folio, so the position is the pages before it,
    // plus the vector's own offset, plus the bytes already visited.
    size_t off = (size_t(v.bv_page - &f->p)) * PAGE_SIZE + v.bv_offset + (v.bv_len - fi->remaining);
    // Whole pages of the vector past its folio's end belong to the folio that follows.
    while (off >= folio_bytes(f)) {
        off -= folio_bytes(f);
        f = page_folio(&f->p + folio_nr_pages(f));
    }
    fi->f = f;
    fi->offset = off;
    fi->length = min(size_t(fi->remaining), folio_bytes(f) - off);
}

void bio_first_folio(folio_iter *fi, bio *b, unsigned idx)
{
    fi->idx = idx;
    // A null folio ends the callers' loops. Clones have a vcnt of 0, so a walk over one ends at
    // once.
    if (idx >= b->vcnt) {
        fi->f = nullptr;
        return;
    }
    fi->remaining = b->io_vec[idx].bv_len;
    folio_iter_fill(fi, b);
}

void bio_next_folio(folio_iter *fi, bio *b)
{
    fi->remaining -= fi->length;
    if (fi->remaining) {
        // The piece before ran to its folio's end: the vector goes on at the start of the
        // folio that follows (found from the current one, not by walking from the vector's
        // first page again).
        folio *f = page_folio(&fi->f->p + folio_nr_pages(fi->f));
        fi->f = f;
        fi->offset = 0;
        fi->length = min(fi->remaining, folio_bytes(f));
        return;
    }
    bio_first_folio(fi, b, fi->idx + 1);
}

void bio_trim(bio *b, u64 offset, u64 size)
{
    constexpr u64 MAX_SECTORS = 0xffffffffull >> 9;
    // Both values are bounded before they are added, so the sum cannot wrap and the later shifts
    // fit in 32 bits.
    if (WARN_ON_ONCE(offset > MAX_SECTORS || size > MAX_SECTORS || offset + size > bio_sectors(b)))
        return;
    if (WARN_ON_ONCE((b->opf & REQ_ATOMIC) && size))
        return;
    size <<= 9;
    if (offset == 0 && size == b->iter.size)
        return;
    // Offset and size are in sectors: offset 8 and size 16 skip 4096 bytes and keep 8192.
    bio_advance(b, unsigned(offset << 9));
    b->iter.size = u32(size);
}

void bio_copy_data_iter(bio *dst, bvec_iter *dst_iter, bio *src, bvec_iter *src_iter)
{
    // Stops when the shorter of the two runs out. Each step is the smaller of two pieces lying
    // within a page, so the two bios may be divided into vectors differently.
    while (src_iter->size && dst_iter->size) {
        biovec s = bvec_iter_bvec(src->io_vec, *src_iter);
        biovec d = bvec_iter_bvec(dst->io_vec, *dst_iter);
        unsigned bytes = min(s.bv_len, d.bv_len);
        memcpy(static_cast<char *>(page_address(d.bv_page)) + d.bv_offset,
               static_cast<char *>(page_address(s.bv_page)) + s.bv_offset, bytes);
        bio_advance_iter_single(src, src_iter, bytes);
        bio_advance_iter_single(dst, dst_iter, bytes);
    }
}

void bio_copy_data(bio *dst, bio *src)
{
    // Working on copies of the iterators leaves both bios at their positions.
    bvec_iter s = src->iter, d = dst->iter;
    bio_copy_data_iter(dst, &d, src, &s);
}

void zero_fill_bio_iter(bio *b, bvec_iter iter)
{
    while (iter.size) {
        biovec v = bvec_iter_bvec(b->io_vec, iter);
        memset(static_cast<char *>(page_address(v.bv_page)) + v.bv_offset, 0, v.bv_len);
        bio_advance_iter_single(b, &iter, v.bv_len);
    }
}

// Zeroes the bytes of the bio from offset done onwards, walking from its own iterator.
static void bio_zero_tail(bio *b, unsigned done)
{
    bvec_iter iter = b->iter;
    bvec_iter_advance(b->io_vec, &iter, done);
    zero_fill_bio_iter(b, iter);
}

void guard_bio_eod(bio *b)
{
    u64 maxsector = bdev_nr_sectors(b->bdev);
    if (!maxsector)
        return;
    if (b->iter.sector >= maxsector)
        return;
    maxsector -= b->iter.sector;
    if (u64(b->iter.size >> 9) <= maxsector)
        return;
    // On a device of 1000 sectors, an 8-sector bio at 996 is cut to 4 sectors, 2048 bytes. For a
    // read the rest is zeroed first, because the walk needs the full size still in place.
    unsigned new_size = unsigned(maxsector << 9);
    if (bio_op(b) == REQ_OP_READ)
        bio_zero_tail(b, new_size);
    b->iter.size = new_size;
}

// ---- Chains, completion and waits ----------------------------------------------------------

void bio_chain_endio(bio *) { BUG(); }

void bio_chain(bio *b, bio *parent)
{
    // The child's two completion fields are taken over by the chain, so it must not have been
    // given its own.
    BUG_ON(b->private_data || b->end_io);
    b->private_data = parent;
    // This function is a marker: bio_endio compares its address and handles the chain itself, and
    // calling it would hit BUG.
    b->end_io = bio_chain_endio;
    bio_set_flag(parent, BIO_CHAINED);
    // The parent finishes after its own completion and those of its children: with two children
    // the count is 3. The increment has to come before the child is submitted.
    atomic_inc(&parent->remaining);
}

bio *bio_chain_and_submit(bio *prev, bio *new_bio)
{
    if (prev) {
        // Each earlier bio hangs on the one after it, so the bio returned last stands for the
        // whole series. It comes back unsubmitted.
        bio_chain(prev, new_bio);
        submit_bio(prev);
    }
    return new_bio;
}

bio *blk_next_bio(bio *b, block_device *bdev, unsigned nr_pages, blk_opf_t opf, gfp_t gfp)
{
    return bio_chain_and_submit(b, bio_alloc(bdev, u16(nr_pages), opf, gfp));
}

static bool bio_remaining_done(bio *b)
{
    if (!bio_flagged(b, BIO_CHAINED))
        return true;
    BUG_ON(atomic_read(&b->remaining) <= 0);
    if (atomic_dec_and_test(&b->remaining)) {
        // The count is now 0; with the flag gone, a later completion of the same bio skips it
        // instead of failing the check above.
        bio_clear_flag(b, BIO_CHAINED);
        return true;
    }
    return false;
}

void bio_endio(bio *b)
{
    for (;;) {
        if (!bio_remaining_done(b))
            return;
        rq_qos_done_bio(b);
        if (b->bdev && bio_flagged(b, BIO_TRACE_COMPLETION))
            bio_clear_flag(b, BIO_TRACE_COMPLETION);
        // A chained child hands its status up and the loop goes on with the parent, instead of
        // recursing once per link.
        if (b->end_io == bio_chain_endio) {
            // The parent is read before the put, which may free the child. The first error to
            // arrive is the one the parent keeps.
            bio *parent = static_cast<bio *>(b->private_data);
            if (b->status && !parent->status)
                parent->status = b->status;
            bio_put(b);
            b = parent;
            continue;
        }
        // The callback may free the bio, so nothing touches it afterwards.
        if (b->end_io)
            b->end_io(b);
        return;
    }
}

static void bio_wait_end_io(bio *b) { complete(static_cast<completion *>(b->private_data)); }

void bio_await(bio *b, void *arg, void (*submit)(bio *b, void *arg))
{
    // The completion lives on this stack, so the function must not return before the end handler
    // has run. A submit callback therefore has to lead to bio_endio, and any end_io or
    // private_data set earlier is overwritten.
    DECLARE_COMPLETION_ONSTACK(done);
    b->private_data = &done;
    b->end_io = bio_wait_end_io;
    b->opf |= REQ_SYNC;
    if (submit)
        submit(b, arg);
    else
        submit_bio(b);
    // A polled bio's queue raises no interrupt for it: its completion is found by polling
    // (a queue that cannot poll has taken REQ_POLLED off).  A poll that finds nothing gives the
    // CPU up for a tick, so that a dispatch deferred to a worker can send the request to the driver.
    while ((b->opf & REQ_POLLED) && !completion_done(&done)) {
        if (bio_poll(b, nullptr, BLK_POLL_ONESHOT) <= 0 && !completion_done(&done))
            schedule_timeout_uninterruptible(1);
    }
    wait_for_completion_io(&done);
}

int submit_bio_wait(bio *b)
{
    bio_await(b, nullptr, nullptr);
    // The bio is not released here, so its status can still be read and the caller goes on owning
    // it.
    return blk_status_to_errno(b->status);
}

static void bio_endio_cb(bio *b, void *) { bio_endio(b); }

int bio_submit_or_kill(bio *b, unsigned flags)
{
    if ((flags & BLKDEV_ZERO_KILLABLE) && fatal_signal_pending(current)) {
        // The bio is ended without being submitted but still awaited: children chained to it may
        // be in flight, and it completes after them.
        bio_await(b, nullptr, bio_endio_cb);
        return -EINTR;
    }
    return submit_bio_wait(b);
}

int bdev_rw_virt(block_device *bdev, u64 sector, void *data, size_t len, blk_opf_t op)
{
    // A single vector describes the buffer, which must be physically contiguous; vmalloc memory is
    // not.
    if (WARN_ON_ONCE(is_vmalloc_addr(data)))
        return -EIO;
    biovec bv;
    bio b;
    bio_init(&b, bdev, &bv, 1, op);
    b.iter.sector = sector;
    bio_add_virt_nofail(&b, data, unsigned(len));
    return submit_bio_wait(&b);
}

// ---- Splitting ----------------------------------------------------------------------------

bio *bio_split(bio *b, int sectors, gfp_t gfp, bioset *bs)
{
    if (WARN_ON_ONCE(sectors <= 0))
        return static_cast<bio *>(ERR_PTR(-EINVAL));
    // Strictly fewer sectors than the bio holds, so both parts have data.
    if (WARN_ON_ONCE(unsigned(sectors) >= bio_sectors(b)))
        return static_cast<bio *>(ERR_PTR(-EINVAL));
    // For a zone append the device picks the location, so two halves need not end up next to each
    // other.
    if (WARN_ON_ONCE(bio_op(b) == REQ_OP_ZONE_APPEND))
        return static_cast<bio *>(ERR_PTR(-EINVAL));
    if (b->opf & REQ_ATOMIC)
        return static_cast<bio *>(ERR_PTR(-EINVAL));
    bio *split = bio_alloc_clone(b->bdev, b, gfp, bs);
    if (!split)
        return static_cast<bio *>(ERR_PTR(-ENOMEM));
    // The new bio is the front part and the original moves past it: 24 of 64 sectors at 100 give
    // 100 to 123, and 124 onwards with 40 left. Chaining the two is left to the caller.
    split->iter.size = unsigned(sectors) << 9;
    if (split->iter.size == b->iter.size)
        b->iter.size = 0;
    else
        bio_advance(b, split->iter.size);
    if (bio_flagged(b, BIO_TRACE_COMPLETION))
        bio_set_flag(split, BIO_TRACE_COMPLETION);
    return split;
}

// ---- Releasing pages ----------------------------------------------------------------------

void bio_free_pages(bio *b)
{
    WARN_ON_ONCE(bio_flagged(b, BIO_CLONED));
    // One order-0 page is freed per vector, so a vector must not cover further pages.
    for (unsigned i = 0; i < b->vcnt; i++)
        __free_pages(b->io_vec[i].bv_page, 0);
}

void bio_free_folios(bio *b)
{
    page *zero = virt_to_page(zero_page_address());
    for (unsigned i = 0; i < b->vcnt; i++) {
        // The zero page is shared by the whole system, and its reference is not the bio's to drop.
        if (b->io_vec[i].bv_page == zero)
            continue;
        folio_put(page_folio(b->io_vec[i].bv_page));
    }
}

void __bio_release_pages(bio *b, bool mark_dirty)
{
    folio_iter fi;
    for (bio_first_folio(&fi, b, 0); fi.f; bio_next_folio(&fi, b)) {
        if (mark_dirty) {
            folio_lock(fi.f);
            folio_mark_dirty(fi.f);
            folio_unlock(fi.f);
        }
        // Pins are counted per page touched: offset 3000 and length 2000 with 4096-byte pages
        // reach pages 0 and 1, so 2 pins are dropped in one call.
        size_t first = fi.offset / PAGE_SIZE, last = (fi.offset + fi.length - 1) / PAGE_SIZE;
        unpin_user_folio(fi.f, last - first + 1);
    }
}

void bio_set_pages_dirty(bio *b)
{
    folio_iter fi;
    for (bio_first_folio(&fi, b, 0); fi.f; bio_next_folio(&fi, b)) {
        folio_lock(fi.f);
        folio_mark_dirty(fi.f);
        folio_unlock(fi.f);
    }
}

// Bios whose pages lost their dirty state during the read: re-dirtied from the work, since
// completion may run where the folio lock cannot be taken.
static DEFINE_SPINLOCK(bio_dirty_lock);
// Linked through private_data, so the owner must not need that field once the bio has been handed
// to bio_check_pages_dirty.
static constinit bio *bio_dirty_list = nullptr;

static void bio_dirty_fn(work_item *)
{
    unsigned long flags;
    spin_lock_irqsave(&bio_dirty_lock, flags);
    // The whole list is taken in one short locked section and handled unlocked, since releasing
    // with mark_dirty takes folio locks.
    bio *next = bio_dirty_list;
    bio_dirty_list = nullptr;
    spin_unlock_irqrestore(&bio_dirty_lock, flags);
    while (bio *b = next) {
        // The link is read before the put, which may free the bio.
        next = static_cast<bio *>(b->private_data);
        bio_release_pages(b, true);
        bio_put(b);
    }
}
static constinit work_item bio_dirty_work = {};

// Takes over the caller's reference: the bio is put here or later by the work. One folio that is
// no longer dirty sends the whole bio there, and its pins stay in place until then.
void bio_check_pages_dirty(bio *b)
{
    folio_iter fi;
    for (bio_first_folio(&fi, b, 0); fi.f; bio_next_folio(&fi, b)) {
        if (!folio_test_dirty(fi.f)) {
            unsigned long flags;
            spin_lock_irqsave(&bio_dirty_lock, flags);
            b->private_data = bio_dirty_list;
            bio_dirty_list = b;
            spin_unlock_irqrestore(&bio_dirty_lock, flags);
            schedule_work(&bio_dirty_work);
            return;
        }
    }
    bio_release_pages(b, false);
    bio_put(b);
}

// ---- Bio sets -----------------------------------------------------------------------------

void bioset_exit(bioset *bs)
{
    if (bs->cache) {
        cpuhp_state_remove_instance_nocalls(CPUHP_BIO_DEAD, &bs->cpuhp_dead);
        bio_alloc_cache_prune(this_cache(bs));
        free_percpu(bs->cache);
        bs->cache = nullptr;
    }
    if (bs->rescue_workqueue)
        destroy_workqueue(bs->rescue_workqueue);
    bs->rescue_workqueue = nullptr;
    if (mempool_initialized(&bs->bio_pool))
        mempool_exit(&bs->bio_pool);
    if (mempool_initialized(&bs->bvec_pool))
        mempool_exit(&bs->bvec_pool);
    if (bs->bio_slab)
        bio_put_slab(bs);
    bs->bio_slab = nullptr;
}

// The set must be zero-filled by the caller: the mempools are not cleared here, and bioset_exit
// looks at them when a later step fails.
int bioset_init(bioset *bs, unsigned pool_size, unsigned front_pad, int flags)
{
    bs->front_pad = front_pad;
    // The back pad is the room for the inline vectors behind the bio. Both pads must be set before
    // the slab lookup, which is keyed by their sum.
    bs->back_pad = (flags & BIOSET_NEED_VECS) ? BIO_INLINE_VECS * sizeof(biovec) : 0;
    spin_lock_init(&bs->rescue_lock);
    bio_list_init(&bs->rescue_list);
    INIT_WORK(&bs->rescue_work, bio_alloc_rescue);
    bs->cache = nullptr;
    bs->rescue_workqueue = nullptr;

    bs->bio_slab = bio_find_or_create_slab(bs);
    if (!bs->bio_slab)
        return -ENOMEM;
    if (mempool_init(&bs->bio_pool, int(pool_size), mempool_alloc_slab, mempool_free_slab, bs->bio_slab))
        goto bad;
    if ((flags & BIOSET_NEED_VECS) &&
        mempool_init(&bs->bvec_pool, int(pool_size), mempool_alloc_slab, mempool_free_slab, bvec_slabs[3].slab))
        goto bad;
    if (flags & BIOSET_NEED_RESCUER) {
        // WQ_MEM_RECLAIM guarantees the queue a thread under memory pressure, which is just when
        // the rescuer is needed.
        bs->rescue_workqueue = alloc_workqueue("bioset", WQ_MEM_RECLAIM | WQ_PERCPU, 0);
        if (!bs->rescue_workqueue)
            goto bad;
    }
    if (flags & BIOSET_PERCPU_CACHE) {
        bs->cache = static_cast<bio_alloc_cache *>(
            __alloc_percpu_gfp(sizeof(bio_alloc_cache), alignof(bio_alloc_cache), GFP_KERNEL | __GFP_ZERO));
        if (!bs->cache)
            goto bad;
        cpuhp_state_add_instance_nocalls(CPUHP_BIO_DEAD, &bs->cpuhp_dead);
    }
    return 0;
bad:
    bioset_exit(bs);
    return -ENOMEM;
}

// The order matters: the vector caches back the default set's table reserve, and the CPU state
// must be registered before that set adds itself to it.
int init_bio()
{
    for (auto &bvs : bvec_slabs)
        bvs.slab = kmem_cache_create(bvs.name, bvs.nr_vecs * unsigned(sizeof(biovec)), 0,
                                     SLABF_HWCACHE_ALIGN | SLABF_PANIC, nullptr);
    INIT_WORK(&bio_dirty_work, bio_dirty_fn);
    cpuhp_setup_state_multi(CPUHP_BIO_DEAD, "block/bio:dead", nullptr, bio_cpu_dead);
    if (bioset_init(&default_bioset, 2, 0, BIOSET_NEED_VECS | BIOSET_PERCPU_CACHE))
        panic("bio: can't allocate bios\n");
    return 0;
}
subsys_initcall(init_bio);

} // namespace vorel
