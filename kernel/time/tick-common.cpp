// The periodic tick: the choice of the tick device among the registered clock-event devices,
// and its handler, which every 1 ms advances jiffies and charges the running task.  The tick
// device stays in periodic mode; a device that is only one-shot capable (the decrementer) is
// re-armed for the next period from its own handler.
#include <asm/hardirq.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <vorel/bug.h>
#include <vorel/clockchips.h>
#include <vorel/cpumask.h>
#include <vorel/kernel_stat.h>
#include <vorel/timekeeping.h>
#include <vorel/timer.h>

namespace vorel {

constexpr int TICK_DO_TIMER_BOOT = -2;

constinit int tick_do_timer_cpu = TICK_DO_TIMER_BOOT;
constinit ktime_t tick_next_period = 0;

namespace {

constinit tick_device tick_cpu_device = {};

// One tick's work: jiffies (on the CPU that owns them), then the running task's share.
void tick_periodic()
{
    if (tick_do_timer_cpu == 0) {
        tick_next_period += TICK_NSEC;
        do_timer(1);
        update_wall_time();
    }
    pt_regs *regs = get_irq_regs();
    update_process_times(regs && user_mode(regs));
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
    // A late tick: try the following periods until one lies ahead.
    for (;;) {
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
    ktime_t next = tick_next_period;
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
    if (!td->evtdev) {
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

} // namespace vorel
