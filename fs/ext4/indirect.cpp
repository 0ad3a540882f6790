// The classic block map of inodes without extents: twelve direct slots, then single, double and
// triple indirect blocks of 32-bit block numbers.  The path of a logical block through them, the
// read of a branch with the check of every block it names, the lookup with its hole lengths and
// the boundary of a run, and the journal credits of a change.
#include "ext4.h"

#include <vorel/blkdev.h>
#include <vorel/printk.h>

namespace vorel {

constexpr unsigned EXT4_NDIR_BLOCKS = 12;
constexpr unsigned EXT4_IND_BLOCK = 12;
constexpr unsigned EXT4_DIND_BLOCK = 13;
constexpr unsigned EXT4_TIND_BLOCK = 14;

struct ext4_indirect_link {
    le32 *p;
    le32 key;
    buffer_head *bh;
};

static void add_chain(ext4_indirect_link *p, buffer_head *bh, le32 *v)
{
    p->key = *(p->p = v);
    p->bh = bh;
}

int ext4_block_to_path(inode *inode, u32 i_block, unsigned offsets[4], int *boundary)
{
    int ptrs_bits = EXT4_SB(inode->i_sb)->s_addr_per_block_bits;
    u64 ptrs = u64(1) << ptrs_bits;
    u64 b = i_block;
    int n = 0, final = 0;

    if (b < EXT4_NDIR_BLOCKS) {
        offsets[n++] = unsigned(b);
        final = int(EXT4_NDIR_BLOCKS);
    } else if ((b -= EXT4_NDIR_BLOCKS) < ptrs) {
        offsets[n++] = EXT4_IND_BLOCK;
        offsets[n++] = unsigned(b);
        final = int(ptrs);
    } else if ((b -= ptrs) < (ptrs << ptrs_bits)) {
        offsets[n++] = EXT4_DIND_BLOCK;
        offsets[n++] = unsigned(b >> ptrs_bits);
        offsets[n++] = unsigned(b & (ptrs - 1));
        final = int(ptrs);
    } else if (((b -= (ptrs << ptrs_bits)) >> (ptrs_bits * 2)) < ptrs) {
        offsets[n++] = EXT4_TIND_BLOCK;
        offsets[n++] = unsigned(b >> (ptrs_bits * 2));
        offsets[n++] = unsigned((b >> ptrs_bits) & (ptrs - 1));
        offsets[n++] = unsigned(b & (ptrs - 1));
        final = int(ptrs);
    } else {
        ext4_warning(inode->i_sb, "block %lu > max in inode %llu", (unsigned long)i_block,
                     (unsigned long long)inode->i_ino);
    }
    if (boundary)
        *boundary = final - 1 - int(i_block < EXT4_NDIR_BLOCKS ? i_block : (b & (ptrs - 1)));
    return n;
}

// Walks the chain of the path down from the inode, reading (and checking) each indirect block
// the first time; null when every level is present, else the level with a zero key or the one
// that failed (*err set).
static ext4_indirect_link *ext4_get_branch(inode *inode, int depth, const unsigned *offsets,
                                           ext4_indirect_link chain[4], int *err)
{
    super_block *sb = inode->i_sb;
    ext4_indirect_link *p = chain;
    *err = 0;
    add_chain(chain, nullptr, EXT4_I(inode)->i_data + *offsets);
    if (!p->key)
        goto no_block;
    while (--depth) {
        u64 key = le32_to_cpu(p->key);
        if (key > ext4_blocks_count(sb)) {
            *err = -EFSCORRUPTED;
            goto failure;
        }
        buffer_head *bh = bdev_getblk(sb->s_bdev, key, unsigned(sb->s_blocksize), GFP_NOFS | __GFP_MOVABLE);
        if (!bh) {
            *err = -ENOMEM;
            goto failure;
        }
        if (!bh_uptodate_or_lock(bh)) {
            if (__bh_read(bh, 0, true) < 0) {
                put_bh(bh);
                *err = -EIO;
                goto failure;
            }
            if (ext4_check_blockref(__func__, __LINE__, inode, reinterpret_cast<le32 *>(bh->b_data),
                                    unsigned(sb->s_blocksize / sizeof(le32)))) {
                put_bh(bh);
                *err = -EFSCORRUPTED;
                goto failure;
            }
        }
        add_chain(++p, bh, reinterpret_cast<le32 *>(bh->b_data) + *++offsets);
        if (!p->key)
            goto no_block;
    }
    return nullptr;
failure:
    return p;
no_block:
    return p;
}

int ext4_ind_map_blocks(ext4_handle *, inode *inode, ext4_map_record *map, int flags)
{
    unsigned offsets[4];
    ext4_indirect_link chain[4] = {};
    ext4_indirect_link *partial;
    int blocks_to_boundary = 0;
    int err = -EIO, count = 0;
    u64 first_block = 0;

    if (EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL) {
        printk(KERN_EMERG "Assertion failure in %s() at %s:%d: '%s'\n", __func__, __FILE__, __LINE__,
               "!(ext4_test_inode_flag(inode, EXT4_INODE_EXTENTS))");
        BUG();
    }
    int depth = ext4_block_to_path(inode, map->m_lblk, offsets, &blocks_to_boundary);
    if (depth == 0)
        goto out;
    partial = ext4_get_branch(inode, depth, offsets, chain, &err);
    if (!partial) {
        first_block = le32_to_cpu(chain[depth - 1].key);
        count++;
        // A run of consecutive blocks in the same last-level block.
        while (count < int(map->m_len) && count <= blocks_to_boundary) {
            u64 blk = le32_to_cpu(*(chain[depth - 1].p + count));
            if (blk == first_block + count)
                count++;
            else
                break;
        }
        goto got_it;
    }
    if (!(flags & EXT4_GET_BLOCKS_CREATE) || err == -EIO) {
        if (err)
            goto cleanup;
        // The hole runs to the end of the subtree that is missing.
        unsigned ptrs = unsigned(EXT4_SB(inode->i_sb)->s_addr_per_block_bits);
        u64 hole = 0;
        for (int i = int(partial - chain) + 1; i < depth; i++)
            hole = hole * (u64(1) << ptrs) + ((u64(1) << ptrs) - offsets[i] - 1);
        hole++;
        map->m_pblk = 0;
        if (hole < map->m_len)
            map->m_len = u32(hole);
        err = 0;
        goto cleanup;
    }
    // Blocks are never allocated on a read-only volume.
    err = -EROFS;
    goto cleanup;

got_it:
    map->m_flags |= EXT4_MAP_MAPPED;
    map->m_pblk = first_block;
    map->m_len = u32(count);
    if (count > blocks_to_boundary)
        map->m_flags |= EXT4_MAP_BOUNDARY;
    err = count;
    partial = chain + depth - 1;
cleanup:
    while (partial > chain) {
        brelse(partial->bh);
        partial--;
    }
out:
    return err;
}

int ext4_ind_trans_blocks(inode *inode, int nrblocks)
{
    int per = int(EXT4_SB(inode->i_sb)->s_addr_per_block_bits);
    return ((nrblocks + (1 << per) - 1) >> per) + 4;
}

} // namespace vorel
