// The class core's calls into a clock's driver: every call under the operations mutex, -ENODEV
// once the driver is gone, times checked against the clock's range and moved by its offset;
// and the clock's timer queue, whose earliest timer is programmed into the hardware alarm:
// the alarm itself, the once-a-second update timer that emulates the update interrupt, and
// timers of other subsystems, run by a work item when they expire.  The periodic interrupt is
// an hrtimer.
#include <vorel/errno.h>
#include <vorel/timekeeping.h>
#include <vorel/printk.h>
#include <vorel/rtc.h>
#include <vorel/signal.h>
#include <uapi/vorel/signal.h>
#include <vorel/fcntl.h>

#include <uapi/vorel/rtc.h>

namespace vorel {

// The range that times written to the clock must lie in.
static bool rtc_in_range(const rtc_device *rtc, time64_t t)
{
    // Equal limits stand for a clock without a range, so every time passes.
    if (rtc->range_min == time64_t(rtc->range_max))
        return true;
    time64_t lo = rtc->set_start_time ? rtc->start_secs : rtc->range_min;
    // The window keeps the width of the hardware range but begins at start_secs. The unsigned
    // subtraction also works for a negative minimum: -100 to 200 gives a width of 300.
    time64_t hi = rtc->set_start_time ? rtc->start_secs + time64_t(rtc->range_max - u64(rtc->range_min))
                                      : time64_t(rtc->range_max);
    return t >= lo && t <= hi;
}

// A time read from the hardware, moved by the offset unless it lies where both ranges overlap.
static void rtc_add_offset(const rtc_device *rtc, rtc_time *tm)
{
    if (!rtc->offset_secs)
        return;
    time64_t secs = rtc_tm_to_time64(tm);
    // The window begins inside the hardware range, so readings from start_secs up mean themselves
    // and lower ones belong past the end. With a range of 0 to 999, a start of 400 and an offset
    // of 1000, 700 stays 700 but 200 becomes 1200.
    if (rtc->start_secs > rtc->range_min && secs >= rtc->start_secs)
        return;
    // The window begins below the hardware range, so its lower part is what has to be moved. With
    // a range of 1000 to 1999, a start of 400 and an offset of -1000, 1300 stays, while 1500 lies
    // past the window's end of 1399 and becomes 500.
    if (rtc->start_secs < rtc->range_min && secs <= rtc->start_secs + time64_t(rtc->range_max - u64(rtc->range_min)))
        return;
    rtc_time64_to_tm(secs + rtc->offset_secs, tm);
}

// The inverse of rtc_add_offset, for values on their way to the driver. What the hardware can hold
// is left alone: with a range of 0 to 999 and an offset of 1000, 700 stays 700 and 1200 is stored
// as 200.
static void rtc_subtract_offset(const rtc_device *rtc, rtc_time *tm)
{
    if (!rtc->offset_secs)
        return;
    time64_t secs = rtc_tm_to_time64(tm);
    if (secs >= rtc->range_min && u64(secs) <= rtc->range_max)
        return;
    rtc_time64_to_tm(secs - rtc->offset_secs, tm);
}

static int rtc_valid_range(const rtc_device *rtc, const rtc_time *tm)
{
    return rtc_in_range(rtc, rtc_tm_to_time64(tm)) ? 0 : -ERANGE;
}

// The caller holds ops_lock; the timer queue code uses this form because it already owns the
// mutex. The offset is added before the validity check, so the check judges the time the caller
// will see, not the raw reading.
static int __rtc_read_time(rtc_device *rtc, rtc_time *tm)
{
    if (!rtc->ops)
        return -ENODEV;
    if (!rtc->ops->read_time)
        return -EINVAL;
    *tm = {};
    int err = rtc->ops->read_time(rtc->dev.parent, tm);
    if (err < 0) {
        dev_dbg(&rtc->dev, "read_time: fail to read: %d\n", err);
        return err;
    }
    rtc_add_offset(rtc, tm);
    err = rtc_valid_tm(tm);
    if (err < 0)
        dev_dbg(&rtc->dev, "read_time: rtc_time isn't valid\n");
    return err;
}

// Takes ops_lock itself, so code that already holds the mutex has to call __rtc_read_time instead.
int rtc_read_time(rtc_device *rtc, rtc_time *tm)
{
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    err = __rtc_read_time(rtc, tm);
    mutex_unlock(&rtc->ops_lock);
    return err;
}

static int rtc_timer_enqueue(rtc_device *rtc, rtc_timer *timer);
static void rtc_timer_remove(rtc_device *rtc, rtc_timer *timer);

int rtc_set_time(rtc_device *rtc, rtc_time *tm)
{
    int err = rtc_valid_tm(tm);
    if (err)
        return err;
    // The range check has to come before the subtraction, because the window is stated in real
    // time and not in the values the hardware stores.
    err = rtc_valid_range(rtc, tm);
    if (err)
        return err;
    // This changes the caller's structure: after the call tm may hold the hardware's value instead
    // of the time passed in.
    rtc_subtract_offset(rtc, tm);
    // The update timer follows the clock: off while it is set, on again afterwards.
    bool uie = rtc->uie_rtctimer.enabled;
    // rtc_update_irq_enable takes ops_lock itself, so both calls to it stay outside the locked
    // section.
    if (uie)
        rtc_update_irq_enable(rtc, 0);
    err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    if (!rtc->ops)
        err = -ENODEV;
    else if (!rtc->ops->set_time)
        err = -EINVAL;
    else
        err = rtc->ops->set_time(rtc->dev.parent, tm);
    mutex_unlock(&rtc->ops_lock);
    // A timer may have expired on the new time.
    schedule_work(&rtc->irqwork);
    // Enabling reads the clock again, so the first update is due one second after the new time and
    // not after the old one.
    if (uie)
        rtc_update_irq_enable(rtc, 1);
    return err;
}

// The hardware's alarm with every field preset to "not given".
static int rtc_read_alarm_internal(rtc_device *rtc, rtc_wkalrm *alarm)
{
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    if (!rtc->ops) {
        err = -ENODEV;
    } else if (!(rtc->features & (1ul << RTC_FEATURE_ALARM)) || !rtc->ops->read_alarm) {
        err = -EINVAL;
    } else {
        alarm->enabled = 0;
        alarm->pending = 0;
        // A field the driver leaves untouched makes rtc_valid_tm fail, which is how
        // __rtc_read_alarm notices an alarm that is only partly given.
        alarm->time = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
        err = rtc->ops->read_alarm(rtc->dev.parent, alarm);
    }
    mutex_unlock(&rtc->ops_lock);
    return err;
}

// Reads the alarm from the hardware and completes it to a full date, where rtc_read_alarm answers
// from the queue. Each step takes and drops ops_lock, so the caller must not hold it.
int __rtc_read_alarm(rtc_device *rtc, rtc_wkalrm *alarm)
{
    rtc_time before, now;
    int err = rtc_read_time(rtc, &before);
    if (err < 0)
        return err;
    bool first_time = true;
    // The alarm is read between two readings of the time and the round repeats until both agree.
    // Otherwise the gaps could be filled from the wrong minute or day, if the clock ticked over
    // between the reads.
    do {
        if (!first_time)
            before = now;
        first_time = false;
        err = rtc_read_alarm_internal(rtc, alarm);
        if (err)
            return err;
        // A complete alarm needs nothing from the current time, so only the offset remains to be
        // added.
        if (rtc_valid_tm(&alarm->time) == 0) {
            rtc_add_offset(rtc, &alarm->time);
            return 0;
        }
        err = rtc_read_time(rtc, &now);
        if (err < 0)
            return err;
    } while (before.tm_min != now.tm_min || before.tm_hour != now.tm_hour || before.tm_mon != now.tm_mon ||
             before.tm_year != now.tm_year);

    // Holds the smallest calendar field that had to be filled in, which sets the step for moving a
    // past alarm forward. A clock that keeps only hours, minutes and seconds lacks day, month and
    // year, and the result is day.
    enum { none, day, month, year } missing = none;
    if (alarm->time.tm_sec == -1)
        alarm->time.tm_sec = now.tm_sec;
    if (alarm->time.tm_min == -1)
        alarm->time.tm_min = now.tm_min;
    if (alarm->time.tm_hour == -1)
        alarm->time.tm_hour = now.tm_hour;
    if (alarm->time.tm_mday < 1 || alarm->time.tm_mday > 31) {
        alarm->time.tm_mday = now.tm_mday;
        missing = day;
    }
    if (unsigned(alarm->time.tm_mon) >= 12) {
        alarm->time.tm_mon = now.tm_mon;
        if (missing == none)
            missing = month;
    }
    if (alarm->time.tm_year == -1) {
        alarm->time.tm_year = now.tm_year;
        if (missing == none)
            missing = year;
    }
    err = rtc_valid_tm(&alarm->time);
    if (err)
        goto done;
    {
        time64_t t_now = rtc_tm_to_time64(&now);
        time64_t t_alm = rtc_tm_to_time64(&alarm->time);
        // Filling in today's fields can give a time that has passed; one equal to now counts as
        // passed too. At 10:00 an alarm for 09:30 without a day comes out as 09:30 today, and the
        // day case moves it to tomorrow.
        if (t_now < t_alm)
            goto done;
        switch (missing) {
        case day:
            dev_dbg(&rtc->dev, "alarm rollover: %s\n", "day");
            rtc_time64_to_tm(t_alm + 86400, &alarm->time);
            break;
        case month:
            dev_dbg(&rtc->dev, "alarm rollover: %s\n", "month");
            // Months too short for the day are skipped. From 31 January the first step gives
            // February, whose 28 or 29 days are fewer than 31, and the second gives 31 March.
            // December wraps to January of the next year.
            do {
                if (alarm->time.tm_mon < 11) {
                    alarm->time.tm_mon++;
                } else {
                    alarm->time.tm_mon = 0;
                    alarm->time.tm_year++;
                }
            } while (rtc_month_days(unsigned(alarm->time.tm_mon), unsigned(alarm->time.tm_year + 1900)) <
                     alarm->time.tm_mday);
            break;
        case year:
            dev_dbg(&rtc->dev, "alarm rollover: %s\n", "year");
            // An ordinary date is valid after one step. 29 February has to wait for a leap year:
            // from 2024 the loop passes 2025, 2026 and 2027 and stops at 2028.
            do {
                alarm->time.tm_year++;
            } while (!((alarm->time.tm_year + 1900) % 4 == 0 &&
                       ((alarm->time.tm_year + 1900) % 100 != 0 || (alarm->time.tm_year + 1900) % 400 == 0)) &&
                     rtc_valid_tm(&alarm->time) != 0);
            break;
        // Reached when the date was given in full and only a part of the time of day was missing;
        // the alarm then stays in the past.
        default:
            dev_warn(&rtc->dev, "alarm rollover not handled\n");
        }
        err = rtc_valid_tm(&alarm->time);
    }
done:
    if (err && alarm->enabled)
        dev_warn(&rtc->dev, "invalid alarm value: %ptR\n", &alarm->time);
    else
        rtc_add_offset(rtc, &alarm->time);
    return err;
}

// Answers from aie_timer without asking the hardware, whose alarm may be programmed for another
// timer of the queue. The expiry is reported even when the alarm is off.
int rtc_read_alarm(rtc_device *rtc, rtc_wkalrm *alarm)
{
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    if (!rtc->ops) {
        err = -ENODEV;
    } else if (!(rtc->features & (1ul << RTC_FEATURE_ALARM))) {
        err = -EINVAL;
    } else {
        *alarm = {};
        alarm->enabled = u8(rtc->aie_timer.enabled);
        alarm->time = rtc_ktime_to_tm(rtc->aie_timer.node.expires);
    }
    mutex_unlock(&rtc->ops_lock);
    return err;
}

// Programs the hardware alarm: -ETIME when the time has already come.
static int __rtc_set_alarm(rtc_device *rtc, rtc_wkalrm *alarm)
{
    int err = rtc_valid_tm(&alarm->time);
    if (err)
        return err;
    // Kept in real time, because alarm->time is moved to the hardware's range below and could then
    // no longer be compared with the clock.
    time64_t scheduled = rtc_tm_to_time64(&alarm->time);
    rtc_time tm;
    err = __rtc_read_time(rtc, &tm);
    if (err < 0)
        return err;
    time64_t now = rtc_tm_to_time64(&tm);
    // Nothing is programmed for a time that is now or past. The queue code takes -ETIME as the
    // sign to run the work item instead of waiting for an interrupt.
    if (scheduled <= now)
        return -ETIME;
    rtc_subtract_offset(rtc, &alarm->time);
    if (!rtc->ops)
        err = -ENODEV;
    else if (!(rtc->features & (1ul << RTC_FEATURE_ALARM)) || !rtc->ops->set_alarm)
        err = -EINVAL;
    else
        err = rtc->ops->set_alarm(rtc->dev.parent, alarm);
    // An alarm a second ahead may have passed while it was written.
    if (!err && scheduled <= now + 1) {
        // With an alarm for 101 and a clock that read 100, a second reading of 101 means the match
        // may have been missed, so the caller gets -ETIME and handles the expiry itself.
        err = __rtc_read_time(rtc, &tm);
        if (!err && scheduled <= rtc_tm_to_time64(&tm))
            err = -ETIME;
    }
    return err;
}

int rtc_set_alarm(rtc_device *rtc, rtc_wkalrm *alarm)
{
    if (!rtc->ops)
        return -ENODEV;
    if (!(rtc->features & (1ul << RTC_FEATURE_ALARM)))
        return -EINVAL;
    int err = rtc_valid_tm(&alarm->time);
    if (err)
        return err;
    err = rtc_valid_range(rtc, &alarm->time);
    if (err)
        return err;
    err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    // The queue is ordered by expiry, so the timer has to leave it before its expiry changes.
    if (rtc->aie_timer.enabled)
        rtc_timer_remove(rtc, &rtc->aie_timer);
    rtc->aie_timer.node.expires = rtc_tm_to_ktime(alarm->time);
    rtc->aie_timer.period = 0;
    // A clock that keeps minutes only fires at the minute.
    if (rtc->features & (1ul << RTC_FEATURE_ALARM_RES_MINUTE))
        rtc->aie_timer.node.expires -= ktime_t(alarm->time.tm_sec) * 1000000000ll;
    // An alarm that is not enabled is still stored: rtc_read_alarm reports it, and
    // rtc_alarm_irq_enable can queue it later.
    if (alarm->enabled)
        err = rtc_timer_enqueue(rtc, &rtc->aie_timer);
    mutex_unlock(&rtc->ops_lock);
    return err;
}

int rtc_initialize_alarm(rtc_device *rtc, rtc_wkalrm *alarm)
{
    int err = rtc_valid_tm(&alarm->time);
    if (err)
        return err;
    rtc_time now;
    // Read before the mutex is taken, because rtc_read_time locks it itself.
    err = rtc_read_time(rtc, &now);
    if (err)
        return err;
    err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    // The expiry is stored even when it has passed, but only one later than now is queued: with
    // the clock at 500, an alarm for 500 stays off and one for 501 is adopted.
    rtc->aie_timer.node.expires = rtc_tm_to_ktime(alarm->time);
    rtc->aie_timer.period = 0;
    // Adopted as it is: the hardware already holds it.
    if (alarm->enabled && rtc_tm_to_ktime(now) < rtc->aie_timer.node.expires) {
        rtc->aie_timer.enabled = 1;
        timerqueue_add(&rtc->timerqueue, &rtc->aie_timer.node);
    }
    mutex_unlock(&rtc->ops_lock);
    return err;
}

int rtc_alarm_irq_enable(rtc_device *rtc, unsigned int enabled)
{
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    // Queues or removes the alarm at the expiry stored earlier. When the state already matches,
    // the queue is left alone but the driver is still called below. The flag is compared as a
    // number, so callers pass 0 or 1.
    if (rtc->aie_timer.enabled != int(enabled)) {
        if (enabled)
            err = rtc_timer_enqueue(rtc, &rtc->aie_timer);
        else
            rtc_timer_remove(rtc, &rtc->aie_timer);
    }
    // A queueing error is the answer; else the driver's.
    if (!err && !rtc->ops)
        err = -ENODEV;
    else if (!err && (!(rtc->features & (1ul << RTC_FEATURE_ALARM)) || !rtc->ops->alarm_irq_enable))
        err = -EINVAL;
    else if (!err)
        err = rtc->ops->alarm_irq_enable(rtc->dev.parent, enabled);
    mutex_unlock(&rtc->ops_lock);
    return err;
}

int rtc_update_irq_enable(rtc_device *rtc, unsigned int enabled)
{
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    // Enabling a running timer changes nothing, which is why rtc_set_time has to switch it off
    // before switching it on again.
    if (rtc->uie_rtctimer.enabled == int(enabled))
        goto out;
    // Updates are emulated with the hardware alarm, so a clock without one cannot offer them.
    if (!(rtc->features & (1ul << RTC_FEATURE_UPDATE_INTERRUPT)) ||
        !(rtc->features & (1ul << RTC_FEATURE_ALARM))) {
        err = -EINVAL;
        goto out;
    }
    if (enabled) {
        rtc_time tm;
        err = __rtc_read_time(rtc, &tm);
        if (err)
            goto out;
        // The first expiry is the clock's next second: a reading of 100 gives 101, then 102 and so
        // on by the period.
        rtc->uie_rtctimer.node.expires = rtc_tm_to_ktime(tm) + 1000000000ll;
        rtc->uie_rtctimer.period = 1000000000ll;
        err = rtc_timer_enqueue(rtc, &rtc->uie_rtctimer);
        if (!err && rtc->ops && rtc->ops->alarm_irq_enable)
            err = rtc->ops->alarm_irq_enable(rtc->dev.parent, 1);
    } else {
        rtc_timer_remove(rtc, &rtc->uie_rtctimer);
    }
out:
    mutex_unlock(&rtc->ops_lock);
    return err;
}

// Both have the form of an rtc_timer callback and report a single event; the mode bit tells the
// alarm from the update.
void rtc_aie_update_irq(rtc_device *rtc) { rtc_handle_legacy_irq(rtc, 1, RTC_AF); }
void rtc_uie_update_irq(rtc_device *rtc) { rtc_handle_legacy_irq(rtc, 1, RTC_UF); }

// The periodic interrupt: reports the periods that passed since the last firing.
hrtimer_restart rtc_pie_update_irq(hrtimer *timer)
{
    rtc_device *rtc = container_of(timer, rtc_device, pie_timer);
    ktime_t period = 1000000000ll / rtc->irq_freq;
    // Moves the expiry past the present and returns the number of periods covered. At 64 Hz a
    // period is 15.625 ms, so a firing 40 ms late counts 3 and the next is due 46.875 ms after the
    // old expiry.
    u64 count = hrtimer_forward(timer, hrtimer_cb_get_time(timer), period);
    rtc_handle_legacy_irq(rtc, int(count), RTC_PF);
    return HRTIMER_RESTART;
}

// Only schedules the work item, since the queue needs a mutex that may sleep, which an interrupt
// handler must not do. A null clock is ignored.
void rtc_update_irq(rtc_device *rtc, unsigned long, unsigned long)
{
    if (!rtc)
        return;
    schedule_work(&rtc->irqwork);
}

static void rtc_update_hrtimer(rtc_device *rtc, int enabled)
{
    // A firing that runs now would restart the timer: wait until the cancel takes.
    while (hrtimer_try_to_cancel(&rtc->pie_timer) < 0)
        cpu_relax();
    if (enabled) {
        // irq_freq is the divisor here and must not be zero; rtc_irq_set_freq accepts only
        // positive values.
        ktime_t period = 1000000000ll / rtc->irq_freq;
        hrtimer_start(&rtc->pie_timer, period, HRTIMER_MODE_REL);
    }
}

int rtc_irq_set_state(rtc_device *rtc, int enabled)
{
    // Repeating the current state leaves a running timer alone, so its phase is not disturbed.
    if (rtc->pie_enabled != (enabled != 0))
        rtc_update_hrtimer(rtc, enabled);
    rtc->pie_enabled = enabled != 0;
    return 0;
}

int rtc_irq_set_freq(rtc_device *rtc, int freq)
{
    if (freq <= 0 || freq > RTC_MAX_FREQ)
        return -EINVAL;
    // Stored before the restart, which computes its period from this field. While the interrupt is
    // off the value just waits for rtc_irq_set_state.
    rtc->irq_freq = freq;
    if (rtc->pie_enabled)
        rtc_update_hrtimer(rtc, 1);
    return 0;
}

// ---- the timer queue (under the operations mutex) ----

static void rtc_alarm_disable(rtc_device *rtc)
{
    if (!rtc->ops || !(rtc->features & (1ul << RTC_FEATURE_ALARM)) || !rtc->ops->alarm_irq_enable)
        return;
    rtc->ops->alarm_irq_enable(rtc->dev.parent, 0);
}

// The caller holds ops_lock, has set the expiry and passes a timer that is not queued. A timer
// already due still gives 0, because the work item will run it; on an error the timer is not in
// the queue.
static int rtc_timer_enqueue(rtc_device *rtc, rtc_timer *timer)
{
    timerqueue_entry *next = timerqueue_getnext(&rtc->timerqueue);
    rtc_time tm;
    int err = __rtc_read_time(rtc, &tm);
    if (err)
        return err;
    timer->enabled = 1;
    ktime_t now = rtc_tm_to_ktime(tm);
    // Timers already expired do not count as the earliest.
    while (next) {
        if (next->expires >= now)
            break;
        next = timerqueue_iterate_next(next);
    }
    timerqueue_add(&rtc->timerqueue, &timer->node);
    // The hardware holds one alarm, so it is rewritten only when the new timer comes first. At
    // 100, with timers at 90 and 120 queued, next is 120: a new timer at 110 is programmed, one at
    // 130 is not.
    if (!next || timer->node.expires < next->expires) {
        rtc_wkalrm alarm = {};
        alarm.time = rtc_ktime_to_tm(timer->node.expires);
        alarm.enabled = 1;
        err = __rtc_set_alarm(rtc, &alarm);
        if (err == -ETIME) {
            schedule_work(&rtc->irqwork);
        } else if (err) {
            // The hardware refused the alarm, so the insertion is undone; a timer left here would
            // count as enabled without anything to wake it.
            timerqueue_del(&rtc->timerqueue, &timer->node);
            timer->enabled = 0;
            return err;
        }
    }
    return 0;
}

static void rtc_timer_remove(rtc_device *rtc, rtc_timer *timer)
{
    // Fetched before the deletion, because the comparison below has to know whether this timer was
    // first. If it was not, the hardware alarm belongs to another timer and stays as it is.
    timerqueue_entry *next = timerqueue_getnext(&rtc->timerqueue);
    if (timer->enabled)
        timerqueue_del(&rtc->timerqueue, &timer->node);
    timer->enabled = 0;
    if (next != &timer->node)
        return;
    next = timerqueue_getnext(&rtc->timerqueue);
    if (!next) {
        rtc_alarm_disable(rtc);
        return;
    }
    // The removed timer was first, so the alarm is moved on to its successor.
    rtc_wkalrm alarm = {};
    alarm.time = rtc_ktime_to_tm(next->expires);
    alarm.enabled = 1;
    // The successor is already due, so the work item has to run it.
    if (__rtc_set_alarm(rtc, &alarm) == -ETIME)
        schedule_work(&rtc->irqwork);
}

// Runs each timer that is due, then programs the alarm for the first one left. The mutex is held
// throughout, callbacks included.
void rtc_timer_do_work(work_item *work)
{
    rtc_device *rtc = container_of(work, rtc_device, irqwork);
    mutex_lock(&rtc->ops_lock);
again:
    rtc_time tm;
    // The clock is read anew on each pass through again, so timers that fell due in the meantime
    // are run too.
    if (__rtc_read_time(rtc, &tm)) {
        mutex_unlock(&rtc->ops_lock);
        return;
    }
    {
        ktime_t now = rtc_tm_to_ktime(tm);
        timerqueue_entry *next;
        while ((next = timerqueue_getnext(&rtc->timerqueue))) {
            if (next->expires > now)
                break;
            rtc_timer *timer = container_of(next, rtc_timer, node);
            timerqueue_del(&rtc->timerqueue, &timer->node);
            // Out of the queue and marked off before the callback runs. The callback must not call
            // functions that take ops_lock, such as rtc_timer_start or rtc_timer_cancel, since it
            // would wait for itself.
            timer->enabled = 0;
            if (timer->func)
                timer->func(timer->rtc);
            // A periodic timer goes back in one period later.
            if (timer->period) {
                // Counted from the old expiry and not from now, so no period is lost. With a
                // period of 1 s, an expiry of 101 and a clock at 104, the callback runs for 101,
                // 102, 103 and 104, and the timer stays queued for 105.
                timer->node.expires += timer->period;
                timer->enabled = 1;
                timerqueue_add(&rtc->timerqueue, &timer->node);
            }
        }
        if (next) {
            // One attempt and up to three retries; after the fourth failure the timer is dropped,
            // so that it cannot keep later timers from being programmed.
            int retry = 3;
            for (;;) {
                rtc_wkalrm alarm = {};
                alarm.time = rtc_ktime_to_tm(next->expires);
                alarm.enabled = 1;
                int err = __rtc_set_alarm(rtc, &alarm);
                if (err == -ETIME)
                    goto again;
                if (!err)
                    break;
                if (retry-- > 0)
                    continue;
                rtc_timer *timer = container_of(next, rtc_timer, node);
                timerqueue_del(&rtc->timerqueue, &timer->node);
                timer->enabled = 0;
                dev_err(&rtc->dev, "__rtc_set_alarm: err=%d\n", err);
                goto again;
            }
        } else {
            rtc_alarm_disable(rtc);
        }
    }
    mutex_unlock(&rtc->ops_lock);
}

// Has to run before the timer is first started or cancelled, because both look at enabled to
// decide whether it is queued.
void rtc_timer_init(rtc_timer *timer, void (*f)(rtc_device *rtc), rtc_device *rtc)
{
    timerqueue_init(&timer->node);
    timer->enabled = 0;
    timer->func = f;
    timer->rtc = rtc;
    timer->period = 0;
}

// Starting a queued timer moves it to the new expiry. Times are nanoseconds of the clock's own
// time, and a period of 0 makes the timer fire once.
int rtc_timer_start(rtc_device *rtc, rtc_timer *timer, ktime_t expires, ktime_t period)
{
    mutex_lock(&rtc->ops_lock);
    if (timer->enabled)
        rtc_timer_remove(rtc, timer);
    timer->node.expires = expires;
    timer->period = period;
    int ret = rtc_timer_enqueue(rtc, timer);
    mutex_unlock(&rtc->ops_lock);
    return ret;
}

// Callbacks run under the same mutex, so once this returns the callback is neither running nor
// queued. A timer that is not queued is left alone.
void rtc_timer_cancel(rtc_device *rtc, rtc_timer *timer)
{
    mutex_lock(&rtc->ops_lock);
    if (timer->enabled)
        rtc_timer_remove(rtc, timer);
    mutex_unlock(&rtc->ops_lock);
}

int rtc_read_offset(rtc_device *rtc, long *offset)
{
    if (!rtc->ops)
        return -ENODEV;
    if (!rtc->ops->read_offset)
        return -EINVAL;
    mutex_lock(&rtc->ops_lock);
    // The driver may have gone while this call waited for the mutex, so ops is tested again.
    int err = rtc->ops ? rtc->ops->read_offset(rtc->dev.parent, offset) : -ENODEV;
    mutex_unlock(&rtc->ops_lock);
    return err;
}

// Passes the value to the driver unchecked. This setting is separate from offset_secs, which
// shifts the times read and written.
int rtc_set_offset(rtc_device *rtc, long offset)
{
    if (!rtc->ops)
        return -ENODEV;
    if (!rtc->ops->set_offset)
        return -EINVAL;
    mutex_lock(&rtc->ops_lock);
    int err = rtc->ops ? rtc->ops->set_offset(rtc->dev.parent, offset) : -ENODEV;
    mutex_unlock(&rtc->ops_lock);
    return err;
}

// Packs events into one word: the count from bit 8 up, the event bits below, so mode has to fit in
// the low byte. With 2 events pending, 3 more turn 0x200 into 0x500.
void rtc_handle_legacy_irq(rtc_device *rtc, int count, int mode)
{
    unsigned long flags;
    // Interrupts are disabled because the periodic timer's callback also comes here and could
    // otherwise spin on a lock its own processor holds.
    spin_lock_irqsave(&rtc->irq_lock, flags);
    // The counts add up; the event bits accumulate.
    rtc->irq_data = (rtc->irq_data + ((unsigned long)count << 8)) | RTC_IRQF | unsigned(mode);
    spin_unlock_irqrestore(&rtc->irq_lock, flags);
    // Woken after the word is updated, so a reader finds the new events.
    wake_up_interruptible(&rtc->irq_queue);
    kill_fasync(&rtc->async_queue, SIGPOLL, POLL_IN); // SIGIO
}

} // namespace vorel
