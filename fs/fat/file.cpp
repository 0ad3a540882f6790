// FAT regular files: the operation tables, the page-cache operations built on fat_get_block
// with the zero fill below the allocated size, size changes (zero-filled growth, truncation by
// cutting the chain), fallocate, setattr with FAT's permission model, fsync, the flush option's
// close, and the FAT ioctls shared by files and directories.
#include <vorel/blkdev.h>
#include <vorel/buffer_head.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/direct-io.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/filelock.h>
#include <vorel/fsnotify.h>
#include <vorel/mount.h>
#include <vorel/mpage.h>
#include <vorel/pagemap.h>
#include <vorel/sched.h>
#include <vorel/shmem_fs.h>
#include <vorel/splice.h>
#include <vorel/stat.h>
#include <uapi/vorel/stat.h>
#include <vorel/uaccess.h>
#include <vorel/uio.h>
#include <vorel/writeback.h>
#include <vorel/migrate.h>
#include <vorel/mnt_idmapping.h>
#include <uapi/vorel/msdos_fs.h>

#include "fat.h"

namespace vorel {

// ---- Page-cache operations --------------------------------------------------------------------

namespace {

int fat_read_folio(struct file *, folio *f) { return mpage_read_folio(f, fat_get_block); }

void fat_readahead(readahead_control *rac) { mpage_readahead(rac, fat_get_block); }

int fat_writepages(address_space *mapping, writeback_control *wbc)
{
    return __mpage_writepages(mapping, wbc, fat_get_block, nullptr);
}

// A write that did not reach `to`: what the cache holds beyond the size goes, and so do the
// clusters the write allocated past it.
void fat_write_failed(address_space *mapping, loff_t to)
{
    inode *inode = mapping->host;
    if (to > inode->i_size) {
        truncate_pagecache(inode, inode->i_size);
        fat_truncate_blocks(inode, inode->i_size);
    }
}

int fat_write_begin(const kiocb *iocb, address_space *mapping, loff_t pos, unsigned len, folio **foliop,
                    void **fsdata)
{
    int err = cont_write_begin(iocb, mapping, pos, len, foliop, fsdata, fat_get_block,
                               &FAT_I(mapping->host)->allocated_size);
    if (err < 0)
        fat_write_failed(mapping, pos + len);
    return err;
}

int fat_write_end(const kiocb *iocb, address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                  folio *f, void *fsdata)
{
    inode *inode = mapping->host;
    int err = generic_write_end(iocb, mapping, pos, len, copied, f, fsdata);
    if (err < int(len))
        fat_write_failed(mapping, pos + len);
    if (!(err < 0) && !(FAT_I(inode)->stored_attrs & ATTR_ARCH)) {
        // The first write since the archive bit was cleared marks the file for backup.
        fat_truncate_time(inode, nullptr, FAT_UPDATE_CMTIME);
        FAT_I(inode)->stored_attrs |= ATTR_ARCH;
        __mark_inode_dirty(inode, int(IST_DIRTY_SYNC));
    }
    return err;
}

ssize_t fat_direct_IO(kiocb *iocb, iov_iter *iter)
{
    address_space *mapping = iocb->ki_filp->f_mapping;
    inode *inode = mapping->host;
    size_t count = iov_iter_count(iter);
    loff_t offset = iocb->ki_pos;

    if (iter->is_source) {
        // Blocks past the allocated size would need the zero fill of the buffered path: the
        // write falls back to it.
        if (offset + loff_t(count) > FAT_I(inode)->allocated_size)
            return 0;
    }
    ssize_t ret = __blockdev_direct_IO(iocb, inode, inode->i_sb->s_bdev, iter, fat_get_block, nullptr, DIO_LOCKING);
    if (ret < 0 && iter->is_source)
        fat_write_failed(mapping, offset + loff_t(count));
    return ret;
}

} // namespace

const address_space_ops fat_aops = {
    .read_folio = fat_read_folio,
    .writepages = fat_writepages,
    .dirty_folio = block_dirty_folio,
    .readahead = fat_readahead,
    .write_begin = fat_write_begin,
    .write_end = fat_write_end,
    .bmap = _fat_bmap,
    .invalidate_folio = block_invalidate_folio,
    .release_folio = nullptr,
    .folio_freed = nullptr,
    .direct_IO = fat_direct_IO,
    .migrate_folio = buffer_migrate_folio,
};

// ---- Size changes -----------------------------------------------------------------------------

namespace {

// Keeps the first `keep` clusters of the file and gives the rest back to the volume.
int fat_free(inode *inode, int keep)
{
    super_block *sb = inode->i_sb;
    fat_sb_info *sbi = FAT_SB(sb);
    int err, wait, free_start, i_start, i_logstart;

    if (FAT_I(inode)->i_start == 0)
        return 0;

    fat_cache_inval_inode(inode);

    wait = inode_needs_sync(inode) || (sb->s_flags & SBF_DIRSYNC) || fat_dirsync(inode);
    i_start = free_start = FAT_I(inode)->i_start;
    i_logstart = FAT_I(inode)->logical_start;

    // The entry stops naming the chain before the chain is freed.
    if (!keep) {
        FAT_I(inode)->i_start = 0;
        FAT_I(inode)->logical_start = 0;
    }
    FAT_I(inode)->stored_attrs |= ATTR_ARCH;
    fat_truncate_time(inode, nullptr, FAT_UPDATE_CMTIME);
    if (wait) {
        err = fat_sync_inode(inode);
        if (err) {
            FAT_I(inode)->i_start = i_start;
            FAT_I(inode)->logical_start = i_logstart;
            return err;
        }
    } else {
        __mark_inode_dirty(inode, int(IST_DIRTY_SYNC));
    }

    if (keep > 0) {
        fat_entry_cursor fatent;
        int ret, fclus, dclus;

        ret = fat_get_cluster(inode, keep - 1, &fclus, &dclus);
        if (ret < 0)
            return ret;
        if (ret == FAT_ENT_EOF || fclus < keep - 1)
            return 0; // the chain is already no longer

        fatent_init(&fatent);
        ret = fat_ent_read(inode, &fatent, dclus);
        if (ret == FAT_ENT_EOF) {
            fatent_brelse(&fatent);
            return 0;
        } else if (ret == int(FAT_ENT_FREE)) {
            fat_fs_error(sb, "%s: invalid cluster chain (i_pos %lld)", "fat_free",
                         static_cast<long long>(FAT_I(inode)->i_pos));
            ret = -EIO;
        } else if (ret > 0) {
            err = fat_ent_write(inode, &fatent, FAT_ENT_EOF, wait);
            if (err)
                ret = err;
        }
        fatent_brelse(&fatent);
        if (ret < 0)
            return ret;
        free_start = ret;
    }
    inode->i_blocks = u64(keep) << (sbi->cluster_bits - 9);

    return fat_free_clusters(inode, free_start);
}

} // namespace

void fat_truncate_blocks(inode *inode, loff_t offset)
{
    fat_sb_info *sbi = FAT_SB(inode->i_sb);
    const unsigned int cluster_size = sbi->cluster_size;

    // The write path may have zero-filled beyond the new size; nothing there counts any more.
    if (FAT_I(inode)->allocated_size > offset)
        FAT_I(inode)->allocated_size = offset;

    int nr_clusters = int((u64(offset) + cluster_size - 1) >> sbi->cluster_bits);
    fat_free(inode, nr_clusters);
    fat_flush_inodes(inode->i_sb, inode, nullptr);
}

namespace {

int fat_cont_expand(inode *inode, loff_t size)
{
    address_space *mapping = inode->i_mapping;
    loff_t start = inode->i_size, count = size - inode->i_size;

    int err = generic_cont_expand_simple(inode, size);
    if (err)
        return err;

    fat_truncate_time(inode, nullptr, FAT_UPDATE_CMTIME);
    __mark_inode_dirty(inode, int(IST_DIRTY_SYNC));
    if (inode_needs_sync(inode)) {
        // The zeroed range, then the entry and the FAT blocks, then the wait.
        err = filemap_fdatawrite_range(mapping, start, start + count - 1);
        int err2 = mmb_sync(&FAT_I(inode)->i_metadata_bhs);
        if (!err)
            err = err2;
        err2 = write_inode_now(inode, 1);
        if (!err)
            err = err2;
        if (!err)
            err = filemap_fdatawait_range(mapping, start, start + count - 1);
    }
    return err;
}

long fat_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
    inode *inode = file->f_mapping->host;
    super_block *sb = inode->i_sb;
    fat_sb_info *sbi = FAT_SB(sb);
    int err = 0;

    if (mode & ~FALLOC_FL_KEEP_SIZE)
        return -EOPNOTSUPP;
    if (!S_ISREG(inode->i_mode))
        return -EOPNOTSUPP;

    inode_lock(inode);
    if (mode & FALLOC_FL_KEEP_SIZE) {
        loff_t ondisksize = loff_t(inode->i_blocks) << 9;
        if (offset + len <= ondisksize)
            goto out;
        // The clusters are added unzeroed: the size does not reach them.
        int nr_cluster = int((u64(offset + len - ondisksize) + sbi->cluster_size - 1) >> sbi->cluster_bits);
        for (int i = 0; i < nr_cluster; i++) {
            err = fat_add_cluster(inode);
            if (err)
                break;
        }
    } else {
        if (offset + len <= i_size_read(inode))
            goto out;
        err = fat_cont_expand(inode, offset + len);
    }
out:
    inode_unlock(inode);
    return err;
}

// The explicit-time change is allowed to non-owners that allow_utime lets write.
bool fat_allow_set_time(fat_sb_info *sbi, inode *inode)
{
    umode_t allow_utime = sbi->options.allow_utime;
    if (current_fsuid() != inode->i_uid) {
        if (in_group_p(inode->i_gid))
            allow_utime >>= 3;
        if (allow_utime & 0002)
            return true;
    }
    return false;
}

// A new mode FAT can keep: the read and execute bits unchanged and the write bits all or none
// of the unmasked ones (none only where the read-only attribute can say so).
int fat_sanitize_mode_change(const fat_sb_info *sbi, inode *inode, umode_t *mode_ptr)
{
    umode_t mask, perm;
    if (S_ISREG(inode->i_mode))
        mask = sbi->options.fmask;
    else
        mask = sbi->options.dmask;

    perm = *mode_ptr & ~(S_IFMT | mask);

    // Read and execute cannot be told to FAT.
    if ((perm & (0444 | 0111)) != (inode->i_mode & (0444 | 0111)))
        return -EPERM;

    if (fat_mode_can_hold_ro(inode)) {
        if ((perm & 0222) && ((perm & 0222) != (0222 & ~mask)))
            return -EPERM;
    } else {
        if ((perm & 0222) != (0222 & ~mask))
            return -EPERM;
    }
    *mode_ptr &= S_IFMT | perm;
    return 0;
}

constexpr unsigned TIMES_SET_FLAGS = IA_MTIME_SET | IA_ATIME_SET | IA_TIMES_SET;

} // namespace

int fat_setattr(mnt_idmap *idmap, dentry *dentry, iattr *attr)
{
    fat_sb_info *sbi = FAT_SB(dentry->d_sb);
    inode *inode = d_inode(dentry);
    unsigned int ia_valid;
    int error;

    // The generic check sees the explicit times only where allow_utime does not allow them.
    ia_valid = attr->ia_valid;
    if (ia_valid & TIMES_SET_FLAGS) {
        if (fat_allow_set_time(sbi, inode))
            attr->ia_valid &= ~TIMES_SET_FLAGS;
    }

    error = setattr_prepare(idmap, dentry, attr);
    attr->ia_valid = ia_valid;
    if (error) {
        if (sbi->options.quiet)
            error = 0;
        goto out;
    }

    // Growing goes through the zero fill; the size is then no longer part of the request.
    if (attr->ia_valid & IA_SIZE) {
        inode_dio_wait(inode);
        if (attr->ia_size > inode->i_size) {
            error = fat_cont_expand(inode, attr->ia_size);
            if (error || attr->ia_valid == IA_SIZE)
                goto out;
            attr->ia_valid &= ~IA_SIZE;
        }
    }

    if (((attr->ia_valid & IA_UID) && attr->ia_uid != sbi->options.uid) ||
        ((attr->ia_valid & IA_GID) && attr->ia_gid != sbi->options.gid) ||
        ((attr->ia_valid & IA_MODE) && (attr->ia_mode & ~(S_IFREG | S_IFDIR | 0777))))
        error = -EPERM;

    if (error) {
        if (sbi->options.quiet)
            error = 0;
        goto out;
    }

    // A mode FAT cannot hold is dropped without complaint.
    if (attr->ia_valid & IA_MODE) {
        if (fat_sanitize_mode_change(sbi, inode, &attr->ia_mode) < 0)
            attr->ia_valid &= ~IA_MODE;
    }

    if (attr->ia_valid & IA_SIZE) {
        error = fat_block_truncate_page(inode, attr->ia_size);
        if (error)
            goto out;
        down_write(&FAT_I(inode)->truncate_lock);
        truncate_setsize(inode, attr->ia_size);
        fat_truncate_blocks(inode, attr->ia_size);
        up_write(&FAT_I(inode)->truncate_lock);
    }

    // Explicit times keep FAT's granularity.
    if (attr->ia_valid & IA_ATIME) {
        timespec64 ts = attr->ia_atime;
        fat_truncate_time(inode, &ts, FAT_UPDATE_ATIME);
    }
    if (attr->ia_valid & (IA_MTIME | IA_CTIME)) {
        timespec64 ts = (attr->ia_valid & IA_MTIME) ? attr->ia_mtime : attr->ia_ctime;
        fat_truncate_time(inode, &ts, FAT_UPDATE_CMTIME);
    }
    attr->ia_valid &= ~(IA_ATIME | IA_CTIME | IA_MTIME);

    setattr_copy(idmap, inode, attr);
    __mark_inode_dirty(inode, int(IST_DIRTY_SYNC));
out:
    return error;
}

// ---- fsync and close --------------------------------------------------------------------------

int fat_file_fsync(struct file *filp, loff_t start, loff_t end, int datasync)
{
    inode *inode = filp->f_mapping->host;
    int err = mmb_fsync_noflush(filp, &FAT_I(inode)->i_metadata_bhs, start, end, datasync);
    if (err)
        return err;
    // The FAT blocks of the whole volume are the FAT inode's associated buffers.
    err = mmb_sync(&FAT_I(FAT_SB(inode->i_sb)->fat_inode)->i_metadata_bhs);
    if (err)
        return err;
    return blkdev_issue_flush(inode->i_sb->s_bdev);
}

namespace {

int fat_file_release(inode *inode, struct file *filp)
{
    if ((filp->f_mode & FMODE_WRITE) && FAT_SB(inode->i_sb)->options.flush) {
        fat_flush_inodes(inode->i_sb, inode, nullptr);
        // A removable medium pulled right after close still has the data.
        set_current_state(TASK_UNINTERRUPTIBLE);
        io_schedule_timeout(HZ / 10);
    }
    return 0;
}

// ---- ioctls -----------------------------------------------------------------------------------

int fat_ioctl_get_attributes(inode *inode, u32 *user_attr)
{
    inode_lock_shared(inode);
    u32 attr = fat_make_attrs(inode);
    inode_unlock_shared(inode);
    return copy_to_user(user_attr, &attr, sizeof(attr)) ? -EFAULT : 0;
}

int fat_ioctl_set_attributes(struct file *file, u32 *user_attr)
{
    inode *inode = file->f_inode;
    fat_sb_info *sbi = FAT_SB(inode->i_sb);
    int is_dir = S_ISDIR(inode->i_mode);
    u32 attr, oldattr;
    iattr ia{};
    int err;

    if (copy_from_user(&attr, user_attr, sizeof(attr)))
        return -EFAULT;

    err = mnt_want_write_file(file);
    if (err)
        goto out;
    inode_lock(inode);

    // Volume and directory bits cannot be set: they stay as the inode has them.
    oldattr = fat_make_attrs(inode);
    attr &= 0xff & ~(ATTR_VOLUME | ATTR_DIR);
    attr |= (FAT_I(inode)->stored_attrs & ATTR_VOLUME);
    if (is_dir)
        attr |= ATTR_DIR;

    ia.ia_valid = IA_MODE | IA_CTIME;
    ia.ia_ctime = current_time(inode);
    if (is_dir)
        ia.ia_mode = fat_make_mode(sbi, u8(attr), 0777);
    else
        ia.ia_mode = fat_make_mode(sbi, u8(attr), umode_t(0666 | (inode->i_mode & 0111)));

    // The root has no entry to keep attributes in.
    if (inode->i_ino == MSDOS_ROOT_INO && attr != ATTR_DIR) {
        err = -EINVAL;
        goto out_unlock_inode;
    }

    if (sbi->options.sys_immutable && ((attr | oldattr) & ATTR_SYS) && !capable(CAP_IMMUTABLE)) {
        err = -EPERM;
        goto out_unlock_inode;
    }

    err = fat_setattr(&nop_mnt_idmap, file->f_path.dentry, &ia);
    if (err)
        goto out_unlock_inode;

    fsnotify_dentry(file->f_path.dentry, FSN_ATTRIB);
    if (sbi->options.sys_immutable) {
        if (attr & ATTR_SYS)
            inode->i_flags |= INF_IMMUTABLE;
        else
            inode->i_flags &= ~INF_IMMUTABLE;
    }

    fat_save_attrs(inode, u8(attr));
    __mark_inode_dirty(inode, int(IST_DIRTY_SYNC));
out_unlock_inode:
    inode_unlock(inode);
    mnt_drop_write_file(file);
out:
    return err;
}

int fat_ioctl_get_volume_id(inode *inode, u32 *user_attr)
{
    u32 id = FAT_SB(inode->i_sb)->volume_id;
    return copy_to_user(user_attr, &id, sizeof(id)) ? -EFAULT : 0;
}

int fat_ioctl_fitrim(inode *inode, unsigned long arg)
{
    super_block *sb = inode->i_sb;
    fat_trim_range range;
    auto *user_range = reinterpret_cast<fat_trim_range *>(arg);
    int err;

    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (!bdev_max_discard_sectors(sb->s_bdev))
        return -EOPNOTSUPP;
    if (copy_from_user(&range, user_range, sizeof(range)))
        return -EFAULT;

    u64 granularity = sb->s_bdev->bd_queue->limits.discard_granularity;
    if (range.minlen < granularity)
        range.minlen = granularity;

    err = fat_trim_fs(inode, &range);
    if (err < 0)
        return err;

    if (copy_to_user(user_range, &range, sizeof(range)))
        return -EFAULT;
    return 0;
}

} // namespace

long fat_generic_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    inode *inode = filp->f_inode;
    auto *user_attr = reinterpret_cast<u32 *>(arg);

    switch (cmd) {
    case FAT_IOCTL_GET_ATTRIBUTES:
        return fat_ioctl_get_attributes(inode, user_attr);
    case FAT_IOCTL_SET_ATTRIBUTES:
        return fat_ioctl_set_attributes(filp, user_attr);
    case FAT_IOCTL_GET_VOLUME_ID:
        return fat_ioctl_get_volume_id(inode, user_attr);
    case FAT_IOCTL_FITRIM:
        return fat_ioctl_fitrim(inode, arg);
    default:
        return -ENOTTY;
    }
}

// ---- The tables -------------------------------------------------------------------------------

const file_ops fat_file_operations = {
    .owner = nullptr,
    .fop_flags = 0,
    .llseek = generic_file_llseek,
    .read = nullptr,
    .write = nullptr,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .iopoll = nullptr,
    .iterate = nullptr,
    .poll = nullptr,
    .ioctl = fat_generic_ioctl,
    .compat_ioctl = nullptr,
    .mmap = nullptr,
    .open = nullptr,
    .flush = nullptr,
    .release = fat_file_release,
    .fsync = fat_file_fsync,
    .fasync = nullptr,
    .lock = nullptr,
    .get_unmapped_area = nullptr,
    .check_flags = nullptr,
    .flock = nullptr,
    .splice_write = iter_file_splice_write,
    .splice_read = filemap_splice_read,
    .splice_eof = nullptr,
    .setlease = generic_setlease,
    .fallocate = fat_fallocate,
    .show_fdinfo = nullptr,
    .copy_file_range = nullptr,
    .remap_file_range = nullptr,
    .fadvise = nullptr,
    .uring_cmd = nullptr,
    .uring_cmd_iopoll = nullptr,
    .mmap_prepare = generic_file_mmap_prepare,
};

const inode_ops fat_file_inode_operations = {
    .lookup = nullptr,
    .get_link = nullptr,
    .permission = nullptr,
    .get_acl = nullptr,
    .readlink = nullptr,
    .create = nullptr,
    .link = nullptr,
    .unlink = nullptr,
    .symlink = nullptr,
    .mkdir = nullptr,
    .rmdir = nullptr,
    .mknod = nullptr,
    .rename = nullptr,
    .setattr = fat_setattr,
    .getattr = fat_getattr,
    .listxattr = nullptr,
    .fiemap = nullptr,
    .update_time = fat_update_time,
};

} // namespace vorel
