// Regular files: open, buffered and direct reads, buffered writes, fsync without a journal,
// seeking (data and holes included), extent maps and bmap, memory mappings with write faults,
// release; and the file's tables of operations.  Direct reads, extent maps, bmap and data/hole seeking read the
// file's block map through iomap, and so does swap-file activation.
#include "ext4.h"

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

static bool ext4_has_inline_data(inode *inode)
{
    return (EXT4_I(inode)->i_flags & EXT4_INLINE_DATA_FL) && EXT4_I(inode)->i_inline_off;
}

// The mapping of the file's blocks from offset on, as the block map answers for its first
// block: a run of mapped or unwritten blocks, or the hole up to the next one.  Data kept in the
// inode is one inline mapping over the file.
static int ext4_iomap_begin_report(inode *inode, loff_t offset, loff_t length, unsigned, iomap *m, iomap *)
{
    unsigned bits = inode->i_blkbits;
    m->bdev = inode->i_sb->s_bdev;
    m->flags = 0;
    m->inline_data = nullptr;
    u64 first = u64(offset) >> bits;
    if (ext4_has_inline_data(inode) || first >= EXT_MAX_BLOCKS) {
        loff_t size = i_size_read(inode);
        if (ext4_has_inline_data(inode) && offset < size) {
            m->type = IOMAP_INLINE;
            m->offset = 0;
            m->length = u64(size);
        } else {
            m->type = IOMAP_HOLE;
            m->offset = offset;
            m->length = u64(length);
        }
        m->addr = IOMAP_NULL_ADDR;
        return 0;
    }
    u64 last = (u64(offset) + u64(length) - 1) >> bits;
    ext4_map_record map = {};
    map.m_lblk = u32(first);
    map.m_len = u32(min(min(last - first + 1, u64(EXT_MAX_BLOCKS) - first), u64(0x7fffffff)));
    int ret = ext4_map_blocks(nullptr, inode, &map, 0);
    if (ret < 0)
        return ret;
    m->offset = loff_t(first << bits);
    if (ret == 0) {
        m->type = IOMAP_HOLE;
        m->addr = IOMAP_NULL_ADDR;
        m->length = u64(max(map.m_len, 1u)) << bits;
    } else {
        m->type = (map.m_flags & EXT4_MAP_UNWRITTEN) ? IOMAP_UNWRITTEN : IOMAP_MAPPED;
        m->addr = map.m_pblk << bits;
        m->length = u64(unsigned(ret)) << bits;
    }
    return 0;
}

static const iomap_ops ext4_iomap_report_ops = {.iomap_begin = ext4_iomap_begin_report, .iomap_end = nullptr};

ssize_t ext4_file_read_iter(kiocb *iocb, iov_iter *to)
{
    inode *inode = iocb->ki_filp->f_inode;
    if (ext4_is_shutdown(inode->i_sb))
        return -EIO;
    if (!iov_iter_count(to))
        return 0;
    // Data kept in the inode is read through the cache.
    if ((iocb->ki_flags & IOCB_DIRECT) && !ext4_has_inline_data(inode)) {
        if (iocb->ki_flags & IOCB_NOWAIT) {
            if (!down_read_trylock(&inode->i_rwsem))
                return -EAGAIN;
        } else {
            inode_lock_shared(inode);
        }
        ssize_t ret = iomap_dio_rw(iocb, to, &ext4_iomap_report_ops, nullptr, 0, nullptr, 0);
        inode_unlock_shared(inode);
        file_accessed(iocb->ki_filp);
        return ret;
    }
    iocb->ki_flags &= ~IOCB_DIRECT;
    return generic_file_read_iter(iocb, to);
}

static int ext4_fiemap(inode *inode, fiemap_extent_info *fieinfo, u64 start, u64 len)
{
    inode_lock_shared(inode);
    int ret = iomap_fiemap(inode, fieinfo, start, len, &ext4_iomap_report_ops);
    inode_unlock_shared(inode);
    return ret;
}

static sector_t ext4_bmap(address_space *mapping, sector_t block)
{
    if (ext4_has_inline_data(mapping->host))
        return 0;
    return iomap_bmap(mapping, block, &ext4_iomap_report_ops);
}

static int ext4_iomap_swap_activate(swap_info_struct *sis, struct file *file, sector_t *span)
{
    return iomap_swapfile_activate(sis, file, span, &ext4_iomap_report_ops);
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
    filp->f_mode |= FMODE_NOWAIT;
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

ssize_t ext4_file_write_iter(kiocb *iocb, iov_iter *from)
{
    inode *inode = iocb->ki_filp->f_inode;
    int err = ext4_emergency_state(inode->i_sb);
    if (err)
        return err;
    // Direct writes go through the page cache and are written back before they return.
    if (iocb->ki_flags & IOCB_DIRECT) {
        iocb->ki_flags &= ~IOCB_DIRECT;
        loff_t pos = iocb->ki_pos;
        ssize_t ret = ext4_buffered_write_iter(iocb, from);
        if (ret > 0) {
            err = filemap_write_and_wait_range(inode->i_mapping, pos, pos + ret - 1);
            if (err)
                return err;
        }
        return ret;
    }
    return ext4_buffered_write_iter(iocb, from);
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
        // No journal: the data and the file's metadata buffers, then its inode.
        ret = mmb_fsync_noflush(file, &EXT4_I(inode)->i_metadata_bhs, start, end, datasync);
        if (!ret) {
            writeback_control wbc = {};
            wbc.integrity = 1;
            ret = ext4_write_inode(inode, &wbc);
        }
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
    .setattr = ext4_setattr,
    .getattr = ext4_file_getattr,
    .fiemap = ext4_fiemap,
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
    .direct_IO = noop_direct_IO,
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
    .direct_IO = noop_direct_IO,
    .migrate_folio = buffer_migrate_folio,
    .is_partially_uptodate = block_is_partially_uptodate,
    .error_remove_folio = generic_error_remove_folio,
    .swap_activate = ext4_iomap_swap_activate,
};

void ext4_set_aops(inode *inode)
{
    inode->i_mapping->aops = test_opt(inode->i_sb, EXT4_MOUNT_DELALLOC) ? &ext4_da_aops : &ext4_aops;
}

} // namespace vorel
