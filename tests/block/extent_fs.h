// A small block-mapped file system for the multi-page and direct I/O tests: files are inodes
// of the block-device instance on a registered memory disk, and get_block maps file blocks
// from a table of extents (in the inode's block size), with a block whose mapping fails, the
// boundary hint at an extent's end, the deferred-completion hint, and allocation of new blocks
// from a free pointer when asked to create.  Every get_block call is recorded.
#pragma once

#include <cstring>
#include <utility>
#include <vector>

#include <vorel/buffer_head.h>
#include <vorel/file.h>
#include <vorel/pagemap.h>
#include <vorel/task_work.h>

#include "block_env.h"

namespace extent_fs {

using namespace vorel;

inline int holder;

// A registered memory disk opened for reading and writing, with its block size set.
struct efs_disk {
    memdisk::memdisk *md;
    struct file *f;
    block_device *bdev;
    efs_disk(u64 sectors, int blocksize, unsigned lbs = 512, const char *name = "efs0")
    {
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
    ~efs_disk()
    {
        invalidate_bh_lrus();
        bdev_fput(f);
        task_work_run();
        flush_delayed_fput();
        memdisk::destroy_disk(md);
    }
};

struct extent {
    u64 file;  // first file block
    u64 len;   // blocks
    u64 disk;  // first device block (in the file's block size)
    bool boundary = false;
};

struct efs_state {
    block_device *bdev = nullptr;
    std::vector<extent> map;
    long error_block = -1;
    int err = -EIO;
    u64 next_free = 1000;            // the next block an allocation takes
    bool defer = false;              // mappings ask for deferred completion
    std::vector<std::pair<u64, u32>> calls; // (file block, bytes asked)
    std::vector<u64> allocated;      // file blocks allocated, in order
    inode *lock_probe = nullptr;     // whose inode lock each call records as held or not
    std::vector<bool> locked;
};
inline efs_state efs;

inline int efs_get_block(inode *inode, u64 iblock, buffer_head *bh, int create)
{
    unsigned bits = inode->i_blkbits;
    efs.calls.push_back({iblock, bh->b_size});
    if (efs.lock_probe)
        efs.locked.push_back(rwsem_is_locked(&efs.lock_probe->i_rwsem));
    if (long(iblock) == efs.error_block)
        return efs.err;
    u64 want = bh->b_size >> bits;
    if (!want)
        want = 1;
    for (auto &e : efs.map) {
        if (iblock < e.file || iblock >= e.file + e.len)
            continue;
        u64 left = e.file + e.len - iblock;
        u64 n = want < left ? want : left;
        bh->b_bdev = efs.bdev;
        bh->b_blocknr = e.disk + (iblock - e.file);
        bh->b_size = u32(n << bits);
        set_buffer_mapped(bh);
        if (e.boundary && n == left)
            set_buffer_boundary(bh);
        if (efs.defer)
            set_buffer_defer_completion(bh);
        return 0;
    }
    if (!create)
        return 0; // a hole
    efs.map.push_back({iblock, 1, efs.next_free++});
    efs.allocated.push_back(iblock);
    bh->b_bdev = efs.bdev;
    bh->b_blocknr = efs.map.back().disk;
    bh->b_size = 1u << bits;
    set_buffer_mapped(bh);
    set_buffer_new(bh);
    if (efs.defer)
        set_buffer_defer_completion(bh);
    return 0;
}

// A file of the given block size and length: an inode of the block-device instance lent the
// disk for its write-back device (taken back before the inode goes).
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

inline char *fdata(folio *f) { return static_cast<char *>(page_address(&f->p)); }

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

} // namespace extent_fs
