// Extent maps and bmap through iomap: the file system's mappings are read with the report flag
// and either handed to the caller's extent array (one mapping late, so that the last one can
// carry EXTENT_LAST) or turned into the sector-based block number of one file block.
#include <vorel/errno.h>
#include <vorel/fiemap.h>
#include <vorel/fs.h>
#include <vorel/iomap.h>
#include <vorel/pagemap.h>

namespace vorel {

// Stores one mapping in the extent array: 0 (go on), 1 (array full or last) or a negative error.
static int iomap_to_fiemap(fiemap_extent_info *fi, const struct iomap *m, u32 flags)
{
    switch (m->type) {
    case IOMAP_HOLE:
        return 0;
    case IOMAP_DELALLOC:
        flags |= EXTENT_DELALLOC | EXTENT_UNKNOWN;
        break;
    case IOMAP_MAPPED:
        break;
    case IOMAP_UNWRITTEN:
        flags |= EXTENT_UNWRITTEN;
        break;
    case IOMAP_INLINE:
        flags |= EXTENT_DATA_INLINE;
        break;
    }
    if (m->flags & IOMAP_F_MERGED)
        flags |= EXTENT_MERGED;
    if (m->flags & IOMAP_F_SHARED)
        flags |= EXTENT_SHARED;
    return fiemap_fill_next_extent(fi, u64(m->offset), m->addr != IOMAP_NULL_ADDR ? m->addr : 0, m->length, flags);
}

// One mapping of the walk: the previous one is reported and this one kept.
static int iomap_fiemap_iter(struct iomap_iter *iter, fiemap_extent_info *fi, struct iomap *prev)
{
    if (iter->iomap.type == IOMAP_HOLE)
        return iomap_iter_advance_full(iter);
    int ret = iomap_to_fiemap(fi, prev, 0);
    *prev = iter->iomap;
    if (ret < 0)
        return ret;
    if (ret == 1) // the array is full
        return 0;
    return iomap_iter_advance_full(iter);
}

int iomap_fiemap(struct inode *inode, fiemap_extent_info *fi, u64 start, u64 len, const iomap_ops *ops)
{
    struct iomap prev = {};
    prev.type = IOMAP_HOLE;
    int ret = fiemap_prep(inode, fi, start, &len, 0);
    if (ret)
        return ret;
    struct iomap_iter iter = {};
    iter.inode = inode;
    iter.pos = loff_t(start);
    iter.len = len;
    iter.flags = IOMAP_REPORT;
    while ((ret = iomap_iter(&iter, ops)) > 0)
        iter.status = iomap_fiemap_iter(&iter, fi, &prev);
    if (prev.type != IOMAP_HOLE) {
        int r = iomap_to_fiemap(fi, &prev, EXTENT_LAST);
        return r < 0 ? r : 0;
    }
    // No mapping at all (for example an absent attribute fork) is an empty map.
    if (ret < 0 && ret != -ENOENT)
        return ret;
    return 0;
}

sector_t iomap_bmap(address_space *mapping, sector_t bno, const iomap_ops *ops)
{
    struct inode *inode = mapping->host;
    unsigned blkshift = inode->i_blkbits - 9;
    struct iomap_iter iter = {};
    iter.inode = inode;
    iter.pos = loff_t(u64(bno) << inode->i_blkbits);
    iter.len = u64(1) << inode->i_blkbits;
    iter.flags = IOMAP_REPORT;
    if (filemap_write_and_wait(mapping))
        return 0;
    sector_t result = 0;
    int ret;
    // The status stays 0: the walk ends after the first mapping.
    while ((ret = iomap_iter(&iter, ops)) > 0)
        if (iter.iomap.type == IOMAP_MAPPED)
            result = sector_t(iomap_sector(&iter.iomap, iter.pos) >> blkshift);
    if (ret)
        return 0;
    return result;
}

} // namespace vorel
