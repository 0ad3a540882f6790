// Freezing and quiescing queues, entry with its no-wait, power-management and dying forms, the
// freeze wait's time-out, and the two unbalanced ends: an unfreeze without a freeze and a
// power-management clear without a set, which both leave the queue usable.
#include <vorel/completion.h>
#include <vorel/delay.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/kthread.h>
#include <vorel/sched.h>

#include "block_env.h"

using namespace vorel;

namespace {

// Takes a memdisk's request queue through freezing, power-management-only mode and quiescing, and
// checks each step by the result of an entry, the nesting count or the number of warnings trapped.
// Entries that must not sleep are made directly with BLK_MQ_REQ_NOWAIT; one expected to sleep runs
// in its own task through start_waiter, so the test can go on to the step that wakes it. Every
// successful entry is paired with blk_queue_exit, because a reference still held keeps a freeze
// wait from finishing. Each test brings the queue's counts back to zero before it destroys the
// disk.
bool counter_dead(request_queue *q) { return q->q_usage_counter.percpu_count_ptr & __PERCPU_REF_DEAD; }

// Lives on the test's stack while another task writes to it, so the test has to wait for done
// before the variable goes out of scope.
struct enter_waiter {
    request_queue *q;
    unsigned flags;
    // Starts at 1, which is neither success (0) nor a negative errno, so a result that was never
    // written can't pass for either.
    int rc = 1;
    completion done;
};

int enter_fn(void *arg)
{
    auto *w = static_cast<enter_waiter *>(arg);
    w->rc = blk_queue_enter(w->q, w->flags);
    // Only an entry that returned 0 took a reference; exiting after -ENODEV would drop one that
    // was never held.
    if (w->rc == 0)
        blk_queue_exit(w->q);
    // Comes last: once done is signalled the test may read rc and leave the scope that holds w.
    complete(&w->done);
    return 0;
}

// Starts a task entering the queue and lets it run until it sleeps.
void start_waiter(enter_waiter *w)
{
    init_completion(&w->done);
    task_struct *t = kthread_create(enter_fn, w, "enter-waiter");
    ASSERT_FALSE(IS_ERR(t));
    wake_up_process(t);
    // Without this pause a later check that done is still unset could pass merely because the task
    // had not run yet.
    msleep(10);
}

} // namespace

TEST(freeze, nested_freezes_kill_once_and_revive_once_waking_the_waiting_entry)
{
    block_test::run([] {
        memdisk::memdisk *md = memdisk::create(100);
        request_queue *q = md->q;
        blk_freeze_queue_start(q);
        EXPECT_TRUE(counter_dead(q));
        blk_freeze_queue_start(q);
        EXPECT_EQ(q->mq_freeze_depth, 2);
        blk_mq_freeze_queue_wait(q);
        EXPECT_EQ(blk_queue_enter(q, BLK_MQ_REQ_NOWAIT), -EAGAIN);

        enter_waiter w{q, 0};
        start_waiter(&w);
        EXPECT_FALSE(completion_done(&w.done));
        // Depth goes from 2 to 1, so the counter stays dead and the waiter sleeps on.
        blk_mq_unfreeze_queue_nomemrestore(q);
        msleep(10);
        EXPECT_TRUE(counter_dead(q)) << "the inner unfreeze revives nothing";
        EXPECT_FALSE(completion_done(&w.done));
        // Depth goes from 1 to 0, which revives the counter and lets the waiting entry through.
        blk_mq_unfreeze_queue_nomemrestore(q);
        EXPECT_FALSE(counter_dead(q));
        wait_for_completion(&w.done);
        EXPECT_EQ(w.rc, 0);
        EXPECT_EQ(blk_queue_enter(q, BLK_MQ_REQ_NOWAIT), 0);
        blk_queue_exit(q);

        // A dying queue sends its waiters away.
        blk_freeze_queue_start(q);
        enter_waiter d{q, 0};
        start_waiter(&d);
        // The flag goes up before the drain, so the waiter finds the queue dying when it wakes and
        // returns -ENODEV instead of sleeping again.
        blk_queue_flag_set(QUEUE_FLAG_DYING, q);
        blk_queue_start_drain(q);
        wait_for_completion(&d.done);
        EXPECT_EQ(d.rc, -ENODEV);
        EXPECT_EQ(blk_queue_enter(q, 0), -ENODEV);
        EXPECT_FALSE(blk_get_queue(q));
        // Two unfreezes, because the drain counts as a freeze on top of the one started above.
        blk_mq_unfreeze_queue_nomemrestore(q);
        blk_mq_unfreeze_queue_nomemrestore(q);
        memdisk::destroy(md);
    });
}

TEST(freeze, the_timed_wait_gives_0_while_a_bio_never_ends_and_the_time_left_once_it_does)
{
    block_test::run([] {
        memdisk::memdisk *md = memdisk::create(100);
        request_queue *q = md->q;
        md->mode = memdisk::completion::deferred;
        ASSERT_EQ(blk_queue_enter(q, 0), 0); // a bio inside the queue holds a usage reference
        blk_freeze_queue_start(q);
        EXPECT_EQ(blk_mq_freeze_queue_wait_timeout(q, 20), 0);
        blk_queue_exit(q);
        // The reference is gone, so the wait succeeds, and success is at least 1 to stay distinct
        // from the 0 of a time-out.
        EXPECT_GE(blk_mq_freeze_queue_wait_timeout(q, 20), 1);
        blk_mq_unfreeze_queue_nomemrestore(q);

        // A no-wait bio on a frozen live disk ends with AGAIN and quietly; on a dead disk, IOERR.
        blk_freeze_queue_start(q);
        block_test::endio_record r;
        bio b;
        bio_init(&b, md->whole, nullptr, 0, REQ_OP_READ | REQ_NOWAIT);
        b.end_io = block_test::record_endio;
        b.private_data = &r;
        md->q->limits.features |= BLK_FEAT_NOWAIT;
        submit_bio(&b);
        EXPECT_EQ(r.status, BLK_STS_AGAIN);
        EXPECT_TRUE(bio_flagged(&b, BIO_QUIET));
        set_bit(DISK_STATE_DEAD, &md->disk.state);
        // This bio lacks REQ_NOWAIT and the queue is still frozen; the dead disk state is what
        // makes the submission end instead of sleep.
        bio_init(&b, md->whole, nullptr, 0, REQ_OP_READ);
        b.end_io = block_test::record_endio;
        b.private_data = &r;
        submit_bio(&b);
        EXPECT_EQ(r.status, BLK_STS_IOERR);
        EXPECT_TRUE(md->seen.empty());
        blk_mq_unfreeze_queue_nomemrestore(q);
        memdisk::destroy(md);
    });
}

TEST(freeze, an_unbalanced_unfreeze_warns_and_the_next_freeze_still_kills_the_counter)
{
    block_test::run([] {
        memdisk::memdisk *md = memdisk::create(100);
        request_queue *q = md->q;
        {
            warn_capture w;
            blk_mq_unfreeze_queue_nomemrestore(q);
            EXPECT_EQ(w.traps, 1);
        }
        // The depth must not stay at -1: the next freeze would then only reach 0, while it is the
        // step from 0 to 1 that kills the counter.
        EXPECT_EQ(q->mq_freeze_depth, 0);
        EXPECT_FALSE(counter_dead(q));
        blk_freeze_queue_start(q);
        EXPECT_EQ(q->mq_freeze_depth, 1);
        EXPECT_TRUE(counter_dead(q)) << "the freeze holds new I/O off";
        EXPECT_EQ(blk_queue_enter(q, BLK_MQ_REQ_NOWAIT), -EAGAIN);
        blk_mq_unfreeze_queue_nomemrestore(q);
        EXPECT_EQ(blk_queue_enter(q, BLK_MQ_REQ_NOWAIT), 0);
        blk_queue_exit(q);
        memdisk::destroy(md);
    });
}

TEST(freeze, power_management_mode_admits_only_its_entries_and_a_clear_below_zero_keeps_0)
{
    block_test::run([] {
        memdisk::memdisk *md = memdisk::create(100);
        request_queue *q = md->q;
        blk_set_pm_only(q);
        blk_set_pm_only(q);
        EXPECT_EQ(blk_queue_enter(q, BLK_MQ_REQ_NOWAIT), -EAGAIN);
        EXPECT_EQ(blk_queue_enter(q, BLK_MQ_REQ_NOWAIT | BLK_MQ_REQ_PM), 0);
        blk_queue_exit(q);
        enter_waiter w{q, 0};
        start_waiter(&w);
        // The count goes from 2 to 1, so ordinary entries still wait.
        blk_clear_pm_only(q);
        msleep(10);
        EXPECT_FALSE(completion_done(&w.done)) << "nested modes end at the last clear";
        blk_clear_pm_only(q);
        wait_for_completion(&w.done);
        EXPECT_EQ(w.rc, 0);
        {
            warn_capture wc;
            blk_clear_pm_only(q);
            blk_clear_pm_only(q);
            EXPECT_EQ(wc.traps, 1) << "warned once";
        }
        // Two surplus clears would take a plain counter to -2; here it is held at 0.
        EXPECT_EQ(atomic_read(&q->pm_only), 0);
        EXPECT_EQ(blk_queue_enter(q, BLK_MQ_REQ_NOWAIT), 0) << "ordinary entries still admitted";
        blk_queue_exit(q);
        memdisk::destroy(md);
    });
}

TEST(freeze, quiescing_nests_and_an_unbalanced_unquiesce_changes_nothing)
{
    block_test::run([] {
        memdisk::memdisk *md = memdisk::create(100);
        request_queue *q = md->q;
        blk_mq_quiesce_queue(q);
        // The no-wait form raises the same depth as the waiting one, so each needs its own
        // unquiesce.
        blk_mq_quiesce_queue_nowait(q);
        EXPECT_TRUE(blk_queue_quiesced(q));
        EXPECT_EQ(q->quiesce_depth, 2);
        blk_mq_unquiesce_queue(q);
        EXPECT_TRUE(blk_queue_quiesced(q));
        blk_mq_unquiesce_queue(q);
        EXPECT_FALSE(blk_queue_quiesced(q));
        {
            warn_capture w;
            blk_mq_unquiesce_queue(q);
            EXPECT_EQ(w.traps, 1);
        }
        EXPECT_EQ(q->quiesce_depth, 0);
        EXPECT_FALSE(blk_queue_quiesced(q));
        memdisk::destroy(md);
    });
}
