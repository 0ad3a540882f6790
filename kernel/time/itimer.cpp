// The interval timers of a process: ITIMER_REAL on the hrtimer of its signal record (SIGALRM
// at expiry; a periodic one's next period starts when a thread takes the signal), ITIMER_VIRTUAL
// and ITIMER_PROF on the CPU-time machinery (SIGVTALRM and SIGPROF from the tick), and the
// getitimer, setitimer and alarm calls.  The real timer is read, cancelled and started under
// the process's siglock; cancelling retries while its callback runs.
#include <vorel/errno.h>
#include <vorel/hrtimer.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/posix-timers.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/spinlock.h>
#include <vorel/syscalls.h>
#include <vorel/time.h>
#include <vorel/uaccess.h>
#include <asm/ptrace.h>

namespace vorel {

hrtimer_restart it_real_fn(hrtimer *timer)
{
    signal_cache *sig = container_of(timer, signal_cache, real_timer);
    kill_pid_info(SIGALRM, SEND_SIG_PRIV, sig->pids[PIDKIND_TGID]);
    return HRTIMER_NORESTART;
}

// With the siglock held.
void posixtimer_rearm_itimer(task_struct *tsk)
{
    hrtimer *tmr = &tsk->signal->real_timer;
    if (!hrtimer_is_queued(tmr) && tsk->signal->it_real_incr != 0) {
        hrtimer_forward(tmr, hrtimer_cb_get_time(tmr), tsk->signal->it_real_incr);
        hrtimer_start(tmr, hrtimer_get_expires(tmr), HRTIMER_MODE_ABS);
    }
}

namespace {

// The real timer's time left: 1 us when it is about to fire, 0 when inactive.
ktime_t itimer_get_remtime(hrtimer *timer)
{
    ktime_t rem = __hrtimer_get_remaining(timer);
    if (hrtimer_active(timer)) {
        if (rem <= 0)
            rem = NSEC_PER_USEC;
    } else {
        rem = 0;
    }
    return rem;
}

void get_cpu_itimer(task_struct *tsk, unsigned clock_id, itimerspec64 *const value)
{
    signal_cache::cpu_itimer *it = &tsk->signal->it[clock_id];
    spin_lock_irq(&tsk->sighand->siglock);
    u64 val = it->expires, interval = it->incr;
    if (val) {
        u64 samples[CPUCLOCK_MAX];
        thread_group_sample_cputime_start(tsk, samples);
        u64 t = samples[clock_id];
        val = val < t ? TICK_NSEC : val - t; // already due: about a tick to go
    }
    spin_unlock_irq(&tsk->sighand->siglock);
    value->it_value = ns_to_timespec64(s64(val));
    value->it_interval = ns_to_timespec64(s64(interval));
}

// Nanoseconds of a time, saturating at both ends.
u64 timespec_to_ns_sat(const timespec64 *ts)
{
    if (ts->tv_sec < 0)
        return 0;
    return u64(timespec64_to_ktime(*ts));
}

void set_cpu_itimer(task_struct *tsk, unsigned clock_id, const itimerspec64 *const value, itimerspec64 *const ovalue)
{
    signal_cache::cpu_itimer *it = &tsk->signal->it[clock_id];
    u64 nval = timespec_to_ns_sat(&value->it_value);
    u64 ninterval = timespec_to_ns_sat(&value->it_interval);
    spin_lock_irq(&tsk->sighand->siglock);
    u64 oval = it->expires, ointerval = it->incr;
    if (oval || nval) {
        // A tick longer, so a timer never ends before its time.
        if (nval > 0)
            nval += TICK_NSEC;
        set_process_cpu_timer(tsk, clock_id, &nval, &oval);
    }
    it->expires = nval;
    it->incr = ninterval;
    spin_unlock_irq(&tsk->sighand->siglock);
    if (ovalue) {
        ovalue->it_value = ns_to_timespec64(s64(oval));
        ovalue->it_interval = ns_to_timespec64(s64(ointerval));
    }
}

} // namespace

int do_getitimer(int which, itimerspec64 *value)
{
    task_struct *tsk = current;
    switch (which) {
    case ITIMER_REAL:
        spin_lock_irq(&tsk->sighand->siglock);
        value->it_value = ktime_to_timespec64(itimer_get_remtime(&tsk->signal->real_timer));
        value->it_interval = ktime_to_timespec64(tsk->signal->it_real_incr);
        spin_unlock_irq(&tsk->sighand->siglock);
        return 0;
    case ITIMER_VIRTUAL:
        get_cpu_itimer(tsk, CPUCLOCK_VIRT, value);
        return 0;
    case ITIMER_PROF:
        get_cpu_itimer(tsk, CPUCLOCK_PROF, value);
        return 0;
    default:
        return -EINVAL;
    }
}

int do_setitimer(int which, const itimerspec64 *value, itimerspec64 *ovalue)
{
    task_struct *tsk = current;
    switch (which) {
    case ITIMER_REAL: {
        hrtimer *timer = &tsk->signal->real_timer;
        for (;;) {
            spin_lock_irq(&tsk->sighand->siglock);
            if (ovalue) {
                ovalue->it_value = ktime_to_timespec64(itimer_get_remtime(timer));
                ovalue->it_interval = ktime_to_timespec64(tsk->signal->it_real_incr);
            }
            // The callback runs right now: let it finish and start over.
            if (hrtimer_try_to_cancel(timer) >= 0)
                break;
            spin_unlock_irq(&tsk->sighand->siglock);
        }
        ktime_t expires = timespec64_to_ktime(value->it_value);
        if (expires != 0) {
            tsk->signal->it_real_incr = timespec64_to_ktime(value->it_interval);
            hrtimer_start(timer, expires, HRTIMER_MODE_REL);
        } else {
            tsk->signal->it_real_incr = 0;
        }
        spin_unlock_irq(&tsk->sighand->siglock);
        return 0;
    }
    case ITIMER_VIRTUAL:
        set_cpu_itimer(tsk, CPUCLOCK_VIRT, value, ovalue);
        return 0;
    case ITIMER_PROF:
        set_cpu_itimer(tsk, CPUCLOCK_PROF, value, ovalue);
        return 0;
    default:
        return -EINVAL;
    }
}

namespace {

// The user's record: interval seconds and microseconds, then the value's.
struct old_itimerval32 {
    s32 interval_sec, interval_usec;
    s32 value_sec, value_usec;
};

bool itimer_valid(s32 sec, s32 usec) { return sec >= 0 && usec >= 0 && usec < s32(USEC_PER_SEC); }

int put_old_itimerval32(void *o, const itimerspec64 *i)
{
    old_itimerval32 v = {s32(i->it_interval.tv_sec), s32(i->it_interval.tv_nsec / NSEC_PER_USEC),
                         s32(i->it_value.tv_sec), s32(i->it_value.tv_nsec / NSEC_PER_USEC)};
    return copy_to_user(o, &v, sizeof(v)) ? -EFAULT : 0;
}

} // namespace

long sys_getitimer(int which, void *value)
{
    itimerspec64 get_buffer;
    int error = do_getitimer(which, &get_buffer);
    if (!error && put_old_itimerval32(value, &get_buffer))
        error = -EFAULT;
    return error;
}

long sys_setitimer(int which, const void *value, void *ovalue)
{
    itimerspec64 set_buffer = {}, get_buffer;
    if (value) {
        old_itimerval32 v;
        if (copy_from_user(&v, value, sizeof(v)))
            return -EFAULT;
        if (!itimer_valid(v.interval_sec, v.interval_usec) || !itimer_valid(v.value_sec, v.value_usec))
            return -EINVAL;
        set_buffer.it_interval = {v.interval_sec, long(v.interval_usec) * long(NSEC_PER_USEC)};
        set_buffer.it_value = {v.value_sec, long(v.value_usec) * long(NSEC_PER_USEC)};
    } else {
        pr_warn_once("%s calls setitimer() with new_value NULL pointer. Misfeature support will be removed\n",
                     current->comm);
    }
    int error = do_setitimer(which, &set_buffer, ovalue ? &get_buffer : nullptr);
    if (error || !ovalue)
        return error;
    return put_old_itimerval32(ovalue, &get_buffer);
}

long sys_alarm(unsigned int seconds)
{
    if (seconds > 0x7fffffffu)
        seconds = 0x7fffffffu;
    itimerspec64 it_new = {}, it_old;
    it_new.it_value.tv_sec = seconds;
    do_setitimer(ITIMER_REAL, &it_new, &it_old);
    // Rounded to the nearest second, and a pending alarm never reported as 0.
    long oldalarm = long(it_old.it_value.tv_sec);
    if ((!oldalarm && it_old.it_value.tv_nsec) || it_old.it_value.tv_nsec >= 500000000)
        oldalarm++;
    return oldalarm;
}

long sys_getitimer(const pt_regs *regs) { return sys_getitimer(int(regs->gpr[3]), reinterpret_cast<void *>(regs->gpr[4])); }
long sys_setitimer(const pt_regs *regs)
{
    return sys_setitimer(int(regs->gpr[3]), reinterpret_cast<const void *>(regs->gpr[4]),
                         reinterpret_cast<void *>(regs->gpr[5]));
}
long sys_alarm(const pt_regs *regs) { return sys_alarm(static_cast<unsigned int>(regs->gpr[3])); }

} // namespace vorel
