// Removal of folios from a mapping: truncation (every folio and value entry wholly inside a
// byte range goes, the partial folios at its edges are zeroed), the final truncation of an
// inode being evicted, best-effort invalidation (what is clean and unused goes), strict
// invalidation (everything goes or -EBUSY), the size changes that combine unmapping with
// truncation, and the zeroing of a partial block's tail when a file grows.  Folios leave only
// while locked; entries leave under the host inode's spin lock and the page-cache lock, and
// the inode joins its LRU when its mapping becomes shrinkable.
#include <asm/page.h>
#include <vorel/err.h>
#include <vorel/fs.h>
#include <vorel/lru.h>
#include <vorel/mm.h>
#include <vorel/mmu_gather.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/pagemap.h>
#include <vorel/rmap.h>
#include <vorel/sched.h>
#include <vorel/shmem_fs.h>
#include <vorel/string.h>
#include <vorel/workingset.h>
#include <vorel/writeback.h>
#include <vorel/xarray.h>

namespace vorel {

namespace {

// The highest byte position a page index can reach.
constexpr u64 MAX_CACHE_BYTES = u64(0x100000000ull) << PAGE_SHIFT;
constexpr unsigned BATCH_MAX = 31;

void removal_lock(address_space *mapping)
{
    if (mapping->host)
        spin_lock(&mapping->host->inode_spinlock);
    xa_lock_irq(&mapping->page_array);
}

void removal_unlock(address_space *mapping)
{
    xa_unlock_irq(&mapping->page_array);
    if (mapping->host) {
        if (mapping_shrinkable(mapping))
            inode_lru_list_add(mapping->host);
        spin_unlock(&mapping->host->inode_spinlock);
    }
}

// Stores nothing over every value entry of [first, last] (the locks held).
void clear_value_entries_locked(address_space *mapping, pgoff_t first, pgoff_t last)
{
    u64 index = first;
    while (index <= last) {
        XA_STATE(xas, &mapping->page_array, static_cast<unsigned long>(index));
        xas_set_update(&xas, workingset_update_node);
        void *entry = xas_find(&xas, last);
        if (!entry)
            break;
        unsigned long at = xas.index;
        unsigned order = 0;
        if (xa_is_value(entry)) {
            order = unsigned(xas_get_order(&xas));
            xas_set_order(&xas, at, order);
            xas_store(&xas, nullptr);
        }
        index = u64(at & ~((1ul << order) - 1)) + (u64(1) << order);
    }
}

void folio_invalidate(folio *f, size_t offset, size_t length)
{
    address_space *mapping = folio_file_mapping(f);
    if (mapping && mapping->aops && mapping->aops->invalidate_folio)
        mapping->aops->invalidate_folio(f, offset, length);
}

// Before a folio leaves the cache: unmapped, its private data released, its dirty state and
// accounting cancelled (last: some file systems dirty it again while they invalidate).
void truncate_cleanup_folio(folio *f)
{
    if (folio_mapped(f))
        unmap_mapping_folio(f);
    if (folio_needs_release(f))
        folio_invalidate(f, 0, folio_bytes(f));
    if (folio_test_dirty(f))
        __folio_cancel_dirty(f);
}

// Drops the value entries of a batch from the array and from the batch (tmpfs removes its swap
// entries itself and keeps them in the batch).
void truncate_folio_batch_exceptionals(address_space *mapping, folio_batch *fbatch, const pgoff_t *indices)
{
    if (shmem_mapping(mapping))
        return;
    unsigned nr = folio_batch_count(fbatch), j = 0;
    while (j < nr && !xa_is_value(fbatch->folios[j]))
        j++;
    if (j == nr)
        return;
    removal_lock(mapping);
    clear_value_entries_locked(mapping, indices[j], indices[nr - 1]);
    removal_unlock(mapping);
    folio_batch_remove_exceptionals(fbatch);
}

// A locked, clean, unused folio leaves the cache without a shadow: its page count, or 0 when
// it became dirty or gained a user under the locks.
long remove_unused_folio(address_space *mapping, folio *f, int extra_refs)
{
    removal_lock(mapping);
    bool ok = f->p.mapping == mapping && !folio_test_dirty(f) &&
              folio_ref_count(f) <= int(folio_nr_pages(f)) + extra_refs;
    if (ok)
        __filemap_remove_folio(f, nullptr);
    removal_unlock(mapping);
    if (!ok)
        return 0;
    filemap_free_folio(mapping, f);
    return long(folio_nr_pages(f));
}

} // namespace

// Zeroes and releases the part of a partial folio inside [lstart, lend], or truncates it when
// the range covers it whole.
bool truncate_inode_partial_folio(folio *f, loff_t lstart, loff_t lend)
{
    loff_t pos = folio_pos(f);
    size_t size = folio_bytes(f);
    size_t offset = pos < lstart ? size_t(lstart - pos) : 0;
    size_t length = u64(pos) + size <= u64(lend) ? size - offset : size_t(lend + 1 - pos) - offset;
    folio_wait_writeback(f);
    address_space *mapping = folio_file_mapping(f);
    if (length == size) {
        truncate_inode_folio(mapping, f);
        return true;
    }
    if (!mapping || !(mapping->as_flags & (1ul << AS_INACCESSIBLE)))
        memset(static_cast<char *>(page_address(&f->p)) + offset, 0, length);
    if (folio_needs_release(f))
        folio_invalidate(f, offset, length);
    return true;
}

int truncate_inode_folio(address_space *mapping, folio *f)
{
    if (f->p.mapping != mapping)
        return -EIO;
    truncate_cleanup_folio(f);
    filemap_remove_folio(f);
    return 0;
}

int generic_error_remove_folio(address_space *mapping, folio *f)
{
    if (!mapping)
        return -EINVAL;
    // Only regular files: a directory or a special file may have metadata in its cache.
    if (!mapping->host || !S_ISREG(mapping->host->i_mode))
        return -EIO;
    return truncate_inode_folio(mapping, f);
}

void clear_shadow_entries(address_space *mapping, pgoff_t first, pgoff_t last)
{
    if (shmem_mapping(mapping))
        return;
    removal_lock(mapping);
    clear_value_entries_locked(mapping, first, last);
    removal_unlock(mapping);
}

void truncate_inode_pages_range(address_space *mapping, loff_t lstart, loff_t lend)
{
    if (mapping_empty(mapping) || lstart < 0 || u64(lstart) >= MAX_CACHE_BYTES)
        return;
    // An end beyond every page index is the end of the file.
    if (lend < -1 || (lend >= 0 && u64(lend) >= MAX_CACHE_BYTES))
        lend = -1;
    if (lend != -1 && lend < lstart)
        return;
    u64 start = (u64(lstart) + PAGE_SIZE - 1) >> PAGE_SHIFT;
    u64 end = lend == -1 ? 0xFFFFFFFFull : (u64(lend) + 1) >> PAGE_SHIFT; // exclusive
    folio_batch fbatch;
    pgoff_t indices[BATCH_MAX];
    folio_batch_init(&fbatch);

    // Fast pass: the folios that are free to take, locked in batches.
    pgoff_t index = pgoff_t(start);
    while (start < end && index < end && find_lock_entries(mapping, &index, pgoff_t(end - 1), &fbatch, indices)) {
        truncate_folio_batch_exceptionals(mapping, &fbatch, indices);
        for (unsigned i = 0; i < folio_batch_count(&fbatch); i++)
            truncate_cleanup_folio(fbatch.folios[i]);
        delete_from_page_cache_batch(mapping, &fbatch);
        for (unsigned i = 0; i < folio_batch_count(&fbatch); i++)
            folio_unlock(fbatch.folios[i]);
        folio_batch_release(&fbatch);
        cond_resched();
    }

    // The partial folios at the edges.
    u64 last_index = lend == -1 ? 0xFFFFFFFFull : u64(lend) >> PAGE_SHIFT;
    bool same_folio = (u64(lstart) >> PAGE_SHIFT) == last_index;
    folio *f = __filemap_get_folio(mapping, pgoff_t(u64(lstart) >> PAGE_SHIFT), PCF_LOCK, 0);
    if (!IS_ERR(f)) {
        same_folio = lend != -1 && lend < folio_pos(f) + loff_t(folio_bytes(f));
        if (!truncate_inode_partial_folio(f, lstart, lend)) {
            start = u64(folio_index(f)) + folio_nr_pages(f);
            if (same_folio)
                end = folio_index(f);
        }
        folio_unlock(f);
        folio_put(f);
    }
    if (!same_folio) {
        f = __filemap_get_folio(mapping, pgoff_t(last_index), PCF_LOCK, 0);
        if (!IS_ERR(f)) {
            if (!truncate_inode_partial_folio(f, lstart, lend))
                end = folio_index(f);
            folio_unlock(f);
            folio_put(f);
        }
    }

    // Slow pass: everything left, waiting for locks and writeback; folios added behind the
    // walk are caught by starting again.
    if (start >= end)
        return;
    index = pgoff_t(start);
    while (index < end) {
        cond_resched();
        if (!find_get_entries(mapping, &index, pgoff_t(end - 1), &fbatch, indices)) {
            if (index == start)
                break;
            index = pgoff_t(start);
            continue;
        }
        for (unsigned i = 0; i < folio_batch_count(&fbatch); i++) {
            folio *g = fbatch.folios[i];
            if (xa_is_value(g))
                continue;
            folio_lock(g);
            folio_wait_writeback(g);
            truncate_inode_folio(mapping, g);
            folio_unlock(g);
        }
        truncate_folio_batch_exceptionals(mapping, &fbatch, indices);
        folio_batch_release(&fbatch);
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

long mapping_evict_folio(address_space *mapping, folio *f)
{
    if (!mapping || folio_test_dirty(f) || folio_test_writeback(f))
        return 0;
    // The cache's references and the caller's; more means mapped or otherwise in use.
    int private_ref = folio_test_private(f) ? 1 : 0;
    if (folio_ref_count(f) > int(folio_nr_pages(f)) + private_ref + 1)
        return 0;
    if (!filemap_release_folio(f, 0))
        return 0;
    return remove_unused_folio(mapping, f, 1);
}

unsigned long mapping_try_invalidate(address_space *mapping, pgoff_t start, pgoff_t end, unsigned long *nr_failed)
{
    folio_batch fbatch;
    pgoff_t indices[BATCH_MAX];
    unsigned long count = 0;
    pgoff_t index = start;
    folio_batch_init(&fbatch);
    while (find_lock_entries(mapping, &index, end, &fbatch, indices)) {
        bool values = false;
        for (unsigned i = 0; i < folio_batch_count(&fbatch); i++) {
            folio *f = fbatch.folios[i];
            if (xa_is_value(f)) {
                values = true;
                count++;
                continue;
            }
            long ret = mapping_evict_folio(mapping, f);
            folio_unlock(f);
            if (ret) {
                count += static_cast<unsigned long>(ret);
            } else {
                // Invalidation is a hint that the folio is no longer wanted.
                deactivate_file_folio(f);
                if (nr_failed)
                    (*nr_failed)++;
            }
        }
        if (values)
            clear_shadow_entries(mapping, indices[0], indices[folio_batch_count(&fbatch) - 1]);
        folio_batch_remove_exceptionals(&fbatch);
        folio_batch_release(&fbatch);
        cond_resched();
        // The lookup leaves index at 0 after the last page index.
        if (!index)
            break;
    }
    return count;
}

unsigned long invalidate_mapping_pages(address_space *mapping, pgoff_t start, pgoff_t end)
{
    return mapping_try_invalidate(mapping, start, end, nullptr);
}

int folio_unmap_invalidate(address_space *mapping, folio *f, gfp_t gfp)
{
    WARN_ON_ONCE(!folio_test_locked(f));
    if (folio_mapped(f))
        unmap_mapping_folio(f);
    if (folio_test_dirty(f) && f->p.mapping == mapping && mapping->aops && mapping->aops->write_out_folio) {
        if (int ret = mapping->aops->write_out_folio(f))
            return ret;
    }
    if (f->p.mapping != mapping)
        return -EBUSY;
    if (!filemap_release_folio(f, gfp))
        return -EBUSY;
    removal_lock(mapping);
    bool dirty = folio_test_dirty(f);
    if (!dirty)
        __filemap_remove_folio(f, nullptr);
    removal_unlock(mapping);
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
    pgoff_t indices[BATCH_MAX];
    folio_batch_init(&fbatch);
    while (find_get_entries(mapping, &index, end, &fbatch, indices)) {
        bool values = false;
        for (unsigned i = 0; i < folio_batch_count(&fbatch); i++) {
            folio *f = fbatch.folios[i];
            if (xa_is_value(f)) {
                values = true;
                continue;
            }
            // The first mapped folio unmaps the rest of the range from every area at once.
            if (!unmapped && folio_mapped(f)) {
                unmap_mapping_pages(mapping, indices[i], u64(end) - indices[i] + 1, false);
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
        if (values)
            clear_shadow_entries(mapping, indices[0], indices[folio_batch_count(&fbatch) - 1]);
        folio_batch_remove_exceptionals(&fbatch);
        folio_batch_release(&fbatch);
        cond_resched();
        if (!index)
            break;
    }
    return ret;
}

int invalidate_inode_pages2(address_space *mapping) { return invalidate_inode_pages2_range(mapping, 0, 0xFFFFFFFFu); }

void truncate_pagecache(inode *inode, loff_t new_size)
{
    address_space *mapping = inode->i_mapping;
    loff_t holebegin = (new_size + PAGE_SIZE - 1) & ~loff_t(PAGE_SIZE - 1);
    // A private copy made between the first unmapping and the truncation goes in the second.
    unmap_mapping_range(mapping, holebegin, 0, 1);
    truncate_inode_pages(mapping, new_size);
    unmap_mapping_range(mapping, holebegin, 0, 1);
}

void pagecache_isize_extended(inode *inode, loff_t from, loff_t to)
{
    WARN_ON(to > i_size_read(inode));
    unsigned bsize = 1u << inode->i_blkbits;
    if (from >= to || bsize >= PAGE_SIZE)
        return;
    loff_t rounded = (from + loff_t(bsize) - 1) & ~loff_t(bsize - 1);
    // No hole block can appear inside a cached page.
    if (to <= rounded || !(rounded & loff_t(PAGE_SIZE - 1)))
        return;
    folio *f = __filemap_get_folio(inode->i_mapping, pgoff_t(u64(from) >> PAGE_SHIFT), PCF_LOCK, 0);
    if (IS_ERR(f))
        return;
    // A write through a mapping since the last write-back dirties it now.
    if (folio_mkclean(f))
        folio_mark_dirty(f);
    // Bytes beyond the old end never reach the disk.
    if (folio_test_dirty(f)) {
        loff_t fend = folio_pos(f) + loff_t(folio_bytes(f));
        size_t off = size_t(from - folio_pos(f));
        memset(static_cast<char *>(page_address(&f->p)) + off, 0, size_t(min(to, fend) - from));
    }
    folio_unlock(f);
    folio_put(f);
}

void truncate_setsize(inode *inode, loff_t new_size)
{
    loff_t old_size = i_size_read(inode);
    i_size_write(inode, new_size);
    if (new_size > old_size)
        pagecache_isize_extended(inode, old_size, new_size);
    truncate_pagecache(inode, new_size);
}

void truncate_pagecache_range(inode *inode, loff_t lstart, loff_t lend)
{
    address_space *mapping = inode->i_mapping;
    loff_t unmap_start = (lstart + PAGE_SIZE - 1) & ~loff_t(PAGE_SIZE - 1);
    loff_t unmap_end = ((lend + 1) & ~loff_t(PAGE_SIZE - 1)) - 1;
    // Hole punching keeps the private copy-on-write copies of the range.
    if (lend == -1)
        unmap_mapping_range(mapping, unmap_start, 0, 0);
    else if (unmap_end > unmap_start)
        unmap_mapping_range(mapping, unmap_start, unmap_end - unmap_start + 1, 0);
    truncate_inode_pages_range(mapping, lstart, lend);
}

} // namespace vorel
