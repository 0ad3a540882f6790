// tmpfs and swap: reclaim hands a dirty tmpfs folio to shmem_writeout, which gives it swap
// slots and leaves the swap value in the file's page-cache slot; any access that meets the
// value brings the page back through shmem_swapin_folio.  Every inode with pages in swap stays
// on a list so that swapoff can bring them all back (shmem_unuse).  A read from swap that
// failed leaves a poisoned marker: the index reads as an I/O error until it is truncated.
#include <vorel/lru.h>
#include <vorel/mm.h>
#include <vorel/mman.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/page-flags.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/shmem_fs.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <vorel/vmstat.h>
#include <vorel/wait_bit.h>
#include <vorel/writeback.h>
#include <vorel/xarray.h>
#include <asm/cacheflush.h>

#include "swap.h"

namespace vorel {

// The inodes that may have pages in swap, newest first.
static LIST_HEAD(shmem_swaplist);
// Guards shmem_swaplist and the swap_link of its inodes. shmem_unuse lets go of it around each
// inode's swap-in, so the list can change under that walk.
DEFINE_SPINLOCK(shmem_swaplist_lock);

namespace {

// Stored as an xarray value entry, which cannot be mistaken for a folio pointer; value_swap turns
// it back.
inline void *swap_value(softleaf_t entry) { return xa_mk_value(entry.val); }
inline softleaf_t value_swap(const void *v) { return softleaf_t{u32(xa_to_value(v))}; }

// The folio leaves the page cache; its slot holds the swap value instead.
void shmem_delete_from_page_cache(folio *f, void *value)
{
    address_space *mapping = static_cast<address_space *>(f->p.mapping);
    long nr = long(folio_nr_pages(f));
    xa_lock_irq(&mapping->page_array);
    // Overwrites a slot that is already occupied, so no memory has to be allocated under the lock.
    void *old = __xa_store(&mapping->page_array, f->p.index, value, 0);
    f->p.mapping = nullptr;
    mapping->nr_cached_pages -= unsigned(nr);
    __mod_node_page_state(folio_pgdat(f), NR_FILE_PAGES, -nr);
    __mod_node_page_state(folio_pgdat(f), NR_SHMEM, -nr);
    xa_unlock_irq(&mapping->page_array);
    // The page cache held one reference for each page. The caller must have its own, since it goes
    // on using the folio.
    folio_put_refs(f, int(nr));
    WARN_ON_ONCE(old != f);
}

// Whether the fallocate running on the inode still holds the index: a folio it made but has
// not finished stays in memory and is counted as not swapped.
bool shmem_falloc_holds(inode *inode, folio *f)
{
    bool held = false;
    spin_lock(&inode->inode_spinlock);
    fallocate_progress *fp = static_cast<fallocate_progress *>(inode->i_private);
    // The range is half open: with start 10 and next 15, indices 10 to 14 are held. A record with
    // a waitq set does not count. The inode's lock keeps i_private in place during the test.
    if (fp && !fp->waitq && f->p.index >= fp->start && f->p.index < fp->next) {
        fp->not_swapped += pgoff_t(folio_nr_pages(f));
        held = true;
    }
    spin_unlock(&inode->inode_spinlock);
    return held;
}

} // namespace

// Expects a locked folio. AOP_WRITEPAGE_ACTIVATE means that it was not written, is still locked
// and should be kept in memory.
int shmem_writeout(folio *f, swap_iocb **plug, list_head *)
{
    address_space *mapping = static_cast<address_space *>(f->p.mapping);
    inode *inode = mapping->host;
    shmem_inode_info *info = SHMEM_I(inode);
    shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
    long nr = long(folio_nr_pages(f));

    if ((info->flags & SHMEM_F_LOCKED) || sbinfo->no_swap || !total_swap_pages)
        goto redirty;
    if (!folio_test_uptodate(f)) {
        if (shmem_falloc_holds(inode, f))
            goto redirty;
        // Preallocated and never written: its contents are zeroes.
        for (long i = 0; i < nr; i++)
            memset(page_address(folio_page(f, i)), 0, PAGE_SIZE);
        flush_dcache_page(&f->p);
        folio_set_uptodate(f);
    }
    // From here the folio is in the swap cache as well, so it can still be found by its swap entry
    // once the file's slot has given it up.
    if (folio_alloc_swap(f))
        goto redirty;
    // On the list before the folio leaves the page cache, so swapoff finds the inode.
    if (shmem_recalc_inode(inode, 0, nr)) {
        spin_lock(&shmem_swaplist_lock);
        // The inode may still be linked from an earlier swap-out: bringing pages back does not
        // unlink it, shmem_unuse does that later.
        if (list_empty(&info->swap_link))
            list_add(&info->swap_link, &shmem_swaplist);
        spin_unlock(&shmem_swaplist_lock);
    }
    // Takes the count that belongs to the value in the file's slot. It must exist before the value
    // can be seen, or a quick swap-in or truncate would release a count not yet taken.
    folio_dup_swap(f, nullptr);
    shmem_delete_from_page_cache(f, swap_value(folio_swap_entry_of(f)));
    return swap_writeout(f, plug);

redirty:
    // The dirty mark was cleared before the call; without setting it again the contents could be
    // dropped as clean.
    folio_mark_dirty(f);
    return AOP_WRITEPAGE_ACTIVATE;
}

// Returns 0 if the slot still holds this swap value and -1 if not. No lock is kept, so the answer
// can be stale at once; shmem_swapin_folio therefore asks again after locking the folio.
int shmem_confirm_swap(address_space *mapping, pgoff_t index, softleaf_t swap)
{
    rcu_read_lock();
    void *entry = xa_load(&mapping->page_array, index);
    rcu_read_unlock();
    return entry == swap_value(swap) ? 0 : -1;
}

// Returns the number of pages released from swap, for the caller's accounting. Zero also covers a
// slot that changed since the caller read it; end is inclusive.
long shmem_free_swap(address_space *mapping, pgoff_t index, pgoff_t end, void *radswap)
{
    xa_lock_irq(&mapping->page_array);
    void *old = xa_load(&mapping->page_array, index);
    bool ours = old == radswap && index <= end;
    if (ours)
        __xa_erase(&mapping->page_array, index);
    xa_unlock_irq(&mapping->page_array);
    if (!ours)
        return 0;
    // A poisoned marker holds no slot: its page was already given up.
    if (xa_to_value(radswap) == SHMEM_POISONED_ENTRY)
        return 0;
    // Can wait until the lock is dropped: whoever erased the value is the one that owes its count.
    swap_put_entries_direct(value_swap(radswap), 1);
    return 1;
}

// The index's value replaced by the poisoned marker: whether the slot still held the value.
static bool shmem_set_poisoned(address_space *mapping, pgoff_t index, void *value)
{
    xa_lock_irq(&mapping->page_array);
    // Exchanges just the expected value, so a truncate or swap-in that got there first is not
    // overwritten.
    void *old = __xa_cmpxchg(&mapping->page_array, index, value, xa_mk_value(SHMEM_POISONED_ENTRY), 0);
    xa_unlock_irq(&mapping->page_array);
    return old == value;
}

// The folio is in a zone above what gfp allows: a copy takes its place in the swap cache.
static int shmem_replace_folio(folio **foliop, gfp_t gfp)
{
    folio *old = *foliop;
    long nr = long(folio_nr_pages(old));
    folio *n = __folio_alloc_noprof(gfp & ~gfp_t(0x300000), folio_order(old), 0, nullptr);
    // *foliop still names the locked original here, which the failure path of shmem_swapin_folio
    // unlocks and releases.
    if (!n)
        return -ENOMEM;
    // One reference per page for the swap cache, on top of the allocation's own, which passes to
    // the caller.
    folio_ref_add(n, int(nr));
    folio_copy(n, old);
    flush_dcache_page(&n->p);
    __folio_set_locked(n);
    __folio_set_swapbacked(n);
    folio_set_uptodate(n);
    softleaf_t entry = folio_swap_entry_of(old);
    n->p.private_ = entry.val;
    folio_set_owner_priv_1(n);
    // Under the cluster lock a lookup finds either the old folio or the finished copy. The copy
    // was filled, locked and marked up to date beforehand for that reason.
    swap_cluster *ci = swap_cluster_lock(__swap_entry_to_info(entry), softleaf_offset(entry));
    __swap_cache_replace_folio(ci, old, n);
    __mod_node_page_state(folio_pgdat(n), NR_FILE_PAGES, nr);
    __mod_node_page_state(folio_pgdat(n), NR_SWAPCACHE, nr);
    __mod_node_page_state(folio_pgdat(old), NR_FILE_PAGES, -nr);
    __mod_node_page_state(folio_pgdat(old), NR_SWAPCACHE, -nr);
    swap_cluster_unlock(ci);
    folio_add_lru(n);
    folio_clear_owner_priv_1(old);
    old->p.private_ = 0;
    folio_unlock(old);
    // The swap cache's references and ours.
    folio_put_refs(old, int(nr) + 1);
    *foliop = n;
    return 0;
}

// On entry *foliop carries the slot's swap value, not a folio; on success it is the folio, locked
// and referenced, and on failure null. -EEXIST means that the slot changed meanwhile and the
// caller should look it up again.
int shmem_swapin_folio(inode *inode, pgoff_t index, folio **foliop, shmem_get_mode sgp, gfp_t gfp, vm_fault *,
                       vm_fault_t *fault_type)
{
    address_space *mapping = inode->i_mapping;
    void *value = *foliop;
    *foliop = nullptr;
    if (xa_to_value(value) == SHMEM_POISONED_ENTRY)
        return -EIO;
    softleaf_t swap = value_swap(value);
    // Keeps the swap device from going away during the read; each exit after this has to put it
    // back.
    swap_info_struct *si = get_swap_device(swap);
    if (!si)
        return shmem_confirm_swap(mapping, index, swap) ? -EEXIST : -EINVAL;
    if (shmem_confirm_swap(mapping, index, swap)) {
        put_swap_device(si);
        return -EEXIST;
    }
    int error = 0;
    long nr;
    folio *f = swap_cache_get_folio(swap);
    if (f) {
        swap_update_readahead(f, nullptr, 0);
    } else {
        if (si->flags & SWP_SYNCHRONOUS_IO) {
            folio *n = __folio_alloc_noprof(gfp, 0, 0, nullptr);
            if (!n) {
                error = -ENOMEM;
                goto failed;
            }
            // May return a folio that another task put in the swap cache first, in which case ours
            // is dropped. Null means that the entry is gone, hence -EEXIST.
            f = swapin_folio(swap, n);
            if (f != n)
                folio_put(n);
            if (!f) {
                error = -EEXIST;
                goto failed;
            }
        } else {
            f = swap_cluster_readahead(swap, gfp, nullptr, 0);
            if (!f) {
                error = -ENOMEM;
                goto failed;
            }
        }
        if (fault_type)
            *fault_type |= VM_FAULT_MAJOR_IO;
        count_vm_event(PGMAJFAULT);
    }
    folio_lock(f);
    // Another task may have finished the same swap-in while we waited for the lock, and the folio
    // may even serve another entry by now, so all three facts are checked again.
    if (!folio_test_swapcache(f) || folio_swap_entry_of(f).val != swap.val ||
        shmem_confirm_swap(mapping, index, swap)) {
        folio_unlock(f);
        folio_put(f);
        put_swap_device(si);
        return -EEXIST;
    }
    if (!folio_test_uptodate(f)) {
        error = -EIO;
        goto failed;
    }
    // The folio may still be on its way out to swap from an earlier writeout.
    folio_wait_writeback(f);
    if (page_zonenum(&f->p) > gfp_zone(gfp)) {
        error = shmem_replace_folio(&f, gfp);
        if (error)
            goto failed;
    }
    error = shmem_add_to_page_cache(f, mapping, index, value, gfp);
    if (error)
        goto failed;
    nr = long(folio_nr_pages(f));
    shmem_recalc_inode(inode, 0, -nr);
    if (sgp == SHMEM_GET_WRITE)
        folio_mark_accessed(f);
    // Gives back the count that shmem_writeout took for the slot's value, which the folio has just
    // replaced.
    folio_put_swap(f, nullptr);
    swap_cache_del_folio(f);
    // With the swap slot gone, memory holds the sole copy, so reclaim must write it again before
    // dropping it.
    folio_mark_dirty(f);
    put_swap_device(si);
    *foliop = f;
    return 0;

failed:
    // A changed slot outranks the error met: the failure concerned an entry that is no longer the
    // file's.
    if (shmem_confirm_swap(mapping, index, swap)) {
        error = -EEXIST;
    } else if (error == -EIO && shmem_set_poisoned(mapping, index, value) && f) {
        // The page is lost: neither allocated nor in swap any more.
        nr = long(folio_nr_pages(f));
        folio_wait_writeback(f);
        folio_put_swap(f, nullptr);
        swap_cache_del_folio(f);
        shmem_recalc_inode(inode, -nr, -nr);
    }
    if (f) {
        folio_unlock(f);
        folio_put(f);
    }
    put_swap_device(si);
    return error;
}

// ---- swapoff --------------------------------------------------------------------------------

static int shmem_unuse_inode(inode *inode, unsigned int type)
{
    address_space *mapping = inode->i_mapping;
    pgoff_t start = 0;
    for (;;) {
        void *values[FOLIO_BATCH_SIZE];
        pgoff_t indices[FOLIO_BATCH_SIZE];
        unsigned n = 0;
        rcu_read_lock();
        XA_STATE(xas, &mapping->page_array, start);
        void *entry;
        for (entry = xas_find(&xas, ~0ul); entry; entry = xas_find(&xas, ~0ul)) {
            if (xas_retry(&xas, entry))
                continue;
            if (!xa_is_value(entry) || xa_to_value(entry) == SHMEM_POISONED_ENTRY)
                continue;
            if (softleaf_swap_type(value_swap(entry)) != type)
                continue;
            indices[n] = pgoff_t(xas.index);
            values[n] = entry;
            if (++n == FOLIO_BATCH_SIZE)
                break;
            // Tested after an entry is stored, so a pass cut short still has work to do and is not
            // taken for the end.
            if (need_resched()) {
                xas_pause(&xas);
                break;
            }
        }
        rcu_read_unlock();
        if (!n)
            return 0;
        for (unsigned i = 0; i < n; i++) {
            // The variable carries the swap value in and the folio out, as shmem_swapin_folio
            // expects.
            folio *f = static_cast<folio *>(values[i]);
            int error = shmem_swapin_folio(inode, indices[i], &f, SHMEM_GET_CACHE, mapping_gfp_mask(mapping),
                                           nullptr, nullptr);
            if (!error) {
                folio_unlock(f);
                folio_put(f);
            } else if (error == -ENOMEM) {
                return error;
            }
        }
        cond_resched();
        // Resumes at the last index, not after it. If its page came back, the slot now holds a
        // folio and is passed over; after a read error it holds the poisoned marker, which is
        // skipped too.
        start = indices[n - 1];
    }
}

int shmem_unuse(unsigned int type)
{
    if (list_empty(&shmem_swaplist))
        return 0;
    int error = 0;
    spin_lock(&shmem_swaplist_lock);
start_over:
    for (list_head *p = shmem_swaplist.next, *next; p != &shmem_swaplist; p = next) {
        next = p->next;
        shmem_inode_info *info = container_of(p, shmem_inode_info, swap_link);
        if (!info->swapped_pages) {
            list_del_init(&info->swap_link);
            continue;
        }
        // Holds off the inode's eviction while the list lock is dropped; the wake-up below lets a
        // waiting eviction go on.
        atomic_inc(&info->stop_eviction);
        spin_unlock(&shmem_swaplist_lock);
        error = shmem_unuse_inode(&info->vfs_inode, type);
        cond_resched();
        spin_lock(&shmem_swaplist_lock);
        if (atomic_dec_and_test(&info->stop_eviction))
            wake_up_var(&info->stop_eviction);
        if (error)
            break;
        // Someone unlinked the inode while the lock was free, so its place in the list is lost and
        // the walk starts again.
        if (list_empty(&info->swap_link))
            goto start_over;
        // Read anew because the neighbour saved at the top of the loop may have left the list
        // meanwhile.
        next = info->swap_link.next;
        if (!info->swapped_pages)
            list_del_init(&info->swap_link);
    }
    spin_unlock(&shmem_swaplist_lock);
    return error;
}

// ---- swap usage -----------------------------------------------------------------------------

unsigned long shmem_partial_swap_usage(address_space *mapping, pgoff_t start, pgoff_t end)
{
    unsigned long swapped = 0;
    XA_STATE(xas, &mapping->page_array, start);
    void *entry;
    rcu_read_lock();
    // end is exclusive but the search limit is inclusive, hence end - 1. With just RCU held, the
    // count is a snapshot.
    for (entry = xas_find(&xas, end - 1); entry; entry = xas_find(&xas, end - 1)) {
        if (xas_retry(&xas, entry))
            continue;
        if (xa_is_value(entry))
            swapped++;
    }
    rcu_read_unlock();
    return swapped << PAGE_SHIFT;
}

unsigned long shmem_swap_usage(vm_area_struct *vma)
{
    inode *inode = vma->file->f_inode;
    shmem_inode_info *info = SHMEM_I(inode);
    address_space *mapping = inode->i_mapping;
    unsigned long swapped = READ_ONCE(info->swapped_pages);
    if (!swapped)
        return 0;
    unsigned long pages = (vma->end - vma->start) >> PAGE_SHIFT;
    // A mapping from offset 0 that covers the whole file can use the inode's own count and skip
    // the walk: a file of 10000 bytes has 3 pages of 4096, so a mapping of 3 or more pages
    // qualifies.
    if (!vma->pgoff && pages >= (unsigned long)(u64(i_size_read(inode)) + PAGE_SIZE - 1) >> PAGE_SHIFT)
        return swapped << PAGE_SHIFT;
    return shmem_partial_swap_usage(mapping, vma->pgoff, vma->pgoff + pages);
}

} // namespace vorel
