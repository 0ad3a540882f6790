// Alarm timers: hrtimers on the real-time or the boot-time clock that are also kept in one
// time-ordered queue per clock, so that at suspend the earliest can be programmed into a
// real-time clock as the wake-up alarm.  They back the alarm clocks (ids 8 and 9) of the POSIX
// clock calls.  The alarm clocks exist only once a real-time clock that can raise alarms and
// wake the system has been chosen (rtcdev); until then they answer -EINVAL to reads and
// -EOPNOTSUPP to timers and sleeps.  Each base's lock guards its queue and the enqueued bit;
// the expiry runs in interrupt context and calls the alarm's function without the lock.
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/hrtimer.h>
#include <vorel/init.h>
#include <vorel/platform_device.h>
#include <vorel/posix-timers.h>
#include <vorel/module.h>
#include <vorel/restart_block.h>
#include <vorel/rtc.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/spinlock.h>
#include <vorel/time_namespace.h>
#include <vorel/timekeeping.h>

namespace vorel {

namespace {

// One clock's queue with the lock over it. get_ktime gives the time the alarms are compared with,
// get_timespec the time shown to a reader of the clock, and base_clockid the clock on which the
// hrtimers run. An alarm finds its base through its type, the index into alarm_bases.
struct alarm_base {
    spinlock_t lock;
    timerqueue_head timerqueue;
    ktime_t (*get_ktime)();
    void (*get_timespec)(timespec64 *tp);
    int base_clockid;
};

// Adds the boot-time offset of the caller's time namespace. The base's get_ktime leaves that
// offset out, so expiries stay in host time and only the value handed to a reader is shifted.
void get_boottime_timespec(timespec64 *tp)
{
    ktime_get_boottime_ts64(tp);
    timens_add_boottime(tp);
}

constinit alarm_base alarm_bases[ALARM_NUMTYPE] = {
    {{}, {RB_ROOT_CACHED}, ktime_get_real, ktime_get_real_ts64, CLOCK_REALTIME},
    {{}, {RB_ROOT_CACHED}, ktime_get_boottime, get_boottime_timespec, CLOCK_BOOTTIME},
};

// The real-time clock that wakes the system for the earliest alarm; none until one with the
// alarm feature registers through the RTC class.
constinit rtc_device *rtcdev = nullptr;
DEFINE_SPINLOCK(rtcdev_lock);

// The wake-up alarm programmed at suspend.
constinit rtc_timer rtctimer = {};

// The lock covers only the read of the pointer. The result stays usable after the unlock because a
// chosen clock is never replaced and alarmtimer_rtc_add_device holds a reference on its device and
// its module.
rtc_device *alarmtimer_get_rtcdev()
{
    unsigned long flags;
    spin_lock_irqsave(&rtcdev_lock, flags);
    rtc_device *ret = rtcdev;
    spin_unlock_irqrestore(&rtcdev_lock, flags);
    return ret;
}

// Runs under the base's lock. An alarm that is already queued is taken out first, so that it is
// linked only once and sorted again under its new expiry.
void alarmtimer_enqueue(alarm_base *base, alarm *a)
{
    if (a->state & ALARMTIMER_STATE_ENQUEUED)
        timerqueue_del(&base->timerqueue, &a->node);
    timerqueue_add(&base->timerqueue, &a->node);
    a->state |= ALARMTIMER_STATE_ENQUEUED;
}

// Runs under the base's lock. The enqueued bit makes a second call harmless: an alarm that has
// fired can still be cancelled without being removed from the queue twice.
void alarmtimer_dequeue(alarm_base *base, alarm *a)
{
    if (!(a->state & ALARMTIMER_STATE_ENQUEUED))
        return;
    timerqueue_del(&base->timerqueue, &a->node);
    a->state &= ~ALARMTIMER_STATE_ENQUEUED;
}

// The hrtimer callback for every alarm. The alarm leaves the queue before its function runs, so
// the function may start it again and the new entry is not undone here. HRTIMER_NORESTART fits
// this: a periodic alarm is re-armed by a fresh alarm_start, not by the return value.
hrtimer_restart alarmtimer_fired(hrtimer *timer)
{
    alarm *a = container_of(timer, alarm, timer);
    alarm_base *base = &alarm_bases[a->type];
    unsigned long flags;
    spin_lock_irqsave(&base->lock, flags);
    alarmtimer_dequeue(base, a);
    spin_unlock_irqrestore(&base->lock, flags);
    if (a->function)
        a->function(a, base->get_ktime());
    return HRTIMER_NORESTART;
}

} // namespace

// Must come before any other call on the alarm: it sets the type that selects the base and clears
// the enqueued bit, without which alarmtimer_enqueue could try to remove an entry that was never
// linked. Nothing is armed yet.
void alarm_init(alarm *a, int type, void (*function)(alarm *, ktime_t))
{
    hrtimer_setup(&a->timer, alarmtimer_fired, alarm_bases[type].base_clockid, HRTIMER_MODE_ABS);
    timerqueue_init(&a->node);
    a->function = function;
    a->type = type;
    a->state = 0;
}

void alarm_start(alarm *a, ktime_t start)
{
    alarm_base *base = &alarm_bases[a->type];
    unsigned long flags;
    // The queue entry and the hrtimer change together under the lock. alarmtimer_fired takes the
    // same lock, so even an expiry already in the past cannot dequeue the alarm before both are
    // set.
    spin_lock_irqsave(&base->lock, flags);
    a->node.expires = start;
    alarmtimer_enqueue(base, a);
    hrtimer_start(&a->timer, a->node.expires, HRTIMER_MODE_ABS);
    spin_unlock_irqrestore(&base->lock, flags);
}

// The start is a wait from now, turned into an absolute expiry on the alarm's own clock.
// ktime_add_safe saturates, so a huge wait becomes a very late expiry instead of wrapping into the
// past.
void alarm_start_relative(alarm *a, ktime_t start)
{
    alarm_base *base = &alarm_bases[a->type];
    alarm_start(a, ktime_add_safe(start, base->get_ktime()));
}

// Arms the alarm again for the expiry still held in its node, which outlives both firing and
// cancelling.
void alarm_restart(alarm *a)
{
    alarm_base *base = &alarm_bases[a->type];
    unsigned long flags;
    spin_lock_irqsave(&base->lock, flags);
    hrtimer_set_expires_range_ns(&a->timer, a->node.expires, 0);
    hrtimer_start(&a->timer, a->node.expires, HRTIMER_MODE_ABS);
    alarmtimer_enqueue(base, a);
    spin_unlock_irqrestore(&base->lock, flags);
}

// Returns 1 when a pending hrtimer was stopped, 0 when none was active, and -1 while the callback
// is running. In the last case the queue is left alone, since alarmtimer_fired does its own
// dequeue.
int alarm_try_to_cancel(alarm *a)
{
    alarm_base *base = &alarm_bases[a->type];
    unsigned long flags;
    spin_lock_irqsave(&base->lock, flags);
    int ret = hrtimer_try_to_cancel(&a->timer);
    if (ret >= 0)
        alarmtimer_dequeue(base, a);
    spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

// Tries until the callback is no longer running. Each try drops the base's lock, which a running
// alarmtimer_fired may be waiting for. It must not be called from the alarm's own function, where
// the callback would never finish.
int alarm_cancel(alarm *a)
{
    for (;;) {
        int ret = alarm_try_to_cancel(a);
        if (ret >= 0)
            return ret;
    }
}

// Moves the expiry past now in whole intervals and returns how many were added, 0 if it is still
// ahead. With expiry 100, interval 100 and now 350, delta is 250: two intervals give 300, the last
// step gives 400, and the result is 3. The interval must be above zero, as delta is divided by it.
// The hrtimer and the queue are not touched, so the caller has to start the alarm again.
u64 alarm_forward(alarm *a, ktime_t now, ktime_t interval)
{
    ktime_t delta = ktime_sub(now, a->node.expires);
    if (delta < 0)
        return 0;
    u64 overrun = 1;
    if (delta >= interval) {
        s64 incr = interval;
        overrun = u64(delta / incr);
        a->node.expires = ktime_add_ns(a->node.expires, u64(incr) * overrun);
        if (a->node.expires > now)
            return overrun;
        // An expiry exactly on now counts as one more.
        overrun++;
    }
    a->node.expires = ktime_add_safe(a->node.expires, interval);
    return overrun;
}

u64 alarm_forward_now(alarm *a, ktime_t interval)
{
    return alarm_forward(a, alarm_bases[a->type].get_ktime(), interval);
}

ktime_t alarm_expires_remaining(const alarm *a)
{
    return ktime_sub(a->node.expires, alarm_bases[a->type].get_ktime());
}

namespace {

// Any id other than CLOCK_REALTIME_ALARM maps to the boot-time base, with a single warning if it
// is not the boot-time alarm clock either. The result is therefore always a valid index into
// alarm_bases.
int clock2alarm(int clockid)
{
    if (clockid == CLOCK_REALTIME_ALARM)
        return ALARM_REALTIME;
    WARN_ONCE(clockid != CLOCK_BOOTTIME_ALARM, "Invalid alarm clock id %d\n", clockid);
    return ALARM_BOOTTIME;
}

// ---- the alarm clock kind ----

int alarm_clock_getres(int, timespec64 *tp)
{
    if (!alarmtimer_get_rtcdev())
        return -EINVAL;
    *tp = {0, long(HRTIMER_RESOLUTION_NS)};
    return 0;
}

int alarm_clock_get_timespec(int which_clock, timespec64 *tp)
{
    if (!alarmtimer_get_rtcdev())
        return -EINVAL;
    alarm_bases[clock2alarm(which_clock)].get_timespec(tp);
    return 0;
}

// The error travels in the ktime_t itself, as a small negative time.
ktime_t alarm_clock_get_ktime(int which_clock)
{
    if (!alarmtimer_get_rtcdev())
        return -EINVAL;
    return alarm_bases[clock2alarm(which_clock)].get_ktime();
}

// The expiry of a POSIX timer: it only queues the signal, under the timer's own lock. A periodic
// timer is not re-armed here but in alarm_timer_rearm.
void alarm_handle_timer(alarm *a, ktime_t)
{
    posix_timer *ptr = container_of(a, posix_timer, it.alarm.alarmtimer);
    unsigned long flags;
    spin_lock_irqsave(&ptr->it_lock, flags);
    posix_timer_queue_signal(ptr);
    spin_unlock_irqrestore(&ptr->it_lock, flags);
}

// Skips the periods already missed and adds them to the overrun count, then starts the alarm at
// the first expiry still ahead, which keeps the original phase.
void alarm_timer_rearm(posix_timer *timr)
{
    alarm *a = &timr->it.alarm.alarmtimer;
    timr->it_overrun += s64(alarm_forward_now(a, timr->it_interval));
    alarm_start(a, a->node.expires);
}

s64 alarm_timer_forward(posix_timer *timr, ktime_t now)
{
    return s64(alarm_forward(&timr->it.alarm.alarmtimer, now, timr->it_interval));
}

ktime_t alarm_timer_remaining(posix_timer *timr, ktime_t now)
{
    return ktime_sub(timr->it.alarm.alarmtimer.node.expires, now);
}

int alarm_timer_try_to_cancel(posix_timer *timr) { return alarm_try_to_cancel(&timr->it.alarm.alarmtimer); }

void alarm_timer_wait_running(posix_timer *) {}

// A timer that sends no signal is neither queued nor started. Its expiry is only recorded, which
// is enough for alarm_timer_remaining and alarm_timer_forward to compute from.
void alarm_timer_arm(posix_timer *timr, ktime_t expires, bool absolute, bool sigev_none)
{
    alarm *a = &timr->it.alarm.alarmtimer;
    alarm_base *base = &alarm_bases[a->type];
    if (!absolute)
        expires = ktime_add_safe(expires, base->get_ktime());
    if (sigev_none)
        a->node.expires = expires;
    else
        alarm_start(a, expires);
}

int alarm_timer_create(posix_timer *new_timer)
{
    if (!alarmtimer_get_rtcdev())
        return -EOPNOTSUPP;
    if (!capable(CAP_WAKE_ALARM))
        return -EPERM;
    alarm_init(&new_timer->it.alarm.alarmtimer, clock2alarm(new_timer->it_clock), alarm_handle_timer);
    return 0;
}

// ---- sleeping on an alarm clock ----

void alarmtimer_nsleep_wakeup(alarm *a, ktime_t)
{
    auto *task = static_cast<task_struct *>(a->data);
    a->data = nullptr;
    if (task)
        wake_up_process(task);
}

// Sleeps until absexp or a signal. a->data holds the task to wake and turns null once the alarm
// has fired, which tells an expiry from any other wake-up; after a stray one the loop arms the
// same expiry again.
int alarmtimer_do_nsleep(alarm *a, ktime_t absexp, int type)
{
    a->data = current;
    do {
        // The state is set before the alarm is started. If the alarm fires between here and
        // schedule(), the wake-up puts the task back to running and is not lost.
        set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
        alarm_start(a, absexp);
        if (likely(a->data))
            schedule();
        // The alarm lives on the caller's stack, so it must be out of the queue and its callback
        // finished before this function returns.
        alarm_cancel(a);
    } while (a->data && !signal_pending(current));
    __set_current_state(TASK_RUNNING);
    if (!a->data)
        return 0;
    restart_block *restart = &current->restart_block;
    // The remaining time is worked out only if the caller asked for it. If the expiry has passed
    // in the meantime, the sleep counts as complete despite the signal.
    if (restart->nanosleep.type != TT_NONE) {
        ktime_t rem = ktime_sub(absexp, alarm_bases[type].get_ktime());
        if (rem <= 0)
            return 0;
        timespec64 rmt = ktime_to_timespec64(rem);
        return nanosleep_copyout(restart, &rmt);
    }
    return -ERESTART_RESTARTBLOCK;
}

// The clockid field holds the alarm type here, not a clock id, as alarm_timer_nsleep stored it.
// The expiry is absolute: a 10 s sleep interrupted after 4 s still ends at its first end time, and
// the time spent in the signal handler is not added.
long alarm_timer_nsleep_restart(restart_block *restart)
{
    int type = restart->nanosleep.clockid;
    alarm a;
    alarm_init(&a, type, alarmtimer_nsleep_wakeup);
    return alarmtimer_do_nsleep(&a, restart->nanosleep.expires, type);
}

int alarm_timer_nsleep(int which_clock, int flags, const timespec64 *tsreq)
{
    if (!alarmtimer_get_rtcdev())
        return -EOPNOTSUPP;
    if (flags & ~TIMER_ABSTIME)
        return -EINVAL;
    if (!capable(CAP_WAKE_ALARM))
        return -EPERM;
    int type = clock2alarm(which_clock);
    alarm a;
    alarm_init(&a, type, alarmtimer_nsleep_wakeup);
    ktime_t exp = timespec64_to_ktime(*tsreq);
    // A relative wait is added to the host's clock and needs no namespace shift. An absolute time
    // was given in the caller's time namespace and is converted to host time.
    if (flags != TIMER_ABSTIME)
        exp = ktime_add_safe(alarm_bases[type].get_ktime(), exp);
    else
        exp = timens_ktime_to_host(which_clock, exp);
    int ret = alarmtimer_do_nsleep(&a, exp, type);
    if (ret != -ERESTART_RESTARTBLOCK)
        return ret;
    // An absolute sleep is not restarted; a relative one restarts to the same expiry.
    if (flags == TIMER_ABSTIME)
        return -ERESTARTNOHAND;
    restart_block *restart = &current->restart_block;
    restart->nanosleep.clockid = type;
    restart->nanosleep.expires = exp;
    restart->fn = alarm_timer_nsleep_restart;
    return ret;
}

// ---- suspend and resume ----

int alarmtimer_suspend(platform_device *, int)
{
    // Without a real-time clock there is nothing to program: suspend goes on.
    rtc_device *rtc = alarmtimer_get_rtcdev();
    if (!rtc)
        return 0;
    ktime_t min = KTIME_MAX;
    for (alarm_base &base : alarm_bases) {
        unsigned long flags;
        spin_lock_irqsave(&base.lock, flags);
        timerqueue_entry *next = timerqueue_getnext(&base.timerqueue);
        spin_unlock_irqrestore(&base.lock, flags);
        if (!next)
            continue;
        // Waits are compared rather than expiries, because the two clocks count from different
        // starting points. With alarms 300 s and 90 s away, min ends as 90 s.
        ktime_t delta = ktime_sub(next->expires, base.get_ktime());
        if (delta < min)
            min = delta;
    }
    if (min == KTIME_MAX)
        return 0;
    // Too close to program a wake-up alarm.
    if (min < 2 * s64(NSEC_PER_SEC))
        return -EBUSY;
    // The wake-up alarm: the clock's own time plus the wait.
    rtc_timer_cancel(rtc, &rtctimer);
    rtc_time tm;
    int ret = rtc_read_time(rtc, &tm);
    if (ret)
        return ret;
    ktime_t now = rtc_tm_to_ktime(tm);
    return rtc_timer_start(rtc, &rtctimer, ktime_add(now, min), 0);
}

// Once the system runs again the hrtimers deliver the alarms themselves, so the wake-up alarm is
// withdrawn.
int alarmtimer_resume(platform_device *)
{
    rtc_device *rtc = alarmtimer_get_rtcdev();
    if (rtc)
        rtc_timer_cancel(rtc, &rtctimer);
    return 0;
}

constinit platform_driver alarmtimer_driver = {
    .probe = nullptr,
    .remove = nullptr,
    .shutdown = nullptr,
    .suspend = alarmtimer_suspend,
    .resume = alarmtimer_resume,
    .driver = {.name = "alarmtimer"},
    .id_table = nullptr,
    .prevent_deferred_probe = false,
};

// Every clock of the RTC class is offered; the first that can raise alarms and wake the
// system is chosen for good.
int alarmtimer_rtc_add_device(device *dev)
{
    rtc_device *rtc = to_rtc_device(dev);
    if (alarmtimer_get_rtcdev())
        return -EBUSY;
    if (!(rtc->features & (1ul << RTC_FEATURE_ALARM)) || !device_may_wakeup(rtc->dev.parent))
        return -1;
    // Registered before rtcdev_lock is taken, since registration may sleep and a spinlock is held
    // below. The driver of the same name binds to this device, and that is how suspend and resume
    // get called.
    platform_device *pdev = platform_device_register_data(dev, "alarmtimer", PLATFORM_DEVID_AUTO, nullptr, 0);
    if (IS_ERR_OR_NULL(pdev))
        return -1;
    device_init_wakeup(&pdev->dev, true);
    int ret = -1;
    unsigned long flags;
    spin_lock_irqsave(&rtcdev_lock, flags);
    // Checked again under the lock, as another clock may have been chosen since the first look.
    // The module and device references are kept for good. Clearing pdev marks it as in use;
    // otherwise it is unregistered below.
    if (!rtcdev && try_module_get(rtc->owner)) {
        rtcdev = rtc;
        get_device(dev);
        pdev = nullptr;
        ret = 0;
    }
    spin_unlock_irqrestore(&rtcdev_lock, flags);
    if (pdev)
        platform_device_unregister(pdev);
    return ret;
}

constinit class_interface alarmtimer_rtc_interface = {
    .node = {},
    .class_ = &rtc_class,
    .add_dev = alarmtimer_rtc_add_device,
    .remove_dev = nullptr,
};

} // namespace

int alarmtimer_init()
{
    // Set up before the interface and the driver are registered, because suspend and resume use
    // rtctimer as soon as a clock is chosen. It has no callback: waking the system is its whole
    // effect.
    rtc_timer_init(&rtctimer, nullptr, nullptr);
    int err = class_interface_register(&alarmtimer_rtc_interface);
    if (err)
        return err;
    err = platform_driver_register(&alarmtimer_driver);
    if (err)
        class_interface_unregister(&alarmtimer_rtc_interface);
    return err;
}
device_initcall(alarmtimer_init);

// The common set, get and delete routines work through the alarm hooks in this table.
const posix_clock_kind alarm_clock = {
    .clock_getres = alarm_clock_getres,
    .clock_get_timespec = alarm_clock_get_timespec,
    .clock_get_ktime = alarm_clock_get_ktime,
    .timer_create = alarm_timer_create,
    .nsleep = alarm_timer_nsleep,
    .timer_set = common_timer_set,
    .timer_del = common_timer_del,
    .timer_get = common_timer_get,
    .timer_rearm = alarm_timer_rearm,
    .timer_forward = alarm_timer_forward,
    .timer_remaining = alarm_timer_remaining,
    .timer_try_to_cancel = alarm_timer_try_to_cancel,
    .timer_arm = alarm_timer_arm,
    .timer_wait_running = alarm_timer_wait_running,
};

} // namespace vorel
