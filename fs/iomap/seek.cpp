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

loff_t iomap_seek_hole(struct inode *inode, loff_t pos, const iomap_ops *ops)
{
    loff_t size = i_size_read(inode);
    if (pos < 0 || pos >= size)
        return -ENXIO;
    struct iomap_iter iter = {};
    iter.inode = inode;
    iter.pos = pos;
    iter.len = u64(size - pos);
    iter.flags = IOMAP_REPORT;
    loff_t hole = 0;
    int ret;
    while ((ret = iomap_iter(&iter, ops)) > 0)
        iter.status = iomap_seek_hole_iter(&iter, &hole);
    if (ret < 0)
        return ret;
    if (iter.len)
        return hole;
    // The end of file counts as a hole.
    return size;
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
    loff_t size = i_size_read(inode);
    if (pos < 0 || pos >= size)
        return -ENXIO;
    struct iomap_iter iter = {};
    iter.inode = inode;
    iter.pos = pos;
    iter.len = u64(size - pos);
    iter.flags = IOMAP_REPORT;
    loff_t data = 0;
    int ret;
    while ((ret = iomap_iter(&iter, ops)) > 0)
        iter.status = iomap_seek_data_iter(&iter, &data);
    if (ret < 0)
        return ret;
    if (iter.len)
        return data;
    // No data before the end of file.
    return -ENXIO;
}

} // namespace vorel
