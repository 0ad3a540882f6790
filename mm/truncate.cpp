// Removal of entries from a mapping: truncation (every folio and value entry wholly inside a
// byte range goes and the partial pages at its edges are zeroed), the final truncation of an
// inode being evicted, and best-effort invalidation (what is clean and unused goes; each value
// entry counts as one).  Entries leave under the host inode's spin lock and the page-cache lock,
// and the inode joins its LRU when its mapping becomes shrinkable.
#include <asm/page.h>
#include <vorel/fs.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/string.h>
#include <vorel/xarray.h>

namespace vorel {

static folio *entry_folio(void *entry) { return xa_is_value(entry) ? nullptr : static_cast<folio *>(entry); }

// Removes the entry at index, a value entry or a folio the caller has locked; the cache's
// references on a folio are dropped by the caller.
static void remove_entry(address_space *mapping, pgoff_t index, void *entry)
{
    inode *host = mapping->host;
    spin_lock(&host->inode_spinlock);
    xa_lock_irq(&mapping->page_array);
    if (__xa_cmpxchg(&mapping->page_array, index, entry, nullptr, 0) == entry) {
        if (folio *f = entry_folio(entry)) {
            f->p.mapping = nullptr;
            mapping->nr_cached_pages -= unsigned(folio_nr_pages(f));
        }
    }
    xa_unlock_irq(&mapping->page_array);
    if (mapping_shrinkable(mapping))
        inode_lru_list_add(host);
    spin_unlock(&host->inode_spinlock);
}

// Drops the references a folio held for the cache, freeing it with the last.
static void release_cache_refs(folio *f)
{
    int nr = int(folio_nr_pages(f));
    if (atomic_sub_return(nr, &f->p._refcount) == 0)
        __free_pages(&f->p, folio_order(f));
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
        if (f && test_and_set_bit_lock(PG_locked, &f->p.flags)) {
            // Locked by someone else: nobody locks cached folios for long in this kernel, so
            // look again.
            cond_resched();
            continue;
        }
        remove_entry(mapping, pgoff_t(index), entry);
        if (f) {
            clear_bit_unlock(PG_locked, &f->p.flags);
            release_cache_refs(f);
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
        } else if (!test_and_set_bit_lock(PG_locked, &f->p.flags)) {
            // Clean, not under writeback and referenced by the cache alone.
            bool evictable = !PageDirty(&f->p) && !(f->p.flags & (1ul << PG_writeback)) &&
                             atomic_read(&f->p._refcount) <= int(folio_nr_pages(f));
            if (evictable)
                remove_entry(mapping, pgoff_t(index), entry);
            clear_bit_unlock(PG_locked, &f->p.flags);
            if (evictable) {
                count += folio_nr_pages(f);
                release_cache_refs(f);
            }
        }
        if (index == end)
            break;
        index++;
    }
    return count;
}

} // namespace vorel
