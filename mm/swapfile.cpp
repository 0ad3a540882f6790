// Swap areas: the slot counts that page-table entries hold, the free swap pages and slot
// allocation.  No swap area is enabled in this system, so a swap entry never names a slot of
// one (releasing such an entry is reported once and leaves everything as it was), no swap page
// is free and no slot can be allocated.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/mman.h>
#include <vorel/mm.h>
#include <vorel/printk.h>
#include <vorel/swap.h>

namespace vorel {

void swap_put_entries_direct(softleaf_t entry, int nr)
{
    (void)entry;
    (void)nr;
    // The entry's area: none is enabled.
    WARN_ON_ONCE(true);
}

int swap_dup_entry_direct(softleaf_t entry)
{
    (void)entry;
    WARN_ON_ONCE(true);
    return 0;
}

// The slots of a swap-cache folio, from the entry kept in its private word.
int folio_dup_swap(folio *f, page *pg)
{
    softleaf_t entry = {u32(f->p.private_)};
    unsigned long nr = pg ? 1 : folio_nr_pages(f);
    if (pg)
        entry.val += u32(pg - &f->p);
    for (unsigned long i = 0; i < nr; i++) {
        if (int err = swap_dup_entry_direct(softleaf_t{entry.val + u32(i)}))
            return err;
    }
    return 0;
}

void folio_put_swap(folio *f, page *pg)
{
    softleaf_t entry = {u32(f->p.private_)};
    if (pg)
        entry.val += u32(pg - &f->p);
    swap_put_entries_direct(entry, pg ? 1 : int(folio_nr_pages(f)));
}

swap_info_struct *get_swap_device(softleaf_t entry)
{
    if (!entry.val)
        return nullptr;
    // Every slot of the area table is empty.
    pr_err("%s: %s%08lx\n", "get_swap_device", "Bad swap file entry ", (unsigned long)entry.val);
    return nullptr;
}

void put_swap_device(swap_info_struct *si) { WARN_ON_ONCE(si); }

constinit atomic_long_t nr_swap_pages = {};

// No area is enabled, so there is no slot to give.
int folio_alloc_swap(folio *) { return -ENOMEM; }

bool folio_free_swap(folio *f)
{
    if (!folio_test_swapcache(f))
        return false;
    // A swap-cache folio cannot exist here (no area is enabled).
    WARN_ON_ONCE(true);
    return false;
}

} // namespace vorel
