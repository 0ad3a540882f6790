// Checkpointing: the checkpoint lists of committed transactions and their ring, writing logged
// buffers home in batches, the log tail and its superblock update, the wait for log space, and
// the shrinker of clean checkpointed buffers.
#include <vorel/jbd2.h>

#include <vorel/blk_plug.h>
#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/jiffies.h>
#include <vorel/printk.h>
#include <vorel/sched.h>

namespace vorel {

namespace {

// Takes a buffer off its transaction's circular checkpoint list; the caller holds j_list_lock. The
// entry's own links are left as they were, so they must not be followed afterwards.
void __buffer_unlink(jbd2_journal_head *jh)
{
    jbd2_transaction *transaction = jh->b_cp_transaction;
    jh->b_cpnext->b_cpprev = jh->b_cpprev;
    jh->b_cpprev->b_cpnext = jh->b_cpnext;
    if (transaction->t_checkpoint_list == jh) {
        transaction->t_checkpoint_list = jh->b_cpnext;
        // The head was just moved to the next entry. If it still names jh, the entry was linked to
        // itself and the list is now empty.
        if (transaction->t_checkpoint_list == jh)
            transaction->t_checkpoint_list = nullptr;
    }
}

// Starts the home writes of the collected buffers and drops the reference taken when each was put
// into the batch. It does not wait for the writes: the rescan in jbd2_log_do_checkpoint finds a
// buffer still locked and waits there. Submitting can sleep, so j_list_lock must not be held.
void __flush_batch(jbd2_journal *journal, int *batch_count)
{
    blk_plug plug;
    blk_start_plug(&plug);
    for (int i = 0; i < *batch_count; i++)
        write_dirty_buffer(journal->j_chkpt_bhs[i], REQ_SYNC | REQ_META | REQ_IDLE);
    blk_finish_plug(&plug);
    for (int i = 0; i < *batch_count; i++) {
        buffer_head *bh = journal->j_chkpt_bhs[i];
        __brelse(bh);
        journal->j_chkpt_bhs[i] = nullptr;
    }
    *batch_count = 0;
}

} // namespace

// Finds the oldest transaction whose log blocks are still needed: first the checkpoint ring, then
// the committing transaction, then the running one. The last has no log start yet, so the head
// stands in for it. Both outputs are set even when the result is false.
bool jbd2_journal_get_log_tail(jbd2_journal *journal, tid_t *tid, unsigned long *block)
{
    // The commit moves a transaction from running to committing and into the ring under these
    // locks. Holding both keeps one from slipping between the tests.
    read_lock(&journal->j_state_lock);
    spin_lock(&journal->j_list_lock);
    jbd2_transaction *transaction = journal->j_checkpoint_transactions;
    if (transaction) {
        *tid = transaction->t_tid;
        *block = transaction->t_log_start;
    } else if ((transaction = journal->j_committing_transaction) != nullptr) {
        *tid = transaction->t_tid;
        *block = transaction->t_log_start;
    } else if ((transaction = journal->j_running_transaction) != nullptr) {
        *tid = transaction->t_tid;
        *block = journal->j_head;
    } else {
        *tid = journal->j_transaction_sequence;
        *block = journal->j_head;
    }
    // With a recorded tail of 7 and an oldest needed transaction 9, the result is true and the log
    // of 7 and 8 can be given up; with 7 as the oldest it is false.
    bool ret = tid_gt(*tid, journal->j_tail_sequence);
    spin_unlock(&journal->j_list_lock);
    read_unlock(&journal->j_state_lock);
    return ret;
}

// Blocks from one log position forward to another around the ring. With j_first 1 and j_last 1001,
// going from 900 to 100 gives 100 - 900 + 1000 = 200; the unsigned wrap in between cancels out.
// Equal positions give 0.
unsigned long jbd2_log_distance(const jbd2_journal *journal, unsigned long from, unsigned long to)
{
    unsigned long d = to - from;
    if (to < from)
        d += journal->j_last - journal->j_first;
    return d;
}

int __jbd2_update_log_tail(jbd2_journal *journal, tid_t tid, unsigned long block, blk_opf_t write_flags)
{
    BUG_ON(!mutex_is_locked(&journal->j_checkpoint_mutex));
    int ret = jbd2_journal_update_sb_log_tail(journal, tid, block, write_flags);
    if (ret)
        return ret;
    // Memory follows only after the superblock write succeeded. Otherwise the freed blocks could
    // be overwritten while the superblock on disk still names them as the start of the log.
    write_lock(&journal->j_state_lock);
    // The distance needs the old j_tail, so this comes before the tail is replaced.
    journal->j_free += jbd2_log_distance(journal, journal->j_tail, block);
    journal->j_tail_sequence = tid;
    journal->j_tail = block;
    write_unlock(&journal->j_state_lock);
    return 0;
}

// The commit works out its new tail long before it applies it, and a checkpoint may have moved the
// tail further meanwhile. The test is therefore made under the mutex, so that the tail does not go
// backwards.
void jbd2_update_log_tail(jbd2_journal *journal, tid_t tid, unsigned long block)
{
    mutex_lock(&journal->j_checkpoint_mutex);
    if (tid_gt(tid, journal->j_tail_sequence))
        __jbd2_update_log_tail(journal, tid, block);
    mutex_unlock(&journal->j_checkpoint_mutex);
}

// Returns 0 when the tail moved, 1 when there was nothing to release and a negative error
// otherwise. The caller holds j_checkpoint_mutex.
int jbd2_cleanup_journal_tail(jbd2_journal *journal)
{
    tid_t first_tid;
    unsigned long blocknr;
    if (is_journal_aborted(journal))
        return -EIO;
    if (!jbd2_journal_get_log_tail(journal, &first_tid, &blocknr))
        return 1;
    if (WARN_ON_ONCE(blocknr == 0)) {
        jbd2_journal_abort(journal, -EUCLEAN);
        return -EUCLEAN;
    }
    // Home writes that have completed may still sit in the device's volatile cache. They must be
    // durable before the log copies are given up, or a power loss could leave neither.
    if ((journal->j_flags & JBD2_BARRIER) && journal->j_fs_dev)
        blkdev_issue_flush(journal->j_fs_dev);
    return __jbd2_update_log_tail(journal, first_tid, blocknr);
}

// Puts a buffer at the head of the transaction's checkpoint list, so the list runs from newest to
// oldest. The buffer must be dirty in one of the two senses and on no other checkpoint list; the
// commit calls this with j_list_lock held.
void __jbd2_journal_insert_checkpoint(jbd2_journal_head *jh, jbd2_transaction *transaction)
{
    BUG_ON(!buffer_dirty(jh2bh(jh)) && !buffer_jbddirty(jh2bh(jh)));
    BUG_ON(jh->b_cp_transaction);
    // This reference belongs to the list membership and is dropped by
    // __jbd2_journal_remove_checkpoint.
    jbd2_journal_grab_journal_head(jh2bh(jh));
    jh->b_cp_transaction = transaction;
    if (!transaction->t_checkpoint_list) {
        jh->b_cpnext = jh->b_cpprev = jh;
    } else {
        jh->b_cpnext = transaction->t_checkpoint_list;
        // The old tail is read here, before the old head's back link is redirected to jh.
        jh->b_cpprev = transaction->t_checkpoint_list->b_cpprev;
        jh->b_cpprev->b_cpnext = jh;
        jh->b_cpnext->b_cpprev = jh;
    }
    transaction->t_checkpoint_list = jh;
    atomic64_inc(&transaction->t_journal->j_checkpoint_jh_count);
}

// Returns 1 when this was the last buffer of a finished transaction, which is then freed. The
// caller must not touch the transaction after that.
int __jbd2_journal_remove_checkpoint(jbd2_journal_head *jh)
{
    jbd2_transaction *transaction = jh->b_cp_transaction;
    if (!transaction)
        return 0;
    jbd2_journal *journal = transaction->t_journal;
    __buffer_unlink(jh);
    jh->b_cp_transaction = nullptr;
    WARN_ON_ONCE(atomic64_read(&journal->j_checkpoint_jh_count) == 0);
    atomic64_dec(&journal->j_checkpoint_jh_count);
    // This may drop the last reference, so jh is not used below.
    jbd2_journal_put_journal_head(jh);
    if (transaction->t_checkpoint_list)
        return 0;
    // A transaction still in commit stays in place even with an empty list; the commit itself
    // drops it at its end.
    if (transaction->t_state != T_FINISHED)
        return 0;
    // The start stamp set by jbd2_log_do_checkpoint is turned into the elapsed time.
    if (transaction->cs_chp_time)
        transaction->cs_chp_time = jbd2_time_diff(transaction->cs_chp_time, jiffies);
    __jbd2_journal_drop_transaction(journal, transaction);
    jbd2_journal_free_transaction(transaction);
    return 1;
}

// Removes the buffer only if it needs no more writing: -EBUSY when it belongs to a transaction, is
// locked or is dirty, else the result of the removal.
int jbd2_journal_try_remove_checkpoint(jbd2_journal_head *jh)
{
    buffer_head *bh = jh2bh(jh);
    if (jh->b_transaction)
        return -EBUSY;
    // The callers hold a spinlock, so sleeping is not possible. A locked buffer may have a write
    // under way with its dirty flag already cleared, which is why the flag alone would not be
    // enough.
    if (!trylock_buffer(bh))
        return -EBUSY;
    if (buffer_dirty(bh)) {
        unlock_buffer(bh);
        return -EBUSY;
    }
    unlock_buffer(bh);
    return __jbd2_journal_remove_checkpoint(jh);
}

// Unlinks a finished transaction from the checkpoint ring; freeing it is left to the caller.
void __jbd2_journal_drop_transaction(jbd2_journal *journal, jbd2_transaction *transaction)
{
    // The shrinker's cursor might name this transaction, so the next scan starts from the ring's
    // head.
    journal->j_shrink_transaction = nullptr;
    if (transaction->t_cpnext) {
        transaction->t_cpnext->t_cpprev = transaction->t_cpprev;
        transaction->t_cpprev->t_cpnext = transaction->t_cpnext;
        if (journal->j_checkpoint_transactions == transaction)
            journal->j_checkpoint_transactions = transaction->t_cpnext;
        // Still the head after stepping to its successor means it was alone in the ring.
        if (journal->j_checkpoint_transactions == transaction)
            journal->j_checkpoint_transactions = nullptr;
    }
    BUG_ON(transaction->t_state != T_FINISHED);
    BUG_ON(transaction->t_buffers || transaction->t_forget || transaction->t_shadow_list ||
           transaction->t_checkpoint_list);
    BUG_ON(atomic_read(&transaction->t_updates));
    BUG_ON(journal->j_committing_transaction == transaction || journal->j_running_transaction == transaction);
}

// Writes home the buffers of the oldest checkpoint transaction only, then tries to move the tail.
// It is entered and left with j_checkpoint_mutex held, but may release it on the way.
int jbd2_log_do_checkpoint(jbd2_journal *journal)
{
    int batch_count = 0;
    int result = jbd2_cleanup_journal_tail(journal);
    if (result <= 0)
        return result;
    result = 0;
    spin_lock(&journal->j_list_lock);
    if (!journal->j_checkpoint_transactions)
        goto out;
    {
        jbd2_transaction *transaction = journal->j_checkpoint_transactions;
        if (transaction->cs_chp_time == 0)
            transaction->cs_chp_time = jiffies;
        // Whenever j_list_lock is dropped the transaction may be freed and its memory reused for
        // another. Pointer and id together recognise it again, the pointer first so that freed
        // memory is not read.
        tid_t this_tid = transaction->t_tid;
restart:
        if (journal->j_checkpoint_transactions != transaction || transaction->t_tid != this_tid)
            goto out;
        while (transaction->t_checkpoint_list) {
            jbd2_journal_head *jh = transaction->t_checkpoint_list;
            buffer_head *bh = jh2bh(jh);
            // A newer transaction has the buffer, so it cannot go home until that one has
            // committed.
            if (jh->b_transaction) {
                jbd2_transaction *t = jh->b_transaction;
                tid_t tid = t->t_tid;
                transaction->cs_forced_to_close++;
                spin_unlock(&journal->j_list_lock);
                if (unlikely(journal->j_flags & JBD2_UNMOUNT))
                    printk(KERN_ERR "JBD2: %s: Waiting for Godot: block %llu\n", journal->j_devname,
                           (unsigned long long)bh->b_blocknr);
                if (batch_count)
                    __flush_batch(journal, &batch_count);
                jbd2_log_start_commit(journal, tid);
                // The commit takes this mutex itself, for instance to move the tail, so waiting
                // for it with the mutex held would deadlock.
                mutex_unlock(&journal->j_checkpoint_mutex);
                jbd2_log_wait_commit(journal, tid);
                mutex_lock(&journal->j_checkpoint_mutex);
                spin_lock(&journal->j_list_lock);
                goto restart;
            }
            if (!trylock_buffer(bh)) {
                // The reference keeps the buffer head alive once the list lock is gone.
                get_bh(bh);
                spin_unlock(&journal->j_list_lock);
                wait_on_buffer(bh);
                __brelse(bh);
                if (batch_count)
                    __flush_batch(journal, &batch_count);
                spin_lock(&journal->j_list_lock);
                goto restart;
            }
            if (!buffer_dirty(bh)) {
                unlock_buffer(bh);
                // The order matters: after a result of 1 the transaction is freed and its list
                // must not be read.
                if (__jbd2_journal_remove_checkpoint(jh) || !transaction->t_checkpoint_list)
                    goto out;
            } else {
                unlock_buffer(bh);
                get_bh(bh);
                if (buffer_jwrite(bh)) {
                    WARN_ON_ONCE(1);
                    __brelse(bh);
                    spin_unlock(&journal->j_list_lock);
                    if (batch_count)
                        __flush_batch(journal, &batch_count);
                    jbd2_journal_abort(journal, -EUCLEAN);
                    return -EUCLEAN;
                }
                journal->j_chkpt_bhs[batch_count++] = bh;
                transaction->cs_written++;
                // The buffer stays on the list and only the head moves past it. A later pass
                // removes it once it is clean.
                transaction->t_checkpoint_list = jh->b_cpnext;
            }
            // Besides a full batch, the batch is written when the head is back at its first
            // buffer. With dirty buffers A, B and C, the head returns to A after C, and the three
            // go out without waiting for more.
            if (batch_count == int(JBD2_NR_BATCH) || need_resched() ||
                (batch_count && transaction->t_checkpoint_list == bh2jh(journal->j_chkpt_bhs[0]))) {
                spin_unlock(&journal->j_list_lock);
                __flush_batch(journal, &batch_count);
                spin_lock(&journal->j_list_lock);
                goto restart;
            }
        }
        if (batch_count) {
            spin_unlock(&journal->j_list_lock);
            __flush_batch(journal, &batch_count);
            spin_lock(&journal->j_list_lock);
            goto restart;
        }
    }
out:
    spin_unlock(&journal->j_list_lock);
    result = jbd2_cleanup_journal_tail(journal);
    // A tail that could not move (1) is no error for the caller.
    return result < 0 ? result : 0;
}

// Entered and left with j_state_lock held for writing. Loops until the log has room for a
// transaction of the largest size or the journal is aborted.
void __jbd2_log_wait_for_space(jbd2_journal *journal)
{
    int nblocks = journal->j_max_transaction_buffers;
    while (jbd2_log_space_left(journal) < (unsigned long)nblocks) {
        write_unlock(&journal->j_state_lock);
        mutex_lock(&journal->j_checkpoint_mutex);
        write_lock(&journal->j_state_lock);
        if (is_journal_aborted(journal)) {
            mutex_unlock(&journal->j_checkpoint_mutex);
            return;
        }
        spin_lock(&journal->j_list_lock);
        // Another task may have made room while this one waited for the mutex.
        unsigned long space_left = jbd2_log_space_left(journal);
        if (space_left < (unsigned long)nblocks) {
            // What to do is decided from copies taken under the locks, as both are dropped before
            // any of the slow work.
            bool chkpt = journal->j_checkpoint_transactions != nullptr;
            tid_t tid = 0;
            bool committing = false;
            if (journal->j_committing_transaction) {
                tid = journal->j_committing_transaction->t_tid;
                committing = true;
            }
            spin_unlock(&journal->j_list_lock);
            write_unlock(&journal->j_state_lock);
            if (chkpt) {
                jbd2_log_do_checkpoint(journal);
            } else if (jbd2_cleanup_journal_tail(journal) <= 0) {
                // The tail moved (or the journal failed): test again.
            } else if (committing) {
                // As in the checkpoint, the commit needs this mutex. The continue then skips the
                // unlock at the end of the loop.
                mutex_unlock(&journal->j_checkpoint_mutex);
                jbd2_log_wait_commit(journal, tid);
                write_lock(&journal->j_state_lock);
                continue;
            } else {
                printk(KERN_ERR "%s: needed %d blocks and only had %d space available\n", "__jbd2_log_wait_for_space",
                       nblocks, int(space_left));
                printk(KERN_ERR "%s: no way to get more journal space in %s\n", "__jbd2_log_wait_for_space",
                       journal->j_devname);
                WARN_ON(1);
                // Nothing is left to checkpoint, to commit or to release. The abort lets the next
                // round leave the loop instead of spinning.
                jbd2_journal_abort(journal, -ENOSPC);
            }
            write_lock(&journal->j_state_lock);
        } else {
            spin_unlock(&journal->j_list_lock);
        }
        mutex_unlock(&journal->j_checkpoint_mutex);
    }
}

namespace {

// Scans one checkpoint list from jh once; *released set when a removal dropped the
// transaction.  The number removed.
unsigned long journal_shrink_one_cp_list(jbd2_journal_head *jh, jbd2_shrink_type type, bool *released)
{
    unsigned long nr_freed = 0;
    *released = false;
    if (!jh)
        return 0;
    // The end is fixed before anything is removed, because the list's head can change during the
    // scan.
    jbd2_journal_head *last_jh = jh->b_cpprev;
    jbd2_journal_head *next_jh = jh;
    do {
        jh = next_jh;
        // Read first, since the removal may free jh.
        next_jh = jh->b_cpnext;
        int ret;
        if (type == JBD2_SHRINK_DESTROY) {
            ret = __jbd2_journal_remove_checkpoint(jh);
        } else {
            ret = jbd2_journal_try_remove_checkpoint(jh);
            if (ret < 0) {
                // In a do-while loop this goes on to the condition, so a busy last buffer still
                // ends the scan.
                if (type == JBD2_SHRINK_BUSY_SKIP)
                    continue;
                break;
            }
        }
        nr_freed++;
        if (ret) {
            *released = true;
            break;
        }
        if (need_resched())
            break;
    } while (jh != last_jh);
    return nr_freed;
}

} // namespace

// Removes clean buffers across the ring until the budget is used up or the ring's end is reached,
// and returns how many went. The budget falls by the buffers removed: from 128, removals of 100
// and then 50 leave 28 and then 0.
unsigned long jbd2_journal_shrink_checkpoint_list(jbd2_journal *journal, unsigned long *nr_to_scan)
{
    unsigned long nr_freed = 0;
again:
    spin_lock(&journal->j_list_lock);
    if (!journal->j_checkpoint_transactions) {
        spin_unlock(&journal->j_list_lock);
        return nr_freed;
    }
    {
        jbd2_transaction *transaction;
        if (journal->j_shrink_transaction)
            transaction = journal->j_shrink_transaction;
        else
            transaction = journal->j_checkpoint_transactions;
        jbd2_transaction *last_transaction = journal->j_checkpoint_transactions->t_cpprev;
        jbd2_transaction *next_transaction = transaction;
        do {
            transaction = next_transaction;
            // Read before the scan, which may free the transaction.
            next_transaction = transaction->t_cpnext;
            bool released;
            unsigned long freed = journal_shrink_one_cp_list(transaction->t_checkpoint_list,
                                                             JBD2_SHRINK_BUSY_SKIP, &released);
            nr_freed += freed;
            *nr_to_scan = *nr_to_scan > freed ? *nr_to_scan - freed : 0;
            if (*nr_to_scan == 0)
                break;
            if (need_resched())
                break;
        } while (transaction != last_transaction);
        // Stopping early leaves the cursor at the next transaction. This also replaces the null
        // that dropping a transaction puts there. The pointer is only compared, as its target may
        // be gone.
        if (transaction != last_transaction)
            journal->j_shrink_transaction = next_transaction;
        else
            journal->j_shrink_transaction = nullptr;
    }
    spin_unlock(&journal->j_list_lock);
    cond_resched();
    // A null cursor means the ring's end was reached, or that a transaction was dropped while the
    // lock was free; either ends the call.
    if (*nr_to_scan && journal->j_shrink_transaction)
        goto again;
    return nr_freed;
}

// Cleans transactions from the oldest on, with j_list_lock held by the caller. It stops at the
// first one that is not released, because the log tail cannot pass it anyway.
void __jbd2_journal_clean_checkpoint_list(jbd2_journal *journal, jbd2_shrink_type type)
{
    if (WARN_ON_ONCE(type == JBD2_SHRINK_BUSY_SKIP))
        return;
    jbd2_transaction *transaction = journal->j_checkpoint_transactions;
    if (!transaction)
        return;
    jbd2_transaction *last_transaction = transaction->t_cpprev;
    jbd2_transaction *next_transaction = transaction;
    do {
        transaction = next_transaction;
        next_transaction = transaction->t_cpnext;
        bool released;
        journal_shrink_one_cp_list(transaction->t_checkpoint_list, type, &released);
        if (need_resched())
            return;
        if (!released)
            return;
    } while (transaction != last_transaction);
}

// Empties the ring without writing anything: buffers are taken off even when dirty. A pass may
// stop early when the processor is wanted, so passes repeat, with the lock released in between,
// until no transaction remains.
void jbd2_journal_destroy_checkpoint(jbd2_journal *journal)
{
    for (;;) {
        spin_lock(&journal->j_list_lock);
        if (!journal->j_checkpoint_transactions) {
            spin_unlock(&journal->j_list_lock);
            break;
        }
        __jbd2_journal_clean_checkpoint_list(journal, JBD2_SHRINK_DESTROY);
        spin_unlock(&journal->j_list_lock);
        cond_resched();
    }
}

} // namespace vorel
