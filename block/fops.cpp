// The page-cache operations of block-device inodes: every file block is the device block of
// the same number, read and written through buffer heads.
#include <vorel/blkdev.h>
#include <vorel/buffer_head.h>
#include <vorel/fs.h>
#include <vorel/migrate.h>
#include <vorel/pagemap.h>
#include <vorel/writeback.h>

namespace vorel {

int blkdev_get_block(inode *inode, u64 iblock, buffer_head *bh, int)
{
    bh->b_bdev = I_BDEV(inode);
    bh->b_blocknr = iblock;
    set_buffer_mapped(bh);
    return 0;
}

static int blkdev_read_folio(struct file *, folio *f) { return block_read_full_folio(f, blkdev_get_block); }

static int blkdev_writepages(address_space *mapping, writeback_control *wbc)
{
    blk_plug plug;
    int err = 0;
    folio *f = nullptr;
    blk_start_plug(&plug);
    while ((f = writeback_iter(mapping, wbc, f, &err)))
        err = block_write_full_folio(f, wbc, blkdev_get_block);
    blk_finish_plug(&plug);
    return err;
}

static int blkdev_write_begin(const kiocb *, address_space *mapping, loff_t pos, unsigned len, folio **foliop,
                              void **)
{
    return block_write_begin(mapping, pos, len, foliop, blkdev_get_block);
}

static int blkdev_write_end(const kiocb *, address_space *, loff_t pos, unsigned len, unsigned copied, folio *f,
                            void *)
{
    int ret = int(block_write_end(pos, len, copied, f));
    folio_unlock(f);
    folio_put(f);
    return ret;
}

const address_space_ops def_blk_aops = {
    .read_folio = blkdev_read_folio,
    .writepages = blkdev_writepages,
    .dirty_folio = block_dirty_folio,
    .write_begin = blkdev_write_begin,
    .write_end = blkdev_write_end,
    .invalidate_folio = block_invalidate_folio,
    .migrate_folio = buffer_migrate_folio_norefs,
    .is_dirty_writeback = buffer_check_dirty_writeback,
};

} // namespace vorel
