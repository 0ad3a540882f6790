// The classic block map of inodes without extents: twelve direct slots, then single, double and
// triple indirect blocks of 32-bit block numbers.  The path of a logical block through them, the
// read of a branch with the check of every block it names, the lookup with its hole lengths and
// the boundary of a run, the journal credits of a change, and truncation and hole punching.
#include "ext4.h"
#include "truncate.h"

#include <vorel/blkdev.h>
#include <vorel/printk.h>
#include <vorel/string.h>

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

// ---- Allocating a branch -----------------------------------------------------------------------

// The nearest block before the slot in its block or area, else the indirect block itself, else
// the inode's group.
static u64 ext4_find_near(inode *inode, ext4_indirect_link *ind)
{
    ext4_inode_info *ei = EXT4_I(inode);
    le32 *start = ind->bh ? reinterpret_cast<le32 *>(ind->bh->b_data) : ei->i_data;
    for (le32 *p = ind->p - 1; p >= start; p--)
        if (*p)
            return le32_to_cpu(*p);
    if (ind->bh)
        return ind->bh->b_blocknr;
    return u64(ei->i_block_group) * EXT4_SB(inode->i_sb)->s_blocks_per_group +
           le32_to_cpu(EXT4_SB(inode->i_sb)->s_es->s_first_data_block);
}

static u64 ext4_find_goal(inode *inode, u32, ext4_indirect_link *partial)
{
    // Block-mapped files address 32-bit blocks only.
    return ext4_find_near(inode, partial) & 0xFFFFFFFFull;
}

// The data blocks to allocate: up to the end of the last-level block when indirect blocks are
// new, else while the following slots are holes.
static int ext4_blks_to_allocate(ext4_indirect_link *branch, int k, unsigned blks, int blocks_to_boundary)
{
    if (k > 0)
        return int(min(blks, unsigned(blocks_to_boundary + 1)));
    int count = 1;
    while (unsigned(count) < blks && count <= blocks_to_boundary && le32_to_cpu(*(branch[0].p + count)) == 0)
        count++;
    return count;
}

// Fills a new indirect block: zeroed, then count consecutive block numbers from first at the
// slot; the chain element gets its buffer and slot.
static int ext4_fill_new_branch_block(ext4_handle *handle, inode *inode, u64 block, unsigned offset, u64 first,
                                      unsigned count, ext4_indirect_link *link)
{
    super_block *sb = inode->i_sb;
    buffer_head *bh = bdev_getblk(sb->s_bdev, block, unsigned(sb->s_blocksize), GFP_NOFS | __GFP_NOFAIL);
    link->bh = bh;
    if (!bh)
        return -ENOMEM;
    lock_buffer(bh);
    int err = ext4_journal_get_create_access(handle, sb, bh, EXT4_JTR_NONE);
    if (err) {
        unlock_buffer(bh);
        return err;
    }
    memset(bh->b_data, 0, sb->s_blocksize);
    link->p = reinterpret_cast<le32 *>(bh->b_data) + offset;
    for (unsigned j = 0; j < count; j++)
        link->p[j] = cpu_to_le32(u32(first + j));
    set_buffer_uptodate(bh);
    unlock_buffer(bh);
    return ext4_handle_dirty_metadata(handle, inode, bh);
}

// Allocates the missing indirect blocks one by one, then the data run, and fills each new
// indirect block with the pointer of the level below (the last one with the whole run).  The
// chain from branch on describes the new blocks.
static int ext4_alloc_branch(ext4_handle *handle, ext4_allocation_request *ar, int indirect_blks,
                             const unsigned *offsets, ext4_indirect_link *branch)
{
    u64 new_blocks[4] = {};
    int err = 0, i;
    for (i = 0; i < indirect_blks; i++) {
        new_blocks[i] = ext4_new_meta_blocks(handle, ar->inode, ar->goal, ar->flags & EXT4_MB_DELALLOC_RESERVED,
                                             nullptr, &err);
        if (err) {
            i--;
            goto failed;
        }
        ar->goal = new_blocks[i];
        branch[i].key = cpu_to_le32(u32(new_blocks[i]));
        if (i == 0)
            continue;
        err = ext4_fill_new_branch_block(handle, ar->inode, new_blocks[i - 1], offsets[i], new_blocks[i], 1, &branch[i]);
        if (err)
            goto failed;
    }
    {
        u64 data = ext4_mb_new_blocks(handle, ar, &err);
        if (err) {
            i--;
            goto failed;
        }
        new_blocks[i] = data;
        branch[i].key = cpu_to_le32(u32(data));
        if (i > 0) {
            err = ext4_fill_new_branch_block(handle, ar->inode, new_blocks[i - 1], offsets[i], data, ar->len, &branch[i]);
            if (err)
                goto failed;
        }
    }
    return 0;
failed:
    if (i == indirect_blks) {
        // The data run was allocated.
        ext4_free_blocks(handle, ar->inode, nullptr, new_blocks[i], ar->len, 0);
        i--;
    }
    for (; i >= 0; i--) {
        ext4_free_blocks(handle, ar->inode, branch[i + 1].bh, new_blocks[i], 1,
                         int(EXT4_FREE_BLOCKS_METADATA | (branch[i + 1].bh ? EXT4_FREE_BLOCKS_FORGET : 0)));
        // The free forgets the buffer and drops its reference.
        branch[i + 1].bh = nullptr;
    }
    return err;
}

// Attaches the new branch at the slot where the old one ended.
static int ext4_splice_branch(ext4_handle *handle, ext4_allocation_request *ar, ext4_indirect_link *where,
                              int num)
{
    int err = 0;
    if (where->bh) {
        err = ext4_journal_get_write_access(handle, ar->inode->i_sb, where->bh, EXT4_JTR_NONE);
        if (err)
            goto err_out;
    }
    *where->p = where->key;
    // Without new indirect blocks the data run's pointers follow in the same block or area.
    if (num == 0 && ar->len > 1) {
        u64 current_block = le32_to_cpu(where[num].key) + 1;
        for (unsigned i = 1; i < ar->len; i++)
            *(where[num].p + i) = cpu_to_le32(u32(current_block++));
    }
    if (where->bh)
        err = ext4_handle_dirty_metadata(handle, ar->inode, where->bh);
    else
        err = ext4_mark_inode_dirty(handle, ar->inode);
    if (err)
        goto err_out;
    return 0;
err_out:
    for (int i = 1; i <= num; i++) {
        ext4_free_blocks(handle, ar->inode, where[i].bh, 0, 1, int(EXT4_FREE_BLOCKS_FORGET));
    }
    ext4_free_blocks(handle, ar->inode, nullptr, le32_to_cpu(where[num].key), ar->len, 0);
    return err;
}

int ext4_ind_map_blocks(ext4_handle *handle, inode *inode, ext4_map_record *map, int flags)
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
    if (ext4_has_ro_compat(inode->i_sb, EXT4_FEATURE_RO_COMPAT_BIGALLOC)) {
        ext4_error_inode(inode, __func__, __LINE__, 0, "Can't allocate blocks for non-extent mapped inodes with bigalloc");
        err = -EFSCORRUPTED;
        goto cleanup;
    }
    {
        ext4_allocation_request ar = {};
        ar.inode = inode;
        ar.logical = map->m_lblk;
        if (S_ISREG(inode->i_mode))
            ar.flags = EXT4_MB_HINT_DATA;
        if (flags & EXT4_GET_BLOCKS_DELALLOC_RESERVE)
            ar.flags |= EXT4_MB_DELALLOC_RESERVED;
        if (flags & EXT4_GET_BLOCKS_METADATA_NOFAIL)
            ar.flags |= EXT4_MB_USE_RESERVED;
        ar.goal = ext4_find_goal(inode, map->m_lblk, partial);
        int indirect_blks = int(chain + depth - partial - 1);
        ar.len = unsigned(ext4_blks_to_allocate(partial, indirect_blks, map->m_len, blocks_to_boundary));
        err = ext4_alloc_branch(handle, &ar, indirect_blks, offsets + (partial - chain), partial);
        if (!err)
            err = ext4_splice_branch(handle, &ar, partial, indirect_blks);
        if (err)
            goto cleanup;
        // The chain's last key is the first data block now: the run is reported as mapped.
        map->m_flags |= EXT4_MAP_NEW;
        // A conversion to extents running on the inode no longer sees the whole map.
        clear_bit(EXT4_STATE_EXT_MIGRATE, &EXT4_I(inode)->i_state_flags);
        count = int(ar.len);
        first_block = le32_to_cpu(chain[depth - 1].key);
    }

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


// ---- Truncation and hole punching --------------------------------------------------------------

static bool all_zeroes(const le32 *p, const le32 *q)
{
    for (; p < q; p++)
        if (*p)
            return false;
    return true;
}

// The credits of a freeing step; a handle without a journal never runs short.
static int ext4_ind_truncate_ensure_credits(ext4_handle *handle, inode *inode, int revoke_creds)
{
    return ext4_datasem_ensure_credits(handle, inode, 12, ext4_blocks_for_truncate(inode), revoke_creds);
}

// Clears the slots [first, last) holding the run of count blocks from block and frees the run;
// 1 when the run names blocks the inode may not own (nothing freed).
static int ext4_clear_blocks(ext4_handle *handle, inode *inode, u64 block, unsigned long count, le32 *first, le32 *last)
{
    int flags = int(EXT4_FREE_BLOCKS_VALIDATED);
    if (S_ISDIR(inode->i_mode) || S_ISLNK(inode->i_mode) || (EXT4_I(inode)->i_flags & EXT4_EA_INODE_FL))
        flags |= int(EXT4_FREE_BLOCKS_FORGET | EXT4_FREE_BLOCKS_METADATA);
    else if (ext4_should_journal_data(inode))
        flags |= int(EXT4_FREE_BLOCKS_FORGET);
    if (!ext4_inode_block_valid(inode, block, unsigned(count))) {
        ext4_error_inode(inode, __func__, __LINE__, block, "attempt to clear invalid blocks %llu len %lu",
                         (unsigned long long)block, count);
        return 1;
    }
    int err = ext4_ind_truncate_ensure_credits(handle, inode, ext4_free_data_revoke_credits(inode, unsigned(count)));
    if (err < 0)
        return err;
    for (le32 *p = first; p < last; p++)
        *p = cpu_to_le32(0);
    ext4_free_blocks(handle, inode, nullptr, block, count, flags);
    return 0;
}

// Frees the data blocks named by the slots [first, last) of the inode area (no buffer) or of an
// indirect block, in runs of consecutive blocks.
static void ext4_free_data(ext4_handle *handle, inode *inode, buffer_head *this_bh, le32 *first, le32 *last)
{
    if (this_bh && ext4_journal_get_write_access(handle, inode->i_sb, this_bh, EXT4_JTR_NONE))
        return;
    u64 run = 0;
    unsigned long count = 0;
    le32 *run_p = nullptr, *p;
    int err = 0;
    for (p = first; p < last; p++) {
        u64 nr = le32_to_cpu(*p);
        if (!nr)
            continue;
        if (count && nr == run + count) {
            count++;
            continue;
        }
        if (count) {
            err = ext4_clear_blocks(handle, inode, run, count, run_p, p);
            if (err)
                break;
        }
        run = nr;
        run_p = p;
        count = 1;
    }
    if (!err && count)
        err = ext4_clear_blocks(handle, inode, run, count, run_p, p);
    if (err < 0)
        return;
    if (this_bh)
        ext4_handle_dirty_metadata(handle, inode, this_bh);
}

// Frees the subtrees of depth below the slots [first, last) (of parent_bh, or copies of inode
// slots when it is null), from the last slot down; each freed slot of parent_bh becomes 0.
static void ext4_free_branches(ext4_handle *handle, inode *inode, buffer_head *parent_bh, le32 *first, le32 *last,
                               int depth)
{
    super_block *sb = inode->i_sb;
    if (depth-- == 0) {
        ext4_free_data(handle, inode, parent_bh, first, last);
        return;
    }
    unsigned addr_per_block = 1u << EXT4_SB(sb)->s_addr_per_block_bits;
    for (le32 *p = last; p > first;) {
        p--;
        u64 nr = le32_to_cpu(*p);
        if (!nr)
            continue;
        if (!ext4_inode_block_valid(inode, nr, 1)) {
            ext4_error_inode(inode, __func__, __LINE__, nr, "invalid indirect mapped block %lu (level %d)",
                             (unsigned long)nr, depth);
            break;
        }
        buffer_head *bh = ext4_sb_bread(sb, nr, 0);
        if (IS_ERR(bh)) {
            ext4_error_inode_err(inode, __func__, __LINE__, nr, -int(PTR_ERR(bh)), "Read failure");
            continue;
        }
        le32 *data = reinterpret_cast<le32 *>(bh->b_data);
        ext4_free_branches(handle, inode, bh, data, data + addr_per_block, depth);
        brelse(bh);
        if (ext4_ind_truncate_ensure_credits(handle, inode, int(EXT4_SB(sb)->s_cluster_ratio)) < 0)
            return;
        ext4_free_blocks(handle, inode, nullptr, nr, 1, int(EXT4_FREE_BLOCKS_METADATA | EXT4_FREE_BLOCKS_FORGET));
        if (parent_bh) {
            if (ext4_journal_get_write_access(handle, sb, parent_bh, EXT4_JTR_NONE))
                return;
            *p = cpu_to_le32(0);
            ext4_handle_dirty_metadata(handle, inode, parent_bh);
        }
    }
}

// The deepest element of the path of a truncation point that must survive, and in *top the
// block of the detachable part above it (0 for none).
static ext4_indirect_link *ext4_find_shared(inode *inode, int depth, unsigned offsets[4], ext4_indirect_link chain[4],
                                            le32 *top)
{
    int k, err;
    *top = cpu_to_le32(0);
    for (k = depth; k > 1 && !offsets[k - 1]; k--)
        ;
    ext4_indirect_link *partial = ext4_get_branch(inode, k, offsets, chain, &err);
    if (!partial)
        partial = chain + k - 1;
    // A slot filled since the branch was read survives whole.
    if (!partial->key && *partial->p)
        return partial;
    ext4_indirect_link *p = partial;
    while (p > chain && all_zeroes(reinterpret_cast<le32 *>(p->bh->b_data), p->p))
        p--;
    if (p == chain + k - 1 && p > chain)
        p->p--;
    else
        *top = *p->p;
    while (partial > p) {
        brelse(partial->bh);
        partial--;
    }
    return partial;
}

// Frees the subtree above a shared branch (p with its block top) and the tails of the indirect
// blocks along it, after the path's slots; depth is the path's.
static void free_after_shared(ext4_handle *handle, inode *inode, ext4_indirect_link *chain, ext4_indirect_link *partial,
                              le32 nr, int n)
{
    unsigned addr_per_block = 1u << EXT4_SB(inode->i_sb)->s_addr_per_block_bits;
    if (nr) {
        if (partial == chain) {
            ext4_free_branches(handle, inode, nullptr, &nr, &nr + 1, int((chain + n - 1) - partial));
            *partial->p = cpu_to_le32(0);
        } else {
            ext4_free_branches(handle, inode, partial->bh, partial->p, partial->p + 1, int((chain + n - 1) - partial));
        }
    }
    while (partial > chain) {
        ext4_free_branches(handle, inode, partial->bh, partial->p + 1,
                           reinterpret_cast<le32 *>(partial->bh->b_data) + addr_per_block,
                           int((chain + n - 1) - partial));
        brelse(partial->bh);
        partial--;
    }
}

// Frees the whole subtrees of the inode slots after level (the slot of offsets[0]) and before
// the level of depth n2 (0: to the end).
static void free_whole_subtrees(ext4_handle *handle, inode *inode, unsigned first_slot, int n, int n2)
{
    le32 *i_data = EXT4_I(inode)->i_data;
    unsigned from = first_slot < EXT4_IND_BLOCK ? EXT4_IND_BLOCK : first_slot + 1;
    for (unsigned slot = from; slot <= EXT4_TIND_BLOCK; slot++) {
        if (n2 && ++n >= n2)
            break;
        le32 nr = i_data[slot];
        if (nr) {
            ext4_free_branches(handle, inode, nullptr, &nr, &nr + 1, int(slot - EXT4_IND_BLOCK + 1));
            i_data[slot] = cpu_to_le32(0);
        }
    }
}

void ext4_ind_truncate(ext4_handle *handle, inode *inode)
{
    ext4_inode_info *ei = EXT4_I(inode);
    super_block *sb = inode->i_sb;
    unsigned offsets[4];
    ext4_indirect_link chain[4];
    int n = 0;
    unsigned blocksize = unsigned(sb->s_blocksize);
    u32 last_block = u32((u64(inode->i_size) + blocksize - 1) >> inode->i_blkbits);
    u32 max_block = u32((u64(EXT4_SB(sb)->s_bitmap_maxbytes) + blocksize - 1) >> inode->i_blkbits);
    if (last_block != max_block) {
        n = ext4_block_to_path(inode, last_block, offsets, nullptr);
        if (n == 0)
            return;
    }
    ext4_es_remove_extent(inode, last_block, EXT_MAX_BLOCKS - last_block);
    ei->i_disksize = inode->i_size;
    if (last_block == max_block)
        return;
    if (n == 1) {
        ext4_free_data(handle, inode, nullptr, ei->i_data + offsets[0], ei->i_data + EXT4_NDIR_BLOCKS);
    } else {
        le32 nr = cpu_to_le32(0);
        ext4_indirect_link *partial = ext4_find_shared(inode, n, offsets, chain, &nr);
        free_after_shared(handle, inode, chain, partial, nr, n);
    }
    free_whole_subtrees(handle, inode, offsets[0], 0, 0);
}

int ext4_ind_remove_space(ext4_handle *handle, inode *inode, u32 start, u32 end)
{
    ext4_inode_info *ei = EXT4_I(inode);
    super_block *sb = inode->i_sb;
    le32 *i_data = ei->i_data;
    unsigned addr_per_block = 1u << EXT4_SB(sb)->s_addr_per_block_bits;
    unsigned blocksize = unsigned(sb->s_blocksize);
    u32 max_block = u32((u64(EXT4_SB(sb)->s_bitmap_maxbytes) + blocksize - 1) >> inode->i_blkbits);
    unsigned offsets[4], offsets2[4];
    ext4_indirect_link chain[4], chain2[4];
    ext4_indirect_link *partial, *partial2, *p = nullptr, *p2 = nullptr;
    le32 nr = cpu_to_le32(0), nr2 = cpu_to_le32(0);
    if (end >= max_block || end == 0)
        end = max_block;
    if (start >= end || start > max_block)
        return 0;
    int n = ext4_block_to_path(inode, start, offsets, nullptr);
    // A range to the largest size frees to the end of the map: its end has no path.
    int n2 = end == max_block ? 0 : ext4_block_to_path(inode, end, offsets2, nullptr);
    if (n == 0 || (end != max_block && (n2 == 0 || n > n2)))
        return 0;
    if (n == 1 && n2 == 1) {
        ext4_free_data(handle, inode, nullptr, i_data + offsets[0], i_data + offsets2[0]);
        return 0;
    }
    if (n2 > n || end == max_block) {
        // From start to the end of its level.
        if (n == 1) {
            ext4_free_data(handle, inode, nullptr, i_data + offsets[0], i_data + EXT4_NDIR_BLOCKS);
        } else {
            partial = ext4_find_shared(inode, n, offsets, chain, &nr);
            free_after_shared(handle, inode, chain, partial, nr, n);
        }
        if (end != max_block) {
            // The heads of the blocks on the end's branch, unless its detachable part grows
            // from the inode (then the levels between cover it).
            partial2 = p2 = ext4_find_shared(inode, n2, offsets2, chain2, &nr2);
            if (!(nr2 && partial2 == chain2)) {
                if (!nr2)
                    partial2->p++;
                while (partial2 > chain2) {
                    ext4_free_branches(handle, inode, partial2->bh, reinterpret_cast<le32 *>(partial2->bh->b_data),
                                       partial2->p, int((chain2 + n2 - 1) - partial2));
                    partial2--;
                }
            }
        }
        free_whole_subtrees(handle, inode, offsets[0], n, end == max_block ? 0 : n2);
        goto cleanup;
    }
    // Both ends at the same depth.
    partial = p = ext4_find_shared(inode, n, offsets, chain, &nr);
    partial2 = p2 = ext4_find_shared(inode, n2, offsets2, chain2, &nr2);
    if (nr) {
        // The top of the start's detachable part goes unless the end's branch lies inside it.
        int level = int(partial - chain < partial2 - chain2 ? partial - chain : partial2 - chain2);
        bool subtree = true;
        for (int i = 0; i <= level; i++)
            if (offsets[i] != offsets2[i]) {
                subtree = false;
                break;
            }
        if (!subtree) {
            if (partial == chain) {
                ext4_free_branches(handle, inode, nullptr, &nr, &nr + 1, int((chain + n - 1) - partial));
                *partial->p = cpu_to_le32(0);
            } else {
                ext4_free_branches(handle, inode, partial->bh, partial->p, partial->p + 1,
                                   int((chain + n - 1) - partial));
            }
        }
    }
    if (!nr2)
        partial2->p++;
    while (partial > chain || partial2 > chain2) {
        int depth = int((chain + n - 1) - partial);
        int depth2 = int((chain2 + n2 - 1) - partial2);
        if (partial > chain && partial2 > chain2 && partial->bh->b_blocknr == partial2->bh->b_blocknr) {
            // Both sides reached the same block: the slots between them, and done.
            ext4_free_branches(handle, inode, partial->bh, partial->p + 1, partial2->p, depth);
            break;
        }
        if (partial > chain && depth <= depth2) {
            ext4_free_branches(handle, inode, partial->bh, partial->p + 1,
                               reinterpret_cast<le32 *>(partial->bh->b_data) + addr_per_block, depth);
            partial--;
        }
        if (partial2 > chain2 && depth2 <= depth) {
            ext4_free_branches(handle, inode, partial2->bh, reinterpret_cast<le32 *>(partial2->bh->b_data),
                               partial2->p, depth2);
            partial2--;
        }
    }
cleanup:
    while (p && p > chain) {
        brelse(p->bh);
        p--;
    }
    while (p2 && p2 > chain2) {
        brelse(p2->bh);
        p2--;
    }
    return 0;
}

} // namespace vorel
