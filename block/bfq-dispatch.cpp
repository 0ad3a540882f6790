// BFQ's dispatch: the queue in service keeps the device for its budget, is expired when the
// budget runs out, times out or the queue empties, and may keep the device idle for a while
// waiting for its next request; other queues' requests can be injected meanwhile.  The next
// budget follows from how the last one ended.
#include "bfq-iosched.h"

#include <vorel/bug.h>
#include <vorel/jiffies.h>
#include <vorel/math64.h>
#include <vorel/timekeeping.h>

namespace vorel {

namespace {

// Upper bound in nanoseconds for the idle timer of a seeky, unraised queue in a symmetric
// scenario; see bfq_arm_slice_timer.
constexpr u64 BFQ_MIN_TT = 2 * NSEC_PER_MSEC;
constexpr unsigned bfq_async_charge_factor = 3;
constexpr int BFQ_HW_QUEUE_THRESHOLD = 3;
constexpr int BFQ_HW_QUEUE_SAMPLES = 32;
// In 512-byte sectors, so 64 means 32 KiB; next requests of this size or more are not injected on
// a non-rotational device that already holds a request.
constexpr unsigned BFQQ_SECT_THR_NONROT = 64;

bool bfq_bfqq_sync_and_io_bound(const bfq_queue *bfqq)
{
    return !bfq_bfqq_is_seeky(bfqq) && bfq_bfqq_IO_bound(bfqq) && bfq_bfqq_has_short_ttime(bfqq);
}

// The timeout scales with the current raising: weight 300 over an original weight of 100 gives
// three times bfq_timeout. The division is integer, and soft real-time raising is excluded, so
// those queues get the plain timeout. last_budget_start is the origin from which bfq_bfqq_is_slow
// later measures the service time.
void bfq_set_budget_timeout(bfq_data *bfqd, bfq_queue *bfqq)
{
    unsigned timeout_coeff;
    if (bfqq->wr_cur_max_time == bfqd->bfq_wr_rt_max_time)
        timeout_coeff = 1;
    else
        timeout_coeff = unsigned(bfqq->entity.weight / bfqq->entity.orig_weight);
    bfqd->last_budget_start = ktime_get();
    bfqq->budget_timeout = jiffies + bfqd->bfq_timeout * timeout_coeff;
}

// Accepts null, which leaves the device with no queue in service. The raising period must be
// adjusted before bfq_set_budget_timeout, because that call overwrites the budget_timeout value
// the adjustment reads.
void __bfq_set_in_service_queue(bfq_data *bfqd, bfq_queue *bfqq)
{
    if (bfqq) {
        bfq_clear_bfqq_fifo_expire(bfqq);
        // Running average that approaches 256 in integer steps: from 0 it goes to 32, then 60, and
        // rounding stops the climb at 249. __bfq_bfqq_recalc_budget compares it with
        // bfq_stats_min_budgets.
        bfqd->budgets_assigned = (bfqd->budgets_assigned * 7 + 256) / 8;
        // A soft real-time queue resumes its raising period from where it lost service.
        if (time_is_before_jiffies(bfqq->last_wr_start_finish) && bfqq->wr_coeff > 1 &&
            bfqq->wr_cur_max_time == bfqd->bfq_wr_rt_max_time && time_is_before_jiffies(bfqq->budget_timeout)) {
            // Shifts the start by the time spent out of service: with start 1000, budget_timeout
            // 1200 and jiffies 1500 the start becomes 1300, so the 200 ticks already used still
            // count. If the start is not older than budget_timeout, the period begins anew.
            if (time_after(bfqq->budget_timeout, bfqq->last_wr_start_finish))
                bfqq->last_wr_start_finish += jiffies - bfqq->budget_timeout;
            else
                bfqq->last_wr_start_finish = jiffies;
        }
        bfq_set_budget_timeout(bfqd, bfqq);
    }
    bfqd->in_service_queue = bfqq;
    bfqd->in_serv_last_pos = 0;
}

bfq_queue *bfq_set_in_service_queue(bfq_data *bfqd)
{
    bfq_queue *bfqq = bfq_get_next_queue(bfqd);
    __bfq_set_in_service_queue(bfqd, bfqq);
    return bfqq;
}

// Needs a queue in service; bfq_completed_request calls it once that queue has neither queued nor
// dispatched requests. The wait_request mark set here is what the timeout check and the injection
// code read to know that the device is being held idle.
void bfq_arm_slice_timer(bfq_data *bfqd)
{
    bfq_queue *bfqq = bfqd->in_service_queue;
    u32 sl;
    bfq_mark_bfqq_wait_request(bfqq);
    sl = bfqd->bfq_slice_idle;
    // Seeky queues idle briefly; raised ones long enough to be sure their next request comes.
    if (bfq_bfqq_is_seeky(bfqq) && bfqq->wr_coeff == 1 && !bfq_asymmetric_scenario(bfqd, bfqq))
        sl = sl < BFQ_MIN_TT ? sl : u32(BFQ_MIN_TT);
    else if (bfqq->wr_coeff > 1)
        sl = sl > 20 * NSEC_PER_MSEC ? sl : u32(20 * NSEC_PER_MSEC);
    bfqd->last_idling_start = ktime_get();
    bfqd->last_idling_start_jiffies = jiffies;
    hrtimer_start(&bfqd->idle_slice_timer, ns_to_ktime(sl), HRTIMER_MODE_REL);
}

// A queue being waited for is spared the timeout once less than a third of its budget is left:
// with a budget of 900 it may expire with 300 or more left, but not with 200. A queue not being
// waited for may expire as soon as its time is up.
bool bfq_may_expire_for_budg_timeout(bfq_queue *bfqq)
{
    return (!bfq_bfqq_wait_request(bfqq) || bfq_bfqq_budget_left(bfqq) >= bfqq->entity.budget / 3) &&
           bfq_bfqq_budget_timeout(bfqq);
}

bool bfq_bfqq_must_idle(bfq_queue *bfqq) { return RB_EMPTY_ROOT(&bfqq->sort_list) && bfq_better_to_idle(bfqq); }

// Whether the elapsed service time makes the queue slow, and the time to charge (ms).
bool bfq_bfqq_is_slow(bfq_data *bfqd, bfq_queue *bfqq, bool compensate, unsigned long *delta_ms)
{
    // *delta_ms is not written on this path, so the caller must initialise it; bfq_bfqq_expire
    // starts it at 0.
    if (!bfq_bfqq_sync(bfqq))
        return false;
    // With compensate set, the clock stops where idling began, so time spent waiting for a request
    // that never came is not held against the queue.
    ktime_t delta_ktime = compensate ? bfqd->last_idling_start : ktime_get();
    delta_ktime = ktime_sub(delta_ktime, bfqd->last_budget_start);
    s64 delta_usecs = ktime_to_us(delta_ktime);
    // Below one millisecond the measured time is too short to judge a rate, so a fixed charge is
    // reported and seekiness alone decides.
    if (delta_usecs < 1000) {
        *delta_ms = blk_queue_nonrot_of(bfqd->queue) ? 2 : 8;
        return bfq_bfqq_is_seeky(bfqq);
    }
    *delta_ms = static_cast<unsigned long>(delta_usecs / USEC_PER_MSEC);
    // Past 20 ms the service received is telling: less than half the maximum budget in that time
    // means slow, whether or not the queue is seeky.
    if (delta_usecs > 20000)
        return bfqq->entity.service < bfqd->bfq_max_budget / 2;
    return bfq_bfqq_is_seeky(bfqq);
}

// Must run while entity.service still holds the service of the ending slot and before the queue is
// requeued, since it sets the budget for the next one. The switch applies to sync, unraised
// queues; raised sync queues get twice the minimum budget and async queues the maximum.
void __bfq_bfqq_recalc_budget(bfq_data *bfqd, bfq_queue *bfqq, bfqq_expiration reason)
{
    int budget, min_budget;
    min_budget = bfq_min_budget(bfqd);
    if (bfqq->wr_coeff == 1)
        budget = bfqq->max_budget;
    else
        budget = 2 * min_budget;
    if (bfq_bfqq_sync(bfqq) && bfqq->wr_coeff == 1) {
        switch (reason) {
        case BFQQE_TOO_IDLE:
            // With requests still in the driver the queue may merely be waiting for their
            // completion, so its budget grows. Otherwise it shrinks but never below the minimum:
            // for a minimum of 100, a budget of 600 becomes 200 and one of 500 becomes 100.
            if (bfqq->dispatched > 0)
                budget = budget * 2 < bfqd->bfq_max_budget ? budget * 2 : bfqd->bfq_max_budget;
            else if (budget > 5 * min_budget)
                budget -= 4 * min_budget;
            else
                budget = min_budget;
            break;
        case BFQQE_BUDGET_TIMEOUT:
            budget = budget * 2 < bfqd->bfq_max_budget ? budget * 2 : bfqd->bfq_max_budget;
            break;
        // The strongest growth: the queue used up its budget and still had work, so a larger one
        // is likely to be used as well.
        case BFQQE_BUDGET_EXHAUSTED:
            budget = budget * 4 < bfqd->bfq_max_budget ? budget * 4 : bfqd->bfq_max_budget;
            break;
        // The queue ran dry, so the service it really consumed is the best estimate of what it
        // needs next.
        case BFQQE_NO_MORE_REQUESTS:
            budget = bfqq->entity.service > min_budget ? bfqq->entity.service : min_budget;
            break;
        // Other reasons, such as preemption, say nothing about the queue's needs; max_budget and
        // entity.budget both stay as they were.
        default:
            return;
        }
    } else if (!bfq_bfqq_sync(bfqq)) {
        budget = bfqd->bfq_max_budget;
    }
    bfqq->max_budget = budget;
    // The cap waits until enough budgets have been assigned for bfq_max_budget to be meaningful,
    // and is not applied when the user has set a maximum.
    if (bfqd->budgets_assigned >= bfq_stats_min_budgets && !bfqd->bfq_user_max_budget &&
        bfqq->max_budget > bfqd->bfq_max_budget)
        bfqq->max_budget = bfqd->bfq_max_budget;
    request *next_rq = bfqq->next_rq;
    // The budget has to cover at least the next request. Otherwise bfq_select_queue would find the
    // charge above the budget left and expire the queue again without dispatching anything.
    if (next_rq) {
        int charge = int(bfq_serv_to_charge(next_rq, bfqq));
        bfqq->entity.budget = bfqq->max_budget > charge ? bfqq->max_budget : charge;
    }
}

// The injection limit in force, and whether a queue is picked to use it.
bfq_queue *bfq_choose_bfqq_for_injection(bfq_data *bfqd)
{
    // Dereferenced at once, so a queue must be in service when this is called.
    bfq_queue *in_serv_bfqq = bfqd->in_service_queue;
    unsigned limit = in_serv_bfqq->inject_limit;
    // When the served queue is raised and sends its requests at short intervals, only other raised
    // queues may be injected, to protect its latency.
    bool in_serv_always_inject = in_serv_bfqq->wr_coeff == 1 || !bfq_bfqq_has_short_ttime(in_serv_bfqq);
    // With a limit of 0 and no service time measured yet, the limit could never start to grow.
    // Once a full idle slice has passed in vain, one injection is allowed.
    if (limit == 0 && in_serv_bfqq->last_serv_time_ns == 0 && bfq_bfqq_wait_request(in_serv_bfqq) &&
        time_is_before_eq_jiffies(bfqd->last_idling_start_jiffies + nsecs_to_jiffies(bfqd->bfq_slice_idle)))
        limit = 1;
    // The limit is compared with all requests in the driver, not just the injected ones: a limit
    // of 1 permits injection only while the driver is empty.
    if (unsigned(bfqd->tot_rq_in_driver) >= limit)
        return nullptr;
    for (unsigned i = 0; i < bfqd->num_actuators; i++) {
        for (bfq_queue *bfqq : list_entries(&bfqd->active_list[i], &bfq_queue::bfqq_list)) {
            if (!RB_EMPTY_ROOT(&bfqq->sort_list) && (in_serv_always_inject || bfqq->wr_coeff > 1) &&
                bfq_serv_to_charge(bfqq->next_rq, bfqq) <= static_cast<unsigned long>(bfq_bfqq_budget_left(bfqq))) {
                // A large request on a fast device could use it up: not while others are there.
                if (blk_queue_nonrot_of(bfqd->queue) && blk_rq_sectors(bfqq->next_rq) >= BFQQ_SECT_THR_NONROT &&
                    bfqd->tot_rq_in_driver >= 1)
                    continue;
                bfqd->rqs_injected = true;
                return bfqq;
            }
        }
    }
    return nullptr;
}

bfq_queue *bfq_find_active_bfqq_for_actuator(bfq_data *bfqd, unsigned idx)
{
    // The queue in service is returned even if it has no request ready. bfq_select_queue compares
    // the result with its own queue and then simply carries on with the normal checks.
    if (bfqd->in_service_queue && bfqd->in_service_queue->actuator_idx == idx)
        return bfqd->in_service_queue;
    for (bfq_queue *bfqq : list_entries(&bfqd->active_list[idx], &bfq_queue::bfqq_list)) {
        if (!RB_EMPTY_ROOT(&bfqq->sort_list) &&
            bfq_serv_to_charge(bfqq->next_rq, bfqq) <= static_cast<unsigned long>(bfq_bfqq_budget_left(bfqq)))
            return bfqq;
    }
    return nullptr;
}

// With several actuators, one that is underloaded gets a queue of its own.
bfq_queue *bfq_find_bfqq_for_underused_actuator(bfq_data *bfqd)
{
    for (unsigned i = 0; i < bfqd->num_actuators; i++) {
        // An actuator qualifies when it is below the threshold and less loaded than its next
        // neighbour; the last one has no such neighbour to compare with. With a threshold of 4 and
        // loads 1 and 3, actuator 0 is tried first, and actuator 1 if no queue suits actuator 0.
        if (unsigned(bfqd->rq_in_driver[i]) < bfqd->actuator_load_threshold &&
            (i == bfqd->num_actuators - 1 || bfqd->rq_in_driver[i] < bfqd->rq_in_driver[i + 1])) {
            bfq_queue *bfqq = bfq_find_active_bfqq_for_actuator(bfqd, i);
            if (bfqq)
                return bfqq;
        }
    }
    return nullptr;
}

// Tells whether a queue can dispatch its next request now: busy, with a request queued, and with
// enough budget left for the charge. The sort_list test must come before next_rq is used.
bool bfq_fits(bfq_queue *q)
{
    return bfq_bfqq_busy(q) && !RB_EMPTY_ROOT(&q->sort_list) &&
           bfq_serv_to_charge(q->next_rq, q) <= static_cast<unsigned long>(bfq_bfqq_budget_left(q));
}

// Returns the queue to dispatch from, which need not be the one in service: a queue picked for
// injection or for an underused actuator is returned without touching in_service_queue. Null means
// that nothing is to be dispatched now, either because no queue is available or because the device
// is kept idle on purpose.
bfq_queue *bfq_select_queue(bfq_data *bfqd)
{
    bfq_queue *bfqq, *inject_bfqq;
    request *next_rq;
    // This initial value serves the timeout jump just below; the other paths to expire set their
    // own reason first.
    bfqq_expiration reason = BFQQE_BUDGET_TIMEOUT;
    bfqq = bfqd->in_service_queue;
    if (!bfqq)
        goto new_queue;
    if (bfq_may_expire_for_budg_timeout(bfqq) && !bfq_bfqq_must_idle(bfqq))
        goto expire;
check_queue:
    if (bfqd->num_actuators > 1) {
        inject_bfqq = bfq_find_bfqq_for_underused_actuator(bfqd);
        if (inject_bfqq && inject_bfqq != bfqq)
            return inject_bfqq;
    }
    next_rq = bfqq->next_rq;
    if (next_rq) {
        if (bfq_serv_to_charge(next_rq, bfqq) > static_cast<unsigned long>(bfq_bfqq_budget_left(bfqq))) {
            reason = BFQQE_BUDGET_EXHAUSTED;
            goto expire;
        }
        // The awaited request has arrived, so the waiting ends here; a timer left running could
        // fire later in the same slot.
        if (bfq_bfqq_wait_request(bfqq)) {
            bfq_clear_bfqq_wait_request(bfqq);
            hrtimer_try_to_cancel(&bfqd->idle_slice_timer);
        }
        goto keep_queue;
    }
    // No request is queued, yet the queue keeps the device: either the idle timer is running, or
    // requests are still in the driver and waiting for what follows them is worthwhile. The time
    // is offered to other queues in a fixed order.
    if (hrtimer_active(&bfqd->idle_slice_timer) || (bfqq->dispatched != 0 && bfq_better_to_idle(bfqq))) {
        unsigned act_idx = bfqq->actuator_idx;
        bfq_queue *async_bfqq = bfqq->bic && bfqq->bic->bfqq[0][act_idx] ? bfqq->bic->bfqq[0][act_idx] : nullptr;
        bfq_queue *blocked_bfqq = bfqq->woken_list.first
                                      ? container_of(bfqq->woken_list.first, bfq_queue, woken_list_node)
                                      : nullptr;
        // Candidates closest to the served queue come first: the async queue of the same process,
        // then the queue that usually wakes it, then one that it wakes. The bic comparison ensures
        // that the async request really belongs to the same process. General injection is tried
        // last, and not where plain idling already gives the best throughput.
        if (async_bfqq && bfq_fits(async_bfqq) && bfqq->bic == RQ_BIC(async_bfqq->next_rq))
            bfqq = async_bfqq;
        else if (bfqq->waker_bfqq && bfq_fits(bfqq->waker_bfqq))
            bfqq = bfqq->waker_bfqq;
        else if (blocked_bfqq && bfq_fits(blocked_bfqq))
            bfqq = blocked_bfqq;
        else if (!idling_boosts_thr_without_issues(bfqd, bfqq) &&
                 (bfqq->wr_coeff == 1 || bfqd->wr_busy_queues > 1 || !bfq_bfqq_has_short_ttime(bfqq)))
            bfqq = bfq_choose_bfqq_for_injection(bfqd);
        else
            bfqq = nullptr;
        // Only the local variable was changed, so the waiting queue remains in service; a null
        // result leaves the device idle.
        goto keep_queue;
    }
    reason = BFQQE_NO_MORE_REQUESTS;
expire:
    bfq_bfqq_expire(bfqd, bfqq, false, reason);
new_queue:
    bfqq = bfq_set_in_service_queue(bfqd);
    // The new queue goes through the same checks, so it too may be expired at once, for example
    // when its budget does not cover its next request.
    if (bfqq)
        goto check_queue;
keep_queue:
    return bfqq;
}

// The queue must have a next request, which bfq_select_queue ensures for the queues it returns.
// The request and its charge are read before bfq_remove_request takes the request out of the
// queue.
request *bfq_dispatch_rq_from_bfqq(bfq_data *bfqd, bfq_queue *bfqq)
{
    request *rq = bfqq->next_rq;
    unsigned long service_to_charge = bfq_serv_to_charge(rq, bfqq);
    bfq_bfqq_served(bfqq, int(service_to_charge));
    // bfq_check_waker_and_inject_setup has started a service time measurement; this is the first
    // request of the served queue since then, so it is remembered as the one being timed.
    if (bfqq == bfqd->in_service_queue && bfqd->wait_dispatch) {
        bfqd->wait_dispatch = false;
        bfqd->waited_rq = rq;
    }
    // The request leaves the queue: counted in the driver first (it holds the queue).
    bfqq->dispatched++;
    bfq_update_peak_rate(bfqd, rq);
    bfq_remove_request(bfqd->queue, rq);
    // An injected queue is charged for its request, but the raising update and the expiration
    // below concern the queue in service.
    if (bfqq != bfqd->in_service_queue)
        return rq;
    bfq_update_wr_data(bfqd, bfqq);
    // An idle-class queue gets one request at a time while others wait.
    if (bfq_tot_busy_queues(bfqd) > 1 && bfq_class_idle(bfqq))
        bfq_bfqq_expire(bfqd, bfqq, false, BFQQE_BUDGET_EXHAUSTED);
    return rq;
}

request *__bfq_dispatch_request(blk_mq_hw_ctx *hctx)
{
    bfq_data *bfqd = static_cast<bfq_data *>(hctx->queue->elevator->elevator_data);
    request *rq = nullptr;
    bfq_queue *bfqq = nullptr;
    // Requests on this list go out ahead of those in the queues, with no queue selection and no
    // budget charge.
    if (!list_empty(&bfqd->dispatch)) {
        rq = list_first_entry(&bfqd->dispatch, &request::queuelist);
        list_del_init(&rq->queuelist);
        bfqq = RQ_BFQQ(rq);
        if (bfqq) {
            // A request inserted at the head still counts in its queue's dispatched requests.
            bfqq->dispatched++;
            goto inc_in_driver_start_rq;
        }
        // Without a queue there is no actuator index to count under, so the driver counters are
        // skipped.
        goto start_rq;
    }
    if (!bfq_tot_busy_queues(bfqd))
        goto exit;
    // Strict guarantees allow one request in the driver at a time, so that the device itself
    // cannot reorder service between queues.
    if (bfqd->strict_guarantees && bfqd->tot_rq_in_driver > 0)
        goto exit;
    bfqq = bfq_select_queue(bfqd);
    if (!bfqq)
        goto exit;
    rq = bfq_dispatch_rq_from_bfqq(bfqd, bfqq);
    // The labels in this block are entered from above as well: requests from the dispatch list
    // join at the counting if they have a queue, and after it if they do not.
    if (rq) {
    inc_in_driver_start_rq:
        bfqd->rq_in_driver[bfqq->actuator_idx]++;
        bfqd->tot_rq_in_driver++;
    start_rq:
        rq->rq_flags |= RQF_STARTED;
    }
exit:
    return rq;
}

} // namespace

// Async requests cost more so that sync ones get a larger share: 8 sectors are charged as 24.
// Raised queues and asymmetric scenarios are charged the real size, since there the weights must
// hold exactly.
unsigned long bfq_serv_to_charge(const request *rq, const bfq_queue *bfqq)
{
    bfq_data *bfqd = bfqq->bfqd;
    if (bfq_bfqq_sync(bfqq) || bfqq->wr_coeff > 1 || bfq_asymmetric_scenario(bfqd, const_cast<bfq_queue *>(bfqq)))
        return blk_rq_sectors(rq);
    return blk_rq_sectors(rq) * bfq_async_charge_factor;
}

bool bfq_bfqq_budget_timeout(const bfq_queue *bfqq) { return time_is_before_eq_jiffies(bfqq->budget_timeout); }

void bfq_clear_bfqq_wait_request_timer(bfq_data *bfqd, bfq_queue *bfqq)
{
    bfq_clear_bfqq_wait_request(bfqq);
    hrtimer_try_to_cancel(&bfqd->idle_slice_timer);
}

// Takes the scheduler lock around the whole selection, because choosing a queue can also expire
// one and change the shared counters.
request *bfq_dispatch_request(blk_mq_hw_ctx *hctx)
{
    bfq_data *bfqd = static_cast<bfq_data *>(hctx->queue->elevator->elevator_data);
    unsigned long flags;
    spin_lock_irqsave(&bfqd->lock, flags);
    request *rq = __bfq_dispatch_request(hctx);
    spin_unlock_irqrestore(&bfqd->lock, flags);
    return rq;
}

// Returns true when the queue no longer exists afterwards, in which case the caller must not touch
// it again.
bool __bfq_bfqq_expire(bfq_data *bfqd, bfq_queue *bfqq, bfqq_expiration reason)
{
    // A shared queue turned seeky is split at its tasks' next requests.
    if (bfq_bfqq_coop(bfqq) && bfq_bfqq_is_seeky(bfqq))
        bfq_mark_bfqq_split_coop(bfqq);
    // An empty queue normally stops being busy. A preempted one that needs idling for its
    // guarantees is requeued instead, so that it keeps its place despite having no requests.
    if (RB_EMPTY_ROOT(&bfqq->sort_list) &&
        !(reason == BFQQE_PREEMPTED && idling_needed_for_service_guarantees(bfqd, bfqq))) {
        // For a queue that is no longer busy, budget_timeout records when it went idle. If
        // requests are still in the driver, bfq_completed_request stores it at the last
        // completion.
        if (bfqq->dispatched == 0)
            bfqq->budget_timeout = jiffies;
        bfq_del_bfqq_busy(bfqq, true);
    } else {
        bfq_requeue_bfqq(bfqd, bfqq, true);
        if (unlikely(!bfqd->nonrot_with_queueing && !RB_EMPTY_ROOT(&bfqq->sort_list)))
            bfq_pos_tree_add_move(bfqd, bfqq);
    }
    return __bfq_bfqd_reset_in_service(bfqd);
}

// Ends the slot of a queue: charge, record times, compute the next budget, then take it out of
// service. The order matters, because the budget depends on the service consumed, and the queue
// may be freed by __bfq_bfqq_expire.
void bfq_bfqq_expire(bfq_data *bfqd, bfq_queue *bfqq, bool compensate, bfqq_expiration reason)
{
    unsigned long delta = 0;
    bfq_entity *entity = &bfqq->entity;
    bool slow = bfq_bfqq_is_slow(bfqd, bfqq, compensate, &delta);
    // Slow queues, and queues that timed out with much budget left, pay for time.
    if (bfqq->wr_coeff == 1 &&
        (slow || (reason == BFQQE_BUDGET_TIMEOUT && bfq_bfqq_budget_left(bfqq) >= entity->budget / 3)))
        bfq_bfqq_charge_time(bfqd, bfqq, delta);
    if (bfqd->low_latency && bfqq->wr_coeff == 1)
        bfqq->last_wr_start_finish = jiffies;
    // The next soft real-time start can be computed once all requests have completed; until then
    // the flag leaves the job to bfq_completed_request.
    if (bfqd->low_latency && bfqd->bfq_wr_max_softrt_rate > 0 && RB_EMPTY_ROOT(&bfqq->sort_list)) {
        if (bfqq->dispatched == 0)
            bfqq->soft_rt_next_start = bfq_bfqq_softrt_next_start(bfqd, bfqq);
        else
            bfq_mark_bfqq_softrt_update(bfqq);
    }
    // Injection measurements belong to a single slot, so none may carry over to the next queue in
    // service.
    bfqd->rqs_injected = bfqd->wait_dispatch = false;
    bfqd->waited_rq = nullptr;
    __bfq_bfqq_recalc_budget(bfqd, bfqq, reason);
    if (__bfq_bfqq_expire(bfqd, bfqq, reason))
        return; // the queue is gone
    // A queue that ran empty before using up its budget or time keeps its service count and is
    // marked; in the other cases counting restarts from zero.
    if (!bfq_bfqq_busy(bfqq) && reason != BFQQE_BUDGET_TIMEOUT && reason != BFQQE_BUDGET_EXHAUSTED)
        bfq_mark_bfqq_non_blocking_wait_rq(bfqq);
    else
        entity->service = 0;
}

// True when equal treatment of queues would violate their weights or classes. bfqq may be null,
// which just drops the smallest-weight exception.
bool bfq_asymmetric_scenario(bfq_data *bfqd, bfq_queue *bfqq)
{
    // A queue with the smallest weight does not suffer from the others getting more service, so
    // differing weights are ignored for it.
    bool smallest_weight = bfqq && bfqq->weight_counter &&
                           bfqq->weight_counter == container_of(rb_first_cached(&bfqd->queue_weights_tree),
                                                                bfq_weight_counter, weights_node);
    // The tree has one node per distinct weight, so a root with a child means that at least two
    // weights are in use.
    rbtree_node *root = bfqd->queue_weights_tree.root.node;
    bool varied_queue_weights = !smallest_weight && root && (root->left || root->right);
    bool multiple_classes_busy = (bfqd->busy_queues[0] && bfqd->busy_queues[1]) ||
                                 (bfqd->busy_queues[0] && bfqd->busy_queues[2]) ||
                                 (bfqd->busy_queues[1] && bfqd->busy_queues[2]);
    return varied_queue_weights || multiple_classes_busy;
}

// A raised queue needs idling when some busy queue is not raised, or when the driver holds at
// least 4 requests from others: with 2 of its own dispatched, from a total of 6. Without process
// references no further request can come, so waiting would be pointless.
bool idling_needed_for_service_guarantees(bfq_data *bfqd, bfq_queue *bfqq)
{
    if (unlikely(!bfqq_process_refs(bfqq)))
        return false;
    return (bfqq->wr_coeff > 1 && (bfqd->wr_busy_queues < int(bfq_tot_busy_queues(bfqd)) ||
                                   bfqd->tot_rq_in_driver >= bfqq->dispatched + 4)) ||
           bfq_asymmetric_scenario(bfqd, bfqq) || bfq_tot_busy_queues(bfqd) == 1;
}

// On a rotational device without internal queueing, idling helps any queue. With just one of the
// two, rotation or lack of queueing, it helps sequential, I/O-bound queues; on a non-rotational
// device with queueing it does not help. While raised queues are busy the answer is no, as idling
// for another queue would delay them.
bool idling_boosts_thr_without_issues(bfq_data *bfqd, bfq_queue *bfqq)
{
    if (unlikely(!bfqq_process_refs(bfqq)))
        return false;
    bool rot_without_queueing = !blk_queue_nonrot_of(bfqd->queue) && !bfqd->hw_tag;
    bool bfqq_sequential_and_IO_bound = bfq_bfqq_sync_and_io_bound(bfqq);
    bool idling_boosts_thr =
        rot_without_queueing ||
        ((!blk_queue_nonrot_of(bfqd->queue) || !bfqd->hw_tag) && bfqq_sequential_and_IO_bound);
    return idling_boosts_thr && bfqd->wr_busy_queues == 0;
}

bool bfq_better_to_idle(bfq_queue *bfqq)
{
    bfq_data *bfqd = bfqq->bfqd;
    if (unlikely(!bfqq_process_refs(bfqq)))
        return false;
    // Tested before the checks below, so strict guarantees force idling even with a zero
    // slice_idle, for async queues and for the idle class.
    if (unlikely(bfqd->strict_guarantees))
        return true;
    if (bfqd->bfq_slice_idle == 0 || !bfq_bfqq_sync(bfqq) || bfq_class_idle(bfqq))
        return false;
    return idling_boosts_thr_without_issues(bfqd, bfqq) || idling_needed_for_service_guarantees(bfqd, bfqq);
}

// Runs when the awaited request did not arrive in time. If requests are queued after all and the
// budget time is not over, the queue stays in service and just the waiting mark is cleared.
hrtimer_restart bfq_idle_slice_timer(hrtimer *timer)
{
    bfq_data *bfqd = container_of(timer, bfq_data, idle_slice_timer);
    bfq_queue *bfqq = bfqd->in_service_queue;
    // A racing expiration may have moved the device to another queue; that one is left alone.
    if (bfqq) {
        unsigned long flags;
        spin_lock_irqsave(&bfqd->lock, flags);
        if (bfqq == bfqd->in_service_queue) {
            bfqq_expiration reason = BFQQE_TOO_IDLE;
            bool expire = true;
            bfq_clear_bfqq_wait_request(bfqq);
            if (bfq_bfqq_budget_timeout(bfqq))
                reason = BFQQE_BUDGET_TIMEOUT;
            else if (bfqq->queued[0] == 0 && bfqq->queued[1] == 0)
                reason = BFQQE_TOO_IDLE;
            else
                expire = false;
            // compensate is true so that the idle period just ended is left out when the queue's
            // speed is judged.
            if (expire)
                bfq_bfqq_expire(bfqd, bfqq, true, reason);
        }
        spin_unlock_irqrestore(&bfqd->lock, flags);
        bfq_schedule_dispatch(bfqd);
    }
    return HRTIMER_NORESTART;
}

namespace {

// Estimates whether the device queues requests internally, from the largest number seen in the
// driver. That maximum is updated even after the verdict is 1, since bfq_update_inject_limit uses
// it as a ceiling.
void bfq_update_hw_tag(bfq_data *bfqd)
{
    bfq_queue *bfqq = bfqd->in_service_queue;
    if (bfqd->tot_rq_in_driver > bfqd->max_rq_in_driver)
        bfqd->max_rq_in_driver = bfqd->tot_rq_in_driver;
    if (bfqd->hw_tag == 1)
        return;
    // With this little work pending the driver could not fill up anyway, so the sample would say
    // nothing about the device.
    if (bfqd->tot_rq_in_driver + bfqd->queued <= BFQ_HW_QUEUE_THRESHOLD)
        return;
    // The low load may be due to idling for the queue in service rather than to the device, so
    // such samples are skipped too.
    if (bfqq && bfq_bfqq_has_short_ttime(bfqq) && bfqq->dispatched + bfqq->queued[0] + bfqq->queued[1] <
        BFQ_HW_QUEUE_THRESHOLD && bfqd->tot_rq_in_driver < BFQ_HW_QUEUE_THRESHOLD)
        return;
    // The post-increment lets 32 samples pass; the 33rd gives the verdict, which is positive if at
    // least 4 requests were in the driver together.
    if (bfqd->hw_tag_samples++ < BFQ_HW_QUEUE_SAMPLES)
        return;
    bfqd->hw_tag = bfqd->max_rq_in_driver > BFQ_HW_QUEUE_THRESHOLD;
    bfqd->max_rq_in_driver = 0;
    bfqd->hw_tag_samples = 0;
    bfqd->nonrot_with_queueing = blk_queue_nonrot_of(bfqd->queue) && bfqd->hw_tag;
}

} // namespace

// Accounts for a finished request and decides what becomes of the queue in service. The queueing
// estimate runs before the counters drop, so that it still sees the finished request.
void bfq_completed_request(bfq_queue *bfqq, bfq_data *bfqd)
{
    u64 now_ns = ktime_get_ns();
    bfq_update_hw_tag(bfqd);
    bfqd->rq_in_driver[bfqq->actuator_idx]--;
    bfqd->tot_rq_in_driver--;
    bfqq->dispatched--;
    if (!bfqq->dispatched && !bfq_bfqq_busy(bfqq)) {
        bfqq->budget_timeout = jiffies;
        bfq_weights_tree_remove(bfqq);
    }
    bfqq->ttime.last_end_request = now_ns;
    bfq_completion_rate_check(bfqd, now_ns);
    bfqd->last_completion = now_ns;
    bfqd->last_completed_rq_bfqq = bfq_bfqq_coop(bfqq) || bfqq->pid == -1 ? nullptr : bfqq;
    // Does the work that bfq_bfqq_expire postponed while requests were in the driver, provided
    // that no new ones have been queued since.
    if (bfq_bfqq_softrt_update(bfqq) && bfqq->dispatched == 0 && RB_EMPTY_ROOT(&bfqq->sort_list) &&
        bfqq->wr_coeff != bfqd->bfq_wr_coeff)
        bfqq->soft_rt_next_start = bfq_bfqq_softrt_next_start(bfqd, bfqq);
    if (bfqd->in_service_queue == bfqq) {
        if (bfq_bfqq_must_idle(bfqq)) {
            // The timer starts at the last completion. Returning early skips the dispatch kick
            // below, as the device is meant to stay idle until a request arrives or the timer
            // fires.
            if (bfqq->dispatched == 0)
                bfq_arm_slice_timer(bfqd);
            return;
        } else if (bfq_may_expire_for_budg_timeout(bfqq)) {
            bfq_bfqq_expire(bfqd, bfqq, false, BFQQE_BUDGET_TIMEOUT);
        } else if (RB_EMPTY_ROOT(&bfqq->sort_list) && (bfqq->dispatched == 0 || !bfq_better_to_idle(bfqq))) {
            bfq_bfqq_expire(bfqd, bfqq, false, BFQQE_NO_MORE_REQUESTS);
        }
    }
    // With the driver empty no further completion will come to restart dispatching, so it is
    // requested here.
    if (!bfqd->tot_rq_in_driver)
        bfq_schedule_dispatch(bfqd);
}

// Forgets the measured service time. Queues with short think times restart at 0 because injection
// could delay their next request; the others start at 1.
void bfq_reset_inject_limit(bfq_data *bfqd, bfq_queue *bfqq)
{
    bfqq->last_serv_time_ns = 0;
    bfqd->waited_rq = nullptr;
    bfqq->inject_limit = bfq_bfqq_has_short_ttime(bfqq) ? 0 : 1;
    bfqq->decrease_time_jif = jiffies;
}

// Compares the time from the arrival of the awaited request with the service time measured without
// injection, and moves the limit by one step.
void bfq_update_inject_limit(bfq_data *bfqd, bfq_queue *bfqq)
{
    u64 tot_time_ns = ktime_get_ns() - bfqd->last_empty_occupied_ns;
    unsigned old_limit = bfqq->inject_limit;
    if (bfqq->last_serv_time_ns > 0 && bfqd->rqs_injected) {
        // Up to one and a half times the baseline is tolerated: for 400 us, a total of 600 us or
        // more lowers the limit and anything less raises it. Growth stops once the limit exceeds
        // the largest number of requests seen in the driver, so with 4 it can reach 5.
        u64 threshold = (bfqq->last_serv_time_ns * 3) >> 1;
        if (tot_time_ns >= threshold && old_limit > 0) {
            bfqq->inject_limit--;
            bfqq->decrease_time_jif = jiffies;
        } else if (tot_time_ns < threshold && old_limit <= unsigned(bfqd->max_rq_in_driver)) {
            bfqq->inject_limit++;
        }
    }
    // The baseline is first taken when the awaited request is alone in the driver, and is later
    // replaced by any shorter time. The first measurement also opens injection with a limit of at
    // least 1.
    if ((bfqq->last_serv_time_ns == 0 && bfqd->tot_rq_in_driver == 1) || tot_time_ns < bfqq->last_serv_time_ns) {
        if (bfqq->last_serv_time_ns == 0)
            bfqq->inject_limit = bfqq->inject_limit > 1 ? bfqq->inject_limit : 1;
        // Without injection and with no other request in the driver the time is undisturbed, so it
        // replaces the baseline even if it is longer.
        bfqq->last_serv_time_ns = tot_time_ns;
    } else if (!bfqd->rqs_injected && bfqd->tot_rq_in_driver == 1) {
        bfqq->last_serv_time_ns = tot_time_ns;
    }
    bfqd->waited_rq = nullptr;
    bfqd->rqs_injected = false;
}

void bfq_check_waker_and_inject_setup(bfq_data *bfqd, bfq_queue *bfqq)
{
    // The limit is reset every second: the service time it rests on may have changed.
    if (time_is_before_eq_jiffies(bfqq->decrease_time_jif + msecs_to_jiffies(1000)))
        bfq_reset_inject_limit(bfqd, bfqq);
    // A measurement starts only for the queue in service, at least 10 ms after the last decrease,
    // and when it can teach something: either the driver is empty, which gives a clean baseline,
    // or injected requests are present and a baseline exists to compare with.
    if (bfqq == bfqd->in_service_queue &&
        time_is_before_eq_jiffies(bfqq->decrease_time_jif + msecs_to_jiffies(10)) &&
        (bfqd->tot_rq_in_driver == 0 ||
         (bfqq->last_serv_time_ns > 0 && bfqd->rqs_injected && bfqd->tot_rq_in_driver > 0))) {
        // bfq_dispatch_rq_from_bfqq reacts to wait_dispatch by recording the request, and
        // bfq_update_inject_limit measures from this time stamp.
        bfqd->last_empty_occupied_ns = ktime_get_ns();
        bfqd->wait_dispatch = true;
        if (bfqd->tot_rq_in_driver == 0)
            bfqd->rqs_injected = false;
    }
}

} // namespace vorel
