// Handles and transactions on a loaded journal (1025 blocks: 341 buffers per transaction, 2 of
// overhead, a user maximum of 339): credits and their limits, nesting, revoke credits,
// extending and restarting, the update barrier and reserved handles, synchronous stops; the
// metadata-buffer operations with frozen copies, forgetting and invalidation; checkpointing and
// the shrinker; commit requests, the commit thread's timer, forced commits and fast commits.
#include "jbd2_env.h"

#include <vorel/delay.h>
#include <vorel/jiffies.h>
#include <vorel/kthread.h>
#include <vorel/pagemap.h>
#include <vorel/sched.h>
#include <vorel/shrinker.h>

using namespace vorel;
using namespace jbd2_test;
using block_test::run;

// A start is refused on either of two limits: block credits plus reservation above 339, or the
// reservation alone above half of 339, rounded down to 169. The accepted case sits on both limits
// at once: 170 + 169 = 339.
TEST(jbd2_handles, credits_up_to_the_user_maximum_and_one_more_is_refused)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        int max = jbd2_max_user_trans_buffers(e.j);
        EXPECT_EQ(max, 339);
        // Half the maximum reserved plus the rest as block credits: accepted.
        handle_t *h = jbd2__journal_start(e.j, max - max / 2, max / 2, 0, GFP_NOFS, 0, 0);
        ASSERT_FALSE(IS_ERR(h));
        // Reserved credits are counted on the journal as well as in the transaction. Nobody
        // detaches the reserved handle here, so stopping its parent frees it and the count falls
        // from 169 back to 0.
        EXPECT_EQ(atomic_read(&e.j->j_reserved_credits), max / 2);
        EXPECT_EQ(jbd2_journal_stop(h), 0);
        EXPECT_EQ(atomic_read(&e.j->j_reserved_credits), 0);
        // The earlier stop gave its unused credits back, so the running transaction is charged
        // with its overhead of 2 alone, and a full 339 brings it to exactly 341.
        h = jbd2_journal_start(e.j, max);
        ASSERT_FALSE(IS_ERR(h));
        EXPECT_EQ(jbd2_journal_stop(h), 0);
        // The charge is read before the refused start and compared after it: a refusal must leave
        // the transaction's credits as they were, or repeated failures would use up its room.
        int before = atomic_read(&e.j->j_running_transaction->t_outstanding_credits);
        warn_capture w;
        h = jbd2_journal_start(e.j, max + 1);
        EXPECT_EQ(PTR_ERR(h), -ENOSPC);
        EXPECT_NE(test_log::plain().find("wants too many credits credits:340 rsv_credits:0 max:339\n"),
                  std::string::npos) << test_log::plain();
        EXPECT_EQ(w.traps, 1);
        EXPECT_EQ(atomic_read(&e.j->j_running_transaction->t_outstanding_credits), before);
        // A reservation above half: refused as well.
        h = jbd2__journal_start(e.j, 1, max / 2 + 1, 0, GFP_NOFS, 0, 0);
        // In total 1 + 170 = 171 credits is well below 339, so this refusal comes from the half
        // limit alone. A failed start must also leave no current handle on the task.
        EXPECT_EQ(PTR_ERR(h), -ENOSPC);
        EXPECT_EQ(journal_current_handle(), nullptr);
    });
}

// A start on a task that already has a handle returns that handle with one more reference. The 10
// credits asked for by the inner start are not added; code that nests must fit in what the outer
// start reserved.
TEST(jbd2_handles, nested_starts_share_the_handle_and_only_the_last_stop_detaches)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        handle_t *a = jbd2_journal_start(e.j, 4);
        ASSERT_FALSE(IS_ERR(a));
        handle_t *b = jbd2_journal_start(e.j, 10);
        EXPECT_EQ(a, b);
        EXPECT_EQ(a->h_ref, 2);
        jbd2_transaction *t = a->h_transaction;
        // The inner stop just drops a reference: the handle stays current and still counts as one
        // update, which keeps the transaction from committing under the outer caller.
        EXPECT_EQ(jbd2_journal_stop(b), 0);
        EXPECT_EQ(journal_current_handle(), a);
        EXPECT_EQ(atomic_read(&t->t_updates), 1);
        EXPECT_EQ(jbd2_journal_stop(a), 0);
        EXPECT_EQ(journal_current_handle(), nullptr);
        EXPECT_EQ(atomic_read(&t->t_updates), 0);
        // The 4 unused credits went back at the last stop, which leaves the 2 of overhead. The
        // handle count is 1 because the nested start did not create a handle.
        EXPECT_EQ(atomic_read(&t->t_outstanding_credits), 2) << "the overhead stays charged";
        EXPECT_EQ(atomic_read(&t->t_handle_count), 1);
    });
}

// Revoke records are asked for by number but charged as whole blocks, since the log is written in
// blocks. The stop works out how many records were used and gives back the blocks that were not
// needed.
TEST(jbd2_handles, revoke_credits_round_up_to_blocks_and_unused_ones_go_back)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        int per = e.j->j_revoke_records_per_block;
        // A 4096-byte revoke block has a 16-byte header and here 4 bytes for a block number, which
        // gives 1020 records. Asking for 1021 therefore takes 2 blocks.
        EXPECT_EQ(per, (4096 - 16) / 4);
        handle_t *h = jbd2__journal_start(e.j, 0, 0, per + 1, GFP_NOFS, 0, 0);
        ASSERT_FALSE(IS_ERR(h));
        EXPECT_EQ(h->h_total_credits, 2);
        jbd2_transaction *t = h->h_transaction;
        // One record added of per + 1: one revoke block stays charged.
        h->h_revoke_credits -= 1;
        // The handle asked for 1021 records and has 1020 left, so 1 was used. One record needs one
        // block, so of the 2 blocks charged one goes back: 2 of overhead + 1 = 3.
        EXPECT_EQ(jbd2_journal_stop(h), 0);
        EXPECT_EQ(atomic_read(&t->t_outstanding_revokes), 1);
        EXPECT_EQ(atomic_read(&t->t_outstanding_credits), 2 + 1);
        // None added: all given back.
        h = jbd2__journal_start(e.j, 0, 0, 10, GFP_NOFS, 0, 0);
        ASSERT_FALSE(IS_ERR(h));
        EXPECT_EQ(jbd2_journal_stop(h), 0);
        // The 10 records cost one block at the start. The handle joined the same transaction, and
        // since no record was used its block goes back and the total is 3 again.
        EXPECT_EQ(atomic_read(&t->t_outstanding_credits), 2 + 1);
    });
}

// Extending does not wait. It returns 0 when the credits were added, 1 when the transaction cannot
// take them and the caller has to restart, and a negative error for an aborted handle.
TEST(jbd2_handles, extend_within_the_transaction_limit_and_1_beyond_it_or_when_locked)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        handle_t *h = jbd2_journal_start(e.j, 300);
        ASSERT_FALSE(IS_ERR(h));
        jbd2_transaction *t = h->h_transaction;
        // The transaction holds 300 + 2 = 302 credits, so 39 more reach the limit of 341 exactly.
        // One more would make 342, and that attempt must change neither the handle's nor the
        // transaction's count.
        EXPECT_EQ(jbd2_journal_extend(h, 39, 0), 0);
        EXPECT_EQ(h->h_total_credits, 339);
        EXPECT_EQ(atomic_read(&t->t_outstanding_credits), 341);
        EXPECT_EQ(jbd2_journal_extend(h, 1, 0), 1);
        EXPECT_EQ(atomic_read(&t->t_outstanding_credits), 341);
        EXPECT_EQ(h->h_total_credits, 339);
        EXPECT_EQ(jbd2_journal_stop(h), 0);
        h = jbd2_journal_start(e.j, 1);
        ASSERT_FALSE(IS_ERR(h));
        // The state is set by hand to look like a commit that has begun to close the transaction.
        // There is plenty of room, so the refusal comes from the state alone. It is set back
        // before the handle goes on.
        h->h_transaction->t_state = T_LOCKED;
        EXPECT_EQ(jbd2_journal_extend(h, 1, 0), 1);
        h->h_transaction->t_state = T_RUNNING;
        // Only this handle is marked as aborted, not the journal, so the results below come from
        // the handle's own flag.
        h->h_aborted = 1;
        EXPECT_EQ(jbd2_journal_extend(h, 1, 0), -EROFS);
        // A restart of an aborted handle does nothing; its stop reports -EIO.
        EXPECT_EQ(jbd2_journal_restart(h, 5), 0);
        EXPECT_EQ(journal_current_handle(), h);
        EXPECT_EQ(jbd2_journal_stop(h), -EIO);
    });
}

// A restart ends the handle's part in its transaction, asks for that transaction's commit and
// starts the same handle again with fresh credits. Changes made before and after it can land in
// different commits, so callers must leave the metadata consistent before they restart.
TEST(jbd2_handles, restart_moves_the_handle_to_a_new_transaction_after_requesting_the_commit)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        handle_t *h = jbd2_journal_start(e.j, 2);
        ASSERT_FALSE(IS_ERR(h));
        tid_t tid = h->h_transaction->t_tid;
        ASSERT_EQ(jbd2_journal_restart(h, 3), 0);
        // The restart asks for the commit but does not wait until it is done. The handle carries
        // the 3 new credits, not the old 2 added to them.
        EXPECT_EQ(e.j->j_commit_request, tid);
        EXPECT_EQ(h->h_total_credits, 3);
        // The stop has to come before the wait: a task that waits for a commit while it holds a
        // handle can block the very commit it waits for.
        EXPECT_EQ(jbd2_journal_stop(h), 0);
        EXPECT_EQ(jbd2_log_wait_commit(e.j, tid), 0);
    });
}

TEST(jbd2_handles, lock_updates_holds_back_normal_starts_but_not_reserved_ones)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        handle_t *h = jbd2__journal_start(e.j, 1, 4, 0, GFP_NOFS, 0, 0);
        ASSERT_FALSE(IS_ERR(h));
        handle_t *rsv = h->h_rsv_handle;
        // Clearing the pointer detaches the reservation, so the stop below does not free it along
        // with its parent. From here on the test owns it and must either free it or start it.
        h->h_rsv_handle = nullptr;
        EXPECT_EQ(jbd2_journal_stop(h), 0);
        // With a reservation outstanding the barrier waits for it: give it back first and make
        // a fresh one after the barrier holds.
        jbd2_journal_free_reserved(rsv);
        jbd2_journal_lock_updates(e.j);
        volatile bool started = false;
        // The blocked start needs a task of its own: it sleeps until the barrier is lifted, and it
        // is this task that lifts it.
        worker w([&] {
            handle_t *n = jbd2_journal_start(e.j, 1);
            started = true;
            if (!IS_ERR(n))
                jbd2_journal_stop(n);
        });
        EXPECT_FALSE(started);
        // A reserved handle made before the barrier starts under it.
        EXPECT_EQ(atomic_read(&e.j->j_barrier_count), 1);
        jbd2_journal_unlock_updates(e.j);
        w.join();
        EXPECT_TRUE(started);
        h = jbd2__journal_start(e.j, 1, 3, 0, GFP_NOFS, 0, 0);
        ASSERT_FALSE(IS_ERR(h));
        rsv = h->h_rsv_handle;
        h->h_rsv_handle = nullptr;
        EXPECT_EQ(jbd2_journal_stop(h), 0);
        // The barrier waits for reserved credits to go; a worker starts the reservation.
        volatile bool locked = false;
        // Raising the barrier now has to wait, because 3 credits are still reserved. This needs a
        // second task, since the reservation that holds it up is started and stopped by this one.
        worker l([&] {
            jbd2_journal_lock_updates(e.j);
            locked = true;
        });
        EXPECT_FALSE(locked);
        // A reserved handle may start although a barrier is being raised. If it had to wait as
        // normal starts do, the two would wait for each other: the barrier for the reserved
        // credits, the handle for the barrier.
        EXPECT_EQ(jbd2_journal_start_reserved(rsv, 1, 2), 0);
        EXPECT_EQ(rsv->h_total_credits, 3);
        // Starting the handle turned its reservation into ordinary credits, and stopping it ends
        // the last update. After both steps the barrier has nothing left to wait for and the
        // worker can finish.
        EXPECT_EQ(jbd2_journal_stop(rsv), 0);
        l.join();
        EXPECT_TRUE(locked);
        jbd2_journal_unlock_updates(e.j);
    });
}

TEST(jbd2_handles, synchronous_stops_wait_for_the_commit_and_batch_once_per_writer)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        // With no batch time a synchronous stop goes straight to the commit and does not record
        // the writer, so the field stays 0 until the second half of the test.
        e.j->j_max_batch_time = 0;
        handle_t *h = jbd2_journal_start(e.j, 1);
        ASSERT_FALSE(IS_ERR(h));
        tid_t tid = h->h_transaction->t_tid;
        h->h_sync = 1;
        EXPECT_EQ(jbd2_journal_stop(h), 0);
        EXPECT_TRUE(jbd2_transaction_committed(e.j, tid));
        EXPECT_EQ(e.j->j_last_sync_writer, 0) << "no batching without a batch time";
        e.j->j_max_batch_time = 2000;
        // The first round records this task as the last synchronous writer. The second round finds
        // the same pid and skips the sleep meant to let other writers join the commit.
        for (int i = 0; i < 2; i++) {
            h = jbd2_journal_start(e.j, 1);
            ASSERT_FALSE(IS_ERR(h));
            tid = h->h_transaction->t_tid;
            h->h_sync = 1;
            u64 t0 = ktime_get_ns();
            EXPECT_EQ(jbd2_journal_stop(h), 0);
            u64 waited = ktime_get_ns() - t0;
            EXPECT_TRUE(jbd2_transaction_committed(e.j, tid));
            EXPECT_EQ(e.j->j_last_sync_writer, current->pid);
            // The batch time is in microseconds, so the bound is 2000 * 1000 * 50 ns = 100 ms. It
            // is loose because the measured time includes the commit itself.
            if (i == 1)
                EXPECT_LT(waited, u64(2000) * 1000 * 50) << "the same writer again does not sleep first";
        }
    });
}

// ---- Buffer access ------------------------------------------------------------------------------

TEST(jbd2_access, write_access_in_the_running_transaction_is_granted_without_the_locks)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        // The handle gets a single credit on purpose, so that the test can tell which operations
        // use one: the first dirty does, while asking for write access and the second dirty do
        // not.
        handle_t *h = jbd2_journal_start(e.j, 1);
        buffer_head *bh = e.fs_block(10, 1);
        ASSERT_EQ(jbd2_journal_get_write_access(h, bh), 0);
        jbd2_journal_head *jh = bh2jh(bh);
        EXPECT_EQ(jh->b_jlist, BJ_Reserved);
        // Held locks would deadlock the slow path: the lockless test must answer.
        spin_lock(&jh->b_state_lock);
        lock_buffer(bh);
        EXPECT_EQ(jbd2_journal_get_write_access(h, bh), 0);
        unlock_buffer(bh);
        spin_unlock(&jh->b_state_lock);
        // Two dirties: one credit.
        EXPECT_EQ(jbd2_journal_dirty_metadata(h, bh), 0);
        EXPECT_EQ(jbd2_journal_dirty_metadata(h, bh), 0);
        EXPECT_EQ(h->h_total_credits, 0);
        EXPECT_EQ(jh->b_jlist, BJ_Metadata);
        // The buffer carries the journal's own dirty bit instead of the normal one. With the
        // normal bit set, write-back could put the block in its home place before the log holds
        // it.
        EXPECT_TRUE(buffer_jbddirty(bh));
        EXPECT_FALSE(buffer_dirty(bh));
        // A second buffer finds no credit left.
        buffer_head *b2 = e.fs_block(11, 1);
        ASSERT_EQ(jbd2_journal_get_write_access(h, b2), 0);
        warn_capture w;
        EXPECT_EQ(jbd2_journal_dirty_metadata(h, b2), -ENOSPC);
        // Forgetting the first gives its credit back; the second then fits.
        get_bh(bh);
        // Forgetting a buffer drops one reference to it. The extra one taken just before pays for
        // that, so the brelse at the end still has its own to drop.
        EXPECT_EQ(jbd2_journal_forget(h, bh), 0);
        EXPECT_EQ(h->h_total_credits, 1);
        EXPECT_EQ(jbd2_journal_dirty_metadata(h, b2), 0);
        EXPECT_EQ(jbd2_journal_stop(h), 0);
        brelse(bh);
        brelse(b2);
    });
}

// Makes the running transaction the committing one by hand (as the commit does before it writes),
// and back: the state in which a later handle meets a buffer the commit has not logged yet.
static void to_committing(jbd2_journal *j, jbd2_transaction *t)
{
    // Pointers and state change together under the write lock, so no reader sees the transaction
    // in both roles. The journal must have no other committing transaction, since the pointer is
    // overwritten. With no running transaction left, the next start creates one.
    write_lock(&j->j_state_lock);
    j->j_running_transaction = nullptr;
    j->j_committing_transaction = t;
    t->t_state = T_FLUSH;
    write_unlock(&j->j_state_lock);
}
static void to_running(jbd2_journal *j, jbd2_transaction *t)
{
    // This overwrites the running pointer, so any other running transaction must be kept by the
    // caller. The commit function takes its work from this pointer, which is why the tests come
    // back here before they commit.
    write_lock(&j->j_state_lock);
    j->j_committing_transaction = nullptr;
    j->j_running_transaction = t;
    t->t_state = T_RUNNING;
    write_unlock(&j->j_state_lock);
}

TEST(jbd2_access, a_frozen_copy_is_logged_while_the_next_transaction_changes_the_buffer)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        buffer_head *bh = e.fs_block(20, 0);
        ASSERT_EQ(e.journal_blocks({20}, 0xAA), 0);
        jbd2_transaction *t1 = e.j->j_running_transaction;
        // From here the buffer belongs to a transaction that is past taking updates but has not
        // logged the block. A new writer must not change what that commit will write.
        to_committing(e.j, t1);
        handle_t *h = jbd2_journal_start(e.j, 1);
        ASSERT_FALSE(IS_ERR(h));
        jbd2_transaction *t2 = h->h_transaction;
        ASSERT_NE(t2, t1);
        ASSERT_EQ(jbd2_journal_get_write_access(h, bh), 0);
        jbd2_journal_head *jh = bh2jh(bh);
        // Write access saved the old contents in a frozen copy before it let the new handle in.
        // The buffer stays with the first transaction and is queued for the second through
        // b_next_transaction.
        ASSERT_NE(jh->b_frozen_data, nullptr);
        EXPECT_EQ(u8(jh->b_frozen_data[0]), 0xAA);
        EXPECT_EQ(jh->b_next_transaction, t2);
        // The new contents go straight into the buffer. Without the frozen copy the first commit
        // would log 0xBB, a change that belongs to the second transaction.
        memset(bh->b_data, 0xBB, 4096);
        ASSERT_EQ(jbd2_journal_dirty_metadata(h, bh), 0);
        EXPECT_EQ(h->h_total_credits, 0);
        ASSERT_EQ(jbd2_journal_stop(h), 0);
        // The first transaction's commit, run here while the second waits aside.
        write_lock(&e.j->j_state_lock);
        e.j->j_committing_transaction = nullptr;
        e.j->j_running_transaction = t1;
        t1->t_state = T_RUNNING;
        write_unlock(&e.j->j_state_lock);
        // The commit runs directly on this task, without the commit thread. The second transaction
        // is reachable just through t2 in the meantime and still has its own state and lists.
        jbd2_journal_commit_transaction(e.j);
        EXPECT_EQ(e.jd->block(3), std::vector<uint8_t>(4096, 0xAA)) << "the frozen copy was logged";
        // When the commit is done it frees the frozen copy and files the buffer under the
        // transaction that was queued for it, as metadata still to be logged.
        EXPECT_EQ(jh->b_frozen_data, nullptr);
        EXPECT_EQ(jh->b_transaction, t2);
        EXPECT_EQ(jh->b_jlist, BJ_Metadata);
        to_running(e.j, t2);
        ASSERT_EQ(jbd2_journal_force_commit(e.j), 0);
        // The data block lies three blocks after the first one, at 3 + 3 = 6: between them are the
        // first transaction's commit block in 4 and the second one's descriptor in 5.
        EXPECT_EQ(e.jd->block(6), std::vector<uint8_t>(4096, 0xBB)) << "and the new contents next";
        brelse(bh);
    });
}

TEST(jbd2_access, forgetting_a_buffer_with_a_committed_copy_reports_inconsistent_data)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        buffer_head *bh = e.fs_block(30, 5);
        handle_t *h = jbd2_journal_start(e.j, 1);
        // Undo access does what write access does and also keeps a copy of the contents as they
        // were, here filled with 5. That copy is what makes the forget below fail.
        ASSERT_EQ(jbd2_journal_get_undo_access(h, bh), 0);
        ASSERT_NE(bh2jh(bh)->b_committed_data, nullptr);
        EXPECT_EQ(u8(bh2jh(bh)->b_committed_data[100]), 5);
        get_bh(bh);
        // The failure is reported to the caller and in the log, but it does not abort the handle:
        // the stop after it still returns 0.
        EXPECT_EQ(jbd2_journal_forget(h, bh), -EIO);
        EXPECT_NE(test_log::plain().find("inconsistent data on disk\n"), std::string::npos);
        EXPECT_EQ(jbd2_journal_stop(h), 0);
        brelse(bh);
    });
}

TEST(jbd2_access, invalidating_half_a_folio_of_1k_buffers_is_busy_on_the_committing_transaction)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        // A folio of the file-system device with four 1024-byte buffers.
        folio *f = __filemap_get_folio(e.fs->bdev->bd_mapping, 50, PCF_LOCK | PCF_CREATE, GFP_NOFS);
        ASSERT_FALSE(IS_ERR(f));
        buffer_head *head = create_empty_buffers(f, 1024, 0);
        buffer_head *bhs[4];
        buffer_head *bh = head;
        for (int i = 0; i < 4; i++, bh = bh->b_this_page) {
            bhs[i] = bh;
            bh->b_bdev = e.fs->bdev;
            // Folio 50 starts at byte 50 * 4096, which is block 200 when blocks are 1024 bytes, so
            // the four buffers are blocks 200 to 203.
            bh->b_blocknr = 50 * 4 + u64(i);
            set_buffer_mapped(bh);
            set_buffer_uptodate(bh);
        }
        folio_unlock(f);
        handle_t *h = jbd2_journal_start(e.j, 1);
        // This reference keeps the last buffer for the test through the commit; it is dropped at
        // the end, just before the folio itself is put.
        get_bh(bhs[3]);
        ASSERT_EQ(jbd2_journal_get_write_access(h, bhs[3]), 0);
        ASSERT_EQ(jbd2_journal_dirty_metadata(h, bhs[3]), 0);
        jbd2_transaction *t = h->h_transaction;
        ASSERT_EQ(jbd2_journal_stop(h), 0);
        to_committing(e.j, t);
        folio_lock(f);
        // Offset 2048 with length 2048 covers buffers 2 and 3. Buffer 3 is part of the committing
        // transaction and cannot be taken away yet, so the caller gets -EBUSY and has to try again
        // after the commit. Buffers 0 and 1 lie before the range and must stay mapped.
        EXPECT_EQ(jbd2_journal_invalidate_folio(e.j, f, 2048, 2048), -EBUSY);
        EXPECT_TRUE(buffer_mapped(bhs[0]) && buffer_mapped(bhs[1]));
        EXPECT_TRUE(buffer_mapped(bhs[3]));
        folio_unlock(f);
        to_running(e.j, t);
        ASSERT_EQ(jbd2_journal_force_commit(e.j), 0);
        brelse(bhs[3]);
        folio_put(f);
    });
}

// ---- Checkpointing ------------------------------------------------------------------------------

TEST(jbd2_checkpoint, nothing_committed_moves_the_tail_or_nothing)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        // The checkpoint code expects its caller to hold this mutex, which keeps two checkpoints
        // from working on the same lists.
        mutex_lock(&e.j->j_checkpoint_mutex);
        EXPECT_EQ(jbd2_log_do_checkpoint(e.j), 0);
        mutex_unlock(&e.j->j_checkpoint_mutex);
        EXPECT_EQ(e.fs->writes(), 0u);
        EXPECT_EQ(e.j->j_checkpoint_transactions, nullptr);
    });
}

TEST(jbd2_checkpoint, buffers_written_home_already_drop_the_transaction_without_io)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        ASSERT_EQ(e.journal_blocks({80, 81}, 7), 0);
        ASSERT_EQ(jbd2_journal_force_commit(e.j), 0);
        // A committed transaction stays on the checkpoint list while its blocks may not have
        // reached their home places, because until then the log holds the sole good copy of them.
        ASSERT_NE(e.j->j_checkpoint_transactions, nullptr);
        EXPECT_EQ(atomic64_read(&e.j->j_checkpoint_jh_count), 2);
        // Normal write-back writes them home.
        for (u64 b : {80, 81}) {
            buffer_head *bh = __find_get_block(e.fs->bdev, b, 4096);
            ASSERT_NE(bh, nullptr);
            ASSERT_TRUE(buffer_dirty(bh));
            ASSERT_EQ(sync_dirty_buffer(bh), 0);
            brelse(bh);
        }
        // The record of writes is cleared so that the count below covers the checkpoint alone and
        // not the write-back just done.
        e.fs->md->seen.clear();
        mutex_lock(&e.j->j_checkpoint_mutex);
        EXPECT_EQ(jbd2_log_do_checkpoint(e.j), 0);
        mutex_unlock(&e.j->j_checkpoint_mutex);
        EXPECT_EQ(e.fs->writes(), 0u);
        EXPECT_EQ(e.j->j_checkpoint_transactions, nullptr);
        EXPECT_EQ(atomic64_read(&e.j->j_checkpoint_jh_count), 0);
    });
}

TEST(jbd2_checkpoint, a_relogged_buffer_forces_its_commit_and_the_65th_goes_in_a_second_batch)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        std::vector<u64> blocks;
        for (u64 i = 0; i < 65; i++)
            blocks.push_back(200 + i);
        ASSERT_EQ(e.journal_blocks(blocks, 4), 0);
        ASSERT_EQ(jbd2_journal_force_commit(e.j), 0);
        jbd2_transaction *t = e.j->j_checkpoint_transactions;
        ASSERT_NE(t, nullptr);
        // Block 200 joins the running transaction again.
        handle_t *h = jbd2_journal_start(e.j, 1);
        // Block 200 is now on the first transaction's checkpoint list and in the running
        // transaction too. Its newest contents are not in the log yet, so the checkpoint may not
        // write it home and has to have the running transaction committed first.
        buffer_head *bh = e.fs_block(200, 4);
        ASSERT_EQ(jbd2_journal_get_write_access(h, bh), 0);
        ASSERT_EQ(jbd2_journal_dirty_metadata(h, bh), 0);
        tid_t relog = h->h_transaction->t_tid;
        ASSERT_EQ(jbd2_journal_stop(h), 0);
        brelse(bh);
        e.fs->md->seen.clear();
        // The id is copied now because the checkpoint frees the transaction, after which t must
        // not be read.
        tid_t ttid = t->t_tid;
        mutex_lock(&e.j->j_checkpoint_mutex);
        EXPECT_EQ(jbd2_log_do_checkpoint(e.j), 0);
        mutex_unlock(&e.j->j_checkpoint_mutex);
        EXPECT_TRUE(jbd2_transaction_committed(e.j, relog));
        // Of the 65 blocks, 201 to 264 are written home, which makes 64. Block 200 moved to the
        // list of the transaction that logged it last, and it is written when that one is
        // checkpointed.
        EXPECT_EQ(e.fs->writes(), 64u) << "the re-logged block went to the later transaction";
        // The first transaction is gone; the one that holds block 200 waits.
        ASSERT_NE(e.j->j_checkpoint_transactions, nullptr);
        EXPECT_NE(e.j->j_checkpoint_transactions->t_tid, ttid);
        (void)ttid;
    });
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        std::vector<u64> blocks;
        for (u64 i = 0; i < 65; i++)
            blocks.push_back(300 + i);
        ASSERT_EQ(e.journal_blocks(blocks, 6), 0);
        ASSERT_EQ(jbd2_journal_force_commit(e.j), 0);
        e.fs->md->seen.clear();
        // Held-back completions make the batches visible: the checkpoint submits 64 writes, then
        // has to wait for them before it goes on.
        e.fs->md->mode = memdisk::completion::deferred;
        mutex_lock(&e.j->j_checkpoint_mutex);
        worker w([&] { jbd2_log_do_checkpoint(e.j); });
        EXPECT_EQ(e.fs->md->waiting.size(), 64u) << "the first batch";
        memdisk::complete_waiting(e.fs->md);
        // The short sleep gives the worker time to wake up, finish the first batch and submit the
        // next.
        schedule_timeout_uninterruptible(2);
        EXPECT_EQ(e.fs->md->waiting.size(), 1u) << "the 65th alone";
        // The mode is changed before the last write is completed, so that a write submitted after
        // this point does not stay in the queue with nobody to complete it while this task is in
        // the join.
        e.fs->md->mode = memdisk::completion::in_order;
        memdisk::complete_waiting(e.fs->md);
        w.join();
        mutex_unlock(&e.j->j_checkpoint_mutex);
        EXPECT_EQ(e.j->j_checkpoint_transactions, nullptr);
        // Block 364 is 300 + 64, the 65th block, so this shows that the second batch reached the
        // disk too.
        EXPECT_EQ(e.fs->block(364), std::vector<uint8_t>(4096, 6));
    });
}

TEST(jbd2_checkpoint, the_shrinker_scans_whole_lists_and_resumes_at_the_third_transaction)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        std::vector<jbd2_transaction *> ts;
        for (u64 t = 0; t < 3; t++) {
            std::vector<u64> blocks;
            for (u64 i = 0; i < 6; i++)
                blocks.push_back(400 + t * 10 + i);
            ASSERT_EQ(e.journal_blocks(blocks, u8(t + 1)), 0);
            ASSERT_EQ(jbd2_journal_force_commit(e.j), 0);
        }
        // Written home by normal write-back: clean.
        for (u64 t = 0; t < 3; t++)
            for (u64 i = 0; i < 6; i++) {
                buffer_head *bh = __find_get_block(e.fs->bdev, 400 + t * 10 + i, 4096);
                ASSERT_NE(bh, nullptr);
                ASSERT_EQ(sync_dirty_buffer(bh), 0);
                brelse(bh);
            }
        shrink_control sc = {};
        EXPECT_EQ(e.j->j_shrinker->count_objects(e.j->j_shrinker, &sc), 18u);
        // The checkpoint list is a ring that starts at the oldest transaction, so the one before
        // its head is the newest, here the third.
        tid_t third = e.j->j_checkpoint_transactions->t_cpprev->t_tid;
        sc.nr_to_scan = 10;
        // The scan frees whole transactions' lists: the first 6 buffers leave 4 of the 10 still to
        // scan, and the second list is then done in full, which makes 12. The third is remembered
        // as the place to go on from.
        EXPECT_EQ(e.j->j_shrinker->scan_objects(e.j->j_shrinker, &sc), 12u);
        ASSERT_NE(e.j->j_shrink_transaction, nullptr);
        EXPECT_EQ(e.j->j_shrink_transaction->t_tid, third);
        EXPECT_EQ(e.j->j_shrinker->count_objects(e.j->j_shrinker, &sc), 6u);
        sc.nr_to_scan = 10;
        EXPECT_EQ(e.j->j_shrinker->scan_objects(e.j->j_shrinker, &sc), 6u);
        EXPECT_EQ(e.j->j_checkpoint_transactions, nullptr);
    });
}

TEST(jbd2_checkpoint, waiting_for_godot_is_logged_when_the_thread_is_gone)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        ASSERT_EQ(e.journal_blocks({500}, 1), 0);
        ASSERT_EQ(jbd2_journal_force_commit(e.j), 0);
        handle_t *h = jbd2_journal_start(e.j, 1);
        // The block was committed once and is now logged again, so the checkpoint below cannot
        // finish until the running transaction has been committed.
        buffer_head *bh = e.fs_block(500, 1);
        ASSERT_EQ(jbd2_journal_get_write_access(h, bh), 0);
        ASSERT_EQ(jbd2_journal_dirty_metadata(h, bh), 0);
        ASSERT_EQ(jbd2_journal_stop(h), 0);
        brelse(bh);
        // With the commit thread stopped (as destroy stops it), the checkpoint waits for a
        // commit nobody runs until this task commits the transaction itself.
        jbd2_journal_kill_thread(e.j);
        worker w([&] {
            mutex_lock(&e.j->j_checkpoint_mutex);
            jbd2_log_do_checkpoint(e.j);
            mutex_unlock(&e.j->j_checkpoint_mutex);
        });
        EXPECT_NE(test_log::plain().find("JBD2: jd0: Waiting for Godot: block 500\n"), std::string::npos)
            << test_log::plain();
        EXPECT_FALSE(w.done);
        // This commit takes the place of the stopped thread's. It moves block 500 to the newer
        // transaction, which wakes the worker and lets its checkpoint finish.
        jbd2_journal_commit_transaction(e.j);
        w.join();
    });
}

// ---- Commit requests and the thread -------------------------------------------------------------

TEST(jbd2_thread, a_double_request_returns_1_then_0_and_commits_once)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        ASSERT_EQ(e.journal_blocks({600}, 1), 0);
        tid_t tid = e.j->j_running_transaction->t_tid;
        // The result tells whether this call made a new request: 1 for the first, 0 when the same
        // transaction has been requested already. A 0 is therefore not an error, and waiting for
        // the id works in both cases.
        EXPECT_EQ(jbd2_log_start_commit(e.j, tid), 1);
        EXPECT_EQ(jbd2_log_start_commit(e.j, tid), 0);
        EXPECT_EQ(jbd2_log_wait_commit(e.j, tid), 0);
        // The field counts finished commits here: it is 1 after the first and still 1 after a
        // force that found nothing to commit.
        EXPECT_EQ(e.j->j_stats.ts_tid, 1u);
        EXPECT_EQ(jbd2_complete_transaction(e.j, tid), 0);
        // Nothing running or committing.
        EXPECT_EQ(jbd2_journal_force_commit(e.j), 0);
        EXPECT_EQ(e.j->j_stats.ts_tid, 1u);
        tid_t got = 0;
        EXPECT_EQ(jbd2_journal_start_commit(e.j, &got), 0);
    });
}

// A task that holds a handle cannot wait for the running transaction, since its own handle keeps
// that from committing. The call then makes no request and returns false; once the handle is
// stopped, the same call commits and returns true.
TEST(jbd2_thread, nested_force_with_a_handle_held_waits_only_for_a_committing_transaction)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        handle_t *h = jbd2_journal_start(e.j, 1);
        ASSERT_FALSE(IS_ERR(h));
        tid_t tid = h->h_transaction->t_tid;
        EXPECT_FALSE(jbd2_journal_force_commit_nested(e.j));
        EXPECT_NE(e.j->j_commit_request, tid);
        EXPECT_EQ(jbd2_journal_stop(h), 0);
        EXPECT_TRUE(jbd2_journal_force_commit_nested(e.j));
        EXPECT_TRUE(jbd2_transaction_committed(e.j, tid));
    });
}

TEST(jbd2_thread, the_data_barrier_query_marks_a_running_transaction)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        handle_t *h = jbd2_journal_start(e.j, 1);
        tid_t tid = h->h_transaction->t_tid;
        EXPECT_FALSE(jbd2_trans_will_send_data_barrier(e.j, tid));
        // Without barriers no flush will be sent, whatever the transaction's state. With them, the
        // query on a running transaction also marks it as needing a data flush, so the answer of
        // true is a promise the commit will keep. After the commit there is nothing left to
        // promise.
        e.j->j_flags |= JBD2_BARRIER;
        EXPECT_TRUE(jbd2_trans_will_send_data_barrier(e.j, tid));
        EXPECT_TRUE(h->h_transaction->t_need_data_flush);
        EXPECT_EQ(jbd2_journal_stop(h), 0);
        ASSERT_EQ(jbd2_journal_force_commit(e.j), 0);
        EXPECT_FALSE(jbd2_trans_will_send_data_barrier(e.j, tid));
    });
}

TEST(jbd2_thread, an_expired_transaction_is_committed_by_the_timer)
{
    run([] {
        env e;
        ASSERT_FALSE(IS_ERR(e.create()));
        // The interval is set between creating and loading the journal, before any transaction
        // exists, because a transaction gets its expiry time when it is created.
        e.j->j_commit_interval = 20;
        ASSERT_EQ(jbd2_journal_load(e.j), 0);
        ASSERT_EQ(e.journal_blocks({700}, 1), 0);
        tid_t tid = e.j->j_running_transaction->t_tid;
        // The last requested id is still the one before this transaction, so nobody has asked for
        // its commit. The loop then just sleeps, up to 3000 ticks, and leaves the work to the
        // timer.
        EXPECT_EQ(e.j->j_commit_request, tid - 1);
        for (int i = 0; i < 3000 && !jbd2_transaction_committed(e.j, tid); i++)
            schedule_timeout_uninterruptible(1);
        EXPECT_TRUE(jbd2_transaction_committed(e.j, tid));
    });
}

TEST(jbd2_thread, wait_commit_after_an_abort_is_eio)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load());
        ASSERT_EQ(e.journal_blocks({800}, 1), 0);
        tid_t tid = e.j->j_running_transaction->t_tid;
        jbd2_journal_abort(e.j, -EIO);
        EXPECT_EQ(jbd2_log_wait_commit(e.j, tid), -EIO);
        EXPECT_EQ(jbd2_journal_force_commit(e.j), 0);
        EXPECT_EQ(jbd2_fc_begin_commit(e.j, tid + 1), -EIO);
        EXPECT_EQ(jbd2_journal_destroy(e.j), -EIO);
        // The destroy reports the abort but ends the journal all the same, so the pointer is
        // cleared to keep it from being used again.
        e.j = nullptr;
    });
}

TEST(jbd2_thread, fast_commits_begin_after_a_full_commit_and_hand_out_the_area)
{
    run([] {
        env e;
        ASSERT_TRUE(e.load_fast_commit(1));
        handle_t *h = jbd2_journal_start(e.j, 1);
        tid_t tid = h->h_transaction->t_tid;
        EXPECT_EQ(jbd2_journal_stop(h), 0);
        EXPECT_EQ(jbd2_fc_begin_commit(e.j, tid), -EINVAL) << "no full commit yet";
        ASSERT_EQ(jbd2_journal_force_commit(e.j), 0);
        // The id was covered by the full commit, so there is nothing for a fast commit to add. The
        // caller can take -EALREADY as done. The next handle opens a new transaction, for which a
        // fast commit is allowed.
        EXPECT_EQ(jbd2_fc_begin_commit(e.j, tid), -EALREADY);
        h = jbd2_journal_start(e.j, 1);
        tid = h->h_transaction->t_tid;
        EXPECT_EQ(jbd2_journal_stop(h), 0);
        ASSERT_EQ(jbd2_fc_begin_commit(e.j, tid), 0);
        EXPECT_TRUE(e.j->j_flags & JBD2_FAST_COMMIT_ONGOING);
        // The area is block 1025 .. fc_last − 1: with fc_first = fc_last nothing is handed out.
        buffer_head *bh = nullptr;
        EXPECT_EQ(jbd2_fc_get_buf(e.j, &bh), -EINVAL);
        EXPECT_EQ(jbd2_fc_end_commit(e.j), 0);
        EXPECT_FALSE(e.j->j_flags & JBD2_FAST_COMMIT_ONGOING);
    });
    run([] {
        // A larger area on a longer journal: blocks fc_first .. fc_last − 1, then -EINVAL.
        env e(journal_dev_image("4200K"));
        ASSERT_TRUE(e.load_fast_commit(4));
        // The 4200K image holds 1050 blocks of 4096 bytes. An area of 4 starts at 1050 - 3 = 1047
        // and hands out 3 blocks, just as an area of 1 hands out none.
        EXPECT_EQ(e.j->j_fc_last, 1050u);
        EXPECT_EQ(e.j->j_fc_first, 1047u);
        ASSERT_EQ(jbd2_journal_force_commit(e.j), 0);
        // This empty handle creates a transaction so that the force below has something to commit.
        // A fast commit is accepted only after such a full commit.
        handle_t *h = jbd2_journal_start(e.j, 1);
        tid_t tid = h->h_transaction->t_tid;
        EXPECT_EQ(jbd2_journal_stop(h), 0);
        ASSERT_EQ(jbd2_journal_force_commit(e.j), 0);
        h = jbd2_journal_start(e.j, 1);
        tid = h->h_transaction->t_tid;
        EXPECT_EQ(jbd2_journal_stop(h), 0);
        ASSERT_EQ(jbd2_fc_begin_commit(e.j, tid), 0);
        std::vector<u64> got;
        buffer_head *bh;
        while (jbd2_fc_get_buf(e.j, &bh) == 0) {
            got.push_back(bh->b_blocknr);
            lock_buffer(bh);
            memset(bh->b_data, 0x5C, 4096);
            set_buffer_uptodate(bh);
            // The end_io function unlocks the buffer and drops a reference when the write is done.
            // So the buffer is locked first and gets an extra reference, and the one held for the
            // fast-commit area survives.
            get_bh(bh);
            bh->b_end_io = end_buffer_write_sync;
            submit_bh(REQ_OP_WRITE, bh);
        }
        EXPECT_EQ(got, (std::vector<u64>{1047, 1048, 1049}));
        // The wait has to come before the release, which gives up the buffers, and both before the
        // end of the fast commit, so that its blocks are on disk by then.
        EXPECT_EQ(jbd2_fc_wait_bufs(e.j, 3), 0);
        EXPECT_EQ(jbd2_fc_release_bufs(e.j), 0);
        EXPECT_EQ(jbd2_fc_end_commit(e.j), 0);
        EXPECT_EQ(e.jd->block(1048), std::vector<uint8_t>(4096, 0x5C));
        (void)tid;
    });
}

// A full commit on a journal with fast commits clears the area blocks older fast commits used
// (all of it after a load) and writes every block it logged in place, an escaped one with its
// magic number back; without fast commits the blocks wait for the checkpoint.
TEST(jbd2_thread, a_full_commit_after_fast_commits_clears_their_blocks_and_writes_its_own_in_place)
{
    const std::vector<uint8_t> zero(4096, 0);
    run([&] {
        env e(journal_dev_image("4200K"));
        ASSERT_TRUE(e.load_fast_commit(4));
        ASSERT_EQ(e.j->j_fc_first, 1047u);
        // Records an earlier mount left in the area.
        std::vector<uint8_t> old(3 * 4096, 0x77);
        // The journal cannot know which blocks an earlier mount used, so the first full commit
        // after a load has to clear all three. These bytes would show any block it left out.
        memdisk::write_bytes(e.jd->md, 1047 * 4096, old.data(), old.size());
        ASSERT_EQ(e.journal_blocks({600}, 0xA1), 0);
        {
            handle_t *h = jbd2_journal_start(e.j, 1);
            ASSERT_FALSE(IS_ERR(h));
            buffer_head *bh = e.fs_block(602, 0x3C);
            ASSERT_EQ(jbd2_journal_get_write_access(h, bh), 0);
            // These are the first bytes of a journal block. A data block that starts with them is
            // logged with the four bytes zeroed, so that recovery does not take it for a journal
            // block. The write to its home place must have them back.
            const uint8_t magic[4] = {0xC0, 0x3B, 0x39, 0x98};
            memcpy(bh->b_data, magic, 4);
            ASSERT_EQ(jbd2_journal_dirty_metadata(h, bh), 0);
            brelse(bh);
            ASSERT_EQ(jbd2_journal_stop(h), 0);
        }
        ASSERT_EQ(jbd2_journal_force_commit(e.j), 0);
        for (u64 b : {1047u, 1048u, 1049u})
            EXPECT_EQ(e.jd->block(b), zero) << b;
        EXPECT_EQ(e.fs->block(600), std::vector<uint8_t>(4096, 0xA1));
        std::vector<uint8_t> escaped(4096, 0x3C);
        escaped[0] = 0xC0, escaped[1] = 0x3B, escaped[2] = 0x39, escaped[3] = 0x98;
        EXPECT_EQ(e.fs->block(602), escaped);

        // Two blocks of fast commits, then a full commit.
        handle_t *h = jbd2_journal_start(e.j, 1);
        tid_t tid = h->h_transaction->t_tid;
        EXPECT_EQ(jbd2_journal_stop(h), 0);
        ASSERT_EQ(jbd2_fc_begin_commit(e.j, tid), 0);
        buffer_head *bh;
        // Two of the three blocks are used, 1047 and 1048, so the next full commit has just these
        // to clear.
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(jbd2_fc_get_buf(e.j, &bh), 0);
            lock_buffer(bh);
            memset(bh->b_data, 0x5C, 4096);
            set_buffer_uptodate(bh);
            get_bh(bh);
            bh->b_end_io = end_buffer_write_sync;
            submit_bh(REQ_OP_WRITE, bh);
        }
        EXPECT_EQ(jbd2_fc_wait_bufs(e.j, 2), 0);
        EXPECT_EQ(jbd2_fc_release_bufs(e.j), 0);
        EXPECT_EQ(jbd2_fc_end_commit(e.j), 0);
        EXPECT_EQ(e.jd->block(1048), std::vector<uint8_t>(4096, 0x5C));
        ASSERT_EQ(e.journal_blocks({601}, 0xB2), 0);
        ASSERT_EQ(jbd2_journal_force_commit(e.j), 0);
        EXPECT_EQ(e.jd->block(1047), zero);
        EXPECT_EQ(e.jd->block(1048), zero);
        EXPECT_EQ(e.fs->block(601), std::vector<uint8_t>(4096, 0xB2));
    });
    // The same journal size is loaded without fast commits: after the commit block 600 still holds
    // zeros at home, since its contents are in the log and wait for a checkpoint.
    run([&] {
        env e(journal_dev_image("4200K"));
        ASSERT_TRUE(e.load());
        ASSERT_EQ(e.journal_blocks({600}, 0xA1), 0);
        ASSERT_EQ(jbd2_journal_force_commit(e.j), 0);
        EXPECT_EQ(e.fs->block(600), zero);
    });
}
