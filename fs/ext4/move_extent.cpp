// Online defragmentation: the blocks of a range of a file are exchanged with a donor file's
// blocks at the matching range, one folio of each at a time, through the page cache so that
// the file's data stays what it was while its blocks change.
#include "ext4.h"

#include <vorel/buffer_head.h>
#include <vorel/err.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/jbd2.h>
#include <vorel/pagemap.h>
#include <vorel/printk.h>
#include <vorel/stat.h>
#include <vorel/string.h>
#include <vorel/writeback.h>

namespace vorel {

namespace {

// The state of one exchange: the target's mapping (with the cache sequence it was read at)
// and the donor's logical start.
struct mext_state {
    inode *orig_inode;
    inode *donor_inode;
    ext4_map_record orig_map;
    u32 donor_lblk;
};

void mext_folio_double_unlock(folio *folios[2])
{
    for (int i = 0; i < 2; i++) {
        folio_unlock(folios[i]);
        folio_put(folios[i]);
    }
}

// Locks the folios at the two indexes, the lower-addressed inode's first, then waits for
// their write-back.
int mext_folio_double_lock(inode *inode1, inode *inode2, pgoff_t index1, pgoff_t index2, folio *folios[2])
{
    bool swapped = inode1 > inode2;
    if (swapped) {
        swap(inode1, inode2);
        swap(index1, index2);
    }
    constexpr fgf_t fgp = PCF_LOCK | PCF_CREATE | PCF_WRITE | PCF_NOFS | PCF_STABLE;
    folio *f1 = __filemap_get_folio(inode1->i_mapping, index1, fgp, mapping_gfp_mask(inode1->i_mapping));
    if (IS_ERR(f1))
        return int(PTR_ERR(f1));
    folio *f2 = __filemap_get_folio(inode2->i_mapping, index2, fgp, mapping_gfp_mask(inode2->i_mapping));
    if (IS_ERR(f2)) {
        folio_unlock(f1);
        folio_put(f1);
        return int(PTR_ERR(f2));
    }
    folio_wait_writeback(f1);
    folio_wait_writeback(f2);
    folios[0] = swapped ? f2 : f1;
    folios[1] = swapped ? f1 : f2;
    return 0;
}

// Makes the bytes [from, to) of the target folio up to date from the target's blocks.
int mext_folio_mkuptodate(inode *inode, folio *f, size_t from, size_t to)
{
    if (folio_test_uptodate(f))
        return 0;
    unsigned blocksize = unsigned(inode->i_sb->s_blocksize);
    buffer_head *head = folio_buffers(f);
    if (!head)
        head = create_empty_buffers(f, blocksize, 0);
    u64 block = u64(folio_pos(f)) >> inode->i_blkbits;
    buffer_head *arr[PAGE_SIZE / 512];
    int nr = 0;
    bool partial = false;
    size_t block_start = 0;
    buffer_head *bh = head;
    do {
        size_t block_end = block_start + blocksize;
        if (block_end <= from || block_start >= to) {
            if (!buffer_uptodate(bh))
                partial = true;
        } else if (!buffer_uptodate(bh)) {
            if (!buffer_mapped(bh)) {
                int err = ext4_get_block(inode, block, bh, 0);
                if (err)
                    return err;
            }
            if (!buffer_mapped(bh)) {
                // A hole or an unwritten block reads as zeroes.
                memset(bh->b_data, 0, blocksize);
                set_buffer_uptodate(bh);
            } else {
                arr[nr++] = bh;
            }
        }
        block++;
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);
    for (int i = 0; i < nr; i++)
        bh_read_nowait(arr[i], 0);
    int err = 0;
    for (int i = 0; i < nr; i++) {
        wait_on_buffer(arr[i]);
        if (!buffer_uptodate(arr[i]))
            err = -EIO;
    }
    if (err)
        return err;
    if (!partial)
        folio_set_uptodate(f);
    return 0;
}

// Maps the target folio's buffers over [from, to) to the blocks the file has now and dirties
// them, so that write-back puts the file's data on its new blocks.
int mext_folio_mkwrite(ext4_handle *handle, inode *inode, folio *f, size_t from, size_t to)
{
    unsigned blocksize = unsigned(inode->i_sb->s_blocksize);
    buffer_head *head = folio_buffers(f);
    if (!head)
        head = create_empty_buffers(f, blocksize, 0);
    u64 block = u64(folio_pos(f)) >> inode->i_blkbits;
    size_t block_start = 0;
    buffer_head *bh = head;
    do {
        size_t block_end = block_start + blocksize;
        if (block_end > from && block_start < to) {
            int err = ext4_get_block(inode, block, bh, 0);
            if (err)
                return err;
        }
        block++;
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);
    block_commit_write(f, from, to);
    if (ext4_handle_valid(handle))
        return ext4_jbd2_inode_add_write(handle, inode, folio_pos(f) + loff_t(from), loff_t(to - from));
    return 0;
}

enum class mext_kind { skip, swap_only, copy };

// Exchanges one piece (at most one folio of each file) from the target's mapping; *m_len the
// blocks moved, orig_map.m_len the blocks the piece covered.
int mext_move_extent(mext_state *mext, u64 *m_len)
{
    inode *orig = mext->orig_inode, *donor = mext->donor_inode;
    ext4_map_record *omap = &mext->orig_map;
    unsigned blkbits = orig->i_blkbits;
    u32 o_start = omap->m_lblk, d_start = mext->donor_lblk;
    *m_len = 0;

    int credits = 2 * ext4_chunk_trans_blocks(orig, int(PAGE_SIZE >> blkbits));
    // Merging after the exchange may free a tree block of either file: revokes for both.
    int revokes = 2 * int(EXT4_SB(orig->i_sb)->s_cluster_ratio);
    ext4_handle *handle = __ext4_journal_start_sb(orig, orig->i_sb, __LINE__, EXT4_HT_MOVE_EXTENTS, credits, 0, revokes);
    if (IS_ERR(handle))
        return int(PTR_ERR(handle));
    ext4_fc_mark_ineligible(orig->i_sb, EXT4_FC_REASON_MOVE_EXT, handle);

    loff_t o_pos = loff_t(o_start) << blkbits, d_pos = loff_t(d_start) << blkbits;
    folio *folios[2];
    int ret = mext_folio_double_lock(orig, donor, pgoff_t(o_pos >> PAGE_SHIFT), pgoff_t(d_pos >> PAGE_SHIFT), folios);
    if (ret)
        goto stop_handle;
    {
        // The mapping was read without the data semaphore: a change since makes it stale.
        if (omap->m_seq != READ_ONCE(EXT4_I(orig)->i_es_seq)) {
            ret = -ESTALE;
            goto unlock;
        }
        size_t o_off = size_t(o_pos - folio_pos(folios[0]));
        size_t d_off = size_t(d_pos - folio_pos(folios[1]));
        u32 len = omap->m_len;
        u32 o_room = u32((folio_bytes(folios[0]) - o_off) >> blkbits);
        u32 d_room = u32((folio_bytes(folios[1]) - d_off) >> blkbits);
        if (len > o_room)
            len = o_room;
        if (len > d_room)
            len = d_room;

        ext4_map_record dmap = {};
        dmap.m_lblk = d_start;
        dmap.m_len = len;
        ret = ext4_map_blocks(nullptr, donor, &dmap, 0);
        if (ret < 0)
            goto unlock;
        ret = 0;
        len = dmap.m_len;
        omap->m_len = len;
        mext_kind kind;
        if (!(dmap.m_flags & (EXT4_MAP_MAPPED | EXT4_MAP_UNWRITTEN)))
            kind = mext_kind::skip;
        else if ((omap->m_flags & EXT4_MAP_UNWRITTEN) && (dmap.m_flags & EXT4_MAP_UNWRITTEN))
            kind = mext_kind::swap_only;
        else
            kind = mext_kind::copy;
        if (kind == mext_kind::skip)
            goto unlock;

        size_t from = o_off, to = o_off + (size_t(len) << blkbits);
        if (kind == mext_kind::copy) {
            ret = mext_folio_mkuptodate(orig, folios[0], from, to);
            if (ret)
                goto unlock;
        }
        // The buffers name the old blocks: they go before the blocks change hands.
        if (!filemap_release_folio(folios[0], 0) || !filemap_release_folio(folios[1], 0)) {
            ret = -EBUSY;
            goto unlock;
        }

        ext4_double_down_write_data_sem(orig, donor);
        int err = 0;
        *m_len = u64(ext4_swap_extents(handle, orig, donor, o_start, d_start, len, 1, &err));
        ext4_double_up_write_data_sem(orig, donor);
        ret = err;
        if (!ret && *m_len != len) {
            ext4_warning(orig->i_sb, "unexpected moved length %llu, expected %u", (unsigned long long)*m_len, len);
            ret = -EIO;
        }
        if (kind == mext_kind::copy && *m_len) {
            int werr = mext_folio_mkwrite(handle, orig, folios[0], from, from + (size_t(*m_len) << blkbits));
            if (werr) {
                // The data stays in the old blocks: give them back.
                int rerr = 0;
                ext4_double_down_write_data_sem(orig, donor);
                u64 back = u64(ext4_swap_extents(handle, donor, orig, d_start, o_start, u32(*m_len), 0, &rerr));
                ext4_double_up_write_data_sem(orig, donor);
                if (rerr || back != *m_len) {
                    ext4_error_inode_err(orig, __func__, __LINE__, 0, -EIO,
                                         "Unable to copy data block, data will be lost!");
                    ret = -EIO;
                } else {
                    ret = werr;
                }
                *m_len = 0;
            }
        }
    }
unlock:
    mext_folio_double_unlock(folios);
stop_handle:
    ext4_journal_stop(handle);
    return ret;
}

// Checks the two files in the order the callers rely on; 0 or the error.
int mext_check_validity(inode *orig_inode, inode *donor_inode)
{
    super_block *sb = orig_inode->i_sb;
    if (orig_inode == donor_inode || orig_inode->i_sb != donor_inode->i_sb || !S_ISREG(orig_inode->i_mode) ||
        !S_ISREG(donor_inode->i_mode))
        return -EINVAL;
    if (ext4_has_feature_bigalloc(sb)) {
        ext4_msg(sb, KERN_ERR, "Online defrag not supported with bigalloc");
        return -EOPNOTSUPP;
    }
    if (ext4_should_journal_data(orig_inode) || ext4_should_journal_data(donor_inode)) {
        ext4_msg(sb, KERN_ERR, "Online defrag not supported with data journaling");
        return -EOPNOTSUPP;
    }
    if ((EXT4_I(orig_inode)->i_flags & EXT4_ENCRYPT_FL) || (EXT4_I(donor_inode)->i_flags & EXT4_ENCRYPT_FL)) {
        ext4_msg(sb, KERN_ERR, "Online defrag not supported for encrypted files");
        return -EOPNOTSUPP;
    }
    if (!(EXT4_I(orig_inode)->i_flags & EXT4_EXTENTS_FL) || !(EXT4_I(donor_inode)->i_flags & EXT4_EXTENTS_FL)) {
        ext4_msg(sb, KERN_ERR, "Online defrag not supported for non-extent files");
        return -EOPNOTSUPP;
    }
    if (donor_inode->i_mode & (S_ISUID | S_ISGID))
        return -EINVAL;
    if (EXT4_I(donor_inode)->i_flags & (EXT4_IMMUTABLE_FL | EXT4_APPEND_FL))
        return -EPERM;
    if ((orig_inode->i_flags & INF_SWAPFILE) || (donor_inode->i_flags & INF_SWAPFILE))
        return -ETXTBSY;
    if (i_size_read(orig_inode) == 0 || i_size_read(donor_inode) == 0)
        return -EINVAL;
    return 0;
}

// Checks the range and cuts it at both files' ends; 0 or -EINVAL.
int mext_check_adjust_range(inode *orig_inode, inode *donor_inode, u64 orig_start, u64 donor_start, u64 *len)
{
    unsigned blkbits = orig_inode->i_blkbits;
    // An empty request moves nothing (and must not become a whole-file one below).
    if (!*len)
        return -EINVAL;
    u64 blocks_per_page_mask = (u64(1) << (PAGE_SHIFT - blkbits)) - 1;
    if ((orig_start & blocks_per_page_mask) != (donor_start & blocks_per_page_mask))
        return -EINVAL;
    if (orig_start >= EXT_MAX_BLOCKS || donor_start >= EXT_MAX_BLOCKS || *len > EXT_MAX_BLOCKS ||
        orig_start + *len >= EXT_MAX_BLOCKS || donor_start + *len >= EXT_MAX_BLOCKS)
        return -EINVAL;
    u64 blocksize_mask = (u64(1) << blkbits) - 1;
    u64 eof = (u64(i_size_read(orig_inode)) + blocksize_mask) >> blkbits;
    if (eof <= orig_start)
        *len = 0;
    else if (eof < orig_start + *len - 1)
        *len = eof - orig_start;
    eof = (u64(i_size_read(donor_inode)) + blocksize_mask) >> blkbits;
    if (eof <= donor_start)
        *len = 0;
    else if (eof < donor_start + *len - 1)
        *len = eof - donor_start;
    return *len ? 0 : -EINVAL;
}

} // namespace

void ext4_double_down_write_data_sem(inode *first, inode *second)
{
    if (first < second) {
        down_write(&EXT4_I(first)->i_data_sem);
        down_write(&EXT4_I(second)->i_data_sem);
    } else {
        down_write(&EXT4_I(second)->i_data_sem);
        down_write(&EXT4_I(first)->i_data_sem);
    }
}

void ext4_double_up_write_data_sem(inode *orig_inode, inode *donor_inode)
{
    up_write(&EXT4_I(orig_inode)->i_data_sem);
    up_write(&EXT4_I(donor_inode)->i_data_sem);
}

int ext4_move_extents(struct file *o_filp, struct file *d_filp, u64 orig_blk, u64 donor_blk, u64 len, u64 *moved_len)
{
    inode *orig_inode = o_filp->f_inode, *donor_inode = d_filp->f_inode;
    super_block *sb = orig_inode->i_sb;
    *moved_len = 0;
    if (orig_inode == donor_inode)
        return -EINVAL;
    lock_two_nondirectories(orig_inode, donor_inode);
    int ret = mext_check_validity(orig_inode, donor_inode);
    if (ret)
        goto out;
    inode_dio_wait(orig_inode);
    inode_dio_wait(donor_inode);
    ret = mext_check_adjust_range(orig_inode, donor_inode, orig_blk, donor_blk, &len);
    if (ret)
        goto out;
    {
        mext_state mext = {};
        mext.orig_inode = orig_inode;
        mext.donor_inode = donor_inode;
        u64 o_start = orig_blk, d_start = donor_blk;
        int retries = 0, alloc_retries = 0;
        while (len) {
            mext.orig_map = {};
            mext.orig_map.m_lblk = u32(o_start);
            mext.orig_map.m_len = u32(len);
            ret = ext4_map_blocks(nullptr, orig_inode, &mext.orig_map, 0);
            if (ret < 0)
                break;
            ret = 0;
            if (mext.orig_map.m_flags & (EXT4_MAP_MAPPED | EXT4_MAP_UNWRITTEN)) {
                mext.donor_lblk = u32(d_start);
                u64 m_len = 0;
                ret = mext_move_extent(&mext, &m_len);
                *moved_len += m_len;
                if (ret) {
                    o_start += m_len;
                    d_start += m_len;
                    len -= m_len;
                    if (ret == -ESTALE)
                        continue;
                    if (ret == -ENOSPC && ext4_should_retry_alloc(sb, &alloc_retries))
                        continue;
                    if (ret == -EBUSY && EXT4_SB(sb)->s_journal && retries++ < 4 &&
                        jbd2_journal_force_commit_nested(EXT4_SB(sb)->s_journal))
                        continue;
                    break;
                }
                retries = 0;
            }
            // A hole or delayed range of the target is passed over.
            u64 step = mext.orig_map.m_len ? mext.orig_map.m_len : 1;
            if (step > len)
                step = len;
            o_start += step;
            d_start += step;
            len -= step;
        }
        if (*moved_len) {
            ext4_discard_preallocations(orig_inode);
            ext4_discard_preallocations(donor_inode);
        }
    }
out:
    unlock_two_nondirectories(orig_inode, donor_inode);
    return ret;
}

} // namespace vorel
