// Removal of entries from a mapping: truncation (every folio and value entry wholly inside a
// byte range goes and the partial pages at its edges are zeroed), the final truncation of an
// inode being evicted, best-effort invalidation (what is clean and unused goes; each value
// entry counts as one), and the strict removal of one locked folio or of a range.  Entries leave under the
// host inode's spin lock and the page-cache lock, and the inode joins its LRU when its mapping
// becomes shrinkable.
#include <asm/page.h>
#include <vorel/fs.h>
#include <vorel/mm.h>
#include <vorel/mmu_gather.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/pagemap.h>
#include <vorel/string.h>
#include <vorel/sched.h>
#include <vorel/workingset.h>
#include <vorel/writeback.h>
#include <vorel/xarray.h>

namespace vorel {

static folio *entry_folio(void *entry) { return xa_is_value(entry) ? nullptr : static_cast<folio *>(entry); }

// Removes the entry at index, a value entry or a folio the caller has locked, and frees the
// folio's cache references.
static void remove_entry(address_space *mapping, pgoff_t index, void *entry)
{
    inode *host = mapping->host;
    folio *f = entry_folio(entry);
    bool removed = false;
    spin_lock(&host->inode_spinlock);
    xa_lock_irq(&mapping->page_array);
    if (f) {
        removed = f->p.mapping == mapping;
        if (removed)
            __filemap_remove_folio(f, nullptr);
    } else {
        XA_STATE(xas, &mapping->page_array, index);
        xas_set_update(&xas, workingset_update_node);
        if (xas_load(&xas) == entry) {
            // The whole of a larger value entry goes.
            unsigned order = unsigned(xas_get_order(&xas));
            xas_set_order(&xas, index, order);
            xas_store(&xas, nullptr);
        }
    }
    xa_unlock_irq(&mapping->page_array);
    if (mapping_shrinkable(mapping))
        inode_lru_list_add(host);
    spin_unlock(&host->inode_spinlock);
    if (removed)
        filemap_free_folio(mapping, f);
}

static void zero_partial(folio *f, size_t offset, size_t len, address_space *mapping)
{
    if (!(mapping->as_flags & (1ul << AS_INACCESSIBLE)))
        memset(static_cast<char *>(page_address(&f->p)) + offset, 0, len);
}

void truncate_inode_pages_range(address_space *mapping, loff_t lstart, loff_t lend)
{
    if (mapping_empty(mapping))
        return;
    pgoff_t start = pgoff_t((u64(lstart) + PAGE_SIZE - 1) >> PAGE_SHIFT);
    // The partial page at lstart, and at lend when it is another one.
    pgoff_t first_partial = pgoff_t(u64(lstart) >> PAGE_SHIFT);
    if (lstart & (PAGE_SIZE - 1)) {
        if (folio *f = entry_folio(xa_load(&mapping->page_array, first_partial))) {
            size_t offset = size_t(lstart & (PAGE_SIZE - 1));
            bool same = lend != -1 && (u64(lend) >> PAGE_SHIFT) == first_partial;
            zero_partial(f, offset, same ? size_t(lend + 1 - lstart) : PAGE_SIZE - offset, mapping);
        }
    }
    if (lend != -1 && ((lend + 1) & (PAGE_SIZE - 1)) && (u64(lend) >> PAGE_SHIFT) != first_partial) {
        if (folio *f = entry_folio(xa_load(&mapping->page_array, pgoff_t(u64(lend) >> PAGE_SHIFT))))
            zero_partial(f, 0, size_t((lend + 1) & (PAGE_SIZE - 1)), mapping);
    }
    u64 end = lend == -1 ? 0x100000000ull : u64(lend + 1) >> PAGE_SHIFT; // exclusive
    if (end <= start)
        return;
    unsigned long last = static_cast<unsigned long>(end - 1), index = start;
    while (void *entry = xa_find(&mapping->page_array, &index, last, XA_PRESENT)) {
        folio *f = entry_folio(entry);
        if (f) {
            // The lookup's reference keeps the folio while the lock is waited for.
            if (!folio_try_get(f))
                continue;
            folio_lock(f);
        }
        remove_entry(mapping, pgoff_t(index), entry);
        if (f) {
            folio_unlock(f);
            folio_put(f);
        }
        if (index == last)
            break;
        index++;
    }
}

void truncate_inode_pages(address_space *mapping, loff_t lstart) { truncate_inode_pages_range(mapping, lstart, -1); }

void truncate_inode_pages_final(address_space *mapping)
{
    set_bit(AS_EXITING, &mapping->as_flags);
    if (!mapping_empty(mapping)) {
        // Every change that began before the bit was set is complete once the lock was held.
        xa_lock_irq(&mapping->page_array);
        xa_unlock_irq(&mapping->page_array);
    }
    truncate_inode_pages(mapping, 0);
}

unsigned long invalidate_mapping_pages(address_space *mapping, pgoff_t start, pgoff_t end)
{
    unsigned long count = 0, index = start;
    while (void *entry = xa_find(&mapping->page_array, &index, end, XA_PRESENT)) {
        folio *f = entry_folio(entry);
        if (!f) {
            remove_entry(mapping, pgoff_t(index), entry);
            count++;
        } else if (folio_trylock(f)) {
            // Clean, not under writeback and referenced by the cache alone.
            bool evictable = !folio_test_dirty(f) && !folio_test_writeback(f) &&
                             folio_ref_count(f) <= int(folio_nr_pages(f));
            if (evictable) {
                count += folio_nr_pages(f);
                // The cache's references go with the removal: the folio is unlocked first.
                folio_get(f);
                remove_entry(mapping, pgoff_t(index), entry);
            }
            folio_unlock(f);
            if (evictable)
                folio_put(f);
        }
        if (index == end)
            break;
        index++;
    }
    return count;
}

int folio_unmap_invalidate(address_space *mapping, folio *f, gfp_t gfp)
{
    WARN_ON_ONCE(!folio_test_locked(f));
    if (folio_mapped(f))
        unmap_mapping_pages(mapping, folio_index(f), folio_nr_pages(f), false);
    if (folio_test_dirty(f) && f->p.mapping == mapping && mapping->aops && mapping->aops->write_out_folio) {
        if (int ret = mapping->aops->write_out_folio(f))
            return ret;
    }
    if (f->p.mapping != mapping)
        return -EBUSY;
    if (!filemap_release_folio(f, gfp))
        return -EBUSY;
    inode *host = mapping->host;
    spin_lock(&host->inode_spinlock);
    xa_lock_irq(&mapping->page_array);
    bool dirty = folio_test_dirty(f);
    if (!dirty)
        __filemap_remove_folio(f, nullptr);
    xa_unlock_irq(&mapping->page_array);
    if (mapping_shrinkable(mapping))
        inode_lru_list_add(host);
    spin_unlock(&host->inode_spinlock);
    if (dirty)
        return -EBUSY;
    filemap_free_folio(mapping, f);
    return 1;
}

int invalidate_inode_pages2_range(address_space *mapping, pgoff_t start, pgoff_t end)
{
    if (mapping_empty(mapping))
        return 0;
    int ret = 0;
    bool unmapped = false;
    pgoff_t index = start;
    folio_batch fbatch;
    folio_batch_init(&fbatch);
    while (index <= end && filemap_get_folios(mapping, &index, end, &fbatch)) {
        for (unsigned i = 0; i < folio_batch_count(&fbatch); i++) {
            folio *f = fbatch.folios[i];
            // The first mapped folio unmaps the rest of the range from every area at once.
            if (!unmapped && folio_mapped(f)) {
                unmap_mapping_pages(mapping, folio_index(f), end - folio_index(f) + 1, false);
                unmapped = true;
            }
            folio_lock(f);
            if (f->p.mapping == mapping) {
                folio_wait_writeback(f);
                int err = folio_unmap_invalidate(mapping, f, GFP_KERNEL);
                if (err < 0)
                    ret = err;
            }
            folio_unlock(f);
        }
        folio_batch_release(&fbatch);
        cond_resched();
        if (!index)
            break;
    }
    return ret;
}

void truncate_pagecache(inode *inode, loff_t new_size)
{
    address_space *mapping = inode->i_mapping;
    loff_t holebegin = (new_size + PAGE_SIZE - 1) & ~loff_t(PAGE_SIZE - 1);
    // A private copy made between the first unmapping and the truncation goes in the second.
    unmap_mapping_range(mapping, holebegin, 0, 1);
    truncate_inode_pages(mapping, new_size);
    unmap_mapping_range(mapping, holebegin, 0, 1);
}

void truncate_setsize(inode *inode, loff_t new_size)
{
    i_size_write(inode, new_size);
    truncate_pagecache(inode, new_size);
}

} // namespace vorel
