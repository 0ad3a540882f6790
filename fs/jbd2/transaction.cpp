// Transactions and handles: starting, extending, restarting and stopping handles with their
// credits, reserved handles, the update barrier; and the metadata-buffer operations of a handle
// (write, create and undo access, dirtying, forgetting), the list filing of journal heads, and
// page invalidation and release of journalled buffers.
#include <vorel/jbd2.h>

#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <asm/barrier.h>
#include <vorel/err.h>
#include <vorel/fs.h>
#include <vorel/hrtimer.h>
#include <vorel/jiffies.h>
#include <vorel/mm.h>
#include <vorel/pagemap.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>
#include <vorel/wait_bit.h>

namespace vorel {

handle_t *jbd2_alloc_handle(gfp_t gfp);

namespace {

kmem_cache *transaction_cache;

} // namespace

int jbd2_journal_init_transaction_cache()
{
    transaction_cache = kmem_cache_create("jbd2_transaction_s", sizeof(jbd2_transaction), 0, SLABF_HWCACHE_ALIGN, nullptr);
    if (!transaction_cache) {
        printk(KERN_EMERG "JBD2: failed to create transaction cache\n");
        return -ENOMEM;
    }
    return 0;
}

void jbd2_journal_destroy_transaction_cache()
{
    kmem_cache_destroy(transaction_cache);
    transaction_cache = nullptr;
}

// Accepts null, which lets start_this_handle pass its spare transaction on every exit, whether or
// not it was used.
void jbd2_journal_free_transaction(jbd2_transaction *transaction)
{
    if (!transaction)
        return;
    kmem_cache_free(transaction_cache, transaction);
}

// A handle without a transaction counts as aborted. That is the state jbd2__journal_restart leaves
// behind when the new start fails.
bool is_handle_aborted(handle_t *handle)
{
    if (handle->h_aborted || !handle->h_transaction)
        return true;
    return is_journal_aborted(handle->h_transaction->t_journal);
}

namespace {

// Turns a zeroed allocation into the running transaction and arms the commit timer. The caller
// holds the state lock for writing and has checked that no transaction is running.
void jbd2_get_transaction(jbd2_journal *journal, jbd2_transaction *transaction)
{
    transaction->t_journal = journal;
    transaction->t_state = T_RUNNING;
    transaction->t_start_time = ktime_get_ns();
    transaction->t_tid = journal->j_transaction_sequence++;
    transaction->t_expires = jiffies + journal->j_commit_interval;
    atomic_set(&transaction->t_updates, 0);
    // Credits reserved but not yet started are charged to each new transaction from the outset.
    // With an overhead of 32 and 20 reserved credits it opens at 52. A reserved handle that joins
    // later therefore adds nothing to this count.
    atomic_set(&transaction->t_outstanding_credits,
               journal->j_transaction_overhead_buffers + atomic_read(&journal->j_reserved_credits));
    atomic_set(&transaction->t_outstanding_revokes, 0);
    atomic_set(&transaction->t_handle_count, 0);
    INIT_LIST_HEAD(&transaction->t_inode_list);
    transaction->t_max_wait = 0;
    transaction->t_start = jiffies;
    transaction->t_requested = 0;
    journal->j_commit_timer.expires = round_jiffies_up(transaction->t_expires);
    mod_timer(&journal->j_commit_timer, journal->j_commit_timer.expires);
    BUG_ON(journal->j_running_transaction);
    journal->j_running_transaction = transaction;
}

// Waits once for the running transaction to leave the locked state; the state lock (read) is
// dropped.
void wait_transaction_locked(jbd2_journal *journal)
{
    DEFINE_WAIT(wait);
    // Queued before the state lock is dropped, so a wake-up arriving between the unlock and
    // schedule() is not lost. The tid is also read under the lock, because the transaction may be
    // gone afterwards.
    prepare_to_wait_exclusive(&journal->j_wait_transaction_locked, &wait, TASK_UNINTERRUPTIBLE);
    tid_t tid = journal->j_running_transaction->t_tid;
    // If no commit of this transaction has been requested yet, nothing would end the wait, so the
    // waiter asks for one itself.
    bool need_to_start = !tid_geq(journal->j_commit_request, tid);
    read_unlock(&journal->j_state_lock);
    if (need_to_start)
        jbd2_log_start_commit(journal, tid);
    schedule();
    finish_wait(&journal->j_wait_transaction_locked, &wait);
}

// Waits once while a reserved handle must not join a switching transaction.
void wait_transaction_switching(jbd2_journal *journal)
{
    DEFINE_WAIT(wait);
    if (WARN_ON(!journal->j_running_transaction || journal->j_running_transaction->t_state != T_SWITCH)) {
        read_unlock(&journal->j_state_lock);
        return;
    }
    prepare_to_wait_exclusive(&journal->j_wait_transaction_locked, &wait, TASK_UNINTERRUPTIBLE);
    read_unlock(&journal->j_state_lock);
    schedule();
    finish_wait(&journal->j_wait_transaction_locked, &wait);
}

// The wake-up serves handles waiting for reservation room in add_transaction_credits as well as
// jbd2_journal_lock_updates, which waits for the count to reach zero.
void sub_reserved_credits(jbd2_journal *journal, int blocks)
{
    atomic_sub(blocks, &journal->j_reserved_credits);
    wake_up(&journal->j_wait_reserved);
}

// Adds a normal handle's credits to the running transaction: 0 joined, 1 retry (the state lock
// has been dropped).
int add_transaction_credits(jbd2_journal *journal, int blocks, int rsv_blocks)
{
    jbd2_transaction *t = journal->j_running_transaction;
    int total = blocks + rsv_blocks;
    if (t->t_state != T_RUNNING) {
        WARN_ON_ONCE(t->t_state >= T_FLUSH);
        wait_transaction_locked(journal);
        return 1;
    }
    // Added first and checked afterwards, because other handles do the same under the shared read
    // lock. With a limit of 1000 and 950 outstanding, a request for 80 sees 1030 and withdraws its
    // 80.
    int needed = atomic_add_return(total, &t->t_outstanding_credits);
    if (needed > journal->j_max_transaction_buffers) {
        atomic_sub(total, &t->t_outstanding_credits);
        // A new transaction would start with the reserved credits already charged, so committing
        // the current one would not make enough room. Only fewer reservations help here; otherwise
        // the wait is for the next transaction.
        if (atomic_read(&journal->j_reserved_credits) + total > jbd2_max_user_trans_buffers(journal)) {
            read_unlock(&journal->j_state_lock);
            wait_event(journal->j_wait_reserved,
                       atomic_read(&journal->j_reserved_credits) + total <= jbd2_max_user_trans_buffers(journal));
            return 1;
        }
        wait_transaction_locked(journal);
        return 1;
    }
    // The log needs room for a transaction of maximum size, not just for this request, because the
    // running transaction may still grow to that limit.
    if (jbd2_log_space_left(journal) < (unsigned long)(journal->j_max_transaction_buffers)) {
        atomic_sub(total, &t->t_outstanding_credits);
        read_unlock(&journal->j_state_lock);
        // Waiting for space needs the lock in write mode. The read lock has to be dropped to get
        // it, so the space is measured again in case another task has made room.
        write_lock(&journal->j_state_lock);
        if (jbd2_log_space_left(journal) < (unsigned long)(journal->j_max_transaction_buffers))
            __jbd2_log_wait_for_space(journal);
        write_unlock(&journal->j_state_lock);
        return 1;
    }
    if (!rsv_blocks)
        return 0;
    needed = atomic_add_return(rsv_blocks, &journal->j_reserved_credits);
    // Reservations may take at most half of what user handles can have, so that normal handles can
    // still start. On overflow both counters are put back before the wait.
    if (needed > jbd2_max_user_trans_buffers(journal) / 2) {
        sub_reserved_credits(journal, rsv_blocks);
        atomic_sub(total, &t->t_outstanding_credits);
        read_unlock(&journal->j_state_lock);
        wait_event(journal->j_wait_reserved,
                   atomic_read(&journal->j_reserved_credits) + rsv_blocks <= jbd2_max_user_trans_buffers(journal) / 2);
        return 1;
    }
    return 0;
}

// Joins the handle to the running transaction, creating one if needed, and waits until its credits
// fit. Returns 0 with the task's current handle set, or a negative error with the handle on no
// transaction and its credits not charged.
int start_this_handle(jbd2_journal *journal, handle_t *handle, gfp_t gfp_mask)
{
    jbd2_transaction *transaction, *new_transaction = nullptr;
    int blocks = handle->h_total_credits;
    int rsv_blocks = handle->h_rsv_handle ? handle->h_rsv_handle->h_total_credits : 0;
    unsigned long ts = jiffies;

    // A request above these limits would never fit into any transaction and would wait forever, so
    // it is refused before any lock is taken.
    if (rsv_blocks > jbd2_max_user_trans_buffers(journal) / 2 ||
        rsv_blocks + blocks > jbd2_max_user_trans_buffers(journal)) {
        printk(KERN_ERR "JBD2: %s wants too many credits credits:%d rsv_credits:%d max:%d\n", current->comm,
               blocks, rsv_blocks, jbd2_max_user_trans_buffers(journal));
        WARN_ON(1);
        return -ENOSPC;
    }
alloc_transaction:
    // Checked without the lock, just to decide whether to allocate a spare transaction while
    // sleeping is still possible. The decision that counts is made under the lock below.
    if (!journal->j_running_transaction) {
        // An allocation that may not enter the filesystem has little memory to reclaim, so it is
        // told to keep trying instead of failing.
        if ((gfp_mask & __GFP_FS) == 0)
            gfp_mask |= __GFP_NOFAIL;
        new_transaction = static_cast<jbd2_transaction *>(kmem_cache_zalloc(transaction_cache, gfp_mask));
        if (!new_transaction)
            return -ENOMEM;
    }
repeat:
    read_lock(&journal->j_state_lock);
    BUG_ON(journal->j_flags & JBD2_UNMOUNT);
    if (is_journal_aborted(journal) || (journal->j_errno != 0 && !(journal->j_flags & JBD2_ACK_ERR))) {
        read_unlock(&journal->j_state_lock);
        jbd2_journal_free_transaction(new_transaction);
        return -EROFS;
    }
    // Reserved handles pass the barrier. jbd2_journal_lock_updates waits for their credits to be
    // used up, so holding them back here would block both sides for good.
    if (!handle->h_reserved && atomic_read(&journal->j_barrier_count)) {
        read_unlock(&journal->j_state_lock);
        wait_event(journal->j_wait_transaction_locked, atomic_read(&journal->j_barrier_count) == 0);
        goto repeat;
    }
    if (!journal->j_running_transaction) {
        read_unlock(&journal->j_state_lock);
        if (!new_transaction)
            goto alloc_transaction;
        write_lock(&journal->j_state_lock);
        // Both conditions may have changed while no lock was held: another task may have installed
        // a transaction, or a barrier may have been raised. An unused spare is kept for the next
        // round and freed at the end.
        if (!journal->j_running_transaction &&
            (handle->h_reserved || !atomic_read(&journal->j_barrier_count))) {
            jbd2_get_transaction(journal, new_transaction);
            new_transaction = nullptr;
        }
        write_unlock(&journal->j_state_lock);
        goto repeat;
    }
    transaction = journal->j_running_transaction;
    if (!handle->h_reserved) {
        if (add_transaction_credits(journal, blocks, rsv_blocks))
            goto repeat;
    } else {
        // Reserved handles may still join a transaction that is locked but not yet switching,
        // since the work they finish may be what the commit is waiting for.
        if (transaction->t_state == T_SWITCH) {
            wait_transaction_switching(journal);
            goto repeat;
        }
        // These credits are already part of the transaction's outstanding count, so just the
        // reservation is given up.
        sub_reserved_credits(journal, blocks);
        handle->h_reserved = 0;
    }
    // Joined.
    {
        unsigned long ts_created = transaction->t_start;
        // True when the transaction was created after this call began, which means the handle had
        // to wait for it. Called at jiffy 1000 and created at 1040, the wait is 40, and the
        // largest such wait is kept.
        if (time_after(ts_created, ts)) {
            unsigned long newmax = jbd2_time_diff(ts, ts_created);
            unsigned long oldmax = READ_ONCE(transaction->t_max_wait);
            if (oldmax < newmax)
                transaction->t_max_wait = newmax;
        }
    }
    handle->h_transaction = transaction;
    handle->h_requested_credits = unsigned(blocks);
    handle->h_revoke_credits_requested = handle->h_revoke_credits;
    handle->h_start_jiffies = jiffies;
    // Counted while the state lock is still held, so a commit or barrier that takes the lock for
    // writing sees this handle in t_updates.
    atomic_inc(&transaction->t_updates);
    atomic_inc(&transaction->t_handle_count);
    read_unlock(&journal->j_state_lock);
    current->journal_info = handle;
    jbd2_journal_free_transaction(new_transaction);
    // Remembers whether this handle is the one that set the no-filesystem allocation flag. If an
    // outer scope had set it already, stopping the handle must leave it set.
    handle->saved_alloc_context = (current->flags & PF_MEMALLOC_NOFS) ? 0 : 1;
    current->flags |= PF_MEMALLOC_NOFS;
    return 0;
}

handle_t *new_handle(int nblocks)
{
    handle_t *handle = jbd2_alloc_handle(GFP_NOFS);
    if (!handle)
        return nullptr;
    handle->h_total_credits = nblocks;
    handle->h_ref = 1;
    return handle;
}

// Clearing the saved mark makes a second call do nothing, as happens when a handle is stopped
// after a failed restart.
void nofs_restore(handle_t *handle)
{
    if (handle->saved_alloc_context) {
        current->flags &= ~PF_MEMALLOC_NOFS;
        handle->saved_alloc_context = 0;
    }
}

// Takes the handle off its transaction (the detaching steps of a stop).
void stop_this_handle(handle_t *handle)
{
    jbd2_transaction *transaction = handle->h_transaction;
    jbd2_journal *journal = transaction->t_journal;
    BUG_ON(journal_current_handle() != handle);
    BUG_ON(atomic_read(&transaction->t_updates) <= 0);
    current->journal_info = nullptr;
    int revokes = handle->h_revoke_credits_requested - handle->h_revoke_credits;
    if (revokes) {
        int rr_per_blk = journal->j_revoke_records_per_block;
        WARN_ON_ONCE(jbd2_revoke_blocks(journal, revokes) > handle->h_total_credits);
        int t_revokes = atomic_add_return(revokes, &transaction->t_outstanding_revokes);
        // Counts the revoke blocks this handle newly caused, as a difference of two rounded-up
        // quotients. With 500 records per block, 480 earlier records and 30 from this handle, 510
        // need two blocks and 480 needed one, so one credit stays charged.
        int revoke_descriptors = (t_revokes + rr_per_blk - 1) / rr_per_blk -
                                 (t_revokes - revokes + rr_per_blk - 1) / rr_per_blk;
        handle->h_total_credits -= revoke_descriptors;
    }
    // h_total_credits now holds what was not used, since each newly dirtied buffer took one. A
    // handle that asked for 20 and dirtied 6 buffers gives 14 back.
    atomic_sub(handle->h_total_credits, &transaction->t_outstanding_credits);
    // A reserved handle still attached was never started, so its credits are removed from both the
    // reservation and the transaction that carried them.
    if (handle->h_rsv_handle) {
        int rsv = handle->h_rsv_handle->h_total_credits;
        sub_reserved_credits(journal, rsv);
        atomic_sub(rsv, &transaction->t_outstanding_credits);
    }
    // Has to come after the credit accounting: once the last update is gone the commit can go
    // ahead, and the transaction is not touched again here.
    if (atomic_dec_and_test(&transaction->t_updates))
        wake_up(&journal->j_wait_updates);
    nofs_restore(handle);
}

// Releases the memory alone. The credits were either given back by stop_this_handle or never taken
// because the start failed.
void free_reserved_handle(handle_t *handle)
{
    if (handle)
        jbd2_free_handle(handle);
}

} // namespace

// Opens a handle, or returns the task's current one with one more reference. In the nested case
// the requested credits are ignored, so the outer handle must have asked for enough. Errors come
// back as ERR_PTR values, never as null.
handle_t *jbd2__journal_start(jbd2_journal *journal, int nblocks, int rsv_blocks, int revoke_records,
                              gfp_t gfp_mask, unsigned type, unsigned line_no)
{
    handle_t *handle = journal_current_handle();
    if (!journal)
        return static_cast<handle_t *>(ERR_PTR(-EROFS));
    if (handle) {
        // A task has one current handle, so it cannot nest a handle of a second journal inside it.
        if (handle->h_transaction->t_journal != journal) {
            WARN_ON(1);
            return static_cast<handle_t *>(ERR_PTR(-EINVAL));
        }
        handle->h_ref++;
        return handle;
    }
    // Revoke records take up log blocks too, so the blocks they may need are added to the ordinary
    // credits.
    nblocks += jbd2_revoke_blocks(journal, revoke_records);
    handle = new_handle(nblocks);
    if (!handle)
        return static_cast<handle_t *>(ERR_PTR(-ENOMEM));
    if (rsv_blocks) {
        handle_t *rsv_handle = new_handle(rsv_blocks);
        if (!rsv_handle) {
            jbd2_free_handle(handle);
            return static_cast<handle_t *>(ERR_PTR(-ENOMEM));
        }
        // The reserved handle has no transaction yet, so it remembers the journal for
        // jbd2_journal_start_reserved or jbd2_journal_free_reserved.
        rsv_handle->h_reserved = 1;
        rsv_handle->h_journal = journal;
        handle->h_rsv_handle = rsv_handle;
    }
    handle->h_revoke_credits = revoke_records;
    int err = start_this_handle(journal, handle, gfp_mask);
    if (err < 0) {
        free_reserved_handle(handle->h_rsv_handle);
        jbd2_free_handle(handle);
        return static_cast<handle_t *>(ERR_PTR(err));
    }
    // Type and line are kept in 8 and 16 bits, so a line number of 70000 is stored as 4464.
    // jbd2_journal_dirty_metadata prints both when a check fails.
    handle->h_type = type & 0xff;
    handle->h_line_no = line_no & 0xffff;
    return handle;
}

handle_t *jbd2_journal_start(jbd2_journal *journal, int nblocks)
{
    return jbd2__journal_start(journal, nblocks, 0, 0, GFP_NOFS, 0, 0);
}

// Gives up a reservation that was never started. The state lock keeps the running transaction in
// place while its share of the credits is taken back.
void jbd2_journal_free_reserved(handle_t *handle)
{
    jbd2_journal *journal = handle->h_journal;
    read_lock(&journal->j_state_lock);
    WARN_ON(!handle->h_reserved);
    sub_reserved_credits(journal, handle->h_total_credits);
    if (journal->j_running_transaction)
        atomic_sub(handle->h_total_credits, &journal->j_running_transaction->t_outstanding_credits);
    read_unlock(&journal->j_state_lock);
    jbd2_free_handle(handle);
}

// Turns a reservation into an active handle without having to wait for credits. After any error
// the caller must not use the handle again.
int jbd2_journal_start_reserved(handle_t *handle, unsigned type, unsigned line_no)
{
    jbd2_journal *journal = handle->h_journal;
    if (WARN_ON(!handle->h_reserved)) {
        // Not a reservation: the caller's handle is stopped.
        jbd2_journal_stop(handle);
        return -EIO;
    }
    if (WARN_ON(current->journal_info)) {
        jbd2_journal_free_reserved(handle);
        return -EIO;
    }
    handle->h_journal = nullptr;
    int ret = start_this_handle(journal, handle, GFP_NOFS);
    if (ret < 0) {
        // Put back because jbd2_journal_free_reserved finds the journal through it. A failed start
        // leaves h_reserved set and the reservation charged, which is what that function expects.
        handle->h_journal = journal;
        jbd2_journal_free_reserved(handle);
        return ret;
    }
    handle->h_type = type & 0xff;
    handle->h_line_no = line_no & 0xffff;
    return 0;
}

// Tries to enlarge a handle without leaving its transaction: 0 means granted, 1 means no room or
// no longer running, and negative means aborted. It does not wait for room, and a refusal leaves
// the handle as it was, so the caller can restart it instead.
int jbd2_journal_extend(handle_t *handle, int nblocks, int revoke_records)
{
    if (is_handle_aborted(handle))
        return -EROFS;
    jbd2_transaction *transaction = handle->h_transaction;
    jbd2_journal *journal = transaction->t_journal;
    int result = 1;
    read_lock(&journal->j_state_lock);
    if (transaction->t_state == T_RUNNING) {
        // Just the revoke blocks that the larger total needs beyond those already charged are
        // added. A few more records often fit into a block that has been paid for.
        int wanted = nblocks +
                     jbd2_revoke_blocks(journal, handle->h_revoke_credits_requested + revoke_records) -
                     jbd2_revoke_blocks(journal, handle->h_revoke_credits_requested);
        if (atomic_add_return(wanted, &transaction->t_outstanding_credits) > journal->j_max_transaction_buffers) {
            atomic_sub(wanted, &transaction->t_outstanding_credits);
        } else {
            handle->h_total_credits += wanted;
            handle->h_requested_credits += unsigned(wanted);
            handle->h_revoke_credits += revoke_records;
            handle->h_revoke_credits_requested += revoke_records;
            result = 0;
        }
    }
    read_unlock(&journal->j_state_lock);
    return result;
}

// Ends the handle's part in its transaction and joins a later one with fresh credits. Changes made
// before and after the call can commit separately, so the filesystem must be consistent at this
// point. An aborted handle returns 0 and is left unchanged.
int jbd2__journal_restart(handle_t *handle, int nblocks, int revoke_records, gfp_t gfp_mask)
{
    if (is_handle_aborted(handle))
        return 0;
    jbd2_transaction *transaction = handle->h_transaction;
    jbd2_journal *journal = transaction->t_journal;
    tid_t tid = transaction->t_tid;
    stop_this_handle(handle);
    // Cleared so that, if the start below fails, the handle counts as aborted and
    // jbd2_journal_stop just frees it.
    handle->h_transaction = nullptr;
    read_lock(&journal->j_state_lock);
    bool need_to_start = !tid_geq(journal->j_commit_request, tid);
    read_unlock(&journal->j_state_lock);
    if (need_to_start)
        jbd2_log_start_commit(journal, tid);
    handle->h_total_credits = nblocks + jbd2_revoke_blocks(journal, revoke_records);
    handle->h_revoke_credits = revoke_records;
    return start_this_handle(journal, handle, gfp_mask);
}

int jbd2_journal_restart(handle_t *handle, int nblocks) { return jbd2__journal_restart(handle, nblocks, 0, GFP_NOFS); }

// Drops one reference, and just the last one detaches and frees the handle. A synchronous handle
// also requests the commit and waits for it.
int jbd2_journal_stop(handle_t *handle)
{
    jbd2_transaction *transaction = handle->h_transaction;
    int err = 0, wait_for_commit = 0;
    if (--handle->h_ref > 0)
        return is_handle_aborted(handle) ? -EIO : 0;
    if (!transaction) {
        // A failed restart left the handle without a transaction.
        nofs_restore(handle);
        free_reserved_handle(handle->h_rsv_handle);
        jbd2_free_handle(handle);
        return 0;
    }
    jbd2_journal *journal = transaction->t_journal;
    // Saved now because the transaction may be committed and freed once the handle has let go of
    // it.
    tid_t tid = transaction->t_tid;
    if (is_handle_aborted(handle))
        err = -EIO;
    int pid = current->pid;
    // Before a synchronous commit the task may sleep briefly so that other writers can join the
    // same one. If the same task also made the last synchronous request, there is probably nobody
    // to wait for, and the sleep is skipped.
    if (handle->h_sync && journal->j_last_sync_writer != pid && journal->j_max_batch_time) {
        journal->j_last_sync_writer = pid;
        read_lock(&journal->j_state_lock);
        u64 commit_time = journal->j_average_commit_time;
        read_unlock(&journal->j_state_lock);
        u64 trans_time = ktime_get_ns() - transaction->t_start_time;
        // Batch times are in microseconds, commit times in nanoseconds. An average of 2,000,000 ns
        // with a maximum of 1500 us is cut to 1,500,000 ns; a transaction 400,000 ns old is
        // younger than that, so the task sleeps.
        if (commit_time < u64(journal->j_min_batch_time) * 1000)
            commit_time = u64(journal->j_min_batch_time) * 1000;
        if (commit_time > u64(journal->j_max_batch_time) * 1000)
            commit_time = u64(journal->j_max_batch_time) * 1000;
        if (trans_time < commit_time) {
            ktime_t expires = ktime_add_ns(ktime_get(), commit_time);
            set_current_state(TASK_UNINTERRUPTIBLE);
            schedule_hrtimeout(&expires, HRTIMER_MODE_ABS);
        }
    }
    if (handle->h_sync || time_after_eq(jiffies, transaction->t_expires)) {
        jbd2_log_start_commit(journal, tid);
        // A task that is itself reclaiming memory requests the commit but does not wait, since the
        // commit may need memory to make progress.
        if (handle->h_sync && !(current->flags & PF_MEMALLOC))
            wait_for_commit = 1;
    }
    // Must come before the wait: the commit needs t_updates to reach zero, so waiting with the
    // handle still attached would never end.
    stop_this_handle(handle);
    if (wait_for_commit)
        err = jbd2_log_wait_commit(journal, tid);
    free_reserved_handle(handle->h_rsv_handle);
    jbd2_free_handle(handle);
    return err;
}

// Waits until the running transaction has no open handles. Entered and left with the state lock
// held for writing; the lock is released while sleeping because handles take it for reading on
// their way to finishing.
void jbd2_journal_wait_updates(jbd2_journal *journal)
{
    DEFINE_WAIT(wait);
    for (;;) {
        jbd2_transaction *t = journal->j_running_transaction;
        if (!t || !atomic_read(&t->t_updates))
            break;
        prepare_to_wait(&journal->j_wait_updates, &wait, TASK_UNINTERRUPTIBLE);
        // Tested again after queueing. If the last handle stopped in between, its wake-up has
        // already gone by and the task would sleep without a reason to wake.
        if (!atomic_read(&t->t_updates)) {
            finish_wait(&journal->j_wait_updates, &wait);
            break;
        }
        write_unlock(&journal->j_state_lock);
        schedule();
        finish_wait(&journal->j_wait_updates, &wait);
        write_lock(&journal->j_state_lock);
    }
}

// Shuts out new normal handles, then waits for reservations and open handles to drain. It returns
// with j_barrier held, and jbd2_journal_unlock_updates has to undo it.
void jbd2_journal_lock_updates(jbd2_journal *journal)
{
    write_lock(&journal->j_state_lock);
    // Raised before anything is waited for; otherwise newly started handles could keep the update
    // count above zero indefinitely.
    atomic_inc(&journal->j_barrier_count);
    if (atomic_read(&journal->j_reserved_credits)) {
        write_unlock(&journal->j_state_lock);
        // Waits without the state lock, because a reserved handle needs that lock to start and use
        // up its reservation.
        wait_event(journal->j_wait_reserved, atomic_read(&journal->j_reserved_credits) == 0);
        write_lock(&journal->j_state_lock);
    }
    jbd2_journal_wait_updates(journal);
    write_unlock(&journal->j_state_lock);
    mutex_lock(&journal->j_barrier);
}

void jbd2_journal_unlock_updates(jbd2_journal *journal)
{
    BUG_ON(atomic_read(&journal->j_barrier_count) <= 0);
    mutex_unlock(&journal->j_barrier);
    write_lock(&journal->j_state_lock);
    atomic_dec(&journal->j_barrier_count);
    write_unlock(&journal->j_state_lock);
    // Waiters in start_this_handle sleep until the barrier count is zero, so the wake-up has to
    // follow the decrement.
    wake_up_all(&journal->j_wait_transaction_locked);
}

// ---- Filing journal heads -----------------------------------------------------------------------

namespace {

void warn_dirty_buffer(buffer_head *bh)
{
    printk(KERN_WARNING "JBD2: Spotted dirty metadata buffer (dev = %pg, blocknr = %llu). "
                        "There's a risk of filesystem corruption in case of system crash.\n",
           bh->b_bdev, (unsigned long long)bh->b_blocknr);
}

// Appends jh to the circular list whose first member is *list.
void __blist_add_buffer(jbd2_journal_head **list, jbd2_journal_head *jh)
{
    // A single member points at itself both ways. Otherwise the first member's b_tprev is the
    // tail, so appending needs no walk through the list.
    if (!*list) {
        jh->b_tnext = jh->b_tprev = jh;
        *list = jh;
    } else {
        jbd2_journal_head *first = *list, *last = first->b_tprev;
        jh->b_tprev = last;
        jh->b_tnext = first;
        last->b_tnext = first->b_tprev = jh;
    }
}

void __blist_del_buffer(jbd2_journal_head **list, jbd2_journal_head *jh)
{
    // If the first member is removed, the list moves on to its successor. When that is jh again it
    // was the only member and the list becomes empty; the relinking below then writes just to jh
    // itself.
    if (*list == jh) {
        *list = jh->b_tnext;
        if (*list == jh)
            *list = nullptr;
    }
    jh->b_tprev->b_tnext = jh->b_tnext;
    jh->b_tnext->b_tprev = jh->b_tprev;
}

// BJ_None has no list and gives null. The callers deal with that value before they use the result.
jbd2_journal_head **transaction_list(jbd2_transaction *t, unsigned jlist)
{
    switch (jlist) {
    case BJ_Metadata:
        return &t->t_buffers;
    case BJ_Forget:
        return &t->t_forget;
    case BJ_Shadow:
        return &t->t_shadow_list;
    case BJ_Reserved:
        return &t->t_reserved_list;
    default:
        return nullptr;
    }
}

} // namespace

// Takes the head off its list but leaves b_transaction and the journal head reference in place, so
// it can be filed again at once. The callers here hold both the head's state lock and j_list_lock.
void __jbd2_journal_temp_unlink_buffer(jbd2_journal_head *jh)
{
    buffer_head *bh = jh2bh(jh);
    jbd2_transaction *transaction = jh->b_transaction;
    BUG_ON(jh->b_jlist >= BJ_Types);
    if (jh->b_jlist == BJ_None)
        return;
    BUG_ON(!transaction);
    if (jh->b_jlist == BJ_Metadata) {
        transaction->t_nr_buffers--;
        BUG_ON(transaction->t_nr_buffers < 0);
    }
    __blist_del_buffer(transaction_list(transaction, jh->b_jlist), jh);
    jh->b_jlist = BJ_None;
    // While filed, the buffer is kept from ordinary write-back by using jbddirty instead of dirty.
    // Off the list it becomes an ordinary dirty buffer, except after an abort, when the change
    // must not reach the disk.
    if (is_journal_aborted(transaction->t_journal))
        clear_buffer_jbddirty(bh);
    else if (test_clear_buffer_jbddirty(bh))
        mark_buffer_dirty(bh);
}

// Also ends the membership in the transaction. The reference taken at filing is not dropped here:
// each caller has to put the journal head itself, once it no longer needs it.
void __jbd2_journal_unfile_buffer(jbd2_journal_head *jh)
{
    BUG_ON(!jh->b_transaction || jh->b_next_transaction);
    __jbd2_journal_temp_unlink_buffer(jh);
    jh->b_transaction = nullptr;
}

// Files a head on a list of the transaction, or moves it between lists of the same transaction.
// The first filing takes a journal head reference; moves keep the existing one. Filing on the list
// it is already on changes nothing.
void __jbd2_journal_file_buffer(jbd2_journal_head *jh, jbd2_transaction *transaction, int jlist)
{
    buffer_head *bh = jh2bh(jh);
    bool was_dirty = false;
    BUG_ON(jh->b_jlist >= BJ_Types);
    BUG_ON(jh->b_transaction && jh->b_transaction != transaction);
    if (jh->b_transaction && jh->b_jlist == unsigned(jlist))
        return;
    if (jlist == int(BJ_Metadata) || jlist == int(BJ_Reserved) || jlist == int(BJ_Shadow) || jlist == int(BJ_Forget)) {
        if (buffer_dirty(bh))
            warn_dirty_buffer(bh);
        // Dirtiness is noted and removed before the unlink below, which would otherwise turn
        // jbddirty into dirty and let write-back store the block before its transaction commits.
        // It is set again as jbddirty at the end.
        if (test_clear_buffer_dirty(bh) || test_clear_buffer_jbddirty(bh))
            was_dirty = true;
    }
    if (jh->b_transaction)
        __jbd2_journal_temp_unlink_buffer(jh);
    else
        jbd2_journal_grab_journal_head(bh);
    jh->b_transaction = transaction;
    if (jlist == int(BJ_None)) {
        BUG_ON(jh->b_committed_data || jh->b_frozen_data);
        return;
    }
    if (jlist == int(BJ_Metadata))
        transaction->t_nr_buffers++;
    __blist_add_buffer(transaction_list(transaction, unsigned(jlist)), jh);
    jh->b_jlist = unsigned(jlist);
    if (was_dirty)
        set_buffer_jbddirty(bh);
}

// Takes the head's state lock before j_list_lock. The other functions here nest them the same way,
// and the reverse order could deadlock.
void jbd2_journal_file_buffer(jbd2_journal_head *jh, jbd2_transaction *transaction, int jlist)
{
    spin_lock(&jh->b_state_lock);
    spin_lock(&transaction->t_journal->j_list_lock);
    __jbd2_journal_file_buffer(jh, transaction, jlist);
    spin_unlock(&transaction->t_journal->j_list_lock);
    spin_unlock(&jh->b_state_lock);
}

// Moves a head on after its transaction is done with it. Returns true if no transaction wants it
// next, and the caller then has to drop the filing reference; on false that reference passes to
// the next transaction.
bool __jbd2_journal_refile_buffer(jbd2_journal_head *jh)
{
    buffer_head *bh = jh2bh(jh);
    if (!jh->b_next_transaction) {
        __jbd2_journal_unfile_buffer(jh);
        return true;
    }
    bool was_dirty = test_clear_buffer_jbddirty(bh);
    BUG_ON(!jh->b_transaction);
    __jbd2_journal_temp_unlink_buffer(jh);
    // Written with WRITE_ONCE because jbd2_write_access_granted and jbd2_journal_dirty_metadata
    // read both fields without the lock. A reader that sees neither match falls back to a check
    // under the lock.
    WRITE_ONCE(jh->b_transaction, jh->b_next_transaction);
    WRITE_ONCE(jh->b_next_transaction, nullptr);
    int jlist;
    // The next transaction logs the block only if it really modified it. A freed block goes to the
    // forget list, and one with access but no change goes to the reserved list.
    if (buffer_freed(bh))
        jlist = BJ_Forget;
    else if (jh->b_modified)
        jlist = BJ_Metadata;
    else
        jlist = BJ_Reserved;
    __jbd2_journal_file_buffer(jh, jh->b_transaction, jlist);
    BUG_ON(jh->b_transaction->t_state != T_RUNNING);
    if (was_dirty)
        set_buffer_jbddirty(bh);
    return false;
}

void jbd2_journal_refile_buffer(jbd2_journal *journal, jbd2_journal_head *jh)
{
    spin_lock(&jh->b_state_lock);
    spin_lock(&journal->j_list_lock);
    bool drop = __jbd2_journal_refile_buffer(jh);
    spin_unlock(&jh->b_state_lock);
    spin_unlock(&journal->j_list_lock);
    // Put after both locks are released, since dropping the last reference can free the head that
    // contains the state lock.
    if (drop)
        jbd2_journal_put_journal_head(jh);
}

// ---- Triggers -----------------------------------------------------------------------------------

void jbd2_journal_set_triggers(buffer_head *bh, jbd2_buffer_trigger_type *type)
{
    jbd2_journal_head *jh = jbd2_journal_grab_journal_head(bh);
    if (WARN_ON_ONCE(!jh))
        return;
    jh->b_triggers = type;
    jbd2_journal_put_journal_head(jh);
}

void jbd2_buffer_frozen_trigger(jbd2_journal_head *jh, void *mapped_data, jbd2_buffer_trigger_type *triggers)
{
    buffer_head *bh = jh2bh(jh);
    if (!triggers || !triggers->t_frozen)
        return;
    triggers->t_frozen(triggers, bh, mapped_data, bh->b_size);
}

void jbd2_buffer_abort_trigger(jbd2_journal_head *jh, jbd2_buffer_trigger_type *triggers)
{
    if (!triggers || !triggers->t_abort)
        return;
    triggers->t_abort(triggers, jh2bh(jh));
}

// ---- Access -------------------------------------------------------------------------------------

namespace {

// Copies the buffer into b_frozen_data, which the caller has allocated and attached. A buffer that
// is not up to date is reported but still copied.
void jbd2_freeze_jh_data(jbd2_journal_head *jh)
{
    buffer_head *bh = jh2bh(jh);
    if (!buffer_uptodate(bh)) {
        printk(KERN_ERR "JBD2 unexpected failure: %s: %s;\n", "jbd2_freeze_jh_data", "buffer_uptodate(bh)");
        printk(KERN_ERR "Possible IO failure.\n\n");
    }
    // The trigger runs before the copy, so whatever it changes in the data is included in the
    // frozen version.
    jbd2_buffer_frozen_trigger(jh, bh->b_data, jh->b_triggers);
    memcpy(jh->b_frozen_data, bh->b_data, bh->b_size);
    // Kept with the copy, so that triggers set later for the live buffer do not apply to the
    // frozen contents.
    jh->b_frozen_triggers = jh->b_triggers;
}

// Attaches the head to the handle's transaction before the caller may modify the buffer. An
// unowned head is filed as reserved. One held by the committing transaction gets the new one as
// its next, with a frozen copy if the commit still needs the old contents.
int do_get_write_access(handle_t *handle, jbd2_journal_head *jh, int force_copy)
{
    jbd2_transaction *transaction = handle->h_transaction;
    jbd2_journal *journal = transaction->t_journal;
    buffer_head *bh = jh2bh(jh);
    char *frozen_buffer = nullptr;
    int error = 0;
repeat:
    lock_buffer(bh);
    spin_lock(&jh->b_state_lock);
    // Ordinary write-back could store an uncommitted change, so a dirty buffer that belongs to a
    // transaction is switched to jbddirty.
    if (buffer_dirty(bh) && jh->b_transaction) {
        warn_dirty_buffer(bh);
        clear_buffer_dirty(bh);
        set_buffer_jbddirty(bh);
    }
    if (is_handle_aborted(handle)) {
        spin_unlock(&jh->b_state_lock);
        unlock_buffer(bh);
        error = -EROFS;
        goto out;
    }
    if (jh->b_transaction == transaction || jh->b_next_transaction == transaction) {
        unlock_buffer(bh);
        goto done;
    }
    // First access in this transaction: resetting the mark makes the first
    // jbd2_journal_dirty_metadata charge a credit for the buffer.
    jh->b_modified = 0;
    if (!jh->b_transaction) {
        if (WARN_ON_ONCE(jh->b_next_transaction)) {
            unlock_buffer(bh);
            goto fail;
        }
        spin_lock(&journal->j_list_lock);
        // Converted before filing, as __jbd2_journal_file_buffer warns about a dirty buffer. Dirty
        // data from before the journal took over is legitimate here.
        if (test_clear_buffer_dirty(bh))
            set_buffer_jbddirty(bh);
        __jbd2_journal_file_buffer(jh, transaction, BJ_Reserved);
        spin_unlock(&journal->j_list_lock);
        unlock_buffer(bh);
        goto done;
    }
    unlock_buffer(bh);
    // The commit already has its own copy, so the live buffer may change and no second copy is
    // needed.
    if (jh->b_frozen_data) {
        if (jh->b_next_transaction)
            goto fail;
        goto attach_next;
    }
    if (jh->b_next_transaction || jh->b_transaction != journal->j_committing_transaction) {
        printk(KERN_ERR "JBD2: %s: assertion failure: b_next_transaction=%p b_transaction=%p "
                        "j_committing_transaction=%p\n",
               journal->j_devname, static_cast<void *>(jh->b_next_transaction),
               static_cast<void *>(jh->b_transaction), static_cast<void *>(journal->j_committing_transaction));
        goto fail;
    }
    // The commit is writing the log directly from this buffer, so its contents may not change yet.
    // After the wait everything is checked again, as the head may have moved.
    if (buffer_shadow(bh)) {
        spin_unlock(&jh->b_state_lock);
        out_of_line_wait_on_bit(&bh->b_state, int(bh_shadow), bit_wait_io, TASK_UNINTERRUPTIBLE);
        goto repeat;
    }
    // On the metadata list the old contents have not gone to the log yet, so they are preserved in
    // a copy. Undo access forces a copy on the other lists too.
    if (jh->b_jlist == BJ_Metadata || force_copy) {
        if (!frozen_buffer) {
            // The allocation can sleep, so the lock is released and the state examined again from
            // the top. The allocated copy is kept across the repeat, and freed at the end if it
            // turns out not to be needed.
            spin_unlock(&jh->b_state_lock);
            frozen_buffer = static_cast<char *>(jbd2_alloc(bh->b_size, GFP_NOFS | __GFP_NOFAIL));
            goto repeat;
        }
        jh->b_frozen_data = frozen_buffer;
        frozen_buffer = nullptr;
        jbd2_freeze_jh_data(jh);
    }
attach_next:
    // Orders b_modified and the frozen copy before b_next_transaction. A lockless reader that sees
    // the new transaction there may take access as granted and modify the buffer straight away.
    smp_wmb();
    jh->b_next_transaction = transaction;
done:
    spin_unlock(&jh->b_state_lock);
    // The block is journalled again: a pending revoke of it must not hide this copy.
    jbd2_journal_cancel_revoke(handle, jh);
out:
    if (frozen_buffer)
        jbd2_free(frozen_buffer, bh->b_size);
    return error;
fail:
    spin_unlock(&jh->b_state_lock);
    jbd2_journal_abort(journal, -EINVAL);
    if (frozen_buffer)
        jbd2_free(frozen_buffer, bh->b_size);
    return -EINVAL;
}

// Lockless shortcut for a buffer that already belongs to the handle's transaction. False does not
// mean refused, only that the full path with locks has to decide. A dirty buffer takes that path
// too, because it has to be cleaned up there.
bool jbd2_write_access_granted(handle_t *handle, buffer_head *bh, bool undo)
{
    bool ret = false;
    if (buffer_dirty(bh))
        return false;
    rcu_read_lock();
    if (!buffer_jbd(bh))
        goto out;
    {
        jbd2_journal_head *jh = READ_ONCE(*reinterpret_cast<jbd2_journal_head **>(&bh->b_private));
        if (!jh)
            goto out;
        if (undo && !jh->b_committed_data)
            goto out;
        if (READ_ONCE(jh->b_transaction) != handle->h_transaction &&
            READ_ONCE(jh->b_next_transaction) != handle->h_transaction)
            goto out;
        smp_mb();
        // RCU keeps the head's memory readable, but it may have been freed and reused for another
        // buffer. Checking the back pointer last, after the barrier, catches that case.
        if (unlikely(jh->b_bh != bh))
            goto out;
        ret = true;
    }
out:
    rcu_read_unlock();
    return ret;
}

} // namespace

// Has to succeed before a handle changes an existing metadata buffer. The temporary head reference
// can be dropped at the end because filing took one of its own.
int jbd2_journal_get_write_access(handle_t *handle, buffer_head *bh)
{
    if (is_handle_aborted(handle))
        return -EROFS;
    jbd2_journal *journal = handle->h_transaction->t_journal;
    if (journal->j_fs_dev) {
        // Reports write-back errors on the filesystem device since the recorded point. A
        // checkpointed block may not have reached the disk, so the journal is stopped rather than
        // carrying on over it.
        int err = errseq_check(&journal->j_fs_dev->bd_mapping->wb_error, journal->j_fs_dev_wb_err);
        if (err) {
            jbd2_journal_abort(journal, err);
            return -EIO;
        }
    }
    if (jbd2_write_access_granted(handle, bh, false))
        return 0;
    jbd2_journal_head *jh = jbd2_journal_add_journal_head(bh);
    int rc = do_get_write_access(handle, jh, 0);
    jbd2_journal_put_journal_head(jh);
    return rc;
}

// Access for a newly allocated block, whose previous contents no longer matter; so there is no
// frozen copy and no wait for a shadow buffer. The caller must hold the buffer lock.
int jbd2_journal_get_create_access(handle_t *handle, buffer_head *bh)
{
    jbd2_journal_head *jh = jbd2_journal_add_journal_head(bh);
    if (is_handle_aborted(handle)) {
        jbd2_journal_put_journal_head(jh);
        return -EROFS;
    }
    jbd2_transaction *transaction = handle->h_transaction;
    jbd2_journal *journal = transaction->t_journal;
    spin_lock(&jh->b_state_lock);
    // Accepted are a head on no transaction, on this one, or on the committing one's forget list,
    // meaning it was freed there. In each case no next transaction may be set.
    if (!(jh->b_transaction == transaction || jh->b_transaction == nullptr ||
          (jh->b_transaction == journal->j_committing_transaction && jh->b_jlist == BJ_Forget)) ||
        jh->b_next_transaction) {
        spin_unlock(&jh->b_state_lock);
        jbd2_journal_abort(journal, -EROFS);
        jbd2_journal_put_journal_head(jh);
        return -EROFS;
    }
    if (WARN_ON_ONCE(!buffer_locked(jh2bh(jh)))) {
        spin_unlock(&jh->b_state_lock);
        jbd2_journal_abort(journal, -EINVAL);
        jbd2_journal_put_journal_head(jh);
        return -EINVAL;
    }
    if (!jh->b_transaction) {
        // Dirty data left from the block's earlier use must not be written any more, and filing
        // would warn about it.
        clear_buffer_dirty(jh2bh(jh));
        jh->b_modified = 0;
        spin_lock(&journal->j_list_lock);
        __jbd2_journal_file_buffer(jh, transaction, BJ_Reserved);
        spin_unlock(&journal->j_list_lock);
    } else if (jh->b_transaction == journal->j_committing_transaction) {
        jh->b_modified = 0;
        spin_lock(&journal->j_list_lock);
        jh->b_next_transaction = transaction;
        spin_unlock(&journal->j_list_lock);
    }
    spin_unlock(&jh->b_state_lock);
    // The block may have been freed and revoked earlier in this same transaction. With both at tid
    // 9, recovery would take the new copy for stale, so the revoke has to go.
    jbd2_journal_cancel_revoke(handle, jh);
    jbd2_journal_put_journal_head(jh);
    return 0;
}

// Write access that also keeps the contents from before this transaction's changes in
// b_committed_data. It has to be called before the buffer is modified, because the copy is made
// from the live data.
int jbd2_journal_get_undo_access(handle_t *handle, buffer_head *bh)
{
    if (is_handle_aborted(handle))
        return -EROFS;
    if (jbd2_write_access_granted(handle, bh, true))
        return 0;
    jbd2_journal_head *jh = jbd2_journal_add_journal_head(bh);
    char *committed_data = nullptr;
    int err = do_get_write_access(handle, jh, 1);
    if (err)
        goto out;
repeat:
    if (!jh->b_committed_data)
        committed_data = static_cast<char *>(jbd2_alloc(bh->b_size, GFP_NOFS | __GFP_NOFAIL));
    spin_lock(&jh->b_state_lock);
    if (!jh->b_committed_data) {
        // The copy seen without the lock is gone by now, so one has to be allocated first, outside
        // the spinlock. In the opposite case, where another task attached a copy in the meantime,
        // ours is freed at the end.
        if (!committed_data) {
            spin_unlock(&jh->b_state_lock);
            goto repeat;
        }
        jh->b_committed_data = committed_data;
        committed_data = nullptr;
        memcpy(jh->b_committed_data, bh->b_data, bh->b_size);
    }
    spin_unlock(&jh->b_state_lock);
out:
    jbd2_journal_put_journal_head(jh);
    if (committed_data)
        jbd2_free(committed_data, bh->b_size);
    return err;
}

// Declares that the buffer has been modified, and puts it on the metadata list so that the commit
// logs it. Access must have been obtained first; a buffer without a journal head gives -EUCLEAN.
// Repeated calls in one transaction are cheap and charge nothing more.
int jbd2_journal_dirty_metadata(handle_t *handle, buffer_head *bh)
{
    jbd2_transaction *transaction = handle->h_transaction;
    if (!buffer_jbd(bh))
        return -EUCLEAN;
    jbd2_journal_head *jh = bh2jh(bh);
    jbd2_journal *journal;
    int ret = 0;

    // Checked without the lock first, then again under it.
    if (READ_ONCE(jh->b_transaction) != transaction && READ_ONCE(jh->b_next_transaction) != transaction) {
        spin_lock(&jh->b_state_lock);
        if (jh->b_transaction != transaction && jh->b_next_transaction != transaction) {
            journal = transaction->t_journal;
            printk(KERN_ERR "JBD2: %s: assertion failure: b_transaction=%p transaction=%p b_next_transaction=%p\n",
                   journal->j_devname, static_cast<void *>(jh->b_transaction), static_cast<void *>(transaction),
                   static_cast<void *>(jh->b_next_transaction));
            spin_unlock(&jh->b_state_lock);
            WARN_ON_ONCE(1);
            return -EINVAL;
        }
        spin_unlock(&jh->b_state_lock);
    }
    // The credit was charged and the filing settled by an earlier call in this transaction, so all
    // that remains is a consistency check, with the lock taken only on a suspected mismatch.
    if (jh->b_modified == 1) {
        if (READ_ONCE(jh->b_transaction) == transaction && READ_ONCE(jh->b_jlist) != BJ_Metadata) {
            spin_lock(&jh->b_state_lock);
            if (jh->b_transaction == transaction && jh->b_jlist != BJ_Metadata) {
                printk(KERN_ERR "JBD2: assertion failure: h_type=%u h_line_no=%u block_no=%llu jlist=%u\n",
                       unsigned(handle->h_type), unsigned(handle->h_line_no), (unsigned long long)bh->b_blocknr,
                       jh->b_jlist);
                spin_unlock(&jh->b_state_lock);
                WARN_ON_ONCE(1);
                return -EINVAL;
            }
            spin_unlock(&jh->b_state_lock);
        }
        return 0;
    }
    journal = transaction->t_journal;
    spin_lock(&jh->b_state_lock);
    if (is_handle_aborted(handle)) {
        ret = -EROFS;
        goto out_unlock_bh;
    }
    if (jh->b_modified == 0) {
        if (WARN_ON_ONCE(jbd2_handle_buffer_credits(handle) <= 0)) {
            ret = -ENOSPC;
            goto out_unlock_bh;
        }
        jh->b_modified = 1;
        // One credit per buffer and transaction. Whatever is left over is returned to the
        // transaction in stop_this_handle.
        handle->h_total_credits--;
    }
    if (jh->b_transaction == transaction && jh->b_jlist == BJ_Metadata) {
        if (jh->b_transaction != journal->j_running_transaction) {
            jbd2_transaction *r = journal->j_running_transaction;
            printk(KERN_ERR "JBD2: %s: jh->b_transaction (%llu, %p, %u) != journal->j_running_transaction (%p, %u)\n",
                   journal->j_devname, (unsigned long long)bh->b_blocknr, static_cast<void *>(jh->b_transaction),
                   jh->b_transaction ? jh->b_transaction->t_tid : 0, static_cast<void *>(r), r ? r->t_tid : 0);
            ret = -EINVAL;
        }
        goto out_unlock_bh;
    }
    set_buffer_jbddirty(bh);
    // The committing transaction still owns the head, so it cannot be filed here. With b_modified
    // set, __jbd2_journal_refile_buffer puts it on the next transaction's metadata list later.
    if (jh->b_transaction != transaction) {
        if (jh->b_transaction != journal->j_committing_transaction || jh->b_next_transaction != transaction) {
            printk(KERN_ERR "jbd2_journal_dirty_metadata: %s: bad jh for block %llu: transaction (%p, %u), "
                            "jh->b_transaction (%p, %u), jh->b_next_transaction (%p, %u), jlist %u\n",
                   journal->j_devname, (unsigned long long)bh->b_blocknr, static_cast<void *>(transaction),
                   transaction->t_tid, static_cast<void *>(jh->b_transaction),
                   jh->b_transaction ? jh->b_transaction->t_tid : 0, static_cast<void *>(jh->b_next_transaction),
                   jh->b_next_transaction ? jh->b_next_transaction->t_tid : 0, jh->b_jlist);
            WARN_ON(1);
            ret = -EINVAL;
        }
        goto out_unlock_bh;
    }
    if (WARN_ON_ONCE(jh->b_frozen_data)) {
        ret = -EINVAL;
        goto out_unlock_bh;
    }
    spin_lock(&journal->j_list_lock);
    __jbd2_journal_file_buffer(jh, transaction, BJ_Metadata);
    spin_unlock(&journal->j_list_lock);
out_unlock_bh:
    spin_unlock(&jh->b_state_lock);
    return ret;
}

// Drops a freed metadata buffer from journalling, so that its contents are neither logged nor
// written for nothing. Past the abort check it consumes the caller's buffer reference. The path
// depends on whether this transaction, the committing one or none owns the head.
int jbd2_journal_forget(handle_t *handle, buffer_head *bh)
{
    if (is_handle_aborted(handle))
        return -EROFS;
    jbd2_transaction *transaction = handle->h_transaction;
    jbd2_journal *journal = transaction->t_journal;
    int err = 0;
    bool drop_reserve = false;
    bool wait_for_writeback = false;
    bool drop_jh = false;
    // Aborting waits for the journal's superblock: it runs after the state lock is released.
    bool abort = false;
    jbd2_journal_head *jh = jbd2_journal_grab_journal_head(bh);
    if (!jh) {
        __bforget(bh);
        return 0;
    }
    spin_lock(&jh->b_state_lock);
    // A buffer with a committed copy is under undo access, and such a block is not expected to be
    // freed.
    if (jh->b_committed_data) {
        printk(KERN_ERR "JBD2 unexpected failure: %s: %s;\n", "jbd2_journal_forget", "!jh->b_committed_data");
        printk(KERN_ERR "inconsistent data on disk\n");
        err = -EIO;
        goto drop;
    }
    {
        unsigned was_modified = jh->b_modified;
        jh->b_modified = 0;
        if (jh->b_transaction == transaction) {
            if (WARN_ON_ONCE(jh->b_frozen_data)) {
                err = -EINVAL;
                abort = true;
                goto drop;
            }
            // Cleared before the head is taken off its list, as the unlink would turn jbddirty
            // into dirty and have the freed block written.
            clear_buffer_dirty(bh);
            clear_buffer_jbddirty(bh);
            // The buffer took a credit when it was dirtied but will not be logged now, so the
            // handle gets that credit back at the end.
            if (was_modified)
                drop_reserve = true;
            spin_lock(&journal->j_list_lock);
            // An older transaction still waits for this block to reach the disk. Once this
            // transaction commits, the freeing makes that write unnecessary, so the head stays on
            // the forget list until then.
            if (jh->b_cp_transaction) {
                __jbd2_journal_temp_unlink_buffer(jh);
                __jbd2_journal_file_buffer(jh, transaction, BJ_Forget);
            } else {
                __jbd2_journal_unfile_buffer(jh);
                drop_jh = true;
            }
            spin_unlock(&journal->j_list_lock);
        } else if (jh->b_transaction) {
            if (WARN_ON_ONCE(jh->b_transaction != journal->j_committing_transaction)) {
                err = -EINVAL;
                abort = true;
                goto drop;
            }
            // The commit is still using the buffer, so it is only marked as freed. With this
            // transaction as the next one, refiling puts it on the forget list.
            set_buffer_freed(bh);
            if (!jh->b_next_transaction) {
                spin_lock(&journal->j_list_lock);
                jh->b_next_transaction = transaction;
                spin_unlock(&journal->j_list_lock);
            } else {
                if (WARN_ON_ONCE(jh->b_next_transaction != transaction)) {
                    err = -EINVAL;
                    abort = true;
                    goto drop;
                }
                if (was_modified)
                    drop_reserve = true;
            }
        } else {
            spin_lock(&journal->j_list_lock);
            // On no checkpoint list, or removed from it now: nothing more.
            if (jh->b_cp_transaction && jbd2_journal_try_remove_checkpoint(jh) < 0) {
                clear_buffer_dirty(bh);
                __jbd2_journal_file_buffer(jh, transaction, BJ_Forget);
                wait_for_writeback = true;
            }
            spin_unlock(&journal->j_list_lock);
        }
    }
drop:
    __brelse(bh);
    spin_unlock(&jh->b_state_lock);
    if (abort)
        jbd2_journal_abort(journal, err);
    // Sleeps, so it has to come after the state lock is released.
    if (wait_for_writeback)
        wait_on_buffer(bh);
    // Two references may have to go: the one from the filing, if the head was unfiled, and below
    // it the one grabbed at the top.
    if (drop_jh)
        jbd2_journal_put_journal_head(jh);
    jbd2_journal_put_journal_head(jh);
    if (drop_reserve)
        handle->h_total_credits++;
    return err;
}

// ---- Invalidation and release -------------------------------------------------------------------

namespace {

// Unfiles a head of a truncated buffer: true when the buffer may be freed.
bool __dispose_buffer(jbd2_journal_head *jh, jbd2_transaction *transaction)
{
    buffer_head *bh = jh2bh(jh);
    // The checkpoint entry must last until the transaction commits, so the head moves to its
    // forget list. A head on no transaction reaches this function only with a checkpoint entry, so
    // the unfiling below always finds an owner.
    if (jh->b_cp_transaction) {
        __jbd2_journal_temp_unlink_buffer(jh);
        // After the unlink, because that may have just turned jbddirty into dirty.
        clear_buffer_dirty(bh);
        __jbd2_journal_file_buffer(jh, transaction, BJ_Forget);
        return false;
    }
    __jbd2_journal_unfile_buffer(jh);
    jbd2_journal_put_journal_head(jh);
    return true;
}

// Detaches one truncated buffer from the journal and strips its mapping. Returns 1 if the buffer
// may be freed, 0 if the journal still needs it, and -EBUSY if the caller has to wait for the
// commit. The state lock is held so that the running and committing transactions stay the same.
int journal_unmap_buffer(jbd2_journal *journal, buffer_head *bh, bool partial_page)
{
    bool may_free = true;
    jbd2_journal_head *jh = jbd2_journal_grab_journal_head(bh);
    if (!jh)
        goto zap_buffer_unlocked;
    write_lock(&journal->j_state_lock);
    spin_lock(&jh->b_state_lock);
    spin_lock(&journal->j_list_lock);
    {
        jbd2_transaction *transaction = jh->b_transaction;
        if (!transaction) {
            if (!jh->b_cp_transaction)
                goto zap_buffer;
            // The contents already reached their place on disk, so the checkpoint entry has served
            // its purpose.
            if (!buffer_dirty(bh)) {
                __jbd2_journal_remove_checkpoint(jh);
                goto zap_buffer;
            }
            // The truncation may belong to the running transaction. Until it commits, a crash
            // brings the old file back, so the checkpoint entry is kept on that transaction's
            // forget list. The same goes for the committing one below.
            if (journal->j_running_transaction) {
                may_free = __dispose_buffer(jh, journal->j_running_transaction);
                goto zap_buffer;
            }
            if (journal->j_committing_transaction) {
                may_free = __dispose_buffer(jh, journal->j_committing_transaction);
                goto zap_buffer;
            }
            // With no transaction in progress the truncation must already be committed, and the
            // old contents are no longer needed.
            clear_buffer_jbddirty(bh);
            __jbd2_journal_remove_checkpoint(jh);
            goto zap_buffer;
        } else if (transaction == journal->j_committing_transaction) {
            // Part of the page stays in use, so the buffer cannot be left behind for the commit to
            // clean up as is done for a whole page.
            if (partial_page) {
                spin_unlock(&journal->j_list_lock);
                spin_unlock(&jh->b_state_lock);
                write_unlock(&journal->j_state_lock);
                jbd2_journal_put_journal_head(jh);
                return bh->b_bdev ? -EBUSY : 0;
            }
            // The commit still needs the buffer, so it keeps its mapping and is marked as freed.
            // If it is jbddirty, the running transaction becomes the next owner, so that refiling
            // puts it on the forget list.
            set_buffer_freed(bh);
            if (journal->j_running_transaction && buffer_jbddirty(bh))
                jh->b_next_transaction = journal->j_running_transaction;
            jh->b_modified = 0;
            spin_unlock(&journal->j_list_lock);
            spin_unlock(&jh->b_state_lock);
            write_unlock(&journal->j_state_lock);
            jbd2_journal_put_journal_head(jh);
            return 0;
        } else {
            BUG_ON(transaction != journal->j_running_transaction);
            may_free = __dispose_buffer(jh, transaction);
        }
    }
zap_buffer:
    jh->b_modified = 0;
    spin_unlock(&journal->j_list_lock);
    spin_unlock(&jh->b_state_lock);
    write_unlock(&journal->j_state_lock);
    jbd2_journal_put_journal_head(jh);
zap_buffer_unlocked:
    // Unfiling may have left the buffer dirty; clearing that here keeps truncated contents from
    // being written. The mapping flags go as well, so a later use has to map the block afresh.
    clear_buffer_dirty(bh);
    BUG_ON(buffer_jbddirty(bh));
    clear_buffer_mapped(bh);
    clear_buffer_req(bh);
    clear_buffer_new(bh);
    clear_buffer_delay(bh);
    clear_buffer_unwritten(bh);
    bh->b_bdev = nullptr;
    return may_free;
}

} // namespace

// Invalidates the buffers lying wholly inside the byte range, and frees them all if the range
// covers the whole folio and the journal needs none of them. The folio has to be locked. An error
// from a buffer ends the walk at once.
int jbd2_journal_invalidate_folio(jbd2_journal *journal, folio *f, size_t offset, size_t length)
{
    size_t stop = offset + length;
    bool partial_page = offset != 0 || length < folio_bytes(f);
    BUG_ON(!folio_test_locked(f));
    // The second test catches an overflow of offset + length, where the sum wraps around to less
    // than length.
    BUG_ON(stop > folio_bytes(f) || stop < length);
    buffer_head *head = folio_buffers(f);
    if (!head)
        return 0;
    bool may_free = true;
    size_t curr_off = 0;
    buffer_head *bh = head;
    do {
        buffer_head *next = bh->b_this_page;
        size_t next_off = curr_off + bh->b_size;
        if (next_off > stop)
            return 0;
        // A buffer starting before the offset keeps its valid front part. With 1024-byte buffers
        // and offset 1000, the first buffer is skipped and the walk begins with the one at 1024.
        if (offset <= curr_off) {
            lock_buffer(bh);
            int ret = journal_unmap_buffer(journal, bh, partial_page);
            unlock_buffer(bh);
            if (ret < 0)
                return ret;
            may_free &= ret != 0;
        }
        curr_off = next_off;
        bh = next;
    } while (bh != head);
    if (!partial_page && may_free) {
        if (try_to_free_buffers(f))
            BUG_ON(folio_buffers(f));
    }
    return 0;
}

// Lets memory reclaim free a folio's buffers if the journal no longer holds any of them. Heads
// that are just waiting on a checkpoint list are released first where possible; a single remaining
// head is enough to refuse.
bool jbd2_journal_try_to_free_buffers(jbd2_journal *journal, folio *f)
{
    if (WARN_ON_ONCE(!folio_test_locked(f)))
        return false;
    buffer_head *head = folio_buffers(f);
    buffer_head *bh = head;
    bool has_jh = false;
    do {
        jbd2_journal_head *jh = jbd2_journal_grab_journal_head(bh);
        // In a do-while loop, continue goes to the condition, which moves bh to the next buffer,
        // so nothing is skipped or repeated.
        if (!jh)
            continue;
        spin_lock(&jh->b_state_lock);
        if (!jh->b_transaction && !jh->b_next_transaction && jh->b_cp_transaction) {
            spin_lock(&journal->j_list_lock);
            jbd2_journal_try_remove_checkpoint(jh);
            spin_unlock(&journal->j_list_lock);
        }
        spin_unlock(&jh->b_state_lock);
        jbd2_journal_put_journal_head(jh);
        // Checked after the put, since that may have detached the head when no other reference was
        // left.
        if (buffer_jbd(bh))
            has_jh = true;
    } while (!has_jh && (bh = bh->b_this_page) != head);
    if (has_jh)
        return false;
    return try_to_free_buffers(f);
}

// ---- Ordered-data inodes ------------------------------------------------------------------------

namespace {

kmem_cache *jbd2_inode_cache;

constexpr unsigned JBD2_ORDERED_PAGE_SHIFT = 12; // ranges count 4096-byte pages

// Files the record on the handle's transaction with the given flags and widens its range to
// cover bytes [start_byte, start_byte + length).
int jbd2_journal_file_inode(handle_t *handle, jbd2_inode *jinode, unsigned long flags, s64 start_byte,
                            s64 length)
{
    if (is_handle_aborted(handle))
        return -EROFS;
    jbd2_transaction *transaction = handle->h_transaction;
    jbd2_journal *journal = transaction->t_journal;
    // An empty range files nothing: a write of no bytes orders no data.
    if (length <= 0)
        return 0;
    // The range is kept as pages with an exclusive end. Start byte 5000 and length 3000 end at
    // byte 7999, so both bytes are in page 1 and the range is [1, 2).
    u32 start_page = u32(u64(start_byte) >> JBD2_ORDERED_PAGE_SHIFT);
    u32 end_page = u32((u64(start_byte + length - 1) >> JBD2_ORDERED_PAGE_SHIFT) + 1);

    spin_lock(&journal->j_list_lock);
    jinode->i_flags |= flags;
    // Equal bounds mean an empty range. Otherwise one range has to cover everything: adding [5, 6)
    // to [1, 2) gives [1, 6), gap included. This comes before the transaction test so that
    // repeated writes in one transaction also widen it.
    if (jinode->i_dirty_start != jinode->i_dirty_end) {
        if (start_page < jinode->i_dirty_start)
            jinode->i_dirty_start = start_page;
        if (end_page > jinode->i_dirty_end)
            jinode->i_dirty_end = end_page;
    } else {
        jinode->i_dirty_start = start_page;
        jinode->i_dirty_end = end_page;
    }
    if (jinode->i_transaction == transaction || jinode->i_next_transaction == transaction) {
        spin_unlock(&journal->j_list_lock);
        return 0;
    }
    transaction->t_need_data_flush = 1;
    // A record can stay with the committing transaction and have this one as its next. Any other
    // owner, or a next one already set, breaks that rule and aborts the journal.
    if (jinode->i_transaction) {
        if (jinode->i_next_transaction || jinode->i_transaction != journal->j_committing_transaction) {
            printk(KERN_ERR "JBD2: %s: assertion failure: i_next_transaction=%p i_transaction=%p "
                            "j_committing_transaction=%p\n",
                   journal->j_devname, static_cast<void *>(jinode->i_next_transaction),
                   static_cast<void *>(jinode->i_transaction),
                   static_cast<void *>(journal->j_committing_transaction));
            WARN_ON_ONCE(1);
            goto fail;
        }
        jinode->i_next_transaction = transaction;
        spin_unlock(&journal->j_list_lock);
        return 0;
    }
    if (WARN_ON_ONCE(jinode->i_next_transaction))
        goto fail;
    jinode->i_transaction = transaction;
    list_add(&jinode->i_list, &transaction->t_inode_list);
    spin_unlock(&journal->j_list_lock);
    return 0;
fail:
    spin_unlock(&journal->j_list_lock);
    // Runs after j_list_lock is released, as aborting can sleep.
    jbd2_journal_abort(journal, -EINVAL);
    return -EINVAL;
}

// Waits for write-back of the record's range and reports the page cache's recorded error,
// leaving it recorded.
int jbd2_wait_inode_range(jbd2_inode *jinode)
{
    if (jinode->i_dirty_end == jinode->i_dirty_start)
        return 0;
    address_space *mapping = jinode->i_vfs_inode->i_mapping;
    loff_t start = loff_t(jinode->i_dirty_start) << JBD2_ORDERED_PAGE_SHIFT;
    // The wait takes an inclusive last byte, hence the minus one: pages [1, 2) become bytes 4096
    // to 8191. The bounds are widened before the shift so that high page numbers do not lose bits.
    loff_t end = (loff_t(jinode->i_dirty_end) << JBD2_ORDERED_PAGE_SHIFT) - 1;
    return filemap_fdatawait_range_keep_errors(mapping, start, end);
}

} // namespace

int jbd2_journal_init_inode_cache()
{
    jbd2_inode_cache = kmem_cache_create("jbd2_inode", sizeof(jbd2_inode), 0, 0, nullptr);
    if (!jbd2_inode_cache) {
        printk(KERN_EMERG "JBD2: failed to create inode cache\n");
        return -ENOMEM;
    }
    return 0;
}

void jbd2_journal_destroy_inode_cache()
{
    kmem_cache_destroy(jbd2_inode_cache);
    jbd2_inode_cache = nullptr;
}

jbd2_inode *jbd2_alloc_inode(gfp_t gfp_flags)
{
    return static_cast<jbd2_inode *>(kmem_cache_alloc(jbd2_inode_cache, gfp_flags));
}

void jbd2_free_inode(jbd2_inode *jinode) { kmem_cache_free(jbd2_inode_cache, jinode); }

// Puts a record into its unfiled state: on no transaction, with an empty page range. It has to run
// before the record is first filed, since jbd2_alloc_inode does not initialise it.
void jbd2_journal_init_jbd_inode(jbd2_inode *jinode, inode *inode)
{
    jinode->i_transaction = nullptr;
    jinode->i_next_transaction = nullptr;
    INIT_LIST_HEAD(&jinode->i_list);
    jinode->i_vfs_inode = inode;
    jinode->i_flags = 0;
    jinode->i_dirty_start = 0;
    jinode->i_dirty_end = 0;
}

// For data the commit has to write out itself and then wait for.
int jbd2_journal_inode_ranged_write(handle_t *handle, jbd2_inode *jinode, s64 start_byte, s64 length)
{
    return jbd2_journal_file_inode(handle, jinode, JI_WRITE_DATA | JI_WAIT_DATA, start_byte, length);
}

// For data whose write-back the caller starts: without JI_WRITE_DATA, jbd2_submit_inode_data skips
// the record unless an earlier ranged write set that flag.
int jbd2_journal_inode_ranged_wait(handle_t *handle, jbd2_inode *jinode, s64 start_byte, s64 length)
{
    return jbd2_journal_file_inode(handle, jinode, JI_WAIT_DATA, start_byte, length);
}

// Writes the data beyond the new size before a truncate if the inode belongs to the committing
// transaction. Otherwise the truncate could drop pages that this commit has yet to write, and a
// crash would leave its metadata pointing at blocks with old contents.
int jbd2_journal_begin_ordered_truncate(jbd2_journal *journal, jbd2_inode *jinode, s64 new_size)
{
    if (!jinode->i_transaction)
        return 0;
    read_lock(&journal->j_state_lock);
    jbd2_transaction *commit_trans = journal->j_committing_transaction;
    read_unlock(&journal->j_state_lock);
    spin_lock(&journal->j_list_lock);
    jbd2_transaction *inode_trans = jinode->i_transaction;
    spin_unlock(&journal->j_list_lock);
    // A running transaction has not started to commit, so nothing has to be written ahead of the
    // truncate.
    if (inode_trans != commit_trans)
        return 0;
    int ret = filemap_fdatawrite_range(jinode->i_vfs_inode->i_mapping, new_size, 0x7fffffffffffffffll);
    if (ret)
        jbd2_journal_abort(journal, ret);
    return ret;
}

// Unlinks a record from its transaction, so that its memory or its inode can go away. Does nothing
// without a journal.
void jbd2_journal_release_jbd_inode(jbd2_journal *journal, jbd2_inode *jinode)
{
    if (!journal)
        return;
restart:
    spin_lock(&journal->j_list_lock);
    // The commit is writing this inode's data: wait until it has finished with the record.
    // The bit wait registers before it tests the flag, so the commit's wake-up is not lost.
    if (jinode->i_flags & JI_COMMIT_RUNNING) {
        spin_unlock(&journal->j_list_lock);
        out_of_line_wait_on_bit(&jinode->i_flags, int(__JI_COMMIT_RUNNING), bit_wait, TASK_UNINTERRUPTIBLE);
        // The flags and the owner may have changed while the lock was dropped, so both are looked
        // at again.
        goto restart;
    }
    if (jinode->i_transaction) {
        list_del(&jinode->i_list);
        jinode->i_transaction = nullptr;
    }
    spin_unlock(&journal->j_list_lock);
}

// Starts write-back of an inode's ordered data through the filesystem's hook. A missing record,
// flag or hook counts as nothing to do and returns 0.
int jbd2_submit_inode_data(jbd2_journal *journal, jbd2_inode *jinode)
{
    if (!jinode || !(jinode->i_flags & JI_WRITE_DATA))
        return 0;
    if (!journal->j_submit_inode_data_buffers)
        return 0;
    return journal->j_submit_inode_data_buffers(jinode);
}

// Counterpart of jbd2_submit_inode_data: waits for the recorded range if the record asks for it.
// An inode or mapping that is already gone leaves nothing to wait for.
int jbd2_wait_inode_data(jbd2_journal *journal, jbd2_inode *jinode)
{
    (void)journal;
    if (!jinode || !(jinode->i_flags & JI_WAIT_DATA) || !jinode->i_vfs_inode ||
        !jinode->i_vfs_inode->i_mapping)
        return 0;
    return jbd2_wait_inode_range(jinode);
}

// Waits whatever the flags say; an empty range returns at once.
int jbd2_journal_finish_inode_data_buffers(jbd2_inode *jinode) { return jbd2_wait_inode_range(jinode); }

} // namespace vorel
