// The LRU lists of user-data folios and the batches that feed them (mm/lru_batches.cpp), and
// the batch that moves locked folios to and from the unevictable list (mm/mlock.cpp).
//
// A folio on a list carries the `lru` flag, which is also the ownership token of list moves:
// whoever clears it (test-and-clear) may move the folio or take it off; the move is made with
// the LRU lock held and the flag is set again afterwards.  Folios reach the lists through small
// batches (one set in this one-processor build, used with preemption disabled; the move-to-tail
// batch with interrupts disabled, as writeback completion queues to it), each entry holding a
// reference; a batch is moved when it fills, when the folio is large, or at once while
// lru_cache_disable() is in force.
#pragma once

#include <vorel/atomic.h>
#include <vorel/folio_batch.h>
#include <vorel/mm_types.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/sysctl.h>

namespace vorel {

struct vm_area_struct;
struct page;

// The list a folio belongs on, from its flags.
inline lru_list folio_lru_list(const folio *f)
{
    if (folio_test_unevictable(f))
        return LRU_UNEVICTABLE;
    unsigned lru = folio_test_swapbacked(f) ? LRU_INACTIVE_ANON : LRU_INACTIVE_FILE;
    if (folio_test_active(f))
        lru += LRU_ACTIVE;
    return lru_list(lru);
}
inline bool folio_is_file_lru(const folio *f) { return !folio_test_swapbacked(f); }

// The node's lists (one node), and the folio's.
inline lruvec *node_lruvec(pglist_data *pgdat) { return &pgdat->__lruvec; }
inline lruvec *folio_lruvec(const folio *f) { return node_lruvec(folio_pgdat(f)); }
// Empty lists, zero costs and an unlocked LRU lock.
void lruvec_init(lruvec *lv);
// The pages of one list on zones 0..zone_idx that have managed pages.
unsigned long lruvec_lru_size(lruvec *lv, lru_list lru, int zone_idx);

// While a folio is unevictable the second word of its list link holds its mlock count.
inline unsigned int &folio_mlock_count(folio *f) { return reinterpret_cast<unsigned int &>(page_word(&f->p, 2)); }

// Linking and unlinking under the LRU lock: the node and zone counters of the folio's list
// move by its pages; the unevictable list is counted only.
void lruvec_add_folio(lruvec *lv, folio *f);
void lruvec_add_folio_tail(lruvec *lv, folio *f);
void lruvec_del_folio(lruvec *lv, folio *f);

// ---- Queueing --------------------------------------------------------------------------------

// A new folio (not on a list) for its list.
void folio_add_lru(folio *f);
// The same for a folio of a user area: through the new-folio mlock path when the area is
// locked (and neither I/O, non-expanding, PFN nor mixed-map).
void folio_add_lru_vma(folio *f, vm_area_struct *vma);
// After writeback of a folio marked for reclaim: to the tail of its list, unless it is locked,
// dirty, unevictable or off the lists.
void folio_rotate_reclaimable(folio *f);
// A page-cache folio invalidation left in place: towards reclaim.
void deactivate_file_folio(folio *f);
// An active folio to the inactive list.
void folio_deactivate(folio *f);
// A clean anonymous folio that may be dropped without swap: to the inactive file list.
void folio_mark_lazyfree(folio *f);

// ---- Moving, draining and releasing ----------------------------------------------------------

// An inactive folio on a list to the active one (counted in "pgactivate").
void folio_activate(folio *f);
// One access: the first sets `referenced`, the second activates (see the file).
void folio_mark_accessed(folio *f);
// The local batches to their lists, in order; lru_add_drain adds the mlock batch, and
// lru_add_drain_cpu_zone the zone's per-CPU pages between the two.
void lru_add_drain_cpu(int cpu);
void lru_add_drain();
void lru_add_drain_all();
void lru_add_drain_cpu_zone(zone *z);
// While the count of disables is non-zero every queued folio moves at once.  lru_cache_disable
// waits for an expedited grace period (so no queuer still sees the count 0) and drains; it may
// sleep.
extern atomic_t lru_bypass_count;
inline bool lru_cache_disabled() { return atomic_read(&lru_bypass_count) != 0; }
void lru_cache_disable();
void lru_cache_enable();

// Drops refs[i] (1 for every folio when refs is null) references on each folio of the batch;
// folios that lose their last one leave their lists and are freed together.  The batch ends
// empty.
void folios_put_refs(folio_batch *fbatch, const unsigned int *refs);
inline void folios_put(folio_batch *fbatch) { folios_put_refs(fbatch, nullptr); }

// Encoded page pointers: a page pointer whose bit 1 says that the next element holds a
// reference count (shifted left by 2) to drop instead of one.
struct encoded_page;
constexpr unsigned long ENCODED_PAGE_BIT_NR_PAGES_NEXT = 2;
constexpr unsigned long ENCODED_PAGE_BITS = 3;
inline encoded_page *encode_page(page *p, unsigned long flags)
{
    return reinterpret_cast<encoded_page *>(reinterpret_cast<uintptr_t>(p) | flags);
}
inline unsigned long encoded_page_flags(const encoded_page *e) { return reinterpret_cast<uintptr_t>(e) & ENCODED_PAGE_BITS; }
inline page *encoded_page_ptr(const encoded_page *e)
{
    return reinterpret_cast<page *>(reinterpret_cast<uintptr_t>(e) & ~ENCODED_PAGE_BITS);
}
inline encoded_page *encode_nr_pages(unsigned long nr) { return reinterpret_cast<encoded_page *>(nr << 2); }
inline unsigned long encoded_nr_pages(const encoded_page *e) { return reinterpret_cast<uintptr_t>(e) >> 2; }
void release_pages(encoded_page **encoded, int nr);
inline void release_pages(page **pages, int nr) { release_pages(reinterpret_cast<encoded_page **>(pages), nr); }

// Takes a folio off its list for the caller, which holds a reference: true (with one more
// reference) when the `lru` flag could be cleared, false when someone else owns the folio.
bool folio_isolate_lru(folio *f);
// Back to its list; the isolation reference is dropped.
void folio_putback_lru(folio *f);
// Folios that may have become evictable leave the unevictable list (counted scanned and
// rescued).
void check_move_unevictable_folios(folio_batch *fbatch);
// Neither the folio's mapping is unevictable nor the folio mlocked.
bool folio_evictable(folio *f);

// Reclaim cost bookkeeping: called with the LRU lock held (interrupts off), releases it.
void lru_note_cost_unlock_irq(lruvec *lv, bool file, unsigned int nr_io, unsigned int nr_rotated);
// A refault's cost (the folio's side, its pages as I/O).
void lru_note_cost_refault(folio *f);

// The base-2 logarithm of the pages swap readahead reads around a page ("page-cluster",
// 0..31): 2 below 16 MiB of RAM, else 3, set by swap_setup with the table "swap_sysctl_table".
extern int page_cluster;
extern const int page_cluster_max;
extern const ctl_table swap_sysctl_table[];
extern const unsigned swap_sysctl_table_size;
void swap_setup();

// ---- The mlock batch (mm/mlock.cpp) ----------------------------------------------------------

// Queue a folio to be locked (it gains `mlocked`, counted in "nr_mlock" and
// "unevictable_pgs_mlocked" the first time), a new folio not yet on a list to be locked and
// added, or a folio to be unlocked.  Each entry holds a reference.
void mlock_folio(folio *f);
void mlock_new_folio(folio *f);
void munlock_folio(folio *f);
// Runs the batch of this processor, or of one that is offline (a warning if it is online);
// whether a processor's batch holds anything.
void mlock_drain_local();
void mlock_drain_remote(int cpu);
bool need_mlock_drain(int cpu);

} // namespace vorel
