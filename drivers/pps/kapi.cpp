// The PPS core's driver side: registering and removing sources, and recording their assert
// and clear events (with the parameters' offsets, the echo, the sequence numbers and the
// wake-up of fetchers and pollers).
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/export.h>
#include <vorel/fcntl.h>
#include <vorel/pps_kernel.h>
#include <vorel/printk.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

namespace {

// ts += offset, nanoseconds first, then the seconds.
void pps_add_offset(pps_timestamp *ts, const pps_timestamp *offset)
{
    // The sum is taken in 64 bits because two s32 nanosecond counts can pass the s32 range. The
    // loops then bring it into 0 to 999999999: 999999990 + 20 becomes 10 with one second carried,
    // and 5 - 10 becomes 999999995 with one second borrowed.
    s64 nsec = s64(ts->nsec) + offset->nsec;
    s64 sec = ts->sec;
    while (nsec >= 1000000000) {
        nsec -= 1000000000;
        sec++;
    }
    while (nsec < 0) {
        nsec += 1000000000;
        sec--;
    }
    ts->nsec = s32(nsec);
    ts->sec = sec + offset->sec;
}

void pps_echo_client_default(pps_source_device *pps, int event, void *)
{
    dev_info(&pps->dev, "echo %s %s\n", event & PPS_CAPTUREASSERT ? "assert" : "",
             event & PPS_CAPTURECLEAR ? "clear" : "");
}

} // namespace

pps_source_device *pps_register_source(const pps_source_desc *info, int default_params)
{
    int err;
    pps_source_device *pps;
    // Each default parameter bit must also be in the source's mode. pps_set_params applies the
    // same test later, so an echo bit in params.mode implies one in info.mode.
    if ((info->mode & default_params) != default_params) {
        pr_err("pps_core: %s: unsupported default parameters\n", info->name);
        err = -EINVAL;
        goto fail;
    }
    if ((info->mode & (PPS_TSFMT_TSPEC | PPS_TSFMT_NTPFP)) == 0) {
        pr_err("pps_core: %s: unspecified time format\n", info->name);
        err = -EINVAL;
        goto fail;
    }
    pps = static_cast<pps_source_device *>(kzalloc(sizeof(*pps), GFP_KERNEL));
    if (!pps) {
        err = -ENOMEM;
        goto fail;
    }
    pps->params.api_version = PPS_API_VERS;
    pps->params.mode = default_params;
    pps->info = *info;
    pps->info.name[PPS_MAX_NAME_LEN - 1] = 0;
    pps->info.path[PPS_MAX_NAME_LEN - 1] = 0;
    // A source that can echo gets a callback here, because pps_event calls info.echo without
    // testing it for null.
    if ((pps->info.mode & (PPS_ECHOASSERT | PPS_ECHOCLEAR)) && !pps->info.echo)
        pps->info.echo = pps_echo_client_default;
    init_waitqueue_head(&pps->queue);
    spin_lock_init(&pps->lock);
    // On failure the record is gone (freed by pps_register_cdev).
    err = pps_register_cdev(pps);
    // The messages from here on use info->name, as pps may no longer be touched. -EBUSY gets no
    // message of its own because pps_register_cdev has already reported the full table.
    if (err < 0) {
        if (err != -EBUSY)
            pr_err("pps_core: %s: unable to create char device\n", info->name);
        goto fail;
    }
    dev_dbg(&pps->dev, "new PPS source %s\n", info->name);
    return pps;
fail:
    pr_err("pps_core: %s: unable to register source\n", info->name);
    return ERR_PTR<pps_source_device>(err);
}
EXPORT_SYMBOL(pps_register_source);

// The caller must not use pps afterwards: this drops the registration's reference, and the record
// survives only as long as others, such as open files, hold one.
void pps_unregister_source(pps_source_device *pps) { pps_unregister_cdev(pps); }
EXPORT_SYMBOL(pps_unregister_source);

void pps_event(pps_source_device *pps, const pps_event_time *ts, int event, void *data)
{
    if (WARN_ON((event & (PPS_CAPTUREASSERT | PPS_CAPTURECLEAR)) == 0))
        return;
    pps_timestamp ts_real = {.sec = ts->ts_real.tv_sec, .nsec = s32(ts->ts_real.tv_nsec), .flags = 0};
    unsigned long flags;
    // Interrupts are off and the spinlock is held to the end, so the echo callback must not sleep
    // or take pps->lock again.
    spin_lock_irqsave(&pps->lock, flags);
    if (pps->params.mode & (PPS_ECHOASSERT | PPS_ECHOCLEAR))
        pps->info.echo(pps, event, data);
    // The mode in force at this event is kept for pps_fetch to report, even if the parameters
    // change before the fetch.
    pps->current_mode = pps->params.mode;
    bool captured = false;
    if ((event & PPS_CAPTUREASSERT) && (pps->params.mode & PPS_CAPTUREASSERT)) {
        if (pps->params.mode & PPS_OFFSETASSERT)
            pps_add_offset(&ts_real, &pps->params.assert_off_tu);
        pps->assert_tu = ts_real;
        pps->assert_sequence++;
        captured = true;
    }
    if ((event & PPS_CAPTURECLEAR) && (pps->params.mode & PPS_CAPTURECLEAR)) {
        // The same working time: it already carries the assert offset when one was added.
        if (pps->params.mode & PPS_OFFSETCLEAR)
            pps_add_offset(&ts_real, &pps->params.clear_off_tu);
        pps->clear_tu = ts_real;
        pps->clear_sequence++;
        captured = true;
    }
    if (captured) {
        // An event with both edges counts once here although both sequence numbers advance. An
        // event whose edges are not enabled in params.mode leaves the count alone and wakes
        // nobody.
        pps->last_ev++;
        wake_up_interruptible_all(&pps->queue);
        kill_fasync(&pps->async_queue, SIGPOLL, POLL_IN);
    }
    spin_unlock_irqrestore(&pps->lock, flags);
}
EXPORT_SYMBOL(pps_event);

} // namespace vorel
