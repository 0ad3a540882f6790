// The swap cache: a folio given swap slots is named by the slots' words in their cluster's
// table (its page frame number in a cached word), so there is no index of its own: a lookup
// reads the word, insertion and removal rewrite it.  Swap-in prepares a folio for a slot and
// reads neighbouring slots with it, by disk position (cluster readahead) or by the virtual
// addresses around the fault (address readahead); the release functions drop the cached copies
// that no page table needs any more.
#include <vorel/blk_plug.h>
#include <vorel/init.h>
#include <vorel/kobject.h>
#include <vorel/kstrtox.h>
#include <vorel/lru.h>
#include <vorel/migrate.h>
#include <vorel/mm.h>
#include <vorel/mman.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/page-flags.h>
#include <vorel/pgtable.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/spinlock.h>
#include <vorel/sysfs.h>
#include <vorel/vmstat.h>
#include <vorel/workingset.h>

#include "internal.h"
#include "swap.h"

namespace vorel {

namespace {

// The bits of a slot word from SWP_TB_COUNT_SHIFT up hold the slot's reference count; the bits
// below hold a cached page frame number or a shadow.
constexpr u32 SWP_TB_COUNT_MASK = ~((1u << SWP_TB_COUNT_SHIFT) - 1);

int swap_space_migrate_folio(address_space *mapping, folio *dst, folio *src, migrate_mode mode)
{
    return migrate_folio(mapping, dst, src, int(mode));
}

const address_space_ops swap_aops = {
    .dirty_folio = noop_dirty_folio,
    .migrate_folio = swap_space_migrate_folio,
};

// Bit 1 marks a cached word and the frame number sits above it: frame 0x1234 gives 0x48d2. The
// slots of a large folio share the number of its first page, so they hold equal words apart from
// the count.
u32 cached_word(folio *f) { return u32(page_to_pfn(&f->p) << 2) | 2u; }

// Cuts the count off before shifting, or a referenced slot would decode to a wrong frame.
folio *cached_word_folio(u32 w) { return page_folio(pfn_to_page((w & ~SWP_TB_COUNT_MASK) >> 2)); }

unsigned cluster_index(softleaf_t entry) { return unsigned(softleaf_offset(entry) % SWAP_CLUSTER_SLOTS); }

void swap_cache_stat(folio *f, long nr)
{
    __mod_node_page_state(folio_pgdat(f), NR_FILE_PAGES, nr);
    __mod_node_page_state(folio_pgdat(f), NR_SWAPCACHE, nr);
}

} // namespace

address_space swap_space = {.aops = &swap_aops};

bool folio_matches_swap_entry(const folio *f, softleaf_t entry)
{
    if (!folio_test_swapcache(f))
        return false;
    u32 nr = u32(folio_nr_pages(f));
    // nr is a power of two and a folio's slots are aligned to it, so clearing the low bits gives
    // the first slot: for a four-page folio at 8, entries 8 to 11 match.
    return folio_swap_entry_of(f).val == (entry.val & ~(nr - 1));
}

// ---- lookups ------------------------------------------------------------------------------

// The slot word of an entry of a live area, or 0.
static u32 entry_word(softleaf_t entry, swap_cluster **cip = nullptr)
{
    swap_info_struct *si = __swap_entry_to_info(entry);
    // An entry without a live area or past its end reads as 0, so lookups treat it as not cached.
    if (!si || !si->clusters || softleaf_offset(entry) >= si->slot_count)
        return 0;
    swap_cluster *ci = __swap_offset_to_cluster(si, softleaf_offset(entry));
    if (cip)
        *cip = ci;
    return swap_table_get(ci, cluster_index(entry));
}

// Returns the cached folio with a reference but unlocked, or null. The folio may leave the cache
// right after, so a caller that depends on the entry must lock the folio and check it again.
folio *swap_cache_get_folio(softleaf_t entry)
{
    for (;;) {
        // The read-side section spans both the word and the attempt to take a reference, so the
        // folio's memory can't be reused in between without folio_try_get being able to notice a
        // zero count.
        rcu_read_lock();
        u32 w = entry_word(entry);
        if (!swp_tb_is_cached(w)) {
            rcu_read_unlock();
            return nullptr;
        }
        folio *f = cached_word_folio(w);
        bool got = folio_try_get(f);
        rcu_read_unlock();
        if (got)
            return f;
        // The folio was being freed: read the word again.
    }
}

// Takes no reference, so the answer is a hint that may be out of date at once.
bool swap_cache_has_folio(softleaf_t entry)
{
    rcu_read_lock();
    bool cached = swp_tb_is_cached(entry_word(entry));
    rcu_read_unlock();
    return cached;
}

void *swap_cache_get_shadow(softleaf_t entry)
{
    rcu_read_lock();
    u32 w = entry_word(entry);
    rcu_read_unlock();
    if (w == SWP_TB_BAD || !swp_tb_is_shadow(w))
        return nullptr;
    // The count bits aren't part of the shadow. Bit 0 stays set in the value returned, as it does
    // in the word.
    w &= ~SWP_TB_COUNT_MASK;
    // Bit 0 alone is a swapped-out word without a shadow.
    return w == 1 ? nullptr : reinterpret_cast<void *>(uintptr_t(w));
}

// ---- insertion, removal, replacement ------------------------------------------------------

void __swap_cache_add_folio(swap_cluster *ci, folio *f, softleaf_t entry)
{
    unsigned long nr = folio_nr_pages(f);
    u32 word = cached_word(f);
    unsigned idx = cluster_index(entry);
    for (unsigned long i = 0; i < nr; i++) {
        u32 w = ci->table[idx + i];
        // Only the low part changes; the count belongs to the page tables that refer to the slot
        // and must survive.
        WRITE_ONCE(ci->table[idx + i], (w & SWP_TB_COUNT_MASK) | word);
    }
    // The cache holds one reference per page. Removal under the lock doesn't drop them, so whoever
    // removes the folio has to.
    folio_ref_add(f, int(nr));
    folio_set_swapbacked(f);
    f->p.private_ = entry.val;
    folio_set_owner_priv_1(f);
    swap_cache_stat(f, long(nr));
}

// Replaces the folio's words with the shadow and frees the slots nobody refers to. The caller
// holds the cluster lock, and must afterwards drop the cache's references, one per page.
// __swap_cluster_free_entries works under the same lock.
void __swap_cache_del_folio_shadow(swap_cluster *ci, folio *f, softleaf_t entry, void *shadow)
{
    swap_info_struct *si = __swap_entry_to_info(entry);
    unsigned long nr = folio_nr_pages(f);
    u32 word = cached_word(f);
    // Bit 0 marks the word as swapped out, so a null shadow leaves plain 1, which
    // swap_cache_get_shadow reports as no shadow.
    u32 out = (u32(uintptr_t(shadow)) & ~SWP_TB_COUNT_MASK) | 1u;
    unsigned idx = cluster_index(entry);
    bool any_count = false;
    for (unsigned long i = 0; i < nr; i++) {
        u32 w = ci->table[idx + i];
        WARN_ON_ONCE((w & ~SWP_TB_COUNT_MASK) != word);
        WRITE_ONCE(ci->table[idx + i], (w & SWP_TB_COUNT_MASK) | out);
        if (w & SWP_TB_COUNT_MASK)
            any_count = true;
    }
    f->p.private_ = 0;
    folio_clear_owner_priv_1(f);
    swap_cache_stat(f, -long(nr));
    // With no slot referenced, the range is freed in one call. That may empty the cluster and
    // release its table, so the words must not be read again after it.
    if (!any_count) {
        __swap_cluster_free_entries(si, ci, idx, unsigned(nr));
        return;
    }
    // At least one slot of the folio is still referenced and counts as used, so the table stays
    // while the others are freed one by one. With counts 2, 0, 1, 0, the second and fourth slots
    // go.
    for (unsigned long i = 0; i < nr; i++)
        if (!(ci->table[idx + i] & SWP_TB_COUNT_MASK))
            __swap_cluster_free_entries(si, ci, unsigned(idx + i), 1);
}

void __swap_cache_del_folio(swap_cluster *ci, folio *f, softleaf_t entry)
{
    __swap_cache_del_folio_shadow(ci, f, entry, nullptr);
}

// The folio must be in the swap cache, since its own entry says which cluster to lock.
void swap_cache_del_folio(folio *f)
{
    softleaf_t entry = folio_swap_entry_of(f);
    swap_info_struct *si = __swap_entry_to_info(entry);
    swap_cluster *ci = swap_cluster_lock(si, softleaf_offset(entry));
    __swap_cache_del_folio(ci, f, entry);
    swap_cluster_unlock(ci);
    // Dropped after the cluster lock is released, as giving up the references may free the folio.
    folio_put_refs(f, int(folio_nr_pages(f)));
}

// Points the slots from the old folio to the new one under the cluster lock. The entry is read
// from the new folio, so it has to be set there beforehand. References and flags of both folios
// are left to the caller.
void __swap_cache_replace_folio(swap_cluster *ci, folio *old_folio, folio *new_folio)
{
    softleaf_t entry = folio_swap_entry_of(new_folio);
    unsigned long nr = folio_nr_pages(new_folio);
    u32 old_word = cached_word(old_folio), new_word = cached_word(new_folio);
    unsigned idx = cluster_index(entry);
    for (unsigned long i = 0; i < nr; i++) {
        u32 w = ci->table[idx + i];
        WARN_ON_ONCE((w & ~SWP_TB_COUNT_MASK) != old_word);
        WRITE_ONCE(ci->table[idx + i], (w & SWP_TB_COUNT_MASK) | new_word);
    }
}

// ---- swap-in preparation ------------------------------------------------------------------

// Adds the caller's new folio for entry: the folio (locked, on the LRU) when it went in, the
// cached one (with a reference; the new one unlocked), or null.
static folio *swap_cache_add_new_folio(softleaf_t entry, folio *f)
{
    swap_info_struct *si = __swap_entry_to_info(entry);
    unsigned long nr = folio_nr_pages(f);
    // A large folio starts at a slot aligned to its size: for four pages, slot 10 becomes 8.
    entry.val &= ~u32(nr - 1);
    // Nobody else can see the folio yet, so the plain setters will do. It has to be locked before
    // it enters the table, so that others who find it there wait until it has been read.
    __folio_set_locked(f);
    __folio_set_swapbacked(f);
    for (;;) {
        swap_cluster *ci = swap_cluster_lock(si, softleaf_offset(entry));
        // A cluster without a table is free, so the entry refers to nothing any more.
        if (!ci->table) {
            swap_cluster_unlock(ci);
            break;
        }
        int err = 0;
        void *shadow = nullptr;
        unsigned idx = cluster_index(entry);
        for (unsigned long i = 0; i < nr; i++) {
            u32 w = ci->table[idx + i];
            if (swp_tb_is_cached(w)) {
                err = -EEXIST;
                break;
            }
            // A slot without a count was given up while the folio was being prepared, and there is
            // nothing to read from it.
            if (w == SWP_TB_BAD || !(w & SWP_TB_COUNT_MASK)) {
                err = -ENOENT;
                break;
            }
            // Any low part other than plain 1 is a shadow left when the earlier folio was removed;
            // with several in the range the last one is used.
            if ((w & ~SWP_TB_COUNT_MASK) != 1)
                shadow = reinterpret_cast<void *>(uintptr_t(w & ~SWP_TB_COUNT_MASK));
        }
        if (!err) {
            __swap_cache_add_folio(ci, f, entry);
            swap_cluster_unlock(ci);
            if (shadow)
                workingset_refault(f, shadow);
            folio_add_lru(f);
            return f;
        }
        swap_cluster_unlock(ci);
        // Somebody else was faster. A single-page caller can use the cached folio; for a larger
        // one the cached folio may cover just part of the range, so null is returned instead.
        if (err == -EEXIST && nr == 1) {
            folio *cached = swap_cache_get_folio(entry);
            if (cached) {
                folio_unlock(f);
                __folio_clear_swapbacked(f);
                return cached;
            }
            continue; // it went away meanwhile
        }
        break;
    }
    folio_unlock(f);
    __folio_clear_swapbacked(f);
    return nullptr;
}

// Returns the cached folio, or a new one added for the entry, with a reference. When allocated is
// set, the folio is locked and has no contents yet, and the caller must start swap_read_folio on
// it. Null means the slot is no longer in use or memory ran out.
folio *swap_cache_alloc_folio(softleaf_t entry, gfp_t gfp, mempolicy *, pgoff_t, bool *allocated)
{
    *allocated = false;
    folio *f = swap_cache_get_folio(entry);
    if (f)
        return f;
    swap_info_struct *si = __swap_entry_to_info(entry);
    // Avoids allocating a page for a slot that nobody refers to; swap_cache_add_new_folio checks
    // again under the lock.
    if (!swap_entry_swapped(si, entry))
        return nullptr;
    folio *n = __folio_alloc_noprof(gfp, 0, 0, nullptr);
    if (!n)
        return nullptr;
    f = swap_cache_add_new_folio(entry, n);
    if (f == n) {
        *allocated = true;
        return f;
    }
    // Another folio was found or the slot was gone, so the unused page is released.
    folio_put(n);
    return f;
}

// Like swap_cache_alloc_folio, but with a folio the caller allocated. If the result is a different
// folio or null, the caller still owns f and has to release it.
folio *swapin_folio(softleaf_t entry, folio *f)
{
    folio *got = swap_cache_add_new_folio(entry, f);
    if (got == f)
        swap_read_folio(f, nullptr);
    return got;
}

folio *read_swap_cache_async_policy(softleaf_t entry, gfp_t gfp, mempolicy *mpol, pgoff_t ilx, swap_iocb **plug)
{
    // Pins the area so that it can't be taken out of use between the lookup and the start of the
    // read.
    swap_info_struct *si = get_swap_device(entry);
    if (!si)
        return nullptr;
    bool allocated;
    folio *f = swap_cache_alloc_folio(entry, gfp, mpol, ilx, &allocated);
    if (allocated)
        swap_read_folio(f, plug);
    put_swap_device(si);
    return f;
}

folio *read_swap_cache_async(softleaf_t entry, gfp_t gfp, swap_iocb **plug)
{
    return read_swap_cache_async_policy(entry, gfp, nullptr, 0, plug);
}

// ---- readahead ----------------------------------------------------------------------------

constinit bool vma_ra_enabled = true;
// Starting with four hits makes the first window 4 + 2 rounded up to 8, as far as page_cluster
// permits.
constinit swap_ra_state swapin_ra_state = {ATOMIC_INIT(4), 0, 0};

// One rotating device in use switches to reading by disk position, as neighbours in address space
// may lie far apart on the disk.
bool swap_use_vma_readahead() { return READ_ONCE(vma_ra_enabled) && !atomic_read(&nr_rotate_swap); }

// Chooses the window from the hits since the last one. Three hits give 5, rounded up to 8; no hits
// and a distant fault give 1. With a previous window of 16 the result is still at least 8, so a
// window shrinks by half at a time.
unsigned int __swapin_nr_pages(unsigned long prev_offset, unsigned long offset, int hits, int max_pages, int prev_win)
{
    unsigned int pages = unsigned(hits) + 2;
    if (pages == 2) {
        // No hits: one page, or two when the fault follows on from the last one.
        if (offset != prev_offset + 1 && offset != prev_offset - 1)
            pages = 1;
    } else {
        unsigned int roundup = 4;
        while (roundup < pages)
            roundup <<= 1;
        pages = roundup;
    }
    if (pages > unsigned(max_pages))
        pages = unsigned(max_pages);
    // Never less than half the previous window.
    if (pages < unsigned(prev_win) / 2)
        pages = unsigned(prev_win) / 2;
    return pages;
}

// The area's readahead word: page address, window, hits.
constexpr u32 SWAP_RA_WIN_SHIFT = 6;
// Six bits of hits and six of window fill the twelve bits below a 4 KiB page address, so the whole
// state fits one word that can be read and set at once.
constexpr u32 SWAP_RA_HITS_MASK = 0x3f;
constexpr u32 SWAP_RA_WIN_MASK = 0xfc0;
inline u32 swap_ra_val(unsigned long addr, u32 win, u32 hits)
{
    // For example, window 8 with 3 hits puts 0x203 below the page address.
    return u32(addr & PAGE_MASK) | ((win << SWAP_RA_WIN_SHIFT) & SWAP_RA_WIN_MASK) | (hits & SWAP_RA_HITS_MASK);
}
inline unsigned long swap_ra_addr(u32 v) { return v & PAGE_MASK; }
inline u32 swap_ra_win(u32 v) { return (v & SWAP_RA_WIN_MASK) >> SWAP_RA_WIN_SHIFT; }
inline u32 swap_ra_hits(u32 v) { return v & SWAP_RA_HITS_MASK; }

void swap_update_readahead(folio *f, vm_area_struct *vma, unsigned long address)
{
    if (folio_test_large(f))
        return;
    bool vma_ra = swap_use_vma_readahead();
    // readahead_one leaves this mark on folios read ahead. Clearing it while testing counts each
    // of them as a hit once.
    bool readahead = folio_test_clear_reclaim(f);
    if (vma && vma_ra) {
        u32 ra_val = u32(atomic_read(&vma->ra_info));
        u32 hits = swap_ra_hits(ra_val);
        // Stops at 63, as one more would wrap the field to 0 and lose the hits.
        if (readahead && hits < SWAP_RA_HITS_MASK)
            hits++;
        // The address moves to this access while the window stays, so the next fault is compared
        // with the latest position.
        atomic_set(&vma->ra_info, int(swap_ra_val(address, swap_ra_win(ra_val), hits)));
    }
    if (readahead) {
        count_vm_event(SWAP_RA_HIT);
        if (!vma || !vma_ra)
            atomic_inc(&swapin_ra_state.hits);
    }
}

// Reads one readahead slot's folio: counted and marked when it is new and not the fault's.
static void readahead_one(folio *f, bool allocated, bool is_fault, swap_iocb **plug)
{
    if (!f)
        return;
    if (allocated) {
        swap_read_folio(f, plug);
        // The fault's own folio isn't marked, or using it would look like successful readahead.
        if (!is_fault) {
            folio_set_reclaim(f);
            count_vm_event(SWAP_RA);
        }
    }
    // The lookup's reference is given back; the swap cache's own keeps a newly added folio until
    // it is used or reclaimed.
    folio_put(f);
}

// The faulting entry's folio after readahead: read (without a plug) when it is new.
static folio *swapin_fault_folio(softleaf_t entry, gfp_t gfp, mempolicy *mpol, pgoff_t ilx)
{
    bool allocated;
    // Readahead has usually put the folio into the cache already, so this mostly just finds it and
    // takes the reference the caller receives.
    folio *f = swap_cache_alloc_folio(entry, gfp, mpol, ilx, &allocated);
    if (allocated)
        swap_read_folio(f, nullptr);
    return f;
}

static unsigned long swapin_nr_pages(unsigned long offset)
{
    // page_cluster is a power of two exponent: 3 permits 8 pages, and 0 turns readahead off.
    int max_pages = 1 << READ_ONCE(page_cluster);
    if (max_pages <= 1)
        return 1;
    // Taking the hits and resetting them in one step loses none that arrive at the same time.
    int hits = atomic_xchg(&swapin_ra_state.hits, 0);
    unsigned pages = __swapin_nr_pages(READ_ONCE(swapin_ra_state.prev_offset), offset, hits, max_pages,
                                       int(READ_ONCE(swapin_ra_state.prev_win)));
    if (!hits)
        WRITE_ONCE(swapin_ra_state.prev_offset, offset);
    WRITE_ONCE(swapin_ra_state.prev_win, pages);
    return pages;
}

folio *swap_cluster_readahead(softleaf_t entry, gfp_t gfp, mempolicy *mpol, pgoff_t ilx)
{
    swap_info_struct *si = __swap_entry_to_info(entry);
    unsigned long entry_offset = softleaf_offset(entry);
    // The window is a power of two, so pages - 1 works as a mask. For offset 21 and 8 pages the
    // mask is 7 and the block read is 16 to 23.
    unsigned long mask = swapin_nr_pages(entry_offset) - 1;
    if (mask) {
        unsigned long start = entry_offset & ~mask, end = entry_offset | mask;
        if (!start)
            start++; // the header slot
        // end is inclusive, so it stops at the area's last slot.
        if (end >= si->slot_count)
            end = si->slot_count - 1;
        swap_iocb *splug = nullptr;
        blk_plug plug;
        // Gathers the reads so that neighbouring slots can go to the device as larger requests.
        blk_start_plug(&plug);
        for (unsigned long off = start; off <= end; off++) {
            bool allocated;
            softleaf_t e = softleaf_mk(softleaf_swap_type(entry), u32(off));
            folio *f = swap_cache_alloc_folio(e, gfp, mpol, ilx, &allocated);
            readahead_one(f, allocated, off == entry_offset, &splug);
        }
        blk_finish_plug(&plug);
        swap_read_unplug(splug);
        // Moves the new folios from the per-processor batch to the LRU lists.
        lru_add_drain();
    }
    return swapin_fault_folio(entry, gfp, mpol, ilx);
}

// The address window of readahead around the fault: [*start, *end) in pages.
static void swap_vma_ra_window(vm_fault *vmf, unsigned long *start, unsigned long *end)
{
    vm_area_struct *vma = vmf->vma;
    *start = *end = vmf->address >> PAGE_SHIFT;
    int cluster = READ_ONCE(page_cluster);
    // At most 32 pages, which fits the six-bit window field.
    int max_win = 1 << min(cluster, 5);
    u32 ra_val = u32(atomic_read(&vma->ra_info));
    // Zero means no fault has been recorded here. It is treated as four hits with no previous
    // window, so the first window isn't the smallest one.
    if (!ra_val)
        ra_val = 4;
    unsigned long fpfn = vmf->address >> PAGE_SHIFT, prev = swap_ra_addr(ra_val) >> PAGE_SHIFT;
    unsigned win = cluster ? __swapin_nr_pages(prev, fpfn, int(swap_ra_hits(ra_val)), max_win, int(swap_ra_win(ra_val)))
                           : 1;
    // The hits start again at 0, so the next window is judged by what this one brings.
    atomic_set(&vma->ra_info, int(swap_ra_val(vmf->address, win, 0)));
    if (win == 1) {
        *end = fpfn + 1;
        return;
    }
    // Places the window by the direction of the faults. For page 100 and a window of 8, a previous
    // fault at 99 gives 100 to 107, one at 101 gives 93 to 100, and others give 97 to 104.
    long left;
    if (fpfn == prev + 1)
        left = 0;
    else if (fpfn == prev - 1)
        left = long(win) - 1;
    else
        left = (long(win) - 1) / 2;
    unsigned long lo = fpfn - unsigned(left), hi = lo + win;
    // The range is cut to the page table holding the fault, since swap_vma_readahead maps entries
    // through the fault's pmd alone, and to the area's own addresses.
    unsigned long blk_lo = (vmf->address & PGDIR_MASK) >> PAGE_SHIFT, blk_hi = blk_lo + PTRS_PER_PTE;
    unsigned long vlo = vma->start >> PAGE_SHIFT, vhi = vma->end >> PAGE_SHIFT;
    // Near address 0 the subtraction above wraps. The end is still right because the addition
    // wraps back: page 2 with left 3 and window 8 ends at 7.
    if (unsigned(left) > fpfn)
        lo = 0;
    *start = max(lo, max(vlo, blk_lo));
    *end = min(hi, min(vhi, blk_hi));
}

static folio *swap_vma_readahead(softleaf_t targ_entry, gfp_t gfp, mempolicy *mpol, pgoff_t targ_ilx, vm_fault *vmf)
{
    unsigned long start, end;
    swap_vma_ra_window(vmf, &start, &end);
    if (end - start > 1) {
        swap_iocb *splug = nullptr;
        blk_plug plug;
        blk_start_plug(&plug);
        unsigned long addr = start << PAGE_SHIFT;
        u32 *pte = nullptr;
        for (unsigned long pfn = start; pfn < end; pfn++, addr += PAGE_SIZE) {
            if (!pte) {
                pte = pte_offset_map(vmf->pmd, addr);
                if (!pte)
                    break;
            }
            // Read without the page table lock, so the entry may be out of date;
            // swap_cache_alloc_folio checks that its slot is still in use.
            u32 pentry = READ_ONCE(*pte);
            pte++;
            if (pte_none(pentry) || pte_present(pentry))
                continue;
            softleaf_t entry = softleaf_from_pte(pentry);
            if (!softleaf_is_swap(entry))
                continue;
            // Allocating a folio may sleep, which isn't allowed while the table is mapped. The
            // null pointer makes the next round map it again at its own address.
            pte_unmap(pte);
            pte = nullptr;
            swap_info_struct *si = nullptr;
            // Neighbouring pages may be swapped to another area, which has to be pinned for the
            // call. The target's area is taken to be held by the caller already.
            if (softleaf_swap_type(entry) != softleaf_swap_type(targ_entry)) {
                si = get_swap_device(entry);
                if (!si)
                    continue;
            }
            bool allocated;
            folio *f = swap_cache_alloc_folio(entry, gfp, mpol, targ_ilx, &allocated);
            if (si)
                put_swap_device(si);
            readahead_one(f, allocated, addr == vmf->address, &splug);
        }
        if (pte)
            pte_unmap(pte);
        blk_finish_plug(&plug);
        swap_read_unplug(splug);
        lru_add_drain();
    }
    return swapin_fault_folio(targ_entry, gfp, mpol, targ_ilx);
}

folio *swapin_readahead(softleaf_t entry, gfp_t gfp, vm_fault *vmf)
{
    pgoff_t ilx = vmf->pgoff;
    return swap_use_vma_readahead() ? swap_vma_readahead(entry, gfp, nullptr, ilx, vmf)
                                    : swap_cluster_readahead(entry, gfp, nullptr, ilx);
}

// ---- release ------------------------------------------------------------------------------

void free_swap_cache(folio *f)
{
    // A mapped or locked folio is left alone: this is an optional clean-up and mustn't wait.
    // folio_free_swap makes its own decision under the folio lock.
    if (folio_test_swapcache(f) && !folio_mapped(f) && folio_trylock(f)) {
        folio_free_swap(f);
        folio_unlock(f);
    }
}

void free_folio_and_swap_cache(folio *f)
{
    free_swap_cache(f);
    folio_put(f);
}

// Drops swap copies first, while the caller's references still hold the folios, and then releases
// the whole array.
void free_pages_and_swap_cache(encoded_page **pages, int nr)
{
    for (int i = 0; i < nr; i++) {
        free_swap_cache(page_folio(encoded_page_ptr(pages[i])));
        // With this bit set, the next array element is a page count and not a page, so it has to
        // be stepped over.
        if (encoded_page_flags(pages[i]) & ENCODED_PAGE_BIT_NR_PAGES_NEXT)
            i++;
    }
    release_pages(pages, nr);
}

void show_swap_cache_info()
{
    printk("%lu pages in swap cache\n", global_node_page_state(NR_SWAPCACHE));
    // Shifting by PAGE_SHIFT - 10 turns pages into kilobytes, so 4 KiB pages are multiplied by 4.
    printk("Free swap  = %ldkB\n", get_nr_swap_pages() << (PAGE_SHIFT - 10));
    printk("Total swap = %lukB\n", total_swap_pages << (PAGE_SHIFT - 10));
}

// ---- sysfs and start-up -------------------------------------------------------------------

static ssize_t vma_ra_enabled_show(kobject *, kobj_attr *, char *buf)
{
    return sysfs_emit(buf, "%s\n", READ_ONCE(vma_ra_enabled) ? "true" : "false");
}

static ssize_t vma_ra_enabled_store(kobject *, kobj_attr *, const char *buf, size_t count)
{
    bool v;
    // Text that isn't a boolean leaves the setting unchanged and the error goes to the writer; a
    // good value consumes the whole write.
    int err = kstrtobool(buf, &v);
    if (err)
        return err;
    WRITE_ONCE(vma_ra_enabled, v);
    return ssize_t(count);
}

static constinit kobj_attr vma_ra_enabled_attr = {{"vma_ra_enabled", 0644}, vma_ra_enabled_show,
                                                   vma_ra_enabled_store};
static constinit sysfs_attribute *swap_attrs[] = {&vma_ra_enabled_attr.attr, nullptr};
static constinit attribute_group swap_attr_group = {.attrs = swap_attrs};

int swap_init()
{
    kobject *swap_kobj = kobject_create_and_add("swap", mm_kobj);
    if (!swap_kobj) {
        pr_err("failed to create swap kobject\n");
        return -ENOMEM;
    }
    int err = sysfs_create_group(swap_kobj, &swap_attr_group);
    if (err) {
        pr_err("failed to register swap group\n");
        // Dropping the reference undoes the creation of the directory when its files can't be
        // added.
        kobject_put(swap_kobj);
        return err;
    }
    // Swap folios are found through the slot tables, so this mapping has no index in which
    // writeback tags could be kept.
    set_bit(AS_NO_WRITEBACK_TAGS, &swap_space.as_flags);
    return 0;
}
subsys_initcall(swap_init);

} // namespace vorel
