// ext4 fast commits: every journalled change tells this file which inodes, logical ranges and
// names changed in the running transaction, or that the transaction cannot be fast-committed.
// An fsync then writes a compact tagged log of those changes into the journal's fast-commit
// area instead of a full commit, and the next mount replays that log after the journal.
#include "ext4.h"
#include "truncate.h"

#include <vorel/blk_plug.h>
#include <vorel/blkdev.h>
#include <vorel/crc.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/ioprio.h>
#include <vorel/iocontext.h>
#include <vorel/list.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>
#include <vorel/wait_bit.h>

namespace vorel {

namespace {

// Index into both s_fc_q (inodes) and s_fc_dentry_q (name records). The main queue holds what the
// next fast commit writes. Whatever is tracked while the journal's flags show a commit under way
// goes to the staging queue instead, and ext4_fc_cleanup splices that into the main one once the
// commit is over, so a running commit never sees entries added behind its back.
constexpr int FC_Q_MAIN = 0;
constexpr int FC_Q_STAGING = 1;
// The VFS flag of a directory whose names are encrypted.
constexpr u32 INF_ENCRYPTED_DIR = 0x4000;

// A pending name change of the running transaction.
struct ext4_fc_dentry_update {
    // One of the EXT4_FC_TAG_ values, and written unchanged as the on-disk tag of a name record.
    // The value EXT4_FC_TAG_INODE marks the record of a deleted inode, which
    // ext4_fc_perform_commit writes from fcd_image instead of from a name.
    int fcd_op;
    int fcd_parent;
    int fcd_ino;
    // A snapshot rather than a pointer to the dentry, because the dentry may be renamed or dropped
    // before the commit writes the record. ext4_fc_free_dentry releases it.
    name_snapshot fcd_name;
    // Links the record into one of the volume's two name queues, or into a local list of records
    // about to be freed. Changed under s_fc_lock while the record is on a queue.
    list_head fcd_list;
    // For a create record, the link to i_fc_dilist of the new inode: the commit reaches the inode
    // through it and ext4_fc_del reaches the record. For the other operations it stays an empty
    // list head, so that list_del_init on it does nothing.
    list_head fcd_dilist;
    // An inode record (op EXT4_FC_TAG_INODE) of an inode deleted since the last commit: its
    // slot image as the deletion left it, taken when the inode was dropped; no name.
    u8 *fcd_image;
    // Bytes in fcd_image as computed by ext4_fc_inode_image_len; 0 for name records, whose
    // fcd_image is null.
    unsigned fcd_image_len;
};

// Shared by every volume. ext4_fc_init_dentry_cache has to succeed before a name is tracked, and
// the records must be freed before ext4_fc_destroy_dentry_cache runs.
kmem_cache *ext4_fc_dentry_cachep;

// Indexed by the EXT4_FC_REASON_ values, so the order must follow theirs. ext4_fc_info_show prints
// all EXT4_FC_REASON_MAX entries with %s; a reason added without its string would leave a null
// pointer here.
const char *const fc_ineligible_reasons[EXT4_FC_REASON_MAX] = {
    "Extended attributes changed",
    "Cross rename",
    "Journal flag changed",
    "Insufficient memory",
    "Swap boot",
    "Resize",
    "Dir renamed",
    "Falloc range op",
    "Data journalling",
    "Encrypted filename",
    "Inode format migration",
    "fs-verity enable",
    "Move extents",
    "Directory created",
};

// On-disk record layouts (little-endian).
struct fc_tl {
    // Records follow each other without alignment, which is why both the writer and the replay
    // move these structures with memcpy instead of casting a pointer into the block.
    le16 fc_tag;
    // Counts the value only, not this 4-byte header: a del_range record has fc_len 12 and takes 16
    // bytes of the block.
    le16 fc_len;
};
struct fc_head {
    // Written as 0. The scan refuses a log with any bit set here with -EOPNOTSUPP, so a change of
    // the format can announce itself through this field.
    le32 fc_features;
    le32 fc_tid;
};
struct fc_add_range {
    le32 fc_ino;
    // An ext4_extent in its on-disk form. Its length field also carries the unwritten state, so a
    // replay restores that without a further field.
    u8 fc_ex[12];
};
struct fc_del_range {
    le32 fc_ino;
    le32 fc_lblk;
    le32 fc_len;
};
// Followed directly by the name, with no terminating zero: its length is fc_len minus the 8 bytes
// of this structure.
struct fc_dentry_info {
    le32 fc_parent_ino;
    le32 fc_ino;
};
// Followed directly by the image of the inode's slot, fc_len minus 4 bytes long.
struct fc_inode {
    le32 fc_ino;
};
// The CRC covers the commit's bytes up to and including fc_tid. The tail's fc_len is larger than
// this structure, as it also spans the zero fill up to the end of the block.
struct fc_tail {
    le32 fc_tid;
    le32 fc_crc;
};
// These structures are copied to the disk as they lie in memory, so padding added by the compiler
// would change the format.
static_assert(sizeof(fc_tl) == 4 && sizeof(fc_add_range) == 16 && sizeof(fc_del_range) == 12);

// Tells the tracking calls whether recording a change is worth the work. Bit 1 is set by
// ext4_fc_mark_ineligible and cleared by ext4_fc_cleanup; it is read here without s_fc_lock, and
// ext4_fc_commit tests it again before it writes a log.
bool ext4_fc_eligible(super_block *sb)
{
    return !ext4_fc_disabled(sb) && !test_bit(1, &EXT4_SB(sb)->s_mount_flags);
}

// Takes the volume's fast-commit mutex with PF_MEMALLOC_NOFS set, so that an allocation made under
// it cannot enter the filesystem through memory reclaim and end up waiting for the same mutex. The
// caller keeps the returned flag value and hands it to ext4_fc_unlock. As a mutex it may sleep, so
// no spinlock may be held.
unsigned ext4_fc_lock(super_block *sb)
{
    unsigned saved = current->flags & PF_MEMALLOC_NOFS;
    current->flags |= PF_MEMALLOC_NOFS;
    mutex_lock(&EXT4_SB(sb)->s_fc_lock);
    return saved;
}

void ext4_fc_unlock(super_block *sb, unsigned saved)
{
    mutex_unlock(&EXT4_SB(sb)->s_fc_lock);
    // Puts back the caller's own state instead of just clearing the flag: a task that already ran
    // with PF_MEMALLOC_NOFS keeps it, since saved then holds the bit. It follows the unlock so
    // that the flag covers the whole time the mutex is held.
    current->flags = (current->flags & ~PF_MEMALLOC_NOFS) | saved;
}

void ext4_fc_wake_bit(inode *inode, unsigned bit)
{
    // The cleared bit must be visible before wake_up_bit looks for sleepers. Otherwise the waker
    // could see an empty queue while a waiter still sees the bit set, and that waiter would sleep
    // with nobody left to wake it.
    smp_mb();
    wake_up_bit(&EXT4_I(inode)->i_state_flags, int(bit));
}

void ext4_fc_wait_bit(inode *inode, unsigned bit, super_block *sb_lock, unsigned *saved)
{
    // Sleeps until the bit clears; with sb_lock the volume's fast-commit lock is released while
    // sleeping and taken again afterwards.
    unsigned long *word = &EXT4_I(inode)->i_state_flags;
    wait_queue_head *wq = bit_waitqueue(word, int(bit));
    while (test_bit(bit, word)) {
        DEFINE_WAIT(wait);
        // Joining the wait queue comes before the second test of the bit. A bit cleared between
        // the test and schedule() then makes the task runnable again, so the wakeup is not lost.
        prepare_to_wait(wq, &wait, TASK_UNINTERRUPTIBLE);
        if (test_bit(bit, word)) {
            // The side that clears EXT4_STATE_FC_FLUSHING_DATA needs the fast-commit lock to do
            // so; sleeping with it held would deadlock. A caller passing sb_lock must therefore
            // expect the queues to have changed on return, and must pass a valid saved pointer,
            // which is refreshed here.
            if (sb_lock)
                ext4_fc_unlock(sb_lock, *saved);
            schedule();
            if (sb_lock)
                *saved = ext4_fc_lock(sb_lock);
        }
        finish_wait(wq, &wait);
    }
}

// Frees a record together with its name snapshot and image. The caller must have taken it off
// fcd_list and fcd_dilist first. Name records have a null fcd_image, which kfree accepts.
void ext4_fc_free_dentry(ext4_fc_dentry_update *fc_dentry)
{
    release_dentry_name_snapshot(&fc_dentry->fcd_name);
    kfree(fc_dentry->fcd_image);
    kmem_cache_free(ext4_fc_dentry_cachep, fc_dentry);
}

tid_t handle_tid(ext4_handle *handle) { return handle->h_transaction->t_tid; }

// The order of the tests matters: null and error pointers are ruled out before the handle is
// looked into. A true result is the precondition of handle_tid, which follows h_transaction
// unchecked.
bool handle_usable(ext4_handle *handle)
{
    return handle && !IS_ERR(handle) && ext4_handle_valid(handle) && handle->h_transaction;
}

} // namespace

// ---- Tracking ------------------------------------------------------------------------------------

void ext4_fc_init_sb(ext4_sb_info *sbi)
{
    // Counts finished fast commits. ext4_fc_commit compares it with an earlier reading to learn
    // whether another task's fast commit completed while it waited.
    atomic_set(&sbi->s_fc_subtid, 0);
    for (int i = 0; i < 2; i++) {
        INIT_LIST_HEAD(&sbi->s_fc_q[i]);
        INIT_LIST_HEAD(&sbi->s_fc_dentry_q[i]);
    }
    // The offset in the fast-commit area where the next record goes. Zero means that no fast
    // commit was written since the last full one, which makes the next commit begin with a head
    // record.
    sbi->s_fc_bytes = 0;
    mutex_init(&sbi->s_fc_lock);
    sbi->s_fc_bh = nullptr;
    memset(&sbi->s_fc_stats, 0, sizeof(sbi->s_fc_stats));
    sbi->s_fc_ineligible_tid = 0;
    memset(&sbi->s_fc_replay_state, 0, sizeof(sbi->s_fc_replay_state));
    sbi->s_mount_flags &= ~EXT4_MF_FC_INELIGIBLE;
}

// Must run before the inode is tracked or deleted: an empty i_fc_list is how the code recognises
// an inode that is on no queue, and an empty i_fc_dilist means that no create record is pending.
void ext4_fc_init_inode(inode *inode)
{
    ext4_inode_info *ei = EXT4_I(inode);
    ei->i_fc_lblk_start = 0;
    ei->i_fc_lblk_len = 0;
    clear_bit(EXT4_STATE_FC_COMMITTING, &ei->i_state_flags);
    INIT_LIST_HEAD(&ei->i_fc_list);
    INIT_LIST_HEAD(&ei->i_fc_dilist);
    spin_lock_init(&ei->i_fc_lock);
}

// Makes fast commits fall back to full ones until the transaction that holds the change is
// committed. The transaction is the handle's, or the running one when no usable handle is given.
// The reason is counted on each call, even if the volume was marked already. May sleep, as it
// takes the fast-commit mutex.
void ext4_fc_mark_ineligible(super_block *sb, int reason, ext4_handle *handle)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    if (ext4_fc_disabled(sb))
        return;
    if (WARN_ON(reason < 0 || reason >= EXT4_FC_REASON_MAX))
        return;
    bool has_tid = false;
    tid_t tid = 0;
    if (handle_usable(handle)) {
        tid = handle_tid(handle);
        has_tid = true;
    } else if (sbi->s_journal) {
        // Holds the running transaction in place while its number is read. It is dropped before
        // ext4_fc_lock, since a mutex must not be taken inside a spinning lock.
        read_lock(&sbi->s_journal->j_state_lock);
        if (sbi->s_journal->j_running_transaction) {
            tid = sbi->s_journal->j_running_transaction->t_tid;
            has_tid = true;
        }
        read_unlock(&sbi->s_journal->j_state_lock);
    }
    unsigned saved = ext4_fc_lock(sb);
    bool was_set = test_bit(1, &sbi->s_mount_flags);
    // Keeps the newest transaction concerned. With the mark set for transaction 7, a call for 8
    // moves it to 8 and a later call for 7 leaves it there, so the commit of 7 does not clear a
    // mark that 8 still needs. tid_gt is used because transaction numbers wrap around.
    if (has_tid && (!was_set || tid_gt(tid, sbi->s_fc_ineligible_tid)))
        sbi->s_fc_ineligible_tid = tid;
    set_bit(1, &sbi->s_mount_flags);
    sbi->s_fc_stats.fc_ineligible_reason_count[reason]++;
    ext4_fc_unlock(sb, saved);
}

namespace {

// The shared tracking steps: the handle's transaction starts a new tracked state for the inode
// or updates it; fn does the type's work; enqueue puts the inode on the volume's queue.
template <typename Fn>
int ext4_fc_track_template(ext4_handle *handle, inode *inode, Fn fn, bool enqueue)
{
    ext4_inode_info *ei = EXT4_I(inode);
    ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    if (!handle_usable(handle))
        return -EINVAL;
    tid_t tid = handle_tid(handle);
    spin_lock(&ei->i_fc_lock);
    bool update;
    // i_sync_tid names the transaction that the tracked range belongs to. A different number means
    // that the range is left over from an older transaction, so it is emptied before fn adds to
    // it. For example, a range tracked in transaction 7 is dropped at the first change made in 8.
    if (tid == ei->i_sync_tid) {
        update = true;
    } else {
        update = false;
        ei->i_fc_lblk_start = 0;
        ei->i_fc_lblk_len = 0;
        ei->i_sync_tid = tid;
    }
    // Runs under the i_fc_lock spinlock, so fn must not sleep. ext4_fc_track_dentry needs to, and
    // for that it drops the lock itself and takes it again before returning.
    int ret = fn(update);
    spin_unlock(&ei->i_fc_lock);
    // Name changes stop here, as their record goes on the name queue instead. Otherwise the inode
    // is queued whatever fn returned, so the -EEXIST of an inode already tracked does not keep it
    // off the queue.
    if (!enqueue)
        return ret;
    unsigned saved = ext4_fc_lock(inode->i_sb);
    // An inode has a single link and so sits on one queue at most; when queued already it stays
    // where it is. During a commit it joins the staging queue, because ext4_fc_cleanup empties the
    // main one when the commit ends and would lose the new change.
    if (list_empty(&ei->i_fc_list)) {
        bool committing = sbi->s_journal &&
                          (sbi->s_journal->j_flags & (JBD2_FULL_COMMIT_ONGOING | JBD2_FAST_COMMIT_ONGOING));
        list_add_tail(&ei->i_fc_list, &sbi->s_fc_q[committing ? FC_Q_STAGING : FC_Q_MAIN]);
    }
    ext4_fc_unlock(inode->i_sb, saved);
    return ret;
}

// The name-change record; called with the inode's fast-commit lock held, which it drops while
// it allocates and queues.
int ext4_fc_track_dentry(ext4_handle *handle, inode *inode, dentry *dentry, int op)
{
    super_block *sb = inode->i_sb;
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_inode_info *ei = EXT4_I(inode);
    struct inode *dir = dentry->d_parent->d_inode;
    // The allocation and the fast-commit mutex below may sleep, which a spinlock forbids. Every
    // return path takes the lock again, because ext4_fc_track_template releases it after fn.
    spin_unlock(&ei->i_fc_lock);
    // Changes in encrypted directories are not logged: the transaction is marked for a full commit
    // and no record is queued.
    if (dir && (dir->i_flags & INF_ENCRYPTED_DIR)) {
        ext4_fc_mark_ineligible(sb, EXT4_FC_REASON_ENCRYPTED_FILENAME, handle);
        spin_lock(&ei->i_fc_lock);
        return -EOPNOTSUPP;
    }
    auto *node = static_cast<ext4_fc_dentry_update *>(kmem_cache_alloc(ext4_fc_dentry_cachep, GFP_NOFS));
    // Without memory the change cannot be recorded, and a log that lacked it would replay to a
    // wrong state. Marking the transaction ineligible makes its commit a full one, so the change
    // is still stored.
    if (!node) {
        ext4_fc_mark_ineligible(sb, EXT4_FC_REASON_NOMEM, handle);
        spin_lock(&ei->i_fc_lock);
        return -ENOMEM;
    }
    node->fcd_op = op;
    node->fcd_parent = dir ? int(dir->i_ino) : 0;
    node->fcd_ino = int(inode->i_ino);
    take_dentry_name_snapshot(&node->fcd_name, dentry);
    node->fcd_image = nullptr;
    node->fcd_image_len = 0;
    INIT_LIST_HEAD(&node->fcd_dilist);
    INIT_LIST_HEAD(&node->fcd_list);
    // Records are appended in the order in which the changes happen and the commit writes them in
    // that order. A replay relies on it, for instance when a name is removed and then created
    // again.
    unsigned saved = ext4_fc_lock(sb);
    bool committing = sbi->s_journal &&
                      (sbi->s_journal->j_flags & (JBD2_FULL_COMMIT_ONGOING | JBD2_FAST_COMMIT_ONGOING));
    list_add_tail(&node->fcd_list, &sbi->s_fc_dentry_q[committing ? FC_Q_STAGING : FC_Q_MAIN]);
    if (op == EXT4_FC_TAG_CREAT) {
        // The inode keeps at most one pending create record.
        WARN_ON(!list_empty(&ei->i_fc_dilist));
        list_add_tail(&node->fcd_dilist, &ei->i_fc_dilist);
    }
    ext4_fc_unlock(sb, saved);
    spin_lock(&ei->i_fc_lock);
    return 0;
}

// Passes false for enqueue: the name record alone is queued. The inode reaches s_fc_q through
// ext4_fc_track_inode or ext4_fc_track_range.
void track_name(ext4_handle *handle, inode *inode, dentry *dentry, int op)
{
    ext4_fc_track_template(handle, inode, [&](bool) { return ext4_fc_track_dentry(handle, inode, dentry, op); },
                           false);
}

} // namespace

// The forms with leading underscores take the inode from the caller and leave out the eligibility
// test, which is then up to the caller.
void __ext4_fc_track_unlink(ext4_handle *handle, inode *inode, dentry *dentry)
{
    track_name(handle, inode, dentry, EXT4_FC_TAG_UNLINK);
}

// The dentry must still refer to its inode at this point, as the inode is taken from it and used
// at once. A call made after the dentry has lost its inode needs the form that is given the inode.
void ext4_fc_track_unlink(ext4_handle *handle, dentry *dentry)
{
    inode *inode = d_inode(dentry);
    if (ext4_fc_eligible(inode->i_sb))
        __ext4_fc_track_unlink(handle, inode, dentry);
}

void __ext4_fc_track_link(ext4_handle *handle, inode *inode, dentry *dentry)
{
    track_name(handle, inode, dentry, EXT4_FC_TAG_LINK);
}

void ext4_fc_track_link(ext4_handle *handle, dentry *dentry)
{
    inode *inode = d_inode(dentry);
    if (ext4_fc_eligible(inode->i_sb))
        __ext4_fc_track_link(handle, inode, dentry);
}

void __ext4_fc_track_create(ext4_handle *handle, inode *inode, dentry *dentry)
{
    track_name(handle, inode, dentry, EXT4_FC_TAG_CREAT);
}

void ext4_fc_track_create(ext4_handle *handle, dentry *dentry)
{
    inode *inode = d_inode(dentry);
    if (ext4_fc_eligible(inode->i_sb))
        __ext4_fc_track_create(handle, inode, dentry);
}

// Queues the inode so that the next fast commit writes its slot image. To be called before the
// slot is changed under the handle, since it may have to wait for a commit that is copying that
// slot. Directories are left out, as their contents are logged as name records.
void ext4_fc_track_inode(ext4_handle *handle, inode *inode)
{
    if (S_ISDIR(inode->i_mode))
        return;
    // File contents that go through the journal have no record type in the fast-commit log, so
    // such a transaction has to commit in full.
    if (ext4_should_journal_data(inode)) {
        ext4_fc_mark_ineligible(inode->i_sb, EXT4_FC_REASON_INODE_JOURNAL_DATA, handle);
        return;
    }
    if (!ext4_fc_eligible(inode->i_sb) || !handle_usable(handle))
        return;
    // The bit is set while a fast commit writes the inode and cleared by ext4_fc_cleanup. Waiting
    // here keeps the logged ranges and the slot image consistent with each other. No lock is held,
    // hence the two null arguments.
    ext4_fc_wait_bit(inode, EXT4_STATE_FC_COMMITTING, nullptr, nullptr);
    ext4_fc_track_template(handle, inode,
                           [&](bool update) {
                               if (update)
                                   return -EEXIST;
                               EXT4_I(inode)->i_fc_lblk_len = 0;
                               return 0;
                           },
                           true);
}

// Adds the logical blocks start to end, both included, to the inode's tracked range. The range
// only says where to look: ext4_fc_write_inode_data asks the block map at commit time what is
// mapped there, so removals are tracked by the same call as allocations.
void ext4_fc_track_range(ext4_handle *handle, inode *inode, u32 start, u32 end)
{
    if (S_ISDIR(inode->i_mode))
        return;
    if (!ext4_fc_eligible(inode->i_sb) || !handle_usable(handle))
        return;
    // Inline data lies in the inode's slot and has no block range to log; the transaction falls
    // back to a full commit, counted under the extended attribute reason.
    if (EXT4_I(inode)->i_flags & EXT4_INLINE_DATA_FL) {
        ext4_fc_mark_ineligible(inode->i_sb, EXT4_FC_REASON_XATTR, handle);
        return;
    }
    ext4_fc_track_template(handle, inode,
                           [&](bool update) {
                               ext4_inode_info *ei = EXT4_I(inode);
                               // Reserved inodes get no tracked range.
                               if (inode->i_ino < unsigned(EXT4_SB(inode->i_sb)->s_first_ino))
                                   return -ECANCELED;
                               // One range is kept per inode, so a second one widens it to cover
                               // both. Blocks 10 to 19 followed by 30 to 34 give start 10 and
                               // length 34 - 10 + 1 = 25. The gap 20 to 29 is included, which
                               // costs some records but stays correct, as the commit logs the
                               // actual state of those blocks. A length of 0 means nothing is
                               // tracked yet, and the new range is taken as it is.
                               if (update && ei->i_fc_lblk_len) {
                                   u32 oldstart = ei->i_fc_lblk_start;
                                   u32 oldend = oldstart + ei->i_fc_lblk_len - 1;
                                   ei->i_fc_lblk_start = min(oldstart, start);
                                   ei->i_fc_lblk_len = max(oldend, end) - ei->i_fc_lblk_start + 1;
                               } else {
                                   ei->i_fc_lblk_start = start;
                                   ei->i_fc_lblk_len = end - start + 1;
                               }
                               return 0;
                           },
                           true);
}

namespace {

// The size of an inode record's slot image (the whole slot for inline data).
unsigned ext4_fc_inode_image_len(inode *inode)
{
    unsigned isize = unsigned(EXT4_SB(inode->i_sb)->s_inode_size);
    if (EXT4_I(inode)->i_flags & EXT4_INLINE_DATA_FL)
        return isize;
    return isize > EXT4_GOOD_OLD_INODE_SIZE ? EXT4_GOOD_OLD_INODE_SIZE + EXT4_I(inode)->i_extra_isize
                                            : EXT4_GOOD_OLD_INODE_SIZE;
}

// The inode record of an inode being deleted, from its slot as the deletion wrote it: the log
// says that the inode is gone, so that a replay frees it and its blocks rather than keep an
// inode that no name reaches.  Null when the slot cannot be read or memory is short.
ext4_fc_dentry_update *ext4_fc_deleted_record(inode *inode)
{
    ext4_iloc iloc;
    if (__ext4_get_inode_loc_noinmem(inode, &iloc))
        return nullptr;
    auto *node = static_cast<ext4_fc_dentry_update *>(kmem_cache_alloc(ext4_fc_dentry_cachep, GFP_NOFS));
    unsigned len = ext4_fc_inode_image_len(inode);
    u8 *image = node ? static_cast<u8 *>(kmalloc(len, GFP_NOFS)) : nullptr;
    // Covers both failures: image is null when either the record or the image itself could not be
    // allocated. The buffer reference has to be dropped on this path too.
    if (!image) {
        if (node)
            kmem_cache_free(ext4_fc_dentry_cachep, node);
        brelse(iloc.bh);
        return nullptr;
    }
    memcpy(image, ext4_raw_inode(&iloc), len);
    brelse(iloc.bh);
    node->fcd_op = EXT4_FC_TAG_INODE;
    node->fcd_parent = 0;
    node->fcd_ino = int(inode->i_ino);
    // The empty name points to the record's own inline buffer, so that ext4_fc_free_dentry can
    // release it in the same way as the snapshot of a name record.
    node->fcd_name.name.name = node->fcd_name.inline_name;
    node->fcd_name.name.len = 0;
    node->fcd_name.inline_name[0] = 0;
    node->fcd_image = image;
    node->fcd_image_len = len;
    INIT_LIST_HEAD(&node->fcd_list);
    INIT_LIST_HEAD(&node->fcd_dilist);
    return node;
}

// Moves every record of from's inode queued after from (in its queue, then in the staging
// queue when from is on the main one) to the list out.  Records queued before it belong to an
// earlier inode of the same number.
void ext4_fc_take_later_records(ext4_sb_info *sbi, ext4_fc_dentry_update *from, list_head *out)
{
    list_head *main = &sbi->s_fc_dentry_q[FC_Q_MAIN], *staging = &sbi->s_fc_dentry_q[FC_Q_STAGING];
    list_head *head = staging;
    // A record does not say which queue it is on, so the main queue is searched for it; if it is
    // not there, it is on the staging queue.
    for (list_head *p = main->next; p != main; p = p->next)
        if (p == &from->fcd_list)
            head = main;
    for (list_head *p = from->fcd_list.next;;) {
        // Reaching a list head ends that queue. After the main queue the walk goes on at the start
        // of staging, and the end of staging ends the search.
        if (p == head) {
            if (head == staging)
                return;
            head = staging;
            p = staging->next;
            continue;
        }
        // Read before the record is moved, because list_move_tail rewrites its links and the walk
        // would otherwise continue in out.
        list_head *next = p->next;
        auto *fc_dentry = list_entry(p, &ext4_fc_dentry_update::fcd_list);
        if (fc_dentry->fcd_ino == from->fcd_ino) {
            list_del_init(&fc_dentry->fcd_dilist);
            list_move_tail(&fc_dentry->fcd_list, out);
        }
        p = next;
    }
}

} // namespace

// Takes an inode that is going away out of fast-commit tracking, so that no queue keeps a pointer
// to it. It may sleep, for the mutex, for memory and for a data flush in progress.
void ext4_fc_del(inode *inode)
{
    super_block *sb = inode->i_sb;
    ext4_sb_info *sbi = EXT4_SB(sb);
    ext4_inode_info *ei = EXT4_I(inode);
    if (ext4_fc_disabled(sb))
        return;
    // An inode deleted after it reached a commit (it has no pending create record): the log
    // gets its deleted image.
    ext4_fc_dentry_update *deleted = nullptr;
    if (!inode_nlink(inode) && !is_bad_inode(inode) && ext4_fc_eligible(sb) && list_empty(&ei->i_fc_dilist)) {
        // Built before the fast-commit lock is taken, as it may read the slot from disk and
        // allocate memory. If it fails, the log could not say that the inode is gone, so the
        // transaction is made to commit in full.
        deleted = ext4_fc_deleted_record(inode);
        if (!deleted)
            ext4_fc_mark_ineligible(sb, EXT4_FC_REASON_NOMEM, nullptr);
    }
    list_head to_free;
    INIT_LIST_HEAD(&to_free);
    unsigned saved = ext4_fc_lock(sb);
    if (deleted) {
        bool committing = sbi->s_journal &&
                          (sbi->s_journal->j_flags & (JBD2_FULL_COMMIT_ONGOING | JBD2_FAST_COMMIT_ONGOING));
        // Appended behind the records already queued, so that the removal of the inode's last name
        // is replayed before its deletion.
        list_add_tail(&deleted->fcd_list, &sbi->s_fc_dentry_q[committing ? FC_Q_STAGING : FC_Q_MAIN]);
    }
    // Nothing refers to the inode itself. A deletion record queued above stays behind; it holds a
    // copy of the slot and the inode number, not a pointer to the inode.
    if (list_empty(&ei->i_fc_list) && list_empty(&ei->i_fc_dilist)) {
        ext4_fc_unlock(sb, saved);
        return;
    }
    // ext4_fc_flush_data walks the main queue without the lock, and unlinking the inode under it
    // would break that walk. The wait gives up the lock while it sleeps, so both lists are
    // examined only afterwards.
    ext4_fc_wait_bit(inode, EXT4_STATE_FC_FLUSHING_DATA, sb, &saved);
    list_del_init(&ei->i_fc_list);
    if (!list_empty(&ei->i_fc_dilist)) {
        // Created since the last commit and gone again: no record of it may reach the log, as
        // a replay would meet names that it never made.
        auto *fc_dentry = list_first_entry(&ei->i_fc_dilist, &ext4_fc_dentry_update::fcd_dilist);
        // The later records go first, as the create record marks the place in the queue where the
        // search begins; once it is moved itself, that place is lost.
        ext4_fc_take_later_records(sbi, fc_dentry, &to_free);
        list_del_init(&fc_dentry->fcd_dilist);
        list_move_tail(&fc_dentry->fcd_list, &to_free);
    }
    ext4_fc_unlock(sb, saved);
    // The records are off the shared queues and reachable only through this local list, so they
    // are freed without holding up other users of the lock.
    while (!list_empty(&to_free)) {
        auto *fc_dentry = list_first_entry(&to_free, &ext4_fc_dentry_update::fcd_list);
        list_del(&fc_dentry->fcd_list);
        ext4_fc_free_dentry(fc_dentry);
    }
}

// ---- Writing the log -----------------------------------------------------------------------------

namespace {

// Completion of a log block's write. The result is stored in the uptodate flag before the unlock,
// because the unlock wakes whoever waits for the block and then looks at that flag.
void ext4_end_buffer_io_sync(buffer_head *bh, int uptodate)
{
    if (uptodate)
        set_buffer_uptodate(bh);
    else
        clear_buffer_uptodate(bh);
    unlock_buffer(bh);
}

// Writes out the current block and gives it up: s_fc_bh becomes null, so the next reservation
// fetches a new block. The block is locked here and unlocked by ext4_end_buffer_io_sync.
void ext4_fc_submit_bh(super_block *sb, bool is_tail)
{
    blk_opf_t flags = REQ_SYNC | REQ_META | REQ_IDLE;
    // The preflush brings blocks that the device still caches to the medium before the tail, and
    // FUA does the same for the tail itself. A tail found after a power loss thus vouches for the
    // blocks before it. Mounts without barriers go without both.
    if (test_opt(sb, EXT4_MOUNT_BARRIER) && is_tail)
        flags |= REQ_FUA | REQ_PREFLUSH;
    ext4_sb_info *sbi = EXT4_SB(sb);
    buffer_head *bh = sbi->s_fc_bh;
    // The area's first block goes out first without its head record: a commit cut off by a
    // power loss then leaves an area without a head, which both the mount's replay and the
    // repair tool take as empty, never a head without its tail, which both refuse.  The head is
    // written once the commit's tail is on the disk.
    if (sbi->s_fc_head_hidden && bh == sbi->s_journal->j_fc_wbuf[0]) {
        // The callers have run the block through the CRC before submitting it, so the checksum
        // covers the head record and not the zeros put in its place. It matches once
        // ext4_fc_write_head has restored these bytes.
        memcpy(sbi->s_fc_head, bh->b_data, sizeof sbi->s_fc_head);
        memset(bh->b_data, 0, sizeof sbi->s_fc_head);
    }
    lock_buffer(bh);
    set_buffer_dirty(bh);
    set_buffer_uptodate(bh);
    bh->b_end_io = ext4_end_buffer_io_sync;
    submit_bh(REQ_OP_WRITE | flags, bh);
    EXT4_SB(sb)->s_fc_bh = nullptr;
}

// Reserves len bytes of the area in the current block, padding to a new block when they do not
// fit with 4 bytes to spare; the place, or null.
u8 *ext4_fc_reserve_space(super_block *sb, unsigned len, u32 *crc)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    unsigned bsize = unsigned(sbi->s_journal->j_blocksize);
    // A record cannot span two blocks, so one longer than a block less the 4 spare bytes has no
    // place at all.
    if (len > bsize - sizeof(fc_tl))
        return nullptr;
    unsigned off = sbi->s_fc_bytes % bsize;
    // Blocks are fetched on demand: there is none at the start of a commit, nor after the previous
    // block was submitted.
    if (!sbi->s_fc_bh) {
        buffer_head *bh;
        if (jbd2_fc_get_buf(sbi->s_journal, &bh))
            return nullptr;
        sbi->s_fc_bh = bh;
    }
    u8 *dst = reinterpret_cast<u8 *>(sbi->s_fc_bh->b_data);
    // The 4 spare bytes keep the offset at bsize - 4 or below, so the header of a pad record fits
    // behind the last record, and the subtraction cannot go below zero.
    if (len <= bsize - sizeof(fc_tl) - off) {
        sbi->s_fc_bytes += len;
        return dst + off;
    }
    // The rest of the block becomes a pad record.
    fc_tl tl;
    tl.fc_tag = cpu_to_le16(EXT4_FC_TAG_PAD);
    unsigned pad_len = bsize - off - unsigned(sizeof(fc_tl));
    tl.fc_len = cpu_to_le16(u16(pad_len));
    memcpy(dst + off, &tl, sizeof tl);
    // A finished block is added to the CRC in one piece, pad included, before it is submitted. The
    // block in progress is left for ext4_fc_write_tail, so callers adding a record do not update
    // the CRC themselves.
    memset(dst + off + sizeof tl, 0, pad_len);
    *crc = crc32c(*crc, dst, bsize);
    ext4_fc_submit_bh(sb, false);
    buffer_head *bh;
    if (jbd2_fc_get_buf(sbi->s_journal, &bh))
        return nullptr;
    sbi->s_fc_bh = bh;
    // Skips the padded rest of the old block as well, which keeps s_fc_bytes equal to the true
    // offset in the area.
    sbi->s_fc_bytes += bsize - off + len;
    return reinterpret_cast<u8 *>(bh->b_data);
}

// Copies a record whose value is one contiguous piece; records built of several pieces reserve
// their space directly. A false result means that the record found no place, and the commit is
// then given up.
bool ext4_fc_add_tlv(super_block *sb, u16 tag, u16 len, const void *val, u32 *crc)
{
    u8 *dst = ext4_fc_reserve_space(sb, unsigned(sizeof(fc_tl)) + len, crc);
    if (!dst)
        return false;
    fc_tl tl;
    tl.fc_tag = cpu_to_le16(tag);
    tl.fc_len = cpu_to_le16(len);
    memcpy(dst, &tl, sizeof tl);
    memcpy(dst + sizeof tl, val, len);
    return true;
}

// The header, the two inode numbers and the name are laid end to end: a 5-byte name gives fc_len 8
// + 5 = 13 and a record of 17 bytes. The stored operation serves as the tag.
bool ext4_fc_add_dentry_tlv(super_block *sb, u32 *crc, ext4_fc_dentry_update *fc_dentry)
{
    unsigned dlen = fc_dentry->fcd_name.name.len;
    u8 *dst = ext4_fc_reserve_space(sb, unsigned(sizeof(fc_tl) + sizeof(fc_dentry_info)) + dlen, crc);
    if (!dst)
        return false;
    fc_tl tl;
    tl.fc_tag = cpu_to_le16(u16(fc_dentry->fcd_op));
    tl.fc_len = cpu_to_le16(u16(sizeof(fc_dentry_info) + dlen));
    fc_dentry_info fcd;
    fcd.fc_parent_ino = cpu_to_le32(u32(fc_dentry->fcd_parent));
    fcd.fc_ino = cpu_to_le32(u32(fc_dentry->fcd_ino));
    memcpy(dst, &tl, sizeof tl);
    memcpy(dst + sizeof tl, &fcd, sizeof fcd);
    memcpy(dst + sizeof tl + sizeof fcd, fc_dentry->fcd_name.name.name, dlen);
    return true;
}

// The records of a deleted inode: the removal of every block it mapped, then its inode record
// from the image taken at its deletion.  A replay that keeps the slot's block map across an
// inode record (as both replays do) would otherwise give the old blocks to a new inode of the
// same number.
bool ext4_fc_add_deleted_inode(super_block *sb, u32 *crc, ext4_fc_dentry_update *fc_dentry)
{
    fc_del_range lrange;
    lrange.fc_ino = cpu_to_le32(u32(fc_dentry->fcd_ino));
    lrange.fc_lblk = cpu_to_le32(0);
    // Starting at block 0, this length covers the whole logical space. ext4_fc_replay_del_range
    // turns it into the inclusive end EXT_MAX_BLOCKS - 1.
    lrange.fc_len = cpu_to_le32(EXT_MAX_BLOCKS);
    if (!ext4_fc_add_tlv(sb, EXT4_FC_TAG_DEL_RANGE, sizeof lrange, &lrange, crc))
        return false;
    fc_inode fc_inode;
    fc_inode.fc_ino = cpu_to_le32(u32(fc_dentry->fcd_ino));
    fc_tl tl;
    tl.fc_tag = cpu_to_le16(EXT4_FC_TAG_INODE);
    tl.fc_len = cpu_to_le16(u16(fc_dentry->fcd_image_len + sizeof fc_inode));
    u8 *dst = ext4_fc_reserve_space(sb, unsigned(sizeof tl + sizeof fc_inode) + fc_dentry->fcd_image_len, crc);
    if (!dst)
        return false;
    memcpy(dst, &tl, sizeof tl);
    memcpy(dst + sizeof tl, &fc_inode, sizeof fc_inode);
    memcpy(dst + sizeof tl + sizeof fc_inode, fc_dentry->fcd_image, fc_dentry->fcd_image_len);
    return true;
}

// Closes the commit: the scan accepts records only up to a tail with the right transaction number
// and CRC, so what was written before a failure is ignored. The crc parameter is a copy whose
// address goes to the reservation, as that may pad and checksum a block first.
bool ext4_fc_write_tail(super_block *sb, u32 crc)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    unsigned bsize = unsigned(sbi->s_journal->j_blocksize);
    u8 *dst = ext4_fc_reserve_space(sb, unsigned(sizeof(fc_tl) + sizeof(fc_tail)), &crc);
    if (!dst)
        return false;
    unsigned off = sbi->s_fc_bytes % bsize;
    fc_tl tl;
    tl.fc_tag = cpu_to_le16(EXT4_FC_TAG_TAIL);
    // The reservation already moved s_fc_bytes past the tail, so off is its end. The length
    // includes the rest of the block: a tail starting at 100 in a 4096-byte block ends at 112 and
    // gets 4096 - 112 + 8 = 3992, which reaches from its value at 104 exactly to 4096.
    tl.fc_len = cpu_to_le16(u16(bsize - off + sizeof(fc_tail)));
    // Rounds up to a whole block, so that a further fast commit of the same transaction begins in
    // a fresh block and leaves this one untouched.
    sbi->s_fc_bytes = (sbi->s_fc_bytes + bsize - 1) / bsize * bsize;
    memcpy(dst, &tl, sizeof tl);
    fc_tail tail;
    tail.fc_tid = cpu_to_le32(sbi->s_journal->j_running_transaction->t_tid);
    memcpy(dst + sizeof tl, &tail.fc_tid, sizeof tail.fc_tid);
    u8 *block = reinterpret_cast<u8 *>(sbi->s_fc_bh->b_data);
    // Continues over the last block from its start through fc_tid, since the earlier blocks were
    // added as they filled up. The scan has to stop at the same byte, leaving out fc_crc and the
    // fill behind it.
    crc = crc32c(crc, block, size_t(dst + sizeof tl + sizeof tail.fc_tid - block));
    tail.fc_crc = cpu_to_le32(crc);
    memcpy(dst + sizeof tl + sizeof tail.fc_tid, &tail.fc_crc, sizeof tail.fc_crc);
    u8 *end = dst + sizeof tl + sizeof tail;
    memset(end, 0, size_t(block + bsize - end));
    ext4_fc_submit_bh(sb, true);
    return true;
}

// The inode's tracked logical range as add_range and del_range records.
int ext4_fc_write_inode_data(inode *inode, u32 *crc)
{
    ext4_inode_info *ei = EXT4_I(inode);
    spin_lock(&ei->i_fc_lock);
    if (ei->i_fc_lblk_len == 0) {
        spin_unlock(&ei->i_fc_lock);
        return 0;
    }
    u32 start = ei->i_fc_lblk_start;
    u32 end = start + ei->i_fc_lblk_len - 1;
    // The range is taken over by this commit. Emptying it under the lock lets a later change start
    // a new range instead of widening one that is already logged.
    ei->i_fc_lblk_len = 0;
    spin_unlock(&ei->i_fc_lock);
    // The size the inode record will carry (the slot cannot change while the inode commits).
    ext4_iloc iloc;
    if (__ext4_get_inode_loc_noinmem(inode, &iloc))
        return -ECANCELED;
    ext4_inode *raw = ext4_raw_inode(&iloc);
    u64 size = u64(le32_to_cpu(raw->i_size_lo)) | u64(le32_to_cpu(raw->i_size_high)) << 32;
    brelse(iloc.bh);
    // Rounded up, so a partly filled last block still counts: 5000 bytes in 4096-byte blocks are 2
    // blocks.
    u64 size_blocks = (size + inode->i_sb->s_blocksize - 1) >> inode->i_blkbits;
    u32 cur = start;
    while (cur <= end) {
        ext4_map_record map = {};
        map.m_lblk = cur;
        map.m_len = end - cur + 1;
        // Called without a handle, so this is a lookup and allocates nothing. A negative result is
        // an error, 0 is a hole and a positive one a mapped run; m_len then tells how far that
        // answer holds.
        int ret = ext4_map_blocks(nullptr, inode, &map, int(EXT4_GET_BLOCKS_IO_SUBMIT | EXT4_EX_NOCACHE));
        if (ret < 0)
            return -ECANCELED;
        // Steps over one block when no length came back, as the loop would otherwise not advance.
        if (map.m_len == 0) {
            cur++;
            continue;
        }
        if (ret == 0) {
            fc_del_range lrange;
            lrange.fc_ino = cpu_to_le32(u32(inode->i_ino));
            lrange.fc_lblk = cpu_to_le32(map.m_lblk);
            lrange.fc_len = cpu_to_le32(map.m_len);
            if (!ext4_fc_add_tlv(inode->i_sb, EXT4_FC_TAG_DEL_RANGE, sizeof lrange, &lrange, crc))
                return -ENOSPC;
        } else {
            // Blocks mapped past the recorded size belong to a write whose size change is
            // still on its way: a log of both would be read two ways (a replay drops the blocks
            // past the size, the repair tool raises the size), so this commit is a full one.
            if (u64(map.m_lblk) + map.m_len > size_blocks)
                return -ECANCELED;
            bool unwritten = map.m_flags & EXT4_MAP_UNWRITTEN;
            // One extent can describe fewer blocks than a mapped run may have, and the limit for
            // unwritten ones is a block lower. A written run of 40000 blocks yields a record of
            // 32768, and the next round begins behind it with the remaining 7232.
            unsigned max = unwritten ? EXT_UNWRITTEN_MAX_LEN : EXT_INIT_MAX_LEN;
            map.m_len = min(max, map.m_len);
            ext4_extent ex;
            ex.ee_block = cpu_to_le32(map.m_lblk);
            ex.ee_len = cpu_to_le16(u16(map.m_len));
            ext4_ext_store_pblock(&ex, map.m_pblk);
            if (unwritten)
                ext4_ext_mark_unwritten(&ex);
            fc_add_range fc_ext;
            fc_ext.fc_ino = cpu_to_le32(u32(inode->i_ino));
            memcpy(fc_ext.fc_ex, &ex, sizeof ex);
            if (!ext4_fc_add_tlv(inode->i_sb, EXT4_FC_TAG_ADD_RANGE, sizeof fc_ext, &fc_ext, crc))
                return -ENOSPC;
        }
        cur = map.m_lblk + map.m_len;
    }
    return 0;
}

// The inode's slot image as an inode record.
int ext4_fc_write_inode(inode *inode, u32 *crc)
{
    ext4_iloc iloc;
    int ret = __ext4_get_inode_loc_noinmem(inode, &iloc);
    if (ret)
        return ret;
    unsigned inode_len = ext4_fc_inode_image_len(inode);
    fc_inode fc_inode;
    fc_inode.fc_ino = cpu_to_le32(u32(inode->i_ino));
    fc_tl tl;
    tl.fc_tag = cpu_to_le16(EXT4_FC_TAG_INODE);
    tl.fc_len = cpu_to_le16(u16(inode_len + sizeof fc_inode));
    ret = -ECANCELED;
    u8 *dst = ext4_fc_reserve_space(inode->i_sb, unsigned(sizeof tl + sizeof fc_inode) + inode_len, crc);
    if (dst) {
        memcpy(dst, &tl, sizeof tl);
        memcpy(dst + sizeof tl, &fc_inode, sizeof fc_inode);
        memcpy(dst + sizeof tl + sizeof fc_inode, ext4_raw_inode(&iloc), inode_len);
        ret = 0;
    }
    brelse(iloc.bh);
    return ret;
}

// Waits for the ordered data of every queued inode to reach the disk.
int ext4_fc_flush_data(jbd2_journal *journal)
{
    super_block *sb = static_cast<super_block *>(journal->j_private);
    ext4_sb_info *sbi = EXT4_SB(sb);
    int ret = 0;
    unsigned saved = ext4_fc_lock(sb);
    list_head *pos;
    // The bit keeps the marked inodes on the queue: ext4_fc_del waits for it before unlinking.
    // That allows the loops below to walk the queue and wait for I/O without the lock.
    for (pos = (&sbi->s_fc_q[FC_Q_MAIN])->next; pos != &sbi->s_fc_q[FC_Q_MAIN]; pos = pos->next) {
        ext4_inode_info *ei = list_entry(pos, &ext4_inode_info::i_fc_list);
        set_bit(EXT4_STATE_FC_FLUSHING_DATA, &ei->i_state_flags);
    }
    ext4_fc_unlock(sb, saved);
    // All writes are started before the first is waited for, so the device can work on them
    // together. Inodes without a jinode have no ordered data to write.
    for (pos = (&sbi->s_fc_q[FC_Q_MAIN])->next; pos != &sbi->s_fc_q[FC_Q_MAIN]; pos = pos->next) {
        ext4_inode_info *ei = list_entry(pos, &ext4_inode_info::i_fc_list);
        if (ei->jinode) {
            ret = jbd2_submit_inode_data(journal, ei->jinode);
            if (ret)
                break;
        }
    }
    if (!ret) {
        for (pos = (&sbi->s_fc_q[FC_Q_MAIN])->next; pos != &sbi->s_fc_q[FC_Q_MAIN]; pos = pos->next) {
            ext4_inode_info *ei = list_entry(pos, &ext4_inode_info::i_fc_list);
            if (ei->jinode) {
                ret = jbd2_wait_inode_data(journal, ei->jinode);
                if (ret)
                    break;
            }
        }
    }
    // Done after a failure as well, as a bit left set would leave ext4_fc_del sleeping for good.
    saved = ext4_fc_lock(sb);
    for (pos = (&sbi->s_fc_q[FC_Q_MAIN])->next; pos != &sbi->s_fc_q[FC_Q_MAIN]; pos = pos->next) {
        ext4_inode_info *ei = list_entry(pos, &ext4_inode_info::i_fc_list);
        clear_bit(EXT4_STATE_FC_FLUSHING_DATA, &ei->i_state_flags);
        ext4_fc_wake_bit(&ei->vfs_inode, EXT4_STATE_FC_FLUSHING_DATA);
    }
    ext4_fc_unlock(sb, saved);
    return ret;
}

// Writes one complete commit, from the queued data to the tail. The order is data flush, marking
// of inodes, head (for the first commit in the area), name records, inode records, tail. Any error
// returns a negative value without a tail, and ext4_fc_commit then commits in full. The committing
// bits set here are left for ext4_fc_cleanup to clear.
int ext4_fc_perform_commit(jbd2_journal *journal)
{
    super_block *sb = static_cast<super_block *>(journal->j_private);
    ext4_sb_info *sbi = EXT4_SB(sb);
    u32 crc = 0;
    // The log belongs to the running transaction: without one there is nothing to log into.
    if (!journal->j_running_transaction)
        return -EINVAL;
    int ret = ext4_fc_flush_data(journal);
    if (ret)
        return ret;
    // No handle may change the queued inodes while they are written.
    jbd2_journal_lock_updates(journal);
    unsigned saved = ext4_fc_lock(sb);
    list_head *pos;
    for (pos = (&sbi->s_fc_q[FC_Q_MAIN])->next; pos != &sbi->s_fc_q[FC_Q_MAIN]; pos = pos->next) {
        ext4_inode_info *ei = list_entry(pos, &ext4_inode_info::i_fc_list);
        // From here on ext4_fc_track_inode makes tasks wait that want to change one of these
        // inodes. Updates therefore need to be locked out only while the bits are set, and not for
        // the duration of the log writes.
        set_bit(EXT4_STATE_FC_COMMITTING, &ei->i_state_flags);
    }
    ext4_fc_unlock(sb, saved);
    jbd2_journal_unlock_updates(journal);
    // The flush sent with the tail reaches the journal's device only. With the journal on a
    // separate device, the file data needs a flush of its own before the log refers to it.
    if (journal->j_fs_dev != journal->j_dev)
        blkdev_issue_flush(journal->j_fs_dev);

    blk_plug plug;
    blk_start_plug(&plug);
    // Held until the tail is submitted, so the queues and s_fc_bytes stay unchanged for the whole
    // write. The running transaction is checked again after that, as it was not held in place in
    // between.
    saved = ext4_fc_lock(sb);
    if (!journal->j_running_transaction) {
        ret = -EINVAL;
        goto out;
    }
    if (sbi->s_fc_bytes == 0) {
        // Makes ext4_fc_submit_bh hold back the head of the area's first block. Later commits of
        // the same transaction find s_fc_bytes above 0, add no head and follow the one already on
        // the disk.
        sbi->s_fc_head_hidden = true;
        fc_head head;
        head.fc_features = cpu_to_le32(0);
        head.fc_tid = cpu_to_le32(journal->j_running_transaction->t_tid);
        if (!ext4_fc_add_tlv(sb, EXT4_FC_TAG_HEAD, sizeof head, &head, &crc)) {
            ret = -ENOSPC;
            goto out;
        }
    }
    // Name records come out in the order of the changes, and deletion records keep their place
    // among them.
    for (pos = (&sbi->s_fc_dentry_q[FC_Q_MAIN])->next; pos != &sbi->s_fc_dentry_q[FC_Q_MAIN]; pos = pos->next) {
        auto *fc_dentry = list_entry(pos, &ext4_fc_dentry_update::fcd_list);
        if (fc_dentry->fcd_op == EXT4_FC_TAG_INODE) {
            if (!ext4_fc_add_deleted_inode(sb, &crc, fc_dentry)) {
                ret = -ENOSPC;
                goto out;
            }
            continue;
        }
        if (fc_dentry->fcd_op != EXT4_FC_TAG_CREAT) {
            if (!ext4_fc_add_dentry_tlv(sb, &crc, fc_dentry)) {
                ret = -ENOSPC;
                goto out;
            }
            continue;
        }
        // A create record carries the new inode first, so that replay can link it.
        if (list_empty(&fc_dentry->fcd_dilist))
            continue;
        ext4_inode_info *ei = list_entry(fc_dentry->fcd_dilist.next, &ext4_inode_info::i_fc_dilist);
        // The inode comes before its ranges here, because a replay looks up the owner of a range
        // by number and the new inode exists only after its record was applied.
        ret = ext4_fc_write_inode(&ei->vfs_inode, &crc);
        if (!ret)
            ret = ext4_fc_write_inode_data(&ei->vfs_inode, &crc);
        if (ret)
            goto out;
        if (!ext4_fc_add_dentry_tlv(sb, &crc, fc_dentry)) {
            ret = -ENOSPC;
            goto out;
        }
    }
    for (pos = (&sbi->s_fc_q[FC_Q_MAIN])->next; pos != &sbi->s_fc_q[FC_Q_MAIN]; pos = pos->next) {
        ext4_inode_info *ei = list_entry(pos, &ext4_inode_info::i_fc_list);
        // Skips inodes that joined the queue after the bits were set: their changes are not held
        // back, so their slot may be in motion.
        if (!test_bit(EXT4_STATE_FC_COMMITTING, &ei->i_state_flags))
            continue;
        // The ranges precede the inode record for an inode that exists already. Its replay counts
        // the inode's blocks anew, and so sees the map with the ranges applied.
        ret = ext4_fc_write_inode_data(&ei->vfs_inode, &crc);
        if (!ret)
            ret = ext4_fc_write_inode(&ei->vfs_inode, &crc);
        if (ret)
            goto out;
    }
    if (!ext4_fc_write_tail(sb, crc))
        ret = -ENOSPC;
out:
    ext4_fc_unlock(sb, saved);
    blk_finish_plug(&plug);
    return ret;
}

// Puts the head record back into the area's first block and writes it: the first fast commit
// of the transaction is whole on the disk from then on.  The block differs from what was
// written before only in its first bytes, so a write cut short can only leave it as it was.
int ext4_fc_write_head(super_block *sb, buffer_head *bh)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    sbi->s_fc_head_hidden = false;
    if (!bh)
        return -EIO;
    // Keeps a write of the block from being under way while its bytes change.
    lock_buffer(bh);
    memcpy(bh->b_data, sbi->s_fc_head, sizeof sbi->s_fc_head);
    set_buffer_dirty(bh);
    unlock_buffer(bh);
    // Waits for the write, so the commit is reported complete only when the head is on the disk.
    // With barriers on, the preflush puts the tail ahead of the head.
    return __sync_dirty_buffer(bh, REQ_SYNC | REQ_META | (test_opt(sb, EXT4_MOUNT_BARRIER) ? REQ_FUA | REQ_PREFLUSH : 0));
}

// Sorts a commit attempt by its status: 0 is a success, -EIO counts as both failed and ineligible,
// -ECANCELED as ineligible, and other codes such as -EALREADY as skipped.
void ext4_fc_update_stats(super_block *sb, int status, u64 commit_time, int nblks, tid_t)
{
    ext4_sb_info::ext4_fc_stats *stats = &EXT4_SB(sb)->s_fc_stats;
    if (status == 0) {
        stats->fc_num_commits++;
        stats->fc_numblks += unsigned(nblks);
        // Running average in which the newest time has a weight of one quarter: with an average of
        // 800 and a commit of 1200 the result is (1200 + 2400) / 4 = 900. An average of 0 stands
        // for no earlier commit and is replaced outright.
        if (stats->s_fc_avg_commit_time)
            stats->s_fc_avg_commit_time = (commit_time + stats->s_fc_avg_commit_time * 3) / 4;
        else
            stats->s_fc_avg_commit_time = commit_time;
    } else if (status == -EIO) {
        stats->fc_failed_commits++;
        stats->fc_ineligible_commits++;
    } else if (status == -ECANCELED) {
        stats->fc_ineligible_commits++;
    } else {
        stats->fc_skipped_commits++;
    }
}

} // namespace

// Makes transaction commit_tid durable, by a fast commit if possible and a full one otherwise.
// Setup errors go to jbd2_complete_transaction; once jbd2_fc_begin_commit has succeeded, every
// path must instead end in jbd2_fc_end_commit or its fallback form.
int ext4_fc_commit(jbd2_journal *journal, tid_t commit_tid)
{
    super_block *sb = static_cast<super_block *>(journal->j_private);
    ext4_sb_info *sbi = EXT4_SB(sb);
    if (!test_opt2(sb, EXT4_MOUNT2_JOURNAL_FAST_COMMIT))
        return jbd2_complete_transaction(journal, commit_tid);
    u64 start_time = ktime_get_ns();
    int old_ioprio = get_current_ioprio();
    // Read before the attempt, so that a fast commit by another task finishing in the meantime can
    // be told by the higher count.
    int subtid = atomic_read(&sbi->s_fc_subtid);
    int status, ret, nblks = 0, fc_bufs_before;
restart_fc:
    ret = jbd2_fc_begin_commit(journal, commit_tid);
    if (ret == -EALREADY) {
        read_lock(&journal->j_state_lock);
        // Tries again only if nothing has covered the caller's changes. With subtid read as 5, a
        // count of 6 means that another fast commit finished, and a j_commit_sequence that has
        // reached commit_tid means a full commit did; both let the call return 0.
        bool retry = atomic_read(&sbi->s_fc_subtid) <= subtid && tid_gt(commit_tid, journal->j_commit_sequence);
        read_unlock(&journal->j_state_lock);
        if (retry)
            goto restart_fc;
        ext4_fc_update_stats(sb, -EALREADY, 0, 0, commit_tid);
        return 0;
    }
    // A journal without a full commit since it was loaded (or flushed) has nothing for a fast
    // commit to follow, and its superblock on the disk does not show the area yet: the
    // transaction commits in full, which is neither a failure nor an ineligible change (that
    // one would have no reason to count).
    if (ret == -EINVAL)
        return jbd2_complete_transaction(journal, commit_tid);
    if (ret) {
        ext4_fc_update_stats(sb, -EIO, 0, 0, commit_tid);
        return jbd2_complete_transaction(journal, commit_tid);
    }
    // Tested after the commit has begun, and so also catches a mark set since the changes were
    // tracked. The fallback turns the commit into a full one.
    if (test_bit(1, &sbi->s_mount_flags)) {
        status = -ECANCELED;
        goto fallback;
    }
    {
        // The log is written at the journal thread's priority.
        int jprio = journal->j_task ? get_task_ioprio(journal->j_task) : 0;
        // A journal thread without a priority of its own is treated as best effort at level 3. The
        // caller's priority is put back on both ways out.
        if (!jprio)
            jprio = ioprio_value_of(IOPRIO_CLASS_BE_V, 3);
        set_task_ioprio(current, jprio);
    }
    // s_fc_bytes runs on across the fast commits of a transaction, so the blocks of this one are a
    // difference. With 4096-byte blocks, 8192 before and 16384 after give 4 - 2 = 2 blocks to wait
    // for.
    fc_bufs_before = int((sbi->s_fc_bytes + unsigned(journal->j_blocksize) - 1) / unsigned(journal->j_blocksize));
    ret = ext4_fc_perform_commit(journal);
    if (ret < 0) {
        status = -EIO;
        goto fallback;
    }
    nblks = int((sbi->s_fc_bytes + unsigned(journal->j_blocksize) - 1) / unsigned(journal->j_blocksize)) -
            fc_bufs_before;
    {
        // Waiting drops the journal's references to the blocks: the first one is kept here.
        buffer_head *head_bh = sbi->s_fc_head_hidden ? journal->j_fc_wbuf[0] : nullptr;
        if (head_bh)
            get_bh(head_bh);
        ret = jbd2_fc_wait_bufs(journal, nblks);
        // The head goes out only after the waits succeeded, that is, with the tail known to be
        // written. On an error it stays hidden and the area still reads as empty.
        if (!ret && sbi->s_fc_head_hidden)
            ret = ext4_fc_write_head(sb, head_bh);
        if (head_bh)
            brelse(head_bh);
    }
    if (ret < 0) {
        status = -EIO;
        goto fallback;
    }
    // Raised before the commit is ended, so that tasks waiting for that end find the new count and
    // do not commit again.
    atomic_inc(&sbi->s_fc_subtid);
    ret = jbd2_fc_end_commit(journal);
    set_task_ioprio(current, old_ioprio);
    ext4_fc_update_stats(sb, 0, ktime_get_ns() - start_time, nblks, commit_tid);
    return ret;
fallback:
    // Reset here since ext4_fc_write_head may not have run; a flag left set would blank the start
    // of a block in a later commit.
    sbi->s_fc_head_hidden = false;
    set_task_ioprio(current, old_ioprio);
    ret = jbd2_fc_end_commit_fallback(journal);
    ext4_fc_update_stats(sb, status, 0, 0, commit_tid);
    return ret;
}

namespace {

// Journal callback after every full or fast commit of transaction tid.
void ext4_fc_cleanup(jbd2_journal *journal, int full, tid_t tid)
{
    super_block *sb = static_cast<super_block *>(journal->j_private);
    ext4_sb_info *sbi = EXT4_SB(sb);
    // A fast commit that failed may leave a block here that was never submitted. The journal's
    // references are released next, so the pointer must not survive.
    if (full && sbi->s_fc_bh)
        sbi->s_fc_bh = nullptr;
    jbd2_fc_release_bufs(journal);
    unsigned saved = ext4_fc_lock(sb);
    while (!list_empty(&sbi->s_fc_q[FC_Q_MAIN])) {
        ext4_inode_info *ei = list_first_entry(&sbi->s_fc_q[FC_Q_MAIN], &ext4_inode_info::i_fc_list);
        list_del_init(&ei->i_fc_list);
        clear_bit(EXT4_STATE_FC_COMMITTING, &ei->i_state_flags);
        // Decides by the inode's last tracked transaction. At the commit of 8, an inode last
        // changed in 8 loses its range, while one changed in 9 has to keep it: on a full commit it
        // goes to staging and returns to the main queue below.
        if (tid_geq(tid, ei->i_sync_tid)) {
            ei->i_fc_lblk_start = 0;
            ei->i_fc_lblk_len = 0;
        } else if (full) {
            // Changed again by a newer transaction: it stays tracked.
            list_add_tail(&ei->i_fc_list, &sbi->s_fc_q[FC_Q_STAGING]);
        }
        ext4_fc_wake_bit(&ei->vfs_inode, EXT4_STATE_FC_COMMITTING);
    }
    list_head to_free;
    INIT_LIST_HEAD(&to_free);
    while (!list_empty(&sbi->s_fc_dentry_q[FC_Q_MAIN])) {
        auto *fc_dentry = list_first_entry(&sbi->s_fc_dentry_q[FC_Q_MAIN], &ext4_fc_dentry_update::fcd_list);
        list_del_init(&fc_dentry->fcd_dilist);
        list_move_tail(&fc_dentry->fcd_list, &to_free);
    }
    // The main queues are empty by now, so what was tracked during the commit becomes the content
    // of the next one, in its old order.
    list_splice_tail_init(&sbi->s_fc_dentry_q[FC_Q_STAGING], &sbi->s_fc_dentry_q[FC_Q_MAIN]);
    list_splice_tail_init(&sbi->s_fc_q[FC_Q_STAGING], &sbi->s_fc_q[FC_Q_MAIN]);
    // Lifts the mark once the newest ineligible transaction is committed. With the mark at 8, the
    // commit of 7 leaves it in place.
    if (tid_geq(tid, sbi->s_fc_ineligible_tid)) {
        sbi->s_fc_ineligible_tid = 0;
        clear_bit(1, &sbi->s_mount_flags);
    }
    // A full commit makes the logged changes obsolete, so the area is filled from its start again.
    // After a fast commit the offset stays, and the next one is appended.
    if (full)
        sbi->s_fc_bytes = 0;
    ext4_fc_unlock(sb, saved);
    while (!list_empty(&to_free)) {
        auto *fc_dentry = list_first_entry(&to_free, &ext4_fc_dentry_update::fcd_list);
        list_del(&fc_dentry->fcd_list);
        ext4_fc_free_dentry(fc_dentry);
    }
}

int ext4_fc_replay(jbd2_journal *journal, buffer_head *bh, int pass, int off, tid_t expected_tid);

} // namespace

void ext4_fc_init(super_block *sb, jbd2_journal *journal)
{
    // Set even when the mount does not use fast commits, as the journal may still hold a log from
    // an earlier mount that did.
    journal->j_fc_replay_callback = ext4_fc_replay;
    if (!test_opt2(sb, EXT4_MOUNT2_JOURNAL_FAST_COMMIT))
        return;
    journal->j_fc_cleanup_callback = ext4_fc_cleanup;
}

int ext4_fc_info_show(seq_file *seq, void *v)
{
    super_block *sb = static_cast<super_block *>(seq->private_);
    ext4_sb_info::ext4_fc_stats *stats = &EXT4_SB(sb)->s_fc_stats;
    // The whole report is one record, printed at the start token; other positions print nothing.
    if (v != SEQ_START_TOKEN)
        return 0;
    seq_printf(seq, "fc stats:\n%ld commits\n%ld ineligible\n%ld numblks\n%lluus avg_commit_time\n",
               long(stats->fc_num_commits), long(stats->fc_ineligible_commits), long(stats->fc_numblks),
               (unsigned long long)(stats->s_fc_avg_commit_time / 1000));
    seq_puts(seq, "Ineligible reasons:\n");
    for (int i = 0; i < EXT4_FC_REASON_MAX; i++)
        seq_printf(seq, "\"%s\":\t%d\n", fc_ineligible_reasons[i], int(stats->fc_ineligible_reason_count[i]));
    return 0;
}

// Returns -ENOMEM when the cache cannot be created; name tracking needs it, as it allocates from
// the cache without a test for null.
int ext4_fc_init_dentry_cache()
{
    ext4_fc_dentry_cachep =
        kmem_cache_create("ext4_fc_dentry_update", sizeof(ext4_fc_dentry_update), 0, SLABF_RECLAIM_ACCOUNT, nullptr);
    return ext4_fc_dentry_cachep ? 0 : -ENOMEM;
}

void ext4_fc_destroy_dentry_cache()
{
    kmem_cache_destroy(ext4_fc_dentry_cachep);
    ext4_fc_dentry_cachep = nullptr;
}

// ---- Replay --------------------------------------------------------------------------------------

namespace {

ext4_sb_info::ext4_fc_replay_state *replay_state(super_block *sb) { return &EXT4_SB(sb)->s_fc_replay_state; }

// The record's value length fits its tag.
bool ext4_fc_value_len_isvalid(ext4_sb_info *sbi, int tag, unsigned len)
{
    switch (tag) {
    case EXT4_FC_TAG_ADD_RANGE:
        return len == sizeof(fc_add_range);
    case EXT4_FC_TAG_DEL_RANGE:
        return len == sizeof(fc_del_range);
    case EXT4_FC_TAG_CREAT:
    case EXT4_FC_TAG_LINK:
    case EXT4_FC_TAG_UNLINK:
        // 8 bytes of inode numbers and a name of 1 to 255 bytes, so 9 to 263 in total.
        return len >= sizeof(fc_dentry_info) + 1 && len <= sizeof(fc_dentry_info) + EXT4_NAME_LEN;
    case EXT4_FC_TAG_INODE:
        // At least the 128-byte base inode, which ext4_fc_replay_inode copies unconditionally, and
        // at most one slot, which it must not write beyond. With 256-byte slots that is 132 to 260
        // bytes.
        return len >= sizeof(fc_inode) + EXT4_GOOD_OLD_INODE_SIZE &&
               len <= sizeof(fc_inode) + unsigned(sbi->s_inode_size);
    case EXT4_FC_TAG_PAD:
        return true;
    case EXT4_FC_TAG_TAIL:
        return len >= sizeof(fc_tail);
    case EXT4_FC_TAG_HEAD:
        return len == sizeof(fc_head);
    default:
        return false;
    }
}

// Scan pass: validates the records and counts those up to the last tail whose CRC holds.
int ext4_fc_replay_scan(jbd2_journal *journal, buffer_head *bh, int off, tid_t expected_tid)
{
    super_block *sb = static_cast<super_block *>(journal->j_private);
    ext4_sb_info *sbi = EXT4_SB(sb);
    auto *state = replay_state(sb);
    const u8 *start = reinterpret_cast<const u8 *>(bh->b_data);
    const u8 *end = start + journal->j_blocksize;
    if (state->fc_replay_expected_off == 0) {
        state->fc_cur_tag = 0;
        state->fc_replay_num_tags = 0;
        state->fc_crc = 0;
        kfree(state->fc_regions);
        state->fc_regions = nullptr;
        state->fc_regions_valid = state->fc_regions_used = state->fc_regions_size = 0;
        // Check if we can stop early.
        fc_tl tl;
        memcpy(&tl, start, sizeof tl);
        // An area without a head holds no complete commit; the scan stops with 0 records to apply.
        if (le16_to_cpu(tl.fc_tag) != EXT4_FC_TAG_HEAD)
            return 0;
    }
    // Blocks must arrive in sequence from 0, as the CRC runs on from one block to the next.
    if (off != state->fc_replay_expected_off)
        return -EUCLEAN;
    state->fc_replay_expected_off++;
    for (const u8 *cur = start; end - cur >= 4;) {
        fc_tl tl;
        memcpy(&tl, cur, sizeof tl);
        unsigned len = le16_to_cpu(tl.fc_len);
        int tag = le16_to_cpu(tl.fc_tag);
        const u8 *val = cur + sizeof tl;
        // Damage behind a confirmed tail merely ends the log there, and the confirmed commits
        // still apply. Without a confirmed tail it is an error. The same rule is used for a bad
        // tail.
        if (len > unsigned(end - val) || !ext4_fc_value_len_isvalid(sbi, tag, len))
            return state->fc_replay_num_tags ? 0 : -ECANCELED;
        if (tag == EXT4_FC_TAG_ADD_RANGE) {
            fc_add_range ext;
            memcpy(&ext, val, sizeof ext);
            ext4_extent ex;
            memcpy(&ex, ext.fc_ex, sizeof ex);
            // Remembers which blocks the log gives to files, so that ext4_fc_replay_check_excluded
            // can protect them while earlier records are replayed. They take effect when a tail
            // confirms them.
            int ret = ext4_fc_record_regions(sb, int(le32_to_cpu(ext.fc_ino)), le32_to_cpu(ex.ee_block),
                                             ext4_ext_pblock(&ex), int(ext4_ext_get_actual_len(&ex)), 0);
            if (ret < 0)
                return ret;
        }
        switch (tag) {
        case EXT4_FC_TAG_ADD_RANGE:
        case EXT4_FC_TAG_DEL_RANGE:
        case EXT4_FC_TAG_LINK:
        case EXT4_FC_TAG_UNLINK:
        case EXT4_FC_TAG_CREAT:
        case EXT4_FC_TAG_INODE:
        case EXT4_FC_TAG_PAD:
            state->fc_cur_tag++;
            // Adds header and value record by record. As records and pads fill a block without
            // gaps, this gives the same sum as the writer's, which takes a finished block at once.
            state->fc_crc = crc32c(state->fc_crc, cur, sizeof tl + len);
            break;
        case EXT4_FC_TAG_TAIL: {
            state->fc_cur_tag++;
            fc_tail tail;
            memcpy(&tail, val, sizeof tail);
            state->fc_crc = crc32c(state->fc_crc, cur, sizeof tl + sizeof tail.fc_tid);
            if (le32_to_cpu(tail.fc_tid) == expected_tid && le32_to_cpu(tail.fc_crc) == state->fc_crc) {
                // Moves the confirmed count forward. A first commit of head, inode and tail makes
                // it 3, and a second with a range and a tail makes it 5; if that second tail does
                // not match, 3 remains and only the first commit is applied.
                state->fc_replay_num_tags = state->fc_cur_tag;
                state->fc_regions_valid = state->fc_regions_used;
            } else {
                return state->fc_replay_num_tags ? 0 : -EBADMSG;
            }
            // The writer starts the CRC of each commit at 0, so it restarts behind each tail.
            state->fc_crc = 0;
            break;
        }
        case EXT4_FC_TAG_HEAD: {
            fc_head head;
            memcpy(&head, val, sizeof head);
            if (le32_to_cpu(head.fc_features) != 0)
                return -EOPNOTSUPP;
            // A log of another transaction is a leftover and does not follow the journal's last
            // commit, so it is not applied.
            if (le32_to_cpu(head.fc_tid) != expected_tid)
                return 0;
            state->fc_cur_tag++;
            state->fc_crc = crc32c(state->fc_crc, cur, sizeof tl + len);
            break;
        }
        default:
            return state->fc_replay_num_tags ? 0 : -ECANCELED;
        }
        cur = val + len;
    }
    return 1;
}

// Collects the inodes whose maps the replay changes, for ext4_fc_set_bitmaps_and_counters at the
// end. A number already present is not added twice.
int ext4_fc_record_modified_inode(super_block *sb, int ino)
{
    auto *state = replay_state(sb);
    for (int i = 0; i < state->fc_modified_inodes_used; i++)
        if (state->fc_modified_inodes[i] == ino)
            return 0;
    if (state->fc_modified_inodes_used == state->fc_modified_inodes_size) {
        int *grown = static_cast<int *>(
            krealloc(state->fc_modified_inodes, sizeof(int) * size_t(state->fc_modified_inodes_size + 4), GFP_KERNEL));
        // On failure the old array is still valid and owned by the state, which is why the result
        // goes through a separate pointer first.
        if (!grown)
            return -ENOMEM;
        state->fc_modified_inodes = grown;
        state->fc_modified_inodes_size += 4;
    }
    state->fc_modified_inodes[state->fc_modified_inodes_used++] = ino;
    return 0;
}

// Folds lookup errors into null, which most replay steps take as nothing to do. A non-null result
// holds a reference that the caller returns with iput.
inode *fc_iget(super_block *sb, unsigned long ino)
{
    inode *inode = ext4_iget(sb, ino, EXT4_IGET_NORMAL);
    return IS_ERR(inode) ? nullptr : inode;
}

// Name records: parent, inode, name.
struct dentry_info_args {
    int parent_ino, ino, dname_len;
    // Points into the journal block and is not zero-terminated; valid only while that block is
    // held.
    const u8 *dname;
};

void tl_to_darg(dentry_info_args *darg, const fc_tl *tl, const u8 *val)
{
    fc_dentry_info fcd;
    memcpy(&fcd, val, sizeof fcd);
    darg->parent_ino = int(le32_to_cpu(fcd.fc_parent_ino));
    darg->ino = int(le32_to_cpu(fcd.fc_ino));
    darg->dname = val + sizeof fcd;
    // The name is what remains of the value behind the two numbers: fc_len 13 leaves 5 bytes.
    // Relies on the scan having refused values shorter than 9.
    darg->dname_len = int(le16_to_cpu(tl->fc_len) - sizeof fcd);
}

// A missing inode or directory leaves nothing to unlink and counts as success. Replay steps
// tolerate work already done, so a replay that was interrupted can be run again from the start.
int ext4_fc_replay_unlink(super_block *sb, const fc_tl *tl, const u8 *val)
{
    dentry_info_args darg;
    tl_to_darg(&darg, tl, val);
    inode *inode = fc_iget(sb, unsigned(darg.ino));
    if (!inode)
        return 0;
    struct inode *dir = fc_iget(sb, unsigned(darg.parent_ino));
    if (!dir) {
        iput(inode);
        return 0;
    }
    hashed_name name = {};
    name.name = darg.dname;
    name.len = u32(darg.dname_len);
    int ret = __ext4_unlink(dir, &name, inode);
    // A name already gone is what the record asks for.
    if (ret == -ENOENT)
        ret = 0;
    iput(inode);
    iput(dir);
    return ret;
}

int ext4_fc_replay_link_internal(super_block *sb, dentry_info_args *darg, inode *inode)
{
    struct inode *dir = fc_iget(sb, unsigned(darg->parent_ino));
    if (!dir)
        return 0;
    hashed_name name = {};
    name.name = darg->dname;
    name.len = u32(darg->dname_len);
    int ret = ext4_fc_replay_add_name(dir, &name, inode);
    // The name is already in the directory, as after an earlier replay that was cut short, so the
    // record is fulfilled.
    if (ret == -EEXIST)
        ret = 0;
    iput(dir);
    return ret;
}

int ext4_fc_replay_link(super_block *sb, const fc_tl *tl, const u8 *val)
{
    dentry_info_args darg;
    tl_to_darg(&darg, tl, val);
    inode *inode = fc_iget(sb, unsigned(darg.ino));
    if (!inode)
        return 0;
    int ret = ext4_fc_replay_link_internal(sb, &darg, inode);
    iput(inode);
    return ret;
}

// A directory made by the replay counts among its group's directories.
void fc_count_new_dir(super_block *sb, unsigned ino)
{
    // Inode numbers start at 1: with 8192 inodes per group, inode 8192 is the last of group 0 and
    // 8193 the first of group 1.
    u32 group = (ino - 1) / EXT4_INODES_PER_GROUP(sb);
    buffer_head *bh = nullptr;
    ext4_group_desc *gdp = ext4_get_group_desc(sb, group, &bh);
    if (!gdp || !bh)
        return;
    ext4_lock_group(sb, group);
    ext4_used_dirs_set(sb, gdp, ext4_used_dirs_count(sb, gdp) + 1);
    // The checksum covers the count just changed, so it follows the change and is made under the
    // same group lock.
    ext4_group_desc_csum_set(sb, group, gdp);
    ext4_unlock_group(sb, group);
    mark_buffer_dirty(bh);
    sync_dirty_buffer(bh);
}

// Gives a new inode its first name. The writer puts the inode record ahead of this one, so the
// slot is already filled; an inode that still cannot be read stops the replay with -EINVAL.
int ext4_fc_replay_create(super_block *sb, const fc_tl *tl, const u8 *val)
{
    dentry_info_args darg;
    tl_to_darg(&darg, tl, val);
    int ret = ext4_mark_inode_used(sb, darg.ino);
    if (ret)
        return ret;
    inode *inode = fc_iget(sb, unsigned(darg.ino));
    if (!inode)
        return -EINVAL;
    bool is_dir = S_ISDIR(inode->i_mode);
    if (is_dir) {
        struct inode *dir = fc_iget(sb, unsigned(darg.parent_ino));
        if (!dir) {
            iput(inode);
            return 0;
        }
        // A new directory needs its first block before it can be used. This comes before its name
        // is added to the parent, so a failure leaves no name that leads to an unprepared
        // directory.
        ret = ext4_fc_replay_init_dir(dir, inode);
        iput(dir);
        if (ret) {
            iput(inode);
            return 0;
        }
        // The directory's own block: its block count, and the group's count of directories.
        ext4_ext_replay_set_iblocks(inode);
        fc_count_new_dir(sb, unsigned(darg.ino));
        // "." counts one link; its name in the parent is the second.
        set_nlink(inode, 1);
    }
    ret = ext4_fc_replay_link_internal(sb, &darg, inode);
    if (!ret) {
        // The slot image brought a link count of its own, so the count is set to this one name
        // instead of being added to. Further names come with link records.
        if (!is_dir)
            set_nlink(inode, 1);
        ext4_mark_inode_dirty(nullptr, inode);
        if (is_dir) {
            // The subdirectory's ".." is a link of the parent.
            struct inode *dir = fc_iget(sb, unsigned(darg.parent_ino));
            if (dir) {
                inc_nlink(dir);
                ext4_mark_inode_dirty(nullptr, dir);
                iput(dir);
            }
        }
    }
    iput(inode);
    return ret;
}

// Rebuilds a slot from its image, except for the block map, which follows from the range records.
// It then reads the inode back and writes it once more, with fresh block count and checksum.
int ext4_fc_replay_inode(super_block *sb, const fc_tl *tl, const u8 *val)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    fc_inode fci;
    memcpy(&fci, val, sizeof fci);
    unsigned long ino = le32_to_cpu(fci.fc_ino);
    const u8 *raw_fc = val + sizeof fci;
    unsigned inode_len = le16_to_cpu(tl->fc_len) - unsigned(sizeof fci);
    // A number outside the volume names no slot: the record is skipped.
    if (ino < unsigned(sbi->s_first_ino) || ino > le32_to_cpu(sbi->s_es->s_inodes_count)) {
        ext4_msg(sb, KERN_WARNING, "fast commit: inode record of bad inode %lu skipped", ino);
        return 0;
    }
    ext4_inode fc_raw_head;
    // Copied into a structure of its own since the value has no alignment; only the 128-byte base
    // part is filled in.
    memcpy(&fc_raw_head, raw_fc, EXT4_GOOD_OLD_INODE_SIZE);
    inode *inode = fc_iget(sb, ino);
    // The image of a deleted inode: the replay deletes it too, unless the removal of its last
    // name did already.  Copying it would leave a slot in use that no name reaches.
    if (!le16_to_cpu(fc_raw_head.i_links_count)) {
        if (inode) {
            // With no links left, dropping the last reference deletes the inode as an unlink
            // would, freeing its blocks and its slot.
            clear_nlink(inode);
            ext4_mark_inode_dirty(nullptr, inode);
            iput(inode);
        }
        return 0;
    }
    if (inode) {
        // Releases the blocks of the old map in the bitmap. Those the inode still maps in the end
        // are marked again by ext4_fc_set_bitmaps_and_counters, which is why the inode has to be
        // recorded just below.
        ext4_ext_clear_bb(inode);
        iput(inode);
    }
    int ret;
    ext4_iloc iloc;
    ret = ext4_fc_record_modified_inode(sb, int(ino));
    if (ret)
        return ret;
    ret = __ext4_get_inode_loc(sb, ino, nullptr, &iloc, nullptr);
    if (ret)
        return ret;
    u8 *raw = reinterpret_cast<u8 *>(ext4_raw_inode(&iloc));
    constexpr unsigned blocks_off = __builtin_offsetof(ext4_inode, i_block);
    constexpr unsigned gen_off = __builtin_offsetof(ext4_inode, i_generation);
    // Copies around i_block. That field takes bytes 40 to 99 of the slot, so bytes 0 to 39 and
    // those from 100 to the end of the image are replaced. The tree root in between stays, because
    // the logged one may point to tree blocks that were never written.
    memcpy(raw, raw_fc, blocks_off);
    memcpy(raw + gen_off, raw_fc + gen_off, inode_len - gen_off);
    u32 flags = le32_to_cpu(fc_raw_head.i_flags);
    auto *eh = reinterpret_cast<ext4_extent_header *>(raw + blocks_off);
    if (flags & EXT4_EXTENTS_FL) {
        // A slot without a valid tree gets an empty root of depth 0 with room for (60 - 12) / 12 =
        // 4 extents, ready for the range records to fill.
        if (le16_to_cpu(eh->eh_magic) != EXT4_EXT_MAGIC) {
            memset(eh, 0, sizeof(*eh));
            eh->eh_magic = cpu_to_le16(EXT4_EXT_MAGIC);
            eh->eh_max = cpu_to_le16((sizeof(le32) * EXT4_N_BLOCKS - sizeof(*eh)) / sizeof(ext4_extent));
        }
    } else if (flags & EXT4_INLINE_DATA_FL) {
        // Here i_block holds file contents instead of a map, and no range record brings them, so
        // they come from the image.
        memcpy(raw + blocks_off, raw_fc + blocks_off, sizeof(le32) * EXT4_N_BLOCKS);
    }
    mark_buffer_dirty(iloc.bh);
    // The slot must be in place before ext4_mark_inode_used and the new lookup below work with
    // this inode.
    ret = sync_dirty_buffer(iloc.bh);
    brelse(iloc.bh);
    if (ret)
        return ret;
    ret = ext4_mark_inode_used(sb, int(ino));
    if (ret)
        return ret;
    // Read the inode again: the slot's checksum is made anew from the replayed state.
    inode = fc_iget(sb, ino);
    if (!inode)
        return -EFSCORRUPTED;
    // Inline files have no mapped blocks to count.
    if (!(EXT4_I(inode)->i_flags & EXT4_INLINE_DATA_FL))
        ext4_ext_replay_set_iblocks(inode);
    ret = ext4_mark_inode_dirty(nullptr, inode);
    if (!ret) {
        ret = ext4_get_inode_loc(inode, &iloc);
        if (!ret) {
            ret = sync_dirty_buffer(iloc.bh);
            brelse(iloc.bh);
        }
    }
    iput(inode);
    if (!ret)
        blkdev_issue_flush(sb->s_bdev);
    return ret;
}

// Whether [start, start + len) meets a group's superblock copy, descriptors, bitmaps or inode
// table (the system zone is not built yet while the journal is replayed).
bool fc_range_is_metadata(super_block *sb, u64 start, u64 len)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    // Both ranges exclude their end. Blocks 100 to 109 meet a table starting at 109, as 109 < 110,
    // but not one starting at 110. An empty metadata range meets nothing.
    auto meets = [&](u64 b, u64 n) { return n && start < b + n && b < start + len; };
    for (u32 g = 0; g < sbi->s_groups_count; g++) {
        if (meets(ext4_group_first_block_no(sb, g), ext4_num_base_meta_blocks(sb, g)))
            return true;
        ext4_group_desc *gdp = ext4_get_group_desc(sb, g, nullptr);
        // With the group's metadata unknown, the range is treated as hitting it and is refused.
        if (!gdp)
            return true;
        if (meets(ext4_block_bitmap(sb, gdp), 1) || meets(ext4_inode_bitmap(sb, gdp), 1) ||
            meets(ext4_inode_table(sb, gdp), sbi->s_itb_per_group))
            return true;
    }
    return false;
}

// Maps the logged extent into the inode piece by piece, since parts of it may be holes, mapped
// elsewhere or already right. A record that cannot be applied is given up and 0 returned, so the
// replay goes on with the next one.
int ext4_fc_replay_add_range(super_block *sb, const fc_tl *, const u8 *val)
{
    fc_add_range fc_add_ex;
    memcpy(&fc_add_ex, val, sizeof fc_add_ex);
    ext4_extent newex;
    memcpy(&newex, fc_add_ex.fc_ex, sizeof newex);
    inode *inode = fc_iget(sb, le32_to_cpu(fc_add_ex.fc_ino));
    if (!inode)
        return 0;
    int ret = ext4_fc_record_modified_inode(sb, int(inode->i_ino));
    if (ret)
        goto out;
    {
        u32 start = le32_to_cpu(newex.ee_block);
        u64 start_pblk = ext4_ext_pblock(&newex);
        int len = int(ext4_ext_get_actual_len(&newex));
        // Blocks of the volume's metadata or past its end are never mapped into a file, nor
        // placed past the file's last logical block.
        if (len <= 0 || u64(start) + u64(len) > EXT_MAX_BLOCKS ||
            !ext4_sb_block_valid(sb, nullptr, start_pblk, unsigned(len)) ||
            fc_range_is_metadata(sb, start_pblk, u64(len))) {
            ext4_msg(sb, KERN_WARNING, "fast commit: inode %lu range %llu-%llu refused",
                     (unsigned long)inode->i_ino, (unsigned long long)start_pblk,
                     (unsigned long long)(start_pblk + u64(len) - 1));
            goto out;
        }
        u32 cur = start;
        int remaining = len;
        while (remaining > 0) {
            ext4_map_record map = {};
            map.m_lblk = cur;
            map.m_len = u32(remaining);
            // Shortens m_len to the run that shares one answer, and the loop handles one such run
            // at a time.
            int r = ext4_map_blocks(nullptr, inode, &map, 0);
            if (r < 0)
                goto out;
            if (r == 0) {
                // A hole: the logged blocks become a new extent.
                ext4_ext_path *path = ext4_find_extent(inode, cur, nullptr, 0);
                if (IS_ERR(path))
                    goto out;
                ext4_extent ex = {};
                ex.ee_block = cpu_to_le32(cur);
                ex.ee_len = cpu_to_le16(u16(map.m_len));
                // Keeps the distance from the start of the range: with logical block 10 logged at
                // physical 5000, a hole at 14 is filled from 5004.
                ext4_ext_store_pblock(&ex, start_pblk + (cur - start));
                if (ext4_ext_is_unwritten(&newex))
                    ext4_ext_mark_unwritten(&ex);
                // Changes to the tree need i_data_sem held for writing.
                down_write(&EXT4_I(inode)->i_data_sem);
                path = ext4_ext_insert_extent(nullptr, inode, path, &ex, 0);
                up_write(&EXT4_I(inode)->i_data_sem);
                if (IS_ERR(path))
                    goto out;
                ext4_free_ext_path(path);
                goto next;
            }
            if (start_pblk + (cur - start) != map.m_pblk) {
                // Mapped elsewhere: point the extent at the logged blocks, free the old ones.
                r = ext4_ext_replay_update_ex(inode, cur, map.m_len, ext4_ext_is_unwritten(&newex),
                                              start_pblk + (cur - start));
                if (r)
                    goto out;
                // The old location is still in map, which was filled before the extent was
                // redirected. Should another inode own these blocks by the end of the replay, the
                // final marking sets them again.
                ext4_mb_mark_bb(inode->i_sb, map.m_pblk, int(map.m_len), false);
                goto next;
            }
            // Already there: only the written state may differ.
            r = ext4_ext_replay_update_ex(inode, cur, map.m_len, ext4_ext_is_unwritten(&newex), map.m_pblk);
            if (r)
                goto out;
            ext4_ext_replay_shrink_inode(inode, start + u32(len));
        next:
            cur += map.m_len;
            remaining -= int(map.m_len);
        }
        // Cuts off what the tree maps beyond the file's size, taken from the inode as replayed so
        // far.
        ext4_ext_replay_shrink_inode(inode, u32(i_size_read(inode) >> sb->s_blocksize_bits));
    }
out:
    iput(inode);
    return 0;
}

// Unmaps a logical range in two steps: the loop releases the physical blocks in the bitmap, then
// the extents are removed. The order cannot be swapped, as without the extents nothing would tell
// which blocks to release.
int ext4_fc_replay_del_range(super_block *sb, const fc_tl *, const u8 *val)
{
    fc_del_range lrange;
    memcpy(&lrange, val, sizeof lrange);
    inode *inode = fc_iget(sb, le32_to_cpu(lrange.fc_ino));
    if (!inode)
        return 0;
    int ret = ext4_fc_record_modified_inode(sb, int(inode->i_ino));
    if (ret)
        goto out;
    {
        u32 first = le32_to_cpu(lrange.fc_lblk);
        u32 len = le32_to_cpu(lrange.fc_len);
        // An empty range removes nothing; one running past the last logical block ends there.
        if (len == 0 || first >= EXT_MAX_BLOCKS)
            goto out;
        // Computed in 64 bits, as first + len can exceed 32 bits. A range from 0 with length
        // EXT_MAX_BLOCKS, as logged for deleted inodes, passes unchanged.
        if (u64(first) + len > EXT_MAX_BLOCKS)
            len = EXT_MAX_BLOCKS - first;
        u32 cur = first;
        u32 remaining = len;
        while (remaining > 0) {
            ext4_map_record map = {};
            map.m_lblk = cur;
            map.m_len = remaining;
            int r = ext4_map_blocks(nullptr, inode, &map, 0);
            if (r < 0)
                goto out;
            if (r > 0)
                ext4_mb_mark_bb(inode->i_sb, map.m_pblk, int(map.m_len), false);
            // Advances by at least one block so that the loop ends, and by no more than what
            // remains so that the unsigned count cannot wrap.
            u32 step = map.m_len ? map.m_len : 1;
            step = min(step, remaining);
            cur += step;
            remaining -= step;
        }
        down_write(&EXT4_I(inode)->i_data_sem);
        // Takes the last block, not the length, hence the - 1; first 8 and len 4 remove blocks 8
        // to 11.
        ret = ext4_ext_remove_space(inode, first, first + len - 1);
        up_write(&EXT4_I(inode)->i_data_sem);
        if (ret)
            goto out;
        ext4_ext_replay_shrink_inode(inode, u32(i_size_read(inode) >> sb->s_blocksize_bits));
        ext4_mark_inode_dirty(nullptr, inode);
    }
out:
    iput(inode);
    return 0;
}

// Marks the blocks of every inode the replay touched used again, with their tree blocks.
void ext4_fc_set_bitmaps_and_counters(super_block *sb)
{
    auto *state = replay_state(sb);
    for (int i = 0; i < state->fc_modified_inodes_used; i++) {
        inode *inode = fc_iget(sb, unsigned(state->fc_modified_inodes[i]));
        if (!inode)
            continue;
        if (EXT4_I(inode)->i_flags & EXT4_INLINE_DATA_FL) {
            iput(inode);
            continue;
        }
        u32 cur = 0;
        u32 end = EXT_MAX_BLOCKS;
        while (cur < end) {
            ext4_map_record map = {};
            map.m_lblk = cur;
            map.m_len = end - cur;
            int ret = ext4_map_blocks(nullptr, inode, &map, 0);
            if (ret < 0)
                break;
            if (ret > 0) {
                ext4_ext_path *path = ext4_find_extent(inode, map.m_lblk, nullptr, 0);
                if (!IS_ERR(path)) {
                    // p_block of a level is the tree block below it, so the levels above the leaf
                    // name each tree block on the way. The root lies in the inode and needs no
                    // marking. Marking the same block for several extents does no harm.
                    for (int j = 0; j < path->p_depth; j++)
                        ext4_mb_mark_bb(inode->i_sb, path[j].p_block, 1, true);
                    ext4_free_ext_path(path);
                }
                ext4_mb_mark_bb(inode->i_sb, map.m_pblk, int(map.m_len), true);
                cur += ret;
            } else {
                // A hole: its length, or the end of the mapped space.
                if (map.m_len == 0 || cur + map.m_len < cur)
                    break;
                cur += map.m_len;
            }
        }
        iput(inode);
    }
}

// Replay pass: applies the records the scan confirmed.
int ext4_fc_replay_apply(jbd2_journal *journal, buffer_head *bh, int pass)
{
    super_block *sb = static_cast<super_block *>(journal->j_private);
    ext4_sb_info *sbi = EXT4_SB(sb);
    auto *state = replay_state(sb);
    // Happens once, at the first block of the pass. EXT4_FC_REPLAY tells the rest of the
    // filesystem that a replay is running; ext4_fc_replay_cleanup takes it back.
    if (pass != state->fc_current_pass) {
        state->fc_current_pass = pass;
        sbi->s_mount_state |= EXT4_FC_REPLAY;
    }
    // Reached when the log holds no confirmed record, or when the last one ended exactly with the
    // previous block.
    if (!state->fc_replay_num_tags) {
        ext4_fc_set_bitmaps_and_counters(sb);
        return 0;
    }
    const u8 *start = reinterpret_cast<const u8 *>(bh->b_data);
    const u8 *end = start + journal->j_blocksize;
    for (const u8 *cur = start; end - cur >= 4;) {
        fc_tl tl;
        memcpy(&tl, cur, sizeof tl);
        unsigned len = le16_to_cpu(tl.fc_len);
        const u8 *val = cur + sizeof tl;
        // Checked before each record, so those behind the last good tail are not applied even if
        // they look well formed.
        if (state->fc_replay_num_tags == 0) {
            ext4_fc_set_bitmaps_and_counters(sb);
            return 0;
        }
        if (len > unsigned(end - val))
            return -ECANCELED;
        // Counts every record, including head, pad and tail, because the scan counted those as
        // well.
        state->fc_replay_num_tags--;
        int ret = 0;
        switch (le16_to_cpu(tl.fc_tag)) {
        case EXT4_FC_TAG_LINK:
            ret = ext4_fc_replay_link(sb, &tl, val);
            break;
        case EXT4_FC_TAG_UNLINK:
            ret = ext4_fc_replay_unlink(sb, &tl, val);
            break;
        case EXT4_FC_TAG_ADD_RANGE:
            ret = ext4_fc_replay_add_range(sb, &tl, val);
            break;
        case EXT4_FC_TAG_CREAT:
            ret = ext4_fc_replay_create(sb, &tl, val);
            break;
        case EXT4_FC_TAG_DEL_RANGE:
            ret = ext4_fc_replay_del_range(sb, &tl, val);
            break;
        case EXT4_FC_TAG_INODE:
            ret = ext4_fc_replay_inode(sb, &tl, val);
            break;
        case EXT4_FC_TAG_PAD:
        case EXT4_FC_TAG_HEAD:
            break;
        case EXT4_FC_TAG_TAIL: {
            fc_tail tail;
            memcpy(&tail, val, sizeof tail);
            break;
        }
        default:
            ret = -ECANCELED;
            break;
        }
        if (ret < 0)
            return ret;
        cur = val + len;
    }
    return 1;
}

// The journal calls this for each block in both passes: pass 0 scans, later ones apply. The offset
// and the expected transaction matter to the scan only.
int ext4_fc_replay(jbd2_journal *journal, buffer_head *bh, int pass, int off, tid_t expected_tid)
{
    if (pass == 0)
        return ext4_fc_replay_scan(journal, bh, off, expected_tid);
    return ext4_fc_replay_apply(journal, bh, pass);
}

} // namespace

// Adds a range to the blocks kept from allocation during replay. With replay 0, as the scan passes
// it, the entry counts only after a tail has confirmed it; with another value it counts at once.
int ext4_fc_record_regions(super_block *sb, int ino, u32 lblk, u64 pblk, int len, int replay)
{
    auto *state = replay_state(sb);
    // Drops entries that the scan collected behind the last good tail. With 7 used and 5 valid,
    // the new region goes to index 5 and both counts become 6, which keeps the valid entries
    // contiguous.
    if (replay && state->fc_regions_used != state->fc_regions_valid)
        state->fc_regions_used = state->fc_regions_valid;
    if (state->fc_regions_used == state->fc_regions_size) {
        auto *grown = static_cast<ext4_fc_alloc_region *>(krealloc(
            state->fc_regions, sizeof(ext4_fc_alloc_region) * size_t(state->fc_regions_size + 4), GFP_KERNEL));
        if (!grown)
            return -ENOMEM;
        state->fc_regions = grown;
        state->fc_regions_size += 4;
    }
    ext4_fc_alloc_region *region = &state->fc_regions[state->fc_regions_used++];
    region->ino = ino;
    region->lblk = lblk;
    region->pblk = pblk;
    region->len = len;
    if (replay)
        state->fc_regions_valid++;
    return 0;
}

// Says whether a block belongs to a recorded region and must not be handed out: a later record may
// place file data there that is already on the disk. Only confirmed regions count.
bool ext4_fc_replay_check_excluded(super_block *sb, u64 blk)
{
    auto *state = replay_state(sb);
    if (!state->fc_regions)
        return false;
    for (int i = 0; i < state->fc_regions_valid; i++) {
        const ext4_fc_alloc_region *r = &state->fc_regions[i];
        if (r->ino == 0 || r->len == 0)
            continue;
        // The end is exclusive: a region at 5000 with length 4 covers 5000 to 5003.
        if (blk >= r->pblk && blk < r->pblk + u64(r->len))
            return true;
    }
    return false;
}

// Ends the replay state of the volume. Pointers and counts are reset together, so a second call
// frees nothing and ext4_fc_replay_check_excluded answers false from then on.
void ext4_fc_replay_cleanup(super_block *sb)
{
    ext4_sb_info *sbi = EXT4_SB(sb);
    auto *state = replay_state(sb);
    sbi->s_mount_state &= u16(~EXT4_FC_REPLAY);
    kfree(state->fc_regions);
    kfree(state->fc_modified_inodes);
    state->fc_regions = nullptr;
    state->fc_modified_inodes = nullptr;
    state->fc_regions_size = state->fc_regions_used = state->fc_regions_valid = 0;
    state->fc_modified_inodes_used = state->fc_modified_inodes_size = 0;
}

} // namespace vorel
