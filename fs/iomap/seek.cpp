// SEEK_HOLE and SEEK_DATA through iomap: holes and data come from the file system's mappings,
// and inside unwritten extents from the page cache (cached data there is data).
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/iomap.h>
#include <vorel/pagemap.h>

namespace vorel {

static int iomap_seek_hole_iter(struct iomap_iter *iter, loff_t *hole_pos)
{
    loff_t length = loff_t(iomap_length(iter));
    switch (iter->iomap.type) {
    case IOMAP_UNWRITTEN:
        *hole_pos = mapping_seek_hole_data(iter->inode->i_mapping, iter->pos, iter->pos + length, SEEK_HOLE);
        if (*hole_pos == iter->pos + length)
            return iomap_iter_advance(iter, u64(length));
        return 0;
    case IOMAP_HOLE:
        *hole_pos = iter->pos;
        return 0;
    default:
        return iomap_iter_advance(iter, u64(length));
    }
}

// Walks [pos, size) with the step until it stops: the answer the step left when length
// remained, else the size when the end of file counts as a hole and -ENXIO when it does not;
// -ENXIO outside the file.
static loff_t iomap_seek_walk(struct inode *inode, loff_t pos, const iomap_ops *ops,
                              int (*step)(struct iomap_iter *, loff_t *), bool end_is_hole)
{
    loff_t size = i_size_read(inode);
    if (pos < 0 || pos >= size)
        return -ENXIO;
    struct iomap_iter iter = {};
    iter.inode = inode;
    iter.pos = pos;
    iter.len = u64(size - pos);
    iter.flags = IOMAP_REPORT;
    loff_t answer = 0;
    int ret;
    while ((ret = iomap_iter(&iter, ops)) > 0)
        iter.status = step(&iter, &answer);
    if (ret < 0)
        return ret;
    if (iter.len)
        return answer;
    return end_is_hole ? size : -ENXIO;
}

loff_t iomap_seek_hole(struct inode *inode, loff_t pos, const iomap_ops *ops)
{
    return iomap_seek_walk(inode, pos, ops, iomap_seek_hole_iter, true);
}

static int iomap_seek_data_iter(struct iomap_iter *iter, loff_t *data_pos)
{
    loff_t length = loff_t(iomap_length(iter));
    switch (iter->iomap.type) {
    case IOMAP_HOLE:
        return iomap_iter_advance(iter, u64(length));
    case IOMAP_UNWRITTEN:
        *data_pos = mapping_seek_hole_data(iter->inode->i_mapping, iter->pos, iter->pos + length, SEEK_DATA);
        if (*data_pos < 0)
            return iomap_iter_advance(iter, u64(length));
        return 0;
    default:
        *data_pos = iter->pos;
        return 0;
    }
}

loff_t iomap_seek_data(struct inode *inode, loff_t pos, const iomap_ops *ops)
{
    return iomap_seek_walk(inode, pos, ops, iomap_seek_data_iter, false);
}

} // namespace vorel
