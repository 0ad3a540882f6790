// The journal glue: handles started and stopped with credits (counting dummies kept in the
// task's journal slot when the volume has no journal), the buffer operations of the journal
// wrapped with ext4's error reporting, the data-journalling mode of an inode, and the callbacks
// the journal runs at commit.
#include "ext4.h"

#include <vorel/blkdev.h>
#include <vorel/errseq.h>
#include <vorel/pagemap.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/writeback.h>

namespace vorel {

namespace {

// Ties ext4's metadata changes to journal handles and adds ext4's error reporting to the jbd2
// calls. A caller starts a handle, takes write or create access to a buffer, changes it, marks it
// dirty through the handle and stops the handle. Without a journal the same calls work on a small
// counter that the task's journal_info holds in place of a handle pointer. A failed buffer
// operation marks the handle aborted, and stopping the handle reports the error on the volume. At
// commit, the callbacks treat an inode's data by its journalling mode, release freed blocks and
// may queue a superblock update.
inline handle_t *jh_of(ext4_handle *h) { return h; }

} // namespace

ext4_handle *ext4_journal_current_handle() { return static_cast<ext4_handle *>(current->journal_info); }

// The count itself is cast to a pointer and stored: a first start turns 0 into 1, a nested one
// turns 1 into 2. ext4_handle_valid tells such small values from real handles, and the other
// functions here choose their path by it.
ext4_handle *ext4_get_nojournal()
{
    uintptr_t ref = reinterpret_cast<uintptr_t>(current->journal_info);
    // A larger count could no longer be told from a real handle, and a real handle left in
    // journal_info trips the same check.
    BUG_ON(ref >= EXT4_NOJOURNAL_MAX_REF_COUNT - 1);
    ref++;
    current->journal_info = reinterpret_cast<void *>(ref);
    return reinterpret_cast<ext4_handle *>(ref);
}

// Takes the count from the handle passed in, not from journal_info, so nested handles are stopped
// innermost first: stopping 2 leaves 1, stopping 1 leaves the slot empty.
static void ext4_put_nojournal(ext4_handle *handle)
{
    uintptr_t ref = reinterpret_cast<uintptr_t>(handle);
    BUG_ON(ref == 0);
    ref--;
    current->journal_info = reinterpret_cast<void *>(ref);
}

int ext4_inode_journal_mode(inode *inode)
{
    if (!EXT4_SB(inode->i_sb)->s_journal)
        return EXT4_INODE_WRITEBACK_DATA_MODE;
    ext4_inode_info *ei = EXT4_I(inode);
    // Anything but a regular file, such as a directory, counts as journalled data, and so does an
    // EA inode. The per-inode flag has no effect while delayed allocation is on; the mount option
    // has no such condition.
    if (!S_ISREG(inode->i_mode) || (ei->i_flags & EXT4_EA_INODE_FL) ||
        test_opt(inode->i_sb, EXT4_MOUNT_JOURNAL_DATA) ||
        ((ei->i_flags & EXT4_JOURNAL_DATA_FL) && !test_opt(inode->i_sb, EXT4_MOUNT_DELALLOC))) {
        // Encrypted file data is never journalled.
        if (S_ISREG(inode->i_mode) && (ei->i_flags & EXT4_ENCRYPT_FL))
            return EXT4_INODE_ORDERED_DATA_MODE;
        return EXT4_INODE_JOURNAL_DATA_MODE;
    }
    if (test_opt(inode->i_sb, EXT4_MOUNT_ORDERED_DATA))
        return EXT4_INODE_ORDERED_DATA_MODE;
    if (test_opt(inode->i_sb, EXT4_MOUNT_WRITEBACK_DATA))
        return EXT4_INODE_WRITEBACK_DATA_MODE;
    BUG();
    return EXT4_INODE_WRITEBACK_DATA_MODE;
}

// Refuses new handles on a volume that is in an emergency state, read-only or has an aborted
// journal. It runs before the caller looks at the journal, so volumes without one are gated as
// well.
int ext4_journal_check_start(super_block *sb)
{
    int ret = ext4_emergency_state(sb);
    if (ret)
        return ret;
    if (WARN_ON_ONCE(sb->s_flags & SBF_RDONLY))
        return -EROFS;
    WARN_ON(sb->s_writers.frozen == FROZEN_COMPLETE);
    jbd2_journal *journal = EXT4_SB(sb)->s_journal;
    // The journal aborted without ext4 noticing (a failed log write): the volume follows.
    if (journal && is_journal_aborted(journal)) {
        __ext4_error(sb, __func__, __LINE__, true, -journal->j_errno, 0, "Detected aborted journal");
        return -EROFS;
    }
    return 0;
}

ext4_handle *__ext4_journal_start_sb(inode *, super_block *sb, unsigned int line, int type, int blocks,
                                     int rsv_blocks, int revoke_creds)
{
    int err = ext4_journal_check_start(sb);
    if (err < 0)
        return ERR_PTR<ext4_handle>(err);
    jbd2_journal *journal = EXT4_SB(sb)->s_journal;
    // While a fast commit is replayed the journal exists, but changes take the path without one
    // and mark their buffers dirty directly.
    if (!journal || (EXT4_SB(sb)->s_mount_state & EXT4_FC_REPLAY))
        return ext4_get_nojournal();
    // GFP_NOFS keeps memory reclaim from re-entering the filesystem, where it could wait for the
    // journal this task is about to use. The type and line come back in the message of
    // __ext4_handle_dirty_metadata.
    handle_t *h = jbd2__journal_start(journal, blocks, rsv_blocks, revoke_creds, GFP_NOFS, unsigned(type), line);
    if (IS_ERR(h))
        return ERR_PTR<ext4_handle>(int(PTR_ERR(h)));
    return static_cast<ext4_handle *>(h);
}

int __ext4_journal_stop(const char *where, unsigned int line, ext4_handle *handle)
{
    if (!ext4_handle_valid(handle)) {
        ext4_put_nojournal(handle);
        return 0;
    }
    handle_t *h = jh_of(handle);
    // h_err and the superblock are fetched before the stop, because the handle may be freed by it.
    // The handle's own error takes precedence over one from the stop.
    int err = h->h_err;
    // A handle can have lost its transaction, for example in a failed restart. The superblock
    // cannot be reached through it then, so the error is returned without a report.
    if (!h->h_transaction) {
        int rc = jbd2_journal_stop(h);
        return err ? err : rc;
    }
    super_block *sb = static_cast<super_block *>(h->h_transaction->t_journal->j_private);
    int rc = jbd2_journal_stop(h);
    if (!err)
        err = rc;
    if (err)
        __ext4_std_error(sb, where, line, err);
    return err;
}

ext4_handle *__ext4_journal_start_reserved(ext4_handle *handle, unsigned int line, int type)
{
    if (!ext4_handle_valid(handle))
        return ext4_get_nojournal();
    handle_t *h = jh_of(handle);
    super_block *sb = static_cast<super_block *>(h->h_journal->j_private);
    int err = ext4_journal_check_start(sb);
    if (err < 0) {
        // This handle will not be started, so its reserved credits go back to the journal.
        jbd2_journal_free_reserved(h);
        return ERR_PTR<ext4_handle>(err);
    }
    err = jbd2_journal_start_reserved(h, unsigned(type), line);
    if (err < 0)
        return ERR_PTR<ext4_handle>(err);
    return handle;
}

// Returns 0 when the credits suffice, a negative error, or a positive value when the journal
// cannot extend the handle in place; ext4_datasem_ensure_credits answers the last case with a
// restart.
int __ext4_journal_ensure_credits(ext4_handle *handle, int check_cred, int extend_cred, int revoke_cred)
{
    if (!ext4_handle_valid(handle))
        return 0;
    handle_t *h = jh_of(handle);
    if (is_handle_aborted(h))
        return -EROFS;
    int credits = jbd2_handle_buffer_credits(h);
    if (credits >= check_cred && h->h_revoke_credits >= revoke_cred)
        return 0;
    // Asks for the shortfall against extend_cred, not check_cred: with 3 credits left and
    // extend_cred 8, the journal is asked for 5.
    extend_cred = extend_cred > credits ? extend_cred - credits : 0;
    revoke_cred = revoke_cred > h->h_revoke_credits ? revoke_cred - h->h_revoke_credits : 0;
    return jbd2_journal_extend(h, extend_cred, revoke_cred);
}

static void ext4_journal_abort_handle(const char *caller, unsigned int line, const char *err_fn, buffer_head *,
                                      handle_t *handle, int err)
{
    // The first error stays in h_err, where __ext4_journal_stop finds it and reports it on the
    // volume. This function flags the handle, not the journal.
    if (!handle->h_err)
        handle->h_err = err;
    if (is_handle_aborted(handle))
        return;
    char nbuf[16];
    super_block *sb = handle->h_transaction ? static_cast<super_block *>(handle->h_transaction->t_journal->j_private)
                                            : nullptr;
    printk(KERN_ERR "EXT4-fs: %s:%d: aborting transaction: %s in %s\n", caller, int(line),
           ext4_decode_error(sb, err, nbuf), err_fn);
    handle->h_aborted = 1;
}

// Buffers written in the background may have failed: the device's error sequence says so, once.
static void ext4_check_bdev_write_error(super_block *sb)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    address_space *mapping = sb->s_bdev->bd_mapping;
    // A look without the lock keeps the common case cheap. The check is repeated under the lock,
    // where the sampled value also moves on, so one of several racing tasks gets the error.
    if (!errseq_check(&mapping->wb_error, READ_ONCE(sbi->s_bdev_wb_err)))
        return;
    spin_lock(&sbi->s_bdev_wb_lock);
    int err = errseq_check_and_advance(&mapping->wb_error, &sbi->s_bdev_wb_err);
    spin_unlock(&sbi->s_bdev_wb_lock);
    if (err)
        ext4_error_err(sb, -err, "Error while async write back metadata");
}

// The checksum trigger of a buffer: the orphan file's blocks are checksummed as they are frozen.
static void ext4_attach_trigger(super_block *sb, buffer_head *bh, int trigger_type)
{
    if (trigger_type == EXT4_JTR_NONE || !ext4_has_metadata_csum(sb))
        return;
    BUG_ON(trigger_type != EXT4_JTR_ORPHAN_FILE);
    jbd2_journal_set_triggers(bh, &EXT4_SB(sb)->s_journal_triggers[trigger_type].tr_triggers);
}

// Comes before the change to the buffer, as the journal may need the old contents for a
// transaction that is still committing. Without a journal there is nothing to preserve, and the
// call serves to surface background write errors.
int __ext4_journal_get_write_access(const char *where, unsigned int line, ext4_handle *handle, super_block *sb,
                                    buffer_head *bh, int trigger_type)
{
    if (ext4_handle_valid(handle)) {
        int err = jbd2_journal_get_write_access(jh_of(handle), bh);
        if (err) {
            ext4_journal_abort_handle(where, line, __func__, bh, jh_of(handle), err);
            return err;
        }
    } else {
        ext4_check_bdev_write_error(sb);
    }
    ext4_attach_trigger(sb, bh, trigger_type);
    return 0;
}

// For a freshly allocated block whose old contents do not matter; ext4_ext_new_node calls it with
// the buffer locked and fills the block afterwards.
int __ext4_journal_get_create_access(const char *where, unsigned int line, ext4_handle *handle, super_block *sb,
                                     buffer_head *bh, int trigger_type)
{
    if (!ext4_handle_valid(handle))
        return 0;
    int err = jbd2_journal_get_create_access(jh_of(handle), bh);
    if (err) {
        ext4_journal_abort_handle(where, line, __func__, bh, jh_of(handle), err);
        return err;
    }
    ext4_attach_trigger(sb, bh, trigger_type);
    return 0;
}

int __ext4_handle_dirty_metadata(const char *where, unsigned int line, ext4_handle *handle, inode *inode,
                                 buffer_head *bh)
{
    if (!buffer_meta(bh))
        set_buffer_meta(bh);
    if (!buffer_prio(bh))
        set_buffer_prio(bh);
    if (!buffer_uptodate(bh))
        set_buffer_uptodate(bh);
    if (ext4_handle_valid(handle)) {
        handle_t *h = jh_of(handle);
        int err = jbd2_journal_dirty_metadata(h, bh);
        // On a handle that is already aborted the failure is expected: it is returned, but not
        // reported again.
        if (err && !is_handle_aborted(h)) {
            WARN_ON_ONCE(1);
            ext4_journal_abort_handle(where, line, __func__, bh, h, err);
            if (!inode)
                printk(KERN_ERR "EXT4: jbd2_journal_dirty_metadata failed: handle type %u started at line %u, "
                                "credits %u/%u, errcode %d\n",
                       unsigned(h->h_type), unsigned(h->h_line_no), h->h_requested_credits,
                       unsigned(jbd2_handle_buffer_credits(h)), err);
            else
                ext4_error_inode(inode, where, line, bh->b_blocknr,
                                 "journal_dirty_metadata failed: handle type %u started at line %u, credits "
                                 "%u/%u, errcode %d",
                                 unsigned(h->h_type), unsigned(h->h_line_no), h->h_requested_credits,
                                 unsigned(jbd2_handle_buffer_credits(h)), err);
        }
        return err;
    }
    if (!inode) {
        mark_buffer_dirty(bh);
        return 0;
    }
    mmb_mark_buffer_dirty(bh, &EXT4_I(inode)->i_metadata_bhs);
    // With no commit to wait for, a synchronous inode's block is written here. A buffer that was
    // submitted and is not up to date afterwards had a failed write.
    if (ext4_inode_needs_sync(inode)) {
        sync_dirty_buffer(bh);
        if (buffer_req(bh) && !buffer_uptodate(bh)) {
            ext4_error_inode_err(inode, where, line, bh->b_blocknr, EIO, "IO error syncing itable block");
            return -EIO;
        }
    }
    return 0;
}

int __ext4_forget(const char *where, unsigned int line, ext4_handle *handle, int is_metadata, inode *inode,
                  buffer_head *bh, u64 blocknr)
{
    if (!ext4_handle_valid(handle)) {
        if (bh) {
            // The block may soon belong to something else, so its stale contents must not reach
            // the disk. bforget also drops the caller's reference.
            clear_buffer_dirty(bh);
            bforget(bh);
        }
        return 0;
    }
    handle_t *h = jh_of(handle);
    // A data block whose contents were never logged only needs forgetting: nothing of it can be
    // replayed.  Metadata and journalled data are revoked, so recovery never writes an old logged
    // copy over whatever the block holds next, in every journalling mode: a block that a
    // data-journalling volume frees may be reused by a write that is not logged (direct I/O, a
    // file switched out of data journalling), and only a revoke keeps the old copy out.
    if (!is_metadata && !ext4_should_journal_data(inode)) {
        if (!bh)
            return 0;
        int err = jbd2_journal_forget(h, bh);
        if (err)
            ext4_journal_abort_handle(where, line, __func__, bh, h, err);
        return err;
    }
    int err = jbd2_journal_revoke(h, blocknr, bh);
    if (err) {
        ext4_journal_abort_handle(where, line, __func__, bh, h, err);
        __ext4_error(inode->i_sb, where, line, true, -err, 0, "error %d when attempting revoke", err);
    }
    return err;
}

int ext4_inode_attach_jinode(inode *inode)
{
    ext4_inode_info *ei = EXT4_I(inode);
    if (!EXT4_SB(inode->i_sb)->s_journal || READ_ONCE(ei->jinode))
        return 0;
    // Allocated before the spinlock is taken, because GFP_KERNEL may sleep. Two racing tasks may
    // both allocate; the later one finds jinode set and frees its own. A failed allocation matters
    // just when jinode is still unset.
    jbd2_inode *jinode = jbd2_alloc_inode(GFP_KERNEL);
    spin_lock(&inode->inode_spinlock);
    if (!ei->jinode) {
        if (!jinode) {
            spin_unlock(&inode->inode_spinlock);
            return -ENOMEM;
        }
        ei->jinode = jinode;
        jbd2_journal_init_jbd_inode(ei->jinode, inode);
        jinode = nullptr;
    }
    spin_unlock(&inode->inode_spinlock);
    if (jinode)
        jbd2_free_inode(jinode);
    return 0;
}

int ext4_jbd2_inode_add_write(ext4_handle *handle, inode *inode, loff_t start, loff_t length)
{
    // Without an attached jinode the range is ignored and 0 returned, so ext4_inode_attach_jinode
    // has to come first where ordering matters.
    if (!ext4_handle_valid(handle) || !EXT4_I(inode)->jinode)
        return 0;
    return jbd2_journal_inode_ranged_write(handle, EXT4_I(inode)->jinode, start, length);
}

int ext4_jbd2_inode_add_wait(ext4_handle *handle, inode *inode, loff_t start, loff_t length)
{
    if (!ext4_handle_valid(handle) || !EXT4_I(inode)->jinode)
        return 0;
    return jbd2_journal_inode_ranged_wait(handle, EXT4_I(inode)->jinode, start, length);
}

int ext4_begin_ordered_truncate(inode *inode, loff_t new_size)
{
    jbd2_journal *journal = EXT4_SB(inode->i_sb)->s_journal;
    // A file never opened for writing has nothing ordered.
    if (!journal || !EXT4_I(inode)->jinode)
        return 0;
    // Data beyond new_size that a committing transaction still waits for is written out before the
    // truncate frees its blocks.
    return jbd2_journal_begin_ordered_truncate(journal, EXT4_I(inode)->jinode, new_size);
}

int ext4_force_commit(super_block *sb)
{
    jbd2_journal *journal = EXT4_SB(sb)->s_journal;
    if (!journal)
        return 0;
    return jbd2_journal_force_commit(journal);
}

int ext4_journal_destroy(ext4_sb_info *sbi, jbd2_journal *journal)
{
    // Errors from here on write the superblock directly: the deferred update would need the
    // journal being torn down.
    sbi->s_mount_flags |= EXT4_MF_JOURNAL_DESTROY;
    // The commit goes before the flush: its callback may queue s_sb_upd_work, and that work must
    // have ended before the journal is gone.
    jbd2_journal_force_commit(journal);
    flush_work(&sbi->s_sb_upd_work);
    int err = jbd2_journal_destroy(journal);
    sbi->s_journal = nullptr;
    return err;
}

// ---- Commit callbacks ---------------------------------------------------------------------------

// Journalled data is written by the commit itself: the walk only write-protects the inode's
// dirty folios so that later changes join the next transaction.
static int ext4_journalled_submit_inode_data_buffers(jbd2_inode *jinode, writeback_control &wbc)
{
    address_space *mapping = jinode->i_vfs_inode->i_mapping;
    jbd2_transaction *commit = jinode->i_transaction;
    int err = 0;
    folio *f = nullptr;
    while ((f = writeback_iter(mapping, &wbc, f, &err))) {
        folio_clear_dirty_for_io(f);
        bool redirty = false;
        buffer_head *head = folio_buffers(f);
        if (head) {
            buffer_head *bh = head;
            do {
                if (buffer_dirty(bh)) {
                    redirty = true;
                    break;
                }
                if (buffer_jbd(bh)) {
                    jbd2_journal_head *jh = bh2jh(bh);
                    // A buffer that another transaction holds, or that the next one already wants,
                    // keeps the folio dirty; otherwise its newer contents would drop out of
                    // write-back.
                    if ((jh->b_transaction && jh->b_transaction != commit) || jh->b_next_transaction) {
                        redirty = true;
                        break;
                    }
                }
                bh = bh->b_this_page;
            } while (bh != head);
        }
        if (redirty)
            folio_redirty_for_writepage(&wbc, f);
        folio_unlock(f);
    }
    return err;
}

int ext4_journal_submit_inode_data_buffers(jbd2_inode *jinode)
{
    // The record's range in pages, end exclusive; an empty one has nothing to write.
    if (jinode->i_dirty_end <= jinode->i_dirty_start)
        return 0;
    writeback_control wbc = {};
    wbc.integrity = 1;
    wbc.pages_to_write = __LONG_MAX__;
    // The range is inclusive in bytes: pages 2 up to but not including 5, at 4096 bytes each, give
    // 8192 to 20479.
    wbc.range_first = s64(jinode->i_dirty_start) << PAGE_SHIFT;
    wbc.range_last = (s64(jinode->i_dirty_end) << PAGE_SHIFT) - 1;
    if (ext4_should_journal_data(jinode->i_vfs_inode))
        return ext4_journalled_submit_inode_data_buffers(jinode, wbc);
    return ext4_normal_submit_inode_data_buffers(jinode, &wbc);
}

int ext4_journal_finish_inode_data_buffers(jbd2_inode *jinode)
{
    if (ext4_should_journal_data(jinode->i_vfs_inode) || jinode->i_dirty_end <= jinode->i_dirty_start)
        return 0;
    return jbd2_journal_finish_inode_data_buffers(jinode);
}

void ext4_journal_commit_callback(jbd2_journal *journal, jbd2_transaction *txn)
{
    super_block *sb = static_cast<super_block *>(journal->j_private);
    ext4_sb_info *sbi = EXT4_SB(sb);
    BUG_ON(txn->t_state == T_FINISHED);
    // Blocks freed in this transaction become reusable now that it is on disk. Earlier, a crash
    // could bring back the old file over blocks that had been given new contents.
    ext4_process_freed_data(sb, txn->t_tid);
    if (ext4_emergency_state(sb) || (sb->s_flags & SBF_RDONLY) || !(sb->s_flags & SBF_ACTIVE) || !sbi->s_journal ||
        (sbi->s_journal->j_flags & JBD2_UNMOUNT))
        return;
    ext4_super_block *es = sbi->s_es;
    s64 now = ktime_get_real_seconds();
    s64 wtime = ext4_get_tstamp(le32_to_cpu(es->s_wtime), es->s_wtime_hi);
    if (now - wtime < s64(sbi->s_sb_update_sec))
        return;
    disk_stats st;
    part_stat_read_all(sb->s_bdev, &st);
    // Sectors are 512 bytes, so the shift gives kilobytes: 2048 sectors written since the start
    // sample add 1024.
    u64 lifetime = sbi->s_kbytes_written + ((st.sectors[STAT_WRITE] - sbi->s_sectors_written_start) >> 1);
    if (lifetime - le64_to_cpu(es->s_kbytes_written) > sbi->s_sb_update_kb)
        schedule_work(&sbi->s_sb_upd_work);
}

} // namespace vorel
