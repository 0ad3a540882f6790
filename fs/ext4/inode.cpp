// ext4 inodes read from their slots: locating an inode's slot in its group's inode table,
// the slot checksum, the time and device encodings, __ext4_iget with its checks and the
// mapping of on-disk flags to VFS flags, and the stat results.  Also truncation, hole punching
// and the zeroing of partial blocks, attribute changes, and eviction.
#include "ext4.h"
#include "xattr.h"
#include "truncate.h"

#include <asm/cacheflush.h>

#include <vorel/blkdev.h>
#include <vorel/crc.h>
#include <vorel/dcache.h>
#include <vorel/mmzone.h>
#include <vorel/namei.h>
#include <vorel/pagemap.h>
#include <vorel/posix_acl.h>
#include <vorel/rmap.h>
#include <vorel/timekeeping.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/stat.h>
#include <vorel/string.h>
#include <vorel/user_namespace.h>
#include <vorel/writeback.h>

namespace vorel {

// ---- Encodings ---------------------------------------------------------------------------------

void ext4_decode_time(s64 *sec, u32 *nsec, le32 base, le32 extra, bool has_extra)
{
    // The stored seconds are a signed 32-bit number, so they are sign-extended before the epoch is
    // added. A base of 0xFFFFFFFF reads as -1, one second before 1970; with epoch bits 1 the same
    // base becomes -1 + 2^32 = 4294967295.
    s64 s = s64(s32(le32_to_cpu(base)));
    u32 ns = 0;
    if (has_extra) {
        u32 e = le32_to_cpu(extra);
        // The low two bits of the extra word count steps of 2^32 seconds, and the 30 bits above
        // them hold the nanoseconds. Slots without the extra word keep the 32-bit range and whole
        // seconds.
        s += s64(e & 3) << 32;
        ns = e >> 2;
    }
    *sec = s;
    *nsec = ns;
}

// Inverse of ext4_decode_time. A null extra means that the slot has no room for the extra word:
// the epoch and the nanoseconds are then dropped and the low 32 bits of the seconds are stored
// alone.
void ext4_encode_time(s64 sec, u32 nsec, le32 *base, le32 *extra)
{
    // The epoch is computed against the sign-extended low half, because that is what the decoder
    // adds it to. For sec = 2147483648 the low half reads as -2147483648, the difference is 2^32
    // and the epoch is 1; a plain sec >> 32 would give 0 and the time would read back as negative.
    s64 low = s64(s32(u32(sec)));
    *base = cpu_to_le32(u32(sec));
    if (extra)
        *extra = cpu_to_le32((nsec << 2) | u32(((sec - low) >> 32) & 3));
}

// Device numbers live in the first two words of the block area. A nonzero first word is the short
// form with 8 bits each for major and minor, so 0x0801 gives 8:1. With a zero first word the
// second one holds the wide form, and two zero words decode to device 0:0.
u32 ext4_decode_dev(const le32 *i_block)
{
    u32 old = le32_to_cpu(i_block[0]);
    if (old)
        return MKDEV((old >> 8) & 0xff, old & 0xff);
    u32 dev = le32_to_cpu(i_block[1]);
    // In the wide form the major takes bits 8 to 19, and the minor is split: its low byte sits in
    // bits 0 to 7 and the rest from bit 20 up. The word 0x11032c gives major 0x103 = 259 and minor
    // 0x2c | 0x100 = 300.
    u32 major = (dev & 0xfff00) >> 8;
    u32 minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
    return MKDEV(major, minor);
}

// Picks the short form when both numbers fit in a byte and the wide form otherwise. The caller's
// array needs at least three words, since the wide form also clears the third.
void ext4_encode_dev(u32 dev, le32 *i_block)
{
    u32 major = MAJOR(dev), minor = MINOR(dev);
    if (major < 256 && minor < 256) {
        i_block[0] = cpu_to_le32((major << 8) | minor);
        i_block[1] = cpu_to_le32(0);
    } else {
        // The zero first word is what tells ext4_decode_dev to look at the second, so it must be
        // written along with the wide form. Device 259:300 is stored as 0x2c | 0x10300 | 0x100000
        // = 0x11032c.
        i_block[0] = cpu_to_le32(0);
        i_block[1] = cpu_to_le32((minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12));
        i_block[2] = cpu_to_le32(0);
    }
}

// ---- Slot checksum -----------------------------------------------------------------------------

static bool ext4_inode_csum_enabled(super_block *sb)
{
    // Both conditions must hold: the metadata checksum feature and a creator field of 0. On a
    // volume with another creator value ext4_inode_csum_verify accepts slots unchecked.
    return ext4_has_metadata_csum(sb) && le32_to_cpu(EXT4_SB(sb)->s_es->s_creator_os) == 0;
}

// Runs crc32c over the whole slot, starting from the inode's own seed, with the stored checksum
// fields replaced by zero bytes so that the result does not depend on them. The seed in ei must be
// set beforehand, and raw must point at a full slot of s_inode_size bytes, because the sum runs to
// the slot's end.
u32 ext4_inode_csum(inode *inode, const ext4_inode *raw, ext4_inode_info *ei)
{
    unsigned inode_size = unsigned(EXT4_SB(inode->i_sb)->s_inode_size);
    const u8 *p = reinterpret_cast<const u8 *>(raw);
    u16 zero = 0;
    constexpr unsigned lo_off = __builtin_offsetof(ext4_inode, i_checksum_lo);
    u32 csum = crc32c(ei->i_csum_seed, p, lo_off);
    // Two zero bytes stand in for i_checksum_lo, and hashing resumes right behind the field.
    // Skipping the field instead would give a different sum.
    csum = crc32c(csum, reinterpret_cast<const u8 *>(&zero), 2);
    unsigned offset = lo_off + 2;
    csum = crc32c(csum, p + offset, EXT4_GOOD_OLD_INODE_SIZE - offset);
    if (inode_size > EXT4_GOOD_OLD_INODE_SIZE) {
        constexpr unsigned hi_off = __builtin_offsetof(ext4_inode, i_checksum_hi);
        // The length of the extra area comes from the raw slot, not from ei. An area of at least 4
        // bytes reaches past i_checksum_hi, so that field is hashed as zeroes too; in a shorter
        // area those two bytes are no checksum and are hashed as they stand.
        unsigned extra = le16_to_cpu(raw->i_extra_isize);
        csum = crc32c(csum, p + EXT4_GOOD_OLD_INODE_SIZE, hi_off - EXT4_GOOD_OLD_INODE_SIZE);
        offset = hi_off;
        if (extra >= 4) {
            csum = crc32c(csum, reinterpret_cast<const u8 *>(&zero), 2);
            offset += 2;
        }
        csum = crc32c(csum, p + offset, inode_size - offset);
    }
    return csum;
}

// Returns 1 for a match and also when inode checksums are off for the volume, 0 for a mismatch.
int ext4_inode_csum_verify(inode *inode, const ext4_inode *raw, ext4_inode_info *ei)
{
    if (!ext4_inode_csum_enabled(inode->i_sb))
        return 1;
    u32 provided = le16_to_cpu(raw->i_checksum_lo);
    u32 calculated = ext4_inode_csum(inode, raw, ei);
    // The stored sum has 32 bits only when the slot has room for the high half; otherwise the
    // computed sum is cut to its low 16 bits. A computed 0x1234ABCD is compared as 0xABCD in a
    // 128-byte slot. The condition has to match the one in ext4_inode_csum, or sums of small slots
    // would fail.
    if (unsigned(EXT4_SB(inode->i_sb)->s_inode_size) > EXT4_GOOD_OLD_INODE_SIZE && le16_to_cpu(raw->i_extra_isize) >= 4)
        provided |= u32(le16_to_cpu(raw->i_checksum_hi)) << 16;
    else
        calculated &= 0xFFFF;
    return provided == calculated;
}

// ---- Locating a slot ---------------------------------------------------------------------------

int __ext4_get_inode_loc(super_block *sb, unsigned long ino, inode *inode, ext4_iloc *iloc, u64 *ret_block)
{
    // On success iloc holds the group, the byte offset in the block and a referenced, up-to-date
    // buffer, which the caller releases with brelse. On failure iloc->bh stays null, so a caller
    // may release it on its error path without a test. A null inode forbids building the block
    // from memory; ret_block is written only when the read itself fails.
    ext4_sb_info *sbi = EXT4_SB(sb);
    iloc->bh = nullptr;
    if (ino < EXT4_ROOT_INO || ino > le32_to_cpu(sbi->s_es->s_inodes_count))
        return -EFSCORRUPTED;
    // Inode numbers start at 1, hence the subtraction. With 8192 inodes in a group, 256-byte slots
    // and 16 slots in a block, inode 8210 is index 17 of group 1: block 1 of that group's table,
    // offset 256.
    iloc->block_group = u32((ino - 1) / sbi->s_inodes_per_group);
    ext4_group_desc *gdp = ext4_get_group_desc(sb, iloc->block_group, nullptr);
    if (!gdp)
        return -EIO;
    unsigned long inodes_per_block = sbi->s_inodes_per_block;
    unsigned long index = (ino - 1) % sbi->s_inodes_per_group;
    iloc->offset = (index % inodes_per_block) * unsigned(sbi->s_inode_size);
    u64 table = ext4_inode_table(sb, gdp);
    // The table address comes from the group descriptor on disk and is checked before a block is
    // computed from it; a corrupt descriptor would otherwise direct reads, and later slot writes,
    // at unrelated blocks.
    if (table <= le32_to_cpu(sbi->s_es->s_first_data_block) || table >= ext4_blocks_count(sb)) {
        ext4_error(sb, "Invalid inode table block %llu in block_group %u", (unsigned long long)table, iloc->block_group);
        return -EFSCORRUPTED;
    }
    u64 block = table + index / inodes_per_block;
    // __GFP_FS is cleared so that memory reclaim started by this allocation does not call back
    // into a file system whose locks the caller may hold.
    buffer_head *bh = bdev_getblk(sb->s_bdev, block, unsigned(sb->s_blocksize),
                                  (mapping_gfp_mask(sb->s_bdev->bd_mapping) & ~__GFP_FS) | __GFP_MOVABLE | __GFP_NOFAIL);
    if (!bh)
        return -ENOMEM;
    if (buffer_uptodate(bh))
        goto has_buffer;
    // The state is tested again under the buffer lock, since another task may have finished
    // reading the block while this one waited. Without the second test a block holding newer
    // changes could be built or read over.
    lock_buffer(bh);
    if (buffer_uptodate(bh)) {
        unlock_buffer(bh);
        goto has_buffer;
    }
    // A block whose other inodes are all free holds nothing worth reading: it is built in
    // memory, when the group's inode bitmap is at hand and the inode keeps no attributes in
    // its slot.
    if (inode && !test_bit(EXT4_STATE_XATTR, &EXT4_I(inode)->i_state_flags)) {
        // The bitmap is used only if it is already cached and up to date. Reading it from disk
        // would cost as much as reading the inode table block that this shortcut tries to avoid.
        buffer_head *bitmap_bh = bdev_getblk(sb->s_bdev, ext4_inode_bitmap(sb, gdp), unsigned(sb->s_blocksize), GFP_NOFS);
        bool others_free = bitmap_bh && buffer_uptodate(bitmap_bh);
        if (others_free) {
            const u8 *map = reinterpret_cast<const u8 *>(bitmap_bh->b_data);
            // First index that shares the block: for index 17 with 16 slots in a block the loop
            // covers bits 16 to 31 and skips 17 itself. One set bit among the others means that
            // the block holds a live inode and has to be read.
            unsigned long start = index - index % inodes_per_block;
            for (unsigned long i = start; i < start + inodes_per_block; i++)
                if (i != index && ((map[i >> 3] >> (i & 7)) & 1))
                    others_free = false;
        }
        brelse(bitmap_bh);
        if (others_free) {
            memset(bh->b_data, 0, bh->b_size);
            // An inode marked new leaves its slot as zeroes. For one already in use the slot is
            // filled from memory, so that a block marked up to date does not present the inode as
            // empty.
            if (!test_bit(EXT4_STATE_NEW, &EXT4_I(inode)->i_state_flags)) {
                preempt_disable();
                ext4_fill_raw_inode(inode, reinterpret_cast<ext4_inode *>(bh->b_data + iloc->offset));
                preempt_enable();
            }
            set_buffer_uptodate(bh);
            unlock_buffer(bh);
            goto has_buffer;
        }
    }
    unlock_buffer(bh);
    // The block is read, with the blocks after it in the table ahead of it.
    if (sbi->s_inode_readahead_blks) {
        // Rounding down with a mask needs s_inode_readahead_blks to be a power of two. With 32
        // blocks, a wanted block 1045 and a table starting at 1030, the window would begin at 1024
        // and is moved up to 1030.
        u64 b = block & ~u64(sbi->s_inode_readahead_blks - 1);
        if (b < table)
            b = table;
        u64 end = b + sbi->s_inode_readahead_blks;
        // When group descriptors carry checksums, their count of unused inodes at the table's end
        // is taken off, so that blocks without inodes in use are not read ahead.
        u32 num = EXT4_INODES_PER_GROUP(sb);
        if (ext4_has_group_desc_csum(sb))
            num -= ext4_itable_unused_count(sb, gdp);
        u64 last = table + (num / inodes_per_block);
        if (end > last)
            end = last;
        for (; b <= end; b++)
            if (b != block && b < ext4_blocks_count(sb)) {
                // Read-ahead is best effort: a failed allocation is silent, and a buffer that
                // another task has locked is skipped instead of waited for.
                buffer_head *ra = bdev_getblk(sb->s_bdev, b, unsigned(sb->s_blocksize), GFP_NOFS | __GFP_NOWARN);
                if (ra) {
                    if (!buffer_uptodate(ra) && trylock_buffer(ra)) {
                        if (buffer_uptodate(ra)) {
                            unlock_buffer(ra);
                        } else {
                            // This extra reference belongs to the read in flight and is dropped by
                            // end_buffer_read_sync, which also unlocks the buffer. The put_bh
                            // below returns the reference taken by bdev_getblk.
                            get_bh(ra);
                            ra->b_end_io = end_buffer_read_sync;
                            submit_bh(REQ_OP_READ | REQ_META, ra);
                        }
                    }
                    put_bh(ra);
                }
            }
    }
    // The wanted block is read synchronously, after the read-ahead has been queued. Its number is
    // handed back so that the caller's message can name it.
    if (ext4_read_bh(bh, REQ_META | REQ_PRIO)) {
        if (ret_block)
            *ret_block = block;
        brelse(bh);
        return -EIO;
    }
has_buffer:
    iloc->bh = bh;
    return 0;
}

// The slot of an inode, with the in-memory shortcut allowed (the inode given) or not.
static int ext4_get_inode_loc_from(inode *inode, ext4_iloc *iloc, struct inode *in_mem)
{
    // Stays 0 when -EIO comes from a missing group descriptor, since no block number exists yet at
    // that point. Only -EIO is reported here; other failures are passed on as they are.
    u64 err_blk = 0;
    int ret = __ext4_get_inode_loc(inode->i_sb, static_cast<unsigned long>(inode->i_ino), in_mem, iloc, &err_blk);
    if (ret == -EIO)
        ext4_error_inode_err(inode, __func__, __LINE__, err_blk, EIO, "unable to read itable block");
    return ret;
}

// Used while an inode is being read in. Its fields in memory are not filled yet, so building the
// block from them would replace the slot on disk with empty data.
int __ext4_get_inode_loc_noinmem(inode *inode, ext4_iloc *iloc) { return ext4_get_inode_loc_from(inode, iloc, nullptr); }

// For inodes whose fields in memory are already valid: if the neighbours in the block are free,
// the slot may be rebuilt from memory without disk access.
int ext4_get_inode_loc(inode *inode, ext4_iloc *iloc) { return ext4_get_inode_loc_from(inode, iloc, inode); }

// ---- Flags -------------------------------------------------------------------------------------

// VFS flag bits that only file systems with encryption, case folding or verity set.
constexpr u32 INF_ENCRYPTED = 0x4000;
constexpr u32 INF_CASEFOLD = 0x8000;
constexpr u32 INF_VERITY = 0x10000;
// The statx attributes of the inode flags, with their values as user space sees them.
constexpr u64 ATTR_COMPRESSED = 0x4;
constexpr u64 ATTR_ENCRYPTED = 0x800;
constexpr u64 ATTR_VERITY = 0x100000;

// Copies the flags that the VFS acts on from the on-disk word in ei to inode->i_flags. It has to
// run again after i_flags of ei changes, because the VFS tests its own copy, as ext4_setattr does
// for immutable and append-only files. The second parameter is ignored.
void ext4_set_inode_flags(inode *inode, bool)
{
    u32 flags = EXT4_I(inode)->i_flags;
    u32 new_fl = 0;
    if (flags & EXT4_SYNC_FL)
        new_fl |= INF_SYNC;
    if (flags & EXT4_APPEND_FL)
        new_fl |= INF_APPEND;
    if (flags & EXT4_IMMUTABLE_FL)
        new_fl |= INF_IMMUTABLE;
    if (flags & EXT4_NOATIME_FL)
        new_fl |= INF_NOATIME;
    if (flags & EXT4_DIRSYNC_FL)
        new_fl |= INF_DIRSYNC;
    if (flags & EXT4_ENCRYPT_FL)
        new_fl |= INF_ENCRYPTED;
    if (flags & EXT4_CASEFOLD_FL)
        new_fl |= INF_CASEFOLD;
    if (flags & EXT4_VERITY_FL)
        new_fl |= INF_VERITY;
    constexpr u32 mask = INF_SYNC | INF_APPEND | INF_IMMUTABLE | INF_NOATIME | INF_DIRSYNC | INF_ENCRYPTED | INF_CASEFOLD | INF_VERITY;
    // The mask is cleared first, so a flag removed on disk disappears here as well, while VFS bits
    // outside the mask keep their value.
    inode->i_flags = (inode->i_flags & ~mask) | new_fl;
}

// Tells whether a symlink keeps its target inside the inode's block area instead of in a data
// block. Callers depend on it before they treat i_data as block numbers: a wrong answer would have
// target text read as block addresses, or the reverse.
bool ext4_inode_is_fast_symlink(inode *inode)
{
    // With the EA-inode feature the size decides instead of the block count: the target must be
    // longer than 0 and shorter than the block area of 15 words, so at most 59 bytes, which leaves
    // one for the terminating NUL.
    if (ext4_has_incompat(inode->i_sb, EXT4_FEATURE_INCOMPAT_EA_INODE))
        return S_ISLNK(inode->i_mode) && inode->i_size > 0 && inode->i_size < s64(sizeof(le32) * EXT4_N_BLOCKS);
    // A link without data blocks may still be charged for its attribute block, so that share is
    // taken off first. i_blocks counts 512-byte units: with 4096-byte blocks and a cluster ratio
    // of 1 the share is 1 << 3 = 8, and a link with i_file_acl set and i_blocks of 8 is still
    // fast.
    u64 ea_blocks = EXT4_I(inode)->i_file_acl ? u64(EXT4_SB(inode->i_sb)->s_cluster_ratio) << (inode->i_sb->s_blocksize_bits - 9) : 0;
    if (EXT4_I(inode)->i_flags & EXT4_INLINE_DATA_FL)
        return false;
    return S_ISLNK(inode->i_mode) && inode->i_blocks - ea_blocks == 0;
}

// ---- Attributes ---------------------------------------------------------------------------------

int ext4_getattr(mnt_idmap *idmap, const path *path, stat_attrs *stat, u32 request_mask, unsigned int query_flags)
{
    inode *inode = d_inode(path->dentry);
    ext4_inode_info *ei = EXT4_I(inode);
    // The birth time is reported only if the inode's extra area reaches it. __ext4_iget stores
    // zero for slots without it, and reporting that would show a file born in 1970. The null
    // pointer just gives the macro its type; no slot is read.
    if ((request_mask & SX_BTIME) && EXT4_FITS_IN_INODE(static_cast<ext4_inode *>(nullptr), ei->i_extra_isize, i_crtime)) {
        stat->result_mask |= SX_BTIME;
        stat->btime.tv_sec = ei->i_crtime_sec;
        stat->btime.tv_nsec = ei->i_crtime_nsec;
    }
    u32 flags = ei->i_flags;
    if (flags & EXT4_APPEND_FL)
        stat->attributes |= SX_ATTR_APPEND;
    if (flags & EXT4_COMPR_FL)
        stat->attributes |= ATTR_COMPRESSED;
    if (flags & EXT4_ENCRYPT_FL)
        stat->attributes |= ATTR_ENCRYPTED;
    if (flags & EXT4_IMMUTABLE_FL)
        stat->attributes |= SX_ATTR_IMMUTABLE;
    if (flags & EXT4_NODUMP_FL)
        stat->attributes |= SX_ATTR_NODUMP;
    if (flags & EXT4_VERITY_FL)
        stat->attributes |= ATTR_VERITY;
    // The mask names the attributes this file system can report, whether set or not, so that user
    // space can tell a clear attribute from an unsupported one.
    stat->attributes_mask |= SX_ATTR_APPEND | ATTR_COMPRESSED | ATTR_ENCRYPTED | SX_ATTR_IMMUTABLE |
                             SX_ATTR_NODUMP | ATTR_VERITY;
    generic_fillattr(idmap, request_mask, inode, stat);
    return 0;
}

// ---- Reading an inode --------------------------------------------------------------------------

static int check_igot_inode(inode *inode, unsigned flags, const char *function, unsigned int line)
{
    const char *err_str;
    if (flags & EXT4_IGET_EA_INODE) {
        if (!(EXT4_I(inode)->i_flags & EXT4_EA_INODE_FL)) {
            err_str = "missing EA_INODE flag";
            goto error;
        }
        // An EA inode holds the value of someone else's attribute and may not have attributes
        // itself, neither in its slot nor in a separate block.
        if (test_bit(EXT4_STATE_XATTR, &EXT4_I(inode)->i_state_flags) || EXT4_I(inode)->i_file_acl) {
            err_str = "ea_inode with extended attributes";
            goto error;
        }
    } else {
        if (EXT4_I(inode)->i_flags & EXT4_EA_INODE_FL) {
            // A file handle comes from a client and may name a number that was reused since, so
            // this case is answered with a stale handle and not logged as corruption.
            if (flags & EXT4_IGET_HANDLE)
                return -ESTALE;
            err_str = "unexpected EA_INODE flag";
            goto error;
        }
    }
    // A cached inode may have been marked bad by an earlier use; callers that can deal with one
    // say so with EXT4_IGET_BAD.
    if (is_bad_inode(inode) && !(flags & EXT4_IGET_BAD)) {
        err_str = "unexpected bad inode w/o EXT4_IGET_BAD";
        goto error;
    }
    return 0;
error:
    ext4_error_inode(inode, function, line, 0, "%s", err_str);
    return -EFSCORRUPTED;
}

inode *__ext4_iget(super_block *sb, unsigned long ino, unsigned flags, const char *function, unsigned int line)
{
    // Returns a referenced inode or an error pointer. An inode found in the cache is checked
    // against the caller's flags and returned; a new one comes back locked from iget_locked, is
    // filled from its slot field by field, and is unlocked once its checks have passed. Failures
    // after that lookup go through bad_inode, which releases the slot's buffer and the half-filled
    // inode. The order matters: sizes are checked before the checksum uses them, flags are loaded
    // before the tests that depend on them.
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_super_block *es = sbi->s_es;
    ext4_iloc iloc = {};
    ext4_inode *raw_inode;
    ext4_inode_info *ei;
    inode *inode;
    int ret;
    s64 size;
    u32 i_uid, i_gid;
    u16 extra;

    // Reserved numbers other than the root, and the quota and orphan-file inodes, need
    // EXT4_IGET_SPECIAL. This keeps a corrupt directory entry or a forged handle from opening the
    // file system's internal files. The range limits at the end apply to special requests too.
    if ((!(flags & EXT4_IGET_SPECIAL) &&
         ((ino < u32(sbi->s_first_ino) && ino != EXT4_ROOT_INO) || ino == le32_to_cpu(es->s_usr_quota_inum) ||
          ino == le32_to_cpu(es->s_grp_quota_inum) || ino == le32_to_cpu(es->s_prj_quota_inum) ||
          ino == le32_to_cpu(es->s_orphan_file_inum))) ||
        ino < EXT4_ROOT_INO || ino > le32_to_cpu(es->s_inodes_count)) {
        if (flags & EXT4_IGET_HANDLE)
            return ERR_PTR<struct inode>(-ESTALE);
        __ext4_error(sb, function, line, false, EFSCORRUPTED, 0, "inode #%lu: comm %s: iget: illegal inode #", ino,
                     current->comm);
        return ERR_PTR<struct inode>(-EFSCORRUPTED);
    }

    inode = iget_locked(sb, ino);
    if (!inode)
        return ERR_PTR<struct inode>(-ENOMEM);
    // Without IST_NEW the inode was already filled by an earlier call and needs no reading, only
    // the check against this caller's flags. The reference just taken is given back if that fails.
    if (!(inode->i_state & IST_NEW)) {
        ret = check_igot_inode(inode, flags, function, line);
        if (ret) {
            iput(inode);
            return ERR_PTR<struct inode>(ret);
        }
        return inode;
    }
    ei = EXT4_I(inode);
    // Must be the variant without the shortcut, since this inode has nothing in memory yet from
    // which a slot could be built.
    ret = __ext4_get_inode_loc_noinmem(inode, &iloc);
    if (ret < 0)
        goto bad_inode;
    raw_inode = ext4_raw_inode(&iloc);

    // A handle to a slot with neither links nor mode names a deleted or unused inode. Testing this
    // before the checksum gives the client a stale handle instead of a corruption report.
    if ((flags & EXT4_IGET_HANDLE) && le16_to_cpu(raw_inode->i_links_count) == 0 && le16_to_cpu(raw_inode->i_mode) == 0) {
        ret = -ESTALE;
        goto bad_inode;
    }

    if (unsigned(sbi->s_inode_size) > EXT4_GOOD_OLD_INODE_SIZE) {
        ei->i_extra_isize = le16_to_cpu(raw_inode->i_extra_isize);
        // The extra area must end inside the slot and be a multiple of 4. In a 256-byte slot that
        // allows at most 128 bytes. Later steps add this length to the slot's address to find the
        // attributes, so an unchecked value would lead outside the buffer.
        if (EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize > unsigned(sbi->s_inode_size) || (ei->i_extra_isize & 3)) {
            ext4_error_inode(inode, function, line, 0, "iget: bad extra_isize %u (inode size %u)",
                             unsigned(ei->i_extra_isize), unsigned(sbi->s_inode_size));
            ret = -EFSCORRUPTED;
            goto bad_inode;
        }
    } else {
        ei->i_extra_isize = 0;
    }

    // The seed mixes the inode number and generation into the volume's seed, so a slot written to
    // the wrong place, or left from an earlier use of the number, fails although its bytes are
    // intact. It must be in place before ext4_inode_csum_verify runs.
    if (ext4_has_metadata_csum(sb)) {
        le32 inum = cpu_to_le32(u32(ino));
        le32 gen = raw_inode->i_generation;
        u32 csum = crc32c(sbi->s_csum_seed, reinterpret_cast<const u8 *>(&inum), sizeof(inum));
        ei->i_csum_seed = crc32c(csum, reinterpret_cast<const u8 *>(&gen), sizeof(gen));
    }
    // Fast-commit replay rewrites slots whose checksums are made anew when they are read back.
    if (!ext4_inode_csum_verify(inode, raw_inode, ei) && !(sbi->s_mount_state & EXT4_FC_REPLAY)) {
        ext4_error_inode_err(inode, function, line, 0, EFSBADCRC, "iget: checksum invalid");
        ret = -EFSBADCRC;
        goto bad_inode;
    }

    inode->i_mode = le16_to_cpu(raw_inode->i_mode);
    i_uid = le16_to_cpu(raw_inode->i_uid);
    i_gid = le16_to_cpu(raw_inode->i_gid);
    // Owner numbers are split into 16-bit halves. With EXT4_MOUNT_NO_UID32 the high halves are
    // ignored, so 65536 + 5 on disk would read as 5.
    if (!test_opt(sb, EXT4_MOUNT_NO_UID32)) {
        i_uid |= u32(le16_to_cpu(raw_inode->i_uid_high)) << 16;
        i_gid |= u32(le16_to_cpu(raw_inode->i_gid_high)) << 16;
    }
    inode->i_uid = make_kuid(&init_user_ns, i_uid);
    inode->i_gid = make_kgid(&init_user_ns, i_gid);
    ei->i_projid = 0;
    if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_PROJECT) && unsigned(sbi->s_inode_size) > EXT4_GOOD_OLD_INODE_SIZE &&
        EXT4_FITS_IN_INODE(raw_inode, ei->i_extra_isize, i_projid))
        ei->i_projid = le32_to_cpu(raw_inode->i_projid);
    set_nlink(inode, le16_to_cpu(raw_inode->i_links_count));
    // Cleared before the search for inline data further down, since the test after that search
    // takes a nonzero offset as proof that the attribute was found.
    ei->i_inline_off = 0;
    ei->i_dir_start_lookup = 0;
    ei->i_dtime = le32_to_cpu(raw_inode->i_dtime);

    // An inode without links is accepted in two cases: during orphan processing, if it has a mode
    // and was not requested as special, and for the boot loader inode. Otherwise it is a deleted
    // file, reported as stale, or for a special inode as corruption.
    if (inode_nlink(inode) == 0) {
        if ((inode->i_mode == 0 || (flags & EXT4_IGET_SPECIAL) || !(sbi->s_mount_state & EXT4_ORPHAN_FS)) &&
            ino != EXT4_BOOT_LOADER_INO) {
            if (flags & EXT4_IGET_SPECIAL) {
                ext4_error_inode(inode, function, line, 0, "iget: special inode unallocated");
                ret = -EFSCORRUPTED;
            } else {
                ret = -ESTALE;
            }
            goto bad_inode;
        }
    }

    ei->i_flags = le32_to_cpu(raw_inode->i_flags);
    ext4_set_inode_flags(inode, true);
    // Inline contents and an extent tree would both claim the inode's block area, so the two flags
    // exclude each other.
    if ((ei->i_flags & EXT4_INLINE_DATA_FL) && (ei->i_flags & EXT4_EXTENTS_FL)) {
        ext4_error_inode(inode, function, line, 0, "inode has both inline data and extents flags");
        ret = -EFSCORRUPTED;
        goto bad_inode;
    }
    {
        // The VFS counts in 512-byte units. With the huge-file feature 16 more bits are added, and
        // an inode with EXT4_HUGE_FILE_FL counts in file system blocks: 10 blocks of 4096 bytes
        // become 10 << 3 = 80 units.
        u64 blocks = le32_to_cpu(raw_inode->i_blocks_lo);
        if (ext4_has_feature_huge_file(sb)) {
            blocks |= u64(le16_to_cpu(raw_inode->i_blocks_high)) << 32;
            if (ei->i_flags & EXT4_HUGE_FILE_FL)
                blocks <<= (inode->i_blkbits - 9);
        }
        inode->i_blocks = blocks;
    }
    ei->i_file_acl = le32_to_cpu(raw_inode->i_file_acl_lo);
    if (ext4_has_feature_64bit(sb))
        ei->i_file_acl |= u64(le16_to_cpu(raw_inode->i_file_acl_high)) << 32;
    size = s64(le32_to_cpu(raw_inode->i_size_lo));
    // The high half of the size is read for regular files, and for other types only with the
    // large-directory feature; elsewhere it is ignored.
    if (S_ISREG(inode->i_mode) || ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_LARGEDIR))
        size |= s64(u64(le32_to_cpu(raw_inode->i_size_high)) << 32);
    // A high half with its top bit set makes the size negative. The upper limit depends on the
    // mapping: the block map reaches less far than extents, and a size past its limit would ask
    // for blocks it cannot address.
    if (size < 0 || size > ((ei->i_flags & EXT4_EXTENTS_FL) ? sb->s_maxbytes : sbi->s_bitmap_maxbytes)) {
        ext4_error_inode(inode, function, line, 0, "iget: bad i_size value: %lld", (long long)size);
        ret = -EFSCORRUPTED;
        goto bad_inode;
    }
    if (!ext4_has_compat(sb, EXT4_FEATURE_COMPAT_DIR_INDEX) && ext4_has_metadata_csum(sb) &&
        (ei->i_flags & EXT4_INDEX_FL)) {
        ext4_error_inode(inode, function, line, 0, "iget: Dir with htree data on filesystem without dir_index feature.");
        ret = -EFSCORRUPTED;
        goto bad_inode;
    }
    // i_disksize is the size recorded on disk and i_size the one users see. They start equal and
    // drift apart while written data waits for allocation.
    ei->i_disksize = size;
    inode->i_size = size;
    inode->i_generation = le32_to_cpu(raw_inode->i_generation);
    ei->i_block_group = iloc.block_group;
    ei->i_last_alloc_group = ~0u;
    // The block area is copied without byte swapping, so i_data stays little-endian, as the
    // mapping code and the fast symlink target below expect it.
    for (unsigned block = 0; block < EXT4_N_BLOCKS; block++)
        ei->i_data[block] = raw_inode->i_block[block];
    INIT_LIST_HEAD(&ei->i_orphan);
    ext4_fc_init_inode(&ei->vfs_inode);

    if (unsigned(sbi->s_inode_size) > EXT4_GOOD_OLD_INODE_SIZE) {
        // From here on i_extra_isize may differ from the slot's own field. The checksum was
        // verified earlier against the raw value, and the time fields below are tested against the
        // adjusted one.
        if (ei->i_extra_isize == 0) {
            // The whole extra area counts as used.
            ei->i_extra_isize = u16(sizeof(ext4_inode) - EXT4_GOOD_OLD_INODE_SIZE);
        } else if (EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize + 4 + 3 < unsigned(sbi->s_inode_size)) {
            const u8 *magic = reinterpret_cast<const u8 *>(raw_inode) + EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize;
            if (get_unaligned_le32(magic) == EXT4_XATTR_MAGIC) {
                // The mark also matters for later writers: ext4_get_inode_loc reads such a slot
                // from disk instead of rebuilding it from memory, where the attributes are not
                // kept. The entries are checked up to the slot's end before use.
                set_bit(EXT4_STATE_XATTR, &ei->i_state_flags);
                ret = __xattr_check_inode(inode, reinterpret_cast<ext4_xattr_ibody_header *>(const_cast<u8 *>(magic)),
                                          reinterpret_cast<u8 *>(raw_inode) + sbi->s_inode_size, function, line);
                if (ret)
                    goto bad_inode;
            }
        }
    }
    extra = ei->i_extra_isize;
    // Inline contents need their "data" attribute, inside the in-inode area.
    if (ei->i_flags & EXT4_INLINE_DATA_FL) {
        ret = ext4_find_inline_data_nolock(inode);
        if (!ret && !ei->i_inline_off) {
            ext4_error_inode(inode, function, line, 0, "inline data flag without inline data xattr");
            ret = -EFSCORRUPTED;
        }
        if (ret)
            goto bad_inode;
    }

    {
        // Each time field has its own extra word and is tested separately, because a short extra
        // area may hold some of them and not others. Times without one are read as plain signed
        // 32-bit seconds.
        s64 sec;
        u32 nsec;
        ext4_decode_time(&sec, &nsec, raw_inode->i_ctime, raw_inode->i_ctime_extra,
                         EXT4_FITS_IN_INODE(raw_inode, extra, i_ctime_extra));
        inode_set_ctime_to_ts(inode, timespec64{sec, long(nsec)});
        ext4_decode_time(&sec, &nsec, raw_inode->i_mtime, raw_inode->i_mtime_extra,
                         EXT4_FITS_IN_INODE(raw_inode, extra, i_mtime_extra));
        inode_set_mtime_to_ts(inode, timespec64{sec, long(nsec)});
        ext4_decode_time(&sec, &nsec, raw_inode->i_atime, raw_inode->i_atime_extra,
                         EXT4_FITS_IN_INODE(raw_inode, extra, i_atime_extra));
        inode_set_atime_to_ts(inode, timespec64{sec, long(nsec)});
        if (EXT4_FITS_IN_INODE(raw_inode, extra, i_crtime)) {
            ext4_decode_time(&ei->i_crtime_sec, &ei->i_crtime_nsec, raw_inode->i_crtime, raw_inode->i_crtime_extra,
                             EXT4_FITS_IN_INODE(raw_inode, extra, i_crtime_extra));
        } else {
            ei->i_crtime_sec = 0;
            ei->i_crtime_nsec = 0;
        }
    }
    if (!test_opt2(sb, EXT4_MOUNT2_HURD_COMPAT)) {
        // The change counter is kept shifted left by one, with the low bit as the mark that
        // someone has looked at it. Setting the mark makes the next change raise the counter: a
        // stored 5 is loaded as (5 << 1) | 1 = 11. EA inodes keep the raw number.
        u64 ivers = le32_to_cpu(raw_inode->i_version);
        if (EXT4_FITS_IN_INODE(raw_inode, extra, i_version_hi))
            ivers |= u64(le32_to_cpu(raw_inode->i_version_hi)) << 32;
        if (ei->i_flags & EXT4_EA_INODE_FL)
            atomic64_set(&inode->i_version, s64(ivers));
        else
            atomic64_set(&inode->i_version, s64((ivers << 1) | I_VERSION_QUERIED));
    }

    // Zero means that there is no separate attribute block. Any other number is checked against
    // the volume here, before attribute code reads that block.
    if (ei->i_file_acl && !ext4_inode_block_valid(inode, ei->i_file_acl, 1)) {
        ext4_error_inode(inode, function, line, 0, "iget: bad extended attribute block %llu",
                         (unsigned long long)ei->i_file_acl);
        ret = -EFSCORRUPTED;
        goto bad_inode;
    }
    // The block area of files with blocks: the extent root, or the direct words of the map.
    if (!(ei->i_flags & EXT4_INLINE_DATA_FL) && !(sbi->s_mount_state & EXT4_FC_REPLAY) &&
        (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode) || (S_ISLNK(inode->i_mode) && !ext4_inode_is_fast_symlink(inode)))) {
        if (ei->i_flags & EXT4_EXTENTS_FL)
            ret = ext4_ext_check_inode(inode);
        else
            ret = ext4_check_blockref(function, line, inode, ei->i_data, 12);
        if (ret)
            goto bad_inode;
    }

    // Picks the operation tables by file type. By now the mode, flags, size and block area are
    // loaded, which the fast symlink test relies on.
    if (S_ISREG(inode->i_mode)) {
        inode->i_op = &ext4_file_inode_operations;
        inode->i_fop = &ext4_file_operations;
        ext4_set_aops(inode);
    } else if (S_ISDIR(inode->i_mode)) {
        inode->i_op = &ext4_dir_inode_operations;
        inode->i_fop = &ext4_dir_operations;
    } else if (S_ISLNK(inode->i_mode)) {
        if (ei->i_flags & (EXT4_IMMUTABLE_FL | EXT4_APPEND_FL)) {
            ext4_error_inode(inode, function, line, 0, "iget: immutable or append flags not allowed on symlinks");
            ret = -EFSCORRUPTED;
            goto bad_inode;
        }
        // Comes before the fast symlink case: an encrypted target is not readable text, may
        // contain zero bytes, and must not be offered to path lookup through i_link.
        if (ei->i_flags & EXT4_ENCRYPT_FL) {
            inode->i_op = &ext4_encrypted_symlink_inode_operations;
        } else if (ext4_inode_is_fast_symlink(inode)) {
            char *target = reinterpret_cast<char *>(ei->i_data);
            // The size must fit the block area with a byte to spare, and the target may hold no
            // NUL before that length. A link of size 10 with a zero at byte 4 gives strnlen = 4
            // and is refused.
            if (!(sbi->s_mount_state & EXT4_ORPHAN_FS) &&
                (inode->i_size <= 0 || inode->i_size >= s64(sizeof(ei->i_data)) ||
                 strnlen(target, size_t(inode->i_size)) != size_t(inode->i_size))) {
                ext4_error_inode(inode, function, line, 0, "invalid fast symlink length %llu",
                                 (unsigned long long)inode->i_size);
                ret = -EFSCORRUPTED;
                goto bad_inode;
            }
            // The target is cached NUL-terminated: the byte after it lies inside the area.
            inode->i_link = target;
            target[inode->i_size] = 0;
            inode->i_op = &ext4_fast_symlink_inode_operations;
        } else {
            inode->i_op = &ext4_symlink_inode_operations;
        }
    } else if (S_ISCHR(inode->i_mode) || S_ISBLK(inode->i_mode) || (inode->i_mode & S_IFMT) == S_IFIFO ||
               (inode->i_mode & S_IFMT) == S_IFSOCK) {
        inode->i_op = &ext4_special_inode_operations;
        init_special_inode(inode, inode->i_mode, ext4_decode_dev(raw_inode->i_block));
    } else if (ino == EXT4_BOOT_LOADER_INO) {
        make_bad_inode(inode);
    } else {
        ext4_error_inode(inode, function, line, 0, "iget: bogus i_mode (%o)", unsigned(inode->i_mode));
        ret = -EFSCORRUPTED;
        goto bad_inode;
    }
    // Case-insensitive lookup needs volume-wide settings that exist only with the feature, so the
    // flag alone is treated as corruption.
    if ((inode->i_flags & INF_CASEFOLD) && !ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_CASEFOLD)) {
        ext4_error_inode(inode, function, line, 0, "casefold flag without casefold feature");
        ret = -EFSCORRUPTED;
        goto bad_inode;
    }
    ret = check_igot_inode(inode, flags, function, line);
    if (ret)
        goto bad_inode;
    brelse(iloc.bh);
    // Makes the inode available to tasks that found it in the cache and wait for it. Fields have
    // to be final here, and the slot's buffer is no longer needed.
    unlock_new_inode(inode);
    return inode;

// The buffer may still be null when the slot was not found. iget_failed marks the inode bad, wakes
// the waiters and drops the reference, so the caller receives only the error.
bad_inode:
    brelse(iloc.bh);
    iget_failed(inode);
    return ERR_PTR<struct inode>(ret);
}

} // namespace vorel

namespace vorel {

// ---- Block mapping -----------------------------------------------------------------------------

static int __check_block_validity(inode *inode, const char *func, unsigned int line, ext4_map_record *map)
{
    // The journal inode is checked too: its blocks are its own in the system zone, and a
    // corrupt map of it must not send the journal's reads and writes past the volume.
    if (!ext4_inode_block_valid(inode, map->m_pblk, map->m_len)) {
        ext4_error_inode(inode, func, line, map->m_pblk, "lblock %lu mapped to illegal pblock %llu (length %d)",
                         (unsigned long)map->m_lblk, (unsigned long long)map->m_pblk, int(map->m_len));
        return -EFSCORRUPTED;
    }
    return 0;
}
#define check_block_validity(inode, map) __check_block_validity(inode, __func__, __LINE__, map)

// Extends a lookup that stopped at the end of an extent leaf although the request goes on. A
// second query, which creates nothing, starts where the first ended. If it fails or finds a hole
// the first result stands, so no error is returned from here.
static int ext4_map_query_blocks_next_in_leaf(ext4_handle *handle, inode *inode, ext4_map_record *map,
                                              unsigned orig_mlen)
{
    ext4_map_record map2 = {};
    map2.m_lblk = map->m_lblk + map->m_len;
    map2.m_len = orig_mlen - map->m_len;
    int retval = ext4_ext_map_blocks(handle, inode, &map2, 0);
    if (retval <= 0)
        return int(map->m_len);
    if (unsigned(retval) != map2.m_len)
        ext4_warning(inode->i_sb, "ES len assertion failed for inode %llu: retval %d != map->m_len %d",
                     (unsigned long long)inode->i_ino, retval, int(map2.m_len));
    // Only a physically contiguous run of the same kind joins the first.
    if (map->m_pblk + map->m_len == map2.m_pblk &&
        (map->m_flags & (EXT4_MAP_MAPPED | EXT4_MAP_UNWRITTEN)) == (map2.m_flags & (EXT4_MAP_MAPPED | EXT4_MAP_UNWRITTEN)))
        map->m_len += map2.m_len;
    return int(map->m_len);
}

// Looks the request up in the extent tree or the block map and caches a result that was found.
// Returns the number of blocks, 0 for a hole or a negative error. ext4_map_blocks calls it with
// i_data_sem held for reading, so flags are filtered first to keep requests for creation from
// reaching the lower level.
int ext4_map_query_blocks(ext4_handle *handle, inode *inode, ext4_map_record *map, int flags)
{
    unsigned orig_mlen = map->m_len;
    flags &= int(EXT4_EX_QUERY_FILTER);
    int retval;
    if (EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL)
        retval = ext4_ext_map_blocks(handle, inode, map, flags);
    else
        retval = ext4_ind_map_blocks(handle, inode, map, flags);
    if (retval < 0)
        return retval;
    if (retval > 0) {
        if (unsigned(retval) != map->m_len) {
            ext4_warning(inode->i_sb, "ES len assertion failed for inode %llu: retval %d != map->m_len %d",
                         (unsigned long long)inode->i_ino, retval, int(map->m_len));
            WARN_ON(1);
        }
        if ((map->m_flags & EXT4_MAP_QUERY_LAST_IN_LEAF) && map->m_len != orig_mlen)
            retval = ext4_map_query_blocks_next_in_leaf(handle, inode, map, orig_mlen);
        ext4_es_cache_extent(inode, map->m_lblk, map->m_len, map->m_pblk,
                             (map->m_flags & EXT4_MAP_UNWRITTEN) ? EXTENT_STATUS_UNWRITTEN : EXTENT_STATUS_WRITTEN);
    }
    // The sequence number of the extent cache is stored with the map, so that a user of the map
    // can find out later whether the mapping has changed since. It is taken last, after the
    // caching above.
    map->m_seq = READ_ONCE(EXT4_I(inode)->i_es_seq);
    return retval;
}

// Maps the request creating blocks as asked, and records the result in the extent status cache
// (which settles the reservation of delayed blocks it replaces).
static int ext4_map_create_blocks(ext4_handle *handle, inode *inode, ext4_map_record *map, int flags)
{
    int retval;
    if (EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL) {
        retval = ext4_ext_map_blocks(handle, inode, map, flags);
    } else {
        retval = ext4_ind_map_blocks(handle, inode, map, flags);
        // A block map never holds unwritten blocks: the request is mapped as written.
        if (retval > 0 && (map->m_flags & EXT4_MAP_NEW) && (flags & EXT4_GET_BLOCKS_UNWRIT_EXT))
            map->m_flags &= ~EXT4_MAP_UNWRITTEN;
    }
    if (retval <= 0)
        return retval;
    if (unsigned(retval) != map->m_len) {
        ext4_warning(inode->i_sb, "ES len assertion failed for inode %llu: retval %d != map->m_len %d",
                     (unsigned long long)inode->i_ino, retval, int(map->m_len));
        WARN_ON(1);
    }
    unsigned status = (map->m_flags & EXT4_MAP_UNWRITTEN) ? EXTENT_STATUS_UNWRITTEN : EXTENT_STATUS_WRITTEN;
    ext4_es_insert_extent(inode, map->m_lblk, map->m_len, map->m_pblk, status,
                          flags & EXT4_GET_BLOCKS_DELALLOC_RESERVE);
    map->m_seq = READ_ONCE(EXT4_I(inode)->i_es_seq);
    return retval;
}

// Translates a run of file blocks to disk blocks in up to three steps: the extent status cache,
// the tree or map on disk under a read lock, and allocation under the write lock. The result is
// the number of blocks mapped, which may be less than asked for, 0 if nothing is mapped, or a
// negative error. Callers must use the returned length and loop for the rest. Written blocks are
// checked against the volume before they are returned, cached ones included.
int ext4_map_blocks(ext4_handle *handle, inode *inode, ext4_map_record *map, int flags)
{
    map->m_flags = 0;
    // The length is returned as an int, so a longer request is shortened to the largest positive
    // one.
    if (map->m_len > 0x7FFFFFFF)
        map->m_len = 0x7FFFFFFF;
    // The last value of the 32-bit block range is not a usable block; a request for it can only
    // come from a bad size or offset.
    if (map->m_lblk == EXT_MAX_BLOCKS)
        return -EFSCORRUPTED;
    if ((flags & EXT4_GET_BLOCKS_IO_SUBMIT) && !(flags & EXT4_EX_NOCACHE))
        WARN_ON_ONCE(1);
    int retval;
    extent_status es;
    unsigned orig_mlen = map->m_len;
    if (ext4_es_lookup_extent(inode, map->m_lblk, nullptr, &es, &map->m_seq)) {
        if (ext4_es_is_written(&es) || ext4_es_is_unwritten(&es)) {
            // The request may start inside the cached extent. For an extent of 20 blocks from file
            // block 100 at disk block 5000, a request for 50 blocks from 110 gives disk block 5010
            // and a length of 10.
            map->m_pblk = ext4_es_pblock(&es) + map->m_lblk - es.es_lblk;
            map->m_flags |= ext4_es_is_written(&es) ? EXT4_MAP_MAPPED : EXT4_MAP_UNWRITTEN;
            retval = int(es.es_len - (map->m_lblk - es.es_lblk));
            if (retval > int(map->m_len))
                retval = int(map->m_len);
            map->m_len = u32(retval);
        } else {
            // Delayed blocks and holes have no disk block. The return value is 0, but m_len still
            // tells how far the gap runs, so that a caller can skip it in one step.
            map->m_pblk = 0;
            if (ext4_es_is_delayed(&es))
                map->m_flags |= EXT4_MAP_DELAYED;
            u32 len = es.es_len - (map->m_lblk - es.es_lblk);
            if (len < map->m_len)
                map->m_len = len;
            retval = 0;
        }
        // Callers with this flag may not sleep on i_data_sem. They get what the cache knows, and
        // on a miss a return of 0, which for them means unknown and not necessarily a hole.
        if (flags & EXT4_GET_BLOCKS_CACHED_NOWAIT)
            return retval;
        // A hit that ends short of the request may continue in the next leaf.
        if (!((flags & EXT4_GET_BLOCKS_QUERY_LAST_IN_LEAF) && map->m_len < orig_mlen))
            goto found;
        // The cached piece is thrown away and the full request is looked up again, so length and
        // flags go back to their starting values.
        map->m_len = orig_mlen;
        map->m_flags = 0;
    } else if (flags & EXT4_GET_BLOCKS_CACHED_NOWAIT) {
        return 0;
    }
    down_read(&EXT4_I(inode)->i_data_sem);
    retval = ext4_map_query_blocks(handle, inode, map, flags);
    up_read(&EXT4_I(inode)->i_data_sem);
found:
    if (retval > 0 && (map->m_flags & EXT4_MAP_MAPPED)) {
        int ret = check_block_validity(inode, map);
        if (ret)
            return ret;
    }
    // Lookups end here. A request with the create flag goes on for holes, delayed blocks and
    // unwritten blocks; blocks already written need nothing more unless a conversion was asked
    // for.
    if (!(flags & EXT4_GET_BLOCKS_CREATE))
        return retval;
    if (retval > 0 && (map->m_flags & EXT4_MAP_MAPPED) && !(flags & EXT4_GET_BLOCKS_CONVERT_UNWRITTEN))
        return retval;
    if (retval < 0)
        return retval;
    // Allocation: the request again, under the data semaphore held for writing.
    map->m_len = orig_mlen;
    map->m_flags = 0;
    ext4_fc_track_inode(handle, inode);
    down_write(&EXT4_I(inode)->i_data_sem);
    retval = ext4_map_create_blocks(handle, inode, map, flags);
    up_write(&EXT4_I(inode)->i_data_sem);
    if (retval > 0 && (map->m_flags & EXT4_MAP_MAPPED)) {
        int ret = check_block_validity(inode, map);
        if (ret)
            return ret;
        // Ordered mode: new written blocks reach the disk before the commit that maps them,
        // so that a crash never shows a file their old contents.  Write-back submits them
        // itself and the commit only waits.
        if ((map->m_flags & EXT4_MAP_NEW) && !(map->m_flags & EXT4_MAP_UNWRITTEN) &&
            !(flags & EXT4_GET_BLOCKS_ZERO) && ext4_should_order_data(inode)) {
            // The range is given in bytes: file block 3 with a length of 2 at 4096 bytes is start
            // 12288, length 8192. Blocks already zeroed on disk are left out by the test above, as
            // they cannot expose old contents.
            loff_t start = loff_t(map->m_lblk) << inode->i_blkbits, len = loff_t(map->m_len) << inode->i_blkbits;
            ret = (flags & EXT4_GET_BLOCKS_IO_SUBMIT) ? ext4_jbd2_inode_add_wait(handle, inode, start, len)
                                                      : ext4_jbd2_inode_add_write(handle, inode, start, len);
            if (ret)
                return ret;
        }
    }
    // Fast commit logs ranges of blocks, so new written and unwritten blocks are both recorded,
    // with an inclusive last block.
    if (retval > 0)
        ext4_fc_track_range(handle, inode, map->m_lblk, map->m_lblk + map->m_len - 1);
    return retval;
}

// Writes zeroes to blocks directly on the device, without the page cache. The device counts
// 512-byte sectors: with 4096-byte blocks, block 10 is sector 80 and 2 blocks are 16 sectors. The
// logical block parameter is unused.
int ext4_issue_zeroout(inode *inode, u32, u64 pblk, u32 len)
{
    unsigned shift = inode->i_blkbits - 9;
    return blkdev_issue_zeroout(inode->i_sb->s_bdev, pblk << shift, u64(len) << shift, GFP_NOFS, 0);
}

// Adapter between the buffer layer and ext4_map_blocks. b_size carries the wanted length in bytes
// on entry and the length found on return; for a hole it holds the hole's length and the buffer
// stays unmapped, with a return of 0.
int _ext4_get_block(inode *inode, u64 iblock, buffer_head *bh, int flags)
{
    // Inline contents have no block to map, and the caller has to handle them another way.
    if ((EXT4_I(inode)->i_flags & EXT4_INLINE_DATA_FL) && EXT4_I(inode)->i_inline_off)
        return -ERANGE;
    // Checked before the block number is cut to 32 bits below, where a too large one would wrap to
    // a valid block near the start of the file.
    if (iblock >= EXT_MAX_BLOCKS)
        return -EFSCORRUPTED;
    ext4_map_record map = {};
    map.m_lblk = u32(iblock);
    map.m_len = u32(bh->b_size >> inode->i_blkbits);
    int ret = ext4_map_blocks(ext4_journal_current_handle(), inode, &map, flags);
    if (ret > 0) {
        bh->b_bdev = inode->i_sb->s_bdev;
        bh->b_blocknr = map.m_pblk;
        bh->b_size = size_t(inode->i_sb->s_blocksize);
        set_buffer_mapped(bh);
        // The result flags are the buffer's state bits of the same names.
        bh->b_state = (bh->b_state & ~static_cast<unsigned long>(EXT4_MAP_FLAGS)) | map.m_flags;
        bh->b_size = size_t(inode->i_sb->s_blocksize) * map.m_len;
        ret = 0;
    } else if (ret == 0) {
        bh->b_size = size_t(inode->i_sb->s_blocksize) * map.m_len;
    }
    return ret;
}

// The callback form with a plain create argument. Allocation runs in the journal handle the
// current task already has open, so this does not start one.
int ext4_get_block(inode *inode, u64 iblock, buffer_head *bh, int create)
{
    return _ext4_get_block(inode, iblock, bh, create ? int(EXT4_GET_BLOCKS_CREATE) : 0);
}

// Returns a referenced buffer for one file block, without reading it; its contents may be stale
// until the caller has tested or read it. A hole gives null on a lookup and -ENOSPC on a create.
// Creating while forbidden to wait is a contradiction and stops the kernel.
buffer_head *ext4_getblk(ext4_handle *handle, inode *inode, u32 block, int map_flags)
{
    if ((map_flags & EXT4_GET_BLOCKS_CREATE) && (map_flags & EXT4_GET_BLOCKS_CACHED_NOWAIT)) {
        printk(KERN_EMERG "Assertion failure in %s() at %s:%d: '%s'\n", __func__, __FILE__, __LINE__,
               "(map_flags & EXT4_GET_BLOCKS_CACHED_NOWAIT) == 0 || (map_flags & EXT4_GET_BLOCKS_CREATE) == 0");
        BUG();
    }
    ext4_map_record map = {};
    map.m_lblk = block;
    map.m_len = 1;
    int err = ext4_map_blocks(handle, inode, &map, map_flags);
    if (err == 0)
        return (map_flags & EXT4_GET_BLOCKS_CREATE) ? ERR_PTR<buffer_head>(-ENOSPC) : nullptr;
    if (err < 0)
        return ERR_PTR<buffer_head>(err);
    super_block *sb = inode->i_sb;
    // A task that may not wait gets the buffer only if it is already cached; -EAGAIN tells it to
    // try again where it can sleep.
    if (map_flags & EXT4_GET_BLOCKS_CACHED_NOWAIT) {
        buffer_head *bh = __find_get_block(sb->s_bdev, map.m_pblk, unsigned(sb->s_blocksize));
        return bh ? bh : ERR_PTR<buffer_head>(-EAGAIN);
    }
    buffer_head *bh = bdev_getblk(sb->s_bdev, map.m_pblk, unsigned(sb->s_blocksize),
                                  (mapping_gfp_mask(sb->s_bdev->bd_mapping) & ~(__GFP_FS | __GFP_MOVABLE)) | __GFP_NOFAIL);
    if (!bh)
        return ERR_PTR<buffer_head>(-ENOMEM);
    return bh;
}

// ext4_getblk followed by a read. There are three results: a buffer with valid contents, null for
// a hole, and an error pointer, so callers must test for null as well.
buffer_head *ext4_bread(ext4_handle *handle, inode *inode, u32 block, int map_flags)
{
    buffer_head *bh = ext4_getblk(handle, inode, block, map_flags);
    if (IS_ERR_OR_NULL(bh))
        return bh;
    // A buffer whose write failed still holds the current contents.
    if (buffer_uptodate(bh) || buffer_write_io_error(bh))
        return bh;
    // The first call locks the buffer unless it became up to date in the meantime, and the read
    // then waits for completion. On failure the reference is dropped here, since the caller
    // receives only the error.
    if (!bh_uptodate_or_lock(bh) && __bh_read(bh, REQ_META | REQ_PRIO, true) < 0) {
        put_bh(bh);
        return ERR_PTR<buffer_head>(-EIO);
    }
    return bh;
}

// Reads several consecutive blocks of a file at once: first it finds them, then starts the missing
// reads, then waits, so that the device can work on them together. Holes leave null entries. On an
// error the references are already released and the caller owns nothing in bhs.
int ext4_bread_batch(inode *inode, u32 block, int bh_count, bool wait, buffer_head **bhs)
{
    for (int i = 0; i < bh_count; i++) {
        bhs[i] = ext4_getblk(nullptr, inode, block + u32(i), 0);
        if (IS_ERR(bhs[i])) {
            int err = int(PTR_ERR(bhs[i]));
            // The count is lowered to the failing position, so that the cleanup covers the buffers
            // obtained so far and does not touch the error pointer or the entries behind it.
            bh_count = i;
            for (i = 0; i < bh_count; i++)
                brelse(bhs[i]);
            return err;
        }
    }
    for (int i = 0; i < bh_count; i++)
        if (bhs[i] && !buffer_uptodate(bhs[i]))
            bh_read_nowait(bhs[i], REQ_META | REQ_PRIO);
    // Without waiting, the reads may still be running and may yet fail; the caller has to wait and
    // test each buffer itself.
    if (!wait)
        return 0;
    for (int i = 0; i < bh_count; i++)
        if (bhs[i])
            wait_on_buffer(bhs[i]);
    for (int i = 0; i < bh_count; i++)
        if (bhs[i] && !buffer_uptodate(bhs[i])) {
            for (i = 0; i < bh_count; i++) {
                brelse(bhs[i]);
                bhs[i] = nullptr;
            }
            return -EIO;
        }
    return 0;
}

// ---- Delayed-allocation accounting --------------------------------------------------------------

void ext4_da_release_space(inode *inode, int to_free)
{
    if (!to_free)
        return;
    ext4_inode_info *ei = EXT4_I(inode);
    ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    if (unlikely(u32(to_free) > ei->i_reserved_data_blocks)) {
        ext4_warning(inode->i_sb, "ext4_da_release_space: ino %llu, to_free %d with only %d reserved data blocks",
                     (unsigned long long)inode->i_ino, to_free, int(ei->i_reserved_data_blocks));
        WARN_ON(1);
        // A request larger than the reservation points to a counting error. It is reported and
        // cut, since the unsigned counter would otherwise wrap to a huge value.
        to_free = int(ei->i_reserved_data_blocks);
    }
    ei->i_reserved_data_blocks -= u32(to_free);
    atomic64_sub(to_free, &sbi->s_dirtyclusters_counter);
}

// Counterpart of ext4_da_release_space for reserved clusters that have now been allocated: the
// reservation ends and, with quota_claim, the space is charged to the inode.
void ext4_da_update_reserve_space(inode *inode, int used, bool quota_claim)
{
    ext4_inode_info *ei = EXT4_I(inode);
    ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    if (unlikely(u32(used) > ei->i_reserved_data_blocks)) {
        ext4_warning(inode->i_sb, "%s: ino %llu, used %d with only %d reserved data blocks", __func__,
                     (unsigned long long)inode->i_ino, used, int(ei->i_reserved_data_blocks));
        WARN_ON(1);
        used = int(ei->i_reserved_data_blocks);
    }
    ei->i_reserved_data_blocks -= u32(used);
    atomic64_sub(used, &sbi->s_dirtyclusters_counter);
    if (quota_claim) {
        // used counts clusters and is turned into bytes. With 4096-byte blocks and 16 blocks in a
        // cluster, 2 clusters are 2 << (12 + 4) = 131072 bytes.
        inode_add_bytes(inode, loff_t(used) << (inode->i_blkbits + sbi->s_cluster_bits));
        __mark_inode_dirty(inode, int(IST_DIRTY_SYNC));
    }
    // Nothing reserved and no writer: the preallocated blocks have no use left.
    if (ei->i_reserved_data_blocks == 0 && !atomic_read(&inode->i_writecount))
        ext4_discard_preallocations(inode);
}

// ---- Journal credits of a mapping change --------------------------------------------------------

int ext4_meta_trans_blocks(inode *inode, int lblocks, int pextents)
{
    ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    int ngroups = int(sbi->s_groups_count);
    int gdpblocks;
    int idxblocks = (EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL) ? ext4_ext_index_trans_blocks(inode, pextents)
                                                                : ext4_ind_trans_blocks(inode, lblocks);
    int groups = idxblocks + pextents;
    gdpblocks = groups;
    // The estimate is capped by what the volume has. With 3 index blocks, 1 extent, 100 groups and
    // 2 descriptor blocks the result is 3 + 4 + 2 + 6 = 15.
    if (groups > ngroups)
        groups = ngroups;
    if (groups > int(sbi->s_gdb_count))
        gdpblocks = int(sbi->s_gdb_count);
    return idxblocks + groups + gdpblocks + 6;
}

// The case of a single contiguous run on disk, whatever its length in blocks.
int ext4_chunk_trans_blocks(inode *inode, int nrblocks) { return ext4_meta_trans_blocks(inode, nrblocks, 1); }


// ---- Truncation, hole punching and partial-block zeroing ----------------------------------------

// The largest byte position: a zeroing to the end of the block.
constexpr loff_t EXT4_LOFF_MAX = loff_t(~0ull >> 1);

// Says which inodes have blocks that truncation can free. For a fast symlink the answer must be
// no, since its block area holds text that would be taken for block numbers.
bool ext4_can_truncate(inode *inode)
{
    if (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode))
        return true;
    if (S_ISLNK(inode->i_mode))
        return !ext4_inode_is_fast_symlink(inode);
    return false;
}

static bool ext4_is_extent_mapped(inode *inode) { return EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL; }

// Zeroes length bytes from from inside one block (capped at its end) in the page cache; the
// block's buffer is dirtied for write-back.  A hole, or an unwritten block whose folio is not
// cached, reads as zeroes already and is left alone.
static int ext4_block_zero_range(inode *inode, loff_t from, loff_t length, bool *did_zero, bool *zero_written)
{
    address_space *mapping = inode->i_mapping;
    unsigned blocksize = unsigned(inode->i_sb->s_blocksize);
    // The range is confined to one block: for from = 5000 and blocks of 4096 bytes the offset is
    // 904 and at most 3192 bytes are zeroed. Callers rely on this cap when they pass a whole block
    // size or EXT4_LOFF_MAX as the length.
    unsigned offset = unsigned(from & (blocksize - 1));
    if (length > loff_t(blocksize - offset))
        length = blocksize - offset;
    // Logged data is zeroed in a handle of its own, started before the folio is locked.
    ext4_handle *handle = nullptr;
    if (ext4_should_journal_data(inode)) {
        handle = ext4_journal_start(inode, EXT4_HT_MISC, 1);
        if (IS_ERR(handle))
            return int(PTR_ERR(handle));
    }
    // The folio is created if it is not cached, as the rest of the block must be kept and so has
    // to be read into memory first.
    folio *f = __filemap_get_folio(mapping, pgoff_t(from >> PAGE_SHIFT), PCF_LOCK | PCF_ACCESSED | PCF_CREATE,
                                   mapping_gfp_mask(mapping) & ~__GFP_FS);
    if (IS_ERR(f)) {
        if (handle)
            ext4_journal_stop(handle);
        return int(PTR_ERR(f));
    }
    int err = 0;
    size_t in_folio = size_t(from - folio_pos(f));
    u64 iblock;
    buffer_head *bh = folio_buffer_at(f, in_folio, blocksize, &iblock);
    // A buffer the journal freed belongs to no file any more.
    if (buffer_freed(bh))
        goto unlock;
    // A buffer without a mapping is looked up without allocation. If it stays unmapped the range
    // is a hole, and did_zero keeps its value.
    if (!buffer_mapped(bh)) {
        err = ext4_get_block(inode, iblock, bh, 0);
        if (err || !buffer_mapped(bh))
            goto unlock;
    }
    // In an up-to-date folio the buffer is valid even if its own mark is missing. Reading it from
    // disk would overwrite newer data in the cache.
    if (folio_test_uptodate(f))
        set_buffer_uptodate(bh);
    if (!buffer_uptodate(bh)) {
        if (buffer_unwritten(bh))
            goto unlock;
        err = bh_read(bh, 0);
        if (err < 0)
            goto unlock;
        err = 0;
    }
    if (handle) {
        // The journal must be told before the memory changes, because it may need the old contents
        // for a transaction that is still committing.
        err = ext4_journal_get_write_access(handle, inode->i_sb, bh, EXT4_JTR_NONE);
        if (err)
            goto unlock;
    }
    memset(static_cast<char *>(page_address(&f->p)) + in_folio, 0, size_t(length));
    flush_dcache_page(&f->p);
    if (handle) {
        err = write_end_fn(handle, inode, bh);
        if (err)
            goto unlock;
    } else {
        mark_buffer_dirty(bh);
        // Reports that a block already written on disk was changed, as opposed to an unwritten or
        // delayed one.
        if (zero_written && !buffer_unwritten(bh) && !buffer_delay(bh))
            *zero_written = true;
    }
    if (did_zero)
        *did_zero = true;
// Reverse order of the setup: the folio lock goes before the handle is closed. An error from
// closing is returned only if nothing failed earlier.
unlock:
    folio_unlock(f);
    folio_put(f);
    if (handle) {
        int err2 = ext4_journal_stop(handle);
        if (!err)
            err = err2;
    }
    return err;
}

// Zeroes the incomplete blocks at both ends of a range and leaves whole blocks to the caller,
// which frees them. For start 1000 and length 10000 with 4096-byte blocks, bytes 1000 to 4095 and
// 8192 to 10999 are zeroed and block 1 is left alone. length must be at least 1, as byte_end is
// the last byte of the range.
int ext4_zero_partial_blocks(inode *inode, loff_t lstart, loff_t length, bool *did_zero)
{
    unsigned blocksize = unsigned(inode->i_sb->s_blocksize);
    unsigned partial_start = unsigned(lstart & (blocksize - 1));
    loff_t byte_end = lstart + length - 1;
    unsigned partial_end = unsigned(byte_end & (blocksize - 1));
    u64 start = u64(lstart) >> inode->i_blkbits, end = u64(byte_end) >> inode->i_blkbits;
    // A range inside a single block takes one call with its exact length. Treated as two ends, it
    // would be zeroed to the end of the block and from its start, and data outside the range would
    // be lost.
    if (start == end && (partial_start || partial_end != blocksize - 1))
        return ext4_block_zero_range(inode, lstart, length, did_zero, nullptr);
    if (partial_start) {
        // The length of a full block is cut at the block's end by ext4_block_zero_range.
        int err = ext4_block_zero_range(inode, lstart, blocksize, did_zero, nullptr);
        if (err)
            return err;
    }
    if (partial_end != blocksize - 1)
        return ext4_block_zero_range(inode, byte_end - partial_end, partial_end + 1, did_zero, nullptr);
    return 0;
}

// Clears the part of the last block behind the end of the file, up to end or the end of the block.
// Otherwise old bytes there would become visible when the file grows. An end of file on a block
// boundary leaves nothing to clear.
int ext4_block_zero_eof(inode *inode, loff_t from, loff_t end)
{
    unsigned blocksize = unsigned(inode->i_sb->s_blocksize);
    unsigned offset = unsigned(from & (blocksize - 1));
    if (!offset || from >= end)
        return 0;
    loff_t length = blocksize - offset;
    if (length > end - from)
        length = end - from;
    // Without a journal no ordered data waits for the zeroed tail: write-back carries it.
    return ext4_block_zero_range(inode, from, length, nullptr, nullptr);
}

// The size on disk is normally raised when delayed data is written back. A punch drops cached data
// of the range, and with it the write that would have raised the size, so that is done here first.
// With i_size 20000, i_disksize 8192 and a punch from 4096 to 16384, i_disksize becomes 16384.
int ext4_update_disksize_before_punch(inode *inode, loff_t offset, loff_t len)
{
    loff_t size = i_size_read(inode);
    if (offset > size)
        return 0;
    if (offset + len < size)
        size = offset + len;
    ext4_inode_info *ei = EXT4_I(inode);
    if (ei->i_disksize >= size)
        return 0;
    ext4_handle *handle = ext4_journal_start(inode, EXT4_HT_MISC, 1);
    if (IS_ERR(handle))
        return int(PTR_ERR(handle));
    down_write(&ei->i_data_sem);
    // Tested again under the lock, since write-back may have raised the size in between and it
    // must not go back down.
    if (size > ei->i_disksize)
        ei->i_disksize = size;
    up_write(&ei->i_data_sem);
    int ret = ext4_mark_inode_dirty(handle, inode);
    ext4_journal_stop(handle);
    return ret;
}

// A folio holding blocks of the range keeps its dirty state but loses its writable user
// mappings, so that the next write through one faults and maps its blocks again.
static void ext4_truncate_folio(inode *inode, loff_t start, loff_t end)
{
    unsigned blocksize = unsigned(inode->i_sb->s_blocksize);
    folio *f = filemap_lock_folio(inode->i_mapping, pgoff_t(start >> PAGE_SHIFT));
    if (IS_ERR_OR_NULL(f))
        return;
    // Only blocks wholly inside the range count: with 1024-byte blocks the range 1500 to 4096
    // becomes 2048 to 4096. If none remains, the mappings are left as they are.
    loff_t first = (start + blocksize - 1) & ~loff_t(blocksize - 1), last = end & ~loff_t(blocksize - 1);
    if (first < last && folio_mkclean(f))
        folio_mark_dirty(f);
    folio_unlock(f);
    folio_put(f);
}

// Drops the page cache of a range, with end exclusive, before its blocks are freed. It has to
// precede the change on disk; a cached folio still mapped to a freed block could be written into a
// block that now belongs to another file.
int ext4_truncate_page_cache_block_range(inode *inode, loff_t start, loff_t end)
{
    // Logged data of the range reaches its blocks before the cache of it goes.
    if (ext4_should_journal_data(inode)) {
        int ret = filemap_write_and_wait_range(inode->i_mapping, start, end - 1);
        if (ret)
            return ret;
    } else if (inode->i_sb->s_blocksize < PAGE_SIZE && start < inode->i_size &&
        ((start & (PAGE_SIZE - 1)) || (end & (PAGE_SIZE - 1)))) {
        loff_t page_end = (start + PAGE_SIZE) & ~loff_t(PAGE_SIZE - 1);
        ext4_truncate_folio(inode, start, page_end < end ? page_end : end);
        if (page_end < end)
            ext4_truncate_folio(inode, end & ~loff_t(PAGE_SIZE - 1), end);
    }
    truncate_pagecache_range(inode, start, end - 1);
    return 0;
}

// Frees the blocks past i_size, which the caller must have set already. It works in the order of
// tail zeroing, orphan entry, block removal and inode update. The inode lock is expected to be
// held, except for inodes that are new or being freed, which no one else can reach.
int ext4_truncate(inode *inode)
{
    ext4_inode_info *ei = EXT4_I(inode);
    if (!(inode->i_state & (IST_NEW | IST_FREEING)))
        WARN_ON(!rwsem_is_locked(&inode->i_rwsem));
    if (!ext4_can_truncate(inode))
        return 0;
    if (inode->i_size == 0 && !test_opt(inode->i_sb, EXT4_MOUNT_NO_AUTO_DA_ALLOC))
        set_bit(EXT4_STATE_DA_ALLOC_CLOSE, &ei->i_state_flags);
    // If the contents still fit in the inode there are no blocks to free. If they were moved out
    // during the call, has_inline is cleared and the normal path goes on.
    if (ext4_has_inline_data(inode)) {
        int has_inline = 1;
        int err = ext4_inline_data_truncate(inode, &has_inline);
        if (err || has_inline)
            return err;
    }
    // Done before the truncation's handle is opened, because the zeroing may read a block and, for
    // logged data, opens a handle of its own.
    if (inode->i_size & (inode->i_sb->s_blocksize - 1)) {
        int err = ext4_block_zero_eof(inode, inode->i_size, EXT4_LOFF_MAX);
        if (err)
            return err;
    }
    int credits = ext4_is_extent_mapped(inode) ? ext4_chunk_trans_blocks(inode, 1) : ext4_blocks_for_truncate(inode);
    ext4_handle *handle = ext4_journal_start(inode, EXT4_HT_TRUNCATE, credits);
    if (IS_ERR(handle))
        return int(PTR_ERR(handle));
    // The orphan entry lets the next mount finish a truncation a crash interrupts.
    int err = ext4_orphan_add(handle, inode);
    if (!err) {
        ext4_fc_track_inode(handle, inode);
        // Holding the semaphore for writing keeps lookups and allocations out while the tree is
        // cut. Preallocated blocks are returned first, as they were chosen for the old layout of
        // the file.
        down_write(&ei->i_data_sem);
        ext4_discard_preallocations(inode);
        if (ext4_is_extent_mapped(inode))
            err = ext4_ext_truncate(handle, inode);
        else
            ext4_ind_truncate(handle, inode);
        up_write(&ei->i_data_sem);
        if (!err && ext4_inode_needs_sync(inode))
            ext4_handle_sync(handle);
    }
    // An unlinked inode keeps its entry until eviction frees it.
    if (inode_nlink(inode))
        ext4_orphan_del(handle, inode);
    // Runs after a failure too, so that the times and whatever the truncation changed in the inode
    // are recorded. The first error is the one returned.
    inode_set_mtime_to_ts(inode, inode_set_ctime_current(inode));
    int err2 = ext4_mark_inode_dirty(handle, inode);
    if (!err)
        err = err2;
    ext4_journal_stop(handle);
    return err;
}

bool ext4_file_is_sync(struct file *file, inode *inode)
{
    return (file->f_flags & (O_SYNC | O_DSYNC)) || ext4_inode_needs_sync(inode);
}

// Frees the whole blocks of a range and zeroes the partial ones at its ends; the file size stays.
// The order is essential: size on disk, page cache, partial blocks, then the mapping. The inode
// lock must be held, or a write could fill the range in between.
int ext4_punch_hole(struct file *file, loff_t offset, loff_t length)
{
    inode *inode = file->f_inode;
    super_block *sb = inode->i_sb;
    ext4_inode_info *ei = EXT4_I(inode);
    unsigned blocksize = unsigned(sb->s_blocksize);
    WARN_ON_ONCE(!rwsem_is_locked(&inode->i_rwsem));
    loff_t max_end = ext4_is_extent_mapped(inode) ? sb->s_maxbytes : EXT4_SB(sb)->s_bitmap_maxbytes - blocksize;
    if (offset >= inode->i_size || offset >= max_end)
        return 0;
    // A range reaching past the end of the file, or overflowing, is cut to the end of the last
    // block. With size 10000 and 4096-byte blocks it ends at 12288, so the last block is freed
    // whole instead of being zeroed in part.
    loff_t end = offset + length;
    if (end > inode->i_size || end < offset)
        end = (inode->i_size + blocksize - 1) & ~loff_t(blocksize - 1);
    if (end > max_end)
        end = max_end;
    length = end - offset;
    int ret = ext4_update_disksize_before_punch(inode, offset, length);
    if (ret)
        return ret;
    ret = ext4_truncate_page_cache_block_range(inode, offset, end);
    if (ret)
        return ret;
    bool zeroed = false;
    ret = ext4_zero_partial_blocks(inode, offset, length, &zeroed);
    if (ret)
        return ret;
    bool sync = ext4_file_is_sync(file, inode);
    // For synchronous files the zeroed edges must be on disk before the call returns; the
    // transaction covers only the metadata.
    if (zeroed && sync) {
        ret = filemap_write_and_wait_range(inode->i_mapping, offset, end - 1);
        if (ret)
            return ret;
    }
    int credits = ext4_is_extent_mapped(inode) ? ext4_chunk_trans_blocks(inode, 0) : ext4_blocks_for_truncate(inode);
    ext4_handle *handle = ext4_journal_start(inode, EXT4_HT_TRUNCATE, credits);
    if (IS_ERR(handle)) {
        ret = int(PTR_ERR(handle));
        ext4_std_error(sb, ret);
        return ret;
    }
    // The start is rounded up and the end down, so only blocks fully inside are freed: bytes 1000
    // to 11000 give first = 1 and last = 2, which is block 1 alone. A range within one block gives
    // an empty interval and is finished by the zeroing above.
    u32 first = u32((u64(offset) + blocksize - 1) >> inode->i_blkbits);
    u32 last = u32(u64(end) >> inode->i_blkbits);
    if (first < last) {
        ext4_fc_track_inode(handle, inode);
        down_write(&ei->i_data_sem);
        ext4_discard_preallocations(inode);
        // Cached extents are removed before the blocks are freed and replaced by a hole entry
        // afterwards. Both happen under i_data_sem, so a lookup through the lock does not meet a
        // mapping to freed blocks.
        ext4_es_remove_extent(inode, first, last - first);
        // The two calls count differently: the extent version takes the last block to remove, the
        // block-map version the first one to keep.
        if (ext4_is_extent_mapped(inode))
            ret = ext4_ext_remove_space(inode, first, last - 1);
        else
            ret = ext4_ind_remove_space(handle, inode, first, last);
        if (ret) {
            up_write(&ei->i_data_sem);
            ext4_journal_stop(handle);
            return ret;
        }
        ext4_es_insert_extent(inode, first, last - first, ES_PBLK_NONE, EXTENT_STATUS_HOLE, false);
        up_write(&ei->i_data_sem);
    }
    ext4_fc_track_range(handle, inode, first, last);
    inode_set_mtime_to_ts(inode, inode_set_ctime_current(inode));
    ret = ext4_mark_inode_dirty(handle, inode);
    if (!ret) {
        ext4_update_inode_fsync_trans(handle, inode, 1);
        if (sync)
            ext4_handle_sync(handle);
    }
    ext4_journal_stop(handle);
    return ret;
}

// ---- Attribute changes and eviction -------------------------------------------------------------

// A shrink to the middle of a logged folio: the buffers past the new size may still belong to
// the committing transaction, and the folio's tail cannot be dropped before that commit ends.
static void ext4_wait_for_tail_page_commit(inode *inode)
{
    unsigned offset = unsigned(inode->i_size & (PAGE_SIZE - 1));
    // Nothing to wait for if the new size ends on a page boundary or in the last block of its
    // page, since no whole buffer lies behind it. With 1024-byte blocks in a 4096-byte page an
    // offset of 3500 is past 3072 and returns; with blocks as large as the page this is the case
    // for every offset.
    if (!offset || offset > PAGE_SIZE - inode->i_sb->s_blocksize)
        return;
    jbd2_journal *journal = EXT4_SB(inode->i_sb)->s_journal;
    for (;;) {
        folio *f = __filemap_get_folio(inode->i_mapping, pgoff_t(inode->i_size >> PAGE_SHIFT), PCF_LOCK, 0);
        if (IS_ERR(f))
            return;
        // -EBUSY means that a buffer still belongs to the committing transaction. Other results
        // end the loop. The folio is released before waiting, because the commit may need its
        // lock.
        int ret = __ext4_journalled_invalidate_folio(f, offset, folio_bytes(f) - offset);
        folio_unlock(f);
        folio_put(f);
        if (ret != -EBUSY)
            return;
        // The number is copied under the journal's lock and the wait happens outside it, as it
        // sleeps. If the commit finished in the meantime, the loop just yields and tries again.
        tid_t commit_tid = 0;
        bool committing = false;
        read_lock(&journal->j_state_lock);
        if (journal->j_committing_transaction) {
            commit_tid = journal->j_committing_transaction->t_tid;
            committing = true;
        }
        read_unlock(&journal->j_state_lock);
        if (committing)
            jbd2_log_wait_commit(journal, commit_tid);
        else
            schedule();
    }
}

// Applies a change of attributes in three parts: owner and group in a handle of their own, then
// the size with truncation, and finally the remaining fields copied by setattr_copy once the
// earlier parts succeeded. Checks that can refuse the whole request come before the first change.
int ext4_setattr(mnt_idmap *idmap, dentry *dentry, iattr *attr)
{
    inode *inode = d_inode(dentry);
    ext4_inode_info *ei = EXT4_I(inode);
    super_block *sb = inode->i_sb;
    unsigned ia_valid = attr->ia_valid;
    int error = ext4_emergency_state(sb);
    if (error)
        return error;
    if (inode->i_flags & INF_IMMUTABLE)
        return -EPERM;
    // Append-only files keep their mode, owner and explicitly set times.
    if ((inode->i_flags & INF_APPEND) && (ia_valid & (IA_MODE | IA_UID | IA_GID | IA_TIMES_SET)))
        return -EPERM;
    error = setattr_prepare(idmap, dentry, attr);
    if (error)
        return error;
    user_namespace *fs_userns = sb->s_user_ns;
    // The ids are translated through the mount's id mapping before the comparison. If they equal
    // the current ones, no transaction is started.
    bool uid_change = (ia_valid & IA_UID) && from_vfsuid(idmap, fs_userns, attr->ia_vfsuid) != inode->i_uid;
    bool gid_change = (ia_valid & IA_GID) && from_vfsgid(idmap, fs_userns, attr->ia_vfsgid) != inode->i_gid;
    if (uid_change || gid_change) {
        ext4_handle *handle = ext4_journal_start(inode, EXT4_HT_QUOTA, 3);
        if (IS_ERR(handle)) {
            error = int(PTR_ERR(handle));
            ext4_std_error(sb, error);
            return error;
        }
        down_read(&ei->xattr_sem);
        up_read(&ei->xattr_sem);
        if (ia_valid & IA_UID)
            inode->i_uid = from_vfsuid(idmap, fs_userns, attr->ia_vfsuid);
        if (ia_valid & IA_GID)
            inode->i_gid = from_vfsgid(idmap, fs_userns, attr->ia_vfsgid);
        error = ext4_mark_inode_dirty(handle, inode);
        ext4_journal_stop(handle);
        if (error)
            return error;
    }
    bool size_unchanged = false;
    bool orphan = false;
    if (ia_valid & IA_SIZE) {
        loff_t oldsize = inode->i_size;
        loff_t newsize = attr->ia_size;
        bool shrink = newsize < oldsize;
        // Files with a block map cannot reach the size that extents allow, so the limit is checked
        // before anything is changed for the new size.
        if (!ext4_is_extent_mapped(inode) && newsize > EXT4_SB(sb)->s_bitmap_maxbytes)
            return -EFBIG;
        if (!S_ISREG(inode->i_mode))
            return -EINVAL;
        size_unchanged = newsize == oldsize;
        // Direct I/O already under way may still write to blocks that the shrink is about to free,
        // so it has to finish first.
        if (shrink)
            inode_dio_wait(inode);
        // In ordered mode a commit may still have to write data past the new size. That is settled
        // before the pages holding it are dropped.
        if (shrink && ext4_should_order_data(inode)) {
            error = ext4_begin_ordered_truncate(inode, newsize);
            if (error)
                return error;
        }
        // Keeps page faults from bringing back pages past the new size while cache and blocks are
        // being removed. From here on, errors must leave through out_mmap_sem, which drops the
        // lock.
        filemap_invalidate_lock(inode->i_mapping);
        if (newsize != oldsize) {
            if (newsize > oldsize) {
                inode_set_mtime_to_ts(inode, inode_set_ctime_current(inode));
                // Inline contents past the size are zero already.
                if ((oldsize & (sb->s_blocksize - 1)) && !ext4_has_inline_data(inode)) {
                    // The tail of the old last block becomes part of the file when it grows, and
                    // bytes written there through a mapping must read as zeroes.
                    error = ext4_block_zero_eof(inode, oldsize, EXT4_LOFF_MAX);
                    if (error)
                        goto out_mmap_sem;
                }
            }
            ext4_handle *handle = ext4_journal_start(inode, EXT4_HT_INODE, 3);
            if (IS_ERR(handle)) {
                error = int(PTR_ERR(handle));
                goto out_mmap_sem;
            }
            // A shrink keeps an orphan entry until the truncation below has freed the blocks.
            if (ext4_handle_valid(handle) && shrink) {
                error = ext4_orphan_add(handle, inode);
                orphan = true;
            }
            // Block numbers are those of the last byte before the size, with 0 for an empty file.
            // Shrinking to 10000 bytes with 4096-byte blocks tracks from 9999 >> 12 = 2 up to the
            // end of the block range.
            if (shrink)
                ext4_fc_track_range(handle, inode, u32((newsize > 0 ? newsize - 1 : 0) >> inode->i_blkbits),
                                    EXT_MAX_BLOCKS - 1);
            else
                ext4_fc_track_range(handle, inode, u32((oldsize > 0 ? oldsize - 1 : 0) >> inode->i_blkbits),
                                    u32((newsize > 0 ? newsize - 1 : 0) >> inode->i_blkbits));
            down_write(&ei->i_data_sem);
            // Both sizes change together under i_data_sem, so that write-back does not combine one
            // with the other. If the orphan entry could not be added, i_size stays and i_disksize
            // is put back.
            s64 old_disksize = ei->i_disksize;
            ei->i_disksize = newsize;
            if (!error)
                i_size_write(inode, newsize);
            else
                ei->i_disksize = old_disksize;
            up_write(&ei->i_data_sem);
            int rc = ext4_mark_inode_dirty(handle, inode);
            if (!error)
                error = rc;
            ext4_journal_stop(handle);
            if (error)
                goto out_mmap_sem;
            // After growth the page with the old end of file may have gained blocks that were not
            // mapped before; the call makes the next write through a mapping fault and allocate
            // them.
            if (!shrink)
                pagecache_isize_extended(inode, oldsize, inode->i_size);
            else if (ext4_should_journal_data(inode))
                ext4_wait_for_tail_page_commit(inode);
        }
        // The cache is cut after i_size has changed, so a fault that comes later sees the new size
        // and does not bring the old pages back.
        truncate_pagecache(inode, inode->i_size);
        // Blocks preallocated past the size go even when it did not change.
        if (newsize <= oldsize) {
            int rc = ext4_truncate(inode);
            if (rc)
                error = rc;
        }
out_mmap_sem:
        filemap_invalidate_unlock(inode->i_mapping);
    }
    if (!error) {
        // The change counter stays put when a size was requested that equals the present one;
        // other successful changes raise it if someone has looked at it.
        if (!size_unchanged)
            inode_maybe_inc_iversion(inode, false);
        setattr_copy(idmap, inode, attr);
        __mark_inode_dirty(inode, int(IST_DIRTY_SYNC));
    }
    // The truncation removes the entry; one it could not run leaves it here.
    if (orphan && inode_nlink(inode))
        ext4_orphan_del(nullptr, inode);
    // Access lists live in extended attributes, which this build does not write.
    if (!error && (ia_valid & IA_MODE) && inode->i_op->set_acl)
        error = posix_acl_chmod(idmap, dentry, inode->i_mode);
    if (error)
        ext4_std_error(sb, error);
    return error;
}

// Releases what the file system attached to the inode in memory; nothing on disk is freed. The
// pages must be gone already, because clear_inode expects an empty page cache.
void ext4_clear_inode(inode *inode)
{
    mmb_invalidate(&EXT4_I(inode)->i_metadata_bhs);
    clear_inode(inode);
    ext4_discard_preallocations(inode);
    ext4_es_remove_extent(inode, 0, EXT_MAX_BLOCKS);
    ext4_fc_del(inode);
    ext4_inode_info *ei = EXT4_I(inode);
    // The journal keeps a pointer to this record while ordered data is pending, so it is detached
    // from the journal before its memory is freed. The pointer is then cleared to prevent a second
    // release.
    if (ei->jinode) {
        jbd2_journal_release_jbd_inode(EXT4_SB(inode->i_sb)->s_journal, ei->jinode);
        jbd2_free_inode(ei->jinode);
        ei->jinode = nullptr;
    }
}

// An inode evicted while fast commit still tracks it: its changes are committed in full.
static void ext4_evict_fc_clear(inode *inode)
{
    if (!list_empty(&EXT4_I(inode)->i_fc_list))
        ext4_fc_mark_ineligible(inode->i_sb, EXT4_FC_REASON_NOMEM, nullptr);
    ext4_clear_inode(inode);
}

// Called when the last reference to an inode goes. A file that still has links is only dropped
// from memory; one without links has its blocks, attributes, orphan entry and inode number freed,
// in that order and under one handle. Each way out must end the freeze protection if it was taken
// here, and clear the inode.
void ext4_evict_inode(inode *inode)
{
    ext4_inode_info *ei = EXT4_I(inode);
    super_block *sb = inode->i_sb;
    ext4_xattr_inode_array *ea_inode_array = nullptr;
    // An EA inode going away is no longer found by its value.
    if (ei->i_flags & EXT4_EA_INODE_FL)
        ext4_evict_ea_inode(inode);
    if (inode_nlink(inode)) {
        // Logged data is tracked by the journal alone: its buffers may still wait in the running
        // transaction or for their checkpoint, and dropping them here would lose the data (and
        // no later checkpoint could find them).  It is committed and written home first.
        jbd2_journal *journal = EXT4_SB(sb)->s_journal;
        // The journal's own inode is excluded, as it cannot wait for itself. Files without cached
        // pages have nothing left to write.
        if (journal && S_ISREG(inode->i_mode) && inode != journal->j_inode && inode->i_data.nr_cached_pages &&
            ext4_should_journal_data(inode)) {
            jbd2_complete_transaction(journal, ei->i_datasync_tid);
            filemap_write_and_wait(&inode->i_data);
        }
        if (xa_marked(&inode->i_data.page_array, PAGECACHE_TAG_DIRTY) && !ext4_emergency_state(sb))
            ext4_warning_inode(inode, "data will be lost");
        truncate_inode_pages_final(&inode->i_data);
        // Without a journal the file's tree and map blocks are written now.
        mmb_sync(&ei->i_metadata_bhs);
        ext4_evict_fc_clear(inode);
        return;
    }
    // A bad inode was not read properly, so its fields must not be used to free blocks on disk.
    if (is_bad_inode(inode)) {
        ext4_evict_fc_clear(inode);
        return;
    }
    truncate_inode_pages_final(&inode->i_data);
    // Taken off the write-back lists first, so that the flusher does not work on the inode while
    // it is being deleted.
    inode_io_list_del(inode);
    // The deletion writes to the volume and must not run while it is frozen. A task with an open
    // handle is already protected, and taking the protection inside a transaction would invert the
    // lock order.
    bool freeze_held = !ext4_journal_current_handle();
    if (freeze_held)
        sb_start_intwrite(sb);
    ext4_handle *handle = ext4_journal_start(inode, EXT4_HT_TRUNCATE, ext4_blocks_for_truncate(inode) + 3);
    if (IS_ERR(handle)) {
        ext4_std_error(sb, int(PTR_ERR(handle)));
        // The entry on disk stays: the next mount frees the inode.
        ext4_orphan_del(nullptr, inode);
        if (freeze_held)
            sb_end_intwrite(sb);
        ext4_evict_fc_clear(inode);
        return;
    }
    if (ext4_inode_needs_sync(inode))
        ext4_handle_sync(handle);
    int err;
    // A fast symlink's block area holds its target, not block numbers.
    if (ext4_inode_is_fast_symlink(inode))
        memset(ei->i_data, 0, sizeof(ei->i_data));
    // A dying inode's attributes are never moved out to make its extra area grow.
    set_bit(EXT4_STATE_NO_EXPAND, &ei->i_state_flags);
    // With size 0, ext4_truncate frees every block. The fast symlink test above has to come first,
    // since with the EA-inode feature it requires a size above zero and would now say no.
    inode->i_size = 0;
    err = ext4_mark_inode_dirty(handle, inode);
    if (err) {
        ext4_warning(sb, "couldn't mark inode dirty (err %d)", err);
        goto stop_handle;
    }
    // Inodes without blocks skip the truncation. On failure the remaining steps are skipped too,
    // because freeing the number while blocks are still attached would leave them without an
    // owner.
    if (inode->i_blocks) {
        err = ext4_truncate(inode);
        if (err) {
            ext4_error_err(sb, -err, "couldn't truncate inode %llu (err %d)", (unsigned long long)inode->i_ino, err);
            goto stop_handle;
        }
    }
    // The attribute block and the EA-inode references go with the inode.
    err = ext4_xattr_delete_inode(handle, inode, &ea_inode_array, 3);
    if (err) {
        ext4_warning(sb, "xattr delete (err %d)", err);
        goto stop_handle;
    }
    // The inode leaves the orphan list in the handle that frees it.
    ext4_orphan_del(handle, inode);
    // The deletion time marks the slot as freed and has to be set before the inode is written for
    // the last time.
    ei->i_dtime = u32(ktime_get_real_seconds());
    // An inode whose slot could not be written keeps its number: freeing it would let a new
    // inode meet the old contents.
    if (ext4_mark_inode_dirty(handle, inode))
        ext4_clear_inode(inode);
    else
        ext4_free_inode(handle, inode);
    ext4_journal_stop(handle);
    if (freeze_held)
        sb_end_intwrite(sb);
    ext4_xattr_inode_array_free(ea_inode_array);
    return;
// The deletion stopped halfway. The inode leaves only the list in memory; its entry on disk
// remains, so that orphan processing at the next mount can finish the work.
stop_handle:
    ext4_journal_stop(handle);
    ext4_xattr_inode_array_free(ea_inode_array);
    ext4_orphan_del(nullptr, inode);
    if (freeze_held)
        sb_end_intwrite(sb);
    ext4_evict_fc_clear(inode);
}

} // namespace vorel
