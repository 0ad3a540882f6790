// Readahead: the window state of an open file, the detector that tells sequential streams from
// random reads and grows a stream's window on each hit of its marker, and the batch machinery
// that inserts locked folios into the cache and hands them to the file system's readahead (or
// read_folio one by one).
//
// A window [start, start + size) has its last async_size pages as lookahead; the first of them
// carries the readahead marker, and a read that reaches the marker starts the next window where
// the last one ends.  Folios are always of order 0 here.  The window state is updated without a
// lock: racing readers of one open file only make it less precise.
#include <vorel/backing-dev.h>
#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/gfp.h>
#include <vorel/pagemap.h>
#include <vorel/rwsem.h>
#include <vorel/sched.h>

#include "internal.h"

namespace vorel {

namespace {

// The largest readahead piece a forced read submits at once (2 MiB).
constexpr unsigned long FORCED_RA_CHUNK = 512;

backing_dev_info *mapping_bdi(address_space *mapping) { return inode_to_bdi(mapping->host); }

// The window limit of a request: ra_pages, or for a larger request up to the device's optimal
// I/O size when that is larger.
unsigned long ra_window_max(readahead_control *rac, unsigned long req_count)
{
    unsigned long max_pages = rac->ra->ra_pages;
    unsigned long io_pages = mapping_bdi(rac->mapping)->io_pages;
    if (req_count > max_pages && io_pages > max_pages)
        max_pages = min(req_count, io_pages);
    return max_pages;
}

// The first window of a stream: the request raised to a power of two, quadrupled while small,
// doubled while moderate, else the limit.
unsigned long get_init_ra_size(unsigned long size, unsigned long max)
{
    unsigned long newsize = roundup_pow_of_two(size);
    if (newsize <= max / 32)
        return newsize * 4;
    if (newsize <= max / 4)
        return newsize * 2;
    return max;
}

// The next window after one of cur pages.
unsigned long get_next_ra_size(unsigned long cur, unsigned long max)
{
    if (cur < max / 16)
        return 4 * cur;
    if (cur <= max / 2)
        return 2 * cur;
    return max;
}

// Allocations of the task must not recurse into file systems while folios are locked.
struct nofs_scope {
    u32 saved;
    nofs_scope() : saved(current->flags & PF_MEMALLOC_NOFS) { current->flags |= PF_MEMALLOC_NOFS; }
    ~nofs_scope() { current->flags = (current->flags & ~PF_MEMALLOC_NOFS) | saved; }
};

gfp_t readahead_gfp_mask(address_space *mapping) { return mapping_gfp_mask(mapping) | __GFP_NORETRY | __GFP_NOWARN; }

folio *ra_alloc_folio(readahead_control *rac, gfp_t gfp)
{
    folio *f = __folio_alloc_noprof(gfp, 0, 0, nullptr);
    if (f && rac->dropbehind)
        __folio_set_dropbehind(f);
    return f;
}

// A new locked folio for the batch at index, where the cache holds none: false when a folio is
// there or none could be added.
bool ra_expand_one(readahead_control *rac, pgoff_t index, gfp_t gfp)
{
    void *entry = xa_load(&rac->mapping->page_array, index);
    if (entry && !xa_is_value(entry))
        return false;
    folio *f = ra_alloc_folio(rac, gfp);
    if (!f)
        return false;
    if (filemap_add_folio(rac->mapping, f, index, gfp) < 0) {
        folio_put(f);
        return false;
    }
    rac->workingset |= folio_test_workingset(f);
    return true;
}

// Hands the batch to the file system within a plug; what its readahead left unread leaves the
// cache again.
void read_pages(readahead_control *rac)
{
    if (!readahead_count(rac))
        return;
    const address_space_ops *aops = rac->mapping->aops;
    blk_plug plug;
    blk_start_plug(&plug);
    if (aops && aops->readahead) {
        aops->readahead(rac);
        while (folio *f = readahead_folio(rac)) {
            folio_get(f);
            filemap_remove_folio(f);
            folio_unlock(f);
            folio_put(f);
        }
    } else if (aops && aops->read_folio) {
        while (folio *f = readahead_folio(rac))
            aops->read_folio(rac->file, f);
    } else {
        while (folio *f = readahead_folio(rac)) {
            folio_get(f);
            filemap_remove_folio(f);
            folio_unlock(f);
            folio_put(f);
        }
    }
    blk_finish_plug(&plug);
    rac->workingset = false;
    BUG_ON(readahead_count(rac));
}

} // namespace

void file_ra_state_init(file_ra_state *ra, address_space *mapping)
{
    ra->ra_pages = unsigned(mapping_bdi(mapping)->ra_pages);
    ra->prev_pos = -1;
}

folio *readahead_folio(readahead_control *rac)
{
    rac->nr_pages -= rac->batch_count;
    rac->index += rac->batch_count;
    if (!rac->nr_pages) {
        rac->batch_count = 0;
        return nullptr;
    }
    auto *f = static_cast<folio *>(xa_load(&rac->mapping->page_array, rac->index));
    BUG_ON(!f || xa_is_value(f) || !folio_test_locked(f));
    rac->batch_count = unsigned(folio_nr_pages(f));
    folio_put(f);
    return f;
}

void page_cache_ra_unbounded(readahead_control *rac, unsigned long nr_to_read, unsigned long lookahead)
{
    address_space *mapping = rac->mapping;
    pgoff_t index = readahead_index(rac);
    nofs_scope nofs;
    gfp_t gfp = readahead_gfp_mask(mapping);
    unsigned long mark = lookahead <= nr_to_read ? nr_to_read - lookahead : ~0ul;

    // i is the page of the request that comes next; the batch is [rac->index, index + i).
    for (unsigned long i = 0; i < nr_to_read;) {
        void *entry = xa_load(&mapping->page_array, pgoff_t(index + i));
        if (entry && !xa_is_value(entry)) {
            // A folio already there ends the batch; it is not read again.
            read_pages(rac);
            rac->index++;
            i = rac->index + rac->nr_pages - index;
            continue;
        }
        folio *f = ra_alloc_folio(rac, gfp);
        if (!f)
            break;
        int ret = filemap_add_folio(mapping, f, pgoff_t(index + i), gfp);
        if (ret < 0) {
            folio_put(f);
            if (ret == -ENOMEM)
                break;
            read_pages(rac);
            rac->index++;
            i = rac->index + rac->nr_pages - index;
            continue;
        }
        if (i == mark)
            folio_set_readahead(f);
        rac->workingset |= folio_test_workingset(f);
        rac->nr_pages++;
        i++;
    }
    read_pages(rac);
}

void do_page_cache_ra(readahead_control *rac, unsigned long nr, unsigned long lookahead)
{
    inode *host = rac->mapping->host;
    loff_t isize = i_size_read(host);
    if (isize <= 0)
        return;
    pgoff_t end_index = pgoff_t((u64(isize) - 1) >> PAGE_SHIFT);
    pgoff_t index = readahead_index(rac);
    if (index > end_index)
        return;
    // Nothing at or past the end of the file is read.
    if (nr > end_index - index)
        nr = end_index - index + 1;
    down_read(&rac->mapping->invalidate_lock);
    page_cache_ra_unbounded(rac, nr, lookahead);
    up_read(&rac->mapping->invalidate_lock);
}

void force_page_cache_ra(readahead_control *rac, unsigned long nr_to_read)
{
    address_space *mapping = rac->mapping;
    const address_space_ops *aops = mapping->aops;
    if (!aops || (!aops->read_folio && !aops->readahead))
        return;
    backing_dev_info *bdi = mapping_bdi(mapping);
    unsigned long ra_pages = rac->ra ? rac->ra->ra_pages : bdi->ra_pages;
    unsigned long max_pages = max(bdi->io_pages, ra_pages);
    nr_to_read = min(nr_to_read, max_pages);
    pgoff_t index = readahead_index(rac);
    while (nr_to_read) {
        unsigned long chunk = min(nr_to_read, FORCED_RA_CHUNK);
        rac->index = index;
        do_page_cache_ra(rac, chunk, 0);
        index += pgoff_t(chunk);
        nr_to_read -= chunk;
    }
}

void page_cache_ra_order(readahead_control *rac, file_ra_state *ra)
{
    ra->order = 0;
    if (ra->size)
        do_page_cache_ra(rac, ra->size, ra->async_size);
}

void page_cache_sync_ra(readahead_control *rac, unsigned long req_count)
{
    file_ra_state *ra = rac->ra;
    bool forced = rac->file && (rac->file->f_mode & FMODE_RANDOM);

    if (!ra || !ra->ra_pages) {
        // Readahead is off: only the page asked for, and only for a file.
        if (!rac->file)
            return;
        req_count = 1;
        forced = true;
    }
    if (forced) {
        force_page_cache_ra(rac, req_count);
        return;
    }

    unsigned long max_pages = ra_window_max(rac, req_count);
    pgoff_t index = readahead_index(rac);
    pgoff_t prev_index = pgoff_t(u64(ra->prev_pos) >> PAGE_SHIFT);

    if (!index || req_count > max_pages || pgoff_t(index - prev_index) <= 1) {
        // The start of the file, a large read or the read right after the last one: a new stream.
        ra->start = index;
        ra->size = unsigned(get_init_ra_size(req_count, max_pages));
        ra->async_size = ra->size > req_count ? unsigned(ra->size - req_count) : ra->size / 2;
    } else {
        // Pages cached just before the request tell a stream that lost its state from a random
        // read.
        pgoff_t miss = page_cache_prev_miss(rac->mapping, index - 1, max_pages);
        unsigned long contig = pgoff_t(index - miss - 1);
        if (contig <= req_count) {
            do_page_cache_ra(rac, req_count, 0);
            return;
        }
        // Everything before the request is cached: the stream is at least twice as long.
        if (miss == ~pgoff_t(0))
            contig *= 2;
        ra->start = index;
        ra->size = unsigned(min(contig + req_count, max_pages));
        ra->async_size = 1;
    }
    ra->order = 0;
    rac->index = ra->start;
    page_cache_ra_order(rac, ra);
}

void page_cache_async_ra(readahead_control *rac, folio *f, unsigned long req_count)
{
    file_ra_state *ra = rac->ra;
    if (!ra || !ra->ra_pages)
        return;
    // Under writeback the bit asks for reclaim; it is no marker then.
    if (folio_test_writeback(f))
        return;
    folio_clear_readahead(f);

    unsigned long max_pages = ra_window_max(rac, req_count);
    pgoff_t index = readahead_index(rac);
    pgoff_t expected = pgoff_t((ra->start + ra->size - ra->async_size) & ~(folio_nr_pages(f) - 1));
    if (index == expected) {
        // The stream reached the marker where this window placed it.
        ra->start += ra->size;
        ra->size = unsigned(max((unsigned long)ra->size, get_next_ra_size(ra->size, max_pages)));
    } else {
        // A marker of another window (interleaved streams): continue after the cached run.
        pgoff_t first = page_cache_next_miss(rac->mapping, index + 1, max_pages);
        if (!first || first - index > max_pages)
            return;
        ra->start = first;
        ra->size = unsigned(get_next_ra_size(first - index + req_count, max_pages));
    }
    unsigned order = 2;
    unsigned long align = 1ul << min((unsigned long)order, __ffs(max_pages));
    pgoff_t end = ra->start + ra->size;
    pgoff_t aligned_end = pgoff_t(end & ~(align - 1));
    if (aligned_end > ra->start)
        ra->size = aligned_end - ra->start;
    ra->async_size = ra->size;
    rac->index = ra->start;
    page_cache_ra_order(rac, ra);
}

void readahead_expand(readahead_control *rac, loff_t new_start, size_t new_len)
{
    file_ra_state *ra = rac->ra;
    gfp_t gfp = readahead_gfp_mask(rac->mapping);

    // Downwards first: each folio added before the batch moves its start.
    pgoff_t new_index = pgoff_t(u64(new_start) >> PAGE_SHIFT);
    while (rac->index > new_index) {
        if (!ra_expand_one(rac, rac->index - 1, gfp))
            return;
        rac->index--;
        rac->nr_pages++;
    }

    new_len += size_t(new_start - readahead_pos(rac));
    unsigned long new_nr_pages = (new_len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    while (rac->nr_pages < new_nr_pages) {
        if (!ra_expand_one(rac, rac->index + rac->nr_pages, gfp))
            return;
        rac->nr_pages++;
        if (ra) {
            ra->size++;
            ra->async_size++;
        }
    }
}

} // namespace vorel
