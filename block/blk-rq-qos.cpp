// The request QoS chain: hooks that walk a queue's policies from the head and call each slot a
// policy fills, the attaching and detaching of policies (with the queue frozen, so that the
// hooks walk the chain without locks), the in-flight slot wait and the depth calculator.
#include <vorel/blk-rq-qos.h>

#include <vorel/blk-mq.h>
#include <vorel/bug.h>
#include <vorel/export.h>
#include <vorel/mutex.h>
#include <vorel/sched.h>

namespace vorel {

// ---- Hooks ----------------------------------------------------------------------------------

template <typename F> static void rq_qos_walk(rq_qos *rqos, F call)
{
    // next is read after the call returns, so a hook must leave its policy linked and allocated.
    // An empty chain makes no call.
    for (; rqos; rqos = rqos->next)
        call(rqos);
}

void __rq_qos_cleanup(rq_qos *rqos, bio *b)
{
    rq_qos_walk(rqos, [&](rq_qos *r) { if (r->ops->cleanup) r->ops->cleanup(r, b); });
}
void __rq_qos_done(rq_qos *rqos, request *rq)
{
    rq_qos_walk(rqos, [&](rq_qos *r) { if (r->ops->done) r->ops->done(r, rq); });
}
void __rq_qos_issue(rq_qos *rqos, request *rq)
{
    rq_qos_walk(rqos, [&](rq_qos *r) { if (r->ops->issue) r->ops->issue(r, rq); });
}
void __rq_qos_requeue(rq_qos *rqos, request *rq)
{
    rq_qos_walk(rqos, [&](rq_qos *r) { if (r->ops->requeue) r->ops->requeue(r, rq); });
}
void __rq_qos_throttle(rq_qos *rqos, bio *b)
{
    rq_qos_walk(rqos, [&](rq_qos *r) { if (r->ops->throttle) r->ops->throttle(r, b); });
}
void __rq_qos_track(rq_qos *rqos, request *rq, bio *b)
{
    rq_qos_walk(rqos, [&](rq_qos *r) { if (r->ops->track) r->ops->track(r, rq, b); });
}
void __rq_qos_merge(rq_qos *rqos, request *rq, bio *b)
{
    rq_qos_walk(rqos, [&](rq_qos *r) { if (r->ops->merge) r->ops->merge(r, rq, b); });
}
void __rq_qos_done_bio(rq_qos *rqos, bio *b)
{
    rq_qos_walk(rqos, [&](rq_qos *r) { if (r->ops->done_bio) r->ops->done_bio(r, b); });
}
void __rq_qos_queue_depth_changed(rq_qos *rqos)
{
    rq_qos_walk(rqos, [&](rq_qos *r) { if (r->ops->queue_depth_changed) r->ops->queue_depth_changed(r); });
}

// ---- Management -----------------------------------------------------------------------------

int rq_qos_add(rq_qos *rqos, gendisk *disk, int id, const rq_qos_ops *ops)
{
    request_queue *q = disk->queue;
    rqos->disk = disk;
    rqos->id = id;
    rqos->ops = ops;
    rqos->next = nullptr;
    blk_mq_freeze_queue_nomemsave(q);
    for (rq_qos *r = q->rq_qos; r; r = r->next) {
        // One policy per id. A duplicate leaves the chain as it was, and the queue is unfrozen
        // before the error return so that I/O can go on.
        if (r->id == id) {
            blk_mq_unfreeze_queue_nomemrestore(q);
            return -EBUSY;
        }
    }
    // New policies go in at the head, so hooks reach the latest one first: after adding A and then
    // B they call B, then A.
    rqos->next = q->rq_qos;
    q->rq_qos = rqos;
    blk_queue_flag_set(QUEUE_FLAG_QOS_ENABLED, q);
    blk_mq_unfreeze_queue_nomemrestore(q);
    return 0;
}

void rq_qos_del(rq_qos *rqos)
{
    request_queue *q = rqos->disk->queue;
    blk_mq_freeze_queue_nomemsave(q);
    // cur points at the link rather than the policy, so removing the head needs no special case. A
    // policy that is not on the chain changes nothing.
    for (rq_qos **cur = &q->rq_qos; *cur; cur = &(*cur)->next) {
        if (*cur == rqos) {
            *cur = rqos->next;
            break;
        }
    }
    // The flag covers the whole chain, so it stays set while another policy remains.
    if (!q->rq_qos)
        blk_queue_flag_clear(QUEUE_FLAG_QOS_ENABLED, q);
    blk_mq_unfreeze_queue_nomemrestore(q);
}

void rq_qos_exit(request_queue *q)
{
    mutex_lock(&q->rq_qos_mutex);
    // Each policy is unlinked, and its next pointer read, before its exit hook runs, so the hook
    // may free it.
    while (rq_qos *rqos = q->rq_qos) {
        q->rq_qos = rqos->next;
        if (rqos->ops->exit)
            rqos->ops->exit(rqos);
    }
    blk_queue_flag_clear(QUEUE_FLAG_QOS_ENABLED, q);
    mutex_unlock(&q->rq_qos_mutex);
}

// ---- The in-flight slot wait ----------------------------------------------------------------

bool rq_wait_inc_below(rq_wait *rqw, unsigned limit)
{
    // A failed exchange reloads cur, so the limit is tested again against the fresh count. With a
    // limit of 4, a count of 3 becomes 4 and the next caller gets false; a limit of 0 refuses
    // everyone.
    int cur = atomic_read(&rqw->inflight);
    do {
        if (unsigned(cur) >= limit)
            return false;
    } while (!atomic_try_cmpxchg(&rqw->inflight, &cur, cur + 1));
    return true;
}

namespace {
// Lives on the sleeper's stack. The waker finds it from the embedded wq entry, so it must stay
// valid until that entry is off the wait queue.
struct rq_qos_wait_data {
    wait_queue_entry wq;
    rq_wait *rqw;
    acquire_inflight_cb_t *cb;
    void *private_data;
    bool got_token;
};
} // namespace

// A waker takes the slot on the sleeper's behalf; a failed take stops the wake-up walk, so
// that the slots go to the sleepers in their order.
static int rq_qos_wake_function(wait_queue_entry *curr, unsigned, int, void *)
{
    auto *data = container_of(curr, rq_qos_wait_data, wq);
    if (!data->cb(data->rqw, data->private_data))
        return -1;
    // The task is read before got_token is published, since the sleeper may act on the token at
    // once. The entry is unlinked last: while it is still queued, the sleeper's finish_wait() has
    // to take the queue lock that the waker holds.
    task_struct *task = static_cast<task_struct *>(curr->private_);
    WRITE_ONCE(data->got_token, true);
    wake_up_process(task);
    list_del_init(&curr->entry);
    return 1;
}

void rq_qos_wait(rq_wait *rqw, void *private_data, acquire_inflight_cb_t *acquire_inflight_cb,
                 cleanup_cb_t *cleanup_cb)
{
    // The fast path is taken only when nobody is queued, so a newcomer does not overtake the
    // sleepers.
    if (!waitqueue_active(&rqw->wait) && acquire_inflight_cb(rqw, private_data))
        return;
    rq_qos_wait_data data = {};
    data.wq.flags = 0;
    data.wq.private_ = current;
    data.wq.func = rq_qos_wake_function;
    INIT_LIST_HEAD(&data.wq.entry);
    data.rqw = rqw;
    data.cb = acquire_inflight_cb;
    data.private_data = private_data;
    // Returns true if the queue was empty before this entry. The first sleeper must try once more,
    // because a slot freed before it queued may have woken nobody; later sleepers rely on the
    // wakers.
    bool first = prepare_to_wait_exclusive(&rqw->wait, &data.wq, TASK_UNINTERRUPTIBLE);
    if (!READ_ONCE(data.got_token) && first && acquire_inflight_cb(rqw, private_data)) {
        finish_wait(&rqw->wait, &data.wq);
        // A waker may have handed a slot over between the test and the removal: one too many.
        if (READ_ONCE(data.got_token))
            cleanup_cb(rqw, private_data);
        return;
    }
    for (;;) {
        if (READ_ONCE(data.got_token))
            break;
        io_schedule();
        // The state is set before got_token is tested again, so a wake-up arriving in between
        // makes the next io_schedule() return instead of being lost.
        set_current_state(TASK_UNINTERRUPTIBLE);
    }
    finish_wait(&rqw->wait, &data.wq);
}

// ---- Depth scaling --------------------------------------------------------------------------

bool rq_depth_calc_max_depth(rq_depth *rqd)
{
    bool ret = false;
    unsigned depth;
    // A device of depth 1 cannot be scaled by fractions, so it switches between 1 and 2. The
    // return value tells whether the ceiling was reached.
    if (rqd->queue_depth == 1) {
        if (rqd->scale_step > 0) {
            rqd->max_depth = 1;
        } else {
            rqd->max_depth = 2;
            ret = true;
        }
        return ret;
    }
    depth = rqd->default_depth < rqd->queue_depth ? rqd->default_depth : rqd->queue_depth;
    // Positive steps halve the depth and negative ones double it, never going below 1 on the way
    // down. With a default of 64 and a queue depth of 128, step 2 gives 1 + (63 >> 2) = 16, while
    // step -1 gives 127, which is cut to 96 (three quarters of 128) and returns true.
    if (rqd->scale_step > 0) {
        unsigned shift = rqd->scale_step < 31 ? unsigned(rqd->scale_step) : 31u;
        depth = 1 + ((depth - 1) >> shift);
    } else if (rqd->scale_step < 0) {
        unsigned maxd = 3 * rqd->queue_depth / 4;
        depth = 1 + ((depth - 1) << unsigned(-rqd->scale_step));
        if (depth > maxd) {
            depth = maxd;
            ret = true;
        }
    }
    rqd->max_depth = depth;
    return ret;
}

bool rq_depth_scale_up(rq_depth *rqd)
{
    // At the ceiling the step stays put; otherwise it would drift downwards and later scale-downs
    // would have to undo steps that had no effect.
    if (rqd->scaled_max)
        return false;
    rqd->scale_step--;
    rqd->scaled_max = rq_depth_calc_max_depth(rqd);
    return true;
}

bool rq_depth_scale_down(rq_depth *rqd, bool hard_throttle)
{
    if (rqd->max_depth == 1)
        return false;
    // A hard throttle drops all the scaling up at once: step -3 goes to 0, where a soft one goes
    // to -2.
    if (rqd->scale_step < 0 && hard_throttle)
        rqd->scale_step = 0;
    else
        rqd->scale_step++;
    rqd->scaled_max = false;
    rq_depth_calc_max_depth(rqd);
    return true;
}

EXPORT_SYMBOL(rq_qos_add);
EXPORT_SYMBOL(rq_qos_del);
EXPORT_SYMBOL(rq_qos_wait);

} // namespace vorel
