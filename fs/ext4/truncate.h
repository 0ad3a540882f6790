// The journal credits of freeing an inode's blocks.
#pragma once

#include "ext4.h"

namespace vorel {

// The inode's block count in file-system blocks, limited to 2..64, plus the credits of one
// data transaction.
inline int ext4_blocks_for_truncate(inode *inode)
{
    super_block *sb = inode->i_sb;
    u64 needed = inode->i_blocks >> (sb->s_blocksize_bits - 9);
    if (needed < 2)
        needed = 2;
    if (needed > 64)
        needed = 64;
    return int(needed) + (ext4_has_feature_extents(sb) ? 24 : 12);
}

} // namespace vorel
