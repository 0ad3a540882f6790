// Freezing and quiescing request queues: a freeze refuses new entries and waits until every
// usage reference is gone; a quiesce lets requests in but stops their dispatch to the driver.
// Both nest; their effects start at the first level and end at the last.
#include <vorel/blkdev.h>
#include <vorel/bug.h>
#include <vorel/rcupdate.h>
#include <vorel/spinlock.h>
#include <vorel/wait.h>

namespace vorel {

void blk_freeze_queue_start(request_queue *q)
{
    mutex_lock(&q->mq_freeze_lock);
    if (++q->mq_freeze_depth == 1) {
        percpu_ref_kill(&q->q_usage_counter);
        mutex_unlock(&q->mq_freeze_lock);
        if (queue_is_mq(q))
            blk_mq_run_hw_queues(q, false);
    } else {
        mutex_unlock(&q->mq_freeze_lock);
    }
}

void blk_freeze_queue_start_non_owner(request_queue *q) { blk_freeze_queue_start(q); }

void blk_mq_freeze_queue_wait(request_queue *q)
{
    wait_event(q->mq_freeze_wq, percpu_ref_is_zero(&q->q_usage_counter));
}

long blk_mq_freeze_queue_wait_timeout(request_queue *q, unsigned long timeout)
{
    return wait_event_timeout(q->mq_freeze_wq, percpu_ref_is_zero(&q->q_usage_counter), timeout);
}

void blk_mq_freeze_queue_nomemsave(request_queue *q)
{
    blk_freeze_queue_start(q);
    blk_mq_freeze_queue_wait(q);
}

void __blk_mq_unfreeze_queue(request_queue *q, bool force_atomic)
{
    mutex_lock(&q->mq_freeze_lock);
    if (force_atomic)
        q->q_usage_counter.data->force_atomic = true;
    // An unfreeze without a freeze is reported and changes nothing: a depth below zero would
    // make the next freeze start from -1 and never kill the usage counter.
    if (WARN_ON_ONCE(q->mq_freeze_depth <= 0)) {
        mutex_unlock(&q->mq_freeze_lock);
        return;
    }
    if (--q->mq_freeze_depth == 0) {
        percpu_ref_resurrect(&q->q_usage_counter);
        wake_up_all(&q->mq_freeze_wq);
    }
    mutex_unlock(&q->mq_freeze_lock);
}

void blk_mq_unfreeze_queue_nomemrestore(request_queue *q) { __blk_mq_unfreeze_queue(q, false); }
void blk_mq_unfreeze_queue_non_owner(request_queue *q) { __blk_mq_unfreeze_queue(q, false); }

void blk_mq_quiesce_queue_nowait(request_queue *q)
{
    unsigned long flags;
    spin_lock_irqsave(&q->queue_lock, flags);
    if (!q->quiesce_depth++)
        blk_queue_flag_set(QUEUE_FLAG_QUIESCED, q);
    spin_unlock_irqrestore(&q->queue_lock, flags);
}

// Dispatches run inside RCU read sections (a blocking tag set's sleepable sections are the
// request layer's to wait for): one grace period lets the running ones leave.
void blk_mq_quiesce_queue(request_queue *q)
{
    blk_mq_quiesce_queue_nowait(q);
    if (queue_is_mq(q))
        synchronize_rcu();
}

void blk_mq_unquiesce_queue(request_queue *q)
{
    unsigned long flags;
    bool run_queue = false;
    spin_lock_irqsave(&q->queue_lock, flags);
    if (WARN_ON_ONCE(q->quiesce_depth <= 0)) {
        ;
    } else if (!--q->quiesce_depth) {
        blk_queue_flag_clear(QUEUE_FLAG_QUIESCED, q);
        run_queue = true;
    }
    spin_unlock_irqrestore(&q->queue_lock, flags);
    if (run_queue && queue_is_mq(q))
        blk_mq_run_hw_queues(q, true);
}

} // namespace vorel
