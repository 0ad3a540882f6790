// Swap slot allocation: an area's slots in clusters of 256, each with a table of slot words
// while in use, kept on the area's lists by how full they are; allocation continues where it
// stopped (per area on a rotating device, in one remembered position on a solid-state one),
// reclaims cached slots nobody refers to when swap runs short, and freed clusters may be
// discarded on the device before they are used again.
#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/irqflags.h>
#include <vorel/mm.h>
#include <vorel/mman.h>
#include <vorel/page-flags.h>
#include <vorel/pagemap.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/swap.h>
#include <vorel/workqueue.h>

namespace vorel {

// The area last allocated from on a solid-state device and the next offset in it (order 0).
static struct {
    // The pointer holds no reference on the area: swap_alloc_fast takes the area's user_ref before
    // it scans, and forget_remembered_locked clears the pointer for a given area.
    swap_info_struct *si;
    // Zero means there is no position to continue from. Slot 0 is the area's header, so it can't
    // be confused with a real position.
    unsigned int offset;
} remembered;
// Set while an allocation holds the remembered position (preemption disabled).
static bool holding_remembered;

// Makes no range check, so offset must lie inside the area. The lock guards the cluster's table
// words, used_count and order, and it is held wherever the state is set after set-up;
// swap_cluster_unlock releases it.
swap_cluster *swap_cluster_lock(swap_info_struct *si, unsigned long offset)
{
    swap_cluster *ci = __swap_offset_to_cluster(si, offset);
    spin_lock(&ci->lock);
    return ci;
}

void swap_cluster_unlock(swap_cluster *ci) { spin_unlock(&ci->lock); }

// Reads a slot word without the cluster lock. A cluster without a table reads as 0, the same as a
// free slot, and the result may be out of date on return, so callers that act on it look again
// under the lock.
u32 swap_table_get(swap_cluster *ci, unsigned index)
{
    rcu_read_lock();
    u32 *t = READ_ONCE(ci->table);
    u32 w = t ? READ_ONCE(t[index]) : 0;
    rcu_read_unlock();
    return w;
}

static unsigned cluster_index(swap_info_struct *si, swap_cluster *ci) { return unsigned(ci - si->clusters); }
// The first slot of the cluster: the cluster at index 3 starts at slot 768.
static unsigned cluster_offset(swap_info_struct *si, swap_cluster *ci)
{
    return cluster_index(si, ci) * SWAP_CLUSTER_SLOTS;
}

static bool cluster_is_usable(swap_cluster *ci, unsigned order)
{
    // States ordered after CLUSTER_FRAGMENT are ruled out, and so is a free cluster, which has
    // lost its table. For order 0 nothing more is asked; a higher order needs an empty cluster or
    // one already serving that order.
    if (ci->state > CLUSTER_FRAGMENT || !ci->table)
        return false;
    return !order || !ci->used_count || ci->order == order;
}

void forget_remembered_locked(swap_info_struct *si)
{
    unsigned long flags;
    // With interrupts off, the area and the offset change together on the single processor, so
    // nobody sees one without the other.
    local_irq_save(flags);
    if (remembered.si == si) {
        remembered.si = nullptr;
        remembered.offset = 0;
    }
    local_irq_restore(flags);
}

void swap_forget_remembered(swap_info_struct *si) { forget_remembered_locked(si); }

// ---- the lists ------------------------------------------------------------------------------

static void move_cluster(swap_info_struct *si, swap_cluster *ci, list_head *list, u8 new_state)
{
    // The area lock nests inside the cluster lock here, so a caller holds the cluster's lock but
    // must not hold si->lock.
    spin_lock(&si->lock);
    // CLUSTER_NONE means the cluster is on no list, so it has to be added; in another state its
    // link is still on a list and has to be moved. Going to the tail makes the lists rotate, as
    // isolate_lock_cluster takes from the head.
    if (ci->state == CLUSTER_NONE)
        list_add_tail(&ci->link, list);
    else
        list_move_tail(&ci->link, list);
    spin_unlock(&si->lock);
    ci->state = new_state;
}

// Takes the table away and puts the cluster on the free list; isolate_lock_cluster gives it a new
// table when it is next picked.
static void __free_cluster(swap_info_struct *si, swap_cluster *ci)
{
    if (ci->table) {
        kmem_cache_free(swap_table_cachep, ci->table);
        WRITE_ONCE(ci->table, nullptr);
    }
    move_cluster(si, ci, &si->free_list, CLUSTER_FREE);
    ci->order = 0;
}

void free_cluster(swap_info_struct *si, swap_cluster *ci)
{
    WARN_ON_ONCE(ci->used_count != 0);
    // A cluster of a writable discarding area waits on the discard list and keeps its table until
    // swap_do_scheduled_discard has handled it. When the area is no longer writable, the discard
    // is skipped and the cluster is freed directly.
    if ((si->flags & (SWP_WRITEOK | SWP_PAGE_DISCARD)) == (SWP_WRITEOK | SWP_PAGE_DISCARD)) {
        move_cluster(si, ci, &si->discard_list, CLUSTER_DISCARD);
        schedule_work(&si->discard_worker);
        return;
    }
    __free_cluster(si, ci);
}

// Puts the locked cluster on the list that fits its used_count: 0 goes to free or discard, 1 to
// 255 to fragment, 256 to full. A cluster already in the right state keeps its place.
void relocate_cluster(swap_info_struct *si, swap_cluster *ci)
{
    // A cluster waiting for its discard, or in the middle of one, belongs to
    // swap_do_scheduled_discard and must not be moved.
    if (ci->state == CLUSTER_DISCARD)
        return;
    if (!ci->used_count) {
        if (ci->state != CLUSTER_FREE)
            free_cluster(si, ci);
    } else if (ci->used_count != SWAP_CLUSTER_SLOTS) {
        if (ci->state != CLUSTER_FRAGMENT)
            move_cluster(si, ci, &si->fragment_list, CLUSTER_FRAGMENT);
    } else if (ci->state != CLUSTER_FULL) {
        move_cluster(si, ci, &si->full_list, CLUSTER_FULL);
    }
}

// Takes the first cluster off the list and returns it locked, in state CLUSTER_NONE and with a
// table. Null means that the list was empty or no table could be allocated. The caller has to put
// the cluster back on a list, usually through relocate_cluster.
swap_cluster *isolate_lock_cluster(swap_info_struct *si, list_head *list)
{
    spin_lock(&si->lock);
    swap_cluster *ci = list_first_entry_or_null(list, &swap_cluster::link);
    if (!ci) {
        spin_unlock(&si->lock);
        return nullptr;
    }
    list_del_init(&ci->link);
    ci->state = CLUSTER_NONE;
    // One processor: nobody else can hold the cluster's lock while the area lock is held.
    spin_lock(&ci->lock);
    spin_unlock(&si->lock);
    if (ci->table)
        return ci;
    // Spinlocks are held here, so this attempt can't sleep, and it fails quietly because a second
    // one follows. The table must be zeroed, since a zero word stands for a free slot.
    auto *t = static_cast<u32 *>(kmem_cache_alloc(swap_table_cachep, __GFP_HIGH | __GFP_NOMEMALLOC | __GFP_NOWARN | __GFP_ZERO));
    if (!t) {
        // A sleeping allocation with every lock of the walk dropped.
        spin_unlock(&ci->lock);
        bool rotating = !(si->flags & SWP_SOLIDSTATE);
        // The allocator holds next_offset_lock for the whole walk over a rotating area, so it too
        // is released before sleeping and taken again before the cluster lock.
        if (rotating)
            spin_unlock(&si->next_offset_lock);
        // folio_alloc_swap has disabled preemption when this is set. The value is copied so that
        // the enable and the disable below stay paired, whatever happens to the flag during the
        // sleep.
        bool held = holding_remembered;
        if (held)
            preempt_enable();
        t = static_cast<u32 *>(kmem_cache_alloc(swap_table_cachep, GFP_KERNEL | __GFP_HIGH | __GFP_NOMEMALLOC | __GFP_ZERO));
        if (held)
            preempt_disable();
        if (rotating)
            spin_lock(&si->next_offset_lock);
        spin_lock(&ci->lock);
    }
    // The cluster was on no list while it was unlocked, so a table is not expected here. If there
    // is one it is kept, as it may already hold slot words, and the new one is released.
    if (ci->table) {
        WARN_ON_ONCE(true);
        if (t)
            kmem_cache_free(swap_table_cachep, t);
        return ci;
    }
    // Without a table the cluster can't be used; it returns to the free list so that it isn't
    // lost.
    if (!t) {
        move_cluster(si, ci, &si->free_list, CLUSTER_FREE);
        spin_unlock(&ci->lock);
        return nullptr;
    }
    WRITE_ONCE(ci->table, t);
    return ci;
}

// ---- freeing --------------------------------------------------------------------------------

void __swap_cluster_free_entries(swap_info_struct *si, swap_cluster *ci, unsigned int index, unsigned int n)
{
    unsigned long offset = cluster_offset(si, ci) + index;
    WARN_ON_ONCE(ci->used_count < n);
    ci->used_count = u16(ci->used_count - n);
    for (unsigned i = 0; i < n; i++)
        WRITE_ONCE(ci->table[index + i], 0u);
    for (unsigned i = 0; i < n; i++)
        clear_bit(offset + i, si->zero_bitmap);
    // Tells a block driver that asks for it that the slots' contents are no longer needed.
    if ((si->flags & SWP_BLKDEV) && si->device && si->device->bd_disk && si->device->bd_disk->fops &&
        si->device->bd_disk->fops->swap_slot_free_notify)
        for (unsigned i = 0; i < n; i++)
            si->device->bd_disk->fops->swap_slot_free_notify(si->device, offset + i);
    // Free swap counts the slots of writable areas only: an area being taken out of use
    // gives its slots back to nobody.
    if (si->flags & SWP_WRITEOK)
        atomic_long_add(long(n), &nr_swap_pages);
    // used_slots carries a flag bit beside the count, set while the area is off the available
    // list. Freeing a slot gives such an area room again, so it is put back.
    long v = atomic_long_add_return(-long(n), &si->used_slots);
    if (v & SWAP_USAGE_OFFLIST_BIT)
        add_to_avail_list(si, false);
    // A cluster that isolate_lock_cluster took off its list gets back on one here. That is how a
    // caller that dropped the lock can tell from the state that slots were freed meanwhile.
    if (!ci->used_count)
        free_cluster(si, ci);
    else if (ci->state != CLUSTER_PARTIAL)
        move_cluster(si, ci, &si->partial_list, CLUSTER_PARTIAL);
}

// Marks one slot bad while the area is set up. With tail set, offsets at or past slot_count are
// marked as well, so a scan of the last cluster finds no free word there; without it they are
// ignored and 0 is returned.
int swap_cluster_setup_bad_slot(swap_info_struct *si, swap_cluster *clusters, unsigned long offset, bool tail)
{
    if (offset >= si->slot_count && !tail)
        return 0;
    // The header slot and the tail slots are left out of this subtraction; other bad slots reduce
    // what the area can offer.
    if (!tail && offset) {
        si->usable_pages--;
        if (!si->usable_pages) {
            pr_warn("Empty swap-file\n");
            return -EINVAL;
        }
    }
    swap_cluster *ci = &clusters[offset / SWAP_CLUSTER_SLOTS];
    if (!ci->table) {
        ci->table = static_cast<u32 *>(kmem_cache_alloc(swap_table_cachep, GFP_KERNEL | __GFP_ZERO));
        if (!ci->table)
            return -ENOMEM;
    }
    spin_lock(&ci->lock);
    u32 old = ci->table[offset % SWAP_CLUSTER_SLOTS];
    ci->table[offset % SWAP_CLUSTER_SLOTS] = SWP_TB_BAD;
    // A slot that already had a word gets it back, and the call fails before used_count could
    // count the slot twice.
    if (old) {
        ci->table[offset % SWAP_CLUSTER_SLOTS] = old;
        spin_unlock(&ci->lock);
        pr_warn("Duplicated bad slot offset %d\n", int(offset));
        return -EINVAL;
    }
    // A bad slot counts as used, so freeing the cluster's other slots doesn't bring used_count to
    // 0 and the cluster keeps its table and the mark.
    ci->used_count++;
    WARN_ON_ONCE(ci->used_count > SWAP_CLUSTER_SLOTS || ci->state != CLUSTER_NONE);
    spin_unlock(&ci->lock);
    return 0;
}

// ---- discard and reclaim ----------------------------------------------------------------------

// Discards the slots [offset, offset + n) through the area's extents: the first failure stops.
static void discard_swap_cluster(swap_info_struct *si, unsigned long offset, unsigned long n)
{
    while (n) {
        rbtree_node *node = si->extent_tree.node;
        swap_extent *se = nullptr;
        while (node) {
            swap_extent *e = container_of(node, swap_extent, rb_node);
            // Extents don't overlap, so the tree is searched by page range; a slot that lies in no
            // extent ends the discard.
            if (offset < e->first_page)
                node = node->left;
            else if (offset >= e->first_page + e->page_count)
                node = node->right;
            else {
                se = e;
                break;
            }
        }
        if (!se)
            return;
        unsigned long in = offset - se->first_page;
        // A run may cross extents. With one extent covering pages 0 to 299, offset 256 and n 256,
        // the first round discards 44 slots and the next one looks up offset 300 for the remaining
        // 212.
        unsigned long len = min<unsigned long>(n, se->page_count - in);
        u64 start = se->first_disk_page + in;
        // Shifting by PAGE_SHIFT - 9 turns pages into 512-byte sectors, so with 4 KiB pages one
        // slot is 8 sectors.
        if (blkdev_issue_discard(si->device, start << (PAGE_SHIFT - 9), u64(len) << (PAGE_SHIFT - 9), GFP_NOIO))
            return;
        offset += len;
        n -= len;
    }
}

// Empties the discard list and reports whether it held something. swap_sync_discard relies on the
// result to decide if another allocation attempt is worthwhile.
bool swap_do_scheduled_discard(swap_info_struct *si)
{
    bool handled = false;
    spin_lock(&si->lock);
    while (!list_empty(&si->discard_list)) {
        swap_cluster *ci = list_first_entry(&si->discard_list, &swap_cluster::link);
        list_del_init(&ci->link);
        // The discard may sleep, so it runs with no lock held. The cluster is off the list but
        // still in CLUSTER_DISCARD, which keeps relocate_cluster and cluster_is_usable away from
        // it.
        spin_unlock(&si->lock);
        discard_swap_cluster(si, cluster_offset(si, ci), SWAP_CLUSTER_SLOTS);
        spin_lock(&ci->lock);
        // The link was already removed, so the state must say so, or move_cluster would move the
        // link instead of adding it.
        ci->state = CLUSTER_NONE;
        __free_cluster(si, ci);
        spin_unlock(&ci->lock);
        handled = true;
        spin_lock(&si->lock);
    }
    spin_unlock(&si->lock);
    return handled;
}

void swap_discard_work(work_item *work)
{
    swap_info_struct *si = container_of(work, swap_info_struct, discard_worker);
    swap_do_scheduled_discard(si);
}

// Drops the cached folios of unreferenced slots in full clusters, which gives their slots back.
void swap_reclaim_full_clusters(swap_info_struct *si, bool force)
{
    // A forced run scans about as many clusters as the used slots would fill: 1000 slots give 3.
    // The bound is needed because an unchanged cluster goes back to the tail of the same list. The
    // test comes after the work, so a bound of 0 still scans one cluster.
    long to_scan = force ? long(swap_usage_in_pages(si) / SWAP_CLUSTER_SLOTS) : 1;
    swap_cluster *ci;
    while ((ci = isolate_lock_cluster(si, &si->full_list))) {
        unsigned long offset = cluster_offset(si, ci);
        unsigned long end = min<unsigned long>(offset + SWAP_CLUSTER_SLOTS, si->slot_count);
        // The table is tested on each round because reclaim runs without the lock, and freeing the
        // last slot takes the table away.
        while (offset < end && ci->table) {
            u32 w = ci->table[offset % SWAP_CLUSTER_SLOTS];
            if (swp_tb_is_cached(w) && !(w >> SWP_TB_COUNT_SHIFT)) {
                // __try_to_reclaim_swap takes this lock itself, so it has to be released around
                // the call.
                spin_unlock(&ci->lock);
                int nr = __try_to_reclaim_swap(si, offset, TTRS_ANYWAY);
                spin_lock(&ci->lock);
                if (nr) {
                    offset += unsigned(nr < 0 ? -nr : nr);
                    continue;
                }
            }
            offset++;
        }
        // Still CLUSTER_NONE means nothing was freed and the cluster is on no list. Otherwise
        // __swap_cluster_free_entries has already placed it.
        if (ci->state == CLUSTER_NONE)
            relocate_cluster(si, ci);
        spin_unlock(&ci->lock);
        if (--to_scan <= 0)
            break;
    }
}

void swap_reclaim_work(work_item *work)
{
    swap_info_struct *si = container_of(work, swap_info_struct, reclaim_worker);
    swap_reclaim_full_clusters(si, true);
}

// Tries to remove the folio cached for the slot from the swap cache. Returns its page count when
// removed, the negative count when it was found but kept, and 0 when nothing is cached. The caller
// must not hold the cluster lock.
int __try_to_reclaim_swap(swap_info_struct *si, unsigned long offset, unsigned long flags)
{
    softleaf_t entry = softleaf_mk(unsigned(si->type), u32(offset));
    for (;;) {
        folio *f = swap_cache_get_folio(entry);
        if (!f)
            return 0;
        int nr = int(folio_nr_pages(f));
        int ret = -nr;
        if (!folio_trylock(f)) {
            folio_put(f);
            return ret;
        }
        // The lookup took a reference but no lock, so the folio may have left the cache or belong
        // to another slot by now. With the lock held its entry is stable; if it no longer covers
        // offset, the lookup starts again.
        softleaf_t fe = {u32(f->p.private_)};
        if (!folio_test_swapcache(f) || softleaf_swap_type(fe) != softleaf_swap_type(entry) ||
            offset < softleaf_offset(fe) || offset >= softleaf_offset(fe) + unsigned(nr)) {
            folio_unlock(f);
            folio_put(f);
            continue;
        }
        bool go = (flags & TTRS_ANYWAY) || ((flags & TTRS_UNMAPPED) && !folio_mapped(f)) ||
                  ((flags & TTRS_FULL) && vm_swap_full());
        if (go && folio_test_swapcache(f) && !folio_test_writeback(f)) {
            unsigned long first = softleaf_offset(fe);
            swap_cluster *ci = swap_cluster_lock(si, first);
            // One referenced slot is enough to keep the whole folio, so the counts of its full
            // range are checked under the cluster lock.
            bool referenced = false;
            for (int i = 0; i < nr; i++)
                if (ci->table[(first + unsigned(i)) % SWAP_CLUSTER_SLOTS] >> SWP_TB_COUNT_SHIFT)
                    referenced = true;
            if (!referenced) {
                __swap_cache_del_folio(ci, f, fe);
                swap_cluster_unlock(ci);
                // These are the references the cache held, one per page; the one from the lookup
                // keeps the folio alive until the end. It is made dirty because its copy in swap
                // is gone.
                folio_put_refs(f, nr);
                folio_set_dirty(f);
                ret = nr;
            } else {
                swap_cluster_unlock(ci);
            }
        }
        folio_unlock(f);
        folio_put(f);
        return ret;
    }
}

// ---- allocation -----------------------------------------------------------------------------

// Allocates slot o of the locked cluster to the folio.  Whether it was given.
static bool cluster_alloc_range(swap_info_struct *si, swap_cluster *ci, folio *f, unsigned int o)
{
    // The area may have stopped being writable while the cluster was being scanned, and no new
    // slot may be handed out then.
    if (!(si->flags & SWP_WRITEOK))
        return false;
    if (WARN_ON_ONCE(!f))
        return false;
    __swap_cache_add_folio(ci, f, softleaf_mk(unsigned(si->type), o));
    if (!ci->used_count)
        ci->order = 0;
    ci->used_count++;
    long used = atomic_long_add_return(1, &si->used_slots);
    // The last usable slot has just gone, so the area leaves the available list until a slot is
    // freed. If swap as a whole is short, the worker starts reclaiming cached slots.
    if (used == long(si->usable_pages)) {
        del_from_avail_list(si, false);
        if (vm_swap_full())
            schedule_work(&si->reclaim_worker);
    }
    atomic_long_dec(&nr_swap_pages);
    return true;
}

static void store_next_offset(swap_info_struct *si, unsigned int next)
{
    if (si->flags & SWP_SOLIDSTATE) {
        unsigned long flags;
        local_irq_save(flags);
        remembered.si = si;
        remembered.offset = next;
        local_irq_restore(flags);
    } else {
        si->next_offsets[0] = next;
    }
}

// Gives the folio the first slot it can from offset to the end of the cluster, or returns 0. The
// cluster comes in locked, and on each path out it is put on its list and unlocked.
unsigned int alloc_swap_scan_cluster(swap_info_struct *si, swap_cluster *ci, folio *f, unsigned long offset)
{
    const unsigned n = 1;
    unsigned long start = offset & ~(SWAP_CLUSTER_SLOTS - 1ul);
    // The last slot that may be tried: for offset 300, start is 256 and end is 511.
    unsigned long end = start + SWAP_CLUSTER_SLOTS - n;
    unsigned int found = 0, next = 0;
    if (ci->used_count + n > SWAP_CLUSTER_SLOTS || offset > end)
        goto out;
    for (unsigned long o = offset; o <= end; o += n) {
        u32 w = ci->table[o % SWAP_CLUSTER_SLOTS];
        bool reclaimable = false;
        if (w) {
            // A used slot is worth a try only when it is cached, nobody refers to it and swap is
            // running short.
            if (!(swp_tb_is_cached(w) && !(w >> SWP_TB_COUNT_SHIFT) && vm_swap_full()))
                continue;
            reclaimable = true;
        }
        if (reclaimable) {
            spin_unlock(&ci->lock);
            int r = 0;
            u32 rw = swap_table_get(ci, unsigned(o % SWAP_CLUSTER_SLOTS));
            if (!(rw >> SWP_TB_COUNT_SHIFT) && swp_tb_is_cached(rw))
                r = __try_to_reclaim_swap(si, o, TTRS_ANYWAY);
            spin_lock(&ci->lock);
            (void)r;
            // While unlocked, the cluster may have been emptied, losing its table or going to the
            // discard list; it can't be scanned further then.
            if (!cluster_is_usable(ci, 0))
                goto out;
            if (!ci->used_count) {
                o = start;
            } else if (ci->table[o % SWAP_CLUSTER_SLOTS]) {
                continue;
            }
        }
        if (!cluster_alloc_range(si, ci, f, unsigned(o)))
            goto out;
        found = unsigned(o);
        // The slot after the one given is remembered: after 300 comes 301. After 511, or when the
        // cluster became full, next stays 0 and a later allocation picks a cluster from the lists.
        if (ci->used_count < SWAP_CLUSTER_SLOTS && o + n <= end)
            next = unsigned(o + n);
        break;
    }
out:
    relocate_cluster(si, ci);
    spin_unlock(&ci->lock);
    store_next_offset(si, next);
    return found;
}

// Tries the list's first cluster, or one after another with scan_all. That loop ends because a
// cluster scanned in vain is moved by relocate_cluster to the fragment, full, free or discard
// list; scan_all is used with the partial list.
unsigned int alloc_swap_scan_list(swap_info_struct *si, list_head *list, folio *f, bool scan_all)
{
    unsigned int found = 0;
    do {
        swap_cluster *ci = isolate_lock_cluster(si, list);
        if (!ci)
            break;
        found = alloc_swap_scan_cluster(si, ci, f, cluster_offset(si, ci));
        if (found)
            break;
    } while (scan_all);
    return found;
}

// Scans the remembered cluster from offset: whether the folio got a slot.
static bool scan_remembered(swap_info_struct *si, unsigned int offset, folio *f)
{
    swap_cluster *ci = swap_cluster_lock(si, offset);
    if (cluster_is_usable(ci, 0)) {
        if (!ci->used_count)
            offset = cluster_offset(si, ci);
        // The scan releases the cluster lock, so the unlock below belongs just to the unusable
        // case.
        return alloc_swap_scan_cluster(si, ci, f, offset) != 0;
    }
    swap_cluster_unlock(ci);
    return false;
}

// One area's allocation for the folio: the slot, or 0.
static unsigned int cluster_alloc_swap_entry(swap_info_struct *si, folio *f)
{
    bool rotating = !(si->flags & SWP_SOLIDSTATE);
    unsigned int found = 0;
    if (rotating) {
        // Held for the whole attempt, so allocations on a rotating area run one at a time and
        // continue where the last one stopped.
        spin_lock(&si->next_offset_lock);
        unsigned int offset = si->next_offsets[0];
        if (offset && offset < si->slot_count && scan_remembered(si, offset, f)) {
            found = softleaf_offset(softleaf_t{u32(f->p.private_)});
            goto done;
        }
    }
    // With discards, a free cluster is preferred, which spreads writes over the device. Without
    // them, partly used clusters are filled first and free ones are left whole.
    if (si->flags & SWP_PAGE_DISCARD) {
        found = alloc_swap_scan_list(si, &si->free_list, f, false);
        if (found)
            goto done;
    }
    found = alloc_swap_scan_list(si, &si->partial_list, f, true);
    if (found)
        goto done;
    if (!(si->flags & SWP_PAGE_DISCARD)) {
        found = alloc_swap_scan_list(si, &si->free_list, f, false);
        if (found)
            goto done;
    }
    if (vm_swap_full())
        swap_reclaim_full_clusters(si, false);
    // One fragment cluster is enough for a single slot, as a cluster is on this list only while
    // fewer than 256 of its slots are used.
    found = alloc_swap_scan_list(si, &si->fragment_list, f, false);
done:
    if (rotating)
        spin_unlock(&si->next_offset_lock);
    return found;
}

// The fast path: the remembered solid-state area's cluster.
static bool swap_alloc_fast(folio *f)
{
    swap_info_struct *si = remembered.si;
    unsigned int offset = remembered.offset;
    // The live reference keeps the area in place during the scan and can't be had once the area is
    // being shut down.
    if (!si || !offset || !percpu_ref_tryget_live(&si->user_ref))
        return false;
    if (offset < si->slot_count)
        scan_remembered(si, offset, f);
    percpu_ref_put(&si->user_ref);
    return folio_test_swapcache(f);
}

static bool swap_alloc_slow(folio *f)
{
    // One bit per area type. Requeueing moves an area further down the list, where the walk may
    // meet it again; the bit also keeps a restarted walk from repeating work.
    u32 tried = 0;
    spin_lock(&swap_avail_lock);
start_over:
    for (list_head *n = swap_avail_head.all_list.next; n != &swap_avail_head.all_list;) {
        swap_info_struct *si = container_of(n, swap_info_struct, avail_node.all_list);
        list_head *next = n->next;
        u32 bit = 1u << si->type;
        if (tried & bit) {
            n = next;
            continue;
        }
        tried |= bit;
        // Behind the other areas of its priority: equal priorities take turns.
        plist_requeue(&si->avail_node, &swap_avail_head);
        spin_unlock(&swap_avail_lock);
        if (percpu_ref_tryget_live(&si->user_ref)) {
            cluster_alloc_swap_entry(si, f);
            percpu_ref_put(&si->user_ref);
            if (folio_test_swapcache(f))
                return true;
        }
        spin_lock(&swap_avail_lock);
        // The area to go on with was taken off the list meanwhile.
        if (next != &swap_avail_head.all_list &&
            plist_node_empty(&container_of(next, swap_info_struct, avail_node.all_list)->avail_node))
            goto start_over;
        n = next;
    }
    spin_unlock(&swap_avail_lock);
    return false;
}

// Runs the pending discards of the first area that has any: whether one did.
static bool swap_sync_discard()
{
    bool ret = false;
    spin_lock(&swap_lock);
    for (list_head *n : list_nodes(&swap_active_head.all_list)) {
        swap_info_struct *si = container_of(n, swap_info_struct, active_node.all_list);
        if (!percpu_ref_tryget_live(&si->user_ref))
            continue;
        spin_unlock(&swap_lock);
        if (si->flags & SWP_PAGE_DISCARD)
            ret = swap_do_scheduled_discard(si);
        percpu_ref_put(&si->user_ref);
        if (ret)
            return true;
        spin_lock(&swap_lock);
    }
    spin_unlock(&swap_lock);
    return false;
}

// Gives a single-page folio a slot and adds it to the swap cache. Returns 0 on success, -EAGAIN
// for a large folio and -ENOMEM when no area has room.
int folio_alloc_swap(folio *f)
{
    if (folio_test_large(f))
        return -EAGAIN;
    for (;;) {
        preempt_disable();
        holding_remembered = true;
        bool done = swap_alloc_fast(f) || swap_alloc_slow(f);
        holding_remembered = false;
        preempt_enable();
        if (done)
            return 0;
        // Clusters waiting for their discard can't be allocated from. Running the discards now may
        // free some, and the attempt is repeated only if there were any.
        if (!swap_sync_discard())
            break;
    }
    return folio_test_swapcache(f) ? 0 : -ENOMEM;
}

} // namespace vorel
