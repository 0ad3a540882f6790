// The page cache: insertion, removal and lookups of the folios of a mapping, and the folio
// lock and bit waits.
//
// Invariants: a folio in a mapping's page array has its mapping pointer set to that mapping,
// its index set to the first index it covers (a multiple of its page count), and holds one
// reference per page for the cache; nr_cached_pages is the sum of the page counts of the folio
// entries; "nr_file_pages" (and "nr_shmem" for swap-backed folios) count the cached pages.
// Removal clears the mapping pointer but leaves the index (truncation relies on it).  Entries
// change only under the page-cache lock; lookups run under RCU, take a reference and check the
// slot again, since a folio may be removed and reused between the load and the reference.
//
// Bit waits share 256 hashed queues; each entry carries its folio and bit.  The `waiters` flag
// is set by every waiter under the queue's lock before its last test of the bit, so an
// unlocker either sees `waiters` or the waiter sees the bit clear; only a wake that finds no
// waiter of the folio left clears it.  An exclusive waiter lets other lockers overtake it
// "page_lock_unfairness" times, then asks the waker to take the bit on its behalf.
#include <vorel/pagemap.h>

#include <asm/barrier.h>
#include <asm/test_points.h>
#include <vorel/backing-dev.h>
#include <vorel/buffer_head.h>
#include <vorel/errseq.h>
#include <vorel/mmu_gather.h>
#include <vorel/bug.h>
#include <vorel/dump_stack.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/lru.h>
#include <vorel/mmzone.h>
#include <vorel/panic.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/spinlock.h>
#include <vorel/vmstat.h>
#include <vorel/workingset.h>
#include <vorel/writeback.h>

namespace vorel {

constinit int sysctl_page_lock_unfairness = 5;

const ctl_table filemap_sysctl_table[] = {
    {.procname = "page_lock_unfairness", .data = &sysctl_page_lock_unfairness, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = nullptr},
};
const unsigned filemap_sysctl_table_size = ARRAY_SIZE(filemap_sysctl_table);

namespace {

constexpr unsigned PAGE_WAIT_TABLE_SIZE = 1u << PAGE_WAIT_TABLE_BITS;
constinit wait_queue_head folio_wait_table[PAGE_WAIT_TABLE_SIZE] = {};

// Node allocation for an insertion keeps only the reclaim behaviour of the caller's flags.
constexpr gfp_t GFP_RECLAIM_MASK = 0xbece0;
constexpr int WHENCE_DATA = 3;

long nr_pages(const folio *f) { return long(folio_nr_pages(f)); }

// Page-cache walks keep the list of nodes that hold only shadow entries up to date.
void mapping_set_update(xarray_cursor *xas)
{
    xas_set_update(xas, workingset_update_node);
    xas_set_lru(xas, &shadow_nodes);
}

// ---- Removal --------------------------------------------------------------------------------

void filemap_unaccount_folio(address_space *mapping, folio *f)
{
    if (unlikely(folio_mapped(f))) {
        // A broken invariant, reported and survived: page tables still map the folio.
        printk(KERN_ALERT "BUG: Bad page cache in process %s  pfn:%05lx\n", current_comm(), page_to_pfn(&f->p));
        dump_page(&f->p, "still mapped when deleted");
        dump_stack();
        add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
        if (mapping_exiting(mapping) && !folio_test_large(f)) {
            // The areas are gone: take back what their entries held rather than leak the page.
            int mapcount = folio_mapcount(f);
            if (folio_ref_count(f) >= mapcount + 2) {
                atomic_set(&f->p._mapcount, -1);
                atomic_sub(mapcount, &f->p._refcount);
            }
        }
    }
    long nr = nr_pages(f);
    __mod_node_page_state(folio_pgdat(f), NR_FILE_PAGES, -nr);
    if (folio_test_swapbacked(f))
        __mod_node_page_state(folio_pgdat(f), NR_SHMEM, -nr);
    if (mapping_test_flag(mapping, AS_KERNEL_FILE))
        __mod_node_page_state(folio_pgdat(f), NR_KERNEL_FILE_PAGES, -nr);
    // A dirty folio of a writeback device loses its accounting; its flag stays.
    if (WARN_ON_ONCE(folio_test_dirty(f) && mapping_can_writeback(mapping)))
        folio_account_cleaned(f);
}

void page_cache_delete(address_space *mapping, folio *f, void *shadow)
{
    XA_STATE(xas, &mapping->page_array, folio_index(f));
    mapping_set_update(&xas);
    xas_set_order(&xas, folio_index(f), folio_order(f));
    xas_store(&xas, shadow);
    xas_init_marks(&xas);
    f->p.mapping = nullptr;
    mapping->nr_cached_pages -= unsigned(folio_nr_pages(f));
}

// Clears exactly the batch's folios from the first one's index on: value entries and other
// folios met on the way stay.
void page_cache_delete_batch(address_space *mapping, folio_batch *fbatch)
{
    XA_STATE(xas, &mapping->page_array, folio_index(fbatch->folios[0]));
    mapping_set_update(&xas);
    unsigned long total = 0;
    unsigned i = 0;
    for (void *entry = xas_find(&xas, ~0ul); entry; entry = xas_find(&xas, ~0ul)) {
        if (i >= folio_batch_count(fbatch))
            break;
        if (xa_is_value(entry))
            continue;
        folio *f = static_cast<folio *>(entry);
        if (f != fbatch->folios[i]) {
            // A folio inserted in the range; the batch's own are locked and cannot have gone.
            WARN_ON_ONCE(folio_index(f) > folio_index(fbatch->folios[i]));
            continue;
        }
        WARN_ON_ONCE(!folio_test_locked(f));
        f->p.mapping = nullptr;
        i++;
        xas_store(&xas, nullptr);
        total += folio_nr_pages(f);
    }
    mapping->nr_cached_pages -= unsigned(total);
}

void remove_locked_start(address_space *mapping)
{
    if (mapping->host)
        spin_lock(&mapping->host->inode_spinlock);
    xa_lock_irq(&mapping->page_array);
}

void remove_locked_end(address_space *mapping)
{
    xa_unlock_irq(&mapping->page_array);
    if (mapping->host) {
        if (mapping_shrinkable(mapping))
            inode_lru_list_add(mapping->host);
        spin_unlock(&mapping->host->inode_spinlock);
    }
}

// ---- Lookups --------------------------------------------------------------------------------

// The next present (or marked) entry up to max: a folio referenced and still in its slot, or a
// value entry as it is.  Retry entries restart the walk from the top; zero entries are skipped.
void *find_get_entry(xarray_cursor *xas, pgoff_t max, xa_mark_t mark)
{
    for (;;) {
        void *entry = mark == XA_PRESENT ? xas_find(xas, max) : xas_find_marked(xas, max, mark);
        if (xas_retry(xas, entry))
            continue;
        if (!entry || xa_is_value(entry))
            return entry;
        folio *f = static_cast<folio *>(entry);
        if (folio_try_get(f)) {
            if (likely(f == xas_reload(xas)))
                return f;
            folio_put(f);
        }
        xas_reset(xas);
    }
}

// The pages a batch entry covers.
unsigned long entry_pages(address_space *mapping, void *entry, pgoff_t index)
{
    if (!xa_is_value(entry))
        return folio_nr_pages(static_cast<folio *>(entry));
    return 1ul << xa_get_order(&mapping->page_array, index);
}

// The index after a batch's last entry, aligned to that entry's size.
pgoff_t after_last_entry(address_space *mapping, folio_batch *fbatch, const pgoff_t *indices)
{
    unsigned idx = folio_batch_count(fbatch) - 1;
    unsigned long nr = entry_pages(mapping, fbatch->folios[idx], indices[idx]);
    return pgoff_t((indices[idx] + nr) & ~(nr - 1));
}

// ---- Bit waits -------------------------------------------------------------------------------

enum behavior { EXCLUSIVE, SHARED, DROP };

// The waiter's last test of the bit, under the queue's lock: an exclusive waiter takes it.
// True when it is done (woken and, if exclusive, owner of the bit) without queuing.
bool folio_trylock_flag(folio *f, int bit_nr, wait_queue_entry *wait)
{
    if (wait->flags & WQ_FLAG_EXCLUSIVE) {
        if (test_and_set_bit(unsigned(bit_nr), &f->p.flags))
            return false;
    } else if (test_bit(unsigned(bit_nr), &f->p.flags)) {
        return false;
    }
    wait->flags |= WQ_FLAG_WOKEN | WQ_FLAG_DONE;
    return true;
}

void init_folio_waiter(folio_waiter *w, folio *f, int bit_nr)
{
    init_waitqueue_func_entry(&w->wait, wake_page_function);
    w->wait.private_ = current;
    w->f = f;
    w->bit_nr = bit_nr;
}

int folio_wait_bit_common(folio *f, int bit_nr, u32 state, behavior how)
{
    wait_queue_head *q = folio_waitqueue(f);
    int unfairness = READ_ONCE(sysctl_page_lock_unfairness);
    folio_waiter waiter;
    wait_queue_entry *wait = &waiter.wait;
    init_folio_waiter(&waiter, f, bit_nr);

repeat:
    wait->flags = 0;
    if (how == EXCLUSIVE) {
        wait->flags = WQ_FLAG_EXCLUSIVE;
        if (--unfairness < 0)
            wait->flags |= WQ_FLAG_TAKEOVER;
    }
    spin_lock_irq(&q->lock);
    folio_set_waiters(f);
    if (!folio_trylock_flag(f, bit_nr, wait))
        __add_wait_queue_entry_tail(q, wait);
    spin_unlock_irq(&q->lock);
    // The folio may go once the reference is dropped; only the entry is looked at from here.
    if (how == DROP)
        folio_put(f);

    for (;;) {
        set_current_state(state);
        unsigned flags = READ_ONCE(wait->flags);
        smp_rmb(); // the flags before what the waker did for us
        if (!(flags & WQ_FLAG_WOKEN)) {
            if ((state & TASK_WAKEKILL) && fatal_signal_pending(current))
                break;
            io_schedule();
            continue;
        }
        if (how != EXCLUSIVE)
            break;
        if (flags & WQ_FLAG_DONE)
            break;
        // Woken without hand-off: another locker may have been first.
        if (unlikely(test_and_set_bit(unsigned(bit_nr), &f->p.flags))) {
            __set_current_state(TASK_RUNNING);
            goto repeat;
        }
        wait->flags |= WQ_FLAG_DONE;
        break;
    }
    finish_wait(q, wait);
    if (how == EXCLUSIVE)
        return (wait->flags & WQ_FLAG_DONE) ? 0 : -EINTR;
    return (wait->flags & WQ_FLAG_WOKEN) ? 0 : -EINTR;
}

} // namespace

// ---- Insertion -------------------------------------------------------------------------------

int __filemap_add_folio(address_space *mapping, folio *f, pgoff_t index, gfp_t gfp, void **shadowp)
{
    unsigned forder = folio_order(f);
    long nr = nr_pages(f);
    if (WARN_ON_ONCE(!folio_test_locked(f) || folio_test_swapbacked(f) || (index & (nr - 1))))
        return -EINVAL;
    XA_STATE_ORDER(xas, &mapping->page_array, index, forder);
    mapping_set_update(&xas);
    gfp &= GFP_RECLAIM_MASK;
    folio_ref_add(f, int(nr));
    f->p.mapping = mapping;
    f->p.index = xas.index;

    for (;;) {
        int order = -1;
        void *old = nullptr;
        // A retry after a failed split starts again at the folio's own order.
        xas_set_order(&xas, index, forder);
        xas_lock_irq(&xas);
        arch_filemap_point("add_locked", f, gfp);
        for (void *entry = xas_find_conflict(&xas); entry; entry = xas_find_conflict(&xas)) {
            old = entry;
            if (!xa_is_value(entry)) {
                xas_set_err(&xas, -EEXIST);
                goto unlock;
            }
            // A larger entry is the first and only one met.
            if (order == -1)
                order = xas_get_order(&xas);
        }
        if (old) {
            if (order > 0 && unsigned(order) > forder) {
                // Split step by step down to the folio's order.
                unsigned split_order = max(forder, xas_try_split_min_order(unsigned(order)));
                while (unsigned(order) > forder) {
                    xas_set_order(&xas, index, split_order);
                    xas_try_split(&xas, old, unsigned(order));
                    if (xas_error(&xas))
                        goto unlock;
                    order = int(split_order);
                    split_order = max(xas_try_split_min_order(split_order), forder);
                }
                xas_reset(&xas);
            }
            if (shadowp)
                *shadowp = old;
        }
        xas_store(&xas, f);
        if (xas_error(&xas))
            goto unlock;
        mapping->nr_cached_pages += unsigned(nr);
        __mod_node_page_state(folio_pgdat(f), NR_FILE_PAGES, nr);
    unlock:
        xas_unlock_irq(&xas);
        arch_filemap_point("add_unlocked", f, gfp);
        // Out of nodes: one is allocated outside the lock and the insertion tried again.
        if (!xas_nomem(&xas, gfp))
            break;
    }
    if (int err = xas_error(&xas)) {
        f->p.mapping = nullptr;
        folio_put_refs(f, int(nr));
        return err;
    }
    return 0;
}

int filemap_add_folio(address_space *mapping, folio *f, pgoff_t index, gfp_t gfp)
{
    void *shadow = nullptr;
    __folio_set_locked(f);
    int ret = __filemap_add_folio(mapping, f, index, gfp, &shadow);
    if (unlikely(ret)) {
        __folio_clear_locked(f);
        return ret;
    }
    WARN_ON_ONCE(folio_test_active(f));
    // A write over the whole page is no refault.
    if (!(gfp & __GFP_WRITE) && shadow)
        workingset_refault(f, shadow);
    folio_add_lru(f);
    if (mapping_test_flag(mapping, AS_KERNEL_FILE))
        __mod_node_page_state(folio_pgdat(f), NR_KERNEL_FILE_PAGES, nr_pages(f));
    return 0;
}

// ---- Removal, replacement and release -------------------------------------------------------

void __filemap_remove_folio(folio *f, void *shadow)
{
    auto *mapping = static_cast<address_space *>(f->p.mapping);
    filemap_unaccount_folio(mapping, f);
    page_cache_delete(mapping, f, shadow);
}

void filemap_free_folio(address_space *mapping, folio *f)
{
    if (void (*freed)(folio *) = mapping->aops ? mapping->aops->folio_freed : nullptr)
        freed(f);
    folio_put_refs(f, int(nr_pages(f)));
}

void filemap_remove_folio(folio *f)
{
    auto *mapping = static_cast<address_space *>(f->p.mapping);
    WARN_ON_ONCE(!folio_test_locked(f));
    remove_locked_start(mapping);
    __filemap_remove_folio(f, nullptr);
    remove_locked_end(mapping);
    filemap_free_folio(mapping, f);
}

void delete_from_page_cache_batch(address_space *mapping, folio_batch *fbatch)
{
    if (!folio_batch_count(fbatch))
        return;
    remove_locked_start(mapping);
    for (unsigned i = 0; i < folio_batch_count(fbatch); i++)
        filemap_unaccount_folio(mapping, fbatch->folios[i]);
    page_cache_delete_batch(mapping, fbatch);
    remove_locked_end(mapping);
    for (unsigned i = 0; i < folio_batch_count(fbatch); i++)
        filemap_free_folio(mapping, fbatch->folios[i]);
}

void replace_page_cache_folio(folio *old, folio *fresh)
{
    auto *mapping = static_cast<address_space *>(old->p.mapping);
    void (*freed)(folio *) = mapping->aops ? mapping->aops->folio_freed : nullptr;
    pgoff_t offset = folio_index(old);
    XA_STATE(xas, &mapping->page_array, offset);
    WARN_ON_ONCE(!folio_test_locked(old) || !folio_test_locked(fresh) || fresh->p.mapping);

    folio_ref_add(fresh, int(nr_pages(fresh)));
    fresh->p.mapping = mapping;
    fresh->p.index = offset;

    xas_lock_irq(&xas);
    xas_store(&xas, fresh);
    old->p.mapping = nullptr;
    pglist_data *pgdat = folio_pgdat(old);
    __mod_node_page_state(pgdat, NR_FILE_PAGES, -nr_pages(old));
    __mod_node_page_state(pgdat, NR_FILE_PAGES, nr_pages(fresh));
    if (folio_test_swapbacked(old))
        __mod_node_page_state(pgdat, NR_SHMEM, -nr_pages(old));
    if (folio_test_swapbacked(fresh))
        __mod_node_page_state(pgdat, NR_SHMEM, nr_pages(fresh));
    xas_unlock_irq(&xas);
    if (freed)
        freed(old);
    folio_put_refs(old, int(nr_pages(old)));
}

bool filemap_release_folio(folio *f, gfp_t gfp)
{
    WARN_ON_ONCE(!folio_test_locked(f));
    if (!folio_needs_release(f))
        return true;
    if (folio_test_writeback(f))
        return false;
    address_space *mapping = folio_file_mapping(f);
    if (mapping && mapping->aops && mapping->aops->release_folio)
        return mapping->aops->release_folio(f, gfp);
    return try_to_free_buffers(f);
}

// ---- Lookups --------------------------------------------------------------------------------

void *filemap_get_entry(address_space *mapping, pgoff_t index) { return filemap_get_entry_rcu(mapping, index); }

folio *__filemap_get_folio_mpol(address_space *mapping, pgoff_t index, fgf_t fgp_flags, gfp_t gfp, mempolicy *)
{
    folio *f;
repeat:
    {
        void *entry = filemap_get_entry(mapping, index);
        f = entry && !xa_is_value(entry) ? static_cast<folio *>(entry) : nullptr;
    }
    if (f) {
        arch_filemap_point("get_found", f, gfp);
        if (fgp_flags & PCF_LOCK) {
            if (fgp_flags & PCF_NOWAIT) {
                if (!folio_trylock(f)) {
                    folio_put(f);
                    return static_cast<folio *>(ERR_PTR(-EAGAIN));
                }
            } else {
                folio_lock(f);
            }
            // Truncated meanwhile: look again.
            if (unlikely(f->p.mapping != mapping)) {
                folio_unlock(f);
                folio_put(f);
                goto repeat;
            }
        }
        if (fgp_flags & PCF_ACCESSED)
            folio_mark_accessed(f);
        if (fgp_flags & PCF_STABLE)
            folio_wait_stable(f);
    } else {
        if (!(fgp_flags & PCF_CREATE))
            return static_cast<folio *>(ERR_PTR(-ENOENT));
        if ((fgp_flags & PCF_WRITE) && mapping_can_writeback(mapping))
            gfp |= __GFP_WRITE;
        if (fgp_flags & PCF_NOFS)
            gfp &= ~__GFP_FS;
        if (fgp_flags & PCF_NOWAIT) {
            gfp &= ~GFP_KERNEL;
            gfp |= GFP_NOWAIT;
        }
        // A created folio is returned locked unless it is for a mapping.
        if (WARN_ON_ONCE(!(fgp_flags & (PCF_LOCK | PCF_FOR_MMAP))))
            fgp_flags |= PCF_LOCK;
        arch_filemap_point("create_alloc", nullptr, gfp);
        f = __folio_alloc_noprof(gfp, 0, 0, nullptr);
        if (!f)
            return static_cast<folio *>(ERR_PTR((fgp_flags & PCF_NOWAIT) ? -EAGAIN : -ENOMEM));
        if (fgp_flags & PCF_ACCESSED)
            __folio_set_referenced(f);
        if (fgp_flags & PCF_UNCACHED)
            __folio_set_dropbehind(f);
        int err = filemap_add_folio(mapping, f, index, gfp);
        if (unlikely(err)) {
            folio_put(f);
            if (err == -EEXIST)
                goto repeat;
            if (err == -ENOMEM && (fgp_flags & PCF_NOWAIT))
                err = -EAGAIN;
            return static_cast<folio *>(ERR_PTR(err));
        }
        if (fgp_flags & PCF_FOR_MMAP)
            folio_unlock(f);
    }
    if (folio_test_dropbehind(f) && !(fgp_flags & PCF_UNCACHED))
        folio_clear_dropbehind(f);
    return f;
}

unsigned find_get_entries(address_space *mapping, pgoff_t *start, pgoff_t end, folio_batch *fbatch, pgoff_t *indices)
{
    XA_STATE(xas, &mapping->page_array, *start);
    rcu_read_guard rcu;
    while (void *entry = find_get_entry(&xas, end, XA_PRESENT)) {
        indices[folio_batch_count(fbatch)] = pgoff_t(xas.index);
        if (!folio_batch_add(fbatch, static_cast<folio *>(entry)))
            break;
    }
    if (folio_batch_count(fbatch))
        *start = after_last_entry(mapping, fbatch, indices);
    return folio_batch_count(fbatch);
}

unsigned find_lock_entries(address_space *mapping, pgoff_t *start, pgoff_t end, folio_batch *fbatch, pgoff_t *indices)
{
    XA_STATE(xas, &mapping->page_array, *start);
    rcu_read_guard rcu;
    while (void *entry = find_get_entry(&xas, end, XA_PRESENT)) {
        if (!xa_is_value(entry)) {
            folio *f = static_cast<folio *>(entry);
            unsigned long base = folio_index(f), nr = folio_nr_pages(f);
            // Only folios wholly inside the range, still here and not under writeback.
            bool take = base >= *start && base + nr - 1 <= end && folio_trylock(f);
            if (take && (f->p.mapping != mapping || folio_test_writeback(f))) {
                folio_unlock(f);
                take = false;
            }
            if (!take) {
                folio_put(f);
                continue;
            }
        } else {
            unsigned long nr = 1ul << xas_get_order(&xas);
            unsigned long base = xas.index & ~(nr - 1);
            if (base < *start)
                continue;
            if (base + nr - 1 > end)
                break;
        }
        indices[folio_batch_count(fbatch)] = pgoff_t(xas.index);
        if (!folio_batch_add(fbatch, static_cast<folio *>(entry)))
            break;
    }
    if (folio_batch_count(fbatch))
        *start = after_last_entry(mapping, fbatch, indices);
    return folio_batch_count(fbatch);
}

unsigned filemap_get_folios_tag(address_space *mapping, pgoff_t *start, pgoff_t end, xa_mark_t tag,
                                folio_batch *fbatch)
{
    XA_STATE(xas, &mapping->page_array, *start);
    rcu_read_guard rcu;
    while (void *entry = find_get_entry(&xas, end, tag)) {
        if (xa_is_value(entry))
            continue;
        folio *f = static_cast<folio *>(entry);
        if (!folio_batch_add(fbatch, f)) {
            *start = pgoff_t(folio_index(f) + folio_nr_pages(f));
            return folio_batch_count(fbatch);
        }
    }
    // Nothing beyond end: start stops at the top rather than wrap to 0.
    *start = end == ~pgoff_t(0) ? end : end + 1;
    return folio_batch_count(fbatch);
}

unsigned filemap_get_folios(address_space *mapping, pgoff_t *start, pgoff_t end, folio_batch *fbatch)
{
    return filemap_get_folios_tag(mapping, start, end, XA_PRESENT, fbatch);
}

unsigned filemap_get_folios_contig(address_space *mapping, pgoff_t *start, pgoff_t end, folio_batch *fbatch)
{
    XA_STATE(xas, &mapping->page_array, *start);
    rcu_read_guard rcu;
    u64 index = *start;
    while (index <= end) {
        void *entry = filemap_entry_at(&xas, pgoff_t(index));
        if (!entry || xa_is_value(entry))
            break;
        folio *f = static_cast<folio *>(entry);
        // A later step lands in the middle of a larger entry only when it began before.
        if (index != *start && folio_index(f) != index)
            break;
        if (!folio_try_get(f))
            continue;
        if (unlikely(f != xas_reload(&xas))) {
            folio_put(f);
            continue;
        }
        index = u64(folio_index(f)) + folio_nr_pages(f);
        if (!folio_batch_add(fbatch, f))
            break;
    }
    if (folio_batch_count(fbatch)) {
        folio *last = fbatch->folios[folio_batch_count(fbatch) - 1];
        *start = pgoff_t(folio_index(last) + folio_nr_pages(last));
    }
    return folio_batch_count(fbatch);
}

unsigned filemap_get_folios_dirty(address_space *mapping, pgoff_t *start, pgoff_t end, folio_batch *fbatch)
{
    XA_STATE(xas, &mapping->page_array, *start);
    rcu_read_guard rcu;
    while (void *entry = find_get_entry(&xas, end, XA_PRESENT)) {
        if (xa_is_value(entry))
            continue;
        folio *f = static_cast<folio *>(entry);
        // A folio that cannot be locked counts as dirty.
        if (folio_trylock(f)) {
            bool clean = !folio_test_dirty(f) && !folio_test_writeback(f);
            folio_unlock(f);
            if (clean) {
                folio_put(f);
                continue;
            }
        }
        if (!folio_batch_add(fbatch, f)) {
            *start = pgoff_t(folio_index(f) + folio_nr_pages(f));
            return folio_batch_count(fbatch);
        }
    }
    *start = end == ~pgoff_t(0) ? end : end + 1;
    return folio_batch_count(fbatch);
}

namespace {

// Whether a folio (not a value entry) of the byte range [start_byte, end_byte] passes match.
bool range_has_folio(address_space *mapping, loff_t start_byte, loff_t end_byte, bool (*match)(const folio *))
{
    if (end_byte < start_byte)
        return false;
    XA_STATE(xas, &mapping->page_array, pgoff_t(u64(start_byte) >> PAGE_SHIFT));
    pgoff_t max = pgoff_t(u64(end_byte) >> PAGE_SHIFT);
    rcu_read_guard rcu;
    while (void *entry = xas_find(&xas, max)) {
        if (xas_retry(&xas, entry) || xa_is_value(entry))
            continue;
        if (match(static_cast<folio *>(entry)))
            return true;
    }
    return false;
}

} // namespace

bool filemap_range_has_page(address_space *mapping, loff_t start_byte, loff_t end_byte)
{
    return range_has_folio(mapping, start_byte, end_byte, [](const folio *) { return true; });
}

bool filemap_range_has_writeback(address_space *mapping, loff_t start_byte, loff_t end_byte)
{
    return range_has_folio(mapping, start_byte, end_byte, [](const folio *f) {
        return folio_test_dirty(f) || folio_test_locked(f) || folio_test_writeback(f);
    });
}

pgoff_t page_cache_next_miss(address_space *mapping, pgoff_t index, unsigned long max_scan)
{
    XA_STATE(xas, &mapping->page_array, index);
    rcu_read_guard rcu;
    pgoff_t i = index;
    for (unsigned long n = 0; n < max_scan; n++) {
        void *entry = filemap_entry_at(&xas, i);
        if (!entry || xa_is_value(entry))
            return i;
        if (++i == 0)
            return 0; // the walk wrapped
    }
    return pgoff_t(index + max_scan);
}

pgoff_t page_cache_prev_miss(address_space *mapping, pgoff_t index, unsigned long max_scan)
{
    XA_STATE(xas, &mapping->page_array, index);
    rcu_read_guard rcu;
    pgoff_t i = index;
    for (unsigned long n = 0; n < max_scan; n++) {
        if (n)
            i--;
        void *entry = filemap_entry_at(&xas, i);
        if (!entry || xa_is_value(entry))
            break;
        if (i == ~pgoff_t(0))
            break; // the walk wrapped
    }
    return i;
}

namespace {

// The bytes an entry met by a seek covers.
u64 seek_entry_size(xarray_cursor *xas, void *entry)
{
    if (xa_is_value(entry))
        return u64(PAGE_SIZE) << xas_get_order(xas);
    return folio_bytes(static_cast<folio *>(entry));
}

// Where the sought kind begins within the entry [start, end): data searches stay at start over
// data and move to end over a hole, hole searches the other way round.  A folio that is not up
// to date is probed block by block when the mapping can tell partly up-to-date folios.
loff_t folio_seek_hole_data(xarray_cursor *xas, address_space *mapping, void *entry, loff_t start, loff_t end,
                            bool seek_data)
{
    if (xa_is_value(entry) || folio_test_uptodate(static_cast<folio *>(entry)))
        return seek_data ? start : end;
    const address_space_ops *ops = mapping->aops;
    if (!ops || !ops->is_partially_uptodate)
        return seek_data ? end : start;
    folio *f = static_cast<folio *>(entry);
    size_t bsz = size_t(1) << mapping->host->i_blkbits;
    xas_pause(xas);
    rcu_read_unlock();
    folio_lock(f);
    if (likely(f->p.mapping == mapping)) {
        size_t offset = size_t(u64(start) - u64(folio_pos(f))) & ~(bsz - 1);
        do {
            if (ops->is_partially_uptodate(f, offset, bsz) == seek_data)
                break;
            start = loff_t((u64(start) + bsz) & ~(u64(bsz) - 1));
            offset += bsz;
        } while (offset < folio_bytes(f));
    }
    folio_unlock(f);
    rcu_read_lock();
    return start;
}

} // namespace

loff_t mapping_seek_hole_data(address_space *mapping, loff_t start, loff_t end, int whence)
{
    if (end <= start)
        return -ENXIO;
    XA_STATE(xas, &mapping->page_array, pgoff_t(u64(start) >> PAGE_SHIFT));
    pgoff_t max = pgoff_t(u64(end - 1) >> PAGE_SHIFT);
    bool seek_data = whence == WHENCE_DATA;
    void *entry;
    rcu_read_lock();
    while ((entry = find_get_entry(&xas, max, XA_PRESENT))) {
        loff_t pos = loff_t(u64(xas.index) << PAGE_SHIFT);
        if (start < pos) {
            if (!seek_data)
                goto unlock; // the gap before the entry
            start = pos;
        }
        u64 size = seek_entry_size(&xas, entry);
        pos = loff_t((u64(pos) + size) & ~(size - 1));
        start = folio_seek_hole_data(&xas, mapping, entry, start, pos, seek_data);
        if (start < pos)
            goto unlock;
        if (start >= end)
            break;
        if (size > PAGE_SIZE)
            xas_set(&xas, pgoff_t(u64(pos) >> PAGE_SHIFT));
        if (!xa_is_value(entry))
            folio_put(static_cast<folio *>(entry));
    }
    if (seek_data)
        start = -ENXIO;
unlock:
    rcu_read_unlock();
    if (entry && !xa_is_value(entry))
        folio_put(static_cast<folio *>(entry));
    return start > end ? end : start;
}

// ---- Folio locks and bit waits --------------------------------------------------------------

wait_queue_head *folio_waitqueue(const folio *f)
{
    u32 hash = u32(reinterpret_cast<uintptr_t>(f)) * 0x61C88647u;
    return &folio_wait_table[hash >> (32 - PAGE_WAIT_TABLE_BITS)];
}

int wake_page_function(wait_queue_entry *wait, unsigned mode, int, void *arg)
{
    auto *key = static_cast<folio_wait_key *>(arg);
    folio_waiter *w = container_of(wait, folio_waiter, wait);
    if (w->f != key->f)
        return 0;
    key->page_match = 1;
    if (w->bit_nr != key->bit_nr)
        return 0;
    unsigned flags = wait->flags;
    if (flags & WQ_FLAG_EXCLUSIVE) {
        if (test_bit(unsigned(key->bit_nr), &key->f->p.flags))
            return -1; // taken again already: the rest wait on
        if (flags & WQ_FLAG_TAKEOVER) {
            if (test_and_set_bit(unsigned(key->bit_nr), &key->f->p.flags))
                return -1;
            flags |= WQ_FLAG_DONE;
        }
    }
    // After the woken flag is stored the waiter may return and free the entry: the task is
    // read first and the link emptied last.
    auto *task = static_cast<task_struct *>(wait->private_);
    smp_wmb();
    WRITE_ONCE(wait->flags, flags | WQ_FLAG_WOKEN);
    wake_up_state(task, mode);
    list_del_init(&wait->entry);
    return (flags & WQ_FLAG_EXCLUSIVE) != 0;
}

void folio_wake_bit(folio *f, int bit_nr)
{
    wait_queue_head *q = folio_waitqueue(f);
    folio_wait_key key = {f, bit_nr, 0};
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    __wake_up_locked_key(q, TASK_NORMAL, &key);
    // No waiter of this folio left (or none met): the flag goes.  A queue shared with other
    // folios may keep it set needlessly; the next wake corrects that.
    if (!waitqueue_active(q) || !key.page_match)
        folio_clear_waiters(f);
    spin_unlock_irqrestore(&q->lock, flags);
}

void __folio_lock(folio *f) { folio_wait_bit_common(f, PG_locked, TASK_UNINTERRUPTIBLE, EXCLUSIVE); }

int __folio_lock_killable(folio *f) { return folio_wait_bit_common(f, PG_locked, TASK_KILLABLE, EXCLUSIVE); }

void folio_unlock(folio *f) { folio_unlock_inline(f); }

void folio_end_read(folio *f, bool success)
{
    unsigned long mask = 1ul << PG_locked;
    WARN_ON_ONCE(!folio_test_locked(f));
    WARN_ON_ONCE(success && folio_test_uptodate(f));
    if (likely(success))
        mask |= 1ul << PG_uptodate;
    if (folio_xor_flags_has_waiters(f, mask))
        folio_wake_bit(f, PG_locked);
}

void folio_wait_bit(folio *f, int bit_nr) { folio_wait_bit_common(f, bit_nr, TASK_UNINTERRUPTIBLE, SHARED); }

int folio_wait_bit_killable(folio *f, int bit_nr)
{
    return folio_wait_bit_common(f, bit_nr, TASK_KILLABLE, SHARED);
}

int folio_put_wait_locked(folio *f, u32 state) { return folio_wait_bit_common(f, PG_locked, state, DROP); }

int __folio_lock_async(folio *f, folio_waiter *w)
{
    wait_queue_head *q = folio_waitqueue(f);
    w->f = f;
    w->bit_nr = PG_locked;
    w->wait.flags = 0;
    int ret = 0;
    spin_lock_irq(&q->lock);
    __add_wait_queue_entry_tail(q, &w->wait);
    folio_set_waiters(f);
    // Queued before the second try: an unlock in between finds the waiter.
    if (folio_trylock(f))
        __remove_wait_queue(q, &w->wait);
    else
        ret = -EIOCBQUEUED;
    spin_unlock_irq(&q->lock);
    return ret;
}

void folio_wait_private_2(folio *f)
{
    while (folio_test_private_2(f))
        folio_wait_bit(f, PG_private_2);
}

int folio_wait_private_2_killable(folio *f)
{
    while (folio_test_private_2(f)) {
        if (int ret = folio_wait_bit_killable(f, PG_private_2))
            return ret;
    }
    return 0;
}

void folio_end_private_2(folio *f)
{
    WARN_ON_ONCE(!folio_test_private_2(f));
    clear_bit_unlock(PG_private_2, &f->p.flags);
    folio_wake_bit(f, PG_private_2);
    folio_put(f);
}

void folio_end_writeback_no_dropbehind(folio *f)
{
    WARN_ON_ONCE(!folio_test_writeback(f));
    // Writeback of a folio reclaim wanted ended: reclaim should find it soon.
    if (folio_test_reclaim(f)) {
        folio_clear_reclaim(f);
        folio_rotate_reclaimable(f);
    }
    if (__folio_end_writeback(f))
        folio_wake_bit(f, PG_writeback);
    pglist_data *pgdat = folio_pgdat(f);
    if (int throttled = atomic_read(&pgdat->nr_writeback_throttled))
        __acct_reclaim_writeback(pgdat, f, throttled);
}

void filemap_end_dropbehind(folio *f)
{
    WARN_ON_ONCE(!folio_test_locked(f));
    if (folio_test_writeback(f) || folio_test_dirty(f))
        return;
    if (!folio_test_clear_dropbehind(f))
        return;
    if (address_space *mapping = folio_file_mapping(f))
        folio_unmap_invalidate(mapping, f, 0);
}

void folio_end_dropbehind(folio *f)
{
    if (!folio_test_dropbehind(f))
        return;
    // Only in task context: removal takes locks that interrupt handlers may not.
    if (in_task() && folio_trylock(f)) {
        filemap_end_dropbehind(f);
        folio_unlock(f);
    }
}

void folio_end_writeback(folio *f)
{
    // The folio must not go before the wake-ups and the drop-behind are done with it.
    folio_get(f);
    folio_end_writeback_no_dropbehind(f);
    folio_end_dropbehind(f);
    folio_put(f);
}

void softleaf_entry_wait_on_locked(softleaf_t entry, spinlock_t *ptl)
{
    folio *f = softleaf_to_folio(entry);
    wait_queue_head *q = folio_waitqueue(f);
    folio_waiter waiter;
    wait_queue_entry *wait = &waiter.wait;
    init_folio_waiter(&waiter, f, PG_locked);
    wait->flags = 0;
    spin_lock_irq(&q->lock);
    folio_set_waiters(f);
    if (!folio_trylock_flag(f, PG_locked, wait))
        __add_wait_queue_entry_tail(q, wait);
    spin_unlock_irq(&q->lock);
    // The entry kept the folio from being freed until now; the queued waiter needs no more.
    spin_unlock(ptl);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (READ_ONCE(wait->flags) & WQ_FLAG_WOKEN)
            break;
        io_schedule();
    }
    finish_wait(q, wait);
}

void *filemap_entry_at(xarray_cursor *xas, pgoff_t index)
{
    void *entry;
    do {
        xas_set(xas, index);
        entry = xas_load(xas);
    } while (xa_is_retry(entry));
    return entry;
}

void pagecache_init()
{
    for (wait_queue_head &q : folio_wait_table)
        init_waitqueue_head(&q);
    register_sysctl_init("vm", filemap_sysctl_table);
    page_writeback_init();
}

// ---- Write-back errors and range write-back ----------------------------------------------------
//
// Two legacy bits of as_flags and the errseq wb_error record what write-back failed with; each
// open file keeps its own sample of wb_error, so every opener sees each error once.  The range
// forms start write-back through do_writepages and wait on the folios that carry the writeback
// mark, which is set before a folio's writeback bit and cleared after it, so waiting needs no
// lock.

void __filemap_set_wb_err(address_space *mapping, int err) { errseq_set(&mapping->wb_error, err); }

void mapping_set_error(address_space *mapping, int error)
{
    if (likely(!error))
        return;
    __filemap_set_wb_err(mapping, error);
    set_bit(error == -ENOSPC ? AS_ENOSPC : AS_EIO, &mapping->as_flags);
}

int filemap_check_errors(address_space *mapping)
{
    int ret = 0;
    // Each bit is cleared only when seen set, so that the cache line is not written for nothing.
    if (test_bit(AS_ENOSPC, &mapping->as_flags) && test_and_clear_bit(AS_ENOSPC, &mapping->as_flags))
        ret = -ENOSPC;
    if (test_bit(AS_EIO, &mapping->as_flags) && test_and_clear_bit(AS_EIO, &mapping->as_flags))
        ret = -EIO;
    return ret;
}

int filemap_check_and_keep_errors(address_space *mapping)
{
    if (test_bit(AS_EIO, &mapping->as_flags))
        return -EIO;
    if (test_bit(AS_ENOSPC, &mapping->as_flags))
        return -ENOSPC;
    return 0;
}

// Guards the advance of the open files' error samples.
static constinit DEFINE_SPINLOCK(file_wb_err_lock);

int file_check_and_advance_wb_err(struct file *file)
{
    int err = 0;
    address_space *mapping = file->f_mapping;
    if (errseq_check(&mapping->wb_error, READ_ONCE(file->f_wb_err))) {
        spin_lock(&file_wb_err_lock);
        err = errseq_check_and_advance(&mapping->wb_error, &file->f_wb_err);
        spin_unlock(&file_wb_err_lock);
    }
    // The legacy checks must not report the same error again.
    clear_bit(AS_EIO, &mapping->as_flags);
    clear_bit(AS_ENOSPC, &mapping->as_flags);
    return err;
}

constexpr loff_t WHOLE_FILE_END = 0x7fffffffffffffffll;

static int filemap_writeback(address_space *mapping, loff_t start, loff_t end, u32 integrity, long *nr_to_write)
{
    if (!mapping_can_writeback(mapping) || !xa_marked(&mapping->page_array, PAGECACHE_TAG_DIRTY))
        return 0;
    writeback_control wbc = {};
    wbc.pages_to_write = nr_to_write ? *nr_to_write : 0x7fffffff;
    wbc.range_first = start;
    wbc.range_last = end;
    wbc.integrity = integrity;
    int ret = do_writepages(mapping, &wbc);
    if (!ret && nr_to_write)
        *nr_to_write = wbc.pages_to_write;
    return ret;
}

int filemap_fdatawrite_range(address_space *mapping, loff_t start, loff_t end)
{
    return filemap_writeback(mapping, start, end, 1, nullptr);
}
int filemap_fdatawrite(address_space *mapping) { return filemap_fdatawrite_range(mapping, 0, WHOLE_FILE_END); }
int filemap_flush_range(address_space *mapping, loff_t start, loff_t end)
{
    return filemap_writeback(mapping, start, end, 0, nullptr);
}
int filemap_flush(address_space *mapping) { return filemap_flush_range(mapping, 0, WHOLE_FILE_END); }
int filemap_flush_nr(address_space *mapping, long *nr_to_write)
{
    return filemap_writeback(mapping, 0, WHOLE_FILE_END, 0, nr_to_write);
}

static void __filemap_fdatawait_range(address_space *mapping, loff_t start_byte, loff_t end_byte)
{
    pgoff_t index = pgoff_t(u64(start_byte) >> PAGE_SHIFT);
    pgoff_t end = pgoff_t(u64(end_byte) >> PAGE_SHIFT);
    folio_batch fbatch;
    folio_batch_init(&fbatch);
    while (index <= end) {
        unsigned nr = filemap_get_folios_tag(mapping, &index, end, PAGECACHE_TAG_WRITEBACK, &fbatch);
        if (!nr)
            break;
        for (unsigned i = 0; i < nr; i++)
            folio_wait_writeback(fbatch.folios[i]);
        folio_batch_release(&fbatch);
        cond_resched();
        // The lookup leaves index past the end, or at 0 after the last index.
        if (!index)
            break;
    }
}

int filemap_fdatawait_range(address_space *mapping, loff_t start, loff_t end)
{
    __filemap_fdatawait_range(mapping, start, end);
    return filemap_check_errors(mapping);
}

int filemap_fdatawait_range_keep_errors(address_space *mapping, loff_t start, loff_t end)
{
    __filemap_fdatawait_range(mapping, start, end);
    return filemap_check_and_keep_errors(mapping);
}

int filemap_fdatawait_keep_errors(address_space *mapping)
{
    return filemap_fdatawait_range_keep_errors(mapping, 0, WHOLE_FILE_END);
}

int file_fdatawait_range(struct file *file, loff_t start, loff_t end)
{
    __filemap_fdatawait_range(file->f_mapping, start, end);
    return file_check_and_advance_wb_err(file);
}

// Starts write-back of the range and waits for it, unless the start failed with -EIO (a
// partial write-back such as -ENOSPC is still waited for).
static int write_and_wait(address_space *mapping, loff_t start, loff_t end)
{
    if (!mapping->nr_cached_pages)
        return 0;
    int err = filemap_fdatawrite_range(mapping, start, end);
    if (err != -EIO)
        __filemap_fdatawait_range(mapping, start, end);
    return err;
}

int filemap_write_and_wait_range(address_space *mapping, loff_t start, loff_t end)
{
    if (end < start)
        return 0;
    int err = write_and_wait(mapping, start, end);
    int err2 = filemap_check_errors(mapping);
    return err ? err : err2;
}

int file_write_and_wait_range(struct file *file, loff_t start, loff_t end)
{
    if (end < start)
        return 0;
    int err = write_and_wait(file->f_mapping, start, end);
    int err2 = file_check_and_advance_wb_err(file);
    return err ? err : err2;
}

int filemap_invalidate_inode(inode *inode, bool flush, loff_t start, loff_t end)
{
    address_space *mapping = inode->i_mapping;
    if (!mapping)
        return 0;
    if (!mapping->nr_cached_pages || end < start)
        return filemap_check_errors(mapping);
    pgoff_t first = pgoff_t(u64(start) >> PAGE_SHIFT);
    pgoff_t last = pgoff_t(u64(end) >> PAGE_SHIFT);
    unsigned long nr = end == WHOLE_FILE_END ? 0 : last - first + 1;
    filemap_invalidate_lock(mapping);
    if (mapping->nr_cached_pages) {
        // Private copies made by write faults stay with their areas.
        unmap_mapping_pages(mapping, first, nr, false);
        if (flush)
            filemap_fdatawrite_range(mapping, start, end);
        invalidate_inode_pages2_range(mapping, pgoff_t(start / loff_t(PAGE_SIZE)), pgoff_t(end / loff_t(PAGE_SIZE)));
    }
    filemap_invalidate_unlock(mapping);
    return filemap_check_errors(mapping);
}

void filemap_invalidate_lock_two(address_space *mapping1, address_space *mapping2)
{
    if (mapping1 && mapping2 && uintptr_t(mapping2) < uintptr_t(mapping1)) {
        address_space *t = mapping1;
        mapping1 = mapping2;
        mapping2 = t;
    }
    if (mapping1)
        down_write(&mapping1->invalidate_lock);
    if (mapping2 && mapping2 != mapping1)
        down_write(&mapping2->invalidate_lock);
}

void filemap_invalidate_unlock_two(address_space *mapping1, address_space *mapping2)
{
    if (mapping1)
        up_write(&mapping1->invalidate_lock);
    if (mapping2 && mapping2 != mapping1)
        up_write(&mapping2->invalidate_lock);
}

} // namespace vorel
