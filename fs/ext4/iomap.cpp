// The iomap records of ext4 files: the mapping that direct I/O writes through (allocating, with
// untorn atomic writes), the reporting mapping of extent maps, seeking and swap files, bmap,
// extent maps of file data and of extended attributes, the extent status cache report, and the
// switch of a file's data-journalling flag.
#include "ext4.h"
#include "extents_status.h"

#include <vorel/err.h>
#include <vorel/fiemap.h>
#include <vorel/iomap.h>
#include <vorel/pagemap.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/xarray.h>
#include <vorel/writeback.h>

namespace vorel {

// The largest logical block a mapping is asked for, and the most blocks one direct-I/O
// allocation maps.
constexpr u32 EXT4_MAX_LOGICAL_BLOCK = 0xFFFFFFFE;
constexpr u32 DIO_MAX_BLOCKS = 4096;

bool ext4_has_inline_data(inode *inode)
{
    return (EXT4_I(inode)->i_flags & EXT4_INLINE_DATA_FL) && EXT4_I(inode)->i_inline_off;
}

int ext4_dio_alignment(inode *inode)
{
    if (ext4_should_journal_data(inode) || ext4_has_inline_data(inode))
        return 0;
    if (EXT4_I(inode)->i_flags & EXT4_ENCRYPT_FL)
        return int(inode->i_sb->s_blocksize);
    return 1;
}

// Metadata of the inode that an fdatasync would still have to write.
static bool ext4_inode_datasync_dirty(inode *inode)
{
    jbd2_journal *journal = EXT4_SB(inode->i_sb)->s_journal;
    if (journal)
        return !jbd2_transaction_committed(journal, EXT4_I(inode)->i_datasync_tid);
    return mmb_has_buffers(&EXT4_I(inode)->i_metadata_bhs) || (inode->i_state & IST_DIRTY_DATASYNC);
}

static void ext4_set_iomap(inode *inode, iomap *m, const ext4_map_record *map, loff_t offset, loff_t length,
                           unsigned flags)
{
    unsigned bits = inode->i_blkbits;
    m->flags = 0;
    if (ext4_inode_datasync_dirty(inode) || offset + length > i_size_read(inode))
        m->flags |= IOMAP_F_DIRTY;
    if (map->m_flags & EXT4_MAP_NEW)
        m->flags |= IOMAP_F_NEW;
    if (flags & IOMAP_ATOMIC)
        m->flags |= IOMAP_F_ATOMIC_BIO;
    m->bdev = inode->i_sb->s_bdev;
    m->inline_data = nullptr;
    m->offset = loff_t(u64(map->m_lblk) << bits);
    m->length = u64(map->m_len) << bits;
    if ((map->m_flags & EXT4_MAP_MAPPED) && !(EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL))
        m->flags |= IOMAP_F_MERGED;
    // Direct-write results can be both mapped and unwritten: unwritten wins.
    if (map->m_flags & EXT4_MAP_UNWRITTEN) {
        m->type = IOMAP_UNWRITTEN;
        m->addr = map->m_pblk << bits;
    } else if (map->m_flags & EXT4_MAP_MAPPED) {
        m->type = IOMAP_MAPPED;
        m->addr = map->m_pblk << bits;
    } else {
        m->type = (map->m_flags & EXT4_MAP_DELAYED) ? IOMAP_DELALLOC : IOMAP_HOLE;
        m->addr = IOMAP_NULL_ADDR;
    }
}

// An atomic write over a mixed range: piece by piece, holes and unwritten parts are allocated
// and zeroed so that the range becomes one physically contiguous written extent.
static int ext4_map_blocks_atomic_write_slow(ext4_handle *handle, inode *inode, ext4_map_record *map)
{
    u32 m_lblk = map->m_lblk, m_len = map->m_len;
    u64 next_pblk = 0;
    int ret = 0;
    u32 lblk = m_lblk, left = m_len;
    while (left) {
        map->m_lblk = lblk;
        map->m_len = left;
        // The blocks are zeroed here, so the commit need not write cached data over them.
        ret = ext4_map_blocks(handle, inode, map, EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_ZERO);
        if (ret > 0 && (map->m_flags & EXT4_MAP_UNWRITTEN)) {
            // Unwritten blocks read as zeroes only while unwritten: zero them, then convert.
            ret = ext4_issue_zeroout(inode, map->m_lblk, map->m_pblk, map->m_len);
            if (!ret)
                ret = ext4_convert_unwritten_extents(handle, inode, loff_t(map->m_lblk) << inode->i_blkbits,
                                                     ssize_t(map->m_len) << inode->i_blkbits);
            if (!ret)
                ret = int(map->m_len);
        } else if (ret > 0 && (map->m_flags & EXT4_MAP_NEW)) {
            int err = ext4_issue_zeroout(inode, map->m_lblk, map->m_pblk, map->m_len);
            if (err)
                ret = err;
        }
        if (ret <= 0 && ret != -ENOSPC) {
            if (ret == 0) {
                ext4_warning_inode(inode, "ext4_map_blocks() couldn't allocate blocks m_flags: 0x%x, ret:%d",
                                   map->m_flags, ret);
                ret = -EFSCORRUPTED;
            }
            goto out_err;
        }
        if (ret == -ENOSPC || (next_pblk && next_pblk != map->m_pblk)) {
            ext4_warning_inode(inode,
                               "Non-contiguous allocation detected: expected %llu, got %llu, or "
                               "ext4_map_blocks() returned out of space ret: %d",
                               (unsigned long long)next_pblk, (unsigned long long)map->m_pblk, ret);
            ret = -EFSCORRUPTED;
            goto out_err;
        }
        next_pblk = map->m_pblk + u32(ret);
        lblk += u32(ret);
        left -= u32(ret);
    }
    map->m_lblk = m_lblk;
    map->m_len = m_len;
    ret = ext4_map_blocks(handle, inode, map, EXT4_GET_BLOCKS_QUERY_LAST_IN_LEAF);
    if (ret != int(m_len)) {
        ext4_warning_inode(inode, "allocation failed for atomic write request m_lblk:%u, m_len:%u, ret:%d\n",
                           m_lblk, m_len, ret);
        ret = -EINVAL;
    }
    return ret;
out_err:
    map->m_lblk = m_lblk;
    map->m_len = m_len;
    return ret;
}

static int ext4_map_blocks_atomic_write(ext4_handle *handle, inode *inode, ext4_map_record *map, int m_flags,
                                        bool *force_commit)
{
    u32 m_lblk = map->m_lblk, m_len = map->m_len;
    if (m_len > 1 && !ext4_has_feature_bigalloc(inode->i_sb))
        WARN_ON_ONCE(1);
    int ret = ext4_map_blocks(handle, inode, map, m_flags);
    if (ret < 0 || unsigned(ret) == m_len)
        return ret;
    // A mixed mapping: the slow path, and a commit before the write may be trusted to stay.
    *force_commit = true;
    map->m_lblk = m_lblk;
    map->m_len = m_len;
    map->m_flags = 0;
    return ext4_map_blocks_atomic_write_slow(handle, inode, map);
}

// Allocates for a direct write: new written blocks past the size, unwritten ones inside it
// (converted after the I/O), none for block-mapped files below the size (0: fall back).
static int ext4_iomap_alloc(inode *inode, ext4_map_record *map, unsigned flags)
{
    int retries = 0, ret;
    bool force_commit = false;
    if (map->m_len > DIO_MAX_BLOCKS)
        map->m_len = DIO_MAX_BLOCKS;
    int dio_credits;
    if (flags & IOMAP_ATOMIC) {
        u32 orig_mlen = map->m_len;
        ret = ext4_map_blocks(nullptr, inode, map, 0);
        if (ret < 0)
            return ret;
        if (map->m_len < orig_mlen) {
            map->m_len = orig_mlen;
            dio_credits = ext4_meta_trans_blocks(inode, int(orig_mlen), int(orig_mlen));
        } else {
            dio_credits = ext4_chunk_trans_blocks(inode, int(orig_mlen));
        }
    } else {
        dio_credits = ext4_chunk_trans_blocks(inode, int(map->m_len));
    }
    u32 m_lblk = map->m_lblk, m_len = map->m_len;
retry:
    {
        ext4_handle *handle = ext4_journal_start(inode, EXT4_HT_MAP_BLOCKS, dio_credits);
        if (IS_ERR(handle))
            return int(PTR_ERR(handle));
        WARN_ON(!(flags & IOMAP_DIRECT));
        // i_disksize may grow under delayed write-back at any time: the in-memory size decides.
        int m_flags = 0;
        if ((loff_t(map->m_lblk) << inode->i_blkbits) >= i_size_read(inode))
            m_flags = EXT4_GET_BLOCKS_CREATE;
        else if (EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL)
            m_flags = EXT4_GET_BLOCKS_CREATE_UNWRIT_EXT;
        map->m_lblk = m_lblk;
        map->m_len = m_len;
        if (flags & IOMAP_ATOMIC)
            ret = ext4_map_blocks_atomic_write(handle, inode, map, m_flags, &force_commit);
        else
            ret = ext4_map_blocks(handle, inode, map, m_flags);
        // A block map cannot fill a hole below the size safely: the write goes buffered.
        if (!m_flags && !ret)
            ret = -ENOTBLK;
        ext4_journal_stop(handle);
    }
    if (ret == -ENOSPC && ext4_should_retry_alloc(inode->i_sb, &retries))
        goto retry;
    if (ret > 0 && force_commit) {
        int err = ext4_force_commit(inode->i_sb);
        if (err)
            return err;
    }
    return ret;
}

static int ext4_iomap_begin(inode *inode, loff_t offset, loff_t length, unsigned flags, iomap *m, iomap *)
{
    unsigned bits = inode->i_blkbits;
    if ((u64(offset) >> bits) > EXT4_MAX_LOGICAL_BLOCK)
        return -EINVAL;
    if (WARN_ON_ONCE(ext4_has_inline_data(inode)))
        return -ERANGE;
    ext4_map_record map = {};
    map.m_lblk = u32(u64(offset) >> bits);
    u64 last = min((u64(offset) + u64(length) - 1) >> bits, u64(EXT4_MAX_LOGICAL_BLOCK));
    map.m_len = u32(last - map.m_lblk + 1);
    u32 orig_mlen = map.m_len;
    int ret;
    if (!(flags & IOMAP_WRITE)) {
        ret = ext4_map_blocks(nullptr, inode, &map, 0);
    } else {
        // An overwrite of allocated blocks needs no handle.
        if (offset + length <= i_size_read(inode)) {
            ret = ext4_map_blocks(nullptr, inode, &map, 0);
            if (ret < 0)
                return ret;
            if (flags & IOMAP_ATOMIC) {
                if ((map.m_flags & (EXT4_MAP_MAPPED | EXT4_MAP_UNWRITTEN)) && map.m_len == orig_mlen)
                    goto out;
            } else if (ret > 0) {
                goto out;
            }
            map.m_len = orig_mlen;
        }
        ret = ext4_iomap_alloc(inode, &map, flags);
    }
    if (ret < 0)
        return ret;
out:
    // An untorn write is mapped whole or not at all.
    if ((flags & IOMAP_ATOMIC) && map.m_len < (u64(length) >> bits)) {
        WARN_ON_ONCE(1);
        return -EINVAL;
    }
    ext4_set_iomap(inode, m, &map, offset, length, flags);
    return 0;
}

// The mapping of the file's blocks from offset on, as the block map answers for its first
// block: a run of mapped or unwritten blocks, or the hole up to the next one.  Data kept in the
// inode is one inline mapping over the file.
static int ext4_iomap_begin_report(inode *inode, loff_t offset, loff_t length, unsigned flags, iomap *m, iomap *)
{
    unsigned bits = inode->i_blkbits;
    if ((u64(offset) >> bits) > EXT4_MAX_LOGICAL_BLOCK)
        return -EINVAL;
    if (ext4_has_inline_data(inode)) {
        if (offset >= i_size_read(inode))
            return -ENOENT;
        m->bdev = inode->i_sb->s_bdev;
        m->inline_data = nullptr;
        int ret = ext4_inline_data_iomap(inode, m);
        // -EAGAIN: converted meanwhile, the blocks answer.
        if (ret != -EAGAIN)
            return ret;
    }
    ext4_map_record map = {};
    map.m_lblk = u32(u64(offset) >> bits);
    u64 last = min((u64(offset) + u64(length) - 1) >> bits, u64(EXT4_MAX_LOGICAL_BLOCK));
    map.m_len = u32(last - map.m_lblk + 1);
    // A block map holds nothing at or past its largest size.
    if (!(EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL) && offset >= EXT4_SB(inode->i_sb)->s_bitmap_maxbytes) {
        map.m_flags = 0;
    } else {
        int ret = ext4_map_blocks(nullptr, inode, &map, 0);
        if (ret < 0)
            return ret;
        if (ret == 0 && !map.m_len)
            map.m_len = 1;
    }
    ext4_set_iomap(inode, m, &map, offset, length, flags);
    return 0;
}

const iomap_ops ext4_iomap_ops = {.iomap_begin = ext4_iomap_begin, .iomap_end = nullptr};
const iomap_ops ext4_iomap_report_ops = {.iomap_begin = ext4_iomap_begin_report, .iomap_end = nullptr};

// Where the inode's extended attributes live: in the inode's body past its fixed part, or in
// its attribute block.
static int ext4_iomap_xattr_begin(inode *inode, loff_t offset, loff_t, unsigned, iomap *m, iomap *)
{
    ext4_inode_info *ei = EXT4_I(inode);
    u64 addr;
    u32 len;
    u16 type;
    if (test_bit(EXT4_STATE_XATTR, &ei->i_state_flags)) {
        ext4_iloc iloc;
        int err = ext4_get_inode_loc(inode, &iloc);
        if (err)
            return err;
        unsigned start = EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize;
        addr = (u64(iloc.bh->b_blocknr) << inode->i_blkbits) + iloc.offset + start;
        len = u32(EXT4_SB(inode->i_sb)->s_inode_size) - start;
        type = IOMAP_INLINE;
        brelse(iloc.bh);
    } else if (ei->i_file_acl) {
        addr = ei->i_file_acl << inode->i_blkbits;
        len = u32(inode->i_sb->s_blocksize);
        type = IOMAP_MAPPED;
    } else {
        return -ENOENT;
    }
    if (offset >= loff_t(len))
        return -ENOENT;
    m->addr = addr;
    m->offset = 0;
    m->length = len;
    m->type = type;
    m->flags = 0;
    m->bdev = inode->i_sb->s_bdev;
    m->inline_data = nullptr;
    return 0;
}

static const iomap_ops ext4_iomap_xattr_ops = {.iomap_begin = ext4_iomap_xattr_begin, .iomap_end = nullptr};

// The range check of the extent-map calls: against the largest size of the inode's mapping.
static int ext4_fiemap_check_ranges(inode *inode, u64 start, u64 *len)
{
    u64 maxbytes = u64((EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL) ? inode->i_sb->s_maxbytes
                                                                   : EXT4_SB(inode->i_sb)->s_bitmap_maxbytes);
    if (*len == 0)
        return -EINVAL;
    if (start > maxbytes)
        return -EFBIG;
    if (*len > maxbytes || maxbytes - *len < start)
        *len = maxbytes - start;
    return 0;
}

int ext4_fiemap(inode *inode, fiemap_extent_info *fieinfo, u64 start, u64 len)
{
    inode_lock_shared(inode);
    int ret = 0;
    // The cache flag reads the whole extent tree into the status cache first.
    if (fieinfo->fi_flags & EXT4_FIEMAP_FLAG_CACHE) {
        ret = ext4_ext_precache(inode);
        fieinfo->fi_flags &= ~EXT4_FIEMAP_FLAG_CACHE;
    }
    if (!ret)
        ret = ext4_fiemap_check_ranges(inode, start, &len);
    if (!ret) {
        if (fieinfo->fi_flags & EXTENT_MAP_FLAG_XATTR) {
            fieinfo->fi_flags &= ~EXTENT_MAP_FLAG_XATTR;
            ret = iomap_fiemap(inode, fieinfo, start, len, &ext4_iomap_xattr_ops);
        } else {
            ret = iomap_fiemap(inode, fieinfo, start, len, &ext4_iomap_report_ops);
        }
    }
    inode_unlock_shared(inode);
    return ret;
}

int ext4_get_es_cache(inode *inode, fiemap_extent_info *fieinfo, u64 start, u64 len)
{
    if (ext4_has_inline_data(inode)) {
        down_read(&EXT4_I(inode)->xattr_sem);
        bool has_inline = ext4_has_inline_data(inode);
        up_read(&EXT4_I(inode)->xattr_sem);
        if (has_inline)
            return 0;
    }
    if (fieinfo->fi_flags & EXT4_FIEMAP_FLAG_CACHE) {
        inode_lock_shared(inode);
        int err = ext4_ext_precache(inode);
        inode_unlock_shared(inode);
        if (err)
            return err;
        fieinfo->fi_flags &= ~EXT4_FIEMAP_FLAG_CACHE;
    }
    int err = fiemap_prep(inode, fieinfo, start, &len, 0);
    if (err)
        return err;
    err = ext4_fiemap_check_ranges(inode, start, &len);
    if (err)
        return err;
    unsigned bits = inode->i_blkbits;
    u32 lblk = u32(start >> bits);
    u64 last = (start + len - 1) >> bits;
    if (last >= EXT_MAX_BLOCKS)
        last = EXT_MAX_BLOCKS - 1;
    u32 end = u32(last);
    while (lblk <= end) {
        extent_status es;
        u32 next = 0;
        if (!ext4_es_lookup_extent(inode, lblk, &next, &es, nullptr))
            break;
        u32 flags = 0;
        u64 phys = 0;
        if (ext4_es_is_unwritten(&es))
            flags |= EXTENT_UNWRITTEN;
        if (ext4_es_is_delayed(&es))
            flags |= EXTENT_DELALLOC | EXTENT_UNKNOWN;
        if (ext4_es_is_hole(&es))
            flags |= EXT4_FIEMAP_EXTENT_HOLE;
        if (!next)
            flags |= EXTENT_LAST;
        if (!ext4_es_is_delayed(&es) && !ext4_es_is_hole(&es))
            phys = ext4_es_pblock(&es) << bits;
        int ret = fiemap_fill_next_extent(fieinfo, u64(es.es_lblk) << bits, phys, u64(es.es_len) << bits, flags);
        if (ret < 0)
            return ret;
        if (ret == 1 || !next)
            break;
        lblk = next;
    }
    return 0;
}

sector_t ext4_bmap(address_space *mapping, sector_t block)
{
    inode *inode = mapping->host;
    sector_t ret = 0;
    inode_lock_shared(inode);
    if (ext4_has_inline_data(inode))
        goto out;
    // Delayed blocks get their places, and journalled data reaches them, before the answer.
    if (xa_marked(&mapping->page_array, PAGECACHE_TAG_DIRTY) &&
        (test_opt(inode->i_sb, EXT4_MOUNT_DELALLOC) || ext4_should_journal_data(inode)))
        filemap_write_and_wait(mapping);
    ret = iomap_bmap(mapping, block, &ext4_iomap_ops);
out:
    inode_unlock_shared(inode);
    return ret;
}

int ext4_iomap_swap_activate(swap_info_struct *sis, struct file *file, sector_t *span)
{
    return iomap_swapfile_activate(sis, file, span, &ext4_iomap_report_ops);
}

// ---- Switching a file's data journalling -------------------------------------------------------

int ext4_change_inode_journal_flag(inode *inode, bool enable)
{
    ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    jbd2_journal *journal = sbi->s_journal;
    if (!journal)
        return 0;
    if (is_journal_aborted(journal))
        return -EROFS;
    // No folio may carry state of the old mode: the cache is written and dropped first.
    inode_dio_wait(inode);
    filemap_invalidate_lock(inode->i_mapping);
    int err = filemap_write_and_wait(inode->i_mapping);
    if (err) {
        filemap_invalidate_unlock(inode->i_mapping);
        return err;
    }
    truncate_pagecache(inode, 0);
    // Allocations under the semaphore must not recurse into write-back, which takes it.
    u32 nofs = current->flags & PF_MEMALLOC_NOFS;
    current->flags |= PF_MEMALLOC_NOFS;
    down_write(&sbi->s_writepages_rwsem);
    jbd2_journal_lock_updates(journal);
    if (enable) {
        EXT4_I(inode)->i_flags |= EXT4_JOURNAL_DATA_FL;
    } else {
        // No journalled copy of the data may be replayed later over newer data.
        err = jbd2_journal_flush(journal, 0);
        if (err < 0) {
            jbd2_journal_unlock_updates(journal);
            up_write(&sbi->s_writepages_rwsem);
            current->flags = (current->flags & ~PF_MEMALLOC_NOFS) | nofs;
            filemap_invalidate_unlock(inode->i_mapping);
            return err;
        }
        EXT4_I(inode)->i_flags &= ~EXT4_JOURNAL_DATA_FL;
    }
    ext4_set_aops(inode);
    jbd2_journal_unlock_updates(journal);
    up_write(&sbi->s_writepages_rwsem);
    current->flags = (current->flags & ~PF_MEMALLOC_NOFS) | nofs;
    filemap_invalidate_unlock(inode->i_mapping);
    // The flag reaches the disk at once.
    ext4_handle *handle = ext4_journal_start(inode, EXT4_HT_INODE, 1);
    if (IS_ERR(handle))
        return int(PTR_ERR(handle));
    ext4_fc_mark_ineligible(inode->i_sb, EXT4_FC_REASON_JOURNAL_FLAG_CHANGE, handle);
    err = ext4_mark_inode_dirty(handle, inode);
    ext4_handle_sync(handle);
    int err2 = ext4_journal_stop(handle);
    if (!err)
        err = err2;
    if (err)
        ext4_std_error(inode->i_sb, err);
    return err;
}

} // namespace vorel
