// The clock-event core: configuration of a device for its frequency (the nanoseconds-to-ticks
// multiplier and the programmable range), registration into the device list and the offer to
// the tick layer, state switching, and programming for an absolute time.  Programming and the
// lists run with interrupts off on the one CPU.
#include <vorel/bug.h>
#include <vorel/clockchips.h>
#include <vorel/clocksource.h>
#include <vorel/cpumask.h>
#include <vorel/errno.h>
#include <vorel/math64.h>
#include <vorel/mutex.h>
#include <vorel/pfn.h>
#include <vorel/printk.h>
#include <vorel/spinlock.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

#include "clockevents_program.h"
#include "timekeeping_internal.h"
#include "timekeeping_read.h"

namespace vorel {

namespace {

LIST_HEAD(clockevent_devices);
// Devices that clockevents_exchange_device has displaced wait here until
// clockevents_notify_released offers them again.
LIST_HEAD(clockevents_released);
DEFINE_RAW_SPINLOCK(clockevents_lock);
// Serializes unbinding and the sysfs reads. It may sleep, so it is taken before interrupts are
// turned off.
DEFINE_MUTEX(clockevents_mutex);

// sysfs_get_uname gets the length of the input but not the size of the buffer, so the buffer must
// be as large as the longest name it accepts.
constexpr size_t CE_NAME_LEN = 32;

// Ticks to nanoseconds, rounded up so that the programmed time is never shorter than asked;
// for the maximum only when that cannot overshoot the device's range.  At least 1 us.
u64 cev_delta2ns(unsigned long latch, clock_event_device *evt, bool ismax)
{
    u64 clc = u64(latch) << evt->shift;
    if (WARN_ON(!evt->mult))
        evt->mult = 1;
    u64 rnd = u64(evt->mult) - 1;
    // If shifting back does not return the latch, high bits were lost, and the largest value
    // stands in for the product.
    if ((clc >> evt->shift) != u64(latch))
        clc = ~0ull;
    // The first test keeps the rounding itself from wrapping around.
    if ((~0ull - clc > rnd) && (!ismax || evt->mult <= (1ull << evt->shift)))
        clc += rnd;
    clc = div_u64(clc, evt->mult);
    return clc > 1000 ? clc : 1000;
}

// Calls the device's hook and leaves dev->state to the caller. A missing hook counts as success
// except for ONESHOT_STOPPED, where -ENOSYS tells the caller that the device cannot stop that way.
// A dummy device has no hardware to switch and always succeeds.
int __clockevents_switch_state(clock_event_device *dev, clock_event_state state)
{
    if (dev->features & CLOCK_EVT_FEAT_DUMMY)
        return 0;
    switch (state) {
    case CLOCK_EVT_STATE_DETACHED:
    case CLOCK_EVT_STATE_SHUTDOWN:
        return dev->set_state_shutdown ? dev->set_state_shutdown(dev) : 0;
    case CLOCK_EVT_STATE_PERIODIC:
        if (!(dev->features & CLOCK_EVT_FEAT_PERIODIC))
            return -ENOSYS;
        return dev->set_state_periodic ? dev->set_state_periodic(dev) : 0;
    case CLOCK_EVT_STATE_ONESHOT:
        if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT))
            return -ENOSYS;
        return dev->set_state_oneshot ? dev->set_state_oneshot(dev) : 0;
    case CLOCK_EVT_STATE_ONESHOT_STOPPED:
        // Stopping is a pause of one-shot mode, so it can be entered only from there.
        if (WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", int(dev->state)))
            return -EINVAL;
        return dev->set_state_oneshot_stopped ? dev->set_state_oneshot_stopped(dev) : -ENOSYS;
    }
    return -ENOSYS;
}

// Puts the released devices back on the device list and offers each to the tick layer again.
void clockevents_notify_released()
{
    while (!list_empty(&clockevents_released)) {
        clock_event_device *dev = list_first_entry(&clockevents_released, &clock_event_device::list);
        // Moved before it is offered, as the offer may displace another device onto the released
        // list. The loop runs until that list stays empty.
        list_move(&dev->list, &clockevent_devices);
        tick_check_new_device(dev);
    }
}

// Compares addresses only and never reads dev, so it can be asked about a record that was never
// registered.
bool clockevent_listed(clock_event_device *dev)
{
    for (auto *d : list_entries(&clockevent_devices, &clock_event_device::list))
        if (d == dev)
            return true;
    return false;
}

} // namespace

// The time is too close for a normal programming: the minimum delta instead, retried up to ten
// times with growing deltas when forced.
noinline int clockevents_program_min_delta(clock_event_device *dev, bool force)
{
    if (dev->next_event_forced)
        return 0; // the device fires soon anyway
    if (dev->set_next_event(dev->min_delta_ticks, dev) == 0) {
        dev->next_event_forced = 1;
        return 0;
    }
    if (!force)
        return -ETIME;
    // The delta grows by one minimum per try: with a minimum of 1000 ns the tries use 2000, 3000
    // and so on up to 11000 ns. next_event follows each try, so it matches what the device was
    // really given.
    u64 delta = dev->min_delta_ns;
    for (int i = 0; i < 10; i++) {
        delta += dev->min_delta_ns;
        dev->next_event = ktime_get() + ktime_t(delta);
        if (clockevent_state_shutdown(dev))
            return 0;
        dev->retries++;
        if (clockevents_program_delta(dev, delta) == 0) {
            dev->next_event_forced = 1;
            return 0;
        }
    }
    return -ETIME;
}

u64 clockevent_delta2ns(unsigned long latch, clock_event_device *dev) { return cev_delta2ns(latch, dev, false); }

// The new state is recorded only if the hook succeeded; after a failure dev->state still names the
// old one. Asking for the current state does nothing, not even call the hook.
void clockevents_switch_state(clock_event_device *dev, clock_event_state state)
{
    if (dev->state == state)
        return;
    if (!(dev->features & CLOCK_EVT_FEAT_DUMMY))
        dev->next_event_forced = 0;
    if (__clockevents_switch_state(dev, state))
        return;
    dev->state = state;
    // A multiplier of 0 would turn every delta into 0 ticks, and cev_delta2ns divides by it.
    if (clockevent_state_oneshot(dev) && WARN_ON(!dev->mult))
        dev->mult = 1;
}

void clockevents_shutdown(clock_event_device *dev)
{
    clockevents_switch_state(dev, CLOCK_EVT_STATE_SHUTDOWN);
    // Both fields are reset here as well because the switch returns early when the device is
    // already shut down, and it leaves the forced flag of a dummy device alone.
    dev->next_event = KTIME_MAX;
    dev->next_event_forced = 0;
}

// Records the expiry even for a device that is shut down, and reports success without touching the
// hardware. Without force, a time already past gives -ETIME for a device programmed in ticks; a
// device with the KTIME feature takes the absolute time as it is.
int clockevents_program_event(clock_event_device *dev, ktime_t expires, bool force)
{
    if (WARN_ON_ONCE(expires < 0))
        return -ETIME;
    dev->next_event = expires;
    if (clockevent_state_shutdown(dev))
        return 0;
    if (unlikely(!clockevent_state_oneshot(dev))) // the once-flag read only then
        WARN_ONCE(1, "Current state: %d\n", int(dev->state));
    if (dev->features & CLOCK_EVT_FEAT_KTIME)
        return dev->set_next_ktime(expires, dev);
    return clockevents_program_oneshot(dev, expires, force);
}

// Either argument may be null. The old device is detached and parked on the released list; the new
// one must come in detached and leaves shut down, ready for the tick layer to choose its mode.
void clockevents_exchange_device(clock_event_device *old, clock_event_device *dev)
{
    if (old) {
        clockevents_switch_state(old, CLOCK_EVT_STATE_DETACHED);
        list_move(&old->list, &clockevents_released);
    }
    if (dev) {
        BUG_ON(dev->state != CLOCK_EVT_STATE_DETACHED);
        clockevents_shutdown(dev);
    }
}

void clockevents_handle_noop(clock_event_device *) {}

void clockevents_register_device(clock_event_device *dev)
{
    dev->state = CLOCK_EVT_STATE_DETACHED;
    if (!dev->cpumask)
        dev->cpumask = cpumask_of(0);
    if (dev->cpumask == cpu_all_mask) {
        WARN(1, "%s cpumask == cpu_all_mask, using cpu_possible_mask instead\n", dev->name);
        dev->cpumask = cpu_possible_mask;
    }
    unsigned long flags;
    raw_spin_lock_irqsave(&clockevents_lock, flags);
    // A second insertion of the same record would corrupt the list.
    if (!WARN_ON(clockevent_listed(dev))) {
        list_add(&dev->list, &clockevent_devices);
        tick_check_new_device(dev);
        // If the new device has displaced an old one, the old one is now on the released list and
        // gets its fresh offer here.
        clockevents_notify_released();
    }
    raw_spin_unlock_irqrestore(&clockevents_lock, flags);
}

// Needs the tick limits already set and a frequency above zero. A device without one-shot mode is
// never programmed by delta and is left as it is.
void clockevents_config(clock_event_device *dev, u32 freq)
{
    if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT))
        return;
    // The longest wait in seconds tells clocks_calc_mult_shift how large a delta must convert
    // without overflow. A 32-bit counter at 1 MHz gives 4294967295 / 1000000 = 4294 s; a range
    // under one second counts as 1.
    u64 sec = dev->max_delta_ticks / freq;
    if (!sec)
        sec = 1;
    clocks_calc_mult_shift(&dev->mult, &dev->shift, u32(NSEC_PER_SEC), freq, u32(sec));
    // These come after the multiplier and shift, which the conversion reads.
    dev->min_delta_ns = cev_delta2ns(dev->min_delta_ticks, dev, false);
    dev->max_delta_ns = cev_delta2ns(dev->max_delta_ticks, dev, true);
}

void clockevents_config_and_register(clock_event_device *dev, u32 freq, unsigned long min_delta,
                                     unsigned long max_delta)
{
    dev->min_delta_ticks = min_delta;
    dev->max_delta_ticks = max_delta;
    clockevents_config(dev, freq);
    clockevents_register_device(dev);
}

int clockevents_tick_resume(clock_event_device *dev) { return dev->tick_resume ? dev->tick_resume(dev) : 0; }

// A pending one-shot event is programmed again, because its tick count was worked out for the old
// frequency. The periodic hook is called directly, since clockevents_switch_state would return at
// once for an unchanged state.
int __clockevents_update_freq(clock_event_device *dev, u32 freq)
{
    clockevents_config(dev, freq);
    if (clockevent_state_oneshot(dev))
        return clockevents_program_event(dev, dev->next_event, false);
    if (dev->state == CLOCK_EVT_STATE_PERIODIC)
        return __clockevents_switch_state(dev, CLOCK_EVT_STATE_PERIODIC);
    return 0;
}

int clockevents_update_freq(clock_event_device *dev, u32 freq)
{
    irq_save_guard g;
    return __clockevents_update_freq(dev, freq);
}

// Walks the list from its tail, the reverse of clockevents_resume, so devices resume in the
// opposite order. Detached devices are skipped in both.
void clockevents_suspend()
{
    for (auto *dev = list_last_entry(&clockevent_devices, &clock_event_device::list); &dev->list != &clockevent_devices;
         dev = list_prev_entry(dev, &clock_event_device::list))
        if (dev->suspend && !(dev->state == CLOCK_EVT_STATE_DETACHED))
            dev->suspend(dev);
}

void clockevents_resume()
{
    for (auto *dev : list_entries(&clockevent_devices, &clock_event_device::list))
        if (dev->resume && !(dev->state == CLOCK_EVT_STATE_DETACHED))
            dev->resume(dev);
}

// ---- unbinding --------------------------------------------------------------------------------

namespace {

// Installs the best other detached device in place of the tick device ced: 0, or -EBUSY when
// none may take over.
int clockevents_replace(clock_event_device *ced)
{
    clock_event_device *newdev = nullptr;
    for (auto *dev : list_entries(&clockevent_devices, &clock_event_device::list)) {
        if (dev == ced || !(dev->state == CLOCK_EVT_STATE_DETACHED))
            continue;
        // newdev is the best candidate so far, null at first, so each device is weighed against
        // the last one accepted.
        if (!tick_check_replacement(newdev, dev))
            continue;
        newdev = dev; // no module can be unloaded here: the pin always holds
    }
    if (!newdev)
        return -EBUSY;
    tick_install_replacement(newdev); // parks ced on the released list
    // Taken off the released list too; otherwise the next clockevents_notify_released would offer
    // the unbound device again.
    list_del_init(&ced->list);
    return 0;
}

// A detached device is simply unlinked. The current tick device goes only if a replacement can be
// installed, and a device active in any other way gives -EBUSY.
int __clockevents_try_unbind(clock_event_device *ced)
{
    if (ced->state == CLOCK_EVT_STATE_DETACHED) {
        list_del_init(&ced->list);
        return 0;
    }
    return ced == tick_get_device()->evtdev ? clockevents_replace(ced) : -EBUSY;
}

} // namespace

int clockevents_unbind_device(clock_event_device *ced, int)
{
    mutex_lock(&clockevents_mutex);
    int ret;
    {
        irq_save_guard g;
        ret = clockevent_listed(ced) ? __clockevents_try_unbind(ced) : -ENODEV;
    }
    mutex_unlock(&clockevents_mutex);
    return ret;
}

ssize_t current_device_show(char *buf)
{
    mutex_lock(&clockevents_mutex);
    clock_event_device *dev = tick_get_device()->evtdev;
    ssize_t count = snprintf(buf, PAGE_SIZE, "%s\n", dev && dev->name ? dev->name : "");
    mutex_unlock(&clockevents_mutex);
    return count;
}

// Unbinds the first listed device whose name matches, or returns -ENODEV if none does. On success
// the whole input is reported as consumed.
ssize_t unbind_device_store(const char *buf, size_t count)
{
    char name[CE_NAME_LEN];
    ssize_t ret = sysfs_get_uname(buf, name, count);
    if (ret < 0)
        return ret;
    ret = -ENODEV;
    mutex_lock(&clockevents_mutex);
    {
        irq_save_guard g;
        for (auto *dev : list_entries(&clockevent_devices, &clock_event_device::list)) {
            if (dev->name && !strcmp(name, dev->name)) {
                ret = __clockevents_try_unbind(dev);
                // The loop must end here: a successful unbind has unlinked the entry it stands on.
                break;
            }
        }
    }
    mutex_unlock(&clockevents_mutex);
    return ret ? ret : ssize_t(count);
}

} // namespace vorel
