// The journal glue of volumes without a journal: counting handles kept in the task's journal
// slot, the write-access check of the device's background write-back errors, and the dirtying
// of metadata buffers (written at once when the inode or the volume asks for synchronous writes).
#include "ext4.h"

#include <vorel/blkdev.h>
#include <vorel/errseq.h>
#include <vorel/printk.h>
#include <vorel/sched.h>

namespace vorel {

ext4_handle *ext4_journal_current_handle() { return static_cast<ext4_handle *>(current->journal_info); }

ext4_handle *ext4_get_nojournal()
{
    uintptr_t ref = reinterpret_cast<uintptr_t>(current->journal_info);
    BUG_ON(ref >= EXT4_NOJOURNAL_MAX_REF_COUNT - 1);
    ref++;
    current->journal_info = reinterpret_cast<void *>(ref);
    return reinterpret_cast<ext4_handle *>(ref);
}

static void ext4_put_nojournal(ext4_handle *handle)
{
    uintptr_t ref = reinterpret_cast<uintptr_t>(handle);
    BUG_ON(ref == 0);
    ref--;
    current->journal_info = reinterpret_cast<void *>(ref);
}

int ext4_journal_check_start(super_block *sb)
{
    int ret = ext4_emergency_state(sb);
    if (ret)
        return ret;
    if (WARN_ON_ONCE(sb->s_flags & SBF_RDONLY))
        return -EROFS;
    return 0;
}

ext4_handle *__ext4_journal_start_sb(inode *, super_block *sb, unsigned int, int, int, int, int)
{
    int err = ext4_journal_check_start(sb);
    if (err < 0)
        return ERR_PTR<ext4_handle>(err);
    // Without a journal every handle is a counting one.
    return ext4_get_nojournal();
}

int __ext4_journal_stop(const char *, unsigned int, ext4_handle *handle)
{
    if (!ext4_handle_valid(handle)) {
        ext4_put_nojournal(handle);
        return 0;
    }
    return 0;
}

int __ext4_journal_ensure_credits(ext4_handle *handle, int, int, int)
{
    if (!ext4_handle_valid(handle))
        return 0;
    return 0;
}

// Buffers written in the background may have failed: the device's error sequence says so, once.
static void ext4_check_bdev_write_error(super_block *sb)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    address_space *mapping = sb->s_bdev->bd_mapping;
    if (!errseq_check(&mapping->wb_error, READ_ONCE(sbi->s_bdev_wb_err)))
        return;
    spin_lock(&sbi->s_bdev_wb_lock);
    int err = errseq_check_and_advance(&mapping->wb_error, &sbi->s_bdev_wb_err);
    spin_unlock(&sbi->s_bdev_wb_lock);
    if (err)
        ext4_error_err(sb, -err, "Error while async write back metadata");
}

int __ext4_journal_get_write_access(const char *, unsigned int, ext4_handle *handle, super_block *sb,
                                    buffer_head *, int)
{
    if (!ext4_handle_valid(handle))
        ext4_check_bdev_write_error(sb);
    return 0;
}

int __ext4_journal_get_create_access(const char *, unsigned int, ext4_handle *, super_block *, buffer_head *, int)
{
    return 0;
}

int __ext4_handle_dirty_metadata(const char *where, unsigned int line, ext4_handle *, inode *inode,
                                 buffer_head *bh)
{
    if (!buffer_meta(bh))
        set_buffer_meta(bh);
    if (!buffer_prio(bh))
        set_buffer_prio(bh);
    if (!buffer_uptodate(bh))
        set_buffer_uptodate(bh);
    if (!inode) {
        mark_buffer_dirty(bh);
        return 0;
    }
    mmb_mark_buffer_dirty(bh, &EXT4_I(inode)->i_metadata_bhs);
    if (ext4_inode_needs_sync(inode)) {
        sync_dirty_buffer(bh);
        if (buffer_req(bh) && !buffer_uptodate(bh)) {
            ext4_error_inode_err(inode, where, line, bh->b_blocknr, EIO, "IO error syncing itable block");
            return -EIO;
        }
    }
    return 0;
}

int __ext4_forget(const char *, unsigned int, ext4_handle *, int, inode *, buffer_head *bh, u64)
{
    if (bh) {
        clear_buffer_dirty(bh);
        bforget(bh);
    }
    return 0;
}

} // namespace vorel
