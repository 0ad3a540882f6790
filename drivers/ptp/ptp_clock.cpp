// The PTP clock class: clocks registered by their drivers as devices "ptp%d" of the class
// "ptp", each a dynamic POSIX clock whose time calls reach the driver, with a PPS source when
// the driver has a PPS output, an auxiliary worker "ptp%d" when it has periodic work, and the
// events it reports queued for the clock's readers.
#include <vorel/bitmap.h>
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/cdev.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/export.h>
#include <vorel/idr.h>
#include <vorel/init.h>
#include <vorel/pps_kernel.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>

#include <uapi/vorel/timex.h>

#include "ptp_private.h"

namespace vorel {

namespace {

// Registration wraps a driver's operation table in a ptp_clock_device, fills absent operations
// with local helpers and registers a POSIX clock; time calls then enter the ptp_clock_* callbacks
// and go on to the driver through info. Events travel the other way: ptp_clock_event copies
// external time stamps into every queue that takes their channel and passes pulses to the PPS
// source. tsevqs_lock guards the list of queues and is taken before a queue's own lock. Once the
// embedded device is initialised, its release callback owns the memory and the index, so later
// failures and unregistration drop a reference instead of freeing.
u32 ptp_devt;
// Hands out the clock numbers. A number is also the minor of the clock's device, hence the range 0
// to MINORMASK at registration.
DEFINE_IDA(ptp_clocks_map);

// Queues an external time-stamp (or offset) event, dropping the oldest when the ring is full.
void enqueue_external_timestamp(timestamp_event_queue *queue, const ptp_clock_event_record *src)
{
    bool offset_event = src->type == PTP_CLOCK_EXTOFF;
    // Offsets are signed, and the conversion keeps the nanoseconds positive: an offset of -1 ns is
    // stored as sec -1, nsec 999999999.
    timespec64 ts = ns_to_timespec64(offset_event ? src->offset : s64(src->timestamp));
    unsigned long flags;
    spin_lock_irqsave(&queue->lock, flags);
    ptp_extts_record *dst = &queue->buf[queue->tail];
    dst->index = unsigned(src->index);
    dst->flags = PTP_EXTTS_EVENT_VALID | (offset_event ? PTP_EXT_OFFSET : 0);
    dst->t.sec = ts.tv_sec;
    dst->t.nsec = u32(ts.tv_nsec);
    dst->t.reserved = 0;
    dst->rsv[0] = dst->rsv[1] = 0;
    // One slot stays unused, so that head == tail can only mean empty. With head 0 and tail 127
    // the count is 127, so head moves to 1 and tail wraps to 0; the count is 127 again and the
    // event from slot 0 is gone.
    if (queue_cnt(queue) == int(PTP_MAX_TIMESTAMPS) - 1)
        WRITE_ONCE(queue->head, (queue->head + 1) % int(PTP_MAX_TIMESTAMPS));
    WRITE_ONCE(queue->tail, (queue->tail + 1) % int(PTP_MAX_TIMESTAMPS));
    spin_unlock_irqrestore(&queue->lock, flags);
}

// ---- the POSIX clock's time calls ----

int ptp_clock_getres(posix_clock *, timespec64 *tp)
{
    tp->tv_sec = 0;
    tp->tv_nsec = 1;
    return 0;
}

// Tests and logs in one step for the calls that would change the time. Virtual clocks that run
// over this clock's time would jump with it. The message is rate limited because user space can
// repeat the call at will.
bool freerun_refused(ptp_clock_device *ptp)
{
    if (!ptp_clock_freerun(ptp))
        return false;
    pr_err_ratelimited("ptp: physical clock is free running\n");
    return true;
}

int ptp_clock_settime(posix_clock *pc, const timespec64 *tp)
{
    ptp_clock_device *ptp = container_of(pc, ptp_clock_device, clock);
    if (freerun_refused(ptp))
        return -EBUSY;
    if (tp->tv_sec < 0 || tp->tv_nsec < 0 || tp->tv_nsec >= NSEC_PER_SEC || tp->tv_sec > 8277292035ll)
        return -EINVAL;
    return ptp->info->settime64(ptp->info, tp);
}

// Prefers the extended read and passes no system time stamps to it. The fallback is called without
// a test because registration insists on at least one of the two.
int ptp_read_time(ptp_clock_device *ptp, timespec64 *tp)
{
    if (ptp->info->gettimex64)
        return ptp->info->gettimex64(ptp->info, tp, nullptr);
    return ptp->info->gettime64(ptp->info, tp);
}

int ptp_clock_gettime(posix_clock *pc, timespec64 *tp)
{
    return ptp_read_time(container_of(pc, ptp_clock_device, clock), tp);
}

// Carries out one request per call: a time step wins over a frequency change, which wins over a
// phase change. An unknown mode, or a phase change without adjphase, leaves the initial
// -EOPNOTSUPP. Mode 0 only reads back the last frequency the driver accepted.
int ptp_clock_adjtime(posix_clock *pc, ::__kernel_timex *tx)
{
    ptp_clock_device *ptp = container_of(pc, ptp_clock_device, clock);
    ptp_driver_info *ops = ptp->info;
    if ((tx->modes & (ADJ_SETOFFSET | ADJ_FREQUENCY | ADJ_OFFSET)) && freerun_refused(ptp))
        return -EBUSY;
    int err = -EOPNOTSUPP;
    // The fraction must be non-negative even for a backward step: -0.25 s comes as tv_sec -1 with
    // 750000 us, is scaled to 750000000 ns and reaches the driver as -250000000.
    if (tx->modes & ADJ_SETOFFSET) {
        timespec64 ts = {.tv_sec = tx->time.tv_sec, .tv_nsec = 0};
        s64 sub = tx->time.tv_usec;
        if (!(tx->modes & ADJ_NANO)) {
            if (sub < 0 || sub >= 1000000)
                return -EINVAL;
            sub *= 1000;
        }
        if (sub < 0 || sub >= NSEC_PER_SEC)
            return -EINVAL;
        ts.tv_nsec = long(sub);
        timespec64 now;
        // The current time is read only to check that the stepped time would still be valid; the
        // driver gets the offset, not the sum.
        err = ptp_read_time(ptp, &now);
        if (err)
            return err;
        timespec64 then = timespec64_add(now, ts);
        if (!timespec64_valid_strict(&then))
            return -EINVAL;
        err = ops->adjtime(ops, timespec64_to_ns(&ts));
    } else if (tx->modes & ADJ_FREQUENCY) {
        // freq is in parts per million with 16 fractional bits, and 125 / 2^13 equals 1000 / 2^16.
        // For 1 ppm, freq is 65536 and (65537 * 125) >> 13 gives 1000 ppb. This value serves the
        // range check alone; adjfine receives the unrounded freq.
        long ppb = long(((1 + tx->freq) * 125) >> 13);
        if (ppb > ops->max_adj || ppb < -ops->max_adj)
            return -ERANGE;
        err = ops->adjfine(ops, long(tx->freq));
        if (!err)
            ptp->dialed_frequency = long(tx->freq);
    } else if (tx->modes & ADJ_OFFSET) {
        if (ops->adjphase) {
            s32 max_phase_adj = ops->getmaxphase(ops);
            s64 offset = tx->offset;
            // The limits are in nanoseconds, so microseconds are scaled first: 5 us is compared as
            // 5000. The check also comes before the narrowing to s32.
            if (!(tx->modes & ADJ_NANO))
                offset *= 1000;
            if (offset > max_phase_adj || offset < -max_phase_adj)
                return -ERANGE;
            err = ops->adjphase(ops, s32(offset));
        }
    } else if (tx->modes == 0) {
        tx->freq = ptp->dialed_frequency;
        err = 0;
    }
    return err;
}

// A template with no owner. Each clock gets a copy at registration, where the driver's module is
// filled in.
constexpr posix_clock_ops ptp_clock_ops = {
    .owner = nullptr,
    .clock_adjtime = ptp_clock_adjtime,
    .clock_gettime = ptp_clock_gettime,
    .clock_getres = ptp_clock_getres,
    .clock_settime = ptp_clock_settime,
    .ioctl = ptp_ioctl,
    .open = ptp_open,
    .poll = ptp_poll,
    .release = ptp_release,
    .read = ptp_read,
};

// Runs when the last reference to the device goes, which may be well after unregistration if
// something still holds one. The index is given back only here, so a new clock cannot take the
// number while the old record exists. For a virtual clock vclock_index is null, which kfree
// accepts.
void ptp_clock_release(device *dev)
{
    ptp_clock_device *ptp = to_ptp(dev);
    ptp_cleanup_pin_groups(ptp);
    kfree(ptp->vclock_index);
    // The queue made with the clock; the files' queues went with their files.
    if (!list_empty(&ptp->tsevqs)) {
        auto *tsevq = list_first_entry(&ptp->tsevqs, &timestamp_event_queue::qlist);
        list_del(&tsevq->qlist);
        kfree(tsevq);
    }
    ida_free(&ptp_clocks_map, unsigned(ptp->index));
    kfree(ptp);
}

// The stand-ins for missing driver operations.
int ptp_getcycles64(ptp_driver_info *info, timespec64 *ts)
{
    if (info->gettimex64)
        return info->gettimex64(info, ts, nullptr);
    return info->gettime64(info, ts);
}

int ptp_getcycles64_from_x(ptp_driver_info *info, timespec64 *ts)
{
    return info->getcyclesx64(info, ts, nullptr);
}

// Lets callers use info->enable without a null test.
int ptp_enable_unsupported(ptp_driver_info *, ptp_clock_request *, int) { return -EOPNOTSUPP; }

// Runs on the clock's own worker thread and lets the driver set the pace: a result of 0 or more is
// the delay in jiffies until the next run, and a negative one ends the cycle until
// ptp_schedule_worker starts it again.
void ptp_aux_kworker(kthread_work *work)
{
    auto *dwork = container_of(work, kthread_delayed_work, work);
    ptp_clock_device *ptp = container_of(dwork, ptp_clock_device, aux_work);
    long delay = ptp->info->do_aux_work(ptp->info);
    if (delay >= 0)
        kthread_queue_delayed_work(ptp->kworker, &ptp->aux_work, static_cast<unsigned long>(delay));
}

// The work queues itself again, so it is cancelled, waiting for a running call, before its thread
// is destroyed. Clearing kworker makes a second call harmless and makes ptp_schedule_worker
// refuse.
void ptp_stop_worker(ptp_clock_device *ptp)
{
    if (!ptp->kworker)
        return;
    kthread_cancel_delayed_work_sync(&ptp->aux_work);
    kthread_destroy_worker(ptp->kworker);
    ptp->kworker = nullptr;
}

} // namespace

const device_class ptp_class = {
    .name = "ptp",
    .dev_groups = ptp_groups,
};

// Zeroed memory gives head and tail 0, an empty ring, and the full mask takes every channel. The
// caller links the queue into a clock's list. The allocation may sleep.
timestamp_event_queue *ptp_alloc_event_queue()
{
    auto *queue = static_cast<timestamp_event_queue *>(kzalloc(sizeof(timestamp_event_queue), GFP_KERNEL));
    if (!queue)
        return nullptr;
    spin_lock_init(&queue->lock);
    bitmap_fill(queue->mask, PTP_MAX_CHANNELS);
    INIT_LIST_HEAD(&queue->qlist);
    return queue;
}

// Copies the oldest event out under the lock, since a writer facing a full ring may move head too.
// On an empty queue it returns false and leaves the event untouched.
bool ptp_queue_pop(timestamp_event_queue *queue, ptp_extts_record *event)
{
    unsigned long flags;
    spin_lock_irqsave(&queue->lock, flags);
    bool got = queue_cnt(queue) > 0;
    if (got) {
        *event = queue->buf[queue->head];
        WRITE_ONCE(queue->head, (queue->head + 1) % int(PTP_MAX_TIMESTAMPS));
    }
    spin_unlock_irqrestore(&queue->lock, flags);
    return got;
}

// Returns the new clock or an error pointer, never null. The driver's info is kept by pointer and
// its empty operations are filled in place, so it must outlive the clock.
ptp_clock_device *ptp_clock_register(ptp_driver_info *info, device *parent)
{
    int err;
    if (WARN_ON_ONCE(info->n_alarm > int(PTP_MAX_ALARMS) || (!info->gettime64 && !info->gettimex64) ||
                     !info->settime64))
        return ERR_PTR<ptp_clock_device>(-EINVAL);

    auto *ptp = static_cast<ptp_clock_device *>(kzalloc(sizeof(ptp_clock_device), GFP_KERNEL));
    if (!ptp)
        return ERR_PTR<ptp_clock_device>(-ENOMEM);
    int index = ida_alloc_range(&ptp_clocks_map, 0, MINORMASK, GFP_KERNEL);
    if (index < 0) {
        kfree(ptp);
        return ERR_PTR<ptp_clock_device>(index);
    }
    ptp->index = index;
    ptp->clock.ops = ptp_clock_ops;
    ptp->clock.ops.owner = info->owner;
    ptp->info = info;
    ptp->devid = MKDEV(MAJOR(ptp_devt), unsigned(index));
    INIT_LIST_HEAD(&ptp->tsevqs);

    timestamp_event_queue *queue = ptp_alloc_event_queue();
    if (!queue) {
        err = -ENOMEM;
        goto no_memory_queue;
    }
    list_add_tail(&queue->qlist, &ptp->tsevqs);
    spin_lock_init(&ptp->tsevqs_lock);
    mutex_init(&ptp->pincfg_mux);
    mutex_init(&ptp->n_vclocks_mux);
    init_waitqueue_head(&ptp->tsev_wq);

    // Cycles: the driver's counter, or its time standing in for one.
    ptp->getcycles64 = info->getcycles64;
    ptp->getcyclesx64 = info->getcyclesx64;
    ptp->getcrosscycles = info->getcrosscycles;
    // has_cycles records whether the driver has a counter apart from its time. If so, the clock
    // may still be set while virtual clocks run; without one, ptp_clock_freerun blocks that.
    if (info->getcycles64 || info->getcyclesx64) {
        ptp->has_cycles = true;
        if (!info->getcycles64)
            info->getcycles64 = ptp_getcycles64_from_x;
    } else {
        info->getcycles64 = ptp_getcycles64;
        info->getcyclesx64 = info->gettimex64;
        info->getcrosscycles = info->getcrosststamp;
    }
    ptp->enable = info->enable;
    if (!info->enable)
        info->enable = ptp_enable_unsupported;

    if (info->do_aux_work) {
        kthread_init_delayed_work(&ptp->aux_work, ptp_aux_kworker);
        // -1 leaves the thread unbound to a memory node. The worker exists before the clock
        // becomes visible, and nothing is queued until ptp_schedule_worker is called.
        ptp->kworker = kthread_create_worker_on_node(0, -1, "ptp%d", ptp->index);
        if (IS_ERR(ptp->kworker)) {
            err = int(PTR_ERR(ptp->kworker));
            ptp->kworker = nullptr;
            pr_err("failed to create ptp aux_worker %d\n", err);
            goto kworker_err;
        }
    }

    // A clock whose parent is a clock of this class is virtual.
    if (parent && parent->class_ == &ptp_class) {
        // A virtual clock gets no table and a limit of 0, so clocks do not nest. In a physical
        // clock's table -1 marks a free slot, as 0 is a valid index.
        ptp->is_virtual_clock = true;
    } else {
        ptp->max_vclocks = PTP_DEFAULT_MAX_VCLOCKS;
        ptp->vclock_index = static_cast<int *>(kcalloc(ptp->max_vclocks, sizeof(int), GFP_KERNEL));
        if (!ptp->vclock_index) {
            err = -ENOMEM;
            goto no_mem_for_vclocks;
        }
        for (unsigned i = 0; i < ptp->max_vclocks; i++)
            ptp->vclock_index[i] = -1;
    }

    // The pin groups must be ready before posix_clock_register, because the device is given them
    // as its attribute groups.
    err = ptp_populate_pin_groups(ptp);
    if (err)
        goto no_pin_groups;

    if (info->pps) {
        pps_source_desc pps = {};
        pps.mode = PPS_CAPTUREASSERT | PPS_OFFSETASSERT | PPS_CANWAIT | PPS_TSFMT_TSPEC;
        pps.owner = info->owner;
        snprintf(pps.name, PPS_MAX_NAME_LEN, "ptp%d", index);
        ptp->pps_source = pps_register_source(&pps, PPS_CAPTUREASSERT | PPS_OFFSETASSERT);
        if (IS_ERR(ptp->pps_source)) {
            err = int(PTR_ERR(ptp->pps_source));
            ptp->pps_source = nullptr;
            pr_err("failed to register pps source\n");
            goto no_pps;
        }
        ptp->pps_source->lookup_cookie = ptp;
    }

    // From here on the record belongs to the device's reference count. An error must end in
    // put_device and not in the labels below, which would free the same memory twice.
    device_initialize(&ptp->dev);
    ptp->dev.devt = ptp->devid;
    ptp->dev.class_ = &ptp_class;
    ptp->dev.parent = parent;
    ptp->dev.groups = ptp->pin_attr_groups;
    ptp->dev.release = ptp_clock_release;
    dev_set_drvdata(&ptp->dev, ptp);
    dev_set_name(&ptp->dev, "ptp%d", ptp->index);

    err = posix_clock_register(&ptp->clock, &ptp->dev);
    if (err) {
        if (ptp->pps_source)
            pps_unregister_source(ptp->pps_source);
        ptp_stop_worker(ptp);
        pr_err("failed to create posix clock\n");
        // The device's release frees the rest.
        put_device(&ptp->dev);
        return ERR_PTR<ptp_clock_device>(err);
    }
    return ptp;

// The labels undo the steps in reverse order, each falling through to the next, so a new step
// needs its label in the matching place.
no_pps:
    ptp_cleanup_pin_groups(ptp);
no_pin_groups:
    kfree(ptp->vclock_index);
no_mem_for_vclocks:
    ptp_stop_worker(ptp);
kworker_err:
    list_del(&queue->qlist);
    kfree(queue);
no_memory_queue:
    ida_free(&ptp_clocks_map, unsigned(index));
    kfree(ptp);
    return ERR_PTR<ptp_clock_device>(err);
}
EXPORT_SYMBOL(ptp_clock_register);

// Virtual clocks go first, as they run over this clock. The defunct mark is set before the wake-up
// so that woken waiters can see it. Events are disabled before the worker and the PPS source go,
// since ptp_clock_event hands pulses to that source.
int ptp_clock_unregister(ptp_clock_device *ptp)
{
    if (!ptp->is_virtual_clock && READ_ONCE(ptp->n_vclocks)) {
        mutex_lock(&ptp->n_vclocks_mux);
        ptp_unregister_all_vclocks(ptp);
        for (unsigned i = 0; i < ptp->n_vclocks; i++)
            ptp->vclock_index[i] = -1;
        ptp->n_vclocks = 0;
        mutex_unlock(&ptp->n_vclocks_mux);
    }
    ptp->defunct = 1;
    wake_up_interruptible_all(&ptp->tsev_wq);
    // The record stays until this function is done with it.
    get_device(&ptp->dev);
    posix_clock_unregister(&ptp->clock);
    ptp_disable_all_events(ptp);
    ptp_stop_worker(ptp);
    if (ptp->pps_source)
        pps_unregister_source(ptp->pps_source);
    put_device(&ptp->dev);
    return 0;
}
EXPORT_SYMBOL(ptp_clock_unregister);

// The lock is taken with interrupts disabled, so time stamps can be reported from an interrupt
// handler. The channel range is checked before test_bit, which would otherwise read beyond the
// mask.
void ptp_clock_event(ptp_clock_device *ptp, ptp_clock_event_record *event)
{
    switch (event->type) {
    case PTP_CLOCK_ALARM:
        break;
    case PTP_CLOCK_EXTTS:
    case PTP_CLOCK_EXTOFF: {
        unsigned long flags;
        spin_lock_irqsave(&ptp->tsevqs_lock, flags);
        for (timestamp_event_queue *tsevq : list_entries(&ptp->tsevqs, &timestamp_event_queue::qlist))
            if (event->index >= 0 && event->index < int(PTP_MAX_CHANNELS) && test_bit(unsigned(event->index), tsevq->mask))
                enqueue_external_timestamp(tsevq, event);
        spin_unlock_irqrestore(&ptp->tsevqs_lock, flags);
        wake_up_interruptible(&ptp->tsev_wq);
        break;
    }
    // The event carries no time here, so the system's real time is sampled now; PTP_CLOCK_PPSUSR
    // brings its own. Both are dropped when the clock has no PPS source.
    case PTP_CLOCK_PPS: {
        if (!ptp->pps_source)
            break;
        pps_event_time evt;
        system_time_snapshot snap;
        ktime_get_snapshot(&snap);
        evt.ts_real = ktime_to_timespec64(snap.real);
        pps_event(ptp->pps_source, &evt, PPS_EVENT_ASSERT, nullptr);
        break;
    }
    case PTP_CLOCK_PPSUSR: {
        if (!ptp->pps_source)
            break;
        pps_event_time evt;
        evt.ts_real = ktime_to_timespec64(event->pps_times_real);
        pps_event(ptp->pps_source, &evt, PPS_EVENT_ASSERT, nullptr);
        break;
    }
    default:
        pr_warn("%s: unknown type %d\n", "enqueue_external_timestamp", event->type);
        break;
    }
}
EXPORT_SYMBOL(ptp_clock_event);

int ptp_clock_index(ptp_clock_device *ptp) { return ptp->index; }
EXPORT_SYMBOL(ptp_clock_index);

namespace {

// Virtual clocks are skipped, so a search by a physical clock's own device does not find its
// virtual children.
int match_parent(device *dev, const void *data)
{
    return dev->parent && dev->parent == data && !to_ptp(dev)->is_virtual_clock;
}
int match_parent_node(device *dev, const void *data)
{
    return dev->parent && dev->parent->of_node == data && !to_ptp(dev)->is_virtual_clock;
}

// class_find_device returns the device with a reference held. The index is read before that
// reference is dropped, because the drop may free the record.
int index_of(device *dev)
{
    if (!dev)
        return -1;
    int index = to_ptp(dev)->index;
    put_device(dev);
    return index;
}

} // namespace

int ptp_clock_index_by_of_node(device_node *np)
{
    return np ? index_of(class_find_device(&ptp_class, nullptr, np, match_parent_node)) : -1;
}
EXPORT_SYMBOL(ptp_clock_index_by_of_node);

int ptp_clock_index_by_dev(device *parent)
{
    return parent ? index_of(class_find_device(&ptp_class, nullptr, parent, match_parent)) : -1;
}
EXPORT_SYMBOL(ptp_clock_index_by_dev);

// Returns the first pin with this function and channel, or -1. The caller must hold pincfg_mux, or
// the assignments could change during the scan.
int ptp_find_pin(ptp_clock_device *ptp, unsigned int func, unsigned int chan)
{
    ptp_driver_info *info = ptp->info;
    for (int i = 0; i < info->n_pins; i++)
        if (info->pin_config[i].func == func && info->pin_config[i].chan == chan)
            return i;
    return -1;
}
EXPORT_SYMBOL(ptp_find_pin);

// Takes pincfg_mux itself, so calling it with the mutex held would deadlock. The assignment may
// change as soon as it returns.
int ptp_find_pin_unlocked(ptp_clock_device *ptp, unsigned int func, unsigned int chan)
{
    mutex_lock(&ptp->pincfg_mux);
    int result = ptp_find_pin(ptp, func, chan);
    mutex_unlock(&ptp->pincfg_mux);
    return result;
}
EXPORT_SYMBOL(ptp_find_pin_unlocked);

// The delay is in jiffies. A run already pending is moved to the new delay, not doubled. Clocks
// without do_aux_work have no worker and get -EINVAL.
int ptp_schedule_worker(ptp_clock_device *ptp, unsigned long delay)
{
    if (!ptp->kworker)
        return -EINVAL;
    return kthread_mod_delayed_work(ptp->kworker, &ptp->aux_work, delay);
}
EXPORT_SYMBOL(ptp_schedule_worker);

// Waits for a running do_aux_work to finish, so it must not be called from that callback. The
// worker itself stays, and ptp_schedule_worker can start the cycle again.
void ptp_cancel_worker_sync(ptp_clock_device *ptp)
{
    if (ptp->kworker)
        kthread_cancel_delayed_work_sync(&ptp->aux_work);
}
EXPORT_SYMBOL(ptp_cancel_worker_sync);

int ptp_init()
{
    int err = class_register(&ptp_class);
    if (err) {
        pr_err("ptp: failed to allocate class\n");
        return err;
    }
    // Reserves one minor for each index ptp_clocks_map can give out, 0 to MINORMASK.
    err = alloc_chrdev_region(&ptp_devt, 0, MINORMASK + 1, "ptp");
    if (err < 0) {
        pr_err("ptp: failed to allocate device region\n");
        class_unregister(&ptp_class);
        return err;
    }
    pr_info("PTP clock support registered\n");
    return 0;
}
// Subsystem initcalls run before those of ordinary built-in drivers, so the class and device
// numbers exist when such a driver registers a clock.
subsys_initcall(ptp_init);

} // namespace vorel
