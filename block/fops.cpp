// The page-cache operations of block-device inodes: a folio of the device's cache is read with
// one bio covering the part of it inside the device; what lies past the device's end reads as
// zeros.
#include <vorel/bio.h>
#include <vorel/blkdev.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/string.h>

namespace vorel {

static int blkdev_read_folio(struct file *, folio *f)
{
    inode *host = folio_file_mapping(f)->host;
    block_device *bdev = I_BDEV(host);
    size_t size = folio_bytes(f);
    loff_t pos = folio_pos(f), isize = i_size_read(host);
    size_t len = pos >= isize ? 0 : (u64(isize - pos) < size ? size_t(isize - pos) : size);
    len &= ~size_t(511);
    char *mem = static_cast<char *>(page_address(&f->p));
    if (len < size)
        memset(mem + len, 0, size - len);
    int err = 0;
    if (len) {
        bio *b = bio_alloc(bdev, 1, REQ_OP_READ, GFP_NOIO);
        if (!b) {
            err = -ENOMEM;
        } else {
            b->iter.sector = u64(pos) >> 9;
            bio_add_folio_nofail(b, f, len, 0);
            err = submit_bio_wait(b);
            bio_put(b);
        }
    }
    folio_end_read(f, err == 0);
    return err;
}

const address_space_ops def_blk_aops = {
    .read_folio = blkdev_read_folio,
};

} // namespace vorel
