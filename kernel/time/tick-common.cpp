// The periodic tick: the choice of the tick device among the registered clock-event devices,
// and its handler, which every 1 ms advances jiffies and the wall time and charges the running
// task.  The tick device stays in periodic mode; a device that is only one-shot capable (the
// decrementer) is re-armed for the next period from its own handler, and a handler that comes
// late does the missed periods' work when the clocksource can tell the time they ended.
// tick_next_period and jiffies change only inside the jiffies sequence count.
#include <asm/hardirq.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <vorel/bug.h>
#include <vorel/clockchips.h>
#include <vorel/cpumask.h>
#include <vorel/errno.h>
#include <vorel/hrtimer.h>
#include <vorel/jiffies.h>
#include <vorel/kernel_stat.h>
#include <vorel/seqlock.h>
#include <vorel/spinlock.h>
#include <vorel/timekeeping.h>
#include <vorel/timer.h>

#include "clockevents_program.h"
#include "timekeeping_internal.h"

namespace vorel {

constexpr int TICK_DO_TIMER_BOOT = -2;

constinit int tick_do_timer_cpu = TICK_DO_TIMER_BOOT;
constinit ktime_t tick_next_period = 0;

namespace {

constinit tick_device tick_cpu_device = {};

// One tick's work: jiffies and the wall time (on the CPU that owns them), then the running
// task's share.
__always_inline void tick_periodic()
{
    if (tick_do_timer_cpu == 0) {
        raw_spin_lock(&jiffies_lock);
        write_seqcount_begin(&jiffies_seq);
        tick_next_period += TICK_NSEC;
        do_timer_inline(1);
        write_seqcount_end(&jiffies_seq);
        raw_spin_unlock(&jiffies_lock);
        update_wall_time();
    }
    pt_regs *regs = get_irq_regs();
    update_process_times(regs && user_mode(regs));
}

// The work of a period that passed before the next could be programmed (rare).
noinline void tick_periodic_late() { tick_periodic(); }

ktime_t tick_next_period_read()
{
    ktime_t next;
    unsigned seq;
    do {
        seq = read_seqcount_begin(&jiffies_seq);
        next = tick_next_period;
    } while (read_seqcount_retry(&jiffies_seq, seq));
    return next;
}

void tick_setup_device(tick_device *td, clock_event_device *newdev)
{
    if (!td->evtdev) {
        // The first tick device: CPU 0 takes over jiffies, starting now.
        if (tick_do_timer_cpu == TICK_DO_TIMER_BOOT) {
            tick_do_timer_cpu = 0;
            tick_next_period = ktime_get();
        }
        td->mode = TICKDEV_MODE_PERIODIC;
    } else {
        td->evtdev->event_handler = clockevents_handle_noop;
    }
    td->evtdev = newdev;
    BUG_ON(td->mode != TICKDEV_MODE_PERIODIC);
    tick_setup_periodic(newdev, false);
}

} // namespace

tick_device *tick_get_device() { return &tick_cpu_device; }

void tick_handle_periodic(clock_event_device *dev)
{
    dev->next_event_forced = 0;
    ktime_t next = dev->next_event;
    tick_periodic();
    if (!clockevent_state_oneshot(dev))
        return;
    // The next period, programmed in line (the device is in one-shot state).
    next += TICK_NSEC;
    if (!clockevents_program_oneshot_inline(dev, next, false))
        return;
    for (;;) {
        // That period has passed too: its work is done now, when the clocksource can tell.
        if (timekeeping_valid_for_hres())
            tick_periodic_late();
        next += TICK_NSEC;
        if (!clockevents_program_event(dev, next, false))
            return;
    }
}

void tick_setup_periodic(clock_event_device *dev, bool)
{
    dev->event_handler = tick_handle_periodic;
    if (dev->features & CLOCK_EVT_FEAT_DUMMY)
        return;
    if (dev->features & CLOCK_EVT_FEAT_PERIODIC) {
        clockevents_switch_state(dev, CLOCK_EVT_STATE_PERIODIC);
        return;
    }
    ktime_t next = tick_next_period_read();
    clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
    while (clockevents_program_event(dev, next, false))
        next += TICK_NSEC;
}

bool tick_check_replacement(clock_event_device *curdev, clock_event_device *newdev)
{
    if (!cpumask_test_cpu(0, newdev->cpumask))
        return false;
    if (!cpumask_equal(newdev->cpumask, cpumask_of(0))) {
        if (newdev->irq >= 0)
            return false;
        if (curdev && cpumask_equal(curdev->cpumask, cpumask_of(0)))
            return false;
    }
    if (!curdev)
        return true;
    if ((curdev->features & CLOCK_EVT_FEAT_ONESHOT) && !(newdev->features & CLOCK_EVT_FEAT_ONESHOT))
        return false;
    if (newdev->rating > curdev->rating)
        return true;
    return !cpumask_equal(curdev->cpumask, newdev->cpumask);
}

void tick_check_new_device(clock_event_device *newdev)
{
    tick_device *td = &tick_cpu_device;
    clock_event_device *curdev = td->evtdev;
    if (!tick_check_replacement(curdev, newdev))
        return;
    clockevents_exchange_device(curdev, newdev);
    tick_setup_device(td, newdev);
}

void tick_install_replacement(clock_event_device *newdev)
{
    tick_device *td = &tick_cpu_device;
    clockevents_exchange_device(td->evtdev, newdev);
    tick_setup_device(td, newdev);
}

bool tick_is_oneshot_available()
{
    clock_event_device *dev = tick_cpu_device.evtdev;
    if (!dev || !(dev->features & CLOCK_EVT_FEAT_ONESHOT))
        return false;
    return !(dev->features & CLOCK_EVT_FEAT_C3STOP);
}

int tick_broadcast_oneshot_control()
{
    clock_event_device *dev = tick_cpu_device.evtdev;
    return dev && (dev->features & CLOCK_EVT_FEAT_C3STOP) ? -EBUSY : 0;
}

void tick_suspend_local()
{
    if (tick_cpu_device.evtdev)
        clockevents_shutdown(tick_cpu_device.evtdev);
}

void tick_resume_local()
{
    tick_device *td = &tick_cpu_device;
    if (td->evtdev) {
        clockevents_tick_resume(td->evtdev);
        BUG_ON(td->mode != TICKDEV_MODE_PERIODIC);
        tick_setup_periodic(td->evtdev, false);
    }
    hrtimers_resume_local();
}

void tick_suspend() { tick_suspend_local(); }
void tick_resume() { tick_resume_local(); }

// No broadcast device and no tickless idle in this build: the tick's own state is complete
// from its constant initial values, so set-up has only to check them.
void tick_init()
{
    WARN_ON(tick_do_timer_cpu != TICK_DO_TIMER_BOOT && !tick_cpu_device.evtdev);
}

} // namespace vorel
