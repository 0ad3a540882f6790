// Page-cache I/O through iomap: the per-folio block state, the folio operations of iomap file
// systems, buffered reads (single folios and readahead, inline data), buffered writes, zeroing,
// the truncation tail, unsharing, write faults and the release of delayed allocations after a
// failed write.  Every operation walks its range with iomap_iter and works folio by folio under
// the folio lock.  Blocks a write covers only partly are read (or zeroed) first, so a folio
// never has stale bytes in blocks marked up to date; a short copy from user memory discards
// that step and retries with what could be copied.
#include <asm/cacheflush.h>
#include <vorel/bug.h>
#include <vorel/buffer_head.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fileattr.h>
#include <vorel/folio_batch.h>
#include <vorel/iomap.h>
#include <vorel/kernel.h>
#include <vorel/lru.h>
#include <vorel/mm.h>
#include <vorel/pagemap.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/string.h>
#include <vorel/uio.h>
#include <vorel/writeback.h>

#include "internal.h"

namespace vorel {

// ---- Folio helpers --------------------------------------------------------------------------

static char *folio_data(folio *f) { return static_cast<char *>(page_address(&f->p)); }
static size_t folio_offset(const folio *f, loff_t pos) { return size_t(u64(pos) & (folio_bytes(f) - 1)); }
static loff_t folio_end_pos(const folio *f) { return folio_pos(f) + loff_t(folio_bytes(f)); }
static unsigned block_bits_of(const inode *inode) { return inode->i_blkbits; }
static unsigned blocks_per_folio(const inode *inode, const folio *f)
{
    return unsigned(folio_bytes(f) >> block_bits_of(inode));
}
static inode *folio_host(folio *f) { return folio_file_mapping(f)->host; }

// Zeroes [start, end) of the folio (nothing for an empty range).
static void folio_zero_part(folio *f, size_t start, size_t end)
{
    if (start < end)
        memset(folio_data(f) + start, 0, end - start);
}

// ---- Per-folio block state ------------------------------------------------------------------

// The state of one folio is shared with read completions in interrupt context; on this
// uniprocessor build the lock only turns interrupts and preemption off.
static spinlock_t ifs_lock;

static bool ifs_test(const folio_block_state *ifs, unsigned bit) { return ifs->state[bit / 32] & (1u << (bit % 32)); }
static void ifs_set(folio_block_state *ifs, unsigned first, unsigned count)
{
    for (unsigned b = first; b < first + count; b++)
        ifs->state[b / 32] |= 1u << (b % 32);
}
static bool ifs_all_set(const folio_block_state *ifs, unsigned first, unsigned count)
{
    for (unsigned b = first; b < first + count; b++)
        if (!ifs_test(ifs, b))
            return false;
    return true;
}
static bool ifs_is_fully_uptodate(const folio_block_state *ifs, unsigned nr) { return ifs_all_set(ifs, 0, nr); }
static bool ifs_block_is_uptodate(const folio_block_state *ifs, unsigned block) { return ifs_test(ifs, block); }
static bool ifs_block_is_dirty(const folio_block_state *ifs, unsigned nr, unsigned block)
{
    return ifs_test(ifs, nr + block);
}

folio_block_state *ifs_alloc(inode *inode, folio *f, unsigned flags)
{
    folio_block_state *ifs = folio_ifs(f);
    unsigned nr = blocks_per_folio(inode, f);
    if (ifs || nr <= 1)
        return ifs;
    gfp_t gfp = (flags & IOMAP_NOWAIT) ? GFP_NOWAIT | __GFP_ZERO : GFP_NOFS | __GFP_NOFAIL | __GFP_ZERO;
    size_t size = sizeof(folio_block_state) + sizeof(u32) * DIV_ROUND_UP(2 * nr, 32u);
    ifs = static_cast<folio_block_state *>(kmalloc(size, gfp));
    if (!ifs)
        return nullptr;
    if (folio_test_uptodate(f))
        ifs_set(ifs, 0, nr);
    if (folio_test_dirty(f))
        ifs_set(ifs, nr, nr);
    folio_get(f);
    f->p.private_ = reinterpret_cast<unsigned long>(ifs);
    folio_set_private(f);
    return ifs;
}

static void ifs_free(folio *f)
{
    if (!folio_test_private(f))
        return;
    folio_block_state *ifs = folio_ifs(f);
    WARN_ON_ONCE(ifs->read_bytes_pending != 0);
    WARN_ON_ONCE(atomic_read(&ifs->write_bytes_pending));
    WARN_ON_ONCE(ifs_is_fully_uptodate(ifs, blocks_per_folio(folio_host(f), f)) != folio_test_uptodate(f));
    folio_clear_private(f);
    f->p.private_ = 0;
    kfree(ifs);
    folio_put(f);
}

// Sets the up-to-date bits of [off, off + len) under the lock; whether every block is.
static bool ifs_set_range_uptodate(folio *f, folio_block_state *ifs, size_t off, size_t len)
{
    inode *inode = folio_host(f);
    unsigned bits = block_bits_of(inode);
    unsigned first = unsigned(off >> bits), last = unsigned((off + len - 1) >> bits);
    ifs_set(ifs, first, last - first + 1);
    return ifs_is_fully_uptodate(ifs, blocks_per_folio(inode, f));
}

void iomap_set_range_uptodate(folio *f, size_t off, size_t len)
{
    if (folio_test_uptodate(f) || !len)
        return;
    folio_block_state *ifs = folio_ifs(f);
    bool uptodate = true;
    if (ifs) {
        unsigned long flags;
        spin_lock_irqsave(&ifs_lock, flags);
        // A read in flight marks the folio at its completion instead.
        uptodate = ifs_set_range_uptodate(f, ifs, off, len) && !ifs->read_bytes_pending;
        spin_unlock_irqrestore(&ifs_lock, flags);
    }
    if (uptodate)
        folio_set_uptodate(f);
}

void iomap_set_range_dirty(folio *f, size_t off, size_t len)
{
    folio_block_state *ifs = folio_ifs(f);
    if (!ifs || !len)
        return;
    inode *inode = folio_host(f);
    unsigned bits = block_bits_of(inode), nr = blocks_per_folio(inode, f);
    unsigned first = unsigned(off >> bits), last = unsigned((off + len - 1) >> bits);
    unsigned long flags;
    spin_lock_irqsave(&ifs_lock, flags);
    ifs_set(ifs, nr + first, last - first + 1);
    spin_unlock_irqrestore(&ifs_lock, flags);
}

bool iomap_is_partially_uptodate(folio *f, size_t from, size_t count)
{
    folio_block_state *ifs = folio_ifs(f);
    if (!ifs || from >= folio_bytes(f) || !count)
        return false;
    count = min(count, folio_bytes(f) - from);
    unsigned bits = block_bits_of(folio_host(f));
    unsigned first = unsigned(from >> bits), last = unsigned((from + count - 1) >> bits);
    return ifs_all_set(ifs, first, last - first + 1);
}

bool iomap_release_folio(folio *f, gfp_t)
{
    // A dirty folio's state may be partly dirty: it stays.
    if (folio_test_dirty(f))
        return false;
    ifs_free(f);
    return true;
}

void iomap_invalidate_folio(folio *f, size_t offset, size_t len)
{
    if (offset == 0 && len == folio_bytes(f)) {
        WARN_ON_ONCE(folio_test_writeback(f));
        if (folio_test_dirty(f))
            __folio_cancel_dirty(f);
        ifs_free(f);
    }
}

bool iomap_dirty_folio(address_space *mapping, folio *f)
{
    inode *inode = mapping->host;
    ifs_alloc(inode, f, 0);
    iomap_set_range_dirty(f, 0, folio_bytes(f));
    return filemap_dirty_folio(mapping, f);
}

// ---- Reads ----------------------------------------------------------------------------------

// The range of the folio from *pos to read (or zero) next, at most length bytes: blocks
// already up to date at its start are skipped (*pos moves past them), it stops before the next
// up-to-date block, and a range spanning the block that holds the end of file ends after that
// block, so blocks wholly past the end are handled apart.  0, or -EIO for a range that would
// run past the length.
static int iomap_adjust_read_range(inode *inode, folio *f, loff_t *pos, u64 length, size_t *poffp, size_t *plenp)
{
    folio_block_state *ifs = folio_ifs(f);
    loff_t isize = i_size_read(inode);
    unsigned bits = block_bits_of(inode);
    size_t bsize = size_t(1) << bits;
    size_t start = folio_offset(f, *pos);
    size_t poff = start;
    size_t end = poff + size_t(min(u64(folio_bytes(f) - poff), length));
    if (ifs) {
        // Leading blocks already up to date.
        while (poff < end && ifs_block_is_uptodate(ifs, unsigned(poff >> bits)))
            poff = min(end, (poff & ~(bsize - 1)) + bsize);
        // Stop before the next up-to-date block.
        for (size_t b = (poff & ~(bsize - 1)) + bsize; b < end; b += bsize)
            if (ifs_block_is_uptodate(ifs, unsigned(b >> bits))) {
                end = b;
                break;
            }
    }
    // Cut after the block holding the end of file when the range runs past it.
    loff_t range_start = folio_pos(f) + loff_t(poff);
    if (range_start < isize && folio_pos(f) + loff_t(end) > isize) {
        size_t eof_block_end = (folio_offset(f, isize - 1) & ~(bsize - 1)) + bsize;
        if (isize - folio_pos(f) < loff_t(folio_bytes(f)))
            end = min(end, eof_block_end);
    }
    if (WARN_ON_ONCE(poff - start > length))
        return -EIO;
    *pos += loff_t(poff - start);
    *poffp = poff;
    *plenp = end - poff;
    return 0;
}

// Whether the block at pos reads as zeros without I/O.
static bool iomap_block_needs_zeroing(const struct iomap_iter *iter, loff_t pos)
{
    const struct iomap *srcmap = iomap_iter_srcmap(iter);
    return srcmap->type != IOMAP_MAPPED || (srcmap->flags & IOMAP_F_NEW) || pos >= i_size_read(iter->inode);
}

// Copies the inline data of the source mapping into the folio and zeroes the rest of it.
static int iomap_read_inline_data(const struct iomap_iter *iter, folio *f)
{
    const struct iomap *m = iomap_iter_srcmap(iter);
    if (WARN_ON_ONCE(!m->inline_data))
        return -EIO;
    if (folio_test_uptodate(f))
        return 0;
    loff_t isize = i_size_read(iter->inode);
    u64 size = isize > m->offset ? u64(isize - m->offset) : 0;
    size_t offset = folio_offset(f, m->offset);
    // The data must fit the mapping, and the folio from its offset on.
    if (WARN_ON_ONCE(size > m->length || size > folio_bytes(f) - offset)) {
        fserror_report(iter->inode->i_sb, iter->inode, FSERR_BUFFERED_READ, m->offset, size, -EIO, GFP_NOFS);
        return -EIO;
    }
    if (offset > 0)
        ifs_alloc(iter->inode, f, iter->flags);
    memcpy(folio_data(f) + offset, m->inline_data, size_t(size));
    folio_zero_part(f, offset + size_t(size), folio_bytes(f));
    iomap_set_range_uptodate(f, offset, folio_bytes(f) - offset);
    return 0;
}

// Ends the iterator's part of a folio read after bytes_submitted bytes went to the I/O layer:
// the bias of the bytes never submitted is taken back, and the folio ends when nothing is in
// flight.
static void iomap_read_end(folio *f, size_t bytes_submitted)
{
    folio_block_state *ifs = folio_ifs(f);
    if (!ifs) {
        WARN_ON_ONCE(bytes_submitted);
        folio_unlock(f);
        return;
    }
    bool end_read = false, uptodate = false;
    unsigned long flags;
    spin_lock_irqsave(&ifs_lock, flags);
    if (!ifs->read_bytes_pending) {
        spin_unlock_irqrestore(&ifs_lock, flags);
        WARN_ON_ONCE(bytes_submitted);
        folio_unlock(f);
        return;
    }
    ifs->read_bytes_pending -= u32(folio_bytes(f) - bytes_submitted);
    if (!ifs->read_bytes_pending) {
        end_read = true;
        uptodate = ifs_is_fully_uptodate(ifs, blocks_per_folio(folio_host(f), f));
    }
    spin_unlock_irqrestore(&ifs_lock, flags);
    if (end_read)
        folio_end_read(f, uptodate);
}

void iomap_finish_folio_read(folio *f, size_t off, size_t len, int error)
{
    if (error) {
        inode *inode = folio_host(f);
        fserror_report(inode->i_sb, inode, FSERR_BUFFERED_READ, folio_pos(f) + loff_t(off), len, error, GFP_ATOMIC);
    }
    folio_block_state *ifs = folio_ifs(f);
    bool uptodate = !error, finished = true;
    if (ifs) {
        unsigned long flags;
        spin_lock_irqsave(&ifs_lock, flags);
        uptodate = !error && ifs_set_range_uptodate(f, ifs, off, len);
        ifs->read_bytes_pending -= u32(len);
        finished = !ifs->read_bytes_pending;
        spin_unlock_irqrestore(&ifs_lock, flags);
    }
    if (finished)
        folio_end_read(f, uptodate);
}

// The read step of one mapping for the context's folio.
static int iomap_read_folio_iter(struct iomap_iter *iter, iomap_read_ctx *ctx, size_t *bytes_submitted)
{
    folio *f = ctx->cur_folio;
    if (iomap_iter_srcmap(iter)->type == IOMAP_INLINE) {
        int ret = iomap_read_inline_data(iter, f);
        if (ret)
            return ret;
        return iomap_iter_advance_full(iter);
    }
    folio_block_state *ifs = ifs_alloc(iter->inode, f, iter->flags);
    u64 length = min(iomap_length(iter), u64(folio_end_pos(f) - iter->pos));
    while (length) {
        loff_t pos = iter->pos;
        size_t poff, plen;
        int ret = iomap_adjust_read_range(iter->inode, f, &pos, length, &poff, &plen);
        if (ret)
            return ret;
        u64 skipped = u64(pos - iter->pos);
        length -= skipped;
        ret = iomap_iter_advance(iter, skipped);
        if (ret)
            return ret;
        if (!length || !plen)
            break;
        if (iomap_block_needs_zeroing(iter, pos)) {
            folio_zero_part(f, poff, poff + plen);
            iomap_set_range_uptodate(f, poff, plen);
        } else {
            if (!*bytes_submitted && ifs) {
                // The bias keeps completions from ending the folio before the walk is done.
                unsigned long flags;
                spin_lock_irqsave(&ifs_lock, flags);
                WARN_ON_ONCE(ifs->read_bytes_pending != 0);
                ifs->read_bytes_pending = u32(folio_bytes(f));
                spin_unlock_irqrestore(&ifs_lock, flags);
            }
            ret = ctx->ops->read_folio_range(iter, ctx, plen);
            if (ret) {
                fserror_report(iter->inode->i_sb, iter->inode, FSERR_BUFFERED_READ, pos, plen, ret, GFP_NOFS);
                return ret;
            }
            *bytes_submitted += plen;
            // The I/O layer now owns the folio and ends it.
            if (*bytes_submitted == folio_bytes(f) || !ifs)
                ctx->cur_folio = nullptr;
        }
        length -= plen;
        ret = iomap_iter_advance(iter, plen);
        if (ret)
            return ret;
    }
    return 0;
}

// The end of a read walk: what was built is submitted and a folio still held is ended.
static void iomap_read_finish(const struct iomap_iter *iter, iomap_read_ctx *ctx, size_t bytes_submitted)
{
    if (ctx->read_ctx && ctx->ops->submit_read)
        ctx->ops->submit_read(iter, ctx);
    if (ctx->cur_folio)
        iomap_read_end(ctx->cur_folio, bytes_submitted);
}

void iomap_read_folio(const iomap_ops *ops, iomap_read_ctx *ctx, void *private_data)
{
    folio *f = ctx->cur_folio;
    struct iomap_iter iter = {};
    iter.inode = folio_host(f);
    iter.pos = folio_pos(f);
    iter.len = folio_bytes(f);
    iter.private_data = private_data;
    size_t bytes_submitted = 0;
    while (iomap_iter(&iter, ops) > 0)
        iter.status = iomap_read_folio_iter(&iter, ctx, &bytes_submitted);
    iomap_read_finish(&iter, ctx, bytes_submitted);
}

static int iomap_readahead_iter(struct iomap_iter *iter, iomap_read_ctx *ctx, size_t *cur_bytes_submitted)
{
    while (iomap_length(iter)) {
        if (ctx->cur_folio && folio_offset(ctx->cur_folio, iter->pos) == 0) {
            iomap_read_end(ctx->cur_folio, *cur_bytes_submitted);
            ctx->cur_folio = nullptr;
        }
        if (!ctx->cur_folio) {
            ctx->cur_folio = readahead_folio(ctx->rac);
            if (WARN_ON_ONCE(!ctx->cur_folio))
                return -EINVAL;
            *cur_bytes_submitted = 0;
        }
        int ret = iomap_read_folio_iter(iter, ctx, cur_bytes_submitted);
        if (ret)
            return ret;
    }
    return 0;
}

void iomap_readahead(const iomap_ops *ops, iomap_read_ctx *ctx, void *private_data)
{
    readahead_control *rac = ctx->rac;
    struct iomap_iter iter = {};
    iter.inode = rac->mapping->host;
    iter.pos = readahead_pos(rac);
    iter.len = readahead_length(rac);
    iter.private_data = private_data;
    size_t cur_bytes_submitted = 0;
    while (iomap_iter(&iter, ops) > 0)
        iter.status = iomap_readahead_iter(&iter, ctx, &cur_bytes_submitted);
    iomap_read_finish(&iter, ctx, cur_bytes_submitted);
}

// ---- Buffered writes ------------------------------------------------------------------------

folio *iomap_get_folio(struct iomap_iter *iter, loff_t pos, size_t)
{
    fgf_t fgp = PCF_WRITE_BEGIN | PCF_NOFS;
    if (iter->flags & IOMAP_NOWAIT)
        fgp |= PCF_NOWAIT;
    if (iter->flags & IOMAP_DONTCACHE)
        fgp |= PCF_UNCACHED;
    address_space *mapping = iter->inode->i_mapping;
    return __filemap_get_folio(mapping, pgoff_t(u64(pos) >> PAGE_SHIFT), fgp, mapping_gfp_mask(mapping));
}

static void iomap_put_folio(struct iomap_iter *iter, const iomap_write_ops *wops, loff_t pos, size_t copied, folio *f)
{
    if (wops && wops->put_folio) {
        wops->put_folio(iter->inode, pos, unsigned(copied), f);
    } else {
        folio_unlock(f);
        folio_put(f);
    }
}

// Drops the page-cache pages a failed write made beyond the file size.
static void iomap_write_failed(inode *inode, loff_t pos, size_t len)
{
    loff_t size = i_size_read(inode);
    if (pos + loff_t(len) > size)
        truncate_pagecache_range(inode, max(pos, size), pos + loff_t(len) - 1);
}

// Reads or zeroes the blocks of the folio that [pos, pos + len) covers only partly.
static int __iomap_write_begin(const struct iomap_iter *iter, const iomap_write_ops *wops, size_t len, folio *f)
{
    inode *inode = iter->inode;
    loff_t pos = iter->pos;
    loff_t bsize = loff_t(1) << block_bits_of(inode);
    loff_t block_start = pos & ~(bsize - 1);
    loff_t block_end = (pos + loff_t(len) + bsize - 1) & ~(bsize - 1);
    size_t from = folio_offset(f, pos), to = from + len;
    bool unshare = iter->flags & IOMAP_UNSHARE;
    if (!unshare && pos <= folio_pos(f) && pos + loff_t(len) >= folio_end_pos(f))
        return 0;
    folio_block_state *ifs = ifs_alloc(inode, f, iter->flags);
    if ((iter->flags & IOMAP_NOWAIT) && !ifs && blocks_per_folio(inode, f) > 1)
        return -EAGAIN;
    if (folio_test_uptodate(f))
        return 0;
    size_t poff, plen;
    do {
        int ret = iomap_adjust_read_range(inode, f, &block_start, u64(block_end - block_start), &poff, &plen);
        if (ret)
            return ret;
        if (!plen)
            break;
        // Bytes the write replaces entirely need nothing.
        if (!unshare && from <= poff && to >= poff + plen)
            continue;
        if (iomap_block_needs_zeroing(iter, block_start)) {
            if (WARN_ON_ONCE(unshare))
                return -EIO;
            // The written bytes are zeroed too: a short copy then leaves zeros, never old memory.
            folio_zero_part(f, poff, poff + plen);
        } else {
            if (iter->flags & IOMAP_NOWAIT)
                return -EAGAIN;
            int status = wops && wops->read_folio_range ? wops->read_folio_range(iter, f, block_start, plen)
                                                        : iomap_bio_read_folio_range_sync(iter, f, block_start, plen);
            if (status < 0) {
                fserror_report(inode->i_sb, inode, FSERR_BUFFERED_READ, pos, len, status, GFP_NOFS);
                return status;
            }
        }
        iomap_set_range_uptodate(f, poff, plen);
    } while ((block_start += loff_t(plen)) < block_end);
    return 0;
}

// Gets, locks and prepares the folio for [pos, pos + *plen): 0 with *foliop set (null when the
// mapping went stale, the batch ran out or nothing is left), or a negative error.
static int iomap_write_begin(struct iomap_iter *iter, const iomap_write_ops *wops, folio **foliop, size_t *poffset,
                             u64 *plen)
{
    const struct iomap *srcmap = iomap_iter_srcmap(iter);
    u64 len = min(iomap_length(iter), u64(0xffffffffu));
    if (*plen && len)
        len = min(len, *plen);
    else if (*plen)
        len = *plen;
    *foliop = nullptr;
    *plen = 0;
    if (fatal_signal_pending(current))
        return -EINTR;
    folio *f;
    if (iter->iomap.flags & IOMAP_F_FOLIO_BATCH) {
        f = iter->fbatch ? folio_batch_next(iter->fbatch) : nullptr;
        if (!f)
            return 0;
        folio_lock(f);
        if (unlikely(folio_file_mapping(f) != iter->inode->i_mapping)) {
            iter->iomap.flags |= IOMAP_F_STALE;
            folio_unlock(f);
            return 0;
        }
        folio_get(f);
        folio_wait_stable(f);
    } else {
        len = min(len, u64(PAGE_SIZE - (u64(iter->pos) & (PAGE_SIZE - 1))));
        f = wops && wops->get_folio ? wops->get_folio(iter, iter->pos, unsigned(len))
                                    : iomap_get_folio(iter, iter->pos, size_t(len));
        if (IS_ERR(f))
            return int(PTR_ERR(f));
    }
    if (wops && wops->iomap_valid && !wops->iomap_valid(iter->inode, &iter->iomap)) {
        iter->iomap.flags |= IOMAP_F_STALE;
        iomap_put_folio(iter, wops, iter->pos, 0, f);
        return 0;
    }
    // Batch folios need not be contiguous: move on to this one.
    if (folio_pos(f) > iter->pos) {
        u64 gap = min(u64(folio_pos(f) - iter->pos), iomap_length(iter));
        int ret = iomap_iter_advance(iter, gap);
        len = iomap_length(iter);
        if (ret || !len) {
            iomap_put_folio(iter, wops, iter->pos, 0, f);
            return ret;
        }
    }
    loff_t pos = iter->pos;
    size_t offset = folio_offset(f, pos);
    len = min(len, u64(folio_bytes(f) - offset));
    int status;
    if (srcmap->type == IOMAP_INLINE) {
        // Inline data lives at the start of the file.
        status = WARN_ON_ONCE(srcmap->offset != 0) ? -EIO : iomap_read_inline_data(iter, f);
    } else if (srcmap->flags & IOMAP_F_BUFFER_HEAD) {
        status = __block_write_begin_int(f, pos, unsigned(len), nullptr, srcmap);
    } else {
        status = __iomap_write_begin(iter, wops, size_t(len), f);
    }
    if (status) {
        iomap_put_folio(iter, wops, pos, 0, f);
        return status;
    }
    *foliop = f;
    *poffset = offset;
    *plen = len;
    return 0;
}

// Copies the written bytes of an up-to-date folio back into the inline data.
static bool iomap_write_end_inline(const struct iomap_iter *iter, folio *f, loff_t pos, size_t copied)
{
    const struct iomap *m = iomap_iter_srcmap(iter);
    WARN_ON_ONCE(!folio_test_uptodate(f));
    if (WARN_ON_ONCE(!m->inline_data))
        return false;
    uintptr_t room = PAGE_SIZE - (reinterpret_cast<uintptr_t>(m->inline_data) & (PAGE_SIZE - 1));
    if (WARN_ON_ONCE(m->length > room || u64(pos - m->offset) + copied > m->length))
        return false;
    flush_dcache_page(&f->p);
    memcpy(static_cast<char *>(m->inline_data) + (pos - m->offset), folio_data(f) + folio_offset(f, pos), copied);
    __mark_inode_dirty(iter->inode, int(IST_DIRTY));
    return true;
}

// Whether the copied bytes are kept.
static bool iomap_write_end(struct iomap_iter *iter, size_t len, size_t copied, folio *f)
{
    const struct iomap *srcmap = iomap_iter_srcmap(iter);
    loff_t pos = iter->pos;
    if (srcmap->type == IOMAP_INLINE)
        return iomap_write_end_inline(iter, f, pos, copied);
    if (srcmap->flags & IOMAP_F_BUFFER_HEAD) {
        size_t ret = block_write_end(pos, len, copied, f);
        WARN_ON_ONCE(ret != copied && ret != 0);
        return ret == copied;
    }
    flush_dcache_page(&f->p);
    // A short copy into a folio that is not up to date is dropped whole: the caller retries.
    if (unlikely(copied < len && !folio_test_uptodate(f)))
        return false;
    size_t off = folio_offset(f, pos);
    iomap_set_range_uptodate(f, off, len);
    iomap_set_range_dirty(f, off, copied);
    filemap_dirty_folio(iter->inode->i_mapping, f);
    return true;
}

static int iomap_write_iter(struct iomap_iter *iter, iov_iter *i, const iomap_write_ops *wops)
{
    ssize_t total_written = 0;
    int status = 0;
    address_space *mapping = iter->inode->i_mapping;
    size_t chunk = PAGE_SIZE;
    unsigned bdp_flags = (iter->flags & IOMAP_NOWAIT) ? BDP_ASYNC : 0;
    do {
        size_t offset = size_t(u64(iter->pos) & (chunk - 1));
        u64 bytes = min(u64(chunk - offset), u64(iov_iter_count(i)));
    retry:
        status = balance_dirty_pages_ratelimited_flags(mapping, bdp_flags);
        if (unlikely(status))
            break;
        bytes = min(bytes, iomap_length(iter));
        if (unlikely(fault_in_iov_iter_readable(i, size_t(bytes)) == bytes)) {
            status = -EFAULT;
            break;
        }
        folio *f;
        // iomap_write_begin gives back 0 bytes on failure; the pages to drop are those asked for.
        u64 asked = bytes;
        status = iomap_write_begin(iter, wops, &f, &offset, &bytes);
        if (unlikely(status)) {
            iomap_write_failed(iter->inode, iter->pos, size_t(asked));
            break;
        }
        if (iter->iomap.flags & IOMAP_F_STALE)
            break;
        if (!f)
            break;
        loff_t pos = iter->pos;
        if (mapping_writably_mapped(mapping))
            flush_dcache_page(&f->p);
        size_t copied = copy_folio_from_iter_atomic(f, offset, size_t(bytes), i);
        size_t written = iomap_write_end(iter, size_t(bytes), copied, f) ? copied : 0;
        loff_t old_size = i_size_read(iter->inode);
        if (pos + loff_t(written) > old_size) {
            i_size_write(iter->inode, pos + loff_t(written));
            iter->iomap.flags |= IOMAP_F_SIZE_CHANGED;
        }
        iomap_put_folio(iter, wops, pos, written, f);
        if (old_size < pos)
            pagecache_isize_extended(iter->inode, old_size, pos);
        cond_resched();
        if (unlikely(written == 0)) {
            iomap_write_failed(iter->inode, pos, size_t(bytes));
            iov_iter_revert(i, copied);
            // Only a short copy is worth retrying: a refusal of every byte would refuse again.
            if (copied && copied == bytes) {
                status = -EIO;
                break;
            }
            if (copied) {
                bytes = copied;
                goto retry;
            }
        } else {
            total_written += ssize_t(written);
            iomap_iter_advance(iter, written);
        }
    } while (iov_iter_count(i) && iomap_length(iter));
    return total_written ? 0 : status;
}

ssize_t iomap_file_buffered_write(kiocb *iocb, iov_iter *i, const iomap_ops *ops, const iomap_write_ops *write_ops,
                                  void *private_data)
{
    struct iomap_iter iter = {};
    iter.inode = iocb->ki_filp->f_mapping->host;
    iter.pos = iocb->ki_pos;
    iter.len = iov_iter_count(i);
    iter.flags = IOMAP_WRITE;
    iter.private_data = private_data;
    if (iocb->ki_flags & IOCB_NOWAIT)
        iter.flags |= IOMAP_NOWAIT;
    if (iocb->ki_flags & IOCB_DONTCACHE)
        iter.flags |= IOMAP_DONTCACHE;
    int ret;
    while ((ret = iomap_iter(&iter, ops)) > 0)
        iter.status = iomap_write_iter(&iter, i, write_ops);
    if (unlikely(iter.pos == iocb->ki_pos))
        return ret;
    ssize_t written = ssize_t(iter.pos - iocb->ki_pos);
    iocb->ki_pos = iter.pos;
    return written;
}

// ---- Unsharing ------------------------------------------------------------------------------

static int iomap_unshare_iter(struct iomap_iter *iter, const iomap_write_ops *wops)
{
    const struct iomap *srcmap = iomap_iter_srcmap(iter);
    if (!(iter->iomap.flags & IOMAP_F_SHARED) || srcmap->type != IOMAP_MAPPED)
        return iomap_iter_advance_full(iter);
    do {
        folio *f;
        size_t offset;
        u64 bytes = iomap_length(iter);
        int status = iomap_write_begin(iter, wops, &f, &offset, &bytes);
        if (status)
            return status;
        if (!f)
            break;
        loff_t pos = iter->pos;
        bool ok = iomap_write_end(iter, size_t(bytes), size_t(bytes), f);
        iomap_put_folio(iter, wops, pos, size_t(bytes), f);
        if (WARN_ON_ONCE(!ok))
            return -EIO;
        cond_resched();
        balance_dirty_pages_ratelimited(iter->inode->i_mapping);
        status = iomap_iter_advance(iter, bytes);
        if (status)
            return status;
    } while (iomap_length(iter));
    return 0;
}

int iomap_file_unshare(inode *inode, loff_t pos, loff_t len, const iomap_ops *ops, const iomap_write_ops *write_ops)
{
    loff_t size = i_size_read(inode);
    if (pos < 0 || pos >= size || len <= 0)
        return 0;
    struct iomap_iter iter = {};
    iter.inode = inode;
    iter.pos = pos;
    iter.len = u64(min(len, size - pos));
    iter.flags = IOMAP_WRITE | IOMAP_UNSHARE;
    int ret;
    while ((ret = iomap_iter(&iter, ops)) > 0)
        iter.status = iomap_unshare_iter(&iter, write_ops);
    return ret;
}

// ---- Zeroing --------------------------------------------------------------------------------

static int iomap_zero_iter(struct iomap_iter *iter, bool *did_zero, const iomap_write_ops *wops)
{
    int status = 0;
    do {
        folio *f;
        size_t offset;
        u64 bytes = iomap_length(iter);
        status = iomap_write_begin(iter, wops, &f, &offset, &bytes);
        if (status)
            return status;
        if (!f) {
            // A batch that ran out leaves nothing of this mapping to zero.
            if (!(iter->iomap.flags & IOMAP_F_STALE))
                status = iomap_iter_advance_full(iter);
            break;
        }
        loff_t pos = iter->pos;
        // Folios past the end of file are never written back.
        WARN_ON_ONCE(folio_pos(f) > i_size_read(iter->inode));
        folio_zero_part(f, offset, offset + size_t(bytes));
        folio_mark_accessed(f);
        bool ok = iomap_write_end(iter, size_t(bytes), size_t(bytes), f);
        iomap_put_folio(iter, wops, pos, size_t(bytes), f);
        if (WARN_ON_ONCE(!ok))
            return -EIO;
        status = iomap_iter_advance(iter, bytes);
        if (status)
            break;
    } while (iomap_length(iter) > 0);
    if (did_zero)
        *did_zero = true;
    return status;
}

int iomap_zero_range(inode *inode, loff_t pos, loff_t len, bool *did_zero, const iomap_ops *ops,
                     const iomap_write_ops *write_ops, void *private_data)
{
    if (len <= 0)
        return 0;
    folio_batch fbatch;
    folio_batch_init(&fbatch);
    struct iomap_iter iter = {};
    iter.inode = inode;
    iter.pos = pos;
    iter.len = u64(len);
    iter.flags = IOMAP_ZERO;
    iter.private_data = private_data;
    iter.fbatch = &fbatch;
    address_space *mapping = inode->i_mapping;
    // Dirty or in-flight cached data over unwritten extents must reach the disk before the
    // file system's answer can be trusted; whether that is so is decided once.
    bool range_dirty = (xa_marked(&mapping->page_array, PAGECACHE_TAG_DIRTY) ||
                        xa_marked(&mapping->page_array, PAGECACHE_TAG_WRITEBACK)) &&
                       filemap_range_has_writeback(mapping, pos, pos + len - 1);
    int ret;
    while ((ret = iomap_iter(&iter, ops)) > 0) {
        const struct iomap *srcmap = iomap_iter_srcmap(&iter);
        if (!(iter.iomap.flags & IOMAP_F_FOLIO_BATCH) &&
            (srcmap->type == IOMAP_HOLE || srcmap->type == IOMAP_UNWRITTEN)) {
            if (range_dirty && srcmap->type == IOMAP_UNWRITTEN) {
                range_dirty = false;
                iter.iomap.flags |= IOMAP_F_STALE;
                iter.status = filemap_write_and_wait_range(mapping, iter.pos, iter.pos + loff_t(iter.len) - 1);
            } else {
                iter.status = iomap_iter_advance_full(&iter);
            }
            continue;
        }
        iter.status = iomap_zero_iter(&iter, did_zero, write_ops);
    }
    return ret;
}

int iomap_truncate_page(inode *inode, loff_t pos, bool *did_zero, const iomap_ops *ops,
                        const iomap_write_ops *write_ops, void *private_data)
{
    loff_t bsize = loff_t(1) << block_bits_of(inode);
    loff_t off = pos & (bsize - 1);
    if (!off)
        return 0;
    return iomap_zero_range(inode, pos, bsize - off, did_zero, ops, write_ops, private_data);
}

unsigned iomap_fill_dirty_folios(struct iomap_iter *iter, loff_t *start, loff_t end, u16 *iomap_flags)
{
    if (!iter->fbatch) {
        *start = end;
        return 0;
    }
    pgoff_t pstart = pgoff_t(u64(*start) >> PAGE_SHIFT);
    pgoff_t pend = pgoff_t(u64(end - 1) >> PAGE_SHIFT);
    unsigned count = filemap_get_folios_dirty(iter->inode->i_mapping, &pstart, pend, iter->fbatch);
    *start = loff_t(u64(pstart) << PAGE_SHIFT);
    *iomap_flags = u16(*iomap_flags | IOMAP_F_FOLIO_BATCH);
    return count;
}

// ---- Write faults ---------------------------------------------------------------------------

static int iomap_folio_mkwrite_iter(struct iomap_iter *iter, folio *f)
{
    u64 length = iomap_length(iter);
    if (iter->iomap.flags & IOMAP_F_BUFFER_HEAD) {
        int ret = __block_write_begin_int(f, iter->pos, unsigned(length), nullptr, &iter->iomap);
        if (ret)
            return ret;
        size_t from = folio_offset(f, iter->pos);
        block_commit_write(f, from, from + size_t(length));
    } else {
        WARN_ON_ONCE(!folio_test_uptodate(f));
        folio_mark_dirty(f);
    }
    return iomap_iter_advance(iter, length);
}

unsigned iomap_page_mkwrite(vm_fault *vmf, const iomap_ops *ops, void *private_data)
{
    struct iomap_iter iter = {};
    iter.inode = vmf->vma->file->f_inode;
    iter.flags = IOMAP_WRITE | IOMAP_FAULT;
    iter.private_data = private_data;
    folio *f = page_folio(vmf->page);
    folio_lock(f);
    int ret;
    // A folio truncated away meanwhile, or wholly past the end of file, is not written.
    loff_t size = i_size_read(iter.inode);
    if (folio_file_mapping(f) != iter.inode->i_mapping || folio_pos(f) >= size) {
        ret = -EFAULT;
    } else {
        iter.pos = folio_pos(f);
        iter.len = u64(min(loff_t(folio_bytes(f)), size - folio_pos(f)));
        while ((ret = iomap_iter(&iter, ops)) > 0)
            iter.status = iomap_folio_mkwrite_iter(&iter, f);
    }
    if (ret >= 0) {
        folio_wait_stable(f);
        return VM_FAULT_PAGE_LOCKED;
    }
    folio_unlock(f);
    if (ret == -ENOMEM)
        return VM_FAULT_OOM;
    if (ret == -EFAULT || ret == -EAGAIN)
        return VM_FAULT_NO_PAGE;
    return VM_FAULT_BUS_ERROR;
}

// ---- Delayed-allocation release -------------------------------------------------------------

// Punches each block of the dirty folio in [start_byte, min(end_byte, folio end)) whose dirty
// bit is clear.
static void iomap_write_delalloc_ifs_punch(inode *inode, folio *f, loff_t start_byte, loff_t end_byte, iomap *m,
                                           iomap_punch_t punch)
{
    folio_block_state *ifs = folio_ifs(f);
    if (!ifs)
        return;
    unsigned bits = block_bits_of(inode), nr = blocks_per_folio(inode, f);
    unsigned first = unsigned(folio_offset(f, start_byte) >> bits);
    unsigned last = unsigned(folio_offset(f, min(end_byte, folio_end_pos(f)) - 1) >> bits);
    for (unsigned b = first; b <= last; b++)
        if (!ifs_block_is_dirty(ifs, nr, b))
            punch(inode, folio_pos(f) + (loff_t(b) << bits), loff_t(1) << bits, m);
}

// Walks the cached data run [start_byte, end_byte): everything before a dirty folio that was
// not punched yet is punched, and the clean blocks of the dirty folio.
static void iomap_write_delalloc_scan(inode *inode, loff_t *punch_start_byte, loff_t start_byte, loff_t end_byte,
                                      iomap *m, iomap_punch_t punch)
{
    while (start_byte < end_byte) {
        folio *f = filemap_lock_folio(inode->i_mapping, pgoff_t(u64(start_byte) >> PAGE_SHIFT));
        if (IS_ERR(f)) {
            start_byte = (start_byte & ~loff_t(PAGE_SIZE - 1)) + loff_t(PAGE_SIZE);
            continue;
        }
        if (folio_test_dirty(f)) {
            if (start_byte > *punch_start_byte)
                punch(inode, *punch_start_byte, start_byte - *punch_start_byte, m);
            iomap_write_delalloc_ifs_punch(inode, f, start_byte, end_byte, m, punch);
            *punch_start_byte = min(end_byte, folio_end_pos(f));
        }
        start_byte = folio_end_pos(f);
        folio_unlock(f);
        folio_put(f);
    }
}

void iomap_write_delalloc_release(inode *inode, loff_t start_byte, loff_t end_byte, unsigned, iomap *m,
                                  iomap_punch_t punch)
{
    address_space *mapping = inode->i_mapping;
    loff_t punch_start_byte = start_byte;
    loff_t scan_end_byte = min(i_size_read(inode), end_byte);
    while (start_byte < scan_end_byte) {
        start_byte = mapping_seek_hole_data(mapping, start_byte, scan_end_byte, SEEK_DATA);
        if (start_byte == -ENXIO || start_byte == scan_end_byte)
            break;
        if (WARN_ON_ONCE(start_byte < 0))
            return;
        WARN_ON_ONCE(start_byte < punch_start_byte);
        WARN_ON_ONCE(start_byte > scan_end_byte);
        loff_t data_end = mapping_seek_hole_data(mapping, start_byte, scan_end_byte, SEEK_HOLE);
        if (WARN_ON_ONCE(data_end < 0))
            return;
        if (data_end == start_byte) {
            // The data went away meanwhile: go on at the next page, so the scan always moves.
            start_byte = (start_byte & ~loff_t(PAGE_SIZE - 1)) + loff_t(PAGE_SIZE);
            continue;
        }
        WARN_ON_ONCE(data_end > scan_end_byte);
        iomap_write_delalloc_scan(inode, &punch_start_byte, start_byte, data_end, m, punch);
        start_byte = data_end;
    }
    if (punch_start_byte < end_byte)
        punch(inode, punch_start_byte, end_byte - punch_start_byte, m);
}

// ---- Write-back -----------------------------------------------------------------------------

void iomap_finish_folio_write(inode *inode, folio *f, size_t len)
{
    folio_block_state *ifs = folio_ifs(f);
    WARN_ON_ONCE(blocks_per_folio(inode, f) > 1 && !ifs);
    if (ifs)
        WARN_ON_ONCE(atomic_read(&ifs->write_bytes_pending) <= 0);
    if (!ifs || atomic_sub_and_test(int(len), &ifs->write_bytes_pending))
        folio_end_writeback(f);
}

static void iomap_clear_range_dirty(folio *f)
{
    folio_block_state *ifs = folio_ifs(f);
    if (!ifs)
        return;
    inode *inode = folio_host(f);
    unsigned nr = blocks_per_folio(inode, f);
    unsigned long flags;
    spin_lock_irqsave(&ifs_lock, flags);
    for (unsigned b = nr; b < 2 * nr; b++)
        ifs->state[b / 32] &= ~(1u << (b % 32));
    spin_unlock_irqrestore(&ifs_lock, flags);
}

// The next dirty range of the folio from *pos up to end_pos (block aligned): its length, *pos
// moved to its start; 0 when no dirty block is left.
static u64 iomap_find_dirty_range(folio *f, u64 *pos, u64 end_pos)
{
    folio_block_state *ifs = folio_ifs(f);
    if (*pos >= end_pos)
        return 0;
    if (!ifs)
        return end_pos - *pos;
    inode *inode = folio_host(f);
    unsigned bits = block_bits_of(inode), nr = blocks_per_folio(inode, f);
    u64 fpos = u64(folio_pos(f));
    unsigned start_blk = unsigned((*pos - fpos) >> bits);
    unsigned end_blk = unsigned(min(u64(nr), (end_pos - fpos) >> bits));
    unsigned first = start_blk;
    while (first < end_blk && !ifs_block_is_dirty(ifs, nr, first))
        first++;
    if (first >= end_blk)
        return 0;
    unsigned last = first;
    while (last + 1 < end_blk && ifs_block_is_dirty(ifs, nr, last + 1))
        last++;
    *pos = fpos + (u64(first) << bits);
    return u64(last - first + 1) << bits;
}

// Hands [*pos, *pos + rlen) to the file system, which may take it in pieces; bytes sent to a
// mapping other than a hole are counted as submitted.
static int iomap_writeback_range(iomap_wb_ctx *wpc, folio *f, u64 *pos, u64 rlen, u64 end_pos,
                                 size_t *bytes_submitted)
{
    do {
        ssize_t ret = wpc->ops->writeback_range(wpc, f, *pos, unsigned(rlen), end_pos);
        if (WARN_ON_ONCE(ret == 0 || ret > ssize_t(rlen)))
            return -EIO;
        if (ret < 0)
            return int(ret);
        rlen -= u64(ret);
        *pos += u64(ret);
        // A hole has nothing to write: its bytes complete with the bias.
        if (wpc->iomap.type != IOMAP_HOLE)
            *bytes_submitted += size_t(ret);
    } while (rlen);
    return 0;
}

// Whether the folio is written: one wholly past the end of file is skipped (a racing truncate
// removes it); one across it is zeroed past the size (it may be mapped) and *end_pos cut there.
static bool iomap_writeback_handle_eof(folio *f, inode *inode, u64 *end_pos)
{
    u64 isize = u64(i_size_read(inode));
    if (*end_pos <= isize)
        return true;
    size_t poff = folio_offset(f, loff_t(isize));
    pgoff_t end_index = pgoff_t(isize >> PAGE_SHIFT);
    if (folio_index(f) > end_index || (folio_index(f) == end_index && poff == 0))
        return false;
    folio_zero_part(f, poff, folio_bytes(f));
    *end_pos = isize;
    return true;
}

int iomap_writeback_folio(iomap_wb_ctx *wpc, folio *f)
{
    inode *inode = folio_host(f);
    u64 pos = u64(folio_pos(f));
    u64 end_pos = pos + folio_bytes(f);
    size_t bytes_submitted = 0;
    int error = 0;
    WARN_ON_ONCE(!folio_test_locked(f));
    WARN_ON_ONCE(folio_test_dirty(f));
    WARN_ON_ONCE(folio_test_writeback(f));
    if (!iomap_writeback_handle_eof(f, inode, &end_pos))
        return 0;
    WARN_ON_ONCE(end_pos <= pos);
    folio_block_state *ifs = folio_ifs(f);
    if (blocks_per_folio(inode, f) > 1) {
        if (!ifs) {
            ifs = ifs_alloc(inode, f, 0);
            iomap_set_range_dirty(f, 0, size_t(end_pos - pos));
        }
        // The bias: completions cannot end write-back before every range is submitted.
        WARN_ON_ONCE(atomic_read(&ifs->write_bytes_pending) != 0);
        atomic_add(int(folio_bytes(f)), &ifs->write_bytes_pending);
    }
    __folio_start_writeback(f, false);
    u64 bsize = u64(1) << block_bits_of(inode);
    u64 end_aligned = (end_pos + bsize - 1) & ~(bsize - 1);
    u64 rlen;
    while ((rlen = iomap_find_dirty_range(f, &pos, end_aligned))) {
        error = iomap_writeback_range(wpc, f, &pos, rlen, end_pos, &bytes_submitted);
        if (error)
            break;
    }
    if (bytes_submitted)
        wpc->nr_folios++;
    if (error && pos > u64(folio_pos(f)))
        fserror_report(inode->i_sb, inode, FSERR_BUFFERED_WRITE, folio_pos(f), 0, error, GFP_NOFS);
    // Blocks past the end may have been dirtied through a mapping.
    iomap_clear_range_dirty(f);
    if (ifs) {
        if (folio_bytes(f) - bytes_submitted)
            iomap_finish_folio_write(inode, f, folio_bytes(f) - bytes_submitted);
    } else if (!bytes_submitted) {
        folio_end_writeback(f);
    }
    if (error)
        iomap_record_wb_error(inode, error);
    return error;
}

int iomap_writepages(iomap_wb_ctx *wpc)
{
    address_space *mapping = wpc->inode->i_mapping;
    // Direct reclaim cannot write back: the file system may need memory or locks it holds.
    if (WARN_ON_ONCE((current->flags & (PF_MEMALLOC | PF_KSWAPD)) == PF_MEMALLOC))
        return -EIO;
    folio *f = nullptr;
    int error = 0;
    while ((f = writeback_iter(mapping, wpc->wbc, f, &error))) {
        error = iomap_writeback_folio(wpc, f);
        folio_unlock(f);
    }
    if (!wpc->wb_ctx)
        return error;
    error = wpc->ops->writeback_submit(wpc, error);
    wpc->wb_ctx = nullptr;
    return error;
}

} // namespace vorel
