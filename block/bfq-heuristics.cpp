// BFQ's measurements and low-latency heuristics: the device's peak rate (which sizes the
// automatic maximum budget and the weight-raising duration), think time, seekiness and I/O
// intensity of each queue, waker queues, bursts of queue creations, and the weight raising of
// interactive and soft real-time queues.
#include "bfq-iosched.h"

#include <vorel/bug.h>
#include <vorel/jiffies.h>
#include <vorel/math64.h>
#include <vorel/timekeeping.h>

namespace vorel {

namespace {

// An interval needs at least 32 dispatches and 300 ms before its rate may touch the peak rate.
// Once it spans a full second, the next dispatch closes it.
constexpr int BFQ_RATE_MIN_SAMPLES = 32;
constexpr u64 BFQ_RATE_MIN_INTERVAL = 300 * NSEC_PER_MSEC;
constexpr u64 BFQ_RATE_REF_INTERVAL = NSEC_PER_SEC;
// Both limits are in sectors. A jump of more than 800 is far, and on a non-rotational device it
// counts as seeky only if the request is also under 64 sectors.
constexpr u32 BFQQ_SEEK_THR = 8 * 100;
constexpr u32 BFQQ_SECT_THR_NONROT = 2 * 32;
// seek_history holds one bit per request, so a queue is seeky when at least 20 of its last 32
// requests were.
constexpr unsigned BFQQ_SEEKY_THRESHOLD = 19;
constexpr unsigned long BFQ_MIN_WR_DURATION = 3000; // jiffies at HZ 1000: 3 s
constexpr unsigned long BFQ_MAX_WR_DURATION = 25000;
constexpr unsigned BFQ_SOFTRT_WEIGHT_FACTOR = 100;
constexpr unsigned long max_service_from_wr = 120000;
constexpr u64 BFQ_MIN_TT = 2 * NSEC_PER_MSEC;
constexpr int BFQ_TTIME_VALID_SAMPLES = 80;

unsigned popcount32(u32 v) { return unsigned(__builtin_popcount(v)); }

} // namespace

bool bfq_bfqq_is_seeky(const bfq_queue *bfqq) { return popcount32(bfqq->seek_history) > BFQQ_SEEKY_THRESHOLD; }
bool bfq_bfqq_totally_seeky(const bfq_queue *bfqq) { return bfqq->seek_history == ~0u; }

bool bfq_rq_seeky(const bfq_data *bfqd, u64 last_pos, const request *rq)
{
    u64 pos = blk_rq_pos(rq);
    u64 dist = pos > last_pos ? pos - last_pos : last_pos - pos;
    return dist > BFQQ_SEEK_THR && (!blk_queue_nonrot_of(bfqd->queue) || blk_rq_sectors(rq) < BFQQ_SECT_THR_NONROT);
}

// ---- peak rate --------------------------------------------------------------------------------

void bfq_reset_rate_computation(bfq_data *bfqd, request *rq)
{
    // A request opens a new interval with itself as the first sample. Without one the count goes
    // to zero, which makes bfq_update_peak_rate open the interval at the next dispatch.
    if (rq) {
        bfqd->last_dispatch = bfqd->first_dispatch = ktime_get_ns();
        bfqd->peak_rate_samples = 1;
        bfqd->sequential_samples = 0;
        bfqd->tot_sectors_dispatched = bfqd->last_rq_max_size = blk_rq_sectors(rq);
    } else {
        bfqd->peak_rate_samples = 0;
    }
}

// Closes an observation interval. If it held enough data, its rate is blended into peak_rate by a
// low-pass filter that trusts long, sequential intervals more. Each path ends in the reset, so a
// rejected interval is dropped whole instead of leaking into the next.
void bfq_update_rate_reset(bfq_data *bfqd, request *rq)
{
    u32 rate, weight, divisor;
    if (bfqd->peak_rate_samples < BFQ_RATE_MIN_SAMPLES || bfqd->delta_from_first < BFQ_RATE_MIN_INTERVAL)
        goto reset_computation;
    // The interval reaches the last completion when that came later.
    if (bfqd->last_completion > bfqd->last_dispatch &&
        bfqd->last_completion - bfqd->first_dispatch > bfqd->delta_from_first)
        bfqd->delta_from_first = bfqd->last_completion - bfqd->first_dispatch;
    {
        // The rate is in sectors per microsecond, shifted left for precision: 500,000 sectors in
        // one second give 32768, half a sector per microsecond. The minimum of 1 keeps the
        // division defined.
        u64 interval_us = div64_u64(bfqd->delta_from_first, NSEC_PER_USEC);
        if (!interval_us)
            interval_us = 1;
        rate = u32(div64_u64(bfqd->tot_sectors_dispatched << BFQ_RATE_SHIFT, interval_us));
    }
    // An interval with less than three quarters sequential samples may raise the estimate but not
    // lower it, because seeks make a device look slower than it is. A rate above 20 sectors per
    // microsecond is discarded whatever the pattern.
    if ((bfqd->sequential_samples < (3 * u32(bfqd->peak_rate_samples)) / 4 && rate <= bfqd->peak_rate) ||
        rate > 20u << BFQ_RATE_SHIFT)
        goto reset_computation;
    // With 30 sequential samples out of 40 over one second, 270 / 40 gives 6, so the divisor is 4:
    // the new peak is three quarters old and one quarter measured. The cap of 8 keeps the divisor
    // at 2 or more, so the old value keeps at least half its say.
    weight = u32(div64_u64(u64(9 * bfqd->sequential_samples) / u32(bfqd->peak_rate_samples) * bfqd->delta_from_first,
                           BFQ_RATE_REF_INTERVAL));
    weight = weight < 8 ? weight : 8;
    divisor = 10 - weight;
    bfqd->peak_rate *= divisor - 1;
    bfqd->peak_rate /= divisor;
    rate /= divisor;
    bfqd->peak_rate += rate;
    if (!bfqd->peak_rate)
        bfqd->peak_rate = 1;
    // A budget set by the user stays as it is; the automatic one follows the new rate.
    if (bfqd->bfq_user_max_budget == 0)
        bfqd->bfq_max_budget = bfq_calc_max_budget(bfqd);
reset_computation:
    bfq_reset_rate_computation(bfqd, rq);
}

void bfq_update_peak_rate(bfq_data *bfqd, request *rq)
{
    u64 now_ns = ktime_get_ns();
    if (bfqd->peak_rate_samples == 0) {
        bfq_reset_rate_computation(bfqd, rq);
        goto update_last_values;
    }
    // After more than 100 ms without a dispatch and with nothing in the driver, the device was
    // idle. The interval is closed before this request is counted, so the gap does not dilute the
    // rate.
    if (now_ns - bfqd->last_dispatch > 100 * NSEC_PER_MSEC && bfqd->tot_rq_in_driver == 0)
        goto update_rate_and_reset;
    bfqd->peak_rate_samples++;
    // A sample is sequential only if the device was kept busy, with requests in the driver or a
    // completion less than 2 ms ago. Otherwise the host's slowness would pass for the device's.
    if ((bfqd->tot_rq_in_driver > 0 || now_ns - bfqd->last_completion < BFQ_MIN_TT) &&
        !bfq_rq_seeky(bfqd, bfqd->last_position, rq))
        bfqd->sequential_samples++;
    bfqd->tot_sectors_dispatched += blk_rq_sectors(rq);
    // The maximum starts afresh at each 32nd sample, so one old large request does not dominate it
    // for the whole interval.
    if (likely(bfqd->peak_rate_samples % 32))
        bfqd->last_rq_max_size = bfqd->last_rq_max_size > blk_rq_sectors(rq) ? bfqd->last_rq_max_size
                                                                               : blk_rq_sectors(rq);
    else
        bfqd->last_rq_max_size = blk_rq_sectors(rq);
    bfqd->delta_from_first = now_ns - bfqd->first_dispatch;
    if (bfqd->delta_from_first < BFQ_RATE_REF_INTERVAL)
        goto update_last_values;
update_rate_and_reset:
    bfq_update_rate_reset(bfqd, rq);
update_last_values:
    // These values describe the previous dispatch to the next call. They are written last because
    // the seek and idle-gap tests above still need the old ones.
    bfqd->last_position = blk_rq_pos(rq) + blk_rq_sectors(rq);
    if (RQ_BFQQ(rq) == bfqd->in_service_queue)
        bfqd->in_serv_last_pos = bfqd->last_position;
    bfqd->last_dispatch = now_ns;
}

void bfq_completion_rate_check(bfq_data *bfqd, u64 now_ns)
{
    // A completion long after the previous one at a low rate closes the interval.
    if (now_ns > bfqd->last_completion + 2000 * NSEC_PER_USEC) {
        // With a largest recent request of 8 sectors, the test holds once the gap exceeds 8192
        // microseconds, since 8 << 16 divided by that is 64. The null request leaves the sample
        // count at zero.
        u64 delta_us = div64_u64(now_ns - bfqd->last_completion, NSEC_PER_USEC);
        if (delta_us && div64_u64(u64(bfqd->last_rq_max_size) << BFQ_RATE_SHIFT, delta_us) < 1ull << (BFQ_RATE_SHIFT - 10))
            bfq_update_rate_reset(bfqd, nullptr);
    }
}

// ---- weight raising ------------------------------------------------------------------------------

unsigned int bfq_wr_duration(const bfq_data *bfqd)
{
    // A faster device needs less time for the same work, so the duration falls as the peak rate
    // rises. With the initial non-rotational values, 33000 * 2500 / 22000 gives 3750 jiffies, 3.75
    // s at HZ 1000. The result is held between 3 and 25 seconds.
    u64 dur = div64_u64(bfqd->rate_dur_prod, bfqd->peak_rate ? bfqd->peak_rate : 1);
    if (dur > msecs_to_jiffies(BFQ_MAX_WR_DURATION))
        dur = msecs_to_jiffies(BFQ_MAX_WR_DURATION);
    else if (dur < msecs_to_jiffies(BFQ_MIN_WR_DURATION))
        dur = msecs_to_jiffies(BFQ_MIN_WR_DURATION);
    return unsigned(dur);
}

void bfq_bfqq_end_wr(bfq_queue *bfqq)
{
    bfq_data *bfqd = bfqq->bfqd;
    // A queue that was not soft real-time may become so at once.
    if (bfqq->wr_cur_max_time != bfqd->bfq_wr_rt_max_time)
        bfqq->soft_rt_next_start = jiffies;
    // wr_busy_queues counts queues that are both busy and raised, so it must drop before the
    // coefficient is reset. Calling this again on a queue already at 1 leaves the count alone.
    if (bfq_bfqq_busy(bfqq) && bfqq->wr_coeff > 1)
        bfqd->wr_busy_queues--;
    bfqq->wr_coeff = 1;
    bfqq->wr_cur_max_time = 0;
    bfqq->last_wr_start_finish = jiffies;
    bfqq->entity.prio_changed = 1;
}

// Ends the raising of all queues when low latency is switched off: active, idle, asynchronous and
// in service. It takes bfqd->lock itself, so the caller must not hold it.
void bfq_end_wr(bfq_data *bfqd)
{
    unsigned long flags;
    spin_lock_irqsave(&bfqd->lock, flags);
    for (unsigned i = 0; i < bfqd->num_actuators; i++)
        for (bfq_queue *bfqq : list_entries(&bfqd->active_list[i], &bfq_queue::bfqq_list)) bfq_bfqq_end_wr(bfqq);
    for (bfq_queue *bfqq : list_entries(&bfqd->idle_list, &bfq_queue::bfqq_list)) bfq_bfqq_end_wr(bfqq);
    bfq_group *bfqg = bfqd->root_group;
    for (auto &cls : bfqg->async_bfqq)
        for (auto &lvl : cls)
            for (bfq_queue *q : lvl)
                if (q)
                    bfq_bfqq_end_wr(q);
    for (bfq_queue *q : bfqg->async_idle_bfqq)
        if (q)
            bfq_bfqq_end_wr(q);
    if (bfqd->in_service_queue && bfqd->in_service_queue->wr_coeff > 1)
        bfq_bfqq_end_wr(bfqd->in_service_queue);
    spin_unlock_irqrestore(&bfqd->lock, flags);
}

unsigned long bfq_bfqq_softrt_next_start(bfq_data *bfqd, bfq_queue *bfqq)
{
    // The result is the latest of three times: the one already set, the time by which the service
    // received since the last idle period fits the soft real-time rate, and a floor just past the
    // idle slice. With 700 sectors at 7000 per second, the second is 100 ms after
    // last_idle_bklogged. The floor keeps a merely fast, greedy queue from passing as soft
    // real-time.
    unsigned long a = bfqq->soft_rt_next_start;
    unsigned long b = bfqq->last_idle_bklogged +
                      static_cast<unsigned long>(div64_u64(u64(HZ) * bfqq->service_from_backlogged, bfqd->bfq_wr_max_softrt_rate));
    unsigned long c = jiffies + nsecs_to_jiffies(bfqd->bfq_slice_idle) + 4;
    unsigned long m = time_after(a, b) ? a : b;
    return time_after(m, c) ? m : c;
}

// ---- think time, seeks, intensity -------------------------------------------------------------------

void bfq_update_io_thinktime(bfq_data *bfqd, bfq_queue *bfqq)
{
    bfq_ttime *ttime = &bfqq->ttime;
    // Only a queue that waited with nothing in the driver has thought.
    if (bfqq->dispatched || bfq_bfqq_busy(bfqq))
        return;
    // The wait is capped at twice the idle slice, 16 ms by default, so one long pause cannot swamp
    // the mean.
    u64 elapsed = ktime_get_ns() - bfqq->ttime.last_end_request;
    u64 cap = 2ull * bfqd->bfq_slice_idle;
    if (elapsed > cap)
        elapsed = cap;
    // Samples and total decay by 7/8 and gain 256/8 per observation. From zero the sample count
    // goes 32, 60, 84, so the third observation passes the validity limit of 80. A first wait of 1
    // ms gives a total of 32,000,000 over 32, a mean close to 1 ms.
    ttime->ttime_samples = (7 * ttime->ttime_samples + 256) / 8;
    ttime->ttime_total = div64_u64(7 * ttime->ttime_total + 256 * elapsed, 8);
    ttime->ttime_mean = div64_u64(ttime->ttime_total + 128, ttime->ttime_samples);
}

void bfq_update_has_short_ttime(bfq_data *bfqd, bfq_queue *bfqq, bfq_io_cq *bic)
{
    bool has_short_ttime = true, state_changed;
    if (!bfq_bfqq_sync(bfqq) || bfq_class_idle(bfqq) || bfqd->bfq_slice_idle == 0)
        return;
    // Just after a split the saved state holds.
    if (time_is_after_jiffies(bfqq->split_time + bfqd->bfq_wr_min_idle_time))
        return;
    // Think time is long when no task uses the I/O context any more, or when a valid mean exceeds
    // half the idle slice, 4 ms by default. Until there are enough samples the queue has the
    // benefit of the doubt.
    if (atomic_read(&bic->icq.ioc->active_ref) == 0 ||
        (bfqq->ttime.ttime_samples > BFQ_TTIME_VALID_SAMPLES && bfqq->ttime.ttime_mean > bfqd->bfq_slice_idle >> 1))
        has_short_ttime = false;
    state_changed = has_short_ttime != bfq_bfqq_has_short_ttime(bfqq);
    if (has_short_ttime)
        bfq_mark_bfqq_has_short_ttime(bfqq);
    else
        bfq_clear_bfqq_has_short_ttime(bfqq);
    if (state_changed && bfqq->last_serv_time_ns == 0 &&
        (time_is_before_eq_jiffies(bfqq->decrease_time_jif + msecs_to_jiffies(100)) || !has_short_ttime))
        bfq_reset_inject_limit(bfqd, bfqq);
}

void bfq_update_io_seektime(bfq_data *bfqd, bfq_queue *bfqq, request *rq)
{
    // The newest request enters at bit 0 and the oldest of 32 falls out. A last position of zero
    // means there is nothing to compare with, so that request does not count as seeky.
    bfqq->seek_history <<= 1;
    bfqq->seek_history |= bfqq->last_request_pos && bfq_rq_seeky(bfqd, bfqq->last_request_pos, rq);
    if (bfqq->wr_coeff > 1 && bfqq->wr_cur_max_time == bfqd->bfq_wr_rt_max_time && bfq_bfqq_totally_seeky(bfqq)) {
        // A soft real-time queue whose whole history is seeky loses that status. If its earlier
        // interactive period would still be running it returns to it with the original start time,
        // so it gains no extra time; otherwise raising ends.
        if (time_is_before_jiffies(bfqq->wr_start_at_switch_to_srt + bfq_wr_duration(bfqd))) {
            bfq_bfqq_end_wr(bfqq);
        } else {
            bfqq->wr_cur_max_time = bfq_wr_duration(bfqd);
            bfqq->last_wr_start_finish = bfqq->wr_start_at_switch_to_srt;
            bfqq->wr_coeff = bfqd->bfq_wr_coeff;
            bfqq->entity.prio_changed = 1;
        }
    }
}

void bfq_update_io_intensity(bfq_queue *bfqq, u64 now_ns)
{
    if (RB_EMPTY_ROOT(&bfqq->sort_list) && bfqq->dispatched == 0)
        bfqq->tot_idle_time += now_ns - bfqq->ttime.last_end_request;
    if (unlikely(bfq_bfqq_just_created(bfqq)))
        return;
    u64 elapsed = now_ns - bfqq->io_start_time;
    // A queue idle for more than a fifth of the time is not I/O bound. With 70 ms idle in 300 ms,
    // 350 exceeds 300, so the flag is cleared.
    if (bfqq->tot_idle_time * 5 > elapsed)
        bfq_clear_bfqq_IO_bound(bfqq);
    else
        bfq_mark_bfqq_IO_bound(bfqq);
    // Past 200 ms both the window and the idle time are halved, which keeps their ratio while old
    // behaviour fades: 300 ms with 70 idle becomes 150 ms with 35.
    if (elapsed > 200 * NSEC_PER_MSEC) {
        bfqq->io_start_time = now_ns - (elapsed >> 1);
        bfqq->tot_idle_time >>= 1;
    }
}

void bfq_check_waker(bfq_data *bfqd, bfq_queue *bfqq, u64 now_ns)
{
    bfq_queue *waker = bfqd->last_completed_rq_bfqq;
    // A waker is suspected when this queue, after a long think time, gets a request within 4 ms of
    // another queue's completion. The fallback queue serves unrelated tasks, so it can take
    // neither role.
    if (!waker || waker == bfqq || bfq_bfqq_has_short_ttime(bfqq) ||
        now_ns - bfqd->last_completion > 4 * NSEC_PER_MSEC || bfq_bfqq_is_oom(bfqd, waker) ||
        bfq_bfqq_is_oom(bfqd, bfqq))
        return;
    // Three detections of the same candidate are needed. A different candidate, or a window older
    // than 128 idle slices (about one second by default), starts the count again at 1.
    if (waker != bfqq->tentative_waker_bfqq ||
        now_ns > bfqq->waker_detection_started + 128 * u64(bfqd->bfq_slice_idle)) {
        bfqq->tentative_waker_bfqq = waker;
        bfqq->num_waker_detections = 1;
        bfqq->waker_detection_started = now_ns;
        return;
    }
    bfqq->num_waker_detections++;
    if (bfqq->num_waker_detections == 3) {
        bfqq->waker_bfqq = waker;
        bfqq->tentative_waker_bfqq = nullptr;
        // A queue sits on at most one waker's list, so it leaves the old one first. The list lets
        // bfq_put_queue clear waker_bfqq when the waker is freed.
        if (!hlist_unhashed(&bfqq->woken_list_node))
            hlist_del_init(&bfqq->woken_list_node);
        hlist_add_head(&bfqq->woken_list_node, &waker->woken_list);
    }
}

// ---- bursts -----------------------------------------------------------------------------------------

void bfq_burst_list_del(bfq_data *bfqd, bfq_queue *bfqq)
{
    if (!hlist_unhashed(&bfqq->burst_list_node)) {
        hlist_del_init(&bfqq->burst_list_node);
        if (bfqd->burst_size > 0)
            bfqd->burst_size--;
    }
}

namespace {

void bfq_reset_burst_list(bfq_data *bfqd, bfq_queue *bfqq)
{
    hlist_node *n, *next;
    for (n = bfqd->burst_list.first; n; n = next) {
        next = n->next;
        hlist_del_init(n);
    }
    // Only a queue started while nothing is busy can begin a burst.
    if (bfq_tot_busy_queues(bfqd) == 0) {
        hlist_add_head(&bfqq->burst_list_node, &bfqd->burst_list);
        bfqd->burst_size = 1;
    } else {
        bfqd->burst_size = 0;
    }
    // The parent is remembered even when no queue goes on the list, because bfq_handle_burst
    // compares later queues with it.
    bfqd->burst_parent_entity = bfqq->entity.parent;
}

void bfq_add_to_burst(bfq_data *bfqd, bfq_queue *bfqq)
{
    bfqd->burst_size++;
    // The size already includes the new queue, which is not on the list yet and so is marked on
    // its own. With a threshold of 8, the eighth queue marks the seven listed ones and itself. The
    // list is then emptied, since later arrivals are marked directly while large_burst holds.
    if (unsigned(bfqd->burst_size) == bfqd->bfq_large_burst_thresh) {
        bfqd->large_burst = true;
        hlist_node *n, *next;
        for (n = bfqd->burst_list.first; n; n = next) {
            next = n->next;
            bfq_mark_bfqq_in_large_burst(container_of(n, bfq_queue, burst_list_node));
        }
        bfq_mark_bfqq_in_large_burst(bfqq);
        for (n = bfqd->burst_list.first; n; n = next) {
            next = n->next;
            hlist_del_init(n);
        }
    } else {
        hlist_add_head(&bfqq->burst_list_node, &bfqd->burst_list);
    }
}

} // namespace

void bfq_handle_burst(bfq_data *bfqd, bfq_queue *bfqq)
{
    if (!hlist_unhashed(&bfqq->burst_list_node) || bfq_bfqq_in_large_burst(bfqq) ||
        time_is_after_eq_jiffies(bfqq->split_time + msecs_to_jiffies(10)))
        return;
    // Too long a pause since the last creation, or a different parent, means this queue has
    // nothing to do with the current burst, so a new one is started.
    if (time_is_before_jiffies(bfqd->last_ins_in_burst + bfqd->bfq_burst_interval) ||
        bfqq->entity.parent != bfqd->burst_parent_entity) {
        bfqd->large_burst = false;
        bfq_reset_burst_list(bfqd, bfqq);
        goto end;
    }
    if (bfqd->large_burst) {
        bfq_mark_bfqq_in_large_burst(bfqq);
        goto end;
    }
    bfq_add_to_burst(bfqd, bfqq);
end:
    bfqd->last_ins_in_burst = jiffies;
}

// ---- idle-to-busy switch --------------------------------------------------------------------------

namespace {

void bfq_update_bfqq_wr_on_rq_arrival(bfq_data *bfqd, bfq_queue *bfqq, unsigned old_wr_coeff,
                                      bool wr_or_deserves_wr, bool interactive, bool in_burst, bool soft_rt)
{
    if (old_wr_coeff == 1 && wr_or_deserves_wr) {
        if (interactive) {
            bfqq->service_from_wr = 0;
            bfqq->wr_coeff = bfqd->bfq_wr_coeff;
            bfqq->wr_cur_max_time = bfq_wr_duration(bfqd);
        } else {
            // A start in the far past says there is no interactive period to return to, so
            // bfq_update_wr_data ends the raising outright when the soft real-time time runs out.
            bfqq->wr_start_at_switch_to_srt = bfq_smallest_from_now();
            bfqq->wr_coeff = bfqd->bfq_wr_coeff * BFQ_SOFTRT_WEIGHT_FACTOR;
            bfqq->wr_cur_max_time = bfqd->bfq_wr_rt_max_time;
        }
        bfqq->entity.budget = bfqq->entity.budget < 2 * bfq_min_budget(bfqd) ? bfqq->entity.budget
                                                                             : 2 * bfq_min_budget(bfqd);
    } else if (old_wr_coeff > 1) {
        if (interactive) {
            bfqq->wr_coeff = bfqd->bfq_wr_coeff;
            bfqq->wr_cur_max_time = bfq_wr_duration(bfqd);
        } else if (in_burst) {
            bfqq->wr_coeff = 1;
        } else if (soft_rt) {
            if (bfqq->wr_cur_max_time != bfqd->bfq_wr_rt_max_time) {
                // The start of the interactive period is saved before last_wr_start_finish is
                // overwritten, so that what is left of it can be resumed later.
                bfqq->wr_start_at_switch_to_srt = bfqq->last_wr_start_finish;
                bfqq->wr_coeff = bfqd->bfq_wr_coeff * BFQ_SOFTRT_WEIGHT_FACTOR;
                bfqq->wr_cur_max_time = bfqd->bfq_wr_rt_max_time;
            }
            bfqq->last_wr_start_finish = jiffies;
        }
    }
}

bool bfq_bfqq_idle_for_long_time(bfq_data *bfqd, bfq_queue *bfqq)
{
    return bfqq->dispatched == 0 && time_is_before_jiffies(bfqq->budget_timeout + bfqd->bfq_wr_min_idle_time);
}

bool bfq_bfqq_higher_class_or_weight(bfq_queue *bfqq, bfq_queue *in_serv_bfqq)
{
    int bfqq_weight, in_serv_weight;
    if (bfqq->ioprio_class < in_serv_bfqq->ioprio_class)
        return true;
    if (in_serv_bfqq->entity.parent == bfqq->entity.parent) {
        bfqq_weight = bfqq->entity.weight;
        in_serv_weight = in_serv_bfqq->entity.weight;
    } else {
        bfqq_weight = in_serv_weight = BFQ_DEFAULT_GRP_WEIGHT;
    }
    return bfqq_weight > in_serv_weight;
}

bool bfq_bfqq_update_budg_for_activation(bfq_data *bfqd, bfq_queue *bfqq, bool arrived_in_time)
{
    bfq_entity *entity = &bfqq->entity;
    // A queue that gave up the device only for lack of requests, and whose next one came soon
    // enough, keeps the unused part of its budget. Service restarts at zero because the budget now
    // holds just what was left.
    if (bfq_bfqq_non_blocking_wait_rq(bfqq) && arrived_in_time && bfq_bfqq_budget_left(bfqq) > 0) {
        int left = bfq_bfqq_budget_left(bfqq);
        entity->budget = left < bfqq->max_budget ? left : bfqq->max_budget;
        entity->service = 0;
        return true;
    }
    entity->service = 0;
    // The budget must cover at least the first request, even if that costs more than max_budget.
    int charge = int(bfq_serv_to_charge(bfqq->next_rq, bfqq));
    entity->budget = bfqq->max_budget > charge ? bfqq->max_budget : charge;
    bfq_clear_bfqq_non_blocking_wait_rq(bfqq);
    return false;
}

} // namespace

void bfq_bfqq_handle_idle_busy_switch(bfq_data *bfqd, bfq_queue *bfqq, int old_wr_coeff, request *rq,
                                      bool *interactive)
{
    bool soft_rt, in_burst, wr_or_deserves_wr, bfqq_wants_to_preempt,
        idle_for_long_time = bfq_bfqq_idle_for_long_time(bfqd, bfqq),
        arrived_in_time = ktime_get_ns() <= bfqq->ttime.last_end_request + u64(bfqd->bfq_slice_idle) * 3;
    unsigned act_idx = bfqq->actuator_idx;
    in_burst = bfq_bfqq_in_large_burst(bfqq);
    // These tests come before the burst flag is cleared below, so a queue leaving a large burst is
    // still treated as part of it for this activation.
    soft_rt = bfqd->bfq_wr_max_softrt_rate > 0 && !bfq_bfqq_totally_seeky(bfqq) && !in_burst &&
              time_is_before_jiffies(bfqq->soft_rt_next_start) && bfqq->dispatched == 0 &&
              bfqq->entity.new_weight == 40;
    *interactive = !in_burst && idle_for_long_time && bfqq->entity.new_weight == 40;
    wr_or_deserves_wr = bfqd->low_latency &&
                        (bfqq->wr_coeff > 1 ||
                         (bfq_bfqq_sync(bfqq) &&
                          (bfqq->bic || (RQ_BIC(rq) && RQ_BIC(rq)->bfqq_data[act_idx].stably_merged)) &&
                          (*interactive || soft_rt)));
    bfqq_wants_to_preempt = bfq_bfqq_update_budg_for_activation(bfqd, bfqq, arrived_in_time);
    // A queue that stayed away long enough leaves its burst.
    if (likely(!bfq_bfqq_just_created(bfqq)) && idle_for_long_time &&
        time_is_before_jiffies(bfqq->budget_timeout + msecs_to_jiffies(10000))) {
        bfq_burst_list_del(bfqd, bfqq);
        bfq_clear_bfqq_in_large_burst(bfqq);
    }
    bfq_clear_bfqq_just_created(bfqq);
    if (bfqd->low_latency) {
        // split_time starts as far in the past as jiffies can express. After enough ticks such a
        // value seems to lie in the future, so it is moved to just beyond the idle threshold,
        // where the next test passes.
        if (unlikely(time_is_after_jiffies(bfqq->split_time)))
            bfqq->split_time = jiffies - bfqd->bfq_wr_min_idle_time - 1;
        if (time_is_before_jiffies(bfqq->split_time + bfqd->bfq_wr_min_idle_time)) {
            bfq_update_bfqq_wr_on_rq_arrival(bfqd, bfqq, unsigned(old_wr_coeff), wr_or_deserves_wr, *interactive,
                                             in_burst, soft_rt);
            if (unsigned(old_wr_coeff) != bfqq->wr_coeff)
                bfqq->entity.prio_changed = 1;
        }
    }
    bfqq->last_idle_bklogged = jiffies;
    bfqq->service_from_backlogged = 0;
    bfq_clear_bfqq_softrt_update(bfqq);
    bfq_add_bfqq_busy(bfqq);
    // The newcomer takes the device when it deserves more than the queue in service.
    if (bfqd->in_service_queue &&
        ((bfqq_wants_to_preempt && bfqq->wr_coeff >= bfqd->in_service_queue->wr_coeff) ||
         bfq_bfqq_higher_class_or_weight(bfqq, bfqd->in_service_queue) ||
         !bfq_better_to_idle(bfqd->in_service_queue)) &&
        next_queue_may_preempt(bfqd))
        bfq_bfqq_expire(bfqd, bfqd->in_service_queue, false, BFQQE_PREEMPTED);
}

void bfq_update_wr_data(bfq_data *bfqd, bfq_queue *bfqq)
{
    bfq_entity *entity = &bfqq->entity;
    if (bfqq->wr_coeff > 1) {
        if (bfq_bfqq_in_large_burst(bfqq)) {
            bfq_bfqq_end_wr(bfqq);
        } else if (time_is_before_jiffies(bfqq->last_wr_start_finish + bfqq->wr_cur_max_time)) {
            // Interactive raising simply ends when its time is up. Soft real-time raising also
            // ends if the interactive period it interrupted has run out.
            if (bfqq->wr_cur_max_time != bfqd->bfq_wr_rt_max_time ||
                time_is_before_jiffies(bfqq->wr_start_at_switch_to_srt + bfq_wr_duration(bfqd))) {
                bfq_bfqq_end_wr(bfqq);
            } else {
                // The soft real-time period ended inside the interactive one: back to that.
                bfqq->last_wr_start_finish = bfqq->wr_start_at_switch_to_srt;
                bfqq->wr_coeff = bfqd->bfq_wr_coeff;
                bfqq->wr_cur_max_time = bfq_wr_duration(bfqd);
                bfqq->entity.prio_changed = 1;
            }
        }
        // Interactive raising is limited by service as well as time, so a queue that reads 120,000
        // sectors is no longer taken for an application starting up.
        if (bfqq->wr_coeff > 1 && bfqq->wr_cur_max_time != bfqd->bfq_wr_rt_max_time &&
            bfqq->service_from_wr > max_service_from_wr)
            bfq_bfqq_end_wr(bfqq);
    }
    // The weight in the service tree is corrected at once when it disagrees with the raising
    // state, for instance right after one of the branches above ended it.
    if ((entity->weight > entity->orig_weight) != (bfqq->wr_coeff > 1))
        __bfq_entity_update_weight_prio(bfq_entity_service_tree(entity), entity, false);
}

} // namespace vorel
