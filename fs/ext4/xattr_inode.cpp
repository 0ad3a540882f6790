// ext4 EA inodes: inodes that hold one large attribute value each as file data, shared by value
// hash between the entries that name them and reference counted per entry.
#include "xattr.h"

#include <vorel/buffer_head.h>
#include <vorel/crc.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/mbcache.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/stat.h>
#include <vorel/string.h>

namespace vorel {

static inline ext4_xattr_entry *NEXT(ext4_xattr_entry *e) { return EXT4_XATTR_NEXT(e); }

// The result may be null, in which case values are not looked up for sharing. Callers test it
// before each use.
static mb_cache *ea_inode_cache(inode *inode) { return EXT4_SB(inode->i_sb)->s_ea_inode_cache; }

// The value hash sits in the access time's seconds; the reference count's high word in the
// change time's seconds and its low word in the raw change counter.
u32 ext4_xattr_inode_get_hash(inode *ea_inode) { return u32(ea_inode->i_atime_sec); }

// The hash is stored as a non-negative number of seconds, and the getter cuts it back to 32 bits,
// so a hash with the top bit set survives the round trip.
static void ext4_xattr_inode_set_hash(inode *ea_inode, u32 hash) { inode_set_atime_to_ts(ea_inode, timespec64{s64(hash), 0}); }

u64 ext4_xattr_inode_get_ref(inode *ea_inode)
{
    // Both halves pass through u32 so that a value with its top bit set is not sign-extended into
    // the other half. A count of 0x100000002 is kept as 1 in the change time and 2 in the change
    // counter. These fields therefore can't be used as an ordinary timestamp or version on an EA
    // inode.
    return (u64(u32(ea_inode->i_ctime_sec)) << 32) | u32(atomic64_read(&ea_inode->i_version));
}

// Changes only the in-memory inode. The caller has to mark the inode dirty for the count to reach
// the disk, as the reference update and the creation path do.
static void ext4_xattr_inode_set_ref(inode *ea_inode, u64 ref_count)
{
    inode_set_ctime_to_ts(ea_inode, timespec64{s64(u32(ref_count >> 32)), 0});
    atomic64_set(&ea_inode->i_version, s64(u32(ref_count)));
}

// The checksum starts from the volume's seed, so equal values give equal hashes within one volume,
// but hashes are not comparable between volumes with different seeds.
static u32 ext4_xattr_inode_value_hash(inode *inode, const void *buffer, size_t size)
{
    return crc32c(EXT4_SB(inode->i_sb)->s_csum_seed, static_cast<const u8 *>(buffer), size);
}

// The charge of a value: its size in whole clusters.
static loff_t ext4_xattr_inode_charge(inode *inode, size_t len)
{
    loff_t cluster = loff_t(EXT4_C2B(EXT4_SB(inode->i_sb), 1)) << inode->i_sb->s_blocksize_bits;
    // Rounds up to a cluster multiple. With 4096-byte clusters, 5000 bytes give (5000 + 4095) /
    // 4096 = 2 clusters, or 8192 bytes, and a length of 0 charges nothing. Charging and releasing
    // both use this function, so the same length must be passed to both or the owner's byte count
    // drifts.
    return (loff_t(len) + cluster - 1) / cluster * cluster;
}

// The charge goes to the inode that owns the attribute, not to the EA inode. Each owner sharing a
// value is thus charged for it in full.
static void ext4_xattr_inode_alloc_quota(inode *inode, size_t len) { inode_add_bytes(inode, ext4_xattr_inode_charge(inode, len)); }

void ext4_xattr_inode_free_quota(inode *parent, inode *ea_inode, size_t len)
{
    // Values in legacy EA inodes leave the parent's byte count alone. A null ea_inode skips this
    // test and releases the charge, which is what the error paths of lookup and creation rely on.
    if (ea_inode && test_bit(EXT4_STATE_LEGACY_EA_INODE, &EXT4_I(ea_inode)->i_state_flags))
        return;
    inode_sub_bytes(parent, ext4_xattr_inode_charge(parent, len));
}

// ---- Reading -----------------------------------------------------------------------------------------

int ext4_xattr_inode_read(inode *ea_inode, void *buf, size_t size)
{
    // Reads size bytes from the start of the file into buf, which must hold at least that many.
    // All blocks are requested in one batch, and the pointer array lives on the stack for up to 8
    // blocks. With 4096-byte blocks, a 10000-byte value needs (10000 + 4095) >> 12 = 3 buffers.
    int blocksize = 1 << ea_inode->i_blkbits;
    int bh_count = int((size + size_t(blocksize) - 1) >> ea_inode->i_blkbits);
    buffer_head *bhs_inline[8];
    buffer_head **bhs = bhs_inline;
    if (bh_count > 8) {
        bhs = static_cast<buffer_head **>(kmalloc_array(size_t(bh_count), sizeof(*bhs), GFP_NOFS));
        if (!bhs)
            return -ENOMEM;
    }
    int ret = ext4_bread_batch(ea_inode, 0, bh_count, true, bhs);
    // A failed batch skips the release loop, because bhs then holds no buffers that this function
    // may release. Only the pointer array is freed.
    if (ret)
        goto free_bhs;
    for (int i = 0; i < bh_count; i++) {
        // A missing buffer means a hole in the file. The writer maps every block of a value, so a
        // hole is reported as corruption and not read as zeros.
        if (!bhs[i]) {
            ret = -EFSCORRUPTED;
            goto put_bhs;
        }
        // Copies a full block until less than one remains. For 10000 bytes and 4096-byte blocks
        // the copies are 4096, 4096 and 1808 bytes.
        size_t tail = size < size_t(blocksize) ? size : size_t(blocksize);
        memcpy(buf, bhs[i]->b_data, tail);
        buf = static_cast<char *>(buf) + tail;
        size -= tail;
    }
// Reached on success as well as after a hole, so every buffer of the batch is released exactly
// once.
put_bhs:
    for (int i = 0; i < bh_count; i++)
        brelse(bhs[i]);
free_bhs:
    if (bhs != bhs_inline)
        kfree(bhs);
    return ret;
}

// On success the caller owns a reference to *ea_inode and must drop it with iput or hand it on. On
// error *ea_inode is left unset.
int ext4_xattr_inode_iget(inode *parent, unsigned long ea_ino, u32 ea_inode_hash, inode **ea_inode)
{
    // An entry naming its own parent is corrupt: the parent's file data would be taken for the
    // value, and its change time and change counter for a reference count.
    if (parent->i_ino == ea_ino) {
        ext4_error(parent->i_sb, "Parent and EA inode have the same ino %lu", ea_ino);
        return -EFSCORRUPTED;
    }
    struct inode *inode = ext4_iget(parent->i_sb, ea_ino, EXT4_IGET_EA_INODE);
    if (IS_ERR(inode)) {
        int err = int(PTR_ERR(inode));
        ext4_error(parent->i_sb, "error while reading EA inode %lu err=%d", ea_ino, err);
        return err;
    }
    // An EA inode of the older scheme carries its owner's number and generation instead of a
    // value hash.
    if (ext4_xattr_inode_get_hash(inode) != ea_inode_hash && parent->i_ino <= 0xffffffffUL &&
        u32(inode->i_mtime_sec) == u32(parent->i_ino) && inode->i_generation == parent->i_generation) {
        // The flag turns off hash verification, cache insertion and quota release for this inode.
        // Its time and version fields were not written as a reference count, so the count is set
        // to 1 in memory, and dropping that single reference brings it to zero.
        set_bit(EXT4_STATE_LEGACY_EA_INODE, &EXT4_I(inode)->i_state_flags);
        ext4_xattr_inode_set_ref(inode, 1);
    }
    *ea_inode = inode;
    return 0;
}

// Two levels are checked: the data against the hash kept in the EA inode, then the entry's name
// combined with that hash against e_hash. The cache lookup passes a null entry, since no entry
// names the candidate yet, and gets only the first check.
static int ext4_xattr_inode_verify_hashes(inode *ea_inode, ext4_xattr_entry *entry, void *buffer, size_t size)
{
    static bool warned_signed;
    u32 hash = ext4_xattr_inode_value_hash(ea_inode, buffer, size);
    if (hash != ext4_xattr_inode_get_hash(ea_inode))
        return -EFSCORRUPTED;
    if (entry) {
        le32 tmp = cpu_to_le32(hash);
        le32 e_hash = ext4_xattr_hash_entry(entry->e_name, entry->e_name_len, &tmp, 1);
        if (e_hash != entry->e_hash) {
            // Volumes written by tools that hashed names with signed bytes are accepted.
            e_hash = ext4_xattr_hash_entry_signed(entry->e_name, entry->e_name_len, &tmp, 1);
            if (e_hash != entry->e_hash)
                return -EFSCORRUPTED;
            // The static flag limits the message to one for all mounted volumes, not one per
            // volume.
            if (!warned_signed) {
                warned_signed = true;
                printk(KERN_WARNING "ext4: filesystem with signed xattr name hash\n");
            }
        }
    }
    return 0;
}

// The buffer must hold size bytes. It may already contain data when an error is returned, since
// the hashes can be checked only after the read.
int ext4_xattr_inode_get(inode *inode, ext4_xattr_entry *entry, void *buffer, size_t size)
{
    struct inode *ea_inode;
    int err = ext4_xattr_inode_iget(inode, le32_to_cpu(entry->e_value_inum), le32_to_cpu(entry->e_hash), &ea_inode);
    if (err)
        return err;
    // The file must be exactly as long as the entry says. This is checked before reading because
    // the read itself goes by the requested size alone.
    if (i_size_read(ea_inode) != loff_t(size)) {
        ext4_warning_inode(ea_inode, "ea_inode file size=%llu entry size=%zu", (unsigned long long)i_size_read(ea_inode),
                           size);
        err = -EFSCORRUPTED;
        goto out;
    }
    err = ext4_xattr_inode_read(ea_inode, buffer, size);
    if (err)
        goto out;
    if (!test_bit(EXT4_STATE_LEGACY_EA_INODE, &EXT4_I(ea_inode)->i_state_flags)) {
        err = ext4_xattr_inode_verify_hashes(ea_inode, entry, buffer, size);
        if (err) {
            ext4_warning_inode(ea_inode, "EA inode hash validation failed");
            goto out;
        }
        // A verified value is offered to the cache so that a later update storing the same bytes
        // can share this inode. The result is ignored, since a failed insertion only loses a
        // chance to share.
        if (ea_inode_cache(inode))
            mb_cache_entry_create(ea_inode_cache(inode), GFP_NOFS, ext4_xattr_inode_get_hash(ea_inode),
                                  ea_inode->i_ino, true);
    }
out:
    iput(ea_inode);
    return err;
}

// ---- Reference counts ----------------------------------------------------------------------------------

int ext4_xattr_inode_update_ref(ext4_handle *handle, inode *ea_inode, int ref_change)
{
    // Changes the count by ref_change and keeps link count and orphan list in step with it:
    // leaving zero restores one link and takes the inode off the orphan list, and reaching zero
    // clears the link and puts it on the list. An inode whose last reference is gone can then be
    // reclaimed even after a crash. The inode lock makes the read, change and write of the count
    // one step.
    static bool warned_nlink;
    ext4_iloc iloc = {};
    inode_lock(ea_inode);
    int ret = ext4_reserve_inode_write(handle, ea_inode, &iloc);
    if (ret)
        goto out;
    {
        u64 ref_count = ext4_xattr_inode_get_ref(ea_inode);
        // Tested before the addition, as the unsigned count would otherwise wrap from 0 to its
        // maximum and an unused inode would look heavily referenced. The check covers steps of
        // one, which is what the callers in this file use.
        if ((ref_count == 0 && ref_change < 0) || (ref_count == ~u64(0) && ref_change > 0)) {
            ext4_error_inode(ea_inode, __func__, __LINE__, 0, "EA inode %llu ref wraparound: ref_count=%lld ref_change=%d",
                             (unsigned long long)ea_inode->i_ino, (long long)ref_count, ref_change);
            // The buffer from ext4_reserve_inode_write is normally consumed by
            // ext4_mark_iloc_dirty, so this early exit has to release it.
            brelse(iloc.bh);
            ret = -EFSCORRUPTED;
            goto out;
        }
        ref_count += u64(s64(ref_change));
        ext4_xattr_inode_set_ref(ea_inode, ref_count);
        if (ref_change > 0 && ref_count == 1) {
            if (inode_nlink(ea_inode) && !warned_nlink) {
                warned_nlink = true;
                printk(KERN_WARNING "EA inode %llu i_nlink=%u\n", (unsigned long long)ea_inode->i_ino,
                       inode_nlink(ea_inode));
            }
            set_nlink(ea_inode, 1);
            ext4_orphan_del(handle, ea_inode);
        } else if (ref_change < 0 && ref_count == 0) {
            if (inode_nlink(ea_inode) != 1 && !warned_nlink) {
                warned_nlink = true;
                printk(KERN_WARNING "EA inode %llu i_nlink=%u\n", (unsigned long long)ea_inode->i_ino,
                       inode_nlink(ea_inode));
            }
            clear_nlink(ea_inode);
            ext4_orphan_add(handle, ea_inode);
        }
        ret = ext4_mark_iloc_dirty(handle, ea_inode, &iloc);
        if (ret)
            ext4_warning_inode(ea_inode, "ext4_mark_iloc_dirty() failed ret=%d", ret);
    }
out:
    inode_unlock(ea_inode);
    return ret;
}

// Takes one more reference for each entry with an EA inode, all or nothing: if one fails, those
// already taken are given back. There is no end bound, so the list must have been checked and must
// end with a terminator.
int ext4_xattr_inode_inc_ref_all(ext4_handle *handle, inode *parent, ext4_xattr_entry *first)
{
    ext4_xattr_entry *entry, *failed_entry;
    struct inode *ea_inode;
    int err, saved_err;
    for (entry = first; !IS_LAST_ENTRY(entry); entry = NEXT(entry)) {
        if (!entry->e_value_inum)
            continue;
        err = ext4_xattr_inode_iget(parent, le32_to_cpu(entry->e_value_inum), le32_to_cpu(entry->e_hash), &ea_inode);
        if (err)
            goto cleanup;
        err = ext4_xattr_inode_update_ref(handle, ea_inode, 1);
        if (err) {
            ext4_warning_inode(ea_inode, "inc ref error %d", err);
            iput(ea_inode);
            goto cleanup;
        }
        iput(ea_inode);
    }
    return 0;

cleanup:
    // The rollback reuses err for its own calls, so the error that caused it is saved for the
    // caller. The walk stops before the failed entry, whose count was not raised. Failures here
    // are only logged, so that the remaining entries are still undone.
    saved_err = err;
    failed_entry = entry;
    for (entry = first; entry != failed_entry; entry = NEXT(entry)) {
        if (!entry->e_value_inum)
            continue;
        err = ext4_xattr_inode_iget(parent, le32_to_cpu(entry->e_value_inum), le32_to_cpu(entry->e_hash), &ea_inode);
        if (err) {
            ext4_warning(parent->i_sb, "cleanup ea_ino %u iget error %d", le32_to_cpu(entry->e_value_inum), err);
            continue;
        }
        err = ext4_xattr_inode_update_ref(handle, ea_inode, -1);
        if (err)
            ext4_warning_inode(ea_inode, "cleanup dec ref error %d", err);
        iput(ea_inode);
    }
    return saved_err;
}

// ---- The deferred-release array --------------------------------------------------------------------------

// The first array holds 15 pointers (with the count, 64 bytes); every further one 16 more.
static constexpr unsigned EIA_INCR = 16;
// The array's capacity is not stored but follows from the count. It is full whenever the low four
// bits of the count are all set, at 15, 31, 47 and so on.
static constexpr unsigned EIA_MASK = EIA_INCR - 1;

// On success the array takes over the caller's reference to the inode. On -ENOMEM the old array is
// unchanged and the caller still owns the reference.
static int ext4_expand_inode_array(ext4_xattr_inode_array **ea_inode_array, inode *inode)
{
    if (!*ea_inode_array) {
        *ea_inode_array = static_cast<ext4_xattr_inode_array *>(
            kmalloc(sizeof(ext4_xattr_inode_array) + EIA_MASK * sizeof(struct inode *), GFP_NOFS));
        if (!*ea_inode_array)
            return -ENOMEM;
        (*ea_inode_array)->count = 0;
    } else if (((*ea_inode_array)->count & EIA_MASK) == EIA_MASK) {
        // Growing from a count of 15 allocates 31 slots and from 31 allocates 47, so the next full
        // mark is again a count with its low four bits set.
        unsigned count = (*ea_inode_array)->count;
        ext4_xattr_inode_array *new_array = static_cast<ext4_xattr_inode_array *>(
            kmalloc(sizeof(ext4_xattr_inode_array) + (count + EIA_INCR) * sizeof(struct inode *), GFP_NOFS));
        if (!new_array)
            return -ENOMEM;
        memcpy(new_array, *ea_inode_array, sizeof(ext4_xattr_inode_array) + count * sizeof(struct inode *));
        kfree(*ea_inode_array);
        *ea_inode_array = new_array;
    }
    (*ea_inode_array)->inodes[(*ea_inode_array)->count++] = inode;
    return 0;
}

unsigned ext4_xattr_inode_array_slots(const ext4_xattr_inode_array *array)
{
    // Must agree with the growth rule of ext4_expand_inode_array. A count of 15 gives 31 / 16 * 16
    // - 1 = 15 slots, and a count of 16 gives 32 / 16 * 16 - 1 = 31.
    return array ? (array->count + EIA_INCR) / EIA_INCR * EIA_INCR - 1 : 0;
}

// Dropping the references may evict inodes whose count fell to zero, so this belongs after the
// caller's handle work. The array itself is freed too, and the caller's pointer is invalid
// afterwards.
void ext4_xattr_inode_array_free(ext4_xattr_inode_array *array)
{
    if (!array)
        return;
    for (unsigned idx = 0; idx < array->count; ++idx)
        iput(array->inodes[idx]);
    kfree(array);
}

void ext4_xattr_inode_dec_ref_all(ext4_handle *handle, inode *parent, buffer_head *bh, ext4_xattr_entry *first,
                                  bool block_csum, ext4_xattr_inode_array **ea_inode_array, int extra_credits,
                                  bool skip_quota)
{
    // Drops the reference of every entry that names an EA inode and leaves the inodes in
    // *ea_inode_array for the caller to release. Errors on one entry are logged or skipped and the
    // walk goes on, as there is no return value. block_csum tells whether the list lies in an
    // attribute block, in bh, or in the parent's own inode.
    ext4_iloc iloc = {};
    void *end;
    bool dirty = false;
    int err;

    if (block_csum) {
        end = bh->b_data + bh->b_size;
    } else {
        err = ext4_get_inode_loc(parent, &iloc);
        if (err) {
            ext4_error_inode_err(parent, __func__, __LINE__, 0, -err, "parent inode loc (error %d)", err);
            return;
        }
        // The in-inode list may extend to the end of the on-disk inode. This bound stops the walk
        // even when the terminator is missing.
        end = reinterpret_cast<char *>(ext4_raw_inode(&iloc)) + EXT4_SB(parent->i_sb)->s_inode_size;
    }

    for (ext4_xattr_entry *entry = first; reinterpret_cast<void *>(entry) < end && !IS_LAST_ENTRY(entry);
         entry = NEXT(entry)) {
        if (!entry->e_value_inum)
            continue;
        struct inode *ea_inode;
        err = ext4_xattr_inode_iget(parent, le32_to_cpu(entry->e_value_inum), le32_to_cpu(entry->e_hash), &ea_inode);
        if (err)
            continue;
        // Done before the count is touched: once the inode is in the array, the array owns the
        // reference, so the later error paths continue without iput. If it can't be stored, the
        // reference is dropped at once and the entry is left as it was.
        err = ext4_expand_inode_array(ea_inode_array, ea_inode);
        if (err) {
            ext4_warning_inode(ea_inode, "Expand inode array err=%d", err);
            iput(ea_inode);
            continue;
        }
        // One credit for the count, one for the orphan list.
        if (ext4_handle_valid(handle) && jbd2_handle_buffer_credits(handle) < 2 + extra_credits) {
            // Getting more credits may end the running transaction. The entries cleared so far
            // must be recorded in it together with the counts already dropped, and a block needs a
            // valid checksum since this state can reach the disk.
            if (dirty) {
                if (block_csum)
                    ext4_xattr_block_csum_set(parent, bh);
                err = ext4_handle_dirty_metadata(handle, nullptr, bh);
                if (err)
                    ext4_warning_inode(ea_inode, "Handle metadata (error %d)", err);
                dirty = false;
            }
            err = __ext4_journal_ensure_credits(handle, 2 + extra_credits, 2 + extra_credits, 0);
            if (err < 0) {
                ext4_warning_inode(ea_inode, "Ensure credits err=%d", err);
                continue;
            }
            // A positive result means the handle was restarted. Write access obtained under the
            // old transaction does not carry over, so it is requested again before the list is
            // changed further.
            if (err > 0) {
                err = ext4_journal_get_write_access(handle, parent->i_sb, bh, EXT4_JTR_NONE);
                if (err) {
                    ext4_warning_inode(ea_inode, "Re-get write access err=%d", err);
                    continue;
                }
            }
        }
        err = ext4_xattr_inode_update_ref(handle, ea_inode, -1);
        if (err) {
            ext4_warning_inode(ea_inode, "ea_inode dec ref err=%d", err);
            continue;
        }
        // Comes before the entry is cleared, because the charge is computed from e_value_size.
        if (!skip_quota)
            ext4_xattr_inode_free_quota(parent, ea_inode, le32_to_cpu(entry->e_value_size));
        // Cleared so that a walk repeated in another transaction does not drop it twice.
        entry->e_value_inum = {};
        entry->e_value_size = {};
        dirty = true;
    }
    if (dirty) {
        // The block is freed: its checksum no longer matters.
        err = ext4_handle_dirty_metadata(handle, nullptr, block_csum ? bh : iloc.bh);
        if (err)
            ext4_warning_inode(parent, "handle dirty metadata err=%d", err);
    }
    brelse(iloc.bh);
}

// ---- Creation --------------------------------------------------------------------------------------------

static int ext4_xattr_inode_write(ext4_handle *handle, inode *ea_inode, const void *buf, int bufsize)
{
    int blocksize = int(ea_inode->i_sb->s_blocksize);
    // First maps all blocks, then fills them through the journal. Mapping may take several calls:
    // for 3 blocks, a first call that maps 2 leaves block = 2 and max_blocks = 1, and a second
    // call returning 1 ends the loop.
    int max_blocks = (bufsize + blocksize - 1) >> ea_inode->i_blkbits;
    int csize, wsize = 0;
    int ret = 0, ret2 = 0;
    int retries = 0;
    ext4_map_record map = {};
    buffer_head *bh = nullptr;
    int block = 0;

retry:
    while (ret >= 0 && ret < max_blocks) {
        block += ret;
        max_blocks -= ret;
        map.m_lblk = u32(block);
        map.m_len = u32(max_blocks);
        ret = ext4_map_blocks(handle, ea_inode, &map, EXT4_GET_BLOCKS_CREATE);
        if (ret <= 0) {
            ext4_mark_inode_dirty(handle, ea_inode);
            if (ret == -ENOSPC && ext4_should_retry_alloc(ea_inode->i_sb, &retries)) {
                // Zero makes the loop resume at the same block with the same remaining length, so
                // blocks mapped before the failure are kept.
                ret = 0;
                goto retry;
            }
            break;
        }
    }
    if (ret < 0)
        return ret;
    if (ret == 0)
        return -ENOSPC;

    block = 0;
    while (wsize < bufsize) {
        brelse(bh);
        csize = (bufsize - wsize) > blocksize ? blocksize : bufsize - wsize;
        // No create flag is passed, since all blocks were mapped above. A null buffer therefore
        // means the mapping is inconsistent.
        bh = ext4_getblk(handle, ea_inode, u32(block), 0);
        if (IS_ERR(bh))
            return int(PTR_ERR(bh));
        if (!bh) {
            WARN_ON_ONCE(1);
            ext4_error_inode(ea_inode, __func__, __LINE__, 0, "ext4_getblk() return bh = NULL");
            return -EFSCORRUPTED;
        }
        ret = ext4_journal_get_write_access(handle, ea_inode->i_sb, bh, EXT4_JTR_NONE);
        if (ret)
            goto out;
        memcpy(bh->b_data, static_cast<const char *>(buf) + wsize, size_t(csize));
        // The rest of the last block is cleared so that old disk contents do not end up behind the
        // value. A 10000-byte value leaves 1808 bytes in its third 4096-byte block, and 2288 bytes
        // are zeroed.
        memset(bh->b_data + csize, 0, size_t(blocksize - csize));
        set_buffer_uptodate(bh);
        ext4_handle_dirty_metadata(handle, ea_inode, bh);
        wsize += csize;
        block += 1;
    }

    // The size is set only after all data blocks are written. If an earlier step fails, the file
    // keeps its old size and the caller drops the reference.
    inode_lock(ea_inode);
    i_size_write(ea_inode, wsize);
    ext4_update_inode_size(ea_inode, wsize);
    inode_unlock(ea_inode);
    ret2 = ext4_mark_inode_dirty(handle, ea_inode);
    if (!ret)
        ret = ret2;
out:
    brelse(bh);
    return ret;
}

// Makes an empty EA inode with a count of 1 and the given hash, and returns it referenced. The
// caller still has to write the value and must drop both the count and the inode reference if that
// fails.
static inode *ext4_xattr_inode_create(ext4_handle *handle, inode *inode, u32 hash)
{
    super_block *sb = inode->i_sb;
    if (!sb->s_root) {
        ext4_warning(sb, "refuse to create EA inode when umounting");
        WARN_ON(1);
        return ERR_PTR<struct inode>(-EINVAL);
    }
    // The new inode gets the owner and group of the parent, and the number after the parent's is
    // passed as the goal for its placement.
    u32 owner[2] = {from_kuid(sb->s_user_ns, inode->i_uid), from_kgid(sb->s_user_ns, inode->i_gid)};
    struct inode *ea_inode = __ext4_new_inode(&nop_mnt_idmap, handle, d_inode(sb->s_root), S_IFREG | 0600, nullptr,
                                              u32(inode->i_ino + 1), owner, EXT4_EA_INODE_FL, 0, __LINE__, 0);
    if (IS_ERR(ea_inode))
        return ea_inode;
    ea_inode->i_op = &ext4_file_inode_operations;
    ea_inode->i_fop = &ext4_file_operations;
    ext4_set_aops(ea_inode);
    ext4_xattr_inode_set_ref(ea_inode, 1);
    ext4_xattr_inode_set_hash(ea_inode, hash);
    int err = ext4_mark_inode_dirty(handle, ea_inode);
    if (!err)
        err = ext4_inode_attach_jinode(ea_inode);
    if (err) {
        // Dropping the only count clears the link and puts the inode on the orphan list, so the
        // iput below lets it be deleted. The inode must be unlocked from its new state before that
        // last reference goes.
        if (ext4_xattr_inode_update_ref(handle, ea_inode, -1))
            ext4_warning_inode(ea_inode, "cleanup dec ref error %d", err);
        unlock_new_inode(ea_inode);
        iput(ea_inode);
        return ERR_PTR<struct inode>(err);
    }
    unlock_new_inode(ea_inode);
    return ea_inode;
}

// An EA inode of the cache whose data equals value, referenced, or null.
static inode *ext4_xattr_inode_cache_find(inode *inode, const void *value, size_t value_len, u32 hash)
{
    mb_cache *cache = ea_inode_cache(inode);
    if (!cache)
        return nullptr;
    // The hash only selects candidates, as different values can share one. Null also covers a
    // missing cache or lack of memory, and the caller then creates a new inode, so these cases
    // cost sharing but not correctness.
    mb_cache_entry *ce = mb_cache_entry_find_first(cache, hash);
    if (!ce)
        return nullptr;
    void *ea_data = kvmalloc(value_len, GFP_NOFS);
    if (!ea_data) {
        mb_cache_entry_put(cache, ce);
        return nullptr;
    }
    while (ce) {
        struct inode *ea_inode = ext4_iget(inode->i_sb, ce->e_value, EXT4_IGET_EA_INODE);
        if (IS_ERR(ea_inode))
            goto next_entry;
        // The size comes first because ea_data holds only value_len bytes, then the data is read
        // and its hash verified. The final memcmp decides, so a hash collision does not hand out
        // another value.
        if (i_size_read(ea_inode) == loff_t(value_len) && !ext4_xattr_inode_read(ea_inode, ea_data, value_len) &&
            !ext4_xattr_inode_verify_hashes(ea_inode, nullptr, ea_data, value_len) &&
            !memcmp(value, ea_data, value_len)) {
            mb_cache_entry_touch(cache, ce);
            mb_cache_entry_put(cache, ce);
            kvfree(ea_data);
            return ea_inode;
        }
        iput(ea_inode);
next_entry:
        // The search continues from ce, whose reference the call takes over. That is why the loop
        // itself releases ce only on a match.
        ce = mb_cache_entry_find_next(cache, ce);
    }
    kvfree(ea_data);
    return nullptr;
}

struct inode *ext4_xattr_inode_lookup_create(ext4_handle *handle, inode *inode, const void *value, size_t value_len)
{
    // The owner is charged before anything is looked up or created, even if the value turns out to
    // be shared. Every error path below therefore has to release the charge again.
    ext4_xattr_inode_alloc_quota(inode, value_len);
    u32 hash = ext4_xattr_inode_value_hash(inode, value, value_len);
    struct inode *ea_inode = ext4_xattr_inode_cache_find(inode, value, value_len, hash);
    if (ea_inode) {
        // The cache lookup gives only an in-memory reference. The on-disk count for the new entry
        // is added here, while a newly created inode already starts at 1.
        int err = ext4_xattr_inode_update_ref(handle, ea_inode, 1);
        if (err) {
            iput(ea_inode);
            ext4_xattr_inode_free_quota(inode, nullptr, value_len);
            return ERR_PTR<struct inode>(err);
        }
        return ea_inode;
    }
    ea_inode = ext4_xattr_inode_create(handle, inode, hash);
    if (IS_ERR(ea_inode)) {
        ext4_xattr_inode_free_quota(inode, nullptr, value_len);
        return ea_inode;
    }
    int err = ext4_xattr_inode_write(handle, ea_inode, value, int(value_len));
    if (err) {
        if (ext4_xattr_inode_update_ref(handle, ea_inode, -1))
            ext4_warning_inode(ea_inode, "cleanup dec ref error %d", err);
        iput(ea_inode);
        ext4_xattr_inode_free_quota(inode, nullptr, value_len);
        return ERR_PTR<struct inode>(err);
    }
    // Inserted only after the value was written completely, so a cache lookup does not come across
    // an inode whose data is still missing.
    if (ea_inode_cache(inode))
        mb_cache_entry_create(ea_inode_cache(inode), GFP_NOFS, hash, ea_inode->i_ino, true);
    return ea_inode;
}

// ---- Eviction -------------------------------------------------------------------------------------------

void ext4_evict_ea_inode(inode *inode)
{
    // Removes the inode's cache entry, found by the same hash and number it was inserted with, so
    // that later lookups are not led to an inode being deleted. The loop ends once the deletion
    // call returns null. When it returns an entry instead, that entry is still in use and the
    // deletion is tried again after the wait.
    mb_cache *cache = ea_inode_cache(inode);
    if (!cache)
        return;
    mb_cache_entry *oe;
    // Wait for entries still in use before deleting.
    while ((oe = mb_cache_entry_delete_or_get(cache, ext4_xattr_inode_get_hash(inode), inode->i_ino))) {
        mb_cache_entry_wait_unused(oe);
        mb_cache_entry_put(cache, oe);
    }
}

} // namespace vorel
