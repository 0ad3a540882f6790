// The iteration protocol of iomap: the caller loops while iomap_iter returns 1, processes the
// current mapping and advances over what it did; each call ends the previous mapping (the file
// system's end method sees how much was processed) and asks the file system for the next one.
// Protocol faults of a file system (a positive status, a mapping that does not cover the
// position) are warned about once and end the walk with -EIO.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/folio_batch.h>
#include <vorel/iomap.h>
#include <vorel/kernel.h>
#include <vorel/string.h>

namespace vorel {

u64 iomap_length(const struct iomap_iter *iter)
{
    u64 end = u64(iter->iomap.offset) + iter->iomap.length;
    if (iter->srcmap.type != IOMAP_HOLE)
        end = min(end, u64(iter->srcmap.offset) + iter->srcmap.length);
    // A mapping that ends before the position leaves nothing (the begin checks warned).
    if (end <= u64(iter->pos))
        return 0;
    return min(iter->len, end - u64(iter->pos));
}

int iomap_iter_advance(struct iomap_iter *iter, u64 count)
{
    if (WARN_ON_ONCE(count > iomap_length(iter)))
        return -EIO;
    iter->pos += loff_t(count);
    iter->len -= count;
    return 0;
}

static void iomap_iter_reset(struct iomap_iter *iter)
{
    if ((iter->iomap.flags & IOMAP_F_FOLIO_BATCH) && iter->fbatch) {
        folio_batch_release(iter->fbatch);
        folio_batch_reinit(iter->fbatch);
    }
    iter->status = 0;
    memset(&iter->iomap, 0, sizeof iter->iomap);
    memset(&iter->srcmap, 0, sizeof iter->srcmap);
}

// Whether the mapping the file system just returned covers the position; each fault is
// warned about once.
static bool iomap_iter_mapping_sane(const struct iomap_iter *iter)
{
    // Only the first fault found is warned about: a mapping of length 0 also ends at the position.
    if (WARN_ON_ONCE(iter->iomap.offset > iter->pos))
        return false;
    if (WARN_ON_ONCE(iter->iomap.length == 0))
        return false;
    if (WARN_ON_ONCE(iter->iomap.offset + loff_t(iter->iomap.length) <= iter->pos))
        return false;
    if (WARN_ON_ONCE(iter->iomap.flags & IOMAP_F_STALE))
        return false;
    return true;
}

int iomap_iter(struct iomap_iter *iter, const iomap_ops *ops)
{
    int ret = 1;
    if (iter->iomap.length) {
        s64 processed = iter->pos - iter->iter_start_pos;
        loff_t start = iter->iter_start_pos;
        if (ops->iomap_end) {
            u64 olen = iter->len + u64(processed);
            olen = min(olen, u64(iter->iomap.offset) + iter->iomap.length - u64(start));
            if (iter->srcmap.type != IOMAP_HOLE)
                olen = min(olen, u64(iter->srcmap.offset) + iter->srcmap.length - u64(start));
            int e = ops->iomap_end(iter->inode, start, loff_t(olen), ssize_t(s32(processed)), iter->flags,
                                   &iter->iomap);
            if (e < 0 && !processed)
                return e;
        }
        bool stale = iter->iomap.flags & IOMAP_F_STALE;
        if (WARN_ON_ONCE(iter->status > 0))
            iter->status = -EIO;
        if (iter->status < 0)
            ret = iter->status;
        else if (!iter->len || (!processed && !stale))
            ret = 0;
        iomap_iter_reset(iter);
        if (ret <= 0)
            return ret;
    }
    ret = ops->iomap_begin(iter->inode, iter->pos, loff_t(iter->len), iter->flags, &iter->iomap, &iter->srcmap);
    if (ret < 0)
        return ret;
    if (!iomap_iter_mapping_sane(iter)) {
        // A zero-length or misplaced mapping would loop or run outside what the file system
        // mapped: the walk stops here.
        iomap_iter_reset(iter);
        return -EIO;
    }
    iter->iter_start_pos = iter->pos;
    return 1;
}

} // namespace vorel
