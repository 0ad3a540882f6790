// Dirty and writeback state of page-cache folios: the end of writeback (the flag, the
// mapping's writeback mark and the node and zone counters), the dirty accounting a folio loses
// when it leaves the cache still dirty or its dirty state is cancelled, and the waits for
// writeback to end.  Flag changes are
// atomic; the mark and the counters that agree with it change under the page-cache lock with
// interrupts off, because writeback completes from interrupt handlers.
#include <vorel/backing-dev.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/vmstat.h>
#include <vorel/writeback.h>

namespace vorel {

bool __folio_end_writeback(folio *f)
{
    long nr = long(folio_nr_pages(f));
    address_space *mapping = folio_file_mapping(f);
    bool waiters;
    if (mapping && mapping_use_writeback_tags(mapping)) {
        unsigned long flags;
        xa_lock_irqsave(&mapping->page_array, flags);
        waiters = folio_xor_flags_has_waiters(f, 1ul << PG_writeback);
        __xa_clear_mark(&mapping->page_array, folio_index(f), PAGECACHE_TAG_WRITEBACK);
        xa_unlock_irqrestore(&mapping->page_array, flags);
    } else {
        waiters = folio_xor_flags_has_waiters(f, 1ul << PG_writeback);
    }
    __mod_node_page_state(folio_pgdat(f), NR_WRITEBACK, -nr);
    __mod_zone_page_state(folio_zone(f), NR_ZONE_WRITE_PENDING, -nr);
    __mod_node_page_state(folio_pgdat(f), NR_WRITTEN, nr);
    return waiters;
}

void folio_account_cleaned(folio *f)
{
    long nr = long(folio_nr_pages(f));
    __mod_node_page_state(folio_pgdat(f), NR_FILE_DIRTY, -nr);
    __mod_zone_page_state(folio_zone(f), NR_ZONE_WRITE_PENDING, -nr);
}

void __folio_cancel_dirty(folio *f)
{
    address_space *mapping = folio_file_mapping(f);
    if (mapping && mapping_can_writeback(mapping)) {
        if (folio_test_clear_dirty(f))
            folio_account_cleaned(f);
    } else {
        folio_clear_dirty(f);
    }
}

void folio_wait_writeback(folio *f)
{
    // Writeback may start again while the waiter sleeps.
    while (folio_test_writeback(f))
        folio_wait_bit(f, PG_writeback);
}

void folio_wait_stable(folio *f)
{
    address_space *mapping = folio_file_mapping(f);
    if (mapping && mapping_stable_writes(mapping))
        folio_wait_writeback(f);
}

} // namespace vorel
