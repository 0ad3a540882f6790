// Conversion of a mounted inode between the classic block map and the extent tree: the block
// map is walked in logical order into the extent tree of a temporary inode whose tree then
// replaces the map; and a small extent inode (one extent in the first twelve blocks) goes back
// to direct block slots.
#include "ext4.h"

#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/fs.h>
#include <vorel/jbd2.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/stat.h>
#include <vorel/string.h>
#include <vorel/user_namespace.h>

namespace vorel {

namespace {

constexpr unsigned EXT4_NDIR_BLOCKS = 12;
constexpr unsigned EXT4_IND_BLOCK = 12;
constexpr unsigned EXT4_DIND_BLOCK = 13;
constexpr unsigned EXT4_TIND_BLOCK = 14;

// The run of logically and physically contiguous blocks being gathered (first_pblock 0: none).
struct migrate_range {
    u32 first_block, last_block, curr_block;
    u64 first_pblock, last_pblock;
};

// Credits for the handle: 0, 1 after a restart with that many, or an error.
int ext4_journal_ensure_credits(ext4_handle *handle, int credits, int revoke)
{
    int ret = __ext4_journal_ensure_credits(handle, credits, credits, revoke);
    if (ret <= 0)
        return ret;
    ret = jbd2__journal_restart(handle, credits, revoke, GFP_NOFS);
    return ret ? ret : 1;
}

int revoke_one_cluster(inode *inode) { return int(EXT4_SB(inode->i_sb)->s_cluster_ratio); }

// Inserts the gathered run as one extent of the temporary inode.
int finish_range(ext4_handle *handle, inode *inode, migrate_range *lb)
{
    if (!lb->first_pblock)
        return 0;
    ext4_extent newext = {};
    newext.ee_block = cpu_to_le32(lb->first_block);
    newext.ee_len = cpu_to_le16(u16(lb->last_block - lb->first_block + 1));
    ext4_ext_store_pblock(&newext, lb->first_pblock);
    int retval;
    down_write(&EXT4_I(inode)->i_data_sem);
    for (;;) {
        ext4_ext_path *path = ext4_find_extent(inode, lb->first_block, nullptr, 0);
        if (IS_ERR(path)) {
            retval = int(PTR_ERR(path));
            break;
        }
        int needed = ext4_ext_calc_credits_for_single_extent(inode, lb->last_block - lb->first_block + 1, path);
        retval = ext4_datasem_ensure_credits(handle, inode, needed, needed, 0);
        if (retval == -EAGAIN) {
            // The handle was restarted: look the place up again.
            ext4_free_ext_path(path);
            continue;
        }
        if (retval < 0) {
            ext4_free_ext_path(path);
            break;
        }
        path = ext4_ext_insert_extent(handle, inode, path, &newext, 0);
        if (IS_ERR(path))
            retval = int(PTR_ERR(path));
        else
            ext4_free_ext_path(path);
        break;
    }
    up_write(&EXT4_I(inode)->i_data_sem);
    lb->first_pblock = 0;
    return retval;
}

int update_extent_range(ext4_handle *handle, inode *inode, u64 pblock, migrate_range *lb)
{
    if (lb->first_pblock && lb->last_pblock + 1 == pblock && lb->last_block + 1 == lb->curr_block) {
        lb->last_pblock = pblock;
        lb->last_block = lb->curr_block;
        lb->curr_block++;
        return 0;
    }
    int retval = finish_range(handle, inode, lb);
    lb->first_pblock = lb->last_pblock = pblock;
    lb->first_block = lb->last_block = lb->curr_block;
    lb->curr_block++;
    return retval;
}

u32 addr_per_block(inode *inode) { return u32(inode->i_sb->s_blocksize / sizeof(le32)); }

// Walks the map block at pblock, level 1 naming data blocks, 2 and 3 naming map blocks of
// the level below; a missing entry advances the current block by what it would have mapped.
int update_tree_extent_range(ext4_handle *handle, inode *inode, u64 pblock, int level, migrate_range *lb)
{
    buffer_head *bh = ext4_sb_bread(inode->i_sb, pblock, 0);
    if (IS_ERR(bh))
        return int(PTR_ERR(bh));
    const le32 *slots = reinterpret_cast<const le32 *>(bh->b_data);
    u32 max_entries = addr_per_block(inode);
    u32 span = 1;
    for (int l = 1; l < level; l++)
        span *= max_entries;
    int retval = 0;
    for (u32 i = 0; i < max_entries; i++) {
        if (!slots[i]) {
            lb->curr_block += span;
            continue;
        }
        if (level == 1)
            retval = update_extent_range(handle, inode, le32_to_cpu(slots[i]), lb);
        else
            retval = update_tree_extent_range(handle, inode, le32_to_cpu(slots[i]), level - 1, lb);
        if (retval)
            break;
    }
    brelse(bh);
    return retval;
}

// Frees one map block of the old block map.
int free_map_block(ext4_handle *handle, inode *inode, u32 block)
{
    int retval = ext4_journal_ensure_credits(handle, 12, revoke_one_cluster(inode));
    if (retval < 0)
        return retval;
    ext4_free_blocks(handle, inode, nullptr, block, 1, int(EXT4_FREE_BLOCKS_METADATA | EXT4_FREE_BLOCKS_FORGET));
    return 0;
}

// Frees the map block i_data and the map blocks below it (level 2: data below those, level 3:
// one more level of map blocks).
int free_tree_blocks(ext4_handle *handle, inode *inode, le32 i_data, int level)
{
    buffer_head *bh = ext4_sb_bread(inode->i_sb, le32_to_cpu(i_data), 0);
    if (IS_ERR(bh))
        return int(PTR_ERR(bh));
    const le32 *slots = reinterpret_cast<const le32 *>(bh->b_data);
    int retval = 0;
    for (u32 i = 0; i < addr_per_block(inode) && !retval; i++) {
        if (!slots[i])
            continue;
        if (level == 2)
            retval = free_map_block(handle, inode, le32_to_cpu(slots[i]));
        else
            retval = free_tree_blocks(handle, inode, slots[i], level - 1);
    }
    brelse(bh);
    if (retval)
        return retval;
    return free_map_block(handle, inode, le32_to_cpu(i_data));
}

// Frees the map blocks of the indirect slots (12, 13, 14) of an old block map.
int free_ind_block(ext4_handle *handle, inode *inode, const le32 *i_data)
{
    int retval;
    if (i_data[0]) {
        retval = free_map_block(handle, inode, le32_to_cpu(i_data[0]));
        if (retval)
            return retval;
    }
    if (i_data[1]) {
        retval = free_tree_blocks(handle, inode, i_data[1], 2);
        if (retval)
            return retval;
    }
    if (i_data[2]) {
        retval = free_tree_blocks(handle, inode, i_data[2], 3);
        if (retval)
            return retval;
    }
    return 0;
}

// Puts the temporary inode's tree in place of the block map, unless a block was allocated to
// the inode meanwhile (its migrating state cleared), then frees the old map blocks.
int ext4_ext_swap_inode_data(ext4_handle *handle, struct inode *inode, struct inode *tmp_inode)
{
    ext4_inode_info *ei = EXT4_I(inode), *tmp_ei = EXT4_I(tmp_inode);
    int retval = ext4_journal_ensure_credits(handle, 1, 0);
    if (retval < 0)
        return retval;
    le32 old_ind[3] = {ei->i_data[EXT4_IND_BLOCK], ei->i_data[EXT4_DIND_BLOCK], ei->i_data[EXT4_TIND_BLOCK]};
    down_write(&ei->i_data_sem);
    if (!test_and_clear_bit(EXT4_STATE_EXT_MIGRATE, &ei->i_state_flags)) {
        up_write(&ei->i_data_sem);
        return -EAGAIN;
    }
    ei->i_flags |= EXT4_EXTENTS_FL;
    memcpy(ei->i_data, tmp_ei->i_data, sizeof ei->i_data);
    inode_add_bytes(inode, loff_t(tmp_inode->i_blocks) << 9);
    up_write(&ei->i_data_sem);
    retval = free_ind_block(handle, inode, old_ind);
    if (retval)
        return retval;
    return ext4_mark_inode_dirty(handle, inode);
}

// Frees the tree blocks below an index entry of the temporary inode (not the data blocks,
// which the original inode still owns).
int free_ext_idx(ext4_handle *handle, inode *inode, ext4_extent_idx *ix)
{
    u64 block = ext4_idx_pblock(ix);
    buffer_head *bh = ext4_sb_bread(inode->i_sb, block, 0);
    if (IS_ERR(bh))
        return int(PTR_ERR(bh));
    ext4_extent_header *eh = ext_block_hdr(bh);
    int retval = 0;
    if (le16_to_cpu(eh->eh_depth) != 0) {
        ext4_extent_idx *p = EXT_FIRST_INDEX(eh);
        for (unsigned i = 0; i < le16_to_cpu(eh->eh_entries); i++, p++) {
            retval = free_ext_idx(handle, inode, p);
            if (retval)
                break;
        }
    }
    brelse(bh);
    if (retval)
        return retval;
    return free_map_block(handle, inode, u32(block));
}

int free_ext_block(ext4_handle *handle, inode *inode)
{
    ext4_extent_header *eh = ext_inode_hdr(inode);
    if (le16_to_cpu(eh->eh_depth) == 0)
        return 0;
    ext4_extent_idx *ix = EXT_FIRST_INDEX(eh);
    for (unsigned i = 0; i < le16_to_cpu(eh->eh_entries); i++, ix++) {
        int retval = free_ext_idx(handle, inode, ix);
        if (retval)
            return retval;
    }
    return 0;
}

} // namespace

int ext4_ext_migrate(inode *inode)
{
    super_block *sb = inode->i_sb;
    ext4_inode_info *ei = EXT4_I(inode);
    if (!ext4_has_feature_extents(sb) || (ei->i_flags & EXT4_EXTENTS_FL) || ext4_has_inline_data(inode))
        return -EINVAL;
    // A fast symbolic link keeps its target in the block area: nothing to convert.
    if (S_ISLNK(inode->i_mode) && inode->i_blocks == 0)
        return 0;

    ext4_handle *handle = ext4_journal_start(inode, EXT4_HT_MIGRATE, 3);
    if (IS_ERR(handle))
        return int(PTR_ERR(handle));
    ext4_fc_mark_ineligible(sb, EXT4_FC_REASON_MIGRATE, handle);
    u32 goal = u32((inode->i_ino - 1) / EXT4_INODES_PER_GROUP(sb)) * EXT4_INODES_PER_GROUP(sb) + 1;
    u32 owner[2] = {from_kuid(&init_user_ns, inode->i_uid), from_kgid(&init_user_ns, inode->i_gid)};
    struct inode *tmp_inode = __ext4_new_inode(&nop_mnt_idmap, handle, d_inode(sb->s_root), S_IFREG, nullptr, goal,
                                        owner, 0, EXT4_HT_MIGRATE, __LINE__, 0);
    if (IS_ERR(tmp_inode)) {
        int retval = int(PTR_ERR(tmp_inode));
        ext4_journal_stop(handle);
        return retval;
    }
    ext4_inode_info *tmp_ei = EXT4_I(tmp_inode);
    // The tree's blocks carry checksums seeded by the inode that keeps them.
    u32 tmp_csum_seed = tmp_ei->i_csum_seed;
    tmp_ei->i_csum_seed = ei->i_csum_seed;
    i_size_write(tmp_inode, i_size_read(inode));
    clear_nlink(tmp_inode);
    tmp_ei->i_flags |= EXT4_EXTENTS_FL;
    ext4_ext_tree_init(handle, tmp_inode);
    ext4_journal_stop(handle);

    // Any allocation for the inode from here on clears the state and abandons the conversion.
    down_read(&ei->i_data_sem);
    set_bit(EXT4_STATE_EXT_MIGRATE, &ei->i_state_flags);
    up_read(&ei->i_data_sem);

    int retval;
    handle = ext4_journal_start(inode, EXT4_HT_MIGRATE, 1);
    if (IS_ERR(handle)) {
        retval = int(PTR_ERR(handle));
        goto out_tmp_inode;
    }
    {
        migrate_range lb = {};
        u32 max_entries = addr_per_block(inode);
        const le32 *i_data = ei->i_data;
        retval = 0;
        for (unsigned i = 0; i < EXT4_NDIR_BLOCKS && !retval; i++) {
            if (i_data[i])
                retval = update_extent_range(handle, tmp_inode, le32_to_cpu(i_data[i]), &lb);
            else
                lb.curr_block++;
        }
        if (!retval) {
            if (i_data[EXT4_IND_BLOCK])
                retval = update_tree_extent_range(handle, tmp_inode, le32_to_cpu(i_data[EXT4_IND_BLOCK]), 1, &lb);
            else
                lb.curr_block += max_entries;
        }
        if (!retval) {
            if (i_data[EXT4_DIND_BLOCK])
                retval = update_tree_extent_range(handle, tmp_inode, le32_to_cpu(i_data[EXT4_DIND_BLOCK]), 2, &lb);
            else
                lb.curr_block += max_entries * max_entries;
        }
        if (!retval && i_data[EXT4_TIND_BLOCK])
            retval = update_tree_extent_range(handle, tmp_inode, le32_to_cpu(i_data[EXT4_TIND_BLOCK]), 3, &lb);
        // The last run, even after an error: its extent is freed with the rest below.
        int err = finish_range(handle, tmp_inode, &lb);
        if (!retval)
            retval = err;
        if (!retval)
            retval = ext4_ext_swap_inode_data(handle, inode, tmp_inode);
        if (retval)
            free_ext_block(handle, tmp_inode);
        int ret = ext4_journal_ensure_credits(handle, 1, 0);
        // The temporary inode leaves with nothing: its data blocks belong to the inode now.
        i_size_write(tmp_inode, 0);
        tmp_inode->i_blocks = 0;
        tmp_ei->i_csum_seed = tmp_csum_seed;
        ext4_ext_tree_init(handle, tmp_inode);
        ext4_journal_stop(handle);
        if (!retval && ret < 0)
            retval = ret;
    }
out_tmp_inode:
    // A conversion that did not happen leaves the inode as it was.
    clear_bit(EXT4_STATE_EXT_MIGRATE, &ei->i_state_flags);
    unlock_new_inode(tmp_inode);
    iput(tmp_inode);
    return retval;
}

int ext4_ind_migrate(inode *inode)
{
    super_block *sb = inode->i_sb;
    ext4_inode_info *ei = EXT4_I(inode);
    if (!ext4_has_feature_extents(sb) || !(ei->i_flags & EXT4_EXTENTS_FL))
        return -EINVAL;
    if (ext4_has_feature_bigalloc(sb))
        return -EOPNOTSUPP;
    if (test_opt(sb, EXT4_MOUNT_DELALLOC))
        ext4_alloc_da_blocks(inode);

    ext4_handle *handle = ext4_journal_start(inode, EXT4_HT_MIGRATE, 1);
    if (IS_ERR(handle))
        return int(PTR_ERR(handle));
    ext4_fc_mark_ineligible(inode->i_sb, EXT4_FC_REASON_MIGRATE, handle);
    down_write(&ei->i_data_sem);
    int ret = ext4_ext_check_inode(inode);
    if (!ret) {
        ext4_extent_header *eh = ext_inode_hdr(inode);
        ext4_extent *ex = EXT_FIRST_EXTENT(eh);
        u32 start = 0, end = 0;
        u64 blk = 0;
        if (ext4_blocks_count(sb) > 0xFFFFFFFFull || le16_to_cpu(eh->eh_depth) != 0 || le16_to_cpu(eh->eh_entries) > 1) {
            ret = -EOPNOTSUPP;
        } else if (le16_to_cpu(eh->eh_entries) != 0) {
            // The stored length of an unwritten extent carries its marker: always too long.
            start = le32_to_cpu(ex->ee_block);
            u32 stored = le16_to_cpu(ex->ee_len);
            blk = ext4_ext_pblock(ex);
            if (u64(start) + stored - 1 >= EXT4_NDIR_BLOCKS)
                ret = -EOPNOTSUPP;
            else
                end = start + stored;
        }
        if (!ret) {
            ei->i_flags &= ~EXT4_EXTENTS_FL;
            memset(ei->i_data, 0, sizeof ei->i_data);
            for (u32 i = start; i < end; i++)
                ei->i_data[i] = cpu_to_le32(u32(blk + i - start));
            ext4_mark_inode_dirty(handle, inode);
        }
    }
    up_write(&ei->i_data_sem);
    ext4_journal_stop(handle);
    return ret;
}

} // namespace vorel
