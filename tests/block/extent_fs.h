// A small block-mapped file system for the multi-page and direct I/O tests: files are inodes
// of the block-device instance on a registered memory disk (bh_file.h), and get_block maps
// file blocks from a table of extents (in the inode's block size), with a block whose mapping
// fails, the boundary hint at an extent's end, the deferred-completion hint, and allocation of
// new blocks from a free pointer when asked to create.  Every get_block call is recorded.
#pragma once

#include <cstring>
#include <utility>
#include <vector>

#include <vorel/buffer_head.h>
#include <vorel/file.h>
#include <vorel/pagemap.h>
#include <vorel/task_work.h>

#include "bh_file.h"
#include "block_env.h"

namespace extent_fs {

using namespace vorel;
using namespace bh_file;
using efs_disk = bh_file::disk;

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
    std::vector<std::pair<unsigned long long, unsigned>> calls; // (file block, bytes asked)
    std::vector<unsigned long long> allocated;      // file blocks allocated, in order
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

} // namespace extent_fs
