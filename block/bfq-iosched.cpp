// BFQ ("bfq"), the proportional-share I/O scheduler: every process gets a queue of its
// synchronous I/O per actuator (asynchronous I/O shares queues per priority), each queue a
// weight from its I/O priority; the device goes to one queue at a time with a budget in
// sectors, the next queue chosen by weighted fair queueing (bfq-wf2q.cpp).  This file holds
// the data, set-up and teardown, the tunables, how a request finds its queue, insertion,
// merging, completion bookkeeping and the depth limits.
#include "bfq-iosched.h"

#include <vorel/blk-ia-ranges.h>
#include <vorel/blk-stat.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/ioprio.h>
#include <vorel/jiffies.h>
#include <vorel/kstrtox.h>
#include <vorel/math64.h>
#include <vorel/printk.h>
#include <vorel/sbitmap.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/sysfs.h>
#include <vorel/timekeeping.h>

namespace vorel {

// The pool of queue records, created in bfq_init before the scheduler is registered. The fallback
// queue is embedded in bfq_data and must not be returned to it.
kmem_cache *bfq_pool;

namespace {

// Reference rates (sectors per µs << 16) and weight-raising durations, rotational then not.
constexpr int ref_rate[2] = {14000, 33000};
// Filled in by bfq_init in jiffies, before registration, because bfq_init_queue multiplies these
// with the reference rates.
int ref_wr_duration[2];

constexpr u64 bfq_fifo_expire_ms[2] = {250, 125}; // asynchronous, synchronous
constexpr unsigned bfq_back_max_default = 16 * 1024;
constexpr unsigned bfq_back_penalty_default = 2;
constexpr u64 bfq_slice_idle_default = 8 * NSEC_PER_MSEC;
constexpr unsigned bfq_timeout_ms = 125;
constexpr unsigned long BFQ_MAX_OFFSET = ~0ul >> 1; // the largest jiffies offset

constexpr u32 QUEUE_FLAG_DISABLE_WBT_DEF = 13;

bfq_data *bfqd_of(request_queue *q) { return static_cast<bfq_data *>(q->elevator->elevator_data); }

// Requests bound to a queue use these list links (the FIFO); the dispatch list too.
void bfq_rq_clear(request *rq)
{
    rq->elv_priv[0] = nullptr;
    rq->elv_priv[1] = nullptr;
}

} // namespace

// Priority 0 is the highest and gets the largest weight. The argument must be below
// IOPRIO_NR_LEVELS, as the subtraction is unsigned and would wrap; bfq_set_next_ioprio_data limits
// it first.
unsigned short bfq_ioprio_to_weight(int ioprio)
{
    return (unsigned short)((IOPRIO_NR_LEVELS - unsigned(ioprio)) * BFQ_WEIGHT_CONVERSION_COEFF);
}

// The furthest past that jiffies comparisons can still tell from the future. It serves as a "long
// ago" start value, so time tests on a new queue see their periods as elapsed.
unsigned long bfq_smallest_from_now() { return jiffies - BFQ_MAX_OFFSET; }

// Until enough budgets have been handed out the measured maximum is not relied on, and the default
// is used.
int bfq_max_budget(const bfq_data *bfqd)
{
    return bfqd->budgets_assigned < bfq_stats_min_budgets ? BFQ_DEFAULT_MAX_BUDGET : bfqd->bfq_max_budget;
}

int bfq_min_budget(const bfq_data *bfqd) { return bfq_max_budget(bfqd) / 32; }

// The sectors a device can transfer at its peak rate in one budget timeout. With a rate of 22000
// and 125 ms, 22000 * 1000 * 125 >> 16 gives 41961 sectors. The product is taken in 64 bits
// because it can exceed 32.
int bfq_calc_max_budget(const bfq_data *bfqd)
{
    return int((u64(bfqd->peak_rate) * USEC_PER_MSEC * jiffies_to_msecs(bfqd->bfq_timeout)) >> BFQ_RATE_SHIFT);
}

bool bfq_bfqq_is_oom(const bfq_data *bfqd, const bfq_queue *bfqq) { return bfqq == &bfqd->oom_bfqq; }

// What remains after the references for pending stable merges, allocated requests, the service
// tree and the weight counter belongs to processes. A count of 4 with two requests and a place on
// the tree leaves one process. Whoever takes one of those other references must keep its own
// counter in step, or sharing is misjudged.
int bfqq_process_refs(const bfq_queue *bfqq)
{
    return bfqq->ref - bfqq->stable_ref - bfqq->entity.allocated - int(bfqq->entity.on_st_or_in_serv) -
           int(bfqq->weight_counter != nullptr);
}

// Runs the hardware queues asynchronously, and not at all when nothing is queued.
void bfq_schedule_dispatch(bfq_data *bfqd)
{
    if (bfqd->queued != 0)
        blk_mq_run_hw_queues(bfqd->queue, true);
}

// ---- queue records ------------------------------------------------------------------------

void bfq_put_queue(bfq_queue *bfqq)
{
    // Drops one reference and frees the record on the last one. Callers must not touch the queue
    // afterwards unless they hold another reference.
    bfqq->ref--;
    if (bfqq->ref)
        return;
    bfq_data *bfqd = bfqq->bfqd;
    if (!hlist_unhashed(&bfqq->burst_list_node)) {
        hlist_del_init(&bfqq->burst_list_node);
        // A queue with an owner counted in the burst.
        if (bfqq->bic && bfqd && bfqd->burst_size > 0)
            bfqd->burst_size--;
    }
    if (!hlist_unhashed(&bfqq->woken_list_node))
        hlist_del_init(&bfqq->woken_list_node);
    hlist_node *n, *next;
    // Queues woken by this one point back at it, so each pointer is cleared before the memory
    // goes.
    for (n = bfqq->woken_list.first; n; n = next) {
        next = n->next;
        bfq_queue *woken = container_of(n, bfq_queue, woken_list_node);
        woken->waker_bfqq = nullptr;
        hlist_del_init(n);
    }
    if (bfqd && bfqd->last_completed_rq_bfqq == bfqq)
        bfqd->last_completed_rq_bfqq = nullptr;
    WARN_ON(bfqq->queued[0] || bfqq->queued[1] || bfqq->entity.allocated);
    kmem_cache_free(bfq_pool, bfqq);
}

// Gives up a process's reference. A busy queue without requests leaves the service tree first,
// unless it is in service, as nobody would send it work any more. The two last_bfqq_created
// pointers hold no reference, so they are cleared here before the queue can be freed.
void bfq_release_process_ref(bfq_data *bfqd, bfq_queue *bfqq)
{
    if (bfq_bfqq_busy(bfqq) && RB_EMPTY_ROOT(&bfqq->sort_list) && bfqq != bfqd->in_service_queue)
        bfq_del_bfqq_busy(bfqq, false);
    if (bfqd->last_bfqq_created == bfqq)
        bfqd->last_bfqq_created = nullptr;
    if (bfqd->root_group->entity.last_bfqq_created == bfqq)
        bfqd->root_group->entity.last_bfqq_created = nullptr;
    bfq_put_queue(bfqq);
}

// Sets up a zeroed record with a reference count of zero: the caller takes the references. With a
// null bic no priority is set, and the caller must supply one, as bfq_init_queue does for the
// fallback queue.
void bfq_init_bfqq(bfq_data *bfqd, bfq_queue *bfqq, bfq_io_cq *bic, int pid, bool is_sync, unsigned act_idx)
{
    bfqq->actuator_idx = act_idx;
    RB_CLEAR_NODE(&bfqq->entity.rb_node);
    RB_CLEAR_NODE(&bfqq->pos_node);
    INIT_LIST_HEAD(&bfqq->fifo);
    INIT_LIST_HEAD(&bfqq->bfqq_list);
    INIT_HLIST_NODE(&bfqq->burst_list_node);
    INIT_HLIST_NODE(&bfqq->woken_list_node);
    INIT_HLIST_HEAD(&bfqq->woken_list);
    bfqq->ref = 0;
    bfqq->bfqd = bfqd;
    bfqq->pid = pid;
    if (bic)
        bfq_set_next_ioprio_data(bfqq, bic);
    if (is_sync) {
        // Idle-class queues never idle the device, so their think time does not matter.
        if (!bfq_class_idle(bfqq))
            bfq_mark_bfqq_has_short_ttime(bfqq);
        bfq_mark_bfqq_sync(bfqq);
        bfq_mark_bfqq_just_created(bfqq);
    } else {
        bfq_clear_bfqq_sync(bfqq);
    }
    bfq_mark_bfqq_IO_bound(bfqq);
    bfqq->ttime.last_end_request = ktime_get_ns() + 1;
    bfqq->creation_time = jiffies;
    // The first budget is two thirds of the current maximum, which leaves room to grow.
    bfqq->max_budget = (2 * bfq_max_budget(bfqd)) / 3;
    // The time stamps in the far past make a new queue look long idle and never split, so it can
    // qualify as interactive on its first request.
    bfqq->budget_timeout = bfq_smallest_from_now();
    bfqq->wr_coeff = 1;
    bfqq->last_wr_start_finish = jiffies;
    bfqq->wr_start_at_switch_to_srt = bfq_smallest_from_now();
    bfqq->split_time = bfq_smallest_from_now();
    bfqq->soft_rt_next_start = jiffies;
    bfqq->decrease_time_jif = jiffies;
    bfqq->seek_history = 1; // the first request counts as seeky
}

// Records the task's class and level as pending values and flags the entity; the values in force
// are left alone. It reads the policy and nice value of current, so it has to run in the context
// of the task that owns bic.
void bfq_set_next_ioprio_data(bfq_queue *bfqq, bfq_io_cq *bic)
{
    task_struct *tsk = current;
    int ioprio_class = ioprio_class_of(u16(bic->ioprio));
    int ioprio;
    bfq_data *bfqd = bfqq->bfqd;
    if (!bfqd)
        return;
    switch (ioprio_class) {
    default:
        pr_err("bdi %s: bfq: bad prio class %d\n",
               bfqd->queue->disk ? bfqd->queue->disk->disk_name : "(none)", ioprio_class);
        fallthrough;
    case IOPRIO_CLASS_NONE_V:
        // Without an explicit I/O priority the level follows the nice value: -20 gives 0, 0 gives
        // 4 and 19 gives 7. The class then follows the scheduling policy.
        bfqq->new_ioprio = u16((task_nice(tsk) + 20) / 5);
        if (tsk->policy == SCHED_IDLE)
            bfqq->new_ioprio_class = IOPRIO_CLASS_IDLE_V;
        else if (tsk->policy == SCHED_FIFO || tsk->policy == SCHED_RR || tsk->policy == SCHED_DEADLINE)
            bfqq->new_ioprio_class = IOPRIO_CLASS_RT_V;
        else
            bfqq->new_ioprio_class = IOPRIO_CLASS_BE_V;
        break;
    case IOPRIO_CLASS_RT_V:
    case IOPRIO_CLASS_BE_V:
        bfqq->new_ioprio = u16(bic->ioprio & IOPRIO_LEVEL_MASK_V);
        bfqq->new_ioprio_class = u16(ioprio_class);
        break;
    case IOPRIO_CLASS_IDLE_V:
        bfqq->new_ioprio_class = IOPRIO_CLASS_IDLE_V;
        bfqq->new_ioprio = 7;
        break;
    }
    ioprio = bfqq->new_ioprio;
    // A level out of range is held to the lowest priority, because the weight computation below
    // would wrap on it.
    if (ioprio >= int(IOPRIO_NR_LEVELS)) {
        pr_crit("bfq_set_next_ioprio_data: new_ioprio %d\n", ioprio);
        bfqq->new_ioprio = IOPRIO_NR_LEVELS - 1;
    }
    bfqq->entity.new_weight = bfq_ioprio_to_weight(bfqq->new_ioprio);
    bfqq->entity.prio_changed = 1;
}

// Installs a queue, or null, in one of the task's slots. It neither takes nor drops a process
// reference: the caller moves those.
void bic_set_bfqq(bfq_io_cq *bic, bfq_queue *bfqq, bool is_sync, unsigned actuator_idx)
{
    bfq_queue *old_bfqq = bic->bfqq[is_sync][actuator_idx];
    // A queue leaving the task loses its owner.
    if (old_bfqq && old_bfqq->bic == bic)
        old_bfqq->bic = nullptr;
    if (is_sync) {
        bfq_iocq_bfqq_data *bfqq_data = &bic->bfqq_data[actuator_idx];
        // Becoming the queue a stable merge waited for ends the wait.
        if (bfqq && bfqq_data->stable_merge_bfqq == bfqq) {
            // The waiting pointer held a stable reference, which is dropped now that the slot
            // refers to the queue itself.
            bfq_put_stable_ref(bfqq_data->stable_merge_bfqq);
            bfqq_data->stable_merge_bfqq = nullptr;
        }
    }
    bic->bfqq[is_sync][actuator_idx] = bfqq;
}

namespace {

// Returns the address of the slot and not the queue, so that bfq_get_queue can fill an empty one.
// An unknown class yields null, and the queue then created is not shared.
bfq_queue **bfq_async_queue_prio(bfq_data *bfqd, bfq_group *bfqg, int ioprio_class, int ioprio, unsigned act_idx)
{
    (void)bfqd;
    switch (ioprio_class) {
    case IOPRIO_CLASS_RT_V:
        return &bfqg->async_bfqq[0][ioprio][act_idx];
    case IOPRIO_CLASS_NONE_V:
        ioprio = BFQ_DEFAULT_QUEUE_IOPRIO;
        fallthrough;
    case IOPRIO_CLASS_BE_V:
        return &bfqg->async_bfqq[1][ioprio][act_idx];
    case IOPRIO_CLASS_IDLE_V:
        return &bfqg->async_idle_bfqq[act_idx];
    default:
        return nullptr;
    }
}

} // namespace

unsigned bfq_actuator_index(bfq_data *bfqd, bio *b)
{
    if (bfqd->num_actuators == 1)
        return 0;
    // The actuator is chosen by the last sector: a bio of 4096 bytes at sector 1000 ends at 1007.
    // The ranges are half open, so a sector on a border belongs to the later one.
    u64 end = b->iter.sector + (b->iter.size >> 9) - 1;
    for (unsigned i = 0; i < bfqd->num_actuators; i++)
        if (end >= bfqd->sector[i] && end < bfqd->sector[i] + bfqd->nr_sectors[i])
            return i;
    pr_warn_once("bfq_actuator_index: bio sector out of ranges: end=%llu\n", (unsigned long long)end);
    return 0;
}

// Finds or creates the queue for a task's I/O and returns it with one process reference taken. A
// new synchronous queue leaves with a count of 1, a new asynchronous one with 2, the group's
// included. It does not return null, because a failed allocation falls back to oom_bfqq.
bfq_queue *bfq_get_queue(bfq_data *bfqd, bio *b, bool is_sync, bfq_io_cq *bic, bool respawn)
{
    int ioprio = bic->ioprio & IOPRIO_LEVEL_MASK_V;
    int ioprio_class = ioprio_class_of(u16(bic->ioprio));
    bfq_queue **async_bfqq = nullptr;
    bfq_queue *bfqq;
    bfq_group *bfqg = bfqd->root_group;
    unsigned act_idx = b ? bfq_actuator_index(bfqd, b) : 0;
    if (!is_sync) {
        async_bfqq = bfq_async_queue_prio(bfqd, bfqg, ioprio_class, ioprio, act_idx);
        if (async_bfqq && *async_bfqq) {
            bfqq = *async_bfqq;
            goto out;
        }
    }
    // The lock may be held here, so the allocation must not sleep. Failure is expected under
    // memory pressure and gives no warning.
    bfqq = static_cast<bfq_queue *>(kmem_cache_zalloc(bfq_pool, GFP_NOWAIT | __GFP_NOWARN));
    if (bfqq) {
        bfq_init_bfqq(bfqd, bfqq, bic, current->pid, is_sync, act_idx);
        bfq_init_entity(&bfqq->entity, bfqg);
    } else {
        bfqq = &bfqd->oom_bfqq;
        goto out;
    }
    // The group holds a reference on each of its asynchronous queues.
    if (async_bfqq) {
        bfqq->ref++;
        *async_bfqq = bfqq;
    }
out:
    bfqq->ref++; // the process's
    // Stable merging is skipped for a respawned queue: one just split from a shared queue should
    // not be merged straight back.
    if (bfqq != &bfqd->oom_bfqq && is_sync && !respawn)
        bfqq = bfq_do_or_sched_stable_merge(bfqd, bfqq, bic);
    return bfqq;
}

namespace {

// A priority change of the task: its asynchronous queue follows, its synchronous queue gets the
// new priority as pending.
void bfq_check_ioprio_change(bfq_io_cq *bic, bio *b)
{
    // The record is compared with the I/O context's priority at each bound request, so a change
    // takes effect with the task's next request.
    bfq_data *bfqd = static_cast<bfq_data *>(bic->icq.q->elevator->elevator_data);
    int ioprio = bic->icq.ioc->ioprio;
    if (bic->ioprio == ioprio)
        return;
    bic->ioprio = ioprio;
    unsigned act_idx = bfq_actuator_index(bfqd, b);
    bfq_queue *bfqq = bic_to_bfqq(bic, false, act_idx);
    if (bfqq) {
        // The slot is switched to the new queue before the old reference is dropped, since the old
        // queue may be freed by that.
        bfq_queue *old_bfqq = bfqq;
        bfqq = bfq_get_queue(bfqd, b, false, bic, true);
        bic_set_bfqq(bic, bfqq, false, act_idx);
        bfq_release_process_ref(bfqd, old_bfqq);
    }
    bfqq = bic_to_bfqq(bic, true, act_idx);
    if (bfqq)
        bfq_set_next_ioprio_data(bfqq, bic);
}

bfq_queue *__bfq_get_bfqq_handle_split(bfq_data *bfqd, bfq_io_cq *bic, bio *b, bool split, bool is_sync,
                                       bool *new_queue)
{
    unsigned act_idx = bfq_actuator_index(bfqd, b);
    bfq_queue *bfqq = bic_to_bfqq(bic, is_sync, act_idx);
    // The fallback queue does not count as a real one. A task that holds it drops that reference
    // and tries the allocation again with each request, so it leaves the fallback once memory is
    // available.
    if (bfqq && bfqq != &bfqd->oom_bfqq)
        return bfqq;
    if (new_queue)
        *new_queue = true;
    if (bfqq)
        bfq_put_queue(bfqq);
    bfqq = bfq_get_queue(bfqd, b, is_sync, bic, split);
    bic_set_bfqq(bic, bfqq, is_sync, act_idx);
    // A task whose previous queue was split and not in a burst rejoins the burst.
    bfq_iocq_bfqq_data *bfqq_data = &bic->bfqq_data[act_idx];
    if (split && is_sync) {
        if ((bfqq_data->was_in_burst_list && bfqd->large_burst) || bfqq_data->saved_in_large_burst)
            bfq_mark_bfqq_in_large_burst(bfqq);
        else {
            bfq_clear_bfqq_in_large_burst(bfqq);
            if (bfqq_data->was_in_burst_list && bfqq != &bfqd->oom_bfqq) {
                hlist_add_head(&bfqq->burst_list_node, &bfqd->burst_list);
                bfqd->burst_size++;
            }
        }
        // The split time suspends think-time updates and new weight raising for a while, so the
        // state restored after the split is not overwritten at once.
        bfqq->split_time = jiffies;
    }
    return bfqq;
}

// Binds the request to the task's queue; called at insertion, under the lock.
bfq_queue *bfq_init_rq(request *rq)
{
    request_queue *q = rq->q;
    bio *b = rq->bio;
    bfq_data *bfqd = bfqd_of(q);
    bool is_sync = rq_is_sync(rq);
    bool new_queue = false;
    bool bfqq_already_existing = false, split = false;
    // A request without an I/O context record cannot be bound. The null result makes
    // bfq_insert_request put it on the dispatch list, past the queues.
    if (unlikely(!rq->elv_icq))
        return nullptr;
    if (RQ_BFQQ(rq))
        return RQ_BFQQ(rq);
    bfq_io_cq *bic = icq_to_bic(static_cast<io_cq *>(rq->elv_icq));
    if (!b) // a request without bio (a driver command) keeps actuator 0
        return nullptr;
    bfq_check_ioprio_change(bic, b);
    bfq_queue *bfqq = __bfq_get_bfqq_handle_split(bfqd, bic, b, false, is_sync, &new_queue);
    // A shared queue marked for splitting is left by this task here. bfq_split_bfqq returns null
    // when the task needs a queue of its own, and then one is created with split set. Stable
    // merges are exempt.
    if (bfq_bfqq_coop(bfqq) && bfq_bfqq_split_coop(bfqq) && !bic->bfqq_data[bfqq->actuator_idx].stably_merged) {
        bfq_queue *old_bfqq = bfqq;
        bfqq = bfq_split_bfqq(bic, bfqq);
        split = true;
        if (!bfqq) {
            bfqq = __bfq_get_bfqq_handle_split(bfqd, bic, b, true, is_sync, nullptr);
            if (unlikely(bfqq == &bfqd->oom_bfqq))
                bfqq_already_existing = true;
            // A new queue inherits the shared one's waker.
            if (old_bfqq->waker_bfqq && bfqq != &bfqd->oom_bfqq && !bfqq->waker_bfqq) {
                bfqq->waker_bfqq = old_bfqq->waker_bfqq;
                bfqq->tentative_waker_bfqq = nullptr;
                hlist_add_head(&bfqq->woken_list_node, &bfqq->waker_bfqq->woken_list);
            }
        } else {
            bfqq_already_existing = true;
        }
    }
    // Each bound request holds a reference on its queue and counts in allocated and in the task's
    // requests. bfq_finish_requeue_request undoes all three; the first two cancel out in
    // bfqq_process_refs.
    bfqq->entity.allocated++;
    bfqq->ref++;
    bic->requests++;
    rq->elv_priv[0] = bic;
    rq->elv_priv[1] = bfqq;
    // With a single process left and no merge pending, the queue belongs to this task alone. Only
    // then may saved state be restored into it, as in a shared queue it would affect the others.
    if (bfqq != &bfqd->oom_bfqq && bfqq_process_refs(bfqq) == 1 && !bfqq->new_bfqq) {
        bfqq->bic = bic;
        if (split)
            bfq_bfqq_resume_state(bfqq, bfqd, bic, bfqq_already_existing);
    }
    // Burst detection runs for a new queue while a burst is going on or nothing is busy.
    if (unlikely(bfq_bfqq_just_created(bfqq) && (bfqd->burst_size > 0 || bfq_tot_busy_queues(bfqd) == 0)))
        bfq_handle_burst(bfqd, bfqq);
    return bfqq;
}

// ---- the sort tree and the next request ----------------------------------------------------

request *bfq_choose_req(bfq_data *bfqd, request *rq1, request *rq2, u64 last)
{
    // Picks the cheaper of two requests for a head at last. Synchronous beats asynchronous, then
    // metadata beats the rest, and distance decides after that. If one request is null the other
    // wins, so the result is null only when both are.
    constexpr unsigned BFQ_RQ1_WRAP = 0x01, BFQ_RQ2_WRAP = 0x02;
    unsigned wrap = 0;
    if (!rq1 || rq1 == rq2)
        return rq2;
    if (!rq2)
        return rq1;
    if (rq_is_sync(rq1) && !rq_is_sync(rq2))
        return rq1;
    if (rq_is_sync(rq2) && !rq_is_sync(rq1))
        return rq2;
    if ((rq1->cmd_flags & REQ_META) && !(rq2->cmd_flags & REQ_META))
        return rq1;
    if ((rq2->cmd_flags & REQ_META) && !(rq1->cmd_flags & REQ_META))
        return rq2;
    u64 s1 = blk_rq_pos(rq1), s2 = blk_rq_pos(rq2);
    // bfq_back_max is in KiB, hence the doubling to sectors: the default of 16384 allows 32768
    // sectors backwards.
    u64 back_max = u64(bfqd->bfq_back_max) * 2;
    u64 d1 = 0, d2 = 0;
    // Distances from the head; a short way back costs the penalty, further back wraps.
    if (s1 >= last)
        d1 = s1 - last;
    else if (s1 + back_max >= last)
        d1 = (last - s1) * bfqd->bfq_back_penalty;
    else
        wrap |= BFQ_RQ1_WRAP;
    if (s2 >= last)
        d2 = s2 - last;
    else if (s2 + back_max >= last)
        d2 = (last - s2) * bfqd->bfq_back_penalty;
    else
        wrap |= BFQ_RQ2_WRAP;
    switch (wrap) {
    case 0:
        // With the head at 1000, a request at 1100 costs 100 and one at 960 costs 40 * 2 = 80, so
        // the one behind wins. Equal costs go to the higher sector.
        if (d1 < d2)
            return rq1;
        if (d2 < d1)
            return rq2;
        return s1 >= s2 ? rq1 : rq2;
    case BFQ_RQ2_WRAP:
        return rq1;
    case BFQ_RQ1_WRAP:
        return rq2;
    default:
        // Both lie too far behind, so the head has to go back anyway, and starting from the lower
        // sector serves both in one sweep.
        return s1 <= s2 ? rq1 : rq2;
    }
}

request *bfq_check_fifo(bfq_queue *bfqq, request *last)
{
    // The flag limits the deadline check to one until it is cleared again, so expired requests
    // cannot break up the sector order at each step.
    if (bfq_bfqq_fifo_expire(bfqq))
        return nullptr;
    bfq_mark_bfqq_fifo_expire(bfqq);
    if (list_empty(&bfqq->fifo))
        return nullptr;
    request *rq = list_first_entry(&bfqq->fifo, &request::queuelist);
    // The head of the FIFO is returned only once its deadline has passed, and not if it is the
    // request being removed.
    if (rq == last || ktime_get_ns() < rq->fifo_time)
        return nullptr;
    return rq;
}

// Finds the successor of last: an expired request first, otherwise the better of its neighbours in
// the sort tree. last must still be in the tree, which is why bfq_remove_request calls this before
// erasing it.
request *bfq_find_next_rq(bfq_data *bfqd, bfq_queue *bfqq, request *last)
{
    request *next, *prev = nullptr;
    request *rq = bfq_check_fifo(bfqq, last);
    if (rq)
        return rq;
    rbtree_node *rbnext = rb_next(&last->rb_node);
    rbtree_node *rbprev = rb_prev(&last->rb_node);
    if (rbprev)
        prev = rb_entry(rbprev, &request::rb_node);
    if (rbnext) {
        next = rb_entry(rbnext, &request::rb_node);
    } else {
        // Behind the last request the search wraps to the first in the tree, unless last is the
        // only one.
        rbnext = rb_first(&bfqq->sort_list);
        next = rbnext && rbnext != &last->rb_node ? rb_entry(rbnext, &request::rb_node) : nullptr;
    }
    return bfq_choose_req(bfqd, next, prev, blk_rq_pos(last));
}

// A changed next request of a busy queue: the budget follows unless it is in service.
void bfq_updated_next_req(bfq_data *bfqd, bfq_queue *bfqq)
{
    bfq_entity *entity = &bfqq->entity;
    request *next_rq = bfqq->next_rq;
    if (!next_rq || bfqq == bfqd->in_service_queue)
        return;
    unsigned long new_budget = bfq_serv_to_charge(next_rq, bfqq);
    if (unsigned(bfqq->max_budget) > new_budget)
        new_budget = unsigned(bfqq->max_budget);
    // The budget determines the queue's place in the fair-queueing order, so a change requires a
    // requeue. If it stays the same the work is saved.
    if (entity->budget != int(new_budget)) {
        entity->budget = int(new_budget);
        bfq_requeue_bfqq(bfqd, bfqq, false);
    }
}

// Enters a bound request into its queue: counters, sort tree, next request, and then the switch to
// busy if the queue was idle. The old raising coefficient is saved at the top because the code
// below may change it.
void bfq_add_request(request *rq)
{
    bfq_queue *bfqq = RQ_BFQQ(rq);
    bfq_data *bfqd = bfqq->bfqd;
    request *next_rq, *prev;
    unsigned old_wr_coeff = bfqq->wr_coeff;
    bool interactive = false;
    u64 now_ns = ktime_get_ns();
    bfqq->queued[rq_is_sync(rq)]++;
    WRITE_ONCE(bfqd->queued, bfqd->queued + 1);
    if (bfq_bfqq_sync(bfqq))
        bfq_update_io_intensity(bfqq, now_ns);
    // With at most this one request outstanding, the task was probably waiting for something, so
    // its arrival can reveal a waker.
    if (bfq_bfqq_sync(bfqq) && RQ_BIC(rq)->requests <= 1) {
        bfq_check_waker(bfqd, bfqq, now_ns);
        bfq_check_waker_and_inject_setup(bfqd, bfqq);
    }
    elv_rb_add(&bfqq->sort_list, rq);
    prev = bfqq->next_rq;
    next_rq = bfq_choose_req(bfqd, bfqq->next_rq, rq, bfqd->last_position);
    bfqq->next_rq = next_rq;
    // The position tree helps find queues working close together. Where non-rotational storage
    // queues internally this gains little, so the upkeep is skipped.
    if (unlikely(!bfqd->nonrot_with_queueing && prev != bfqq->next_rq))
        bfq_pos_tree_add_move(bfqd, bfqq);
    if (!bfq_bfqq_busy(bfqq)) {
        bfq_bfqq_handle_idle_busy_switch(bfqd, bfqq, int(old_wr_coeff), rq, &interactive);
    } else {
        // A busy asynchronous queue whose requests come seldom gets interactive raising.
        if (bfqd->low_latency && old_wr_coeff == 1 && !rq_is_sync(rq) &&
            time_is_before_jiffies(bfqq->last_wr_start_finish + bfqd->bfq_wr_min_inter_arr_async)) {
            bfqq->wr_coeff = bfqd->bfq_wr_coeff;
            bfqq->wr_cur_max_time = bfq_wr_duration(bfqd);
            // The queue is already busy, so it will not be counted by a switch from idle and the
            // counter is raised by hand.
            bfqd->wr_busy_queues++;
            bfqq->entity.prio_changed = 1;
        }
        if (prev != bfqq->next_rq)
            bfq_updated_next_req(bfqd, bfqq);
    }
    // The period starts anew for a queue that was not raised before, is not raised now, or counts
    // as interactive again. A queue that just stays raised keeps its start, or its period would
    // never end.
    if (bfqd->low_latency && (old_wr_coeff == 1 || bfqq->wr_coeff == 1 || interactive))
        bfqq->last_wr_start_finish = jiffies;
}

// The enqueue check: a queue idling for a request that just came either keeps idling (a small
// request may grow by merging) or is served again.
void bfq_rq_enqueued(bfq_data *bfqd, bfq_queue *bfqq, request *rq)
{
    if (rq->cmd_flags & REQ_META)
        bfqq->meta_pending++;
    bfqq->last_request_pos = blk_rq_pos(rq) + blk_rq_sectors(rq);
    if (bfqq == bfqd->in_service_queue && bfq_bfqq_wait_request(bfqq)) {
        bool small_req = bfqq->queued[rq_is_sync(rq)] == 1 && blk_rq_sectors(rq) < 32;
        bool budget_timeout = bfq_bfqq_budget_timeout(bfqq);
        // A lone request under 32 sectors is held back while idling pays off, since adjacent ones
        // may still be merged into it. An expired budget overrides this.
        if (small_req && idling_boosts_thr_without_issues(bfqd, bfqq) && !budget_timeout)
            return;
        bfq_clear_bfqq_wait_request_timer(bfqd, bfqq);
        if (budget_timeout)
            bfq_bfqq_expire(bfqd, bfqq, false, BFQQE_BUDGET_TIMEOUT);
    }
}

void bfq_insert_request(blk_mq_hw_ctx *hctx, request *rq, unsigned flags, list_head *free)
{
    request_queue *q = hctx->queue;
    bfq_data *bfqd = bfqd_of(q);
    // The request is bound to its queue before any merge is tried, because bfq_requests_merged
    // decides by the queues of both requests.
    bfq_queue *bfqq = bfq_init_rq(rq);
    if (blk_mq_sched_try_insert_merge(q, rq, free))
        return;
    // Requests without a queue and those asked to go to the head bypass fair queueing through the
    // dispatch list.
    if (!bfqq || (flags & BLK_MQ_INSERT_AT_HEAD)) {
        if (flags & BLK_MQ_INSERT_AT_HEAD)
            list_add(&rq->queuelist, &bfqd->dispatch);
        else
            list_add_tail(&rq->queuelist, &bfqd->dispatch);
        return;
    }
    bfq_queue *new_bfqq = bfq_setup_cooperator(bfqd, bfqq, rq, true, RQ_BIC(rq));
    if (new_bfqq) {
        bfq_io_cq *bic = RQ_BIC(rq);
        // The request moves to the queue its queue merges into.
        new_bfqq->ref++;
        bfqq->entity.allocated--;
        new_bfqq->entity.allocated++;
        bfq_put_queue(bfqq);
        if (bic_to_bfqq(bic, true, bfqq->actuator_idx) == bfqq)
            while (bfqq != new_bfqq)
                bfqq = bfq_merge_bfqqs(bfqd, bic, bfqq);
        bfqq = new_bfqq;
        rq->elv_priv[1] = bfqq;
    }
    // These three must run before bfq_add_request and bfq_rq_enqueued: think time is measured only
    // while the queue is not busy, and the seek test needs the previous last_request_pos.
    bfq_update_io_thinktime(bfqd, bfqq);
    bfq_update_has_short_ttime(bfqd, bfqq, RQ_BIC(rq));
    bfq_update_io_seektime(bfqd, bfqq, rq);
    bfq_add_request(rq);
    // Synchronous requests expire after 125 ms by default and asynchronous ones after 250 ms.
    rq->fifo_time = ktime_get_ns() + bfqd->bfq_fifo_expire[rq_is_sync(rq)];
    list_add_tail(&rq->queuelist, &bfqq->fifo);
    bfq_rq_enqueued(bfqd, bfqq, rq);
    if (rq_mergeable(rq)) {
        // The hash lets a later bio that starts where this request ends find it for a back merge.
        elv_rqhash_add(q, rq);
        if (!q->last_merge)
            q->last_merge = rq;
    }
}

// Inserts a whole batch under one hold of the lock. Requests swallowed by merges gather on a local
// list.
void bfq_insert_requests(blk_mq_hw_ctx *hctx, list_head *list, unsigned flags)
{
    bfq_data *bfqd = bfqd_of(hctx->queue);
    LIST_HEAD(free);
    unsigned long irqflags;
    spin_lock_irqsave(&bfqd->lock, irqflags);
    while (!list_empty(list)) {
        request *rq = list_first_entry(list, &request::queuelist);
        list_del_init(&rq->queuelist);
        bfq_insert_request(hctx, rq, flags, &free);
    }
    spin_unlock_irqrestore(&bfqd->lock, irqflags);
    // Freed after the unlock, because bfq_finish_request takes the same lock.
    while (!list_empty(&free)) {
        request *rq = list_first_entry(&free, &request::queuelist);
        list_del_init(&rq->queuelist);
        blk_mq_free_request(rq);
    }
}

} // namespace

// Takes a request out of its queue, whether for a merge or a requeue. The lock must be held, and
// the queue must be kept alive by the request's own reference.
void bfq_remove_request(request_queue *q, request *rq)
{
    bfq_queue *bfqq = RQ_BFQQ(rq);
    bfq_data *bfqd = bfqq->bfqd;
    const bool sync = rq_is_sync(rq);
    // The successor is searched for while the request is still linked, as the search starts from
    // its neighbours.
    if (bfqq->next_rq == rq) {
        bfqq->next_rq = bfq_find_next_rq(bfqd, bfqq, rq);
        bfq_updated_next_req(bfqd, bfqq);
    }
    if (rq->queuelist.prev != &rq->queuelist)
        list_del_init(&rq->queuelist);
    bfqq->queued[sync]--;
    WRITE_ONCE(bfqd->queued, bfqd->queued - 1);
    elv_rb_del(&bfqq->sort_list, rq);
    elv_rqhash_del(q, rq);
    if (q->last_merge == rq)
        q->last_merge = nullptr;
    if (RB_EMPTY_ROOT(&bfqq->sort_list)) {
        bfqq->next_rq = nullptr;
        // An empty queue leaves the service tree and forfeits its budget. The queue in service
        // stays, because the device may idle while waiting for its next request.
        if (bfq_bfqq_busy(bfqq) && bfqq != bfqd->in_service_queue) {
            bfq_del_bfqq_busy(bfqq, false);
            bfqq->entity.budget = bfqq->entity.service = 0;
        }
        // A queue without requests has no position, so it must not be found as a partner for
        // merging.
        if (bfqq->pos_root) {
            rb_erase(&bfqq->pos_node, bfqq->pos_root);
            RB_CLEAR_NODE(&bfqq->pos_node);
            bfqq->pos_root = nullptr;
        }
    } else if (unlikely(!bfqd->nonrot_with_queueing)) {
        bfq_pos_tree_add_move(bfqd, bfqq);
    }
    if (rq->cmd_flags & REQ_META)
        bfqq->meta_pending--;
}

namespace {

// ---- merging hooks ------------------------------------------------------------------------

bool bfq_bio_merge(request_queue *q, bio *b, unsigned nr_segs)
{
    bfq_data *bfqd = bfqd_of(q);
    request *free = nullptr;
    // The task's record is looked up before the lock.
    bfq_io_cq *bic = current->io_context ? icq_to_bic(ioc_lookup_icq(q)) : nullptr;
    unsigned long flags;
    spin_lock_irqsave(&bfqd->lock, flags);
    if (bic) {
        unsigned act_idx = bfq_actuator_index(bfqd, b);
        // bio_bfqq and bio_bic hand the task's queue to the merge hooks called from
        // blk_mq_sched_try_merge. They mean something only during this hold of the lock.
        bfqd->bio_bfqq = bic_to_bfqq(bic, op_is_sync(b->opf), act_idx);
    } else {
        bfqd->bio_bfqq = nullptr;
    }
    bfqd->bio_bic = bic;
    bool ret = blk_mq_sched_try_merge(q, b, nr_segs, &free);
    spin_unlock_irqrestore(&bfqd->lock, flags);
    // Freeing may call back into the scheduler and take the lock, so it waits until after the
    // unlock.
    if (free)
        blk_mq_free_request(free);
    return ret;
}

enum elv_merge bfq_request_merge(request_queue *q, request **req, bio *b)
{
    bfq_data *bfqd = bfqd_of(q);
    bfq_queue *bfqq = bfqd->bio_bfqq;
    if (!bfqq)
        return ELEVATOR_NO_MERGE;
    // A front merge needs a request that begins where the bio ends: a bio covering sectors 100 to
    // 107 looks for one at 108. Only the task's own queue is searched.
    request *__rq = elv_rb_find(&bfqq->sort_list, bio_end_sector(b));
    if (__rq && elv_bio_merge_ok(__rq, b)) {
        *req = __rq;
        return blk_discard_mergable(__rq) ? ELEVATOR_DISCARD_MERGE : ELEVATOR_FRONT_MERGE;
    }
    return ELEVATOR_NO_MERGE;
}

bool bfq_allow_bio_merge(request_queue *q, request *rq, bio *b)
{
    bfq_data *bfqd = bfqd_of(q);
    bool is_sync = op_is_sync(b->opf);
    bfq_queue *bfqq = bfqd->bio_bfqq;
    // A synchronous bio in an asynchronous request would wait at that request's lower priority.
    if (is_sync && !rq_is_sync(rq))
        return false;
    if (!bfqq)
        return false;
    bfq_queue *new_bfqq = bfq_setup_cooperator(bfqd, bfqq, b, false, bfqd->bio_bic);
    if (new_bfqq) {
        // Follow the merge: the task's queue becomes the shared one now.
        while (bfqq != new_bfqq)
            bfqq = bfq_merge_bfqqs(bfqd, bfqd->bio_bic, bfqq);
        bfqd->bio_bfqq = bfqq;
    }
    // The merge is allowed only within one queue, so service is charged to the queue that caused
    // it. A planned queue merge is carried out first, which can make the two equal.
    return bfqq == RQ_BFQQ(rq);
}

void bfq_request_merged(request_queue *q, request *req, enum elv_merge type)
{
    if (type != ELEVATOR_FRONT_MERGE || !RQ_BFQQ(req))
        return;
    // A front merge lowers the start sector, which is the key of the sort tree. The request is
    // taken out and put back only if it now begins before its predecessor; otherwise its place is
    // still right.
    rbtree_node *prevn = rb_prev(&req->rb_node);
    if (!prevn || blk_rq_pos(req) >= blk_rq_pos(rb_entry(prevn, &request::rb_node)))
        return;
    bfq_queue *bfqq = RQ_BFQQ(req);
    bfq_data *bfqd = bfqq->bfqd;
    elv_rb_del(&bfqq->sort_list, req);
    elv_rb_add(&bfqq->sort_list, req);
    request *prev = bfqq->next_rq;
    request *next_rq = bfq_choose_req(bfqd, bfqq->next_rq, req, bfqd->last_position);
    bfqq->next_rq = next_rq;
    if (prev != bfqq->next_rq) {
        bfq_updated_next_req(bfqd, bfqq);
        if (!bfqd->nonrot_with_queueing)
            bfq_pos_tree_add_move(bfqd, bfqq);
    }
    (void)q;
}

void bfq_requests_merged(request_queue *q, request *rq, request *next)
{
    bfq_queue *bfqq = RQ_BFQQ(rq), *next_bfqq = RQ_BFQQ(next);
    if (!bfqq)
        goto remove;
    // The survivor takes the older request's place in the FIFO and its deadline.
    if (bfqq == next_bfqq && !list_empty(&rq->queuelist) && !list_empty(&next->queuelist) &&
        next->fifo_time < rq->fifo_time) {
        list_del_init(&rq->queuelist);
        list_add(&rq->queuelist, &next->queuelist);
        rq->fifo_time = next->fifo_time;
    }
    // Done before next is removed, so bfq_remove_request need not look for another successor.
    if (bfqq->next_rq == next)
        bfqq->next_rq = rq;
remove:
    if (next_bfqq && !RB_EMPTY_NODE(&next->rb_node))
        bfq_remove_request(next->q, next);
    (void)q;
}

// ---- depth ----------------------------------------------------------------------------------

void bfq_depth_updated(request_queue *q)
{
    bfq_data *bfqd = bfqd_of(q);
    unsigned a = q->async_depth;
    auto at_least_1 = [](unsigned v) { return v ? v : 1u; };
    // The first index says whether a raised queue is busy, the second whether the request is
    // synchronous. An async_depth of 192 gives 128 and 192 normally, but 48 and 96 with a raised
    // queue. The minimum of 1 keeps the divided depths from reaching zero and blocking those
    // requests altogether.
    bfqd->async_depths[0][0] = at_least_1(a * 2 / 3);
    bfqd->async_depths[0][1] = a;
    bfqd->async_depths[1][0] = at_least_1(a / 4);
    bfqd->async_depths[1][1] = at_least_1(a / 2);
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];
        if (hctx->sched_tags)
            sbitmap_queue_min_shallow_depth(&hctx->sched_tags->bitmap_tags, 1);
    }
}

void bfq_limit_depth(blk_opf_t opf, blk_mq_alloc_data *data)
{
    bfq_data *bfqd = bfqd_of(data->q);
    // Synchronous reads may use all tags. Writes and asynchronous requests are limited so that
    // they cannot take every tag from them.
    if (op_is_sync(opf) && !op_is_write(opf))
        return;
    unsigned depth = bfqd->async_depths[bfqd->wr_busy_queues > 0][op_is_sync(opf)];
    if (depth < data->q->nr_requests)
        data->shallow_depth = depth;
}

// ---- request life -----------------------------------------------------------------------------

void bfq_prepare_request(request *rq)
{
    // The I/O context record is looked up at allocation and released in bfq_finish_request.
    // Binding to a queue waits for insertion, so the private fields start out empty.
    rq->elv_icq = ioc_find_get_icq(rq->q);
    bfq_rq_clear(rq);
}

// Undoes the binding made in bfq_init_rq, for a finished request as well as for one being
// requeued. An unbound request is left alone.
void bfq_finish_requeue_request(request *rq)
{
    bfq_queue *bfqq = RQ_BFQQ(rq);
    if (!rq->elv_icq || !bfqq)
        return;
    bfq_data *bfqd = bfqq->bfqd;
    if (rq->rq_flags & RQF_STARTED) {
        unsigned long flags;
        spin_lock_irqsave(&bfqd->lock, flags);
        if (rq == bfqd->waited_rq)
            bfq_update_inject_limit(bfqd, bfqq);
        // The completion statistics need the queue, so they come before bfq_put_queue, which may
        // free it.
        bfq_completed_request(bfqq, bfqd);
        bfqq->entity.allocated--;
        bfq_put_queue(bfqq);
        RQ_BIC(rq)->requests--;
        spin_unlock_irqrestore(&bfqd->lock, flags);
    } else {
        // A request that never reached the driver may still be queued (a requeue): it leaves.
        unsigned long flags;
        spin_lock_irqsave(&bfqd->lock, flags);
        if (!RB_EMPTY_NODE(&rq->rb_node))
            bfq_remove_request(rq->q, rq);
        bfqq->entity.allocated--;
        bfq_put_queue(bfqq);
        RQ_BIC(rq)->requests--;
        spin_unlock_irqrestore(&bfqd->lock, flags);
    }
    // Cleared so that a second call for the same request, a finish after a requeue, returns early
    // and does not drop the references twice.
    bfq_rq_clear(rq);
}

void bfq_finish_request(request *rq)
{
    bfq_finish_requeue_request(rq);
    if (rq->elv_icq) {
        // Releases the context taken in bfq_prepare_request; clearing the pointer keeps this from
        // happening twice.
        put_io_context(static_cast<io_cq *>(rq->elv_icq)->ioc);
        rq->elv_icq = nullptr;
    }
}

bool bfq_has_work(blk_mq_hw_ctx *hctx)
{
    // Read without the lock, so the answer is only a hint. READ_ONCE pairs with the WRITE_ONCE
    // updates of queued.
    bfq_data *bfqd = bfqd_of(hctx->queue);
    return !list_empty_careful(&bfqd->dispatch) || READ_ONCE(bfqd->queued);
}

// ---- task exit --------------------------------------------------------------------------------

void bfq_exit_bfqq(bfq_data *bfqd, bfq_queue *bfqq)
{
    // A queue in service is expired at once, so that the device does not idle for a task that will
    // send nothing more, and the dispatch is restarted for the others.
    if (bfqq == bfqd->in_service_queue) {
        __bfq_bfqq_expire(bfqd, bfqq, BFQQE_BUDGET_TIMEOUT);
        bfq_schedule_dispatch(bfqd);
    }
    bfq_put_cooperator(bfqq);
    bfq_release_process_ref(bfqd, bfqq);
}

void bfq_exit_icq_bfqq(bfq_io_cq *bic, bool is_sync, unsigned actuator_idx)
{
    bfq_queue *bfqq = bic_to_bfqq(bic, is_sync, actuator_idx);
    if (!bfqq)
        return;
    bfq_data *bfqd = bfqq->bfqd;
    // The slot is emptied before the reference goes, since the owner pointer is cleared through a
    // queue that must still exist.
    bic_set_bfqq(bic, nullptr, is_sync, actuator_idx);
    if (bfqd)
        bfq_exit_bfqq(bfqd, bfqq);
    else
        bfq_put_queue(bfqq);
}

void bfq_exit_icq(io_cq *icq)
{
    bfq_io_cq *bic = icq_to_bic(icq);
    bfq_data *bfqd = nullptr;
    unsigned long flags = 0;
    unsigned num_actuators = BFQ_MAX_ACTUATORS;
    // The record has no direct pointer to the scheduler data, so it is taken from the first queue
    // found in any slot. With none, there is no lock to take.
    for (unsigned a = 0; a < BFQ_MAX_ACTUATORS && !bfqd; a++)
        for (unsigned s = 0; s < 2 && !bfqd; s++)
            if (bic->bfqq[s][a])
                bfqd = bic->bfqq[s][a]->bfqd;
    if (bfqd) {
        spin_lock_irqsave(&bfqd->lock, flags);
        num_actuators = bfqd->num_actuators;
    }
    for (unsigned act_idx = 0; act_idx < num_actuators; act_idx++) {
        // A task may exit while a stable merge is still planned. Its stable reference has to be
        // dropped here, or the other queue would never be freed.
        bfq_iocq_bfqq_data *d = &bic->bfqq_data[act_idx];
        if (d->stable_merge_bfqq) {
            bfq_put_stable_ref(d->stable_merge_bfqq);
            d->stable_merge_bfqq = nullptr;
        }
        bfq_exit_icq_bfqq(bic, true, act_idx);
        bfq_exit_icq_bfqq(bic, false, act_idx);
    }
    if (bfqd)
        spin_unlock_irqrestore(&bfqd->lock, flags);
}

// ---- set-up and teardown ------------------------------------------------------------------------

void bfq_put_async_queues(bfq_data *bfqd, bfq_group *bfqg)
{
    // Drops the group's reference on each asynchronous queue and empties the slot. A queue with
    // requests still allocated survives until those finish.
    auto put = [bfqd](bfq_queue **slot) {
        bfq_queue *bfqq = *slot;
        if (bfqq) {
            bfq_put_cooperator(bfqq);
            bfq_release_process_ref(bfqd, bfqq); // the group's reference
            *slot = nullptr;
        }
    };
    for (auto &cls : bfqg->async_bfqq)
        for (auto &lvl : cls)
            for (auto &slot : lvl)
                put(&slot);
    for (auto &slot : bfqg->async_idle_bfqq)
        put(&slot);
}

void bfq_init_root_group(bfq_group *bfqg, bfq_data *bfqd)
{
    (void)bfqd;
    for (auto &st : bfqg->sched_data.service_tree)
        st = bfq_service_tree{};
    // Starting from now, and not from zero, avoids taking the idle class for starved since boot.
    bfqg->sched_data.bfq_class_idle_last_service = jiffies;
    bfqg->entity.my_sched_data = &bfqg->sched_data;
    bfqg->entity.weight = bfqg->entity.new_weight = bfqg->entity.orig_weight = BFQ_DEFAULT_GRP_WEIGHT;
    bfqg->rq_pos_tree = rbtree_root{};
}

// Builds the scheduler data for one device. Fields not set here rely on the zeroed allocation, for
// example bfq_user_max_budget, where zero selects the automatic budget.
int bfq_init_queue(request_queue *q, elevator_queue *eq)
{
    auto *bfqd = static_cast<bfq_data *>(__kmalloc_node_noprof(sizeof(bfq_data), GFP_KERNEL | __GFP_ZERO, q->node));
    if (!bfqd)
        return -ENOMEM;
    eq->elevator_data = bfqd;
    bfqd->queue = q;

    // The fallback queue of tasks whose queue cannot be allocated.
    bfq_init_bfqq(bfqd, &bfqd->oom_bfqq, nullptr, 1, false, 0);
    // A permanent reference keeps the count above zero, so bfq_put_queue does not try to free this
    // embedded record.
    bfqd->oom_bfqq.ref++;
    bfqd->oom_bfqq.new_ioprio = BFQ_DEFAULT_QUEUE_IOPRIO;
    bfqd->oom_bfqq.new_ioprio_class = IOPRIO_CLASS_BE_V;
    bfqd->oom_bfqq.entity.new_weight = bfq_ioprio_to_weight(bfqd->oom_bfqq.new_ioprio);
    bfq_clear_bfqq_just_created(&bfqd->oom_bfqq);
    bfqd->oom_bfqq.entity.prio_changed = 1;

    // By default one actuator covers the whole disk. This also remains in force when the disk
    // reports more ranges than the arrays can hold.
    bfqd->num_actuators = 1;
    bfqd->sector[0] = 0;
    bfqd->nr_sectors[0] = q->disk ? get_capacity(q->disk) : ~u64(0);
    if (q->disk && q->disk->ia_ranges) {
        blk_independent_access_ranges *iars = q->disk->ia_ranges;
        if (iars->nr_ia_ranges > BFQ_MAX_ACTUATORS) {
            pr_crit("nr_ia_ranges higher than act limit: iars=%d, max=%d.\n", int(iars->nr_ia_ranges),
                    int(BFQ_MAX_ACTUATORS));
            pr_crit("Falling back to single actuator mode.\n");
        } else if (iars->nr_ia_ranges) {
            bfqd->num_actuators = iars->nr_ia_ranges;
            for (unsigned i = 0; i < bfqd->num_actuators; i++) {
                bfqd->sector[i] = iars->ia_range[i].sector;
                bfqd->nr_sectors[i] = iars->ia_range[i].nr_sectors;
            }
        }
    }
    INIT_LIST_HEAD(&bfqd->dispatch);
    hrtimer_setup(&bfqd->idle_slice_timer, bfq_idle_slice_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    bfqd->queue_weights_tree = rbtree_root_cached{};
    for (auto &l : bfqd->active_list)
        INIT_LIST_HEAD(&l);
    INIT_LIST_HEAD(&bfqd->idle_list);
    INIT_HLIST_HEAD(&bfqd->burst_list);
    bfqd->hw_tag = -1;
    bfqd->nonrot_with_queueing = blk_queue_nonrot_of(q);
    bfqd->bfq_max_budget = BFQ_DEFAULT_MAX_BUDGET;
    bfqd->bfq_fifo_expire[0] = bfq_fifo_expire_ms[0] * NSEC_PER_MSEC;
    bfqd->bfq_fifo_expire[1] = bfq_fifo_expire_ms[1] * NSEC_PER_MSEC;
    bfqd->bfq_back_max = bfq_back_max_default;
    bfqd->bfq_back_penalty = bfq_back_penalty_default;
    bfqd->bfq_slice_idle = u32(bfq_slice_idle_default);
    bfqd->bfq_timeout = unsigned(msecs_to_jiffies(bfq_timeout_ms));
    bfqd->bfq_large_burst_thresh = 8;
    bfqd->bfq_burst_interval = msecs_to_jiffies(180);
    bfqd->low_latency = true;
    bfqd->bfq_wr_coeff = 30;
    bfqd->bfq_wr_rt_max_time = unsigned(msecs_to_jiffies(300));
    bfqd->bfq_wr_min_idle_time = unsigned(msecs_to_jiffies(2000));
    bfqd->bfq_wr_min_inter_arr_async = msecs_to_jiffies(500);
    bfqd->bfq_wr_max_softrt_rate = 7000;
    bfqd->actuator_load_threshold = 4;
    bool nonrot = blk_queue_nonrot_of(q);
    // bfq_wr_duration divides this product by the measured rate. Starting the peak rate at two
    // thirds of the reference gives 22000 for non-rotational devices and 9333 for rotational ones.
    bfqd->rate_dur_prod = u64(ref_rate[nonrot]) * u64(ref_wr_duration[nonrot]);
    bfqd->peak_rate = u32(ref_rate[nonrot] * 2 / 3);
    spin_lock_init(&bfqd->lock);

    bfqd->root_group = static_cast<bfq_group *>(kzalloc(sizeof(bfq_group), GFP_KERNEL));
    if (!bfqd->root_group) {
        // On failure elevator_data is cleared as well, so nothing can reach the freed record.
        kfree(bfqd);
        eq->elevator_data = nullptr;
        return -ENOMEM;
    }
    bfq_init_root_group(bfqd->root_group, bfqd);
    bfq_init_entity(&bfqd->oom_bfqq.entity, bfqd->root_group);

    // bfq_depth_updated finds the scheduler data through q->elevator, so this has to be set first.
    q->elevator = eq;
    bfq_depth_updated(q);
    blk_queue_flag_set(QUEUE_FLAG_SQ_SCHED, q);
    blk_queue_flag_set(QUEUE_FLAG_DISABLE_WBT_DEF, q);
    blk_stat_enable_accounting(q);
    // Three quarters of the requests, 192 of 256. The limits depend on this value and are
    // therefore computed again after it.
    q->async_depth = q->nr_requests * 3 / 4;
    bfq_depth_updated(q);
    return 0;
}

void bfq_exit_queue(elevator_queue *e)
{
    auto *bfqd = static_cast<bfq_data *>(e->elevator_data);
    // The timer goes first: hrtimer_cancel waits for a running handler, so none can touch the data
    // freed below.
    hrtimer_cancel(&bfqd->idle_slice_timer);
    unsigned long flags;
    spin_lock_irqsave(&bfqd->lock, flags);
    while (!list_empty(&bfqd->idle_list)) {
        bfq_queue *bfqq = list_first_entry(&bfqd->idle_list, &bfq_queue::bfqq_list);
        // Deactivation must take the queue off idle_list, or this loop would not end.
        bfq_deactivate_bfqq(bfqd, bfqq, false, false);
    }
    WARN_ON_ONCE(bfqd->tot_rq_in_driver);
    bfq_put_async_queues(bfqd, bfqd->root_group);
    spin_unlock_irqrestore(&bfqd->lock, flags);
    // The group and the data are freed last, because releasing the asynchronous queues still uses
    // both.
    kfree(bfqd->root_group);
    blk_stat_disable_accounting(bfqd->queue);
    blk_queue_flag_clear(QUEUE_FLAG_DISABLE_WBT_DEF, bfqd->queue);
    kfree(bfqd);
}

// ---- tunables ------------------------------------------------------------------------------------

bfq_data *bfqd_of(elevator_queue *e) { return static_cast<bfq_data *>(e->elevator_data); }

ssize_t bfq_var_store(unsigned long *var, const char *page)
{
    unsigned long v;
    // The text must be a plain decimal number; a trailing newline is accepted. On an error *var is
    // not written, so callers return before using it.
    int ret = kstrtoul(page, 10, &v);
    if (ret)
        return ret;
    *var = v;
    return 0;
}

unsigned long clamp_ul(unsigned long v, unsigned long lo, unsigned long hi) { return v < lo ? lo : v > hi ? hi : v; }

// Parses an unsigned decimal held to [lo, hi]: the parser's error, else 0.
ssize_t bfq_store_clamped(const char *page, unsigned long lo, unsigned long hi, unsigned long *v)
{
    ssize_t ret = bfq_var_store(v, page);
    if (ret)
        return ret;
    *v = clamp_ul(*v, lo, hi);
    return 0;
}

constexpr unsigned long INT_MAX_UL = 2147483647ul;

// Each show function converts the stored unit to the displayed one, rounding down. An idle slice
// of 8,000,000 ns reads as 8 in slice_idle and 8000 in slice_idle_us.
#define BFQ_SHOW(name, expr)                                                                              \
    ssize_t bfq_##name##_show(elevator_queue *e, char *page)                                               \
    {                                                                                                      \
        bfq_data *bfqd = bfqd_of(e);                                                                        \
        return sysfs_emit(page, "%u\n", unsigned(expr));                                                     \
    }
BFQ_SHOW(fifo_expire_sync, bfqd->bfq_fifo_expire[1] / NSEC_PER_MSEC)
BFQ_SHOW(fifo_expire_async, bfqd->bfq_fifo_expire[0] / NSEC_PER_MSEC)
BFQ_SHOW(back_seek_max, bfqd->bfq_back_max)
BFQ_SHOW(back_seek_penalty, bfqd->bfq_back_penalty)
BFQ_SHOW(slice_idle, bfqd->bfq_slice_idle / NSEC_PER_MSEC)
BFQ_SHOW(slice_idle_us, bfqd->bfq_slice_idle / NSEC_PER_USEC)
BFQ_SHOW(max_budget, bfqd->bfq_user_max_budget)
BFQ_SHOW(timeout_sync, jiffies_to_msecs(bfqd->bfq_timeout))
BFQ_SHOW(strict_guarantees, bfqd->strict_guarantees)
BFQ_SHOW(low_latency, bfqd->low_latency)
#undef BFQ_SHOW

// A store parses, clamps to [lo, hi] and keeps the value multiplied by the unit.
#define BFQ_STORE(name, field, lo, hi, unit)                                                               \
    ssize_t bfq_##name##_store(elevator_queue *e, const char *page, size_t count)                          \
    {                                                                                                      \
        bfq_data *bfqd = bfqd_of(e);                                                                        \
        unsigned long v;                                                                                   \
        ssize_t ret = bfq_store_clamped(page, lo, hi, &v);                                                  \
        if (ret)                                                                                           \
            return ret;                                                                                    \
        using field_t = __typeof__(bfqd->field);                                                           \
        bfqd->field = field_t(u64(v) * u64(unit));                                               \
        return ssize_t(count);                                                                             \
    }
BFQ_STORE(fifo_expire_sync, bfq_fifo_expire[1], 1, INT_MAX_UL, NSEC_PER_MSEC)
BFQ_STORE(fifo_expire_async, bfq_fifo_expire[0], 1, INT_MAX_UL, NSEC_PER_MSEC)
BFQ_STORE(back_seek_max, bfq_back_max, 0, INT_MAX_UL, 1)
BFQ_STORE(back_seek_penalty, bfq_back_penalty, 1, INT_MAX_UL, 1)
#undef BFQ_STORE

// The idle slice is kept in a 32-bit count of nanoseconds: values past what it holds are held
// to the largest whole unit that fits.
ssize_t bfq_slice_store(elevator_queue *e, const char *page, size_t count, u64 unit)
{
    unsigned long v;
    // The upper limit depends on the unit: 4294 in milliseconds or 4294967 in microseconds. The
    // product then cannot overflow the 32-bit field.
    ssize_t ret = bfq_store_clamped(page, 0, static_cast<unsigned long>(0xffffffffull / unit), &v);
    if (ret)
        return ret;
    bfqd_of(e)->bfq_slice_idle = u32(u64(v) * unit);
    return ssize_t(count);
}

ssize_t bfq_slice_idle_store(elevator_queue *e, const char *page, size_t count)
{
    return bfq_slice_store(e, page, count, NSEC_PER_MSEC);
}

ssize_t bfq_slice_idle_us_store(elevator_queue *e, const char *page, size_t count)
{
    return bfq_slice_store(e, page, count, NSEC_PER_USEC);
}

ssize_t bfq_max_budget_store(elevator_queue *e, const char *page, size_t count)
{
    bfq_data *bfqd = bfqd_of(e);
    unsigned long v;
    ssize_t ret = bfq_var_store(&v, page);
    if (ret)
        return ret;
    // Zero selects the automatic budget and recomputes it at once. The zero is also stored in
    // bfq_user_max_budget, which lets later rate and timeout changes keep adjusting it.
    if (v == 0) {
        bfqd->bfq_max_budget = bfq_calc_max_budget(bfqd);
    } else {
        if (v > INT_MAX_UL)
            v = INT_MAX_UL;
        bfqd->bfq_max_budget = int(v);
    }
    bfqd->bfq_user_max_budget = int(v);
    return ssize_t(count);
}

ssize_t bfq_timeout_sync_store(elevator_queue *e, const char *page, size_t count)
{
    bfq_data *bfqd = bfqd_of(e);
    unsigned long v;
    ssize_t ret = bfq_store_clamped(page, 1, INT_MAX_UL, &v);
    if (ret)
        return ret;
    bfqd->bfq_timeout = unsigned(msecs_to_jiffies(unsigned(v)));
    // The automatic budget is what the device transfers within the timeout, so it has to follow
    // the new value. A budget set by the user does not.
    if (bfqd->bfq_user_max_budget == 0)
        bfqd->bfq_max_budget = bfq_calc_max_budget(bfqd);
    return ssize_t(count);
}

ssize_t bfq_strict_guarantees_store(elevator_queue *e, const char *page, size_t count)
{
    bfq_data *bfqd = bfqd_of(e);
    unsigned long v;
    ssize_t ret = bfq_store_clamped(page, 0, 1, &v);
    if (ret)
        return ret;
    // Turning strict guarantees on raises a shorter idle slice to 8 ms, as they depend on waiting
    // for a queue's next request. Turning them off does not restore the old slice.
    if (!bfqd->strict_guarantees && v == 1 && bfqd->bfq_slice_idle < 8 * NSEC_PER_MSEC)
        bfqd->bfq_slice_idle = u32(8 * NSEC_PER_MSEC);
    bfqd->strict_guarantees = v;
    return ssize_t(count);
}

ssize_t bfq_low_latency_store(elevator_queue *e, const char *page, size_t count)
{
    bfq_data *bfqd = bfqd_of(e);
    unsigned long v;
    ssize_t ret = bfq_store_clamped(page, 0, 1, &v);
    if (ret)
        return ret;
    // Raising is ended for all queues when the mode goes from on to off. Writing 0 again does no
    // work.
    if (v == 0 && bfqd->low_latency)
        bfq_end_wr(bfqd);
    bfqd->low_latency = v;
    return ssize_t(count);
}

#define BFQ_ATTR(name) {{#name, 0644}, bfq_##name##_show, bfq_##name##_store}
// The attributes are world-readable and writable by the owner. The entry with the null name ends
// the table.
const elv_fs_entry bfq_attrs[] = {
    BFQ_ATTR(fifo_expire_sync), BFQ_ATTR(fifo_expire_async), BFQ_ATTR(back_seek_max), BFQ_ATTR(back_seek_penalty),
    BFQ_ATTR(slice_idle),       BFQ_ATTR(slice_idle_us),     BFQ_ATTR(max_budget),    BFQ_ATTR(timeout_sync),
    BFQ_ATTR(strict_guarantees), BFQ_ATTR(low_latency),      {{nullptr, 0}, nullptr, nullptr},
};
#undef BFQ_ATTR

elevator_type iosched_bfq_mq = [] {
    elevator_type t = {};
    t.ops.init_sched = bfq_init_queue;
    t.ops.exit_sched = bfq_exit_queue;
    t.ops.depth_updated = bfq_depth_updated;
    t.ops.allow_merge = bfq_allow_bio_merge;
    t.ops.bio_merge = bfq_bio_merge;
    t.ops.request_merge = bfq_request_merge;
    t.ops.request_merged = bfq_request_merged;
    t.ops.requests_merged = bfq_requests_merged;
    t.ops.limit_depth = bfq_limit_depth;
    t.ops.prepare_request = bfq_prepare_request;
    t.ops.finish_request = bfq_finish_request;
    t.ops.insert_requests = bfq_insert_requests;
    t.ops.dispatch_request = bfq_dispatch_request;
    t.ops.has_work = bfq_has_work;
    t.ops.requeue_request = bfq_finish_requeue_request;
    t.ops.former_request = elv_rb_former_request;
    t.ops.next_request = elv_rb_latter_request;
    t.ops.exit_icq = bfq_exit_icq;
    // The block layer allocates the per-task records with this size and alignment, which lets
    // icq_to_bic turn an io_cq into the larger record.
    t.icq_size = sizeof(bfq_io_cq);
    t.icq_align = alignof(bfq_io_cq);
    t.elevator_attrs = bfq_attrs;
    t.elevator_name = "bfq";
    return t;
}();

} // namespace

// Prepares everything bfq_init_queue needs, then registers the scheduler. Registration comes last
// because a device may select it from then on. If it fails the pool is destroyed again.
int bfq_init()
{
    bfq_pool = kmem_cache_create("bfq_queue", sizeof(bfq_queue), alignof(bfq_queue), 0, nullptr);
    if (!bfq_pool)
        return -ENOMEM;
    ref_wr_duration[0] = int(msecs_to_jiffies(7000));
    ref_wr_duration[1] = int(msecs_to_jiffies(2500));
    int ret = elv_register(&iosched_bfq_mq);
    if (ret) {
        kmem_cache_destroy(bfq_pool);
        bfq_pool = nullptr;
    }
    return ret;
}
device_initcall(bfq_init);

} // namespace vorel
