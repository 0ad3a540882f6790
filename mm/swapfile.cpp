// Swap areas: the slot counts that page-table entries hold.  No swap area is enabled in this
// system, so a swap entry never names a slot of one: releasing such an entry is reported once
// and leaves everything as it was.
#include <vorel/bug.h>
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

swap_info_struct *get_swap_device(softleaf_t entry)
{
    if (!entry.val)
        return nullptr;
    // Every slot of the area table is empty.
    pr_err("%s: %s%08lx\n", "get_swap_device", "Bad swap file entry ", (unsigned long)entry.val);
    return nullptr;
}

void put_swap_device(swap_info_struct *si) { WARN_ON_ONCE(si); }

} // namespace vorel
