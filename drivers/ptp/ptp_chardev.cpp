// The character device of a PTP clock: per-file event queues with their channel masks, reads
// of external time-stamp events, poll, and the ioctls (capabilities, external time-stamp and
// periodic-output requests, the PPS output, offset samples, cross time-stamps and pins).
#include <vorel/bitmap.h>
#include <vorel/bitops.h>
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/poll.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>
#include <vorel/uaccess.h>

#include <uapi/vorel/poll.h>

#include "ptp_private.h"

namespace vorel {

namespace {

// The most one ptp_read call can return, and the size of its temporary buffer.
constexpr size_t EXTTS_BUFSIZE = PTP_BUF_TIMESTAMPS * sizeof(ptp_extts_record);

// The posix clock is embedded in the PTP device, so the device is found by stepping back from the
// member's address.
ptp_clock_device *ptp_of(posix_clock_context *pccontext) { return container_of(pccontext->clk, ptp_clock_device, clock); }

ptp_time_value time_value(timespec64 ts) { return {.sec = ts.tv_sec, .nsec = u32(ts.tv_nsec), .reserved = 0}; }
ptp_time_value ktime_value(ktime_t kt) { return time_value(ktime_to_timespec64(kt)); }

// a < b, as times.
bool time_less(const ptp_time_value &a, const ptp_time_value &b)
{
    // Nanoseconds decide only between equal seconds, which is right as long as both values keep
    // nsec below one second.
    return a.sec < b.sec || (a.sec == b.sec && a.nsec < b.nsec);
}

// Switches off what a pin function drives, by an enable call with 0. Functions other than these
// two have nothing to switch off and return 0. ptp_set_pinfunc and ptp_disable_all_events call it
// with pincfg_mux held.
int ptp_disable_pinfunc(ptp_driver_info *ops, unsigned int func, unsigned int chan)
{
    ptp_clock_request rq = {};
    switch (func) {
    case PTP_PF_EXTTS:
        rq.type = ptp_clock_request::PTP_CLK_REQ_EXTTS;
        rq.extts.index = chan;
        return ops->enable(ops, &rq, 0);
    case PTP_PF_PEROUT:
        rq.type = ptp_clock_request::PTP_CLK_REQ_PEROUT;
        rq.perout.index = chan;
        return ops->enable(ops, &rq, 0);
    default:
        return 0;
    }
}

// Requests that change the clock's outputs, inputs or pins need a file opened for writing; queries
// work on a read-only one.
bool can_write(posix_clock_context *pccontext) { return pccontext->fp->f_mode & FMODE_WRITE; }

long ptp_getcaps(ptp_clock_device *ptp, void *argptr)
{
    ptp_driver_info *info = ptp->info;
    // Zeroed first because the whole structure goes to user space, including fields not set below.
    ptp_clock_caps caps = {};
    caps.max_adj = info->max_adj;
    caps.n_alarm = info->n_alarm;
    caps.n_ext_ts = info->n_ext_ts;
    caps.n_per_out = info->n_per_out;
    caps.pps = info->pps;
    caps.n_pins = info->n_pins;
    caps.cross_timestamping = info->getcrosststamp != nullptr;
    // Both callbacks are required, since a caller told that phase adjustment works also needs the
    // limit that getmaxphase supplies.
    caps.adjust_phase = info->adjphase != nullptr && info->getmaxphase != nullptr;
    if (caps.adjust_phase)
        caps.max_phase_adj = info->getmaxphase(info);
    return copy_to_user(argptr, &caps, sizeof(caps)) ? -EFAULT : 0;
}

long ptp_extts_req(posix_clock_context *pccontext, unsigned int cmd, void *argptr)
{
    ptp_clock_device *ptp = ptp_of(pccontext);
    ptp_driver_info *ops = ptp->info;
    if (!can_write(pccontext))
        return -EACCES;
    ptp_clock_request req = {};
    if (copy_from_user(&req.extts, argptr, sizeof(req.extts)))
        return -EFAULT;
    if (cmd == PTP_EXTTS_REQUEST2) {
        // Drivers check the flags of these strictly.
        req.extts.flags |= PTP_STRICT_FLAGS;
        if ((req.extts.flags & ~PTP_EXTTS_VALID_FLAGS) || req.extts.rsv[0] || req.extts.rsv[1])
            return -EINVAL;
        // Enabling must name at least one edge to stamp. A request that disables the channel may
        // leave the edges out.
        if ((req.extts.flags & PTP_ENABLE_FEATURE) && !(req.extts.flags & PTP_EXTTS_EDGES))
            return -EINVAL;
    } else {
        // The older request drops unknown flags and reserved words instead of refusing them, so
        // callers that left garbage there keep working.
        req.extts.flags &= PTP_EXTTS_V1_VALID_FLAGS;
        req.extts.rsv[0] = req.extts.rsv[1] = 0;
    }
    if (req.extts.index >= unsigned(ops->n_ext_ts))
        return -EINVAL;
    unsigned int supported = ops->supported_extts_flags | PTP_ENABLE_FEATURE;
    // Without strict checking the edges are hints the driver need not honour.
    if (!(supported & PTP_STRICT_FLAGS))
        supported |= PTP_EXTTS_EDGES;
    // For a driver without PTP_STRICT_FLAGS, an old request naming an edge passes, but a
    // PTP_EXTTS_REQUEST2 is refused, because the strict bit added above is itself not in the
    // supported set.
    if (req.extts.flags & ~supported)
        return -EOPNOTSUPP;
    req.type = ptp_clock_request::PTP_CLK_REQ_EXTTS;
    int enable = req.extts.flags & PTP_ENABLE_FEATURE ? 1 : 0;
    // pincfg_mux keeps this enable call from mixing with pin changes and the other enable
    // requests. A signal during the wait gives up before the driver has been touched.
    if (mutex_lock_interruptible(&ptp->pincfg_mux))
        return -ERESTARTSYS;
    long err = ops->enable(ops, &req, enable);
    mutex_unlock(&ptp->pincfg_mux);
    return err;
}

long ptp_perout_req(posix_clock_context *pccontext, unsigned int cmd, void *argptr)
{
    ptp_clock_device *ptp = ptp_of(pccontext);
    ptp_driver_info *ops = ptp->info;
    if (!can_write(pccontext))
        return -EACCES;
    ptp_clock_request req = {};
    if (copy_from_user(&req.perout, argptr, sizeof(req.perout)))
        return -EFAULT;
    ptp_perout_request &p = req.perout;
    if (cmd == PTP_PEROUT_REQUEST2) {
        if (p.flags & ~PTP_PEROUT_VALID_FLAGS)
            return -EINVAL;
        if (p.flags & PTP_PEROUT_DUTY_CYCLE) {
            // The on time may equal the period but not exceed it: with a period of 1 s, 1 s passes
            // and 1 s plus 1 ns gives -ERANGE. Without the duty cycle flag the rsv words must be
            // zero instead.
            if (time_less(p.period, p.on))
                return -ERANGE;
        } else if (p.rsv[0] || p.rsv[1] || p.rsv[2] || p.rsv[3]) {
            return -EINVAL;
        }
        // The phase must be strictly shorter than the period, so 1 s against a 1 s period is
        // refused. A phase of zero with a zero period is refused as well.
        if ((p.flags & PTP_PEROUT_PHASE) && !time_less(p.phase, p.period))
            return -ERANGE;
    } else {
        p.flags = 0;
        p.rsv[0] = p.rsv[1] = p.rsv[2] = p.rsv[3] = 0;
    }
    if (p.index >= unsigned(ops->n_per_out))
        return -EINVAL;
    if (p.flags & ~ops->supported_perout_flags)
        return -EOPNOTSUPP;
    req.type = ptp_clock_request::PTP_CLK_REQ_PEROUT;
    // A zero period is the request to stop the output; there is no separate enable flag.
    int enable = p.period.sec || p.period.nsec;
    if (mutex_lock_interruptible(&ptp->pincfg_mux))
        return -ERESTARTSYS;
    long err = ops->enable(ops, &req, enable);
    mutex_unlock(&ptp->pincfg_mux);
    return err;
}

long ptp_enable_pps(posix_clock_context *pccontext, unsigned long arg)
{
    ptp_clock_device *ptp = ptp_of(pccontext);
    ptp_driver_info *ops = ptp->info;
    if (!can_write(pccontext))
        return -EACCES;
    if (!capable(CAP_SYS_TIME))
        return -EPERM;
    ptp_clock_request req = {};
    req.type = ptp_clock_request::PTP_CLK_REQ_PPS;
    if (mutex_lock_interruptible(&ptp->pincfg_mux))
        return -ERESTARTSYS;
    // Here arg is the on/off value itself and not a user address, so nothing is copied.
    long err = ops->enable(ops, &req, arg ? 1 : 0);
    mutex_unlock(&ptp->pincfg_mux);
    return err;
}

long sys_offset_precise_req(ptp_clock_device *ptp, void *argptr,
                            int (*fn)(ptp_driver_info *, system_device_crosststamp *))
{
    // ptp_ioctl chooses the callback and passes null when the driver or clock lacks the feature,
    // which turns into -EOPNOTSUPP here.
    if (!fn)
        return -EOPNOTSUPP;
    system_device_crosststamp xtstamp = {};
    int err = fn(ptp->info, &xtstamp);
    if (err)
        return err;
    ptp_sys_offset_precise precise = {};
    precise.device = ktime_value(xtstamp.device);
    precise.sys_realtime = ktime_value(xtstamp.sys_realtime);
    precise.sys_monoraw = ktime_value(xtstamp.sys_monoraw);
    return copy_to_user(argptr, &precise, sizeof(precise)) ? -EFAULT : 0;
}

long sys_offset_extended_req(ptp_clock_device *ptp, void *argptr,
                             int (*fn)(ptp_driver_info *, timespec64 *, ptp_system_timestamp *))
{
    if (!fn)
        return -EOPNOTSUPP;
    auto *extoff = static_cast<ptp_sys_offset_extended *>(kmalloc(sizeof(ptp_sys_offset_extended), GFP_KERNEL));
    if (!extoff)
        return -ENOMEM;
    long err = 0;
    if (copy_from_user(extoff, argptr, sizeof(*extoff))) {
        err = -EFAULT;
        goto out;
    }
    // The sample count comes from the caller and indexes extoff->ts below, so it must be bounded
    // before the loop.
    if (extoff->n_samples > PTP_MAX_SAMPLES || extoff->rsv[0] || extoff->rsv[1]) {
        err = -EINVAL;
        goto out;
    }
    if (extoff->clockid != 0 && extoff->clockid != 1 && extoff->clockid != 4) {
        err = -EINVAL;
        goto out;
    }
    // Each round stores the system time before, the device time, and the system time after, in
    // that order. The first failure ends the request and nothing is copied out, even for samples
    // already taken. Zero samples succeed without calling the driver.
    for (unsigned i = 0; i < extoff->n_samples; i++) {
        ptp_system_timestamp sts = {};
        sts.clockid = extoff->clockid;
        timespec64 ts;
        err = fn(ptp->info, &ts, &sts);
        if (err)
            goto out;
        // A clock the system cannot read gives no sample.
        if (sts.pre_ts.tv_sec < 0 || sts.post_ts.tv_sec < 0) {
            err = -EINVAL;
            goto out;
        }
        extoff->ts[i][0] = time_value(sts.pre_ts);
        extoff->ts[i][1] = time_value(ts);
        extoff->ts[i][2] = time_value(sts.post_ts);
    }
    if (copy_to_user(argptr, extoff, sizeof(*extoff)))
        err = -EFAULT;
out:
    kfree(extoff);
    return err;
}

long sys_offset_req(ptp_clock_device *ptp, void *argptr)
{
    auto *sysoff = static_cast<ptp_sys_offset *>(kmalloc(sizeof(ptp_sys_offset), GFP_KERNEL));
    if (!sysoff)
        return -ENOMEM;
    long err = 0;
    if (copy_from_user(sysoff, argptr, sizeof(*sysoff))) {
        err = -EFAULT;
        goto out;
    }
    if (sysoff->n_samples > PTP_MAX_SAMPLES) {
        err = -EINVAL;
        goto out;
    }
    {
        // The block ends before the out label because C++ does not let a goto jump over
        // initialized variables into their scope.
        ptp_time_value *pct = sysoff->ts;
        // System and device times alternate and one more system time closes the list, so each
        // device reading lies between two system readings. Two samples fill ts[0] to ts[4]:
        // system, device, system, device, system. Zero samples still store one system time.
        for (unsigned i = 0; i < sysoff->n_samples; i++) {
            timespec64 ts;
            ktime_get_real_ts64(&ts);
            *pct++ = time_value(ts);
            ptp_driver_info *ops = ptp->info;
            // The extended callback is preferred when the driver has it. The null argument says
            // that its own system timestamps are not wanted, as they are taken around it here.
            err = ops->gettimex64 ? ops->gettimex64(ops, &ts, nullptr) : ops->gettime64(ops, &ts);
            if (err)
                goto out;
            *pct++ = time_value(ts);
        }
        timespec64 ts;
        ktime_get_real_ts64(&ts);
        *pct = time_value(ts);
    }
    if (copy_to_user(argptr, sysoff, sizeof(*sysoff)))
        err = -EFAULT;
out:
    kfree(sysoff);
    return err;
}

long ptp_pin_ioctl(posix_clock_context *pccontext, unsigned int cmd, void *argptr)
{
    ptp_clock_device *ptp = ptp_of(pccontext);
    ptp_driver_info *ops = ptp->info;
    bool set = cmd == PTP_PIN_SETFUNC || cmd == PTP_PIN_SETFUNC2;
    if (set && !can_write(pccontext))
        return -EACCES;
    ptp_pin_desc pd;
    if (copy_from_user(&pd, argptr, sizeof(pd)))
        return -EFAULT;
    // The newer commands insist on zero reserved words. The older ones clear them, so whatever the
    // caller left there is ignored.
    if (cmd == PTP_PIN_GETFUNC2 || cmd == PTP_PIN_SETFUNC2) {
        if (pd.rsv[0] || pd.rsv[1] || pd.rsv[2] || pd.rsv[3] || pd.rsv[4])
            return -EINVAL;
    } else {
        memset(pd.rsv, 0, sizeof(pd.rsv));
    }
    unsigned int pin_index = pd.index;
    // Checked before either branch, as ptp_set_pinfunc uses the pin number as an index without
    // testing it.
    if (pin_index >= unsigned(ops->n_pins))
        return -EINVAL;
    if (mutex_lock_interruptible(&ptp->pincfg_mux))
        return -ERESTARTSYS;
    long err = 0;
    if (set) {
        err = ptp_set_pinfunc(ptp, pin_index, pd.func, pd.chan);
    } else {
        pd = ops->pin_config[pin_index];
    }
    mutex_unlock(&ptp->pincfg_mux);
    // Only a query copies the descriptor back, and it does so after the mutex is released, so a
    // slow user page does not hold up other pin requests.
    if (!set && copy_to_user(argptr, &pd, sizeof(pd)))
        return -EFAULT;
    return err;
}

} // namespace

// Moves a pin to a function and channel, keeping each pair on at most one pin. The caller must
// hold pincfg_mux and pass a pin below n_pins. Asking for what the pin already has succeeds at
// once, without consulting the driver.
int ptp_set_pinfunc(ptp_clock_device *ptp, unsigned int pin, unsigned int func, unsigned int chan)
{
    ptp_driver_info *info = ptp->info;
    ptp_pin_desc *pin1 = &info->pin_config[pin];
    if (pin1->func == func && pin1->chan == chan)
        return 0;
    switch (func) {
    case PTP_PF_NONE:
        break;
    case PTP_PF_EXTTS:
        if (chan >= unsigned(info->n_ext_ts))
            return -EINVAL;
        break;
    case PTP_PF_PEROUT:
        if (chan >= unsigned(info->n_per_out))
            return -EINVAL;
        break;
    case PTP_PF_PHYSYNC:
        if (chan != 0)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    // The driver has the last word, and a driver without a verify callback accepts no change. This
    // comes before anything is switched off, so a refusal leaves all pins as they were.
    if (!info->verify || info->verify(info, pin, func, chan)) {
        pr_err("driver cannot use function %u and channel %u on pin %u\n", func, chan, pin);
        return -EOPNOTSUPP;
    }
    // Another pin with this function and channel gives them up.
    int other = ptp_find_pin(ptp, func, chan);
    // PTP_PF_NONE is left out because any number of pins may be unused together. If pin 0 has
    // external time-stamp channel 1 and pin 2 asks for it, the channel is stopped, pin 0 becomes
    // unused and pin 2 takes over.
    if (func != PTP_PF_NONE && other >= 0 && unsigned(other) != pin) {
        ptp_pin_desc *pin2 = &info->pin_config[other];
        ptp_disable_pinfunc(info, func, chan);
        pin2->func = PTP_PF_NONE;
        pin2->chan = 0;
    }
    // Stops what this pin was doing before its entry is overwritten, since the old function and
    // channel are known only from that entry.
    ptp_disable_pinfunc(info, pin1->func, pin1->chan);
    pin1->func = func;
    pin1->chan = chan;
    return 0;
}

void ptp_disable_all_events(ptp_clock_device *ptp)
{
    ptp_driver_info *info = ptp->info;
    // An uninterruptible lock, unlike in the ioctls: this function returns nothing, so it could
    // not report that a signal made it skip the work.
    mutex_lock(&ptp->pincfg_mux);
    for (int i = 0; i < info->n_ext_ts; i++)
        ptp_disable_pinfunc(info, PTP_PF_EXTTS, unsigned(i));
    if (info->pps) {
        ptp_clock_request req = {};
        req.type = ptp_clock_request::PTP_CLK_REQ_PPS;
        info->enable(info, &req, 0);
    }
    mutex_unlock(&ptp->pincfg_mux);
}

int ptp_open(posix_clock_context *pccontext, fmode_t)
{
    ptp_clock_device *ptp = ptp_of(pccontext);
    timestamp_event_queue *queue = ptp_alloc_event_queue();
    if (!queue)
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&ptp->tsevqs_lock, flags);
    // From here on the queue is reachable through the clock's list, which is shared by all open
    // files and therefore changed under tsevqs_lock.
    list_add_tail(&queue->qlist, &ptp->tsevqs);
    spin_unlock_irqrestore(&ptp->tsevqs_lock, flags);
    pccontext->private_clkdata = queue;
    return 0;
}

int ptp_release(posix_clock_context *pccontext)
{
    auto *queue = static_cast<timestamp_event_queue *>(pccontext->private_clkdata);
    if (!queue)
        return 0;
    ptp_clock_device *ptp = ptp_of(pccontext);
    pccontext->private_clkdata = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&ptp->tsevqs_lock, flags);
    // Unlinked under the lock before being freed, so that nobody walking the list under that lock
    // can reach freed memory.
    list_del(&queue->qlist);
    spin_unlock_irqrestore(&ptp->tsevqs_lock, flags);
    kfree(queue);
    return 0;
}

unsigned int ptp_poll(posix_clock_context *pccontext, struct file *fp, poll_table_struct *wait)
{
    ptp_clock_device *ptp = ptp_of(pccontext);
    auto *queue = static_cast<timestamp_event_queue *>(pccontext->private_clkdata);
    if (!queue)
        return POLLERR;
    // The wait queue is shared by the whole clock while the event queue belongs to this file, so a
    // wake-up may find nothing here and report 0.
    poll_wait(fp, &ptp->tsev_wq, wait);
    return queue_cnt(queue) ? POLLIN : 0;
}

ssize_t ptp_read(posix_clock_context *pccontext, unsigned int, char *buf, size_t cnt)
{
    ptp_clock_device *ptp = ptp_of(pccontext);
    auto *queue = static_cast<timestamp_event_queue *>(pccontext->private_clkdata);
    // The size must be a whole number of records. Zero passes this test, still waits for an event,
    // and then returns 0 without taking one.
    if (!queue || cnt % sizeof(ptp_extts_record) != 0)
        return -EINVAL;
    if (cnt > EXTTS_BUFSIZE)
        cnt = EXTTS_BUFSIZE;
    if (ptp->defunct)
        return -ENODEV;
    if (wait_event_interruptible(ptp->tsev_wq, READ_ONCE(ptp->defunct) || queue_cnt(queue)))
        return -ERESTARTSYS;
    // Tested again because the wait also ends when the clock goes away.
    if (ptp->defunct)
        return -ENODEV;
    auto *event = static_cast<ptp_extts_record *>(kmalloc(EXTTS_BUFSIZE, GFP_KERNEL));
    if (!event)
        return -ENOMEM;
    unsigned long flags;
    spin_lock_irqsave(&queue->lock, flags);
    // Counted again under the lock, since another reader of the same file may have taken events
    // after the wait ended. Asking for 10 records with 3 queued returns 3, and an empty queue
    // returns 0.
    size_t qcnt = size_t(queue_cnt(queue));
    if (cnt > qcnt * sizeof(ptp_extts_record))
        cnt = qcnt * sizeof(ptp_extts_record);
    for (size_t i = 0; i < cnt / sizeof(ptp_extts_record); i++) {
        event[i] = queue->buf[queue->head];
        // The head wraps, so after slot PTP_MAX_TIMESTAMPS - 1 comes slot 0. It is written with
        // WRITE_ONCE because ptp_poll and the wait above check the queue without its lock.
        WRITE_ONCE(queue->head, (queue->head + 1) % int(PTP_MAX_TIMESTAMPS));
    }
    spin_unlock_irqrestore(&queue->lock, flags);
    // Records go through the temporary buffer because copying to user space may sleep, which is
    // not allowed under the spinlock.
    ssize_t result = copy_to_user(buf, event, cnt) ? -EFAULT : ssize_t(cnt);
    kfree(event);
    return result;
}

long ptp_ioctl(posix_clock_context *pccontext, unsigned int cmd, unsigned long arg)
{
    ptp_clock_device *ptp = ptp_of(pccontext);
    void *argptr = reinterpret_cast<void *>(arg);
    auto *queue = static_cast<timestamp_event_queue *>(pccontext->private_clkdata);
    switch (cmd) {
    case PTP_CLOCK_GETCAPS:
    case PTP_CLOCK_GETCAPS2:
        return ptp_getcaps(ptp, argptr);
    case PTP_EXTTS_REQUEST:
    case PTP_EXTTS_REQUEST2:
        return ptp_extts_req(pccontext, cmd, argptr);
    case PTP_PEROUT_REQUEST:
    case PTP_PEROUT_REQUEST2:
        return ptp_perout_req(pccontext, cmd, argptr);
    case PTP_ENABLE_PPS:
    case PTP_ENABLE_PPS2:
        return ptp_enable_pps(pccontext, arg);
    case PTP_SYS_OFFSET_PRECISE:
    case PTP_SYS_OFFSET_PRECISE2:
        return sys_offset_precise_req(ptp, argptr, ptp->info->getcrosststamp);
    case PTP_SYS_OFFSET_PRECISE_CYCLES:
        // The cycle variants need has_cycles as well as the callback. Passing null lets the shared
        // helper answer -EOPNOTSUPP.
        return sys_offset_precise_req(ptp, argptr, ptp->has_cycles ? ptp->info->getcrosscycles : nullptr);
    case PTP_SYS_OFFSET_EXTENDED:
    case PTP_SYS_OFFSET_EXTENDED2:
        return sys_offset_extended_req(ptp, argptr, ptp->info->gettimex64);
    case PTP_SYS_OFFSET_EXTENDED_CYCLES:
        return sys_offset_extended_req(ptp, argptr, ptp->has_cycles ? ptp->info->getcyclesx64 : nullptr);
    case PTP_SYS_OFFSET:
    case PTP_SYS_OFFSET2:
        return sys_offset_req(ptp, argptr);
    case PTP_PIN_GETFUNC:
    case PTP_PIN_GETFUNC2:
    case PTP_PIN_SETFUNC:
    case PTP_PIN_SETFUNC2:
        return ptp_pin_ioctl(pccontext, cmd, argptr);
    case PTP_MASK_CLEAR_ALL:
        if (!queue)
            return -EINVAL;
        // The mask belongs to this open file alone. A reader that wants just channel 3 clears
        // everything and then enables 3 with PTP_MASK_EN_SINGLE.
        bitmap_zero(queue->mask, PTP_MAX_CHANNELS);
        return 0;
    case PTP_MASK_EN_SINGLE: {
        if (!queue)
            return -EINVAL;
        u32 channel;
        if (copy_from_user(&channel, argptr, sizeof(channel)))
            return -EFAULT;
        // Keeps set_bit inside the mask, whose bits run from 0 to PTP_MAX_CHANNELS - 1.
        if (channel >= PTP_MAX_CHANNELS)
            return -EFAULT;
        set_bit(channel, queue->mask);
        return 0;
    }
    default:
        return -ENOTTY;
    }
}

} // namespace vorel
