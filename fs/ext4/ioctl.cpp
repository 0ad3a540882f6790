// The ioctl commands of ext4 files and directories (conversion to extents, delayed-allocation
// flush, the boot-loader swap, extent precaching and cache dropping, generation and state
// queries, journal checkpoints, shut-down, trimming, extent moving) and the file attribute
// flags behind the VFS attribute calls.
#include "ext4.h"

#include <uapi/vorel/fiemap.h>
#include <uapi/vorel/ioctl.h>
#include <vorel/blkdev.h>
#include <vorel/capability.h>
#include <vorel/crc.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fiemap.h>
#include <vorel/file.h>
#include <vorel/fileattr.h>
#include <vorel/fs.h>
#include <vorel/jbd2.h>
#include <vorel/mount.h>
#include <vorel/pagemap.h>
#include <vorel/printk.h>
#include <vorel/random.h>
#include <vorel/ratelimit.h>
#include <vorel/stat.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>
#include <vorel/user_namespace.h>
#include <vorel/utility.h>
#include <vorel/uuid.h>

namespace vorel {

namespace {

// The command numbers in this processor's encoding: direction in bits 29-31 (none, the kernel
// writes, the kernel reads, both), the argument size in bits 16-28, the type and the number.
constexpr unsigned EXT4_IOC_MIGRATE = _IO('f', 9);
constexpr unsigned EXT4_IOC_ALLOC_DA_BLKS = _IO('f', 12);
constexpr unsigned EXT4_IOC_SWAP_BOOT = _IO('f', 17);
constexpr unsigned EXT4_IOC_PRECACHE_EXTENTS = _IO('f', 18);
constexpr unsigned EXT4_IOC_CLEAR_ES_CACHE = _IO('f', 40);
constexpr unsigned EXT4_IOC_GETVERSION = _IOR('f', 3, u32);
constexpr unsigned EXT4_IOC_GETVERSION_OLD = _IOR('v', 1, u32);
constexpr unsigned EXT4_IOC_SETVERSION = _IOW('f', 4, u32);
constexpr unsigned EXT4_IOC_SETVERSION_OLD = _IOW('v', 2, u32);
constexpr unsigned EXT4_IOC_GETSTATE = _IOW('f', 41, u32);
constexpr unsigned EXT4_IOC_GROUP_EXTEND = _IOW('f', 7, u32);
constexpr unsigned EXT4_IOC_GROUP_ADD = _IOC(_IOC_WRITE, 'f', 8, 40);
constexpr unsigned EXT4_IOC_RESIZE_FS = _IOW('f', 16, u64);
constexpr unsigned EXT4_IOC_CHECKPOINT = _IOW('f', 43, u32);
constexpr unsigned EXT4_IOC_GETFSUUID = _IOC(_IOC_READ, 'f', 44, 8);
constexpr unsigned EXT4_IOC_SETFSUUID = _IOC(_IOC_WRITE, 'f', 44, 8);
constexpr unsigned EXT4_IOC_GET_TUNE_SB_PARAM = _IOC(_IOC_READ, 'f', 45, 232);
constexpr unsigned EXT4_IOC_SET_TUNE_SB_PARAM = _IOC(_IOC_WRITE, 'f', 46, 232);
constexpr unsigned FS_IOC_GETFSLABEL = _IOC(_IOC_READ, 0x94, 49, 256);
constexpr unsigned FS_IOC_SETFSLABEL = _IOC(_IOC_WRITE, 0x94, 50, 256);
constexpr unsigned EXT4_IOC_SHUTDOWN = _IOR('X', 125, u32);
constexpr unsigned FITRIM = _IOC(_IOC_READ | _IOC_WRITE, 'X', 121, 24);
constexpr unsigned FS_IOC_GETFSMAP = _IOC(_IOC_READ | _IOC_WRITE, 'X', 59, 192);
constexpr unsigned EXT4_IOC_GET_ES_CACHE = _IOC(_IOC_READ | _IOC_WRITE, 'f', 42, 32);
constexpr unsigned EXT4_IOC_MOVE_EXT = _IOC(_IOC_READ | _IOC_WRITE, 'f', 15, 40);
static_assert(EXT4_IOC_MIGRATE == 0x20006609 && EXT4_IOC_GETSTATE == 0x80046629 && EXT4_IOC_SHUTDOWN == 0x4004587D);
static_assert(FITRIM == 0xC0185879 && EXT4_IOC_MOVE_EXT == 0xC028660F && FS_IOC_GETFSMAP == 0xC0C0583B);
static_assert(EXT4_IOC_GETVERSION == 0x40046603 && EXT4_IOC_SETVERSION_OLD == 0x80047602);
static_assert(FS_IOC_SETFSLABEL == 0x81009432 && EXT4_IOC_GET_TUNE_SB_PARAM == 0x40E8662D);

// Encryption and verity commands: this system does neither.
constexpr unsigned unsupported_commands[] = {0x400C6613, 0x4010661B, 0x800C6615, 0x80106614, 0xC0096616, 0xC0506617,
                                             0xC0406618, 0xC0406619, 0xC080661A, 0x80806685, 0xC0046686, 0xC0286687};

// State bits reported by EXT4_IOC_GETSTATE.
constexpr u32 EXT4_STATE_FLAG_EXT_PRECACHED = 0x1;
constexpr u32 EXT4_STATE_FLAG_NEW = 0x2;
constexpr u32 EXT4_STATE_FLAG_NEWENTRY = 0x4;
constexpr u32 EXT4_STATE_FLAG_DA_ALLOC_CLOSE = 0x8;

// Checkpoint request flags.
constexpr u32 EXT4_IOC_CHECKPOINT_FLAG_DISCARD = 0x1;
constexpr u32 EXT4_IOC_CHECKPOINT_FLAG_ZEROOUT = 0x2;
constexpr u32 EXT4_IOC_CHECKPOINT_FLAG_DRY_RUN = 0x4;
constexpr u32 EXT4_IOC_CHECKPOINT_FLAG_VALID = 0x7;

// The attribute flags users see and may change, and which of them fit each kind of inode.
constexpr u32 EXT4_FL_USER_VISIBLE = 0x725BDFFF;
constexpr u32 EXT4_FL_USER_MODIFIABLE = 0x624BC0FF;
constexpr u32 EXT4_REG_FLMASK = 0x0248C0FF;
constexpr u32 EXT4_OTHER_FLMASK = EXT4_NODUMP_FL | EXT4_NOATIME_FL;

// The file-system error notification kind of metadata events (a shut-down among them).
constexpr unsigned FSERR_METADATA = 5;

struct move_extent_record {
    u32 reserved;
    u32 donor_fd;
    u64 orig_start;
    u64 donor_start;
    u64 len;
    u64 moved_len;
};
static_assert(sizeof(move_extent_record) == 40);
static_assert(sizeof(fstrim_range) == 24);

template <typename T> T *uptr(unsigned long arg) { return reinterpret_cast<T *>(arg); }

bool is_shutdown(super_block *sb) { return test_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(sb)->s_ext4_flags); }

u32 ext4_mask_flags(umode_t mode, u32 flags)
{
    if (S_ISDIR(mode))
        return flags;
    if (S_ISREG(mode))
        return flags & EXT4_REG_FLMASK;
    return flags & EXT4_OTHER_FLMASK;
}

mnt_idmap *idmap_of(struct file *filp) { return filp->f_path.mnt->mnt_idmap; }

// ---- Attribute flags ---------------------------------------------------------------------------

int ext4_dax_flags_ok(inode *inode, u32 flags)
{
    ext4_inode_info *ei = EXT4_I(inode);
    // Directories keep no inline data worth checking here.
    if (S_ISDIR(inode->i_mode))
        flags &= ~EXT4_INLINE_DATA_FL;
    if ((flags & EXT4_DAX_FL) &&
        ((flags & (EXT4_VERITY_FL | EXT4_ENCRYPT_FL | EXT4_JOURNAL_DATA_FL | EXT4_INLINE_DATA_FL)) ||
         (ei->i_flags & (EXT4_VERITY_FL | EXT4_ENCRYPT_FL | EXT4_INLINE_DATA_FL))))
        return -EOPNOTSUPP;
    if ((flags & EXT4_JOURNAL_DATA_FL) && (ei->i_flags & EXT4_DAX_FL))
        return -EOPNOTSUPP;
    return 0;
}

int ext4_ioctl_setflags(inode *inode, u32 flags)
{
    ext4_inode_info *ei = EXT4_I(inode);
    super_block *sb = inode->i_sb;
    u32 oldflags = ei->i_flags;
    u32 changed = (flags ^ oldflags) & EXT4_FL_USER_MODIFIABLE;

    if (ext4_mask_flags(inode->i_mode, flags) != flags)
        return -EOPNOTSUPP;
    // An immutable inode that stays immutable takes no other change.
    if ((oldflags & EXT4_IMMUTABLE_FL) && (flags & EXT4_IMMUTABLE_FL) && changed)
        return -EPERM;
    if ((changed & EXT4_JOURNAL_DATA_FL) && !capable(CAP_SYS_RESOURCE))
        return -EPERM;
    int err = ext4_dax_flags_ok(inode, flags);
    if (err)
        return err;
    if (changed & EXT4_CASEFOLD_FL) {
        if (!ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_CASEFOLD))
            return -EOPNOTSUPP;
        if (!S_ISDIR(inode->i_mode))
            return -ENOTDIR;
        if (!ext4_empty_dir(inode))
            return -ENOTEMPTY;
    }
    // Data in flight reaches the disk before the file can no longer change.
    if (S_ISREG(inode->i_mode) && !(oldflags & EXT4_IMMUTABLE_FL) && (flags & EXT4_IMMUTABLE_FL)) {
        inode_dio_wait(inode);
        err = filemap_write_and_wait(inode->i_mapping);
        if (err)
            return err;
    }

    ext4_handle *handle = ext4_journal_start(inode, EXT4_HT_INODE, 1);
    if (IS_ERR(handle))
        return int(PTR_ERR(handle));
    if (ext4_inode_needs_sync(inode))
        ext4_handle_sync(handle);
    ext4_iloc iloc;
    err = ext4_reserve_inode_write(handle, inode, &iloc);
    if (!err) {
        if ((changed & EXT4_DAX_FL) && !S_ISDIR(inode->i_mode) && !test_opt2(sb, EXT4_MOUNT2_DAX_NEVER))
            d_mark_dontcache(inode);
        // Journalled data and the mapping format change through their own paths below.
        u32 settable = EXT4_FL_USER_MODIFIABLE & ~(EXT4_JOURNAL_DATA_FL | EXT4_EXTENTS_FL);
        ei->i_flags = (ei->i_flags & ~settable) | (flags & settable);
        ext4_set_inode_flags(inode, false);
        inode_set_ctime_current(inode);
        inode_maybe_inc_iversion(inode, true);
        err = ext4_mark_iloc_dirty(handle, inode, &iloc);
    }
    int err2 = ext4_journal_stop(handle);
    if (!err)
        err = err2;
    if (err)
        return err;

    if (changed & EXT4_JOURNAL_DATA_FL) {
        err = ext4_change_inode_journal_flag(inode, flags & EXT4_JOURNAL_DATA_FL);
        if (err)
            return err;
    }
    if (changed & EXT4_EXTENTS_FL) {
        if (flags & EXT4_EXTENTS_FL)
            err = ext4_ext_migrate(inode);
        else
            err = ext4_ind_migrate(inode);
    }
    return err;
}

// ---- Commands ----------------------------------------------------------------------------------

int ext4_ioctl_getstate(inode *inode, u32 *arg)
{
    unsigned long st = EXT4_I(inode)->i_state_flags;
    u32 state = 0;
    if (test_bit(EXT4_STATE_EXT_PRECACHED, &st))
        state |= EXT4_STATE_FLAG_EXT_PRECACHED;
    if (test_bit(EXT4_STATE_NEW, &st))
        state |= EXT4_STATE_FLAG_NEW;
    if (test_bit(EXT4_STATE_NEWENTRY, &st))
        state |= EXT4_STATE_FLAG_NEWENTRY;
    if (test_bit(EXT4_STATE_DA_ALLOC_CLOSE, &st))
        state |= EXT4_STATE_FLAG_DA_ALLOC_CLOSE;
    if (!access_ok(arg, sizeof *arg))
        return -EFAULT;
    return copy_to_user(arg, &state, sizeof state) ? -EFAULT : 0;
}

int ext4_ioctl_getversion(inode *inode, u32 *arg)
{
    u32 gen = inode->i_generation;
    if (!access_ok(arg, sizeof *arg))
        return -EFAULT;
    return copy_to_user(arg, &gen, sizeof gen) ? -EFAULT : 0;
}

int ext4_ioctl_setversion(struct file *filp, inode *inode, u32 *arg)
{
    if (!inode_owner_or_capable(idmap_of(filp), inode))
        return -EPERM;
    if (ext4_has_metadata_csum(inode->i_sb)) {
        ext4_warning(inode->i_sb, "Setting inode version is not supported with metadata_csum enabled.");
        return -ENOTTY;
    }
    int err = mnt_want_write_file(filp);
    if (err)
        return err;
    u32 generation;
    if (copy_from_user(&generation, arg, sizeof generation)) {
        err = -EFAULT;
        goto out;
    }
    inode_lock(inode);
    {
        ext4_handle *handle = ext4_journal_start(inode, EXT4_HT_INODE, 1);
        if (IS_ERR(handle)) {
            err = int(PTR_ERR(handle));
        } else {
            ext4_iloc iloc;
            err = ext4_reserve_inode_write(handle, inode, &iloc);
            if (!err) {
                inode_set_ctime_current(inode);
                inode_maybe_inc_iversion(inode, true);
                inode->i_generation = generation;
                err = ext4_mark_iloc_dirty(handle, inode, &iloc);
            }
            ext4_journal_stop(handle);
        }
    }
    inode_unlock(inode);
out:
    mnt_drop_write_file(filp);
    return err;
}

int ext4_ioctl_checkpoint(struct file *filp, u32 *arg)
{
    super_block *sb = filp->f_inode->i_sb;
    jbd2_journal *journal = EXT4_SB(sb)->s_journal;
    u32 flags;
    if (copy_from_user(&flags, arg, sizeof flags))
        return -EFAULT;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if ((flags & ~EXT4_IOC_CHECKPOINT_FLAG_VALID) ||
        ((flags & EXT4_IOC_CHECKPOINT_FLAG_DISCARD) && (flags & EXT4_IOC_CHECKPOINT_FLAG_ZEROOUT)))
        return -EINVAL;
    if (!journal)
        return -ENODEV;
    if ((flags & EXT4_IOC_CHECKPOINT_FLAG_DISCARD) && !bdev_max_discard_sectors(journal->j_dev))
        return -EOPNOTSUPP;
    if (flags & EXT4_IOC_CHECKPOINT_FLAG_DRY_RUN)
        return 0;
    unsigned flush_flags = 0;
    if (flags & EXT4_IOC_CHECKPOINT_FLAG_DISCARD)
        flush_flags |= JBD2_JOURNAL_FLUSH_DISCARD;
    if (flags & EXT4_IOC_CHECKPOINT_FLAG_ZEROOUT) {
        flush_flags |= JBD2_JOURNAL_FLUSH_ZEROOUT;
        printk_ratelimited(KERN_INFO "ext4: warning: checkpointing journal with EXT4_IOC_CHECKPOINT_FLAG_ZEROOUT can be slow");
    }
    jbd2_journal_lock_updates(journal);
    int err = jbd2_journal_flush(journal, flush_flags);
    jbd2_journal_unlock_updates(journal);
    return err;
}

int ext4_ioctl_trim(struct file *filp, fstrim_range *arg)
{
    super_block *sb = filp->f_inode->i_sb;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (!bdev_max_discard_sectors(sb->s_bdev))
        return -EOPNOTSUPP;
    // A volume whose journal was not loaded must not reuse blocks the log may still name.
    if (test_opt(sb, EXT4_MOUNT_NOLOAD) && ext4_has_feature_journal(sb))
        return -EROFS;
    fstrim_range range;
    if (copy_from_user(&range, arg, sizeof range))
        return -EFAULT;
    int ret = ext4_trim_fs(sb, &range);
    if (ret < 0)
        return ret;
    return copy_to_user(arg, &range, sizeof range) ? -EFAULT : 0;
}

// The header of the extent-cache report; the extent records follow it.
struct es_cache_header {
    u64 start;
    u64 length;
    u32 flags;
    u32 mapped_extents;
    u32 extent_count;
    u32 reserved;
};
static_assert(sizeof(es_cache_header) == 32);
// The ext4 request flag: read the whole extent tree into the cache first.
constexpr u32 EXTENT_MAP_FLAG_CACHE = 0x4;

int ext4_ioctl_get_es_cache(inode *inode, unsigned long arg)
{
    auto *uhdr = uptr<es_cache_header>(arg);
    es_cache_header hdr;
    if (copy_from_user(&hdr, uhdr, sizeof hdr))
        return -EFAULT;
    if (hdr.extent_count > EXTENT_MAP_MAX_EXTENTS)
        return -EINVAL;
    fiemap_extent_info fieinfo = {};
    fieinfo.fi_flags = hdr.flags;
    fieinfo.fi_extents_max = hdr.extent_count;
    fieinfo.fi_extents_start = reinterpret_cast<extent_map_entry *>(arg + sizeof hdr);
    // With the cache flag the whole tree is read into the cache first.
    if (fieinfo.fi_flags & EXTENT_MAP_FLAG_CACHE) {
        inode_lock_shared(inode);
        int err = ext4_ext_precache(inode);
        inode_unlock_shared(inode);
        if (err)
            return err;
        fieinfo.fi_flags &= ~EXTENT_MAP_FLAG_CACHE;
    }
    int error = ext4_get_es_cache(inode, &fieinfo, hdr.start, hdr.length);
    hdr.flags = fieinfo.fi_flags;
    hdr.mapped_extents = fieinfo.fi_extents_mapped;
    if (copy_to_user(&uhdr->flags, &hdr.flags, 2 * sizeof(u32)))
        error = -EFAULT;
    return error;
}

int ext4_ioctl_move_ext(struct file *filp, move_extent_record *arg)
{
    if (!(filp->f_mode & FMODE_READ) || !(filp->f_mode & FMODE_WRITE))
        return -EBADF;
    move_extent_record me;
    if (copy_from_user(&me, arg, sizeof me))
        return -EFAULT;
    me.moved_len = 0;
    fd donor = fdget(me.donor_fd);
    if (fd_empty(donor))
        return -EBADF;
    int err;
    if (!(fd_file(donor)->f_mode & FMODE_WRITE)) {
        err = -EBADF;
    } else if (fd_file(donor)->f_inode->i_sb != filp->f_inode->i_sb) {
        // Blocks are exchanged within one volume only.
        err = -EXDEV;
    } else {
        err = mnt_want_write_file(filp);
        if (!err) {
            err = ext4_move_extents(filp, fd_file(donor), me.orig_start, me.donor_start, me.len, &me.moved_len);
            mnt_drop_write_file(filp);
            // The record goes back whatever the result: the count moved before a failure.
            if (copy_to_user(arg, &me, sizeof me))
                err = -EFAULT;
        }
    }
    fdput(donor);
    return err;
}

// Exchanges the data of two inodes: times, block maps, the huge and extent flags, sizes.
void swap_inode_data(inode *inode1, inode *inode2)
{
    ext4_inode_info *ei1 = EXT4_I(inode1), *ei2 = EXT4_I(inode2);
    swap(inode1->i_version, inode2->i_version);
    timespec64 a = inode_get_atime(inode1), m = inode_get_mtime(inode1);
    inode_set_atime_to_ts(inode1, inode_get_atime(inode2));
    inode_set_mtime_to_ts(inode1, inode_get_mtime(inode2));
    inode_set_atime_to_ts(inode2, a);
    inode_set_mtime_to_ts(inode2, m);
    for (unsigned i = 0; i < EXT4_N_BLOCKS; i++)
        swap(ei1->i_data[i], ei2->i_data[i]);
    constexpr u32 mask = EXT4_HUGE_FILE_FL | EXT4_EXTENTS_FL;
    u32 f1 = ei1->i_flags & mask, f2 = ei2->i_flags & mask;
    ei1->i_flags = (ei1->i_flags & ~mask) | f2;
    ei2->i_flags = (ei2->i_flags & ~mask) | f1;
    swap(ei1->i_disksize, ei2->i_disksize);
    ext4_es_remove_extent(inode1, 0, EXT_MAX_BLOCKS);
    ext4_es_remove_extent(inode2, 0, EXT_MAX_BLOCKS);
    loff_t isize = i_size_read(inode1);
    i_size_write(inode1, i_size_read(inode2));
    i_size_write(inode2, isize);
}

u64 inode_bytes_total(inode *inode) { return (inode->i_blocks << 9) + inode->i_bytes; }

// Swaps the file's data with the boot-loader inode's (inode 5).
long swap_inode_boot_loader(super_block *sb, mnt_idmap *idmap, struct inode *inode)
{
    struct inode *inode_bl = ext4_iget(sb, EXT4_BOOT_LOADER_INO, EXT4_IGET_SPECIAL | EXT4_IGET_BAD);
    if (IS_ERR(inode_bl))
        return PTR_ERR(inode_bl);
    ext4_inode_info *ei_bl = EXT4_I(inode_bl);
    long err;
    lock_two_nondirectories(inode, inode_bl);
    if (inode_nlink(inode) != 1 || !S_ISREG(inode->i_mode) || (inode->i_flags & INF_SWAPFILE) ||
        (EXT4_I(inode)->i_flags & (EXT4_ENCRYPT_FL | EXT4_JOURNAL_DATA_FL)) || ext4_has_inline_data(inode)) {
        err = -EINVAL;
        goto journal_err_out;
    }
    if ((sb->s_flags & SBF_RDONLY) || (EXT4_I(inode)->i_flags & (EXT4_APPEND_FL | EXT4_IMMUTABLE_FL)) ||
        !inode_owner_or_capable(idmap, inode) || !capable(CAP_SYS_ADMIN)) {
        err = -EPERM;
        goto journal_err_out;
    }
    filemap_invalidate_lock(inode->i_mapping);
    err = filemap_write_and_wait(inode->i_mapping);
    if (!err)
        err = filemap_write_and_wait(inode_bl->i_mapping);
    if (err)
        goto err_out;
    inode_dio_wait(inode);
    inode_dio_wait(inode_bl);
    truncate_inode_pages(&inode->i_data, 0);
    truncate_inode_pages(&inode_bl->i_data, 0);
    {
        ext4_handle *handle = ext4_journal_start(inode_bl, EXT4_HT_MOVE_EXTENTS, 2);
        if (IS_ERR(handle)) {
            err = -EINVAL;
            goto err_out;
        }
        ext4_fc_mark_ineligible(inode->i_sb, EXT4_FC_REASON_SWAP_BOOT, handle);
        ext4_double_down_write_data_sem(inode, inode_bl);
        if (is_bad_inode(inode_bl) || !S_ISREG(inode_bl->i_mode)) {
            // A boot-loader inode never used: an empty regular file.
            set_nlink(inode_bl, 1);
            inode_bl->i_uid = make_kuid(&init_user_ns, 0);
            inode_bl->i_gid = make_kgid(&init_user_ns, 0);
            inode_bl->i_flags = 0;
            ei_bl->i_flags = 0;
            atomic64_set(&inode_bl->i_version, 1);
            i_size_write(inode_bl, 0);
            ei_bl->i_disksize = 0;
            inode_bl->i_mode = S_IFREG;
            if (ext4_has_feature_extents(sb)) {
                ei_bl->i_flags |= EXT4_EXTENTS_FL;
                ext4_ext_tree_init(handle, inode_bl);
            } else {
                memset(ei_bl->i_data, 0, sizeof ei_bl->i_data);
            }
        }
        u64 size = inode_bytes_total(inode), size_bl = inode_bytes_total(inode_bl);
        swap_inode_data(inode, inode_bl);
        inode_set_ctime_current(inode);
        inode_set_ctime_current(inode_bl);
        inode_maybe_inc_iversion(inode, true);
        inode->i_generation = get_random_u32();
        inode_bl->i_generation = get_random_u32();
        ext4_reset_inode_seed(inode);
        ext4_reset_inode_seed(inode_bl);
        ext4_discard_preallocations(inode);

        err = ext4_mark_inode_dirty(handle, inode);
        if (err < 0) {
            ext4_warning(inode->i_sb, "couldn't mark inode #%llu dirty (err %ld)", (unsigned long long)inode->i_ino,
                         err);
            swap_inode_data(inode, inode_bl);
            ext4_mark_inode_dirty(handle, inode);
        } else {
            u64 blocks = inode_bl->i_blocks;
            u16 bytes = inode_bl->i_bytes;
            inode_bl->i_blocks = inode->i_blocks;
            inode_bl->i_bytes = inode->i_bytes;
            err = ext4_mark_inode_dirty(handle, inode_bl);
            if (err < 0) {
                ext4_warning(inode_bl->i_sb, "couldn't mark inode #%llu dirty (err %ld)",
                             (unsigned long long)inode_bl->i_ino, err);
                inode_bl->i_blocks = blocks;
                inode_bl->i_bytes = bytes;
                swap_inode_data(inode, inode_bl);
                ext4_mark_inode_dirty(handle, inode);
                ext4_mark_inode_dirty(handle, inode_bl);
            }
        }
        if (!err) {
            // The file now holds the boot loader's blocks: its byte count follows.
            s64 diff = s64(size - size_bl);
            if (diff > 0)
                inode_sub_bytes(inode, loff_t(diff));
            else
                inode_add_bytes(inode, loff_t(-diff));
        }
        ext4_journal_stop(handle);
        ext4_double_up_write_data_sem(inode, inode_bl);
    }
err_out:
    filemap_invalidate_unlock(inode->i_mapping);
journal_err_out:
    unlock_two_nondirectories(inode, inode_bl);
    iput(inode_bl);
    return err;
}

// ---- Superblock edits ----------------------------------------------------------------------------

constexpr size_t EXT4_LABEL_MAX = 16;
constexpr int EXT4_UUID_SIZE = 16;

// The header of the UUID commands; the 16 bytes follow it.
struct fsuuid_header {
    u32 fsu_len;
    u32 fsu_flags;
};
static_assert(sizeof(fsuuid_header) == 8);

void ext4_sb_setlabel(ext4_sb_info *, ext4_super_block *es, const void *arg)
{
    memcpy(es->s_volume_name, arg, EXT4_LABEL_MAX);
}

void ext4_sb_setuuid(ext4_sb_info *, ext4_super_block *es, const void *arg)
{
    memcpy(es->s_uuid, arg, EXT4_UUID_SIZE);
}

int ext4_ioctl_getlabel(ext4_sb_info *sbi, char *user_label)
{
    char label[EXT4_LABEL_MAX + 1] = {};
    lock_buffer(sbi->s_sbh);
    memcpy(label, sbi->s_es->s_volume_name, strnlen(sbi->s_es->s_volume_name, EXT4_LABEL_MAX));
    unlock_buffer(sbi->s_sbh);
    return copy_to_user(user_label, label, sizeof label) ? -EFAULT : 0;
}

int ext4_ioctl_setlabel(struct file *filp, const char *user_label)
{
    super_block *sb = filp->f_inode->i_sb;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    char new_label[EXT4_LABEL_MAX + 1];
    if (copy_from_user(new_label, user_label, sizeof new_label))
        return -EFAULT;
    size_t len = strnlen(new_label, EXT4_LABEL_MAX + 1);
    if (len > EXT4_LABEL_MAX)
        return -EINVAL;
    memset(new_label + len, 0, EXT4_LABEL_MAX + 1 - len);
    int ret = mnt_want_write_file(filp);
    if (ret)
        return ret;
    ret = ext4_update_superblocks_fn(sb, ext4_sb_setlabel, new_label);
    mnt_drop_write_file(filp);
    return ret;
}

int ext4_ioctl_getuuid(ext4_sb_info *sbi, fsuuid_header *ufsuuid)
{
    fsuuid_header fsuuid;
    if (copy_from_user(&fsuuid, ufsuuid, sizeof fsuuid))
        return -EFAULT;
    if (fsuuid.fsu_len == 0) {
        fsuuid.fsu_len = EXT4_UUID_SIZE;
        return copy_to_user(&ufsuuid->fsu_len, &fsuuid.fsu_len, sizeof fsuuid.fsu_len) ? -EFAULT : 0;
    }
    if (fsuuid.fsu_len < u32(EXT4_UUID_SIZE) || fsuuid.fsu_flags != 0)
        return -EINVAL;
    u8 uuid[EXT4_UUID_SIZE];
    lock_buffer(sbi->s_sbh);
    memcpy(uuid, sbi->s_es->s_uuid, sizeof uuid);
    unlock_buffer(sbi->s_sbh);
    fsuuid.fsu_len = EXT4_UUID_SIZE;
    if (copy_to_user(ufsuuid, &fsuuid, sizeof fsuuid) || copy_to_user(ufsuuid + 1, uuid, sizeof uuid))
        return -EFAULT;
    return 0;
}

int ext4_ioctl_setuuid(struct file *filp, const fsuuid_header *ufsuuid)
{
    super_block *sb = filp->f_inode->i_sb;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    // Checksums seeded from the UUID would all go stale; stable inode numbers promise the
    // UUID stays.
    if (((ext4_has_feature_gdt_csum(sb) || ext4_has_metadata_csum(sb)) &&
         !ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_CSUM_SEED)) ||
        ext4_has_compat(sb, EXT4_FEATURE_COMPAT_STABLE_INODES))
        return -EOPNOTSUPP;
    fsuuid_header fsuuid;
    if (copy_from_user(&fsuuid, ufsuuid, sizeof fsuuid))
        return -EFAULT;
    if (fsuuid.fsu_len != u32(EXT4_UUID_SIZE) || fsuuid.fsu_flags != 0)
        return -EINVAL;
    u8 uuid[EXT4_UUID_SIZE];
    if (copy_from_user(uuid, ufsuuid + 1, sizeof uuid))
        return -EFAULT;
    int ret = mnt_want_write_file(filp);
    if (ret)
        return ret;
    ret = ext4_update_superblocks_fn(sb, ext4_sb_setuuid, uuid);
    mnt_drop_write_file(filp);
    return ret;
}

// The tuning parameters of EXT4_IOC_GET/SET_TUNE_SB_PARAM (host byte order).
struct ext4_tune_sb_params {
    u32 set_flags;
    u32 checkinterval;
    u16 errors_behavior;
    u16 mnt_count;
    u16 max_mnt_count;
    u16 raid_stride;
    u64 last_check_time;
    u64 reserved_blocks;
    u64 blocks_count;
    u32 default_mnt_opts;
    u32 reserved_uid;
    u32 reserved_gid;
    u32 raid_stripe_width;
    u16 encoding;
    u16 encoding_flags;
    u8 def_hash_alg;
    u8 pad_1[3];
    u32 feature_compat;
    u32 feature_incompat;
    u32 feature_ro_compat;
    u32 set_feature_compat_mask;
    u32 set_feature_incompat_mask;
    u32 set_feature_ro_compat_mask;
    u32 clear_feature_compat_mask;
    u32 clear_feature_incompat_mask;
    u32 clear_feature_ro_compat_mask;
    u8 mount_opts[64];
    u8 pad[68];
};
static_assert(sizeof(ext4_tune_sb_params) == 232 && __builtin_offsetof(ext4_tune_sb_params, mount_opts) == 100);

constexpr u32 EXT4_TUNE_FL_ERRORS_BEHAVIOR = 0x1;
constexpr u32 EXT4_TUNE_FL_MNT_COUNT = 0x2;
constexpr u32 EXT4_TUNE_FL_MAX_MNT_COUNT = 0x4;
constexpr u32 EXT4_TUNE_FL_CHECKINTRVAL = 0x8;
constexpr u32 EXT4_TUNE_FL_LAST_CHECK_TIME = 0x10;
constexpr u32 EXT4_TUNE_FL_RESERVED_BLOCKS = 0x20;
constexpr u32 EXT4_TUNE_FL_RESERVED_UID = 0x40;
constexpr u32 EXT4_TUNE_FL_RESERVED_GID = 0x80;
constexpr u32 EXT4_TUNE_FL_DEFAULT_MNT_OPTS = 0x100;
constexpr u32 EXT4_TUNE_FL_DEF_HASH_ALG = 0x200;
constexpr u32 EXT4_TUNE_FL_RAID_STRIDE = 0x400;
constexpr u32 EXT4_TUNE_FL_RAID_STRIPE_WIDTH = 0x800;
constexpr u32 EXT4_TUNE_FL_MOUNT_OPTS = 0x1000;
constexpr u32 EXT4_TUNE_FL_FEATURES = 0x2000;
constexpr u32 EXT4_TUNE_FL_EDIT_FEATURES = 0x4000;
constexpr u32 EXT4_TUNE_FL_FORCE_FSCK = 0x8000;
constexpr u32 EXT4_TUNE_FL_ENCODING = 0x10000;
constexpr u32 EXT4_TUNE_FL_ENCODING_FLAGS = 0x20000;
constexpr u32 TUNE_OPS_SUPPORTED = 0x3FFFF;

// The features a mounted volume may gain; none may be dropped.
constexpr u32 EXT4_TUNE_SET_COMPAT_SUPP = EXT4_FEATURE_COMPAT_DIR_INDEX | EXT4_FEATURE_COMPAT_STABLE_INODES;
constexpr u32 EXT4_TUNE_SET_INCOMPAT_SUPP = 0x36440;
constexpr u32 EXT4_TUNE_SET_RO_COMPAT_SUPP = 0xA062;
constexpr u32 EXT4_INCOMPAT_CASEFOLD = 0x20000;
constexpr u16 EXT4_ENC_UTF8_12_1 = 1;

int ext4_ioctl_get_tune_sb(ext4_sb_info *sbi, ext4_tune_sb_params *params)
{
    ext4_tune_sb_params ret = {};
    ext4_super_block *es = sbi->s_es;
    bool is64 = le32_to_cpu(es->s_feature_incompat) & EXT4_FEATURE_INCOMPAT_64BIT;
    ret.set_flags = TUNE_OPS_SUPPORTED;
    ret.checkinterval = le32_to_cpu(es->s_checkinterval);
    ret.errors_behavior = le16_to_cpu(es->s_errors);
    ret.mnt_count = le16_to_cpu(es->s_mnt_count);
    ret.max_mnt_count = le16_to_cpu(es->s_max_mnt_count);
    ret.raid_stride = le16_to_cpu(es->s_raid_stride);
    ret.last_check_time = le32_to_cpu(es->s_lastcheck);
    ret.reserved_blocks = ext4_r_blocks_count(es, is64);
    ret.blocks_count = ext4_blocks_count(es, is64);
    ret.default_mnt_opts = le32_to_cpu(es->s_default_mount_opts);
    ret.reserved_uid = u32(le16_to_cpu(es->s_def_resuid)) | u32(le16_to_cpu(es->s_def_resuid_hi)) << 16;
    ret.reserved_gid = u32(le16_to_cpu(es->s_def_resgid)) | u32(le16_to_cpu(es->s_def_resgid_hi)) << 16;
    ret.raid_stripe_width = le32_to_cpu(es->s_raid_stripe_width);
    ret.encoding = le16_to_cpu(es->s_encoding);
    ret.encoding_flags = le16_to_cpu(es->s_encoding_flags);
    ret.def_hash_alg = es->s_def_hash_version;
    memcpy(ret.mount_opts, es->s_mount_opts, sizeof ret.mount_opts);
    ret.feature_compat = le32_to_cpu(es->s_feature_compat);
    ret.feature_incompat = le32_to_cpu(es->s_feature_incompat);
    ret.feature_ro_compat = le32_to_cpu(es->s_feature_ro_compat);
    ret.set_feature_compat_mask = EXT4_TUNE_SET_COMPAT_SUPP;
    ret.set_feature_incompat_mask = EXT4_TUNE_SET_INCOMPAT_SUPP;
    ret.set_feature_ro_compat_mask = EXT4_TUNE_SET_RO_COMPAT_SUPP;
    return copy_to_user(params, &ret, sizeof ret) ? -EFAULT : 0;
}

void ext4_sb_setparams(ext4_sb_info *sbi, ext4_super_block *es, const void *arg)
{
    const ext4_tune_sb_params *params = static_cast<const ext4_tune_sb_params *>(arg);
    bool is64 = le32_to_cpu(es->s_feature_incompat) & EXT4_FEATURE_INCOMPAT_64BIT;
    u32 fl = params->set_flags;
    if (fl & EXT4_TUNE_FL_ERRORS_BEHAVIOR)
        es->s_errors = cpu_to_le16(params->errors_behavior);
    if (fl & EXT4_TUNE_FL_MNT_COUNT)
        es->s_mnt_count = cpu_to_le16(params->mnt_count);
    if (fl & EXT4_TUNE_FL_MAX_MNT_COUNT)
        es->s_max_mnt_count = cpu_to_le16(params->max_mnt_count);
    if (fl & EXT4_TUNE_FL_CHECKINTRVAL)
        es->s_checkinterval = cpu_to_le32(params->checkinterval);
    if (fl & EXT4_TUNE_FL_LAST_CHECK_TIME)
        es->s_lastcheck = cpu_to_le32(u32(params->last_check_time));
    if (fl & EXT4_TUNE_FL_RESERVED_BLOCKS) {
        es->s_r_blocks_count_lo = cpu_to_le32(u32(params->reserved_blocks));
        if (is64)
            es->s_r_blocks_count_hi = cpu_to_le32(u32(params->reserved_blocks >> 32));
    }
    if (fl & EXT4_TUNE_FL_RESERVED_UID) {
        es->s_def_resuid = cpu_to_le16(u16(params->reserved_uid));
        es->s_def_resuid_hi = cpu_to_le16(u16(params->reserved_uid >> 16));
    }
    if (fl & EXT4_TUNE_FL_RESERVED_GID) {
        es->s_def_resgid = cpu_to_le16(u16(params->reserved_gid));
        es->s_def_resgid_hi = cpu_to_le16(u16(params->reserved_gid >> 16));
    }
    if (fl & EXT4_TUNE_FL_DEFAULT_MNT_OPTS)
        es->s_default_mount_opts = cpu_to_le32(params->default_mnt_opts);
    if (fl & EXT4_TUNE_FL_DEF_HASH_ALG)
        es->s_def_hash_version = params->def_hash_alg;
    if (fl & EXT4_TUNE_FL_RAID_STRIDE)
        es->s_raid_stride = cpu_to_le16(params->raid_stride);
    if (fl & EXT4_TUNE_FL_RAID_STRIPE_WIDTH)
        es->s_raid_stripe_width = cpu_to_le32(params->raid_stripe_width);
    if (fl & EXT4_TUNE_FL_ENCODING)
        es->s_encoding = cpu_to_le16(params->encoding);
    if (fl & EXT4_TUNE_FL_ENCODING_FLAGS)
        es->s_encoding_flags = cpu_to_le16(params->encoding_flags);
    if (fl & EXT4_TUNE_FL_MOUNT_OPTS) {
        size_t n = strnlen(reinterpret_cast<const char *>(params->mount_opts), sizeof es->s_mount_opts);
        memset(es->s_mount_opts, 0, sizeof es->s_mount_opts);
        memcpy(es->s_mount_opts, params->mount_opts, n);
    }
    if (fl & EXT4_TUNE_FL_EDIT_FEATURES) {
        es->s_feature_compat = cpu_to_le32((le32_to_cpu(es->s_feature_compat) | params->set_feature_compat_mask) &
                                           ~params->clear_feature_compat_mask);
        es->s_feature_incompat = cpu_to_le32(
            (le32_to_cpu(es->s_feature_incompat) | params->set_feature_incompat_mask) & ~params->clear_feature_incompat_mask);
        es->s_feature_ro_compat = cpu_to_le32(
            (le32_to_cpu(es->s_feature_ro_compat) | params->set_feature_ro_compat_mask) & ~params->clear_feature_ro_compat_mask);
        // Hashed directories need their hash and seed on disk, or the next mount would hash
        // names differently from the trees already built.
        if (params->set_feature_compat_mask & EXT4_FEATURE_COMPAT_DIR_INDEX) {
            es->s_def_hash_version = u8(sbi->s_def_hash_version);
            for (int i = 0; i < 4; i++)
                es->s_hash_seed[i] = cpu_to_le32(sbi->s_hash_seed[i]);
        }
        if (params->set_feature_incompat_mask & EXT4_FEATURE_INCOMPAT_CSUM_SEED)
            es->s_checksum_seed = cpu_to_le32(sbi->s_csum_seed);
    }
    if (fl & EXT4_TUNE_FL_FORCE_FSCK)
        es->s_state = cpu_to_le16(le16_to_cpu(es->s_state) | EXT4_ERROR_FS);
}

int ext4_ioctl_set_tune_sb(struct file *filp, const ext4_tune_sb_params *in)
{
    super_block *sb = filp->f_inode->i_sb;
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_super_block *es = sbi->s_es;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    ext4_tune_sb_params params;
    if (copy_from_user(&params, in, sizeof params))
        return -EFAULT;
    if (strnlen(reinterpret_cast<const char *>(params.mount_opts), sizeof params.mount_opts) == sizeof params.mount_opts)
        return -E2BIG;
    if (params.set_flags & ~TUNE_OPS_SUPPORTED)
        return -EOPNOTSUPP;
    if ((params.set_flags & EXT4_TUNE_FL_ERRORS_BEHAVIOR) && params.errors_behavior > 3)
        return -EINVAL;
    if ((params.set_flags & EXT4_TUNE_FL_RESERVED_BLOCKS) && params.reserved_blocks > ext4_blocks_count(sb) / 2)
        return -EINVAL;
    if ((params.set_flags & EXT4_TUNE_FL_DEF_HASH_ALG) && params.def_hash_alg > 5)
        return -EINVAL;
    if ((params.set_flags & EXT4_TUNE_FL_FEATURES) && (params.set_flags & EXT4_TUNE_FL_EDIT_FEATURES))
        return -EINVAL;
    if (params.set_flags & EXT4_TUNE_FL_FEATURES) {
        u32 compat = le32_to_cpu(es->s_feature_compat), incompat = le32_to_cpu(es->s_feature_incompat),
            ro = le32_to_cpu(es->s_feature_ro_compat);
        params.set_feature_compat_mask = params.feature_compat & ~compat;
        params.set_feature_incompat_mask = params.feature_incompat & ~incompat;
        params.set_feature_ro_compat_mask = params.feature_ro_compat & ~ro;
        params.clear_feature_compat_mask = compat & ~params.feature_compat;
        params.clear_feature_incompat_mask = incompat & ~params.feature_incompat;
        params.clear_feature_ro_compat_mask = ro & ~params.feature_ro_compat;
        params.set_flags |= EXT4_TUNE_FL_EDIT_FEATURES;
    }
    bool enabling_casefold = false;
    if (params.set_flags & EXT4_TUNE_FL_EDIT_FEATURES) {
        if ((params.set_feature_compat_mask & ~EXT4_TUNE_SET_COMPAT_SUPP) ||
            (params.set_feature_incompat_mask & ~EXT4_TUNE_SET_INCOMPAT_SUPP) ||
            (params.set_feature_ro_compat_mask & ~EXT4_TUNE_SET_RO_COMPAT_SUPP) || params.clear_feature_compat_mask ||
            params.clear_feature_incompat_mask || params.clear_feature_ro_compat_mask)
            return -EOPNOTSUPP;
        params.set_feature_compat_mask &= ~le32_to_cpu(es->s_feature_compat);
        params.set_feature_incompat_mask &= ~le32_to_cpu(es->s_feature_incompat);
        params.set_feature_ro_compat_mask &= ~le32_to_cpu(es->s_feature_ro_compat);
        if (params.set_feature_incompat_mask & EXT4_INCOMPAT_CASEFOLD) {
            enabling_casefold = true;
            if (!(params.set_flags & EXT4_TUNE_FL_ENCODING)) {
                params.encoding = EXT4_ENC_UTF8_12_1;
                params.set_flags |= EXT4_TUNE_FL_ENCODING;
            }
            if (!(params.set_flags & EXT4_TUNE_FL_ENCODING_FLAGS)) {
                params.encoding_flags = 0;
                params.set_flags |= EXT4_TUNE_FL_ENCODING_FLAGS;
            }
        }
        if (params.set_feature_compat_mask & EXT4_FEATURE_COMPAT_DIR_INDEX) {
            if (!sbi->s_hash_seed[0] && !sbi->s_hash_seed[1] && !sbi->s_hash_seed[2] && !sbi->s_hash_seed[3]) {
                u8 seed[16];
                generate_random_uuid(seed);
                memcpy(sbi->s_hash_seed, seed, sizeof seed);
            }
            if (params.set_flags & EXT4_TUNE_FL_DEF_HASH_ALG)
                sbi->s_def_hash_version = params.def_hash_alg;
            else if (sbi->s_def_hash_version == 0)
                sbi->s_def_hash_version = 1;
            u32 flags = le32_to_cpu(es->s_flags);
            if (!(flags & (EXT2_FLAGS_SIGNED_HASH | EXT2_FLAGS_UNSIGNED_HASH)))
                sbi->s_hash_unsigned = 3;
        }
    }
    if (params.set_flags & EXT4_TUNE_FL_ENCODING) {
        if (!enabling_casefold)
            return -EINVAL;
        if (params.encoding == 0)
            params.encoding = EXT4_ENC_UTF8_12_1;
        else if (params.encoding != EXT4_ENC_UTF8_12_1)
            return -EINVAL;
    }
    if ((params.set_flags & EXT4_TUNE_FL_ENCODING_FLAGS) && (!enabling_casefold || params.encoding_flags > 3))
        return -EINVAL;
    int ret = mnt_want_write_file(filp);
    if (ret)
        return ret;
    ret = ext4_update_superblocks_fn(sb, ext4_sb_setparams, &params);
    mnt_drop_write_file(filp);
    if (params.set_flags & EXT4_TUNE_FL_DEF_HASH_ALG)
        sbi->s_def_hash_version = params.def_hash_alg;
    return ret;
}

// The space map: each record converted and written to the caller's next slot.
struct getfsmap_info {
    super_block *gi_sb;
    fsmap_head *gi_data; // user memory
    u32 gi_idx;
    u32 gi_last_flags;
};
static_assert(sizeof(fsmap_head) == 192 && sizeof(fsmap_record) == 64);

int ext4_getfsmap_format(ext4_fsmap_rec *xfm, void *priv)
{
    getfsmap_info *info = static_cast<getfsmap_info *>(priv);
    fsmap_record fm;
    ext4_fsmap_from_internal(info->gi_sb, &fm, xfm);
    info->gi_last_flags = fm.fmr_flags;
    if (copy_to_user(reinterpret_cast<fsmap_record *>(info->gi_data + 1) + info->gi_idx, &fm, sizeof fm))
        return -EFAULT;
    info->gi_idx++;
    return 0;
}

int ext4_ioc_getfsmap(super_block *sb, fsmap_head *arg)
{
    fsmap_head head;
    if (copy_from_user(&head, arg, sizeof head))
        return -EFAULT;
    if (memchr_inv(head.fmh_reserved, 0, sizeof head.fmh_reserved) ||
        memchr_inv(head.fmh_keys[0].fmr_reserved, 0, sizeof head.fmh_keys[0].fmr_reserved) ||
        memchr_inv(head.fmh_keys[1].fmr_reserved, 0, sizeof head.fmh_keys[1].fmr_reserved))
        return -EINVAL;
    // File offsets do not apply to this map's owners.
    if (head.fmh_keys[0].fmr_offset || (head.fmh_keys[1].fmr_offset != 0 && head.fmh_keys[1].fmr_offset != ~0ull))
        return -EINVAL;
    ext4_fsmap_query xhead = {};
    xhead.fmh_iflags = head.fmh_iflags;
    xhead.fmh_count = head.fmh_count;
    ext4_fsmap_to_internal(sb, &xhead.fmh_keys[0], &head.fmh_keys[0]);
    ext4_fsmap_to_internal(sb, &xhead.fmh_keys[1], &head.fmh_keys[1]);
    getfsmap_info info = {sb, arg, 0, 0};
    int error = ext4_getfsmap(sb, &xhead, ext4_getfsmap_format, &info);
    bool full = error == 1;
    if (error < 0)
        return error;
    // A query that ran to its end marks its last record.
    if (!full && info.gi_idx) {
        info.gi_last_flags |= FMR_OF_LAST;
        if (copy_to_user(&(reinterpret_cast<fsmap_record *>(arg + 1) + info.gi_idx - 1)->fmr_flags, &info.gi_last_flags, sizeof info.gi_last_flags))
            return -EFAULT;
    }
    head.fmh_entries = xhead.fmh_entries;
    head.fmh_oflags = xhead.fmh_oflags;
    return copy_to_user(arg, &head, sizeof head) ? -EFAULT : 0;
}

} // namespace

// ---- Shared entry points -----------------------------------------------------------------------

namespace {

int ext4_update_primary_sb(super_block *sb, ext4_handle *handle, ext4_update_sb_callback func, const void *arg)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    buffer_head *bh = sbi->s_sbh;
    int err = ext4_journal_get_write_access(handle, sb, bh, EXT4_JTR_NONE);
    if (!err) {
        lock_buffer(bh);
        func(sbi, sbi->s_es, arg);
        ext4_superblock_csum_set(sb);
        unlock_buffer(bh);
        if (buffer_write_io_error(bh) || !buffer_uptodate(bh)) {
            ext4_msg(sb, KERN_ERR, "previous I/O error to superblock detected");
            clear_buffer_write_io_error(bh);
            set_buffer_uptodate(bh);
        }
        err = ext4_handle_dirty_metadata(handle, nullptr, bh);
        if (!err)
            err = sync_dirty_buffer(bh);
    }
    if (err) {
        ext4_std_error(sb, err);
        ext4_msg(sb, KERN_ERR, "Failed to update primary superblock");
    }
    return err;
}

// The copy of group grp: byte 1024 for group 0, the group's first block otherwise.  A copy
// whose checksum is wrong is reported and left alone.
int ext4_update_backup_sb(super_block *sb, ext4_handle *handle, u32 grp, ext4_update_sb_callback func, const void *arg)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    u64 sb_block;
    unsigned offset = 0;
    if (grp == 0) {
        sb_block = 1024 / sb->s_blocksize;
        offset = 1024 % sb->s_blocksize;
    } else {
        sb_block = ext4_group_first_block_no(sb, grp);
    }
    buffer_head *bh = ext4_sb_bread(sb, sb_block, 0);
    if (IS_ERR(bh))
        return int(PTR_ERR(bh));
    int err = 0;
    if (handle) {
        err = ext4_journal_get_write_access(handle, sb, bh, EXT4_JTR_NONE);
        if (err)
            goto out_bh;
    }
    {
        ext4_super_block *es = reinterpret_cast<ext4_super_block *>(bh->b_data + offset);
        lock_buffer(bh);
        if (ext4_has_metadata_csum(sb) && es->s_checksum != ext4_superblock_csum(es)) {
            ext4_msg(sb, KERN_ERR, "Invalid checksum for backup superblock %llu", (unsigned long long)sb_block);
            unlock_buffer(bh);
            goto out_bh;
        }
        func(sbi, es, arg);
        if (ext4_has_metadata_csum(sb))
            es->s_checksum = ext4_superblock_csum(es);
        set_buffer_uptodate(bh);
        unlock_buffer(bh);
    }
    if (handle)
        err = ext4_handle_dirty_metadata(handle, nullptr, bh);
    else
        mark_buffer_dirty(bh);
    if (!err)
        err = sync_dirty_buffer(bh);
out_bh:
    brelse(bh);
    if (err)
        ext4_std_error(sb, err);
    return err;
}

void set_overhead(ext4_sb_info *, ext4_super_block *es, const void *arg)
{
    es->s_overhead_clusters = cpu_to_le32(u32(*static_cast<const unsigned long *>(arg)));
}

} // namespace

int ext4_update_superblocks_fn(super_block *sb, ext4_update_sb_callback func, const void *arg)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    // Resizing rewrites the same blocks: one or the other.
    if (test_and_set_bit_lock(EXT4_FLAGS_RESIZING, &sbi->s_ext4_flags)) {
        ext4_msg(sb, KERN_ERR, "Can't modify superblock whileperforming online resize");
        return -EBUSY;
    }
    int err = 0;
    ext4_handle *handle = ext4_journal_start_sb(sb, EXT4_HT_MISC, 3);
    if (IS_ERR(handle)) {
        err = int(PTR_ERR(handle));
        goto out;
    }
    err = ext4_update_primary_sb(sb, handle, func, arg);
    if (!err) {
        u32 primary_grp = ext4_get_group_number(sb, sbi->s_sbh->b_blocknr);
        u32 ngroups = sbi->s_groups_count;
        u32 three = 1, five = 5, seven = 7;
        unsigned written = 0;
        for (u32 grp = 0; grp < ngroups; grp = ext4_list_backups(sb, &three, &five, &seven)) {
            if (grp == primary_grp || !ext4_bg_has_super(sb, grp))
                continue;
            err = ext4_update_backup_sb(sb, handle, grp, func, arg);
            if (err == -EBADMSG) {
                err = 0;
                continue;
            }
            if (err)
                break;
            // The primary and two copies go through the journal; the rest are written directly.
            if (handle && ++written == 2) {
                err = ext4_journal_stop(handle);
                handle = nullptr;
                if (err)
                    break;
            }
        }
    }
    if (handle) {
        int ret = ext4_journal_stop(handle);
        if (ret && !err)
            err = ret;
    }
out:
    clear_bit_unlock(EXT4_FLAGS_RESIZING, &sbi->s_ext4_flags);
    return err;
}

int ext4_update_overhead(super_block *sb, bool force)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    if (ext4_emergency_state(sb) || (sb->s_flags & SBF_RDONLY))
        return 0;
    if (!force && (sbi->s_overhead == 0 || sbi->s_overhead == le32_to_cpu(sbi->s_es->s_overhead_clusters)))
        return 0;
    return ext4_update_superblocks_fn(sb, set_overhead, &sbi->s_overhead);
}

void ext4_reset_inode_seed(inode *inode)
{
    ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    if (!ext4_has_metadata_csum(inode->i_sb))
        return;
    le32 inum = cpu_to_le32(u32(inode->i_ino));
    le32 gen = cpu_to_le32(inode->i_generation);
    u32 csum = crc32c(sbi->s_csum_seed, reinterpret_cast<const u8 *>(&inum), sizeof inum);
    EXT4_I(inode)->i_csum_seed = crc32c(csum, reinterpret_cast<const u8 *>(&gen), sizeof gen);
}

int ext4_force_shutdown(super_block *sb, u32 flags)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    if (flags > EXT4_GOING_FLAGS_NOLOGFLUSH)
        return -EINVAL;
    if (is_shutdown(sb))
        return 0;
    ext4_msg(sb, KERN_ALERT, "shut down requested (%d)", int(flags));
    switch (flags) {
    case EXT4_GOING_FLAGS_DEFAULT: {
        int ret = bdev_freeze(sb->s_bdev);
        if (ret)
            return ret;
        set_bit(EXT4_FLAGS_SHUTDOWN, &sbi->s_ext4_flags);
        bdev_thaw(sb->s_bdev);
        break;
    }
    case EXT4_GOING_FLAGS_LOGFLUSH:
        set_bit(EXT4_FLAGS_SHUTDOWN, &sbi->s_ext4_flags);
        if (sbi->s_journal && !is_journal_aborted(sbi->s_journal)) {
            ext4_force_commit(sb);
            jbd2_journal_abort(sbi->s_journal, -ESHUTDOWN);
        }
        break;
    case EXT4_GOING_FLAGS_NOLOGFLUSH:
        set_bit(EXT4_FLAGS_SHUTDOWN, &sbi->s_ext4_flags);
        if (sbi->s_journal && !is_journal_aborted(sbi->s_journal))
            jbd2_journal_abort(sbi->s_journal, -ESHUTDOWN);
        break;
    }
    clear_opt(sb, EXT4_MOUNT_DISCARD);
    fserror_report(sb, nullptr, FSERR_METADATA, 0, 0, -ESHUTDOWN, GFP_KERNEL);
    return 0;
}

int ext4_alloc_da_blocks(inode *inode)
{
    if (!EXT4_I(inode)->i_reserved_data_blocks)
        return 0;
    // Starting write-back maps the delayed blocks; waiting for it is not needed.
    return filemap_flush(inode->i_mapping);
}

int ext4_fileattr_get(dentry *dentry, file_kattr *fa)
{
    inode *inode = d_inode(dentry);
    u32 flags = EXT4_I(inode)->i_flags & EXT4_FL_USER_VISIBLE;
    if (S_ISREG(inode->i_mode))
        flags &= ~EXT4_PROJINHERIT_FL;
    fileattr_fill_flags(fa, flags);
    if (ext4_has_ro_compat(inode->i_sb, EXT4_FEATURE_RO_COMPAT_PROJECT))
        fa->fsx_projid = EXT4_I(inode)->i_projid;
    return 0;
}

int ext4_fileattr_set(mnt_idmap *, dentry *dentry, file_kattr *fa)
{
    inode *inode = d_inode(dentry);
    u32 flags = fa->flags;
    if (flags & ~EXT4_FL_USER_VISIBLE)
        return -EOPNOTSUPP;
    // Visible flags users cannot change keep their values.
    u32 requested = flags & EXT4_FL_USER_MODIFIABLE;
    if (ext4_mask_flags(inode->i_mode, requested) != requested)
        return -EOPNOTSUPP;
    bool projid_change = fa->fsx_projid != EXT4_I(inode)->i_projid;
    if (projid_change && (EXT4_I(inode)->i_flags & EXT4_IMMUTABLE_FL) && (requested & EXT4_IMMUTABLE_FL) &&
        ext4_has_ro_compat(inode->i_sb, EXT4_FEATURE_RO_COMPAT_PROJECT))
        return -EPERM;
    // Project ids are never changed here: refused before anything else changes.
    if (projid_change)
        return -EOPNOTSUPP;
    u32 merged = (EXT4_I(inode)->i_flags & ~EXT4_FL_USER_MODIFIABLE) | requested;
    return ext4_ioctl_setflags(inode, merged);
}

// The journal is flushed after a resize step so that the new layout is on disk at once.
static int ext4_resize_flush_journal(super_block *sb)
{
    jbd2_journal *journal = EXT4_SB(sb)->s_journal;
    if (!journal)
        return 0;
    ext4_fc_mark_ineligible(sb, EXT4_FC_REASON_RESIZE, nullptr);
    jbd2_journal_lock_updates(journal);
    int err = jbd2_journal_flush(journal, 0);
    jbd2_journal_unlock_updates(journal);
    return err;
}

// One resize step with write access to the mount, followed by a journal flush; the step's error
// comes first.
template <typename Step> static int ext4_resize_step(struct file *filp, super_block *sb, Step step)
{
    int err = mnt_want_write_file(filp);
    if (err)
        return err;
    err = step();
    int err2 = ext4_resize_flush_journal(sb);
    mnt_drop_write_file(filp);
    return err ? err : err2;
}

static int ext4_resize_refuse_bigalloc(super_block *sb)
{
    if (!ext4_has_feature_bigalloc(sb))
        return 0;
    ext4_msg(sb, KERN_ERR, "Online resizing not supported with bigalloc");
    return -EOPNOTSUPP;
}

// New groups get their inode tables zeroed in the background when the volume asks for it.
static bool ext4_resize_zeroes_tables(super_block *sb)
{
    return ext4_has_group_desc_csum(sb) && test_opt(sb, EXT4_MOUNT_INIT_INODE_TABLE);
}

static long ext4_ioctl_group_extend(struct file *filp, unsigned long arg)
{
    super_block *sb = filp->f_inode->i_sb;
    int err = ext4_resize_begin(sb);
    if (err)
        return err;
    u32 n_blocks_count;
    if (copy_from_user(&n_blocks_count, reinterpret_cast<u32 *>(arg), sizeof n_blocks_count))
        err = -EFAULT;
    else
        err = ext4_resize_refuse_bigalloc(sb);
    if (!err)
        err = ext4_resize_step(filp, sb, [&] { return ext4_group_extend(sb, EXT4_SB(sb)->s_es, n_blocks_count); });
    ext4_resize_end(sb, false);
    return err;
}

static long ext4_ioctl_group_add(struct file *filp, unsigned long arg)
{
    super_block *sb = filp->f_inode->i_sb;
    ext4_resize_group input = {};
    static_assert(__builtin_offsetof(ext4_resize_group, mdata_blocks) + sizeof(u16) == 40);
    if (copy_from_user(&input, reinterpret_cast<void *>(arg), 40))
        return -EFAULT;
    int err = ext4_resize_begin(sb);
    if (err)
        return err;
    err = ext4_resize_refuse_bigalloc(sb);
    if (!err)
        err = ext4_resize_step(filp, sb, [&] { return ext4_group_add(sb, &input); });
    if (!err && ext4_resize_zeroes_tables(sb))
        err = ext4_register_li_request(sb, input.group);
    ext4_resize_end(sb, false);
    return err;
}

static long ext4_ioctl_resize_fs(struct file *filp, unsigned long arg)
{
    super_block *sb = filp->f_inode->i_sb;
    u64 n_blocks_count;
    if (copy_from_user(&n_blocks_count, reinterpret_cast<u64 *>(arg), sizeof n_blocks_count))
        return -EFAULT;
    u32 o_group = EXT4_SB(sb)->s_groups_count;
    int err = ext4_resize_begin(sb);
    if (err)
        return err;
    err = ext4_resize_step(filp, sb, [&] { return ext4_resize_fs(sb, n_blocks_count); });
    if (!err && o_group < EXT4_SB(sb)->s_groups_count && ext4_resize_zeroes_tables(sb))
        err = ext4_register_li_request(sb, o_group);
    ext4_resize_end(sb, true);
    return err;
}

long ext4_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    inode *inode = filp->f_inode;
    super_block *sb = inode->i_sb;
    mnt_idmap *idmap = idmap_of(filp);

    switch (cmd) {
    case EXT4_IOC_GETSTATE:
        return ext4_ioctl_getstate(inode, uptr<u32>(arg));
    case EXT4_IOC_GETVERSION:
    case EXT4_IOC_GETVERSION_OLD:
        return ext4_ioctl_getversion(inode, uptr<u32>(arg));
    case EXT4_IOC_SETVERSION:
    case EXT4_IOC_SETVERSION_OLD:
        return ext4_ioctl_setversion(filp, inode, uptr<u32>(arg));
    case EXT4_IOC_MIGRATE: {
        if (!inode_owner_or_capable(idmap, inode))
            return -EACCES;
        int err = mnt_want_write_file(filp);
        if (err)
            return err;
        inode_lock(inode);
        err = ext4_ext_migrate(inode);
        inode_unlock(inode);
        mnt_drop_write_file(filp);
        return err;
    }
    case EXT4_IOC_ALLOC_DA_BLKS: {
        if (!inode_owner_or_capable(idmap, inode))
            return -EACCES;
        int err = mnt_want_write_file(filp);
        if (err)
            return err;
        err = ext4_alloc_da_blocks(inode);
        mnt_drop_write_file(filp);
        return err;
    }
    case EXT4_IOC_SWAP_BOOT: {
        if (!(filp->f_mode & FMODE_WRITE))
            return -EBADF;
        int err = mnt_want_write_file(filp);
        if (err)
            return err;
        long ret = swap_inode_boot_loader(sb, idmap, inode);
        mnt_drop_write_file(filp);
        return ret;
    }
    case EXT4_IOC_PRECACHE_EXTENTS: {
        inode_lock_shared(inode);
        int ret = ext4_ext_precache(inode);
        inode_unlock_shared(inode);
        return ret;
    }
    case EXT4_IOC_CLEAR_ES_CACHE:
        if (!inode_owner_or_capable(idmap, inode))
            return -EACCES;
        ext4_clear_inode_es(inode);
        return 0;
    case EXT4_IOC_MOVE_EXT:
        return ext4_ioctl_move_ext(filp, uptr<move_extent_record>(arg));
    case EXT4_IOC_SHUTDOWN: {
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        u32 flags;
        if (copy_from_user(&flags, uptr<u32>(arg), sizeof flags))
            return -EFAULT;
        return ext4_force_shutdown(sb, flags);
    }
    case EXT4_IOC_CHECKPOINT:
        return ext4_ioctl_checkpoint(filp, uptr<u32>(arg));
    case FITRIM:
        return ext4_ioctl_trim(filp, uptr<fstrim_range>(arg));
    // Growing, labels, UUIDs, tuning parameters and the space map.
    case EXT4_IOC_GROUP_EXTEND:
        return ext4_ioctl_group_extend(filp, arg);
    case EXT4_IOC_GROUP_ADD:
        return ext4_ioctl_group_add(filp, arg);
    case EXT4_IOC_RESIZE_FS:
        return ext4_ioctl_resize_fs(filp, arg);
    case EXT4_IOC_GET_TUNE_SB_PARAM:
        return ext4_ioctl_get_tune_sb(EXT4_SB(sb), uptr<ext4_tune_sb_params>(arg));
    case EXT4_IOC_SET_TUNE_SB_PARAM:
        return ext4_ioctl_set_tune_sb(filp, uptr<const ext4_tune_sb_params>(arg));
    case FS_IOC_GETFSLABEL:
        return ext4_ioctl_getlabel(EXT4_SB(sb), uptr<char>(arg));
    case FS_IOC_SETFSLABEL:
        return ext4_ioctl_setlabel(filp, uptr<const char>(arg));
    case EXT4_IOC_GETFSUUID:
        return ext4_ioctl_getuuid(EXT4_SB(sb), uptr<fsuuid_header>(arg));
    case EXT4_IOC_SETFSUUID:
        return ext4_ioctl_setuuid(filp, uptr<const fsuuid_header>(arg));
    case FS_IOC_GETFSMAP:
        return ext4_ioc_getfsmap(sb, uptr<fsmap_head>(arg));
    case EXT4_IOC_GET_ES_CACHE:
        return ext4_ioctl_get_es_cache(inode, arg);
    }
    for (unsigned c : unsupported_commands)
        if (cmd == c)
            return -EOPNOTSUPP;
    return -ENOTTY;
}

} // namespace vorel
