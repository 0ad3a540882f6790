// ext4 inodes reaching their slots: the copy of the in-memory inode into the raw slot with its
// block-count forms, ids, times and checksum, the write access and dirtying of the slot's block,
// the growth of the extra area on the way, the dirty-inode hook and write-back without a journal.
#include "ext4.h"
#include "xattr.h"

#include <asm/cacheflush.h>
#include <vorel/blk_plug.h>
#include <vorel/blkdev.h>
#include <vorel/mm.h>
#include <vorel/pagemap.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/string.h>
#include <vorel/user_namespace.h>
#include <vorel/writeback.h>

namespace vorel {

// Stores the slot's checksum, so it has to run after the other raw fields are final;
// ext4_fill_raw_inode calls it last for that reason. Volumes without metadata checksums, or with a
// nonzero creator OS, are left alone. The low 16 bits go into the old part of the slot. The high
// 16 bits are stored only when the slot is larger than the old inode size and the extra area is at
// least 4 bytes long, which is what i_extra_isize and i_checksum_hi occupy together.
static void ext4_inode_csum_set(inode *inode, ext4_inode *raw, ext4_inode_info *ei)
{
    if (!ext4_has_metadata_csum(inode->i_sb) || le32_to_cpu(EXT4_SB(inode->i_sb)->s_es->s_creator_os) != 0)
        return;
    u32 csum = ext4_inode_csum(inode, raw, ei);
    raw->i_checksum_lo = cpu_to_le16(u16(csum));
    if (unsigned(EXT4_SB(inode->i_sb)->s_inode_size) > EXT4_GOOD_OLD_INODE_SIZE && ei->i_extra_isize >= 4)
        raw->i_checksum_hi = cpu_to_le16(u16(csum >> 16));
}

// Picks one of three on-disk forms for a count kept in 512-byte units: 32 bits, 48 bits, or 48
// bits counted in filesystem blocks. It also sets or clears EXT4_HUGE_FILE_FL in ei->i_flags, so
// it must run before those flags are copied to the slot. On -EFSCORRUPTED the raw count and the
// flag stay as they were.
static int ext4_inode_blocks_set(ext4_inode *raw, ext4_inode_info *ei)
{
    inode *inode = &ei->vfs_inode;
    u64 i_blocks = inode->i_blocks;
    super_block *sb = inode->i_sb;
    if (i_blocks <= 0xFFFFFFFFull) {
        raw->i_blocks_lo = cpu_to_le32(u32(i_blocks));
        raw->i_blocks_high = cpu_to_le16(0);
        ei->i_flags &= ~EXT4_HUGE_FILE_FL;
        return 0;
    }
    // Past 32 bits the high half is needed, which the volume must have declared through the
    // huge_file feature. For example 0x123456789 sectors are stored as low 0x23456789 and high 1.
    if (!ext4_has_feature_huge_file(sb))
        return -EFSCORRUPTED;
    if (i_blocks <= 0xFFFFFFFFFFFFull) {
        raw->i_blocks_lo = cpu_to_le32(u32(i_blocks));
        raw->i_blocks_high = cpu_to_le16(u16(i_blocks >> 32));
        ei->i_flags &= ~EXT4_HUGE_FILE_FL;
    } else {
        ei->i_flags |= EXT4_HUGE_FILE_FL;
        // Converts sectors to filesystem blocks so that the number fits 48 bits again. With 4 KiB
        // blocks the shift is 12 - 9 = 3: 0x1000000000000 sectors become 0x200000000000 blocks,
        // stored as low 0 and high 0x2000. The flag set just above tells a reader which unit was
        // used.
        i_blocks >>= (inode->i_blkbits - 9);
        raw->i_blocks_lo = cpu_to_le32(u32(i_blocks));
        raw->i_blocks_high = cpu_to_le16(u16(i_blocks >> 32));
    }
    return 0;
}

// Encodes one timestamp, passing a null extra word when the inode's extra area does not reach that
// field, so nothing is written into bytes that may belong to in-slot attributes.
static void ext4_encode_time_field(timespec64 ts, le32 *base, le32 *extra, bool has_extra)
{
    ext4_encode_time(ts.tv_sec, u32(ts.tv_nsec), base, has_extra ? extra : nullptr);
}

// Copies the in-memory inode into its raw slot and returns the first consistency error found. An
// error does not cut the copy short: the remaining fields and the checksum are still written to
// the buffer, and ext4_mark_iloc_dirty then declines to dirty it. Several fields are skipped under
// certain conditions and keep their previous bytes, which is why a new inode's slot is zeroed
// beforehand.
int ext4_fill_raw_inode(inode *inode, ext4_inode *raw)
{
    ext4_inode_info *ei = EXT4_I(inode);
    super_block *sb = inode->i_sb;
    int err = ext4_inode_blocks_set(raw, ei);
    raw->i_mode = cpu_to_le16(u16(inode->i_mode));
    u32 uid = from_kuid(&init_user_ns, inode->i_uid);
    u32 gid = from_kgid(&init_user_ns, inode->i_gid);
    // With 16-bit ids an id that does not fit is replaced by the overflow id, not cut: uid 70000
    // would otherwise turn into 4464, another user. In the 32-bit form 70000 (0x11170) is split
    // into low 0x1170 and high 1.
    if (test_opt(sb, EXT4_MOUNT_NO_UID32)) {
        raw->i_uid = cpu_to_le16(u16(uid > 0xFFFF ? u32(fs_overflowuid) : uid));
        raw->i_gid = cpu_to_le16(u16(gid > 0xFFFF ? u32(fs_overflowgid) : gid));
        raw->i_uid_high = cpu_to_le16(0);
        raw->i_gid_high = cpu_to_le16(0);
    } else {
        raw->i_uid = cpu_to_le16(u16(uid));
        raw->i_gid = cpu_to_le16(u16(gid));
        // A deleted inode that no orphan list tracks keeps no high halves.
        if (ei->i_dtime && list_empty(&ei->i_orphan) && !test_bit(EXT4_STATE_ORPHAN_FILE, &ei->i_state_flags)) {
            raw->i_uid_high = cpu_to_le16(0);
            raw->i_gid_high = cpu_to_le16(0);
        } else {
            raw->i_uid_high = cpu_to_le16(u16(uid >> 16));
            raw->i_gid_high = cpu_to_le16(u16(gid >> 16));
        }
    }
    raw->i_links_count = cpu_to_le16(u16(inode_nlink(inode)));
    unsigned extra = ei->i_extra_isize;
    ext4_encode_time_field(inode_get_ctime(inode), &raw->i_ctime, &raw->i_ctime_extra,
                           EXT4_FITS_IN_INODE(raw, extra, i_ctime_extra));
    ext4_encode_time_field(inode_get_mtime(inode), &raw->i_mtime, &raw->i_mtime_extra,
                           EXT4_FITS_IN_INODE(raw, extra, i_mtime_extra));
    ext4_encode_time_field(inode_get_atime(inode), &raw->i_atime, &raw->i_atime_extra,
                           EXT4_FITS_IN_INODE(raw, extra, i_atime_extra));
    // Creation time lies wholly in the extra area, so unlike the three times above even its base
    // word depends on i_extra_isize. The base may fit while the extra word does not, hence the
    // second test.
    if (EXT4_FITS_IN_INODE(raw, extra, i_crtime))
        ext4_encode_time(ei->i_crtime_sec, ei->i_crtime_nsec, &raw->i_crtime,
                         EXT4_FITS_IN_INODE(raw, extra, i_crtime_extra) ? &raw->i_crtime_extra : nullptr);
    raw->i_dtime = cpu_to_le32(ei->i_dtime);
    // Must follow ext4_inode_blocks_set, which may have just changed EXT4_HUGE_FILE_FL; copying
    // the flags earlier would store a count and a flag that disagree about the unit.
    raw->i_flags = cpu_to_le32(ei->i_flags);
    if (!test_opt2(sb, EXT4_MOUNT2_HURD_COMPAT))
        raw->i_file_acl_high = cpu_to_le16(u16(ei->i_file_acl >> 32));
    raw->i_file_acl_lo = cpu_to_le32(u32(ei->i_file_acl));
    // The size written is i_disksize, not i_size. With delayed allocation i_size can run ahead of
    // the data that has blocks, and storing it here would expose a range whose contents were not
    // yet written.
    raw->i_size_lo = cpu_to_le32(u32(u64(ei->i_disksize)));
    raw->i_size_high = cpu_to_le32(u32(u64(ei->i_disksize) >> 32));
    raw->i_generation = cpu_to_le32(inode->i_generation);
    // The i_block area has three uses: an encoded device number, inline file contents, or the
    // block map or extent root in i_data. When inline data is present the area is left untouched,
    // since copying i_data over it would destroy file contents.
    if (S_ISCHR(inode->i_mode) || S_ISBLK(inode->i_mode)) {
        ext4_encode_dev(inode->i_rdev, raw->i_block);
    } else if (!((ei->i_flags & EXT4_INLINE_DATA_FL) && ei->i_inline_off)) {
        for (unsigned block = 0; block < EXT4_N_BLOCKS; block++)
            raw->i_block[block] = ei->i_data[block];
    }
    if (!test_opt2(sb, EXT4_MOUNT2_HURD_COMPAT)) {
        // The in-memory counter is stored without its lowest bit, so 10 goes to disk as 5. An
        // inode with EXT4_EA_INODE_FL keeps the full value, because there the field is not an
        // ordinary change counter and a shift would alter it.
        u64 ivers = u64(atomic64_read(&inode->i_version));
        if (!(ei->i_flags & EXT4_EA_INODE_FL))
            ivers >>= 1;
        raw->i_version = cpu_to_le32(u32(ivers));
        if (unsigned(EXT4_SB(sb)->s_inode_size) > EXT4_GOOD_OLD_INODE_SIZE) {
            if (EXT4_FITS_IN_INODE(raw, extra, i_version_hi))
                raw->i_version_hi = cpu_to_le32(u32(ivers >> 32));
            if (extra)
                raw->i_extra_isize = cpu_to_le16(u16(extra));
        }
    }
    // A project id can be kept only on a volume with the project feature. The test on err
    // preserves an earlier block-count error, although here both would be the same code.
    if (ei->i_projid && !ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_PROJECT) && !err)
        err = -EFSCORRUPTED;
    if (unsigned(EXT4_SB(sb)->s_inode_size) > EXT4_GOOD_OLD_INODE_SIZE && EXT4_FITS_IN_INODE(raw, extra, i_projid))
        raw->i_projid = cpu_to_le32(ei->i_projid);
    ext4_inode_csum_set(inode, raw, ei);
    return err;
}

// First half of an inode update: finds the slot's buffer and gets journal write access before the
// contents change. On success iloc->bh carries a reference that ext4_mark_iloc_dirty later drops.
// When write access fails the reference is dropped here and the pointer cleared, so the caller has
// nothing to release. An emergency state is returned at once, without a further error report.
int ext4_reserve_inode_write(ext4_handle *handle, inode *inode, ext4_iloc *iloc)
{
    int err = ext4_emergency_state(inode->i_sb);
    if (err)
        return err;
    err = ext4_get_inode_loc(inode, iloc);
    if (!err) {
        err = ext4_journal_get_write_access(handle, inode->i_sb, iloc->bh, EXT4_JTR_NONE);
        if (err) {
            brelse(iloc->bh);
            iloc->bh = nullptr;
        } else {
            // Tells fast commit that this inode changes in the handle; it is reached only once
            // write access has been granted.
            ext4_fc_track_inode(handle, inode);
        }
    }
    if (err)
        __ext4_std_error(inode->i_sb, __func__, __LINE__, err);
    return err;
}

// Sets the large-file feature when a file passes 2 GiB on a volume without it.
static int ext4_set_large_file(ext4_handle *handle, super_block *sb)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    int err = ext4_journal_get_write_access(handle, sb, sbi->s_sbh, EXT4_JTR_NONE);
    if (err)
        return err;
    // The buffer lock covers the feature change together with the new checksum, so a write of the
    // superblock cannot pick up one without the other.
    lock_buffer(sbi->s_sbh);
    ext4_super_block *es = sbi->s_es;
    // A revision 0 superblock has fixed values for the first inode number and the inode size. Once
    // the revision is raised those two fields count, so they are filled with the same fixed values
    // first; otherwise the volume would be read with a different geometry.
    if (le32_to_cpu(es->s_rev_level) == EXT4_GOOD_OLD_REV) {
        es->s_first_ino = cpu_to_le32(EXT4_GOOD_OLD_FIRST_INO);
        es->s_inode_size = cpu_to_le16(EXT4_GOOD_OLD_INODE_SIZE);
        es->s_rev_level = cpu_to_le32(EXT4_DYNAMIC_REV);
    }
    es->s_feature_ro_compat |= cpu_to_le32(EXT4_FEATURE_RO_COMPAT_LARGE_FILE);
    ext4_superblock_csum_set(sb);
    unlock_buffer(sbi->s_sbh);
    // Marks the handle synchronous, so that stopping it waits for the commit that carries the
    // feature bit.
    ext4_handle_sync(handle);
    return ext4_handle_dirty_metadata(handle, nullptr, sbi->s_sbh);
}

// Second half of an inode update: fills the slot and hands its buffer to the journal. It takes
// over the caller's reference in iloc->bh and drops it on success and on failure alike, so callers
// must not touch the buffer afterwards. Write access must have been obtained in the same handle.
int ext4_mark_iloc_dirty(ext4_handle *handle, inode *inode, ext4_iloc *iloc)
{
    ext4_inode_info *ei = EXT4_I(inode);
    super_block *sb = inode->i_sb;
    int err = ext4_emergency_state(sb);
    if (err) {
        brelse(iloc->bh);
        return err;
    }
    get_bh(iloc->bh);
    ext4_inode *raw = ext4_raw_inode(iloc);
    preempt_disable();
    // A fresh inode may sit in a slot that still holds a deleted inode's bytes.
    // ext4_fill_raw_inode leaves some fields alone, so without the clearing old contents would
    // survive in them and be covered by the new checksum.
    if (test_bit(EXT4_STATE_NEW, &ei->i_state_flags))
        memset(raw, 0, size_t(EXT4_SB(sb)->s_inode_size));
    // The limit is 2 GiB - 1: a size of 2147483647 needs no feature, 2147483648 does. A volume of
    // the oldest revision also qualifies even if the bit is set, because ext4_set_large_file has
    // to raise the revision too.
    bool need_large_file = ei->i_disksize > 0x7FFFFFFFll &&
                           (!ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_LARGE_FILE) ||
                            le32_to_cpu(EXT4_SB(sb)->s_es->s_rev_level) == EXT4_GOOD_OLD_REV);
    err = ext4_fill_raw_inode(inode, raw);
    preempt_enable();
    // On a bad inode the buffer is not marked dirty in this handle, and EXT4_STATE_NEW stays set
    // because the jump passes over the clear_bit below.
    if (err) {
        ext4_error_inode(inode, __func__, __LINE__, iloc->bh->b_blocknr, "corrupted inode contents");
        goto out;
    }
    ext4_update_inode_fsync_trans(handle, inode, 1);
    // For the inode: without a journal the table block joins its metadata buffers, so that an
    // fsync of the inode or of a file below a new directory (which syncs its parents) writes it.
    err = ext4_handle_dirty_metadata(handle, inode, iloc->bh);
    clear_bit(EXT4_STATE_NEW, &ei->i_state_flags);
    // The superblock is touched only after the inode's own buffer was accepted.
    // ext4_set_large_file runs in the same handle, so both changes belong to one transaction.
    if (!err && need_large_file)
        err = ext4_set_large_file(handle, sb);
out:
    // Two references go: the one taken at the start of this method and the one the caller passed
    // in with iloc.
    put_bh(iloc->bh);
    brelse(iloc->bh);
    if (err)
        __ext4_std_error(sb, __func__, __LINE__, err);
    return err;
}

// Grows the area between the old 128-byte inode and the in-slot attributes. The current size must
// fit the slot and be a multiple of four. For a 256-byte slot the new size may be at most 256 -
// 128 = 128. Shrinking is refused with -EINVAL, and asking for the current size changes nothing.
// The callers here hold xattr_sem for writing, since attributes may be moved.
static int __ext4_expand_extra_isize(inode *inode, unsigned new_extra_isize, ext4_iloc *iloc, ext4_handle *handle)
{
    ext4_inode_info *ei = EXT4_I(inode);
    unsigned inode_size = unsigned(EXT4_SB(inode->i_sb)->s_inode_size);
    unsigned cur = ei->i_extra_isize;
    if (EXT4_GOOD_OLD_INODE_SIZE + cur > inode_size || (cur & 3)) {
        ext4_error_inode(inode, __func__, __LINE__, 0, "bad extra_isize %u (inode size %u)", cur, inode_size);
        return -EFSCORRUPTED;
    }
    if (new_extra_isize < cur || new_extra_isize < 4 || new_extra_isize > inode_size - EXT4_GOOD_OLD_INODE_SIZE)
        return -EINVAL;
    ext4_inode *raw = ext4_raw_inode(iloc);
    u8 *area = reinterpret_cast<u8 *>(raw) + EXT4_GOOD_OLD_INODE_SIZE;
    // Attributes start right after the extra area with a magic word: with a current size of 28 it
    // is read from bytes 28 to 31 of the area. The bound test comes before the read, so a full
    // extra area does not lead to a read past the slot.
    bool has_attrs = test_bit(EXT4_STATE_XATTR, &ei->i_state_flags) && cur + 4 <= inode_size - EXT4_GOOD_OLD_INODE_SIZE &&
                     get_unaligned_le32(area + cur) == EXT4_XATTR_MAGIC;
    if (!has_attrs) {
        // The newly gained bytes are cleared before i_extra_isize grows over them, because fields
        // there become valid as soon as the size covers them and would otherwise show leftovers.
        memset(area + cur, 0, new_extra_isize - cur);
        ei->i_extra_isize = u16(new_extra_isize);
        return 0;
    }
    // Attributes in the slot move up, or out to the attribute block when there is no room.
    return ext4_expand_extra_isize_ea(inode, int(new_extra_isize), raw, handle);
}

// Opportunistic growth while an inode is being dirtied; the update goes on whether or not it
// succeeds, so nothing is returned. Too few credits or a busy xattr_sem just means skipping. The
// inode stays below the wanted size, and the next __ext4_mark_inode_dirty comes back here.
static void ext4_try_to_expand_extra_isize(inode *inode, unsigned new_extra_isize, ext4_iloc *iloc, ext4_handle *handle)
{
    ext4_inode_info *ei = EXT4_I(inode);
    if (test_bit(EXT4_STATE_NO_EXPAND, &ei->i_state_flags))
        return;
    // Moving attributes out takes the credits of an attribute update.
    if (ext4_handle_valid(handle) && jbd2_handle_buffer_credits(handle) < __ext4_xattr_set_credits(inode->i_sb, inode, nullptr, 0, false))
        return;
    if (!down_write_trylock(&ei->xattr_sem))
        return;
    // Set for the duration of the work, so a nested call for the same inode returns at the first
    // test. On -ENOSPC it stays set, which spares later updates a search for room that has already
    // failed; after other results it is cleared again.
    set_bit(EXT4_STATE_NO_EXPAND, &ei->i_state_flags);
    // A slot whose attributes would have to move is never tried again.
    if (__ext4_expand_extra_isize(inode, new_extra_isize, iloc, handle) != -ENOSPC)
        clear_bit(EXT4_STATE_NO_EXPAND, &ei->i_state_flags);
    up_write(&ei->xattr_sem);
}

// Grows the extra area on request, in a handle of its own, and waits for xattr_sem instead of
// trying it. The reference in iloc->bh is consumed on each path: by brelse on the early exits, or
// by ext4_mark_iloc_dirty. The handle is started before xattr_sem is taken and stopped after it is
// released.
int ext4_expand_extra_isize(inode *inode, unsigned int new_extra_isize, ext4_iloc *iloc)
{
    ext4_inode_info *ei = EXT4_I(inode);
    if (test_bit(EXT4_STATE_NO_EXPAND, &ei->i_state_flags)) {
        brelse(iloc->bh);
        return -EOVERFLOW;
    }
    ext4_handle *handle = ext4_journal_start(inode, EXT4_HT_INODE, ext4_has_feature_extents(inode->i_sb) ? 24 : 12);
    if (IS_ERR(handle)) {
        brelse(iloc->bh);
        return int(PTR_ERR(handle));
    }
    down_write(&ei->xattr_sem);
    // The test at the top ran without the lock, so the bit may have been set since. Its earlier
    // value is remembered, and the exit path clears the bit only if this call was the one to set
    // it.
    bool no_expand = test_and_set_bit(EXT4_STATE_NO_EXPAND, &ei->i_state_flags);
    int error = ext4_journal_get_write_access(handle, inode->i_sb, iloc->bh, EXT4_JTR_NONE);
    if (error) {
        brelse(iloc->bh);
        goto out_unlock;
    }
    error = __ext4_expand_extra_isize(inode, new_extra_isize, iloc, handle);
    {
        // The slot is written back even when the growth failed, since that call also releases the
        // buffer. The growth's own error takes precedence over this one.
        int rc = ext4_mark_iloc_dirty(handle, inode, iloc);
        if (!error)
            error = rc;
    }
out_unlock:
    if (!no_expand && error != -ENOSPC)
        clear_bit(EXT4_STATE_NO_EXPAND, &ei->i_state_flags);
    up_write(&ei->xattr_sem);
    ext4_journal_stop(handle);
    return error;
}

// The full update of an inode inside a running handle: reserve the slot's buffer, grow the extra
// area if the volume wants a larger one, then fill and dirty the slot. The growth sits in the
// middle because it needs write access already granted, and because the fill must see the new
// i_extra_isize. func and line name the caller in the error report, which takes a positive errno,
// hence -err.
int __ext4_mark_inode_dirty(ext4_handle *handle, inode *inode, const char *func, unsigned int line)
{
    ext4_iloc iloc = {};
    ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    int err = ext4_reserve_inode_write(handle, inode, &iloc);
    if (err)
        goto out;
    if (EXT4_I(inode)->i_extra_isize < sbi->s_want_extra_isize)
        ext4_try_to_expand_extra_isize(inode, sbi->s_want_extra_isize, &iloc, handle);
    err = ext4_mark_iloc_dirty(handle, inode, &iloc);
out:
    if (err)
        ext4_error_inode_err(inode, func, line, 0, -err, "mark_inode_dirty error");
    return err;
}

// Hook for an inode dirtied outside a handle, such as by a time update. It has no way to return an
// error: if no handle can be started the inode's slot is simply not updated here, and failures of
// the update are reported inside ext4_mark_inode_dirty.
void ext4_dirty_inode(inode *inode, int)
{
    ext4_handle *handle = ext4_journal_start(inode, EXT4_HT_INODE, 2);
    if (IS_ERR(handle))
        return;
    ext4_mark_inode_dirty(handle, inode);
    ext4_journal_stop(handle);
}

int ext4_write_inode(inode *inode, writeback_control *wbc)
{
    // A task in memory reclaim must not start or wait for filesystem I/O of this kind. It gets 0
    // after a warning, and the inode's slot is not written by this call.
    if (current->flags & PF_MEMALLOC) {
        WARN_ON_ONCE(1);
        return 0;
    }
    int err = ext4_emergency_state(inode->i_sb);
    if (err)
        return err;
    jbd2_journal *journal = EXT4_SB(inode->i_sb)->s_journal;
    if (journal) {
        // Waiting for a commit while holding an open handle would deadlock, because the commit
        // waits for that handle to end.
        if (ext4_journal_current_handle()) {
            WARN_ON_ONCE(1);
            return -EIO;
        }
        // The inode is in a transaction already: a data-integrity write waits for its commit;
        // a whole-system sync commits once at the end instead.
        if (!wbc->integrity || (wbc->flags & WBC_FROM_SYNC))
            return 0;
        return ext4_fc_commit(journal, EXT4_I(inode)->i_sync_tid);
    }
    // No journal: the slot was filled when the inode was dirtied; a synchronous write-back
    // outside a whole-system sync writes its block now.
    ext4_iloc iloc = {};
    err = __ext4_get_inode_loc_noinmem(inode, &iloc);
    if (err)
        return err;
    if (wbc->integrity && !(wbc->flags & WBC_FROM_SYNC))
        sync_dirty_buffer(iloc.bh);
    // A buffer that was submitted and is not up to date afterwards means its write failed. The
    // report takes EIO as a positive number while the caller gets -EIO.
    if (buffer_req(iloc.bh) && !buffer_uptodate(iloc.bh)) {
        ext4_error_inode_err(inode, __func__, __LINE__, iloc.bh->b_blocknr, EIO, "IO error syncing inode");
        err = -EIO;
    }
    brelse(iloc.bh);
    return err;
}

// Raises i_size and i_disksize to newsize where they are lower and does not shrink either. The two
// are judged separately: with i_size 8192, i_disksize 0 and newsize 4096, i_size stays and
// i_disksize becomes 4096. A true result tells the caller that the inode must be marked dirty,
// since nothing is logged here.
bool ext4_update_inode_size(inode *inode, loff_t newsize)
{
    bool changed = false;
    if (newsize > inode->i_size) {
        i_size_write(inode, newsize);
        changed = true;
    }
    ext4_inode_info *ei = EXT4_I(inode);
    if (newsize > ei->i_disksize) {
        down_write(&ei->i_data_sem);
        // Tested again under i_data_sem, because write-back may have raised i_disksize after the
        // unlocked look; storing blindly could move it backwards.
        if (newsize > ei->i_disksize)
            ei->i_disksize = newsize;
        up_write(&ei->i_data_sem);
        changed = true;
    }
    return changed;
}

// ---- Delayed-allocation reservation -------------------------------------------------------------

// Points a buffer at a disk block.
static void ext4_map_bh(buffer_head *bh, super_block *sb, u64 block)
{
    bh->b_bdev = sb->s_bdev;
    bh->b_blocknr = block;
    bh->b_size = size_t(sb->s_blocksize);
    set_buffer_mapped(bh);
}

// The block a reserved buffer without a disk block points at.
static u64 ext4_da_invalid_block(super_block *sb)
{
    // This is 0xFFFFFFFFFFFF0000, beyond the end of a volume of ordinary size, so a delayed buffer
    // does not alias a real block. If the volume has more blocks than that, the all-ones number is
    // used instead.
    u64 invalid = ~u64(0xFFFF);
    return ext4_blocks_count(sb) > invalid ? ~u64(0) : invalid;
}

// Takes nr_resv clusters out of the free space and adds them to the inode's reservation, so later
// write-back finds room. The unit is clusters, even for the counter named after blocks. On -ENOSPC
// the inode's counter is unchanged. The plain addition relies on the caller holding i_data_sem for
// writing.
static int ext4_da_reserve_space(inode *inode, int nr_resv)
{
    ext4_inode_info *ei = EXT4_I(inode);
    preempt_disable();
    if (ext4_claim_free_clusters(EXT4_SB(inode->i_sb), nr_resv, 0)) {
        preempt_enable();
        return -ENOSPC;
    }
    ei->i_reserved_data_blocks += u32(nr_resv);
    preempt_enable();
    return 0;
}

// Whether the cluster of lblk has a delayed reservation (1), is allocated (2) or neither (0).
static int ext4_clu_alloc_state(inode *inode, u32 lblk)
{
    // The delayed test comes first because an existing reservation already covers the cluster.
    if (ext4_es_scan_clu(inode, &ext4_es_is_delayed, lblk))
        return 1;
    if (ext4_es_scan_clu(inode, &ext4_es_is_mapped, lblk))
        return 2;
    ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    u32 first = EXT4_LBLK_CMASK(sbi, lblk);
    // A miss in the cache does not prove that the cluster is free, so the stored mapping is asked
    // block by block. With 16 blocks per cluster, lblk 21 gives first 16 and a scan of blocks 16
    // to 31; one mapped block is enough to answer 2.
    for (u32 b = first; b < first + sbi->s_cluster_ratio; b++) {
        ext4_map_record m = {};
        m.m_lblk = b;
        m.m_len = 1;
        int ret = ext4_map_query_blocks(nullptr, inode, &m, 0);
        if (ret < 0)
            return ret;
        if (ret > 0)
            return 2;
    }
    return 0;
}

// Reserves the clusters of the delayed range and records it in the cache; i_data_sem is held
// for writing.
static int ext4_insert_delayed_blocks(inode *inode, u32 lblk, u32 len)
{
    ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    bool lclu_allocated = false, end_allocated = false;
    int resv;
    if (sbi->s_cluster_ratio == 1) {
        resv = int(len);
    } else {
        u32 end = lblk + len - 1;
        // Counts the clusters touched, then takes off those at the ends that are already reserved
        // or allocated. With 16 blocks per cluster, lblk 10 and len 30 end at block 39 and touch
        // clusters 0 to 2, so 3. If cluster 0 is allocated, 2 are reserved and lclu_allocated is
        // set.
        resv = int(EXT4_B2C(sbi, end) - EXT4_B2C(sbi, lblk) + 1);
        int st = ext4_clu_alloc_state(inode, lblk);
        if (st < 0)
            return st;
        if (st) {
            resv--;
            lclu_allocated = st == 2;
        }
        // When the range lies in one cluster the first test has covered it; testing the end as
        // well would subtract the same cluster twice.
        if (EXT4_B2C(sbi, lblk) != EXT4_B2C(sbi, end)) {
            st = ext4_clu_alloc_state(inode, end);
            if (st < 0)
                return st;
            if (st) {
                resv--;
                end_allocated = st == 2;
            }
        }
    }
    // Zero is normal here: the new blocks may fall entirely into clusters that are already
    // covered. The range is still recorded as delayed below, and it is recorded only after the
    // reservation succeeded, so no delayed block exists without space behind it.
    if (resv > 0) {
        int ret = ext4_da_reserve_space(inode, resv);
        if (ret)
            return ret;
    }
    ext4_es_insert_delayed_extent(inode, lblk, len, lclu_allocated, end_allocated);
    return 0;
}

// Turns a cache entry into a mapping. False means a known hole, which tells the caller to make a
// reservation. A delayed entry has no disk block, so it returns before m_pblk is worked out.
// Otherwise the offset is added: an entry starting at block 100 with disk block 5000 gives 5003
// for block 103.
static bool ext4_da_use_cached(const extent_status *es, ext4_map_record *map)
{
    if (ext4_es_is_hole(es))
        return false;
    if (ext4_es_is_delayed(es)) {
        map->m_flags |= EXT4_MAP_DELAYED;
        return true;
    }
    map->m_pblk = ext4_es_pblock(es) + map->m_lblk - es->es_lblk;
    map->m_flags |= ext4_es_is_written(es) ? EXT4_MAP_MAPPED : EXT4_MAP_UNWRITTEN;
    return true;
}

// Finds the state of a block for a delayed write and reserves space if it is a hole. The cheap
// ways come first: the cache, then a query under the shared lock. Only a hole goes on to the
// exclusive lock. A return of 0 means map->m_flags tells delayed, mapped or unwritten.
static int ext4_da_map_blocks(inode *inode, ext4_map_record *map)
{
    ext4_inode_info *ei = EXT4_I(inode);
    extent_status es;
    map->m_flags = 0;
    if (ext4_es_lookup_extent(inode, map->m_lblk, nullptr, &es, &map->m_seq)) {
        if (ext4_da_use_cached(&es, map))
            return 0;
    } else {
        down_read(&ei->i_data_sem);
        int ret = ext4_map_query_blocks(nullptr, inode, map, 0);
        up_read(&ei->i_data_sem);
        if (ret != 0)
            return ret < 0 ? ret : 0;
    }
    // Between the checks above and this lock another task may have mapped or reserved the block.
    // Both lookups are therefore repeated under the exclusive lock; without that the same block
    // could be reserved twice.
    down_write(&ei->i_data_sem);
    int ret = 0;
    if (ext4_es_lookup_extent(inode, map->m_lblk, nullptr, &es, &map->m_seq)) {
        if (ext4_da_use_cached(&es, map))
            goto out;
    } else {
        map->m_flags = 0;
        ret = ext4_map_query_blocks(nullptr, inode, map, 0);
        if (ret != 0) {
            ret = ret < 0 ? ret : 0;
            goto out;
        }
    }
    map->m_flags = 0;
    ret = ext4_insert_delayed_blocks(inode, map->m_lblk, map->m_len);
    if (!ret)
        map->m_flags |= EXT4_MAP_DELAYED;
    // Inserting the delayed extent may move the cache's sequence number on, so it is read again
    // while the lock still keeps other writers out.
    map->m_seq = READ_ONCE(ei->i_es_seq);
out:
    up_write(&ei->i_data_sem);
    return ret;
}

// get_block callback of delayed writes: it prepares one buffer without allocating disk space. It
// takes no journal handle, so ext4_da_write_begin can run without one. The buffer must be exactly
// one filesystem block, and create must be set.
int ext4_da_get_block_prep(inode *inode, u64 iblock, buffer_head *bh, int create)
{
    BUG_ON(create == 0);
    BUG_ON(bh->b_size != inode->i_sb->s_blocksize);
    ext4_map_record map = {};
    map.m_lblk = u32(iblock);
    map.m_len = 1;
    int ret = ext4_da_map_blocks(inode, &map);
    if (ret < 0)
        return ret;
    if (map.m_flags & EXT4_MAP_DELAYED) {
        // The buffer counts as mapped although its block number is a placeholder; write-back looks
        // for buffers that are both mapped and delayed. The new mark makes the write path zero the
        // parts of the block it does not fill, instead of reading them from the device.
        ext4_map_bh(bh, inode->i_sb, ext4_da_invalid_block(inode->i_sb));
        set_buffer_new(bh);
        set_buffer_delay(bh);
        return 0;
    }
    ext4_map_bh(bh, inode->i_sb, map.m_pblk);
    bh->b_state = (bh->b_state & ~static_cast<unsigned long>(EXT4_MAP_FLAGS)) | map.m_flags;
    // Allocated but unwritten blocks hold old device contents, so they are treated as new and
    // zeroed around the write. The state assignment above replaced the mapping bits with the
    // unwritten one alone, so mapped has to be set again.
    if (buffer_unwritten(bh)) {
        set_buffer_new(bh);
        set_buffer_mapped(bh);
    }
    return 0;
}

// ---- Buffered writes ----------------------------------------------------------------------------

// The reason the write-back of a volume's inodes is asked for when free space runs low.
constexpr int EXT4_WB_REASON_FS_FREE_SPACE = 6;

// Delayed allocation is refused while free space runs low against the reserved clusters.
static bool ext4_nonda_switch(super_block *sb)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    s64 free_clusters = atomic64_read(&sbi->s_freeclusters_counter);
    s64 dirty_clusters = atomic64_read(&sbi->s_dirtyclusters_counter);
    // Write-back is asked for earlier than delayed allocation is refused, which gives reservations
    // a chance to turn into allocations. With 100 dirty clusters the request starts below 200 free
    // ones, while the result below becomes true under 150: 2 * 149 = 298 is less than 300, 2 * 150
    // is not.
    if (dirty_clusters && free_clusters < 2 * dirty_clusters)
        try_to_writeback_inodes_sb(sb, EXT4_WB_REASON_FS_FREE_SPACE);
    return 2 * free_clusters < 3 * dirty_clusters || free_clusters < dirty_clusters;
}

// Stored in fsdata by ext4_da_write_begin to tell ext4_da_write_end that the write was begun the
// immediate way, with a handle running, and must be ended the same way.
constexpr uintptr_t FALL_BACK_TO_NONDELALLOC = 1;


// The blocks of one folio when they are journalled (0 without a journal).
static int ext4_journal_blocks_per_folio(inode *inode)
{
    // The 12 stands for 4 KiB folios: with 1 KiB blocks the result is 1 << 2 = 4, with 4 KiB
    // blocks it is 1.
    return EXT4_SB(inode->i_sb)->s_journal ? 1 << (12 - inode->i_blkbits) : 0;
}

static int ext4_write_handle_credits(inode *inode)
{
    return ext4_chunk_trans_blocks(inode, ext4_journal_blocks_per_folio(inode)) + 1;
}

// get_block of immediate allocation: the blocks are allocated in the running handle.
static int ext4_get_block_create(inode *inode, u64 iblock, buffer_head *bh, int create)
{
    return _ext4_get_block(inode, iblock, bh, create ? int(EXT4_GET_BLOCKS_CREATE) : 0);
}

// Allocates blocks marked unwritten whatever the create argument says. A reader that finds them
// before their data has been written sees zeros, not old device contents; the mark is removed
// after the I/O.
int ext4_get_block_unwritten(inode *inode, u64 iblock, buffer_head *bh, int)
{
    return _ext4_get_block(inode, iblock, bh, int(EXT4_GET_BLOCKS_CREATE_UNWRIT_EXT));
}

// Undoes what a failed or short write left past i_size. The caller must have unlocked its folio,
// because dropping the page cache locks the folios there.
void ext4_truncate_failed_write(inode *inode)
{
    // Drop the cache past the size, and the delayed blocks there with their reservation; the
    // blocks the failed write was given past the size go back.
    filemap_invalidate_lock(inode->i_mapping);
    loff_t size = inode->i_size;
    truncate_inode_pages(inode->i_mapping, size);
    // Rounds up, so the block holding the last valid byte survives: with size 5000 and 4 KiB
    // blocks, (5000 + 4095) >> 12 gives 2, and block 1 is kept.
    u32 first = u32((u64(size) + inode->i_sb->s_blocksize - 1) >> inode->i_blkbits);
    down_write(&EXT4_I(inode)->i_data_sem);
    ext4_es_remove_extent(inode, first, EXT_MAX_BLOCKS - first);
    up_write(&EXT4_I(inode)->i_data_sem);
    if (ext4_can_truncate(inode))
        ext4_truncate(inode);
    filemap_invalidate_unlock(inode->i_mapping);
}

// Stops a buffered write's handle.  When the write reached past the size, the blocks it
// instantiated there are truncated away, guarded by an orphan entry until they are gone.
int ext4_write_stop_and_trim(ext4_handle *handle, inode *inode, loff_t pos, unsigned len)
{
    // Compares with the size after the write has updated it, so a complete write finds nothing to
    // trim. For pos 4096 and len 4096 with 1000 bytes copied, i_size is 5096 and the planned end
    // 8192 lies past it, so the surplus is removed.
    bool extended = pos + len > inode->i_size;
    if (extended && ext4_can_truncate(inode))
        ext4_orphan_add(handle, inode);
    // The orphan entry joins the same transaction as the allocation. If the system stops before
    // the truncation below is done, the entry makes recovery finish it. The truncation itself runs
    // after this handle has ended.
    int ret = ext4_journal_stop(handle);
    if (extended) {
        ext4_truncate_failed_write(inode);
        // An inode without links stays on the orphan list, since it still has to be deleted when
        // its last user goes.
        if (inode_nlink(inode))
            ext4_orphan_del(nullptr, inode);
    }
    return ret;
}

// Begins a write with immediate allocation. On success outside the inline case it returns with the
// folio locked and referenced and a handle running, which ext4_write_end or
// ext4_journalled_write_end picks up as the current handle and stops. On failure it has released
// all three itself.
int ext4_write_begin(const kiocb *iocb, address_space *mapping, loff_t pos, unsigned len, folio **foliop,
                            void **)
{
    inode *inode = mapping->host;
    int ret = ext4_emergency_state(inode->i_sb);
    if (ret)
        return ret;
    // Small files are written into the inode while they fit.
    if (test_bit(EXT4_STATE_MAY_INLINE_DATA, &EXT4_I(inode)->i_state_flags)) {
        ret = ext4_try_to_write_inline_data(mapping, inode, pos, len, foliop);
        if (ret < 0)
            return ret;
        if (ret == 1)
            return 0;
    }
    pgoff_t index = pgoff_t(pos >> PAGE_SHIFT);
    unsigned from = unsigned(pos & (PAGE_SIZE - 1));
    int needed = ext4_write_handle_credits(inode);
    (void)iocb;
    for (;;) {
        folio *f = __filemap_get_folio(mapping, index, PCF_WRITE_BEGIN, mapping_gfp_mask(mapping));
        if (IS_ERR(f))
            return int(PTR_ERR(f));
        // One call serves one folio: from 4000 with len 200 in a 4096-byte folio is cut to 96, and
        // the caller comes back for the rest.
        if (len > folio_bytes(f) - from)
            len = unsigned(folio_bytes(f) - from);
        if (!folio_buffers(f))
            create_empty_buffers(f, inode->i_sb->s_blocksize, 0);
        folio_unlock(f);
        // A handle is never started under a folio lock.
        ext4_handle *handle = ext4_journal_start(inode, EXT4_HT_WRITE_PAGE, needed);
        if (IS_ERR(handle)) {
            folio_put(f);
            return int(PTR_ERR(handle));
        }
        folio_lock(f);
        // The folio was unlocked while the handle was started, so it may have been truncated out
        // of the file in the meantime. Writing into it would lose the data; the loop starts again
        // with a fresh lookup.
        if (f->p.mapping != mapping) {
            folio_unlock(f);
            folio_put(f);
            ext4_journal_stop(handle);
            continue;
        }
        folio_wait_stable(f);
        if (ext4_should_journal_data(inode)) {
            // Logged data: every buffer the write covers joins the handle's transaction.
            ret = ext4_block_write_begin(handle, f, pos, len, ext4_get_block_create);
            if (!ret)
                ret = ext4_walk_page_buffers(handle, inode, folio_buffers(f), from, from + len, nullptr,
                                             do_journal_get_write_access);
        } else {
            ret = __block_write_begin(f, pos, len,
                                      ext4_should_dioread_nolock(inode) ? ext4_get_block_unwritten
                                                                        : ext4_get_block_create);
        }
        if (!ret) {
            *foliop = f;
            return 0;
        }
        // Unlocked before the trim, since ext4_write_stop_and_trim may drop cached folios past the
        // size and needs their locks. The extra reference is given up afterwards.
        folio_unlock(f);
        ext4_write_stop_and_trim(handle, inode, pos, len);
        folio_put(f);
        if (ret == -EAGAIN)
            continue;
        return ret;
    }
}

// Finishes a write begun by ext4_write_begin: publishes the copied bytes, raises the sizes, logs
// the inode and ends the handle. It returns the bytes accepted, or the first error.
int ext4_write_end(const kiocb *, address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                          folio *f, void *)
{
    inode *inode = mapping->host;
    if (ext4_has_inline_data(inode) && test_bit(EXT4_STATE_MAY_INLINE_DATA, &EXT4_I(inode)->i_state_flags))
        return ext4_write_inline_data_end(inode, pos, len, copied, f);
    ext4_handle *handle = ext4_journal_current_handle();
    // Remembered before the size is raised. If the write began past the old end,
    // pagecache_isize_extended has to deal with the folio that held that end, because the gap up
    // to pos now lies inside the file.
    loff_t old_size = inode->i_size;
    copied = unsigned(block_write_end(pos, len, copied, f));
    // Nothing copied moves no size, even from a position past the end.
    bool i_size_changed = copied && ext4_update_inode_size(inode, pos + copied);
    folio_unlock(f);
    folio_put(f);
    if (old_size < pos)
        pagecache_isize_extended(inode, old_size, pos);
    int ret = 0;
    if (i_size_changed)
        ret = ext4_mark_inode_dirty(handle, inode);
    // With the sizes already raised, this trims only blocks past what was really copied.
    int ret2 = ext4_write_stop_and_trim(handle, inode, pos, len);
    if (!ret)
        ret = ret2;
    return ret ? ret : int(copied);
}

// Begins a delayed write: it reserves space but starts no handle, which is the main difference
// from ext4_write_begin. When space runs short or inline data is possible, it hands over to that
// method and leaves the marker in fsdata for the end of the write.
int ext4_da_write_begin(const kiocb *iocb, address_space *mapping, loff_t pos, unsigned len,
                               folio **foliop, void **fsdata)
{
    inode *inode = mapping->host;
    int ret = ext4_emergency_state(inode->i_sb);
    if (ret)
        return ret;
    // Inline contents are written in place (or converted to an allocated block) without delay.
    if (ext4_nonda_switch(inode->i_sb) || ext4_has_inline_data(inode) ||
        test_bit(EXT4_STATE_MAY_INLINE_DATA, &EXT4_I(inode)->i_state_flags)) {
        *fsdata = reinterpret_cast<void *>(FALL_BACK_TO_NONDELALLOC);
        return ext4_write_begin(iocb, mapping, pos, len, foliop, fsdata);
    }
    *fsdata = nullptr;
    pgoff_t index = pgoff_t(pos >> PAGE_SHIFT);
    unsigned from = unsigned(pos & (PAGE_SIZE - 1));
    folio *f = __filemap_get_folio(mapping, index, PCF_WRITE_BEGIN, mapping_gfp_mask(mapping));
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    if (len > folio_bytes(f) - from)
        len = unsigned(folio_bytes(f) - from);
    ret = __block_write_begin(f, pos, len, ext4_da_get_block_prep);
    if (ret < 0) {
        folio_unlock(f);
        folio_put(f);
        // The folio is already unlocked here, as ext4_truncate_failed_write requires. It drops the
        // reservations this write made past the end; a failed write inside the file leaves its
        // reservations for write-back.
        if (pos + len > inode->i_size)
            ext4_truncate_failed_write(inode);
        return ret;
    }
    *foliop = f;
    return 0;
}

// Finishes a delayed write. Usually only i_size moves, and i_disksize follows when write-back has
// placed the data. A handle is needed only if the last block already has a written disk block,
// because then write-back may have nothing to allocate and would not raise i_disksize.
int ext4_da_write_end(const kiocb *iocb, address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                             folio *f, void *fsdata)
{
    inode *inode = mapping->host;
    if (reinterpret_cast<uintptr_t>(fsdata) == FALL_BACK_TO_NONDELALLOC)
        return ext4_write_end(iocb, mapping, pos, len, copied, f, fsdata);
    // A short copy into a folio that is not up to date leaves bytes nobody filled, so the copy is
    // counted as zero and the caller tries again.
    if (copied < len && !folio_test_uptodate(f)) {
        copied = 0;
    }
    buffer_head *head = folio_buffers(f);
    if (!head) {
        folio_unlock(f);
        folio_put(f);
        return -EIO;
    }
    loff_t old_size = inode->i_size;
    copied = unsigned(block_write_end(pos, len, copied, f));
    loff_t new_i_size = pos + copied;
    bool disksize_changed = false;
    if (copied && new_i_size > inode->i_size) {
        i_size_write(inode, new_i_size);
        // The block of the new last byte: written already (not delayed), the on-disk size may
        // follow now; else write-back raises it.
        if (copied) {
            // Finds the buffer that holds the last byte. With 1 KiB blocks, a folio at 0 and a new
            // size of 3000, the offset is 2999, 2999 >> 10 is 2, and the walk takes two steps from
            // the head.
            size_t off = size_t((new_i_size - 1) - folio_pos(f));
            buffer_head *bh = head;
            for (size_t b = off >> inode->i_blkbits; b; b--)
                bh = bh->b_this_page;
            if (buffer_mapped(bh) && !buffer_delay(bh) && !buffer_unwritten(bh) &&
                new_i_size > EXT4_I(inode)->i_disksize) {
                ext4_update_inode_size(inode, new_i_size);
                disksize_changed = true;
            }
        }
    }
    folio_unlock(f);
    folio_put(f);
    if (old_size < pos)
        pagecache_isize_extended(inode, old_size, pos);
    if (disksize_changed) {
        // Started after the folio was unlocked, keeping the rule that a handle does not begin
        // under a folio lock.
        ext4_handle *handle = ext4_journal_start(inode, EXT4_HT_INODE, 1);
        if (IS_ERR(handle))
            return int(PTR_ERR(handle));
        ext4_mark_inode_dirty(handle, inode);
        ext4_journal_stop(handle);
    }
    return int(copied);
}

// ---- Data journalling ---------------------------------------------------------------------------

int ext4_walk_page_buffers(ext4_handle *handle, inode *inode, buffer_head *head, unsigned from, unsigned to,
                           int *partial, int (*fn)(ext4_handle *, struct inode *, buffer_head *))
{
    unsigned block_start = 0;
    buffer_head *bh = head;
    do {
        buffer_head *next = bh->b_this_page;
        unsigned block_end = block_start + unsigned(bh->b_size);
        // A block belongs to the range if they overlap at all: with 1 KiB blocks, 1000 to 3000
        // covers blocks 0, 1 and 2, and block 3 is outside. A block outside that is not up to date
        // sets *partial, which tells the caller that the folio as a whole cannot be called up to
        // date. An error from fn ends the walk at once.
        if (block_end <= from || block_start >= to) {
            if (partial && !buffer_uptodate(bh))
                *partial = 1;
        } else {
            int err = fn(handle, inode, bh);
            if (err)
                return err;
        }
        block_start = block_end;
        bh = next;
    } while (bh != head);
    return 0;
}

// Callback that announces a buffer to the transaction. It has to run before write_end_fn logs the
// same buffer in that handle.
int do_journal_get_write_access(ext4_handle *handle, inode *inode, buffer_head *bh)
{
    // A buffer without a block, or one the journal freed in this transaction, holds nothing to log.
    if (!buffer_mapped(bh) || buffer_freed(bh))
        return 0;
    return ext4_journal_get_write_access(handle, inode->i_sb, bh, EXT4_JTR_NONE);
}

// The folio goes on the write-back lists of a regular file (whose write-back commits and then
// checkpoints it); the buffer itself is logged like metadata.
static int ext4_dirty_journalled_data(ext4_handle *handle, inode *inode, buffer_head *bh)
{
    folio *f = bh->b_folio;
    if (S_ISREG(inode->i_mode))
        folio_mark_dirty(f);
    return ext4_handle_dirty_metadata(handle, inode, bh);
}

// Callback that logs a filled buffer, the counterpart of do_journal_get_write_access and with the
// same exceptions. The new mark is cleared, so a later ext4_journalled_zero_new_buffers passes
// over the block and does not wipe what was written.
int write_end_fn(ext4_handle *handle, inode *inode, buffer_head *bh)
{
    if (!buffer_mapped(bh) || buffer_freed(bh))
        return 0;
    set_buffer_uptodate(bh);
    int ret = ext4_dirty_journalled_data(handle, inode, bh);
    // File data: no metadata read priority for later reads of the block.
    clear_buffer_meta(bh);
    clear_buffer_prio(bh);
    clear_buffer_new(bh);
    return ret;
}

// An empty or reversed range does nothing; callers count on that when a block has no part to
// clear.
static void ext4_zero_in_folio(folio *f, unsigned from, unsigned to)
{
    if (from < to) {
        memset(static_cast<char *>(page_address(&f->p)) + from, 0, to - from);
        flush_dcache_page(&f->p);
    }
}

// The new buffers of [from, to) are zeroed where the folio is not up to date and logged, so
// that no stale block contents ever show.
static void ext4_journalled_zero_new_buffers(ext4_handle *handle, inode *inode, folio *f, unsigned from,
                                             unsigned to)
{
    buffer_head *head = folio_buffers(f);
    buffer_head *bh = head;
    unsigned block_start = 0;
    do {
        unsigned block_end = block_start + unsigned(bh->b_size);
        if (buffer_new(bh) && block_end > from && block_start < to) {
            if (!folio_test_uptodate(f)) {
                // The range is cut to the block: for a block from 1024 to 2048 and a range from
                // 1500 to 4000, bytes 1500 to 2047 are cleared.
                unsigned start = block_start > from ? block_start : from;
                unsigned end = block_end < to ? block_end : to;
                ext4_zero_in_folio(f, start, end);
            }
            clear_buffer_new(bh);
            write_end_fn(handle, inode, bh);
        }
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);
}

// Prepares the buffers of a locked folio for a write of len bytes: maps blocks that have none,
// zeroes the unwritten parts of new blocks and reads old blocks that are only partly overwritten.
// The range must lie within the folio. In data-journalling mode, new blocks also join the handle's
// transaction.
int ext4_block_write_begin(ext4_handle *handle, folio *f, loff_t pos, unsigned len, get_block_t get_block)
{
    unsigned from = unsigned(size_t(pos) & (folio_bytes(f) - 1));
    unsigned to = from + len;
    inode *inode = folio_file_mapping(f)->host;
    unsigned blocksize = unsigned(inode->i_sb->s_blocksize);
    BUG_ON(!folio_test_locked(f));
    BUG_ON(to > folio_bytes(f));
    BUG_ON(from > to);
    if (!folio_buffers(f))
        create_empty_buffers(f, blocksize, 0);
    bool journal_data = ext4_should_journal_data(inode);
    buffer_head *head = folio_buffers(f);
    // Two entries are enough, because blocks between the first and the last of the range are
    // overwritten completely and need no read.
    buffer_head *wait[2];
    int nr_wait = 0, err = 0;
    u64 block = u64(folio_pos(f)) >> inode->i_blkbits;
    unsigned block_start = 0;
    buffer_head *bh = head;
    do {
        unsigned block_end = block_start + blocksize;
        if (block_end <= from || block_start >= to) {
            if (folio_test_uptodate(f))
                set_buffer_uptodate(bh);
            goto next;
        }
        if (WARN_ON_ONCE(buffer_new(bh)))
            clear_buffer_new(bh);
        if (!buffer_mapped(bh)) {
            WARN_ON(bh->b_size != blocksize);
            err = get_block(inode, block, bh, 1);
            if (err)
                break;
            if (buffer_new(bh)) {
                // The block may have served as metadata before and still have a buffer in the
                // device's own cache. That copy is dropped, since writing it out later would
                // overwrite the new file data.
                clean_bdev_aliases(bh->b_bdev, bh->b_blocknr, 1);
                // The block is logged from its first write: a pending revoke of it ends here.
                if (journal_data) {
                    err = do_journal_get_write_access(handle, inode, bh);
                    if (err)
                        break;
                }
                if (folio_test_uptodate(f)) {
                    // Dirtied by write_end with the rest of the range.
                    set_buffer_uptodate(bh);
                    goto next;
                }
                // Clears the new block on both sides of the write. For a block from 0 to 4096 and
                // a write from 100 to 200, this line clears 200 to 4096 and the next clears 0 to
                // 100. Where the write covers an edge, the range is empty.
                ext4_zero_in_folio(f, to < block_end ? to : block_end, block_end);
                ext4_zero_in_folio(f, block_start, from > block_start ? from : block_start);
                goto next;
            }
        }
        if (folio_test_uptodate(f)) {
            set_buffer_uptodate(bh);
            goto next;
        }
        // Only the first and the last block of the range can be partly written.
        if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh) &&
            (block_start < from || block_end > to)) {
            bh_read_nowait(bh, 0);
            wait[nr_wait++] = bh;
        }
    next:
        block++;
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);
    // Reads that were started are waited for even when the loop broke off with an error, so none
    // is still filling the folio when the method returns.
    while (nr_wait > 0) {
        wait_on_buffer(wait[--nr_wait]);
        if (!buffer_uptodate(wait[nr_wait]))
            err = -EIO;
    }
    // Blocks allocated before the failure are attached to the file and hold old device contents,
    // so they are zeroed. With journalled data they are also logged, because otherwise the zeros
    // would not reach the disk through the journal.
    if (err) {
        if (journal_data)
            ext4_journalled_zero_new_buffers(handle, inode, f, from, to);
        else
            folio_zero_new_buffers(f, from, to);
    }
    return err;
}

// End of a write whose data goes through the journal: the covered buffers are logged in the handle
// that ext4_write_begin started, then the sizes are raised and the inode is logged in the same
// handle. A running, valid handle is required.
int ext4_journalled_write_end(const kiocb *, address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                              folio *f, void *)
{
    inode *inode = mapping->host;
    ext4_handle *handle = ext4_journal_current_handle();
    BUG_ON(!ext4_handle_valid(handle));
    if (ext4_has_inline_data(inode) && test_bit(EXT4_STATE_MAY_INLINE_DATA, &EXT4_I(inode)->i_state_flags))
        return ext4_write_inline_data_end(inode, pos, len, copied, f);
    unsigned from = unsigned(pos & (PAGE_SIZE - 1));
    unsigned to = from + len;
    loff_t old_size = inode->i_size;
    int ret = 0, partial = 0;
    if (copied < len && !folio_test_uptodate(f)) {
        // Blocks that are not up to date cannot keep part of a copy: the caller retries.
        copied = 0;
        ext4_journalled_zero_new_buffers(handle, inode, f, from, to);
    } else {
        // Here the folio is up to date, so the part that was not copied holds valid bytes and is
        // not zeroed. New blocks in it are still logged, since their contents are not on disk yet.
        if (copied < len)
            ext4_journalled_zero_new_buffers(handle, inode, f, from + copied, to);
        ret = ext4_walk_page_buffers(handle, inode, folio_buffers(f), from, from + copied, &partial, write_end_fn);
        if (!partial)
            folio_set_uptodate(f);
    }
    bool size_changed = copied && ext4_update_inode_size(inode, pos + copied);
    // Records the transaction that holds the data. ext4_do_writepages passes this number to
    // ext4_fc_commit before an integrity write-back, and without it the wrong transaction could be
    // waited for.
    EXT4_I(inode)->i_datasync_tid = handle->h_transaction->t_tid;
    folio_unlock(f);
    folio_put(f);
    if (old_size < pos)
        pagecache_isize_extended(inode, old_size, pos);
    if (size_changed) {
        int ret2 = ext4_mark_inode_dirty(handle, inode);
        if (!ret)
            ret = ret2;
    }
    int ret2 = ext4_write_stop_and_trim(handle, inode, pos, len);
    if (!ret)
        ret = ret2;
    return ret ? ret : int(copied);
}

// Logs the first len bytes of a folio: one walk gets write access, the second logs the buffers,
// and the range is added to the inode's entry in the journal. Later steps run even after an error,
// and the first error is returned.
int ext4_journal_folio_buffers(ext4_handle *handle, folio *f, size_t len)
{
    inode *inode = folio_file_mapping(f)->host;
    buffer_head *head = folio_buffers(f);
    int ret = ext4_walk_page_buffers(handle, inode, head, 0, unsigned(len), nullptr, do_journal_get_write_access);
    int err = ext4_walk_page_buffers(handle, inode, head, 0, unsigned(len), nullptr, write_end_fn);
    if (!ret)
        ret = err;
    err = ext4_jbd2_inode_add_write(handle, inode, folio_pos(f), loff_t(len));
    if (!ret)
        ret = err;
    if (ext4_handle_valid(handle) && handle->h_transaction)
        EXT4_I(inode)->i_datasync_tid = handle->h_transaction->t_tid;
    return ret;
}

// Marks a pinned folio so that mpage_prepare_extent_to_map logs it when it finds the mark. Until
// then ext4_release_folio refuses to give up its buffers.
bool ext4_journalled_dirty_folio(address_space *mapping, folio *f)
{
    WARN_ON_ONCE(!folio_buffers(f));
    // A folio that a device may write into behind the journal's back is logged by write-back.
    if (folio_maybe_dma_pinned(f))
        folio_set_owner_priv_1(f);
    return filemap_dirty_folio(mapping, f);
}

int __ext4_journalled_invalidate_folio(folio *f, size_t offset, size_t length)
{
    jbd2_journal *journal = EXT4_SB(folio_file_mapping(f)->host->i_sb)->s_journal;
    // The whole folio goes: its pending journalled dirtying goes with it.
    if (offset == 0 && length == folio_bytes(f))
        folio_clear_owner_priv_1(f);
    return jbd2_journal_invalidate_folio(journal, f, offset, length);
}

// The hook returns nothing, so a failure to drop the buffers can only be warned about. Code that
// can deal with the failure uses the variant above, which returns it.
void ext4_journalled_invalidate_folio(folio *f, size_t offset, size_t length)
{
    WARN_ON(__ext4_journalled_invalidate_folio(f, offset, length) < 0);
}

bool ext4_dirty_folio(address_space *mapping, folio *f)
{
    WARN_ON_ONCE(!folio_test_locked(f) && !folio_test_dirty(f));
    WARN_ON_ONCE(!folio_buffers(f));
    return block_dirty_folio(mapping, f);
}

void ext4_invalidate_folio(folio *f, size_t offset, size_t length)
{
    block_invalidate_folio(f, offset, length);
}

// Says whether the folio's buffers could be freed; false keeps the folio in the cache. The journal
// is asked when there is one, because it may still refer to the buffers after the data has been
// written.
bool ext4_release_folio(folio *f, gfp_t)
{
    // Journalled data still pending keeps its buffers.
    if (folio_test_owner_priv_1(f))
        return false;
    // Buffers the journal still holds keep the folio.
    if (jbd2_journal *journal = EXT4_SB(folio_file_mapping(f)->host->i_sb)->s_journal)
        return jbd2_journal_try_to_free_buffers(journal, f);
    return try_to_free_buffers(f);
}

// Makes a folio writable for a mapping, in one of three ways: logging it whole, reserving its
// blocks for later, or allocating them now. On success the folio comes back locked with
// VM_FAULT_PAGE_LOCKED. The shared invalidate lock is held throughout to keep truncation from
// removing blocks during the fault.
vm_fault_t ext4_page_mkwrite(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    struct file *file = vma->file;
    inode *inode = file->f_inode;
    address_space *mapping = inode->i_mapping;
    if (inode->i_flags & INF_IMMUTABLE)
        return VM_FAULT_BUS_ERROR;
    // A mapped write needs a block under the folio.
    if (ext4_convert_inline_data(inode))
        return VM_FAULT_BUS_ERROR;
    sb_start_pagefault(inode->i_sb);
    file_update_time(file);
    filemap_invalidate_lock_shared(mapping);
    int err;
    vm_fault_t ret;
    folio *f = page_folio(vmf->page);
    if (ext4_should_journal_data(inode)) {
        // The whole folio up to the size is logged in the fault's handle.
        int retries = 0;
        for (;;) {
            ext4_handle *handle = ext4_journal_start(inode, EXT4_HT_WRITE_PAGE, ext4_write_handle_credits(inode) - 1);
            if (IS_ERR(handle)) {
                ret = VM_FAULT_BUS_ERROR;
                goto out;
            }
            folio_lock(f);
            loff_t size = i_size_read(inode);
            // The folio was truncated or now lies past the end. The resulting -EFAULT becomes
            // VM_FAULT_NO_PAGE below, so the access is tried again and judged afresh.
            if (f->p.mapping != mapping || folio_pos(f) >= size) {
                folio_unlock(f);
                ext4_journal_stop(handle);
                err = -EFAULT;
                break;
            }
            size_t len = folio_bytes(f);
            if (folio_pos(f) + loff_t(len) > size)
                len = size_t(size - folio_pos(f));
            err = ext4_block_write_begin(handle, f, folio_pos(f), unsigned(len), ext4_get_block_create);
            if (!err)
                err = ext4_journal_folio_buffers(handle, f, len);
            if (!err) {
                err = ext4_journal_stop(handle);
                folio_wait_stable(f);
                if (err)
                    folio_unlock(f);
                break;
            }
            // The folio lock and the handle are both given up before another attempt. -EAGAIN
            // repeats freely, while for -ENOSPC the retries counter lets ext4_should_retry_alloc
            // put an end to it.
            folio_unlock(f);
            ext4_journal_stop(handle);
            if (err == -EAGAIN)
                continue;
            if (err == -ENOSPC && ext4_should_retry_alloc(inode->i_sb, &retries))
                continue;
            break;
        }
        goto out_ret;
    }
    if (test_opt(inode->i_sb, EXT4_MOUNT_DELALLOC) && !ext4_nonda_switch(inode->i_sb)) {
        err = block_page_mkwrite(vma, vmf, ext4_da_get_block_prep);
        goto out_ret;
    }
    {
        folio_lock(f);
        loff_t size = i_size_read(inode);
        if (f->p.mapping != mapping || folio_pos(f) >= size) {
            folio_unlock(f);
            ret = VM_FAULT_NO_PAGE;
            goto out;
        }
        size_t len = folio_bytes(f);
        // Only the part inside the file matters. With 1 KiB blocks and a size of 2500, the buffers
        // at 0, 1024 and 2048 are tested, and the one at 3072 may stay unmapped.
        if (folio_pos(f) + loff_t(len) > size)
            len = size_t(size - folio_pos(f));
        // Every block already mapped: nothing to allocate, no handle.
        buffer_head *head = folio_buffers(f);
        bool all_mapped = head != nullptr;
        if (head) {
            buffer_head *bh = head;
            size_t at = 0;
            do {
                if (at < len && !buffer_mapped(bh))
                    all_mapped = false;
                at += bh->b_size;
                bh = bh->b_this_page;
            } while (bh != head);
        }
        if (all_mapped) {
            folio_mark_dirty(f);
            folio_wait_stable(f);
            ret = VM_FAULT_PAGE_LOCKED;
            goto out;
        }
        // The folio must be unlocked before a handle is started; block_page_mkwrite receives the
        // fault again and works from there.
        folio_unlock(f);
    }
    {
        ext4_handle *handle = ext4_journal_start(inode, EXT4_HT_WRITE_PAGE, ext4_write_handle_credits(inode) - 1);
        if (IS_ERR(handle)) {
            ret = VM_FAULT_BUS_ERROR;
            goto out;
        }
        err = block_page_mkwrite(vma, vmf, ext4_get_block_create);
        ext4_journal_stop(handle);
    }
out_ret:
    // Translates the error for the fault handler: a vanished folio or a transient failure lets the
    // access be repeated, lack of memory is reported as such, and the rest, including a full disk,
    // becomes a bus error.
    if (err == 0)
        ret = VM_FAULT_PAGE_LOCKED;
    else if (err == -EFAULT || err == -EAGAIN)
        ret = VM_FAULT_NO_PAGE;
    else if (err == -ENOMEM)
        ret = VM_FAULT_OOM;
    else
        ret = VM_FAULT_BUS_ERROR;
out:
    filemap_invalidate_unlock_shared(mapping);
    sb_end_pagefault(inode->i_sb);
    return ret;
}

// ---- Write-back --------------------------------------------------------------------------------

// The longest extent write-back allocates with one handle.
constexpr unsigned MAX_WRITEPAGES_EXTENT_LEN = 2048;
// The buffer states an extent's buffers share: delayed and unwritten.
constexpr unsigned long BH_FLAGS = (1ul << bh_delay) | (1ul << bh_unwritten);
// Buffer state bits are copied straight into map.m_flags while an extent is collected, so their
// positions matter. 0x900 is bits 8 and 11; a renumbering of the states would stop the build here.
static_assert(BH_FLAGS == 0x900);

// Decides whether new blocks are first allocated unwritten and converted after their I/O, so that
// direct reads need no lock against write-back. The write, mapping and write-back paths all ask
// this method and so agree for an inode. It needs a regular file with extents, delayed allocation,
// and data that is not journalled.
bool ext4_should_dioread_nolock(inode *inode)
{
    super_block *sb = inode->i_sb;
    return test_opt(sb, EXT4_MOUNT_DIOREAD_NOLOCK) && S_ISREG(inode->i_mode) &&
           (EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL) && test_opt(sb, EXT4_MOUNT_DELALLOC) &&
           (EXT4_SB(sb)->s_mount_opt & EXT4_MOUNT_DATA_FLAGS) != EXT4_MOUNT_JOURNAL_DATA;
}

// The state of one ext4_writepages call.
struct mpage_da_data {
    struct inode *inode;
    writeback_control *wbc;
    // Whether blocks may be allocated. It is 0 for the journal commit's own pass and for
    // journalled data, where folios go out with the mappings they have.
    unsigned can_map : 1;
    loff_t start_pos; // the first folio of the extent being assembled
    loff_t next_pos;  // just past the last folio added
    loff_t end_pos;   // the last byte of the range
    // The extent being collected or mapped; m_len 0 means there is none. During collection m_flags
    // holds buffer state bits, and after ext4_map_blocks it holds mapping flags.
    ext4_map_record map;
    struct ext4_io_submit io_submit;
    // Set only while a handle is running. While it is 0, a buffer that needs a block stops the
    // scan instead of starting an extent.
    unsigned do_map : 1;
    // Ends the loop in ext4_do_writepages. mpage_release_unused_pages clears it again if collected
    // folios were left over, since those still need a pass.
    unsigned scanned_until_end : 1;
    // Folios were logged during this pass and are not yet written home, so ext4_writepages runs a
    // second pass.
    unsigned journalled_more_data : 1;
};

// Moves start_pos past a finished folio. Folios between start_pos and next_pos are still locked
// and owned by the scan, and mpage_release_unused_pages relies on these bounds to unlock the right
// ones.
static void mpage_folio_done(mpage_da_data *mpd, folio *f)
{
    mpd->start_pos += loff_t(folio_bytes(f));
    mpd->wbc->pages_to_write -= long(folio_nr_pages(f));
    folio_unlock(f);
}

static int mpage_submit_folio(mpage_da_data *mpd, folio *f)
{
    WARN_ON_ONCE(folio_pos(f) != mpd->start_pos);
    folio_clear_dirty_for_io(f);
    // The size is sampled after the folio is cleaned: a racing extension re-dirties it.
    loff_t size = i_size_read(mpd->inode);
    size_t len = folio_bytes(f);
    // For the folio that contains the end of the file, only the valid bytes are written: size
    // 10000 in the folio at 8192 gives 10000 & 4095 = 1808.
    if (folio_pos(f) + loff_t(len) > size)
        len = size_t(size) & (len - 1);
    return ext4_bio_write_folio(&mpd->io_submit, f, len);
}

// Adds the buffer to the extent being collected; false when it cannot join it.
static bool mpage_add_bh_to_extent(mpage_da_data *mpd, u32 lblk, buffer_head *bh)
{
    ext4_map_record *map = &mpd->map;
    // A buffer that needs no mapping is fine only while no extent is collected.
    if (!buffer_dirty(bh) || !buffer_mapped(bh) || (!buffer_delay(bh) && !buffer_unwritten(bh)))
        return map->m_len == 0;
    if (map->m_len == 0) {
        if (!mpd->do_map)
            return false;
        map->m_lblk = lblk;
        map->m_len = 1;
        map->m_flags = u32(bh->b_state & BH_FLAGS);
        return true;
    }
    if (map->m_len >= MAX_WRITEPAGES_EXTENT_LEN)
        return false;
    // Joins only a direct neighbour in the same state: an extent at 100 with length 3 takes block
    // 103. Delayed and unwritten buffers are not mixed, because the extent is mapped with a single
    // set of flags and only delayed blocks use up a reservation.
    if (lblk == map->m_lblk + map->m_len && (bh->b_state & BH_FLAGS) == map->m_flags) {
        map->m_len++;
        return true;
    }
    return false;
}

// Collects the folio's buffers from bh on; a folio needing no mapping is submitted. 0 when the
// scan stops (an extent is complete, a handle is needed, or the end of the file is reached), 1
// to continue, or an error.
static int mpage_process_page_bufs(mpage_da_data *mpd, buffer_head *head, buffer_head *bh, u32 lblk)
{
    inode *inode = mpd->inode;
    // Rounded up, so the partly filled last block still counts: with 4 KiB blocks a size of 5000
    // gives 2.
    u32 blocks = u32((u64(i_size_read(inode)) + inode->i_sb->s_blocksize - 1) >> inode->i_blkbits);
    do {
        BUG_ON(buffer_locked(bh));
        if (lblk >= blocks || !mpage_add_bh_to_extent(mpd, lblk, bh)) {
            // A collected extent is complete at this point and has to be mapped first. With no
            // extent and no handle the scan stops as well, and the folio is taken up again once a
            // handle is running. Otherwise the end of the file was reached inside this folio, and
            // it can be submitted.
            if (mpd->map.m_len)
                return 0;
            if (!mpd->do_map)
                return 0;
            break;
        }
    } while (lblk++, (bh = bh->b_this_page) != head);
    // No buffer here waits for a block, so the folio goes out now. If an extent was collected the
    // folio stays locked, and mpage_map_and_submit_buffers submits it after the mapping.
    if (mpd->map.m_len == 0) {
        int err = mpage_submit_folio(mpd, head->b_folio);
        if (err < 0)
            return err;
        mpage_folio_done(mpd, head->b_folio);
    }
    if (lblk >= blocks) {
        mpd->scanned_until_end = 1;
        return 0;
    }
    return 1;
}

// Stamps the mapped extent's blocks into the folio's buffers. *map_bh is set when the extent
// ends inside the folio: collecting then goes on from the buffer past it.
static int mpage_process_folio(mpage_da_data *mpd, folio *f, u32 *m_lblk, u64 *m_pblk, bool *map_bh)
{
    ext4_io_end *io_end = mpd->io_submit.io_end;
    u32 lblk = *m_lblk;
    u64 pblock = *m_pblk;
    int err = 0;
    unsigned blkbits = mpd->inode->i_blkbits;
    ssize_t io_end_size = 0;
    ext4_io_end_vec *io_end_vec = ext4_last_io_end_vec(io_end);
    buffer_head *head = folio_buffers(f);
    buffer_head *bh = head;
    do {
        // The continue jumps to the loop condition, which moves on both lblk and bh, so buffers
        // before the extent are stepped over.
        if (lblk < mpd->map.m_lblk)
            continue;
        // The extent ends inside this folio. The map is reset and the remaining buffers are
        // examined, which either collects a new extent or submits the folio. The caller must
        // therefore not submit the folio itself, and *map_bh tells it so.
        if (lblk >= mpd->map.m_lblk + mpd->map.m_len) {
            mpd->map.m_len = 0;
            mpd->map.m_flags = 0;
            io_end_vec->size += io_end_size;
            err = mpage_process_page_bufs(mpd, head, bh, lblk);
            if (err > 0)
                err = 0;
            // The new extent starts later in the folio, so the byte range for the end of I/O is no
            // longer continuous and needs a new vector. An extent starting exactly at lblk
            // continues the old one.
            if (!err && mpd->map.m_len && mpd->map.m_lblk > lblk) {
                io_end_vec = ext4_alloc_io_end_vec(io_end);
                if (IS_ERR(io_end_vec)) {
                    err = int(PTR_ERR(io_end_vec));
                    goto out;
                }
                io_end_vec->offset = loff_t(mpd->map.m_lblk) << blkbits;
            }
            *map_bh = true;
            goto out;
        }
        // Only delayed buffers take a number from the new mapping, replacing their placeholder;
        // unwritten ones received theirs when the write began.
        if (buffer_delay(bh)) {
            clear_buffer_delay(bh);
            bh->b_blocknr = pblock++;
        }
        clear_buffer_unwritten(bh);
        io_end_size += ssize_t(1) << blkbits;
    } while (lblk++, (bh = bh->b_this_page) != head);
    io_end_vec->size += io_end_size;
    *map_bh = false;
out:
    *m_lblk = lblk;
    *m_pblk = pblock;
    return err;
}

// Submits the folios of the mapped extent; returns with an extent collected again when the last
// folio holds more buffers needing mapping.
static int mpage_map_and_submit_buffers(mpage_da_data *mpd)
{
    inode *inode = mpd->inode;
    unsigned bpp_bits = PAGE_SHIFT - inode->i_blkbits;
    // Converts blocks to folio numbers. With 1 KiB blocks bpp_bits is 2, so an extent at block 5
    // with length 6 covers blocks 5 to 10, which lie in folios 1 and 2.
    pgoff_t start = pgoff_t(mpd->map.m_lblk >> bpp_bits);
    pgoff_t end = pgoff_t((mpd->map.m_lblk + mpd->map.m_len - 1) >> bpp_bits);
    u64 pblock = mpd->map.m_pblk;
    folio_batch fbatch;
    folio_batch_init(&fbatch);
    int err = 0;
    while (start <= end) {
        unsigned nr = filemap_get_folios(inode->i_mapping, &start, end, &fbatch);
        if (nr == 0)
            break;
        for (unsigned i = 0; i < nr; i++) {
            folio *f = fbatch.folios[i];
            u32 lblk = u32(f->p.index) << bpp_bits;
            bool map_bh = false;
            err = mpage_process_folio(mpd, f, &lblk, &pblock, &map_bh);
            // With map_bh set, the map already describes what comes next, so it must not be reset
            // as it is after the loop. err is 0 in that case, and a nonzero m_len makes the caller
            // map again.
            if (err < 0 || map_bh)
                goto out;
            err = mpage_submit_folio(mpd, f);
            if (err < 0)
                goto out;
            mpage_folio_done(mpd, f);
        }
        folio_batch_release(&fbatch);
    }
    mpd->map.m_len = 0;
    mpd->map.m_flags = 0;
    return 0;
out:
    folio_batch_release(&fbatch);
    return err;
}

// Allocates or converts the blocks of the collected extent. The mapping may come out shorter than
// asked; map->m_len then holds what was obtained, and the rest is collected again by
// mpage_process_folio or a later pass.
static int mpage_map_one_extent(ext4_handle *handle, mpage_da_data *mpd)
{
    inode *inode = mpd->inode;
    ext4_map_record *map = &mpd->map;
    int flags = int(EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_METADATA_NOFAIL | EXT4_GET_BLOCKS_IO_SUBMIT |
                    EXT4_EX_NOCACHE);
    bool dioread_nolock = ext4_should_dioread_nolock(inode);
    if (dioread_nolock)
        flags |= int(EXT4_GET_BLOCKS_UNWRIT_EXT);
    // Delayed blocks take the clusters reserved when they were dirtied.
    if (map->m_flags & (1u << bh_delay))
        flags |= int(EXT4_GET_BLOCKS_DELALLOC_RESERVE);
    int err = __ext4_journal_ensure_credits(handle, ext4_chunk_trans_blocks(inode, int(map->m_len)),
                                            ext4_chunk_trans_blocks(inode, int(map->m_len)), 0);
    if (err < 0)
        return err;
    err = ext4_map_blocks(handle, inode, map, flags);
    if (err < 0)
        return err;
    if (dioread_nolock && (map->m_flags & EXT4_MAP_UNWRITTEN)) {
        // The conversion after the I/O runs in the handle reserved with this one.
        if (!mpd->io_submit.io_end->handle && ext4_handle_valid(handle)) {
            // The reserved handle moves to the end-of-I/O record, and the source pointer is
            // cleared so that stopping the main handle does not release it too. One reserved
            // handle serves the whole record, hence the test that none is there yet.
            mpd->io_submit.io_end->handle = static_cast<ext4_handle *>(handle->h_rsv_handle);
            handle->h_rsv_handle = nullptr;
        }
        mpd->io_submit.io_end->flag |= EXT4_IO_END_UNWRITTEN;
    }
    BUG_ON(map->m_len == 0);
    return 0;
}

// After a transient failure with part of the extent submitted: the folio at start_pos holds
// mapped buffers before the position still to map and goes out with them; start_pos moves to
// that position so that the folio is not released with the unused ones.
static int mpage_submit_partial_folio(mpage_da_data *mpd)
{
    folio *f = filemap_get_folio(mpd->inode->i_mapping, pgoff_t(mpd->start_pos >> PAGE_SHIFT));
    if (IS_ERR_OR_NULL(f))
        return f ? int(PTR_ERR(f)) : -ENOENT;
    // The position still to map must lie strictly inside the folio; otherwise no part of it has
    // been mapped. With 1 KiB blocks, m_lblk 10 gives 10240, inside the folio at 8192, and
    // start_pos moves from 8192 to 10240. mpage_release_unused_pages then skips this folio, which
    // is already unlocked.
    loff_t pos = loff_t(mpd->map.m_lblk) << mpd->inode->i_blkbits;
    int ret;
    if (folio_pos(f) == pos || pos < folio_pos(f) || pos >= folio_pos(f) + loff_t(folio_bytes(f))) {
        WARN_ON_ONCE(1);
        ret = -EINVAL;
    } else {
        ret = mpage_submit_folio(mpd, f);
        if (!ret)
            mpd->start_pos = pos;
    }
    folio_unlock(f);
    folio_put(f);
    return ret;
}

static void ext4_print_free_blocks(inode *inode)
{
    super_block *sb = inode->i_sb;
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_msg(sb, KERN_CRIT, "Total free blocks count %lld",
             (long long)EXT4_C2B(sbi, u64(ext4_count_free_clusters(sb))));
    ext4_msg(sb, KERN_CRIT, "Free/Dirty block details");
    ext4_msg(sb, KERN_CRIT, "free_blocks=%lld",
             (long long)EXT4_C2B(sbi, u64(atomic64_read(&sbi->s_freeclusters_counter))));
    ext4_msg(sb, KERN_CRIT, "dirty_blocks=%lld",
             (long long)EXT4_C2B(sbi, u64(atomic64_read(&sbi->s_dirtyclusters_counter))));
    ext4_msg(sb, KERN_CRIT, "Block reservation details");
    ext4_msg(sb, KERN_CRIT, "i_reserved_data_blocks=%u", EXT4_I(inode)->i_reserved_data_blocks);
}

// Maps the collected extent piece by piece and submits its folios until nothing is left to map. A
// transient failure keeps the folios dirty for a later try. A permanent one sets
// *give_up_on_write, and the caller then discards the delayed data.
static int mpage_map_and_submit_extent(ext4_handle *handle, mpage_da_data *mpd, bool *give_up_on_write)
{
    inode *inode = mpd->inode;
    ext4_map_record *map = &mpd->map;
    bool progress = false;
    int err;
    ext4_io_end_vec *io_end_vec = ext4_alloc_io_end_vec(mpd->io_submit.io_end);
    if (IS_ERR(io_end_vec))
        return int(PTR_ERR(io_end_vec));
    io_end_vec->offset = loff_t(map->m_lblk) << inode->i_blkbits;
    do {
        err = mpage_map_one_extent(handle, mpd);
        if (err < 0) {
            super_block *sb = inode->i_sb;
            if (!ext4_emergency_state(sb)) {
                if (err == -ENOMEM || err == -EAGAIN || (err == -ENOSPC && ext4_count_free_clusters(sb))) {
                    // Transient: the folios stay dirty for a later pass.
                    if (progress) {
                        int perr = mpage_submit_partial_folio(mpd);
                        if (perr)
                            err = perr;
                        goto update_disksize;
                    }
                    return err;
                }
                ext4_msg(sb, KERN_CRIT,
                         "Delayed block allocation failed for inode %llu at logical offset %llu with max blocks %u with error %d",
                         (unsigned long long)inode->i_ino, (unsigned long long)map->m_lblk, map->m_len, err);
                ext4_msg(sb, KERN_CRIT, "This should not happen!! Data will be lost\n");
                if (err == -ENOSPC)
                    ext4_print_free_blocks(inode);
            }
            // The delayed data is lost: the next fsync, msync or sync_file_range says so.
            mapping_set_error(inode->i_mapping, err);
            *give_up_on_write = true;
            return err;
        }
        progress = true;
        err = mpage_map_and_submit_buffers(mpd);
        if (err < 0)
            goto update_disksize;
    } while (map->m_len);

update_disksize: {
    // The on-disk size follows the data submitted, never past the size.
    loff_t disksize = mpd->start_pos;
    if (disksize > READ_ONCE(EXT4_I(inode)->i_disksize)) {
        down_write(&EXT4_I(inode)->i_data_sem);
        loff_t i_size = i_size_read(inode);
        // start_pos counts whole folios and can lie past the end of the file: after a file of 5000
        // bytes it is 8192, and i_disksize becomes 5000. Both comparisons happen under i_data_sem,
        // so neither a truncation nor another update is overridden.
        if (disksize > i_size)
            disksize = i_size;
        if (disksize > EXT4_I(inode)->i_disksize)
            EXT4_I(inode)->i_disksize = disksize;
        up_write(&EXT4_I(inode)->i_data_sem);
        int err2 = ext4_mark_inode_dirty(handle, inode);
        if (err2) {
            ext4_error(inode->i_sb, "Failed to mark inode %llu dirty", (unsigned long long)inode->i_ino);
            if (!err)
                err = err2;
        }
    }
}
    return err;
}

// Unlocks the folios collected but not submitted; with invalidate their delayed data is dropped.
static void mpage_release_unused_pages(mpage_da_data *mpd, bool invalidate)
{
    inode *inode = mpd->inode;
    address_space *mapping = inode->i_mapping;
    // Equal bounds mean that each collected folio was finished through mpage_folio_done and holds
    // no lock any more.
    if (mpd->start_pos >= mpd->next_pos)
        return;
    mpd->scanned_until_end = 0;
    pgoff_t index = pgoff_t(mpd->start_pos >> PAGE_SHIFT);
    pgoff_t end = pgoff_t((mpd->next_pos - 1) >> PAGE_SHIFT);
    if (invalidate) {
        u32 start = u32((u64(mpd->start_pos) + inode->i_sb->s_blocksize - 1) >> inode->i_blkbits);
        u32 last = u32(u64(mpd->next_pos) >> inode->i_blkbits);
        down_write(&EXT4_I(inode)->i_data_sem);
        // Removes the delayed blocks from the cache along with their reservation. For start_pos
        // 8192 and next_pos 16384 with 4 KiB blocks, that is block 2 with length 4 - 2 = 2.
        // Without this the space would stay reserved for data that no longer exists.
        ext4_es_remove_extent(inode, start, last - start);
        up_write(&EXT4_I(inode)->i_data_sem);
    }
    folio_batch fbatch;
    folio_batch_init(&fbatch);
    while (index <= end) {
        unsigned nr = filemap_get_folios(mapping, &index, end, &fbatch);
        if (nr == 0)
            break;
        for (unsigned i = 0; i < nr; i++) {
            folio *f = fbatch.folios[i];
            // This folio was submitted in part by mpage_submit_partial_folio and unlocked there;
            // touching it here would trip the lock check below.
            if (folio_pos(f) < mpd->start_pos)
                continue;
            if (f->p.index + folio_nr_pages(f) - 1 > end)
                continue;
            BUG_ON(!folio_test_locked(f));
            BUG_ON(folio_test_writeback(f));
            if (invalidate) {
                if (folio_mapped(f))
                    folio_clear_dirty_for_io(f);
                block_invalidate_folio(f, 0, folio_bytes(f));
                // The contents are given up, so a later read must fetch the folio from disk again
                // and not trust what is in memory.
                folio_clear_uptodate(f);
            }
            folio_unlock(f);
        }
        folio_batch_release(&fbatch);
    }
}

// Scans the dirty folios from start_pos: those whose buffers are all mapped are submitted, the
// first run of buffers needing blocks becomes the extent to map (with a handle running).
static int mpage_prepare_extent_to_map(mpage_da_data *mpd)
{
    address_space *mapping = mpd->inode->i_mapping;
    writeback_control *wbc = mpd->wbc;
    pgoff_t index = pgoff_t(mpd->start_pos >> PAGE_SHIFT);
    pgoff_t end = pgoff_t(mpd->end_pos >> PAGE_SHIFT);
    if (u64(mpd->end_pos) >> PAGE_SHIFT > ~pgoff_t(0))
        end = ~pgoff_t(0);
    bool integrity = wbc->integrity == 1 || (wbc->flags & WBC_TAG_FIRST);
    // An integrity pass follows a tag that ext4_do_writepages set beforehand. Folios dirtied after
    // that lack it, so a steady writer cannot keep the pass from ending.
    xa_mark_t tag = integrity ? PAGECACHE_TAG_TOWRITE : PAGECACHE_TAG_DIRTY;
    unsigned blkbits = mpd->inode->i_blkbits;
    int err = 0;
    mpd->map.m_len = 0;
    mpd->next_pos = mpd->start_pos;
    folio_batch fbatch;
    folio_batch_init(&fbatch);
    // Folios dirtied behind the journal's back are logged in a handle of their own.
    ext4_handle *handle = nullptr;
    int bpp = ext4_journal_blocks_per_folio(mpd->inode);
    if (ext4_should_journal_data(mpd->inode)) {
        handle = ext4_journal_start(mpd->inode, EXT4_HT_WRITE_PAGE, bpp);
        if (IS_ERR(handle))
            return int(PTR_ERR(handle));
    }
    while (index <= end) {
        unsigned nr = filemap_get_folios_tag(mapping, &index, end, tag, &fbatch);
        if (nr == 0)
            break;
        for (unsigned i = 0; i < nr; i++) {
            folio *f = fbatch.folios[i];
            // Enough for a best-effort pass once the extent covers what is left to write.
            if (wbc->integrity != 1 && wbc->pages_to_write <= long(mpd->map.m_len >> (PAGE_SHIFT - blkbits)))
                goto out;
            // An extent is only made of consecutive folios.
            if (mpd->map.m_len > 0 && mpd->next_pos != folio_pos(f))
                goto out;
            if (handle) {
                // A positive result means that the handle could not be extended, and it is then
                // restarted in a new transaction. This happens before the folio is locked.
                err = __ext4_journal_ensure_credits(handle, bpp, bpp, 0);
                if (err > 0)
                    err = jbd2__journal_restart(handle, bpp, 0, GFP_NOFS);
                if (err < 0)
                    goto out;
                err = 0;
            }
            folio_lock(f);
            // The lookup held no folio lock, so the state is tested again: the folio may have been
            // cleaned or removed from the file. One under write-back is skipped in a best-effort
            // pass, while an integrity pass waits for it below.
            if (!folio_test_dirty(f) || (folio_test_writeback(f) && wbc->integrity != 1) ||
                unlikely(folio_file_mapping(f) != mapping)) {
                folio_unlock(f);
                continue;
            }
            folio_wait_writeback(f);
            BUG_ON(folio_test_writeback(f));
            if (!folio_buffers(f)) {
                ext4_warning_inode(mpd->inode, "page %lu does not have buffers attached", (unsigned long)f->p.index);
                folio_clear_dirty(f);
                folio_unlock(f);
                continue;
            }
            // start_pos moves only while no extent is open; otherwise it must keep pointing at the
            // first folio of the extent.
            if (mpd->map.m_len == 0)
                mpd->start_pos = folio_pos(f);
            mpd->next_pos = folio_pos(f) + loff_t(folio_bytes(f));
            // The commit's write of ordered data may not change metadata: the folio goes out
            // as it is mapped.
            if (!mpd->can_map) {
                err = mpage_submit_folio(mpd, f);
                if (err < 0)
                    goto out;
                if (handle && folio_test_clear_owner_priv_1(f)) {
                    // Dirtied behind the journal's back: logged now, written home after the
                    // commit by another pass.
                    mpd->wbc->pages_to_write -= long(folio_nr_pages(f));
                    loff_t size = i_size_read(mpd->inode);
                    size_t len = folio_bytes(f);
                    if (folio_pos(f) + loff_t(len) > size)
                        len = size > folio_pos(f) ? size_t(size - folio_pos(f)) : 0;
                    err = ext4_journal_folio_buffers(handle, f, len);
                    if (err < 0) {
                        folio_unlock(f);
                        goto out;
                    }
                    mpd->journalled_more_data = 1;
                }
                mpage_folio_done(mpd, f);
                continue;
            }
            buffer_head *head = folio_buffers(f);
            // A result of 0 leaves with err 0, and what was collected is then in mpd->map. If a
            // handle is still needed, m_len is 0 and the folio remains locked between start_pos
            // and next_pos for the release step.
            err = mpage_process_page_bufs(mpd, head, head, u32(u64(folio_pos(f)) >> blkbits));
            if (err <= 0)
                goto out;
            err = 0;
        }
        folio_batch_release(&fbatch);
        cond_resched();
    }
    mpd->scanned_until_end = 1;
    if (handle)
        return ext4_journal_stop(handle);
    return 0;
out:
    folio_batch_release(&fbatch);
    if (handle)
        ext4_journal_stop(handle);
    return err;
}

// Runs one write-back: first a scan without a handle that submits folios already mapped, then
// rounds of collect, map, submit and release, each with a handle. In each round the handle is
// stopped before the leftover folios are unlocked and the collected I/O is submitted.
static int ext4_do_writepages(mpage_da_data *mpd)
{
    writeback_control *wbc = mpd->wbc;
    inode *inode = mpd->inode;
    address_space *mapping = inode->i_mapping;
    super_block *sb = inode->i_sb;
    bool range_whole = false, cycled = true, give_up_on_write = false;
    pgoff_t writeback_index = 0;
    int rsv_blocks = 0;
    blk_plug plug;
    if (!mapping->nr_cached_pages || !xa_marked(&mapping->page_array, PAGECACHE_TAG_DIRTY))
        return 0;
    int ret = ext4_emergency_state(sb);
    if (ret)
        return ret;
    // Logged data is already placed: write-back commits it, then writes the committed copies
    // home and logs what was dirtied behind the journal's back.
    if (ext4_should_journal_data(inode)) {
        mpd->can_map = 0;
        if (wbc->integrity == 1)
            ext4_fc_commit(EXT4_SB(sb)->s_journal, EXT4_I(inode)->i_datasync_tid);
    }
    mpd->journalled_more_data = 0;
    if (ext4_should_dioread_nolock(inode))
        rsv_blocks = 1 + ext4_ext_index_trans_blocks(inode, int(PAGE_SIZE >> inode->i_blkbits));
    if (wbc->flags & WBC_CYCLIC) {
        writeback_index = mapping->writeback_cursor;
        // A cyclic pass that starts in the middle has a second part to do. With the cursor at
        // folio 50, the first part runs from there to the end, and the retry covers folios 0 to
        // 49, up to byte 204799.
        if (writeback_index)
            cycled = false;
        mpd->start_pos = loff_t(writeback_index) << PAGE_SHIFT;
        mpd->end_pos = OFFSET_MAX;
    } else {
        mpd->start_pos = wbc->range_first;
        mpd->end_pos = wbc->range_last;
        range_whole = wbc->range_first == 0 && wbc->range_last == OFFSET_MAX;
    }
    ext4_io_submit_init(&mpd->io_submit, wbc);
retry:
    if (wbc->integrity == 1 || (wbc->flags & WBC_TAG_FIRST)) {
        // The folio number is held at the largest 32-bit value; without that an end such as
        // OFFSET_MAX would be cut to its low bits.
        u64 last = u64(mpd->end_pos) >> PAGE_SHIFT;
        tag_pages_for_writeback(mapping, u32(u64(mpd->start_pos) >> PAGE_SHIFT), last > ~0u ? ~0u : u32(last));
    }
    blk_start_plug(&plug);
    // Folios already mapped go out first, without a handle.
    mpd->do_map = 0;
    mpd->scanned_until_end = 0;
    mpd->io_submit.io_end = ext4_init_io_end(inode, GFP_KERNEL);
    if (!mpd->io_submit.io_end) {
        ret = -ENOMEM;
        goto unplug;
    }
    ret = mpage_prepare_extent_to_map(mpd);
    // The scan stops with a folio locked when it meets a buffer that needs a block. It must be
    // unlocked here, because the next step starts a handle, and a handle is not started under a
    // folio lock. Nothing is discarded.
    mpage_release_unused_pages(mpd, false);
    ext4_io_submit(&mpd->io_submit);
    ext4_put_io_end_defer(mpd->io_submit.io_end);
    mpd->io_submit.io_end = nullptr;
    if (ret < 0)
        goto unplug;
    // After the first scan the loop runs only if something needs mapping and the write budget is
    // not used up.
    while (!mpd->scanned_until_end && wbc->pages_to_write > 0) {
        mpd->io_submit.io_end = ext4_init_io_end(inode, GFP_KERNEL);
        if (!mpd->io_submit.io_end) {
            ret = -ENOMEM;
            break;
        }
        WARN_ON_ONCE(!mpd->can_map);
        // The first pass over logged data always reaches the end or fails.
        BUG_ON(ext4_should_journal_data(inode));
        ext4_handle *handle = __ext4_journal_start_sb(inode, sb, __LINE__, EXT4_HT_WRITE_PAGE,
                                                      ext4_chunk_trans_blocks(inode, MAX_WRITEPAGES_EXTENT_LEN),
                                                      rsv_blocks, 0);
        if (IS_ERR(handle)) {
            ret = int(PTR_ERR(handle));
            ext4_msg(sb, KERN_CRIT, "%s: jbd2_start: %ld pages, ino %llu; err %d", __func__, wbc->pages_to_write,
                     (unsigned long long)inode->i_ino, ret);
            ext4_put_io_end(mpd->io_submit.io_end);
            mpd->io_submit.io_end = nullptr;
            break;
        }
        mpd->do_map = 1;
        ret = mpage_prepare_extent_to_map(mpd);
        if (!ret && mpd->map.m_len)
            ret = mpage_map_and_submit_extent(handle, mpd, &give_up_on_write);
        // Without a journal no handle is synchronous: it ends before the folios are released.
        ext4_journal_stop(handle);
        mpd->do_map = 0;
        // The data is dropped only after a permanent failure; otherwise the folios are just
        // unlocked and stay dirty. start_pos marks where the next round picks up.
        mpage_release_unused_pages(mpd, give_up_on_write);
        ext4_io_submit(&mpd->io_submit);
        ext4_put_io_end(mpd->io_submit.io_end);
        mpd->io_submit.io_end = nullptr;
        // Transient: the folios are still dirty, and the next round collects them again from
        // start_pos with a new handle.
        if (ret == -EAGAIN) {
            ret = 0;
            continue;
        }
        if (ret)
            break;
    }
unplug:
    blk_finish_plug(&plug);
    if (!ret && !cycled && wbc->pages_to_write > 0) {
        cycled = true;
        mpd->end_pos = (loff_t(writeback_index) << PAGE_SHIFT) - 1;
        mpd->start_pos = 0;
        goto retry;
    }
    // Stores where the scan got to, so the next cyclic pass continues there instead of favouring
    // the start of the file.
    if ((wbc->flags & WBC_CYCLIC) || (range_whole && wbc->pages_to_write > 0))
        mapping->writeback_cursor = pgoff_t(u64(mpd->start_pos) >> PAGE_SHIFT);
    return ret;
}

// Writes ordered data for the journal while it commits. Allocating here would need a handle of its
// own and might wait for the very commit in progress, so can_map is 0 and buffers without blocks
// are left for ordinary write-back.
int ext4_normal_submit_inode_data_buffers(jbd2_inode *jinode, writeback_control *wbc)
{
    mpage_da_data mpd = {};
    mpd.inode = jinode->i_vfs_inode;
    mpd.wbc = wbc;
    mpd.can_map = 0;
    return ext4_do_writepages(&mpd);
}

// Entry point of write-back for a file. The shared s_writepages_rwsem is held across both passes,
// so a change of the journalling mode, which would alter the choices made inside, has to wait.
int ext4_writepages(address_space *mapping, writeback_control *wbc)
{
    inode *inode = mapping->host;
    int ret = ext4_emergency_state(inode->i_sb);
    if (ret)
        return ret;
    mpage_da_data mpd = {};
    mpd.inode = inode;
    mpd.wbc = wbc;
    mpd.can_map = 1;
    // Never while a file's journalling mode changes.
    u32 nofs = current->flags & PF_MEMALLOC_NOFS;
    // Memory allocations below must not call back into the filesystem, where they could wait for
    // folios or a transaction this task holds. The previous value of the flag is restored at the
    // end, so a caller that had it set keeps it.
    current->flags |= PF_MEMALLOC_NOFS;
    down_read(&EXT4_SB(inode->i_sb)->s_writepages_rwsem);
    ret = ext4_do_writepages(&mpd);
    // The first pass may have logged folios changed behind the journal's back. In an integrity
    // write the second pass commits them first and then writes them to their final place.
    if (!ret && mpd.journalled_more_data)
        ret = ext4_do_writepages(&mpd);
    up_read(&EXT4_SB(inode->i_sb)->s_writepages_rwsem);
    current->flags = (current->flags & ~PF_MEMALLOC_NOFS) | nofs;
    return ret;
}

} // namespace vorel
