// Fixtures of the buffer-head, multi-page and direct I/O tests: a registered memory disk
// opened for reading and writing with its block size set, block-mapped files as inodes of the
// block-device instance lent the disk for their write-back device, and folio and byte helpers.
#pragma once

#include <cstring>
#include <vector>

#include <vorel/buffer_head.h>
#include <vorel/file.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/task_work.h>

#include "block_env.h"

namespace bh_file {

using namespace vorel;

inline int holder;

// A registered memory disk opened exclusively, with its block size set.
struct disk {
    memdisk::memdisk *md;
    struct file *f;
    block_device *bdev;
    disk(u64 sectors, int blocksize, unsigned lbs = 512, const char *name = "bhd0")
    {
        // The buffer-head cache, made by the memory start-up as on the product.
        if (!max_buffer_heads)
            buffer_init();
        memdisk::disk_config c;
        c.name = name;
        c.nr_sectors = sectors;
        c.logical_block_size = lbs;
        md = memdisk::create_disk(c);
        f = bdev_file_open_by_dev(disk_devt(md->gd), BLK_OPEN_READ | BLK_OPEN_WRITE, &holder, nullptr);
        EXPECT_FALSE(IS_ERR(f));
        bdev = file_bdev(f);
        EXPECT_EQ(set_blocksize(f, blocksize), 0);
        invalidate_bh_lrus();
        md->seen.clear();
    }
    ~disk()
    {
        invalidate_bh_lrus();
        bdev_fput(f);
        task_work_run();
        flush_delayed_fput();
        memdisk::destroy_disk(md);
    }
    size_t writes() const
    {
        size_t n = 0;
        for (auto &s : md->seen)
            n += op_is_write(s.opf) && s.size;
        return n;
    }
};

inline void fill(memdisk::memdisk *md, u64 offset, size_t len, unsigned char byte)
{
    std::vector<unsigned char> b(len, byte);
    memdisk::write_bytes(md, offset, b.data(), len);
}

inline bool all_bytes(const void *p, size_t len, unsigned char byte)
{
    auto *c = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < len; i++)
        if (c[i] != byte)
            return false;
    return true;
}

inline char *fdata(folio *f) { return static_cast<char *>(page_address(&f->p)); }

// The file's inode is an inode of the block-device instance lent the disk for its write-back
// device (taken back before the inode goes).
inline inode *make_file(const address_space_ops *aops, unsigned bits, loff_t size, gendisk *disk)
{
    inode *i = new_inode(blockdev_superblock);
    I_BDEV(i)->bd_disk = disk;
    i->i_mode = S_IFREG | 0644;
    i->i_blkbits = u8(bits);
    i_size_write(i, size);
    i->i_data.aops = aops;
    return i;
}

inline void drop_file(inode *i)
{
    truncate_inode_pages(&i->i_data, 0);
    I_BDEV(i)->bd_disk = nullptr;
    iput(i);
}

inline folio *grab(address_space *m, pgoff_t index)
{
    folio *f = __filemap_get_folio(m, index, PCF_LOCK | PCF_CREATE, GFP_KERNEL);
    EXPECT_FALSE(IS_ERR(f));
    return f;
}

inline void release(folio *f)
{
    folio_unlock(f);
    folio_put(f);
}

} // namespace bh_file
