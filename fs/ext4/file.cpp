// Regular files: open, buffered and direct reads and writes, fsync, seeking (data and holes
// included), memory mappings with write faults, release; and the file's tables of operations.
// Direct I/O and data/hole seeking map the file's blocks through iomap (iomap.cpp).
#include "acl.h"
#include "ext4.h"
#include "xattr.h"

#include <vorel/err.h>
#include <vorel/fcntl.h>
#include <vorel/fiemap.h>
#include <vorel/filelock.h>
#include <vorel/iomap.h>
#include <vorel/migrate.h>
#include <vorel/mm.h>
#include <vorel/pagemap.h>
#include <vorel/splice.h>
#include <vorel/stat.h>
#include <vorel/uio.h>
#include <vorel/blkdev.h>
#include <vorel/buffer_head.h>
#include <vorel/printk.h>
#include <vorel/writeback.h>

namespace vorel {

static bool ext4_is_shutdown(super_block *sb) { return test_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(sb)->s_ext4_flags); }

// A file for writing is refused in either emergency state, one for reading only when shut down.
static int ext4_file_access_ok(struct file *file, super_block *sb)
{
    if (file->f_mode & FMODE_WRITE)
        return ext4_emergency_state(sb);
    return ext4_is_shutdown(sb) ? -EIO : 0;
}

// Direct I/O may be used: the inode allows it, and where it asks for more than the device's
// alignment, the position and every segment are aligned to it.
static bool ext4_should_use_dio(kiocb *iocb, iov_iter *iter)
{
    int align = ext4_dio_alignment(iocb->ki_filp->f_inode);
    if (align == 0)
        return false;
    if (align == 1)
        return true;
    return ((u64(iocb->ki_pos) | iov_iter_alignment(iter)) & u64(align - 1)) == 0;
}

static ssize_t ext4_dio_read_iter(kiocb *iocb, iov_iter *to)
{
    inode *inode = iocb->ki_filp->f_inode;
    if (iocb->ki_flags & IOCB_NOWAIT) {
        if (!down_read_trylock(&inode->i_rwsem))
            return -EAGAIN;
    } else {
        inode_lock_shared(inode);
    }
    // Journalled and inline data are read through the cache.
    if (!ext4_should_use_dio(iocb, to)) {
        inode_unlock_shared(inode);
        iocb->ki_flags &= ~IOCB_DIRECT;
        return generic_file_read_iter(iocb, to);
    }
    // The request itself must suit the device: written blocks are read by the device, and a
    // hole or a preallocated range below the same request answers alike (refused), instead of
    // reading as zeros only because nothing lies there yet.
    if (ext4_dio_alignment(inode) == 1 && iocb->ki_pos < i_size_read(inode) &&
        ((u64(iocb->ki_pos) | iov_iter_count(to)) & (bdev_logical_block_size(inode->i_sb->s_bdev) - 1))) {
        inode_unlock_shared(inode);
        return -EINVAL;
    }
    ssize_t ret = iomap_dio_rw(iocb, to, &ext4_iomap_ops, nullptr, 0, nullptr, 0);
    inode_unlock_shared(inode);
    file_accessed(iocb->ki_filp);
    return ret;
}

ssize_t ext4_file_read_iter(kiocb *iocb, iov_iter *to)
{
    inode *inode = iocb->ki_filp->f_inode;
    if (ext4_is_shutdown(inode->i_sb))
        return -EIO;
    if (!iov_iter_count(to))
        return 0;
    if (iocb->ki_flags & IOCB_DIRECT)
        return ext4_dio_read_iter(iocb, to);
    return generic_file_read_iter(iocb, to);
}

static ssize_t ext4_file_splice_read(struct file *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags)
{
    if (ext4_is_shutdown(in->f_inode->i_sb))
        return -EIO;
    return filemap_splice_read(in, ppos, pipe, len, flags);
}

loff_t ext4_llseek(struct file *file, loff_t offset, int whence)
{
    inode *inode = file->f_mapping->host;
    loff_t maxbytes = (EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL) ? inode->i_sb->s_maxbytes
                                                                  : EXT4_SB(inode->i_sb)->s_bitmap_maxbytes;
    if (whence == SEEK_DATA || whence == SEEK_HOLE) {
        inode_lock_shared(inode);
        loff_t pos = whence == SEEK_DATA ? iomap_seek_data(inode, offset, &ext4_iomap_report_ops)
                                         : iomap_seek_hole(inode, offset, &ext4_iomap_report_ops);
        inode_unlock_shared(inode);
        if (pos < 0)
            return pos;
        return vfs_setpos(file, pos, maxbytes);
    }
    return generic_file_llseek_size(file, offset, whence, maxbytes, i_size_read(inode));
}

static const vm_operations_struct ext4_file_vm_ops = {
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = ext4_page_mkwrite,
};

int ext4_file_mmap_prepare(vm_area_desc *desc)
{
    struct file *file = desc->file;
    int err = ext4_file_access_ok(file, file->f_inode->i_sb);
    if (err)
        return err;
    // Synchronous faults need the direct-access paths this build does not have.
    if (desc->vm_flags & VM_SYNC)
        return -EOPNOTSUPP;
    file_accessed(file);
    desc->vm_ops = &ext4_file_vm_ops;
    return 0;
}

int ext4_file_open(inode *inode, struct file *filp)
{
    int err = ext4_file_access_ok(filp, inode->i_sb);
    if (err)
        return err;
    if (EXT4_I(inode)->i_flags & (EXT4_ENCRYPT_FL | EXT4_VERITY_FL))
        return -EOPNOTSUPP;
    if (filp->f_mode & FMODE_WRITE) {
        err = ext4_inode_attach_jinode(inode);
        if (err)
            return err;
    }
    filp->f_mode |= FMODE_NOWAIT | FMODE_CAN_ODIRECT;
    return generic_file_open(inode, filp);
}

int ext4_release_file(inode *inode, struct file *filp)
{
    // A file truncated to nothing and written again has its delayed blocks allocated now, so
    // that a crash does not find the new data missing behind the truncation.
    if (test_and_clear_bit(EXT4_STATE_DA_ALLOC_CLOSE, &EXT4_I(inode)->i_state_flags) &&
        EXT4_I(inode)->i_reserved_data_blocks)
        filemap_flush_range(inode->i_mapping, 0, loff_t(~0ull >> 1));
    // The last writer's close gives back the preallocated blocks nothing reserved will use.
    if ((filp->f_mode & FMODE_WRITE) && atomic_read(&inode->i_writecount) == 1 &&
        !EXT4_I(inode)->i_reserved_data_blocks) {
        down_write(&EXT4_I(inode)->i_data_sem);
        ext4_discard_preallocations(inode);
        up_write(&EXT4_I(inode)->i_data_sem);
    }
    return 0;
}

// ---- Writing -----------------------------------------------------------------------------------

// The write checks: the VFS limits, and for block-mapped files the limit of the block map (a
// write reaching past it is shortened, one starting there fails).
static ssize_t ext4_generic_write_checks(kiocb *iocb, iov_iter *from)
{
    inode *inode = iocb->ki_filp->f_inode;
    if (inode->i_flags & INF_IMMUTABLE)
        return -EPERM;
    ssize_t ret = generic_write_checks(iocb, from);
    if (ret <= 0)
        return ret;
    if (!(EXT4_I(inode)->i_flags & EXT4_EXTENTS_FL)) {
        loff_t max = EXT4_SB(inode->i_sb)->s_bitmap_maxbytes;
        if (iocb->ki_pos >= max)
            return -EFBIG;
        iov_iter_truncate(from, size_t(max - iocb->ki_pos));
    }
    return ssize_t(iov_iter_count(from));
}

static ssize_t ext4_buffered_write_iter(kiocb *iocb, iov_iter *from)
{
    inode *inode = iocb->ki_filp->f_inode;
    if (iocb->ki_flags & IOCB_NOWAIT)
        return -EOPNOTSUPP;
    inode_lock(inode);
    ssize_t ret = ext4_generic_write_checks(iocb, from);
    if (ret <= 0)
        goto out;
    ret = file_modified(iocb->ki_filp);
    if (ret)
        goto out;
    {
        // The copy never reaches source bytes that cannot be read: blocks allocated for them
        // past the end of the file would stay allocated beyond its size.
        size_t count = iov_iter_count(from);
        size_t unreadable = fault_in_iov_iter_readable(from, count);
        if (unreadable == count) {
            ret = -EFAULT;
            goto out;
        }
        iov_iter_truncate(from, count - unreadable);
    }
    ret = generic_perform_write(iocb, from);
out:
    inode_unlock(inode);
    if (ret > 0)
        ret = generic_write_sync(iocb, ret);
    return ret;
}

// ---- Direct writes -----------------------------------------------------------------------------

// After a direct write: unwritten blocks written become written, and a write that reached past
// either size raises it.
static int ext4_dio_write_end_io(kiocb *iocb, ssize_t size, int error, unsigned flags)
{
    loff_t pos = iocb->ki_pos;
    inode *inode = iocb->ki_filp->f_inode;
    if (error)
        return error;
    if (size && (flags & IOMAP_DIO_UNWRITTEN)) {
        error = ext4_convert_unwritten_extents(nullptr, inode, pos, size);
        if (error < 0)
            return error;
    }
    if (pos + size <= READ_ONCE(EXT4_I(inode)->i_disksize) && pos + size <= i_size_read(inode))
        return 0;
    ext4_handle *handle = ext4_journal_start(inode, EXT4_HT_INODE, 2);
    if (IS_ERR(handle))
        return int(PTR_ERR(handle));
    // Extending writes complete under the exclusive inode lock.
    WARN_ON_ONCE(!rwsem_is_locked(&inode->i_rwsem));
    if (ext4_update_inode_size(inode, pos + size)) {
        error = ext4_mark_inode_dirty(handle, inode);
        if (error) {
            ext4_journal_stop(handle);
            return error;
        }
    }
    // The new blocks lie inside the size now: nothing is left for a recovery to cut.
    if (inode_nlink(inode))
        ext4_orphan_del(handle, inode);
    return ext4_journal_stop(handle);
}

static bool ext4_inode_orphan_tracked(inode *inode)
{
    return test_bit(EXT4_STATE_ORPHAN_FILE, &EXT4_I(inode)->i_state_flags) || !list_empty(&EXT4_I(inode)->i_orphan);
}

// After an extending direct write: a failed one leaves no blocks past the size; a finished one
// that the completion did not take off the orphan list is taken off now.
static void ext4_inode_extension_cleanup(inode *inode, bool need_trunc)
{
    if (need_trunc) {
        ext4_truncate_failed_write(inode);
        if (inode_nlink(inode))
            ext4_orphan_del(nullptr, inode);
        return;
    }
    if (ext4_inode_orphan_tracked(inode) && inode_nlink(inode)) {
        ext4_handle *handle = ext4_journal_start(inode, EXT4_HT_INODE, 2);
        if (IS_ERR(handle)) {
            ext4_orphan_del(nullptr, inode);
            return;
        }
        ext4_orphan_del(handle, inode);
        ext4_journal_stop(handle);
    }
}

static const iomap_dio_ops ext4_dio_write_ops = {.end_io = ext4_dio_write_end_io, .submit_io = nullptr,
                                                 .bio_set = nullptr};

// The range is allocated and inside the size: written over without allocation; *unwritten
// tells whether its blocks are unwritten.
static bool ext4_overwrite_io(inode *inode, loff_t pos, loff_t len, bool *unwritten)
{
    if (pos + len > i_size_read(inode))
        return false;
    unsigned bits = inode->i_blkbits;
    ext4_map_record map = {};
    map.m_lblk = u32(u64(pos) >> bits);
    map.m_len = u32(((u64(pos + len) + inode->i_sb->s_blocksize - 1) >> bits) - map.m_lblk);
    int blklen = int(map.m_len);
    int err = ext4_map_blocks(nullptr, inode, &map, 0);
    if (err != blklen)
        return false;
    *unwritten = !(map.m_flags & EXT4_MAP_MAPPED);
    return true;
}

static void ext4_dio_unlock(inode *inode, bool shared)
{
    if (shared)
        inode_unlock_shared(inode);
    else
        inode_unlock(inode);
}

// The checks of a direct write, with the lock it needs: a pure aligned overwrite keeps the
// shared lock; any other write takes the exclusive one, and an unaligned or extending one runs
// synchronously.  The bytes to write; on an error or nothing to write, the lock is released.
static ssize_t ext4_dio_write_checks(kiocb *iocb, iov_iter *from, bool *ilock_shared, bool *extend,
                                     bool *unwritten, unsigned *dio_flags)
{
    struct file *file = iocb->ki_filp;
    inode *inode = file->f_inode;
    ssize_t ret;
restart:
    ret = ext4_generic_write_checks(iocb, from);
    if (ret <= 0)
        goto out;
    {
        loff_t offset = iocb->ki_pos;
        size_t count = size_t(ret);
        bool unaligned = ((u64(offset) | iov_iter_alignment(from)) & (inode->i_sb->s_blocksize - 1)) != 0;
        *extend = offset + loff_t(count) > i_size_read(inode) || offset + loff_t(count) > EXT4_I(inode)->i_disksize;
        *unwritten = false;
        bool overwrite = ext4_overwrite_io(inode, offset, loff_t(count), unwritten);
        if (*ilock_shared &&
            (!(inode->i_flags & INF_NOSEC) || *extend || !overwrite || (unaligned && *unwritten))) {
            if (iocb->ki_flags & IOCB_NOWAIT) {
                ret = -EAGAIN;
                goto out;
            }
            inode_unlock_shared(inode);
            *ilock_shared = false;
            inode_lock(inode);
            goto restart;
        }
        if (!*ilock_shared && (unaligned || *extend)) {
            if (iocb->ki_flags & IOCB_NOWAIT) {
                ret = -EAGAIN;
                goto out;
            }
            if (unaligned && (!overwrite || *unwritten))
                inode_dio_wait(inode);
            *dio_flags = IOMAP_DIO_FORCE_WAIT;
        }
        int err = file_modified(file);
        if (err < 0) {
            ret = err;
            goto out;
        }
        return ssize_t(count);
    }
out:
    ext4_dio_unlock(inode, *ilock_shared);
    return ret;
}

static ssize_t ext4_dio_write_iter(kiocb *iocb, iov_iter *from)
{
    inode *inode = iocb->ki_filp->f_inode;
    loff_t offset = iocb->ki_pos;
    size_t count = iov_iter_count(from);
    bool extend = false, unwritten = false;
    bool ilock_shared = offset + loff_t(count) <= i_size_read(inode);
    unsigned dio_flags = 0;
    ssize_t ret;
    if (iocb->ki_flags & IOCB_NOWAIT) {
        if (!(ilock_shared ? down_read_trylock(&inode->i_rwsem) : down_write_trylock(&inode->i_rwsem)))
            return -EAGAIN;
    } else if (ilock_shared) {
        inode_lock_shared(inode);
    } else {
        inode_lock(inode);
    }
    // Journalled and inline data are written through the cache.
    if (!ext4_should_use_dio(iocb, from)) {
        ext4_dio_unlock(inode, ilock_shared);
        iocb->ki_flags &= ~IOCB_DIRECT;
        return ext4_buffered_write_iter(iocb, from);
    }
    clear_bit(EXT4_STATE_MAY_INLINE_DATA, &EXT4_I(inode)->i_state_flags);
    ret = ext4_dio_write_checks(iocb, from, &ilock_shared, &extend, &unwritten, &dio_flags);
    if (ret <= 0)
        return ret;
    // Blocks past the size stay guarded by an orphan entry until the size covers them.
    if (extend) {
        ext4_handle *handle = ext4_journal_start(inode, EXT4_HT_INODE, 2);
        if (IS_ERR(handle)) {
            ret = PTR_ERR(handle);
            goto out;
        }
        int err = ext4_orphan_add(handle, inode);
        ext4_journal_stop(handle);
        if (err) {
            ret = err;
            goto out;
        }
    }
    ret = iomap_dio_rw(iocb, from, &ext4_iomap_ops, &ext4_dio_write_ops, dio_flags, nullptr, 0);
    // Not a block operation: the rest goes through the cache below.
    if (ret == -ENOTBLK)
        ret = 0;
    if (extend) {
        WARN_ON_ONCE(ret == -EIOCBQUEUED);
        ext4_inode_extension_cleanup(inode, ret < 0);
    }
out:
    ext4_dio_unlock(inode, ilock_shared);
    if (ret >= 0 && iov_iter_count(from)) {
        // The part the direct write could not do goes through the cache, written back and
        // dropped so the cache holds nothing of it.
        WARN_ON_ONCE(iocb->ki_flags & IOCB_ATOMIC);
        offset = iocb->ki_pos;
        iocb->ki_flags &= ~IOCB_DIRECT;
        ssize_t n = ext4_buffered_write_iter(iocb, from);
        if (n < 0)
            return n;
        ret += n;
        loff_t endbyte = offset + n - 1;
        int err = filemap_write_and_wait_range(iocb->ki_filp->f_mapping, offset, endbyte);
        if (!err)
            invalidate_mapping_pages(iocb->ki_filp->f_mapping, pgoff_t(offset >> PAGE_SHIFT),
                                     pgoff_t(endbyte >> PAGE_SHIFT));
    }
    return ret;
}

ssize_t ext4_file_write_iter(kiocb *iocb, iov_iter *from)
{
    inode *inode = iocb->ki_filp->f_inode;
    int err = ext4_emergency_state(inode->i_sb);
    if (err)
        return err;
    if (iocb->ki_flags & IOCB_ATOMIC) {
        size_t len = iov_iter_count(from);
        ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
        if (len < sbi->s_awu_min || len > sbi->s_awu_max)
            return -EINVAL;
        err = generic_atomic_write_valid(iocb, from);
        if (err)
            return err;
    }
    if (iocb->ki_flags & IOCB_DIRECT)
        return ext4_dio_write_iter(iocb, from);
    return ext4_buffered_write_iter(iocb, from);
}

// Without a journal nothing else makes a new name durable: while the inode carries the
// new-entry bit, the directory that got its entry is written (its buffers and its inode), and
// so on upwards while that directory is new too.  The first error stops the walk.
static int ext4_sync_parent(inode *ino)
{
    int ret = 0;
    dentry *d = d_find_any_alias(ino);
    // The dentry reference keeps each directory's inode alive while it is written.
    while (test_and_clear_bit(EXT4_STATE_NEWENTRY, &EXT4_I(ino)->i_state_flags) && d) {
        dentry *parent = dget_parent(d);
        dput(d);
        d = parent;
        ino = d_inode(d);
        ret = mmb_sync(&EXT4_I(ino)->i_metadata_bhs);
        if (!ret)
            ret = sync_inode_metadata(ino, 1);
        if (ret)
            break;
    }
    dput(d);
    return ret;
}

int ext4_sync_file(struct file *file, loff_t start, loff_t end, int datasync)
{
    inode *inode = file->f_mapping->host;
    super_block *sb = inode->i_sb;
    int ret = ext4_emergency_state(sb);
    if (ret)
        return ret;
    if (ext4_journal_current_handle()) {
        printk(KERN_EMERG "Assertion failure in %s() at %s:%d: '%s'\n", __func__, __FILE__, __LINE__,
               "ext4_journal_current_handle() == NULL");
        BUG();
    }
    bool needs_barrier = false;
    jbd2_journal *journal = EXT4_SB(sb)->s_journal;
    if (journal && !(sb->s_flags & SBF_RDONLY)) {
        // The data, then the commit of the transaction that last changed the inode.
        ret = file_write_and_wait_range(file, start, end);
        if (!ret) {
            ext4_inode_info *ei = EXT4_I(inode);
            tid_t commit_tid = datasync ? ei->i_datasync_tid : ei->i_sync_tid;
            if ((journal->j_flags & JBD2_BARRIER) && !jbd2_trans_will_send_data_barrier(journal, commit_tid))
                needs_barrier = true;
            // With fast commits only the inode's changes are logged.
            ret = test_opt2(sb, EXT4_MOUNT2_JOURNAL_FAST_COMMIT) ? ext4_fc_commit(journal, commit_tid)
                                                                 : jbd2_complete_transaction(journal, commit_tid);
        }
    } else if (!(sb->s_flags & SBF_RDONLY)) {
        // No journal: the data and the file's metadata buffers, then its inode, then the
        // directories of its new name.
        ret = mmb_fsync_noflush(file, &EXT4_I(inode)->i_metadata_bhs, start, end, datasync);
        if (!ret) {
            writeback_control wbc = {};
            wbc.integrity = 1;
            ret = ext4_write_inode(inode, &wbc);
        }
        if (!ret)
            ret = ext4_sync_parent(inode);
        if (!ret && test_opt(sb, EXT4_MOUNT_BARRIER))
            needs_barrier = true;
    }
    if (needs_barrier) {
        int err = blkdev_issue_flush(sb->s_bdev);
        if (!ret)
            ret = err;
    }
    int err = file_check_and_advance_wb_err(file);
    if (!ret)
        ret = err;
    return ret;
}

const file_ops ext4_file_operations = {
    .fop_flags = FOP_BUFFER_RASYNC | FOP_MMAP_SYNC | FOP_DONTCACHE,
    .llseek = ext4_llseek,
    .read_iter = ext4_file_read_iter,
    .write_iter = ext4_file_write_iter,
    .ioctl = ext4_ioctl,
    .open = ext4_file_open,
    .release = ext4_release_file,
    .fsync = ext4_sync_file,
    .splice_write = iter_file_splice_write,
    .splice_read = ext4_file_splice_read,
    .setlease = generic_setlease,
    .fallocate = ext4_fallocate,
    .mmap_prepare = ext4_file_mmap_prepare,
};

// The stat of a regular file counts its delayed blocks as held.
static int ext4_file_getattr(mnt_idmap *idmap, const path *path, stat_attrs *stat, u32 request_mask,
                             unsigned int query_flags)
{
    inode *inode = d_inode(path->dentry);
    ext4_getattr(idmap, path, stat, request_mask, query_flags);
    u64 delalloc_blocks = EXT4_C2B(EXT4_SB(inode->i_sb), EXT4_I(inode)->i_reserved_data_blocks);
    stat->blocks += (delalloc_blocks << inode->i_sb->s_blocksize_bits) >> 9;
    return 0;
}

const inode_ops ext4_file_inode_operations = {
    .get_acl = ext4_get_acl,
    .setattr = ext4_setattr,
    .getattr = ext4_file_getattr,
    .listxattr = ext4_listxattr,
    .fiemap = ext4_fiemap,
    .set_acl = ext4_set_acl,
    .fileattr_set = ext4_fileattr_set,
    .fileattr_get = ext4_fileattr_get,
};

const address_space_ops ext4_aops = {
    .read_folio = ext4_read_folio,
    .writepages = ext4_writepages,
    .dirty_folio = ext4_dirty_folio,
    .readahead = ext4_readahead,
    .write_begin = ext4_write_begin,
    .write_end = ext4_write_end,
    .bmap = ext4_bmap,
    .invalidate_folio = ext4_invalidate_folio,
    .release_folio = ext4_release_folio,
    .migrate_folio = buffer_migrate_folio,
    .is_partially_uptodate = block_is_partially_uptodate,
    .error_remove_folio = generic_error_remove_folio,
    .swap_activate = ext4_iomap_swap_activate,
};

const address_space_ops ext4_da_aops = {
    .read_folio = ext4_read_folio,
    .writepages = ext4_writepages,
    .dirty_folio = ext4_dirty_folio,
    .readahead = ext4_readahead,
    .write_begin = ext4_da_write_begin,
    .write_end = ext4_da_write_end,
    .bmap = ext4_bmap,
    .invalidate_folio = ext4_invalidate_folio,
    .release_folio = ext4_release_folio,
    .migrate_folio = buffer_migrate_folio,
    .is_partially_uptodate = block_is_partially_uptodate,
    .error_remove_folio = generic_error_remove_folio,
    .swap_activate = ext4_iomap_swap_activate,
};

const address_space_ops ext4_journalled_aops = {
    .read_folio = ext4_read_folio,
    .writepages = ext4_writepages,
    .dirty_folio = ext4_journalled_dirty_folio,
    .readahead = ext4_readahead,
    .write_begin = ext4_write_begin,
    .write_end = ext4_journalled_write_end,
    .bmap = ext4_bmap,
    .invalidate_folio = ext4_journalled_invalidate_folio,
    .release_folio = ext4_release_folio,
    .migrate_folio = buffer_migrate_folio_norefs,
    .is_partially_uptodate = block_is_partially_uptodate,
    .error_remove_folio = generic_error_remove_folio,
    .swap_activate = ext4_iomap_swap_activate,
};

void ext4_set_aops(inode *inode)
{
    switch (ext4_inode_journal_mode(inode)) {
    case EXT4_INODE_JOURNAL_DATA_MODE:
        inode->i_mapping->aops = &ext4_journalled_aops;
        return;
    case EXT4_INODE_ORDERED_DATA_MODE:
    case EXT4_INODE_WRITEBACK_DATA_MODE:
        inode->i_mapping->aops = test_opt(inode->i_sb, EXT4_MOUNT_DELALLOC) ? &ext4_da_aops : &ext4_aops;
        return;
    default:
        BUG();
    }
}

} // namespace vorel
