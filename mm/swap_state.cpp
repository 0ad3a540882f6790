// The swap cache: a folio given swap slots is named by the slots' words in their cluster's
// table (its page frame number in a cached word), so the lookup reads the word; adding and
// removing a folio rewrite the words.  The start of a read into it and its side of freeing
// gathered pages (a folio whose swap-cache copy is no longer needed leaves the cache before
// its references are dropped) have no swap I/O behind them: a read finds nothing to start.
#include <vorel/lru.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/page-flags.h>
#include <vorel/rcupdate.h>
#include <vorel/spinlock.h>
#include <vorel/swap.h>
#include <vorel/vmstat.h>

namespace vorel {

void free_pages_and_swap_cache(encoded_page **pages, int nr)
{
    for (int i = 0; i < nr; i++) {
        folio *f = page_folio(encoded_page_ptr(pages[i]));
        // A cached copy that no page table names any more goes with the folio.
        if (folio_test_swapcache(f) && !folio_mapped(f) && folio_trylock(f)) {
            folio_free_swap(f);
            folio_unlock(f);
        }
        if (encoded_page_flags(pages[i]) & ENCODED_PAGE_BIT_NR_PAGES_NEXT)
            i++;
    }
    release_pages(pages, nr);
}

folio *swap_cache_get_folio(softleaf_t entry)
{
    swap_info_struct *si = __swap_entry_to_info(entry);
    if (!si || !si->clusters || softleaf_offset(entry) >= si->slot_count)
        return nullptr;
    unsigned long off = softleaf_offset(entry);
    swap_cluster *ci = __swap_offset_to_cluster(si, off);
    for (;;) {
        rcu_read_lock();
        u32 w = swap_table_get(ci, unsigned(off % SWAP_CLUSTER_SLOTS));
        if (!swp_tb_is_cached(w)) {
            rcu_read_unlock();
            return nullptr;
        }
        folio *f = page_folio(pfn_to_page((w & ((1u << SWP_TB_COUNT_SHIFT) - 1)) >> 2));
        bool got = folio_try_get(f);
        rcu_read_unlock();
        if (got)
            return f;
        // The folio was being freed: read the word again.
    }
}

void __swap_cache_add_folio(swap_cluster *ci, folio *f, softleaf_t entry)
{
    unsigned long nr = folio_nr_pages(f);
    u32 word = u32(page_to_pfn(&f->p) << 2) | 2u;
    unsigned idx = unsigned(softleaf_offset(entry) % SWAP_CLUSTER_SLOTS);
    for (unsigned long i = 0; i < nr; i++) {
        u32 w = ci->table[idx + i];
        WRITE_ONCE(ci->table[idx + i], (w & ~((1u << SWP_TB_COUNT_SHIFT) - 1)) | word);
    }
    folio_ref_add(f, int(nr));
    folio_set_swapbacked(f);
    f->p.private_ = entry.val;
    folio_set_owner_priv_1(f);
    __mod_node_page_state(folio_pgdat(f), NR_SWAPCACHE, long(nr));
}

void __swap_cache_del_folio(swap_cluster *ci, folio *f, softleaf_t entry)
{
    swap_info_struct *si = __swap_entry_to_info(entry);
    unsigned long nr = folio_nr_pages(f);
    u32 word = u32(page_to_pfn(&f->p) << 2) | 2u;
    unsigned idx = unsigned(softleaf_offset(entry) % SWAP_CLUSTER_SLOTS);
    bool any_count = false;
    for (unsigned long i = 0; i < nr; i++) {
        u32 w = ci->table[idx + i];
        WARN_ON_ONCE((w & ((1u << SWP_TB_COUNT_SHIFT) - 1)) != word);
        // Without a shadow value the word keeps only its count (and bit 0: swapped out).
        WRITE_ONCE(ci->table[idx + i], (w & ~((1u << SWP_TB_COUNT_SHIFT) - 1)) | 1u);
        if (w >> SWP_TB_COUNT_SHIFT)
            any_count = true;
    }
    folio_clear_owner_priv_1(f);
    f->p.private_ = 0;
    __mod_node_page_state(folio_pgdat(f), NR_SWAPCACHE, -long(nr));
    if (!any_count) {
        __swap_cluster_free_entries(si, ci, idx, unsigned(nr));
        return;
    }
    for (unsigned long i = 0; i < nr; i++)
        if (!(ci->table[idx + i] >> SWP_TB_COUNT_SHIFT))
            __swap_cluster_free_entries(si, ci, unsigned(idx + i), 1);
}

void swap_cache_del_folio(folio *f)
{
    softleaf_t entry = {u32(f->p.private_)};
    swap_info_struct *si = __swap_entry_to_info(entry);
    swap_cluster *ci = swap_cluster_lock(si, softleaf_offset(entry));
    __swap_cache_del_folio(ci, f, entry);
    swap_cluster_unlock(ci);
    folio_put_refs(f, int(folio_nr_pages(f)));
}

folio *read_swap_cache_async(softleaf_t entry, gfp_t gfp, swap_iocb **plug)
{
    (void)gfp;
    (void)plug;
    // The entry's device, pinned while the read starts: no area is enabled, so there is none.
    swap_info_struct *si = get_swap_device(entry);
    if (!si)
        return nullptr;
    put_swap_device(si);
    return nullptr;
}

} // namespace vorel
