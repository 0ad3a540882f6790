// CPU-time clocks and timers of threads and processes, the CPU-time and real-time-run limits and
// the PROF and VIRT interval timers, all checked from the tick for the running thread.  A clock
// id is negative: (~pid << 3) | thread bit 4 | which (PROF, VIRT, SCHED), pid 0 the caller.  A
// thread's samples are its own times; a process's come from the group accumulator, which the
// scheduler's accounting feeds only while the process has a CPU timer, an interval timer or a
// CPU limit.  Queues and nextevt change under the target group's siglock; a timer the tick is
// expiring is marked firing, and set and delete return "retry" until the tick is done with it.
#include <vorel/bug.h>
#include <vorel/cputime.h>
#include <vorel/errno.h>
#include <vorel/hrtimer.h>
#include <vorel/jiffies.h>
#include <vorel/pid.h>
#include <vorel/posix-timers.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/restart_block.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/time64.h>
#include <vorel/timer.h>

#include "posix_cpu_tick.h"

namespace vorel {

namespace {

// Measures clocks, timers and sleeps in CPU time instead of wall time. Setting a timer samples the
// target's clock, stores an absolute expiry and queues it on a base of the thread or process,
// whose nextevt caches that clock's earliest event. The tick compares fresh samples with nextevt
// without a lock; on a hit it takes the siglock, moves due timers to a private list, checks limits
// and interval timers, drops the siglock and fires each timer under its it_lock. Set and delete
// take the siglock inside it_lock, so the tick must not hold both the other way round.
constexpr u64 U64_NONE = ~0ull;
constexpr int MAX_COLLECTED = 20; // the 20th due timer of a base waits for the next tick

// The lookup kind must match the thread bit of the clock id, since one number can name both a
// thread and a thread group.
pid_type clock_pid_type(int clock) { return CPUCLOCK_PERTHREAD(clock) ? PIDKIND_PID : PIDKIND_TGID; }

// The pid a CPU clock id names (under RCU), or null.
pid *pid_for_clock(int clock, bool gettime)
{
    bool thread = CPUCLOCK_PERTHREAD(clock);
    int upid = CPUCLOCK_PID(clock);
    // The which value later indexes arrays of CPUCLOCK_MAX entries, so an id outside that range is
    // refused before it is used.
    if (CPUCLOCK_WHICH(clock) >= CPUCLOCK_MAX)
        return nullptr;
    if (upid == 0)
        return thread ? task_pid(current) : current->signal->pids[PIDKIND_TGID];
    pid *p = find_vpid(upid);
    if (!p)
        return nullptr;
    if (thread) {
        // Thread clocks are open to threads of the same process alone; the id of a thread
        // elsewhere gives null, which the callers turn into -EINVAL.
        task_struct *t = pid_task(p, PIDKIND_PID);
        return t && same_thread_group(t, current) ? p : nullptr;
    }
    // Reading one's own thread id as a process clock reads the caller's process.
    if (gettime && p == task_pid(current))
        return current->signal->pids[PIDKIND_TGID];
    return pid_task(p, PIDKIND_TGID) ? p : nullptr;
}

// Uses the pid found as a yes or no, so no reference is taken and RCU can end before the result is
// returned.
int validate_clock_permissions(int clock)
{
    rcu_read_lock();
    int ret = pid_for_clock(clock, false) ? 0 : -EINVAL;
    rcu_read_unlock();
    return ret;
}

// One clock of one thread. PROF is user plus system time and VIRT is user time; whatever else is
// passed reads as SCHED, so the caller must have checked the which value.
u64 cpu_clock_sample(int clkid, task_struct *p)
{
    switch (clkid) {
    case CPUCLOCK_PROF:
        return p->utime + p->stime;
    case CPUCLOCK_VIRT:
        return p->utime;
    default:
        return task_sched_runtime(p);
    }
}

// Fills all the clocks at once, indexed by the which value, so that sample i belongs to base i
// when the tick compares them.
void task_sample_cputime(task_struct *p, u64 *samples)
{
    samples[CPUCLOCK_PROF] = p->utime + p->stime;
    samples[CPUCLOCK_VIRT] = p->utime;
    samples[CPUCLOCK_SCHED] = task_sched_runtime(p);
}

// The counters are read one after another while other threads may add to them, so the samples need
// not belong to one instant. An expiry missed through a slightly low sample is seen at a later
// tick.
void proc_sample_cputime_atomic(task_cputime_atomic *at, u64 *samples)
{
    u64 utime = u64(atomic64_read(&at->utime)), stime = u64(atomic64_read(&at->stime));
    samples[CPUCLOCK_PROF] = utime + stime;
    samples[CPUCLOCK_VIRT] = utime;
    samples[CPUCLOCK_SCHED] = u64(atomic64_read(&at->sum_exec_runtime));
}

// Raises the counter to at least sum.
void update_gt_cputime_one(atomic64_t *cputime, u64 sum)
{
    s64 curr = atomic64_read(cputime);
    while (u64(curr) < sum) {
        // A failed exchange returns what another CPU stored, and the loop goes on from there. With
        // sum 100 and a counter that moves from 70 to 120 meanwhile, the exchange fails, curr
        // becomes 120 and the larger value stays.
        s64 seen = atomic64_cmpxchg(cputime, curr, s64(sum));
        if (seen == curr)
            break;
        curr = seen;
    }
}

void sample_of(const task_cputime &t, u64 *samples)
{
    samples[CPUCLOCK_PROF] = t.utime + t.stime;
    samples[CPUCLOCK_VIRT] = t.utime;
    samples[CPUCLOCK_SCHED] = t.sum_exec_runtime;
}

// Reads one clock of a whole process: from the accumulator while timers_active is set, else by
// summing the threads. With start true the accumulator is switched on too, which a caller about to
// arm something needs, because the tick judges a process by the accumulator; plain reads pass
// false and leave that accounting off.
u64 cpu_clock_sample_group(int clkid, task_struct *p, bool start)
{
    u64 samples[CPUCLOCK_MAX];
    signal_cache *sig = p->signal;
    if (!READ_ONCE(sig->posix_cputimers.timers_active)) {
        if (start) {
            thread_group_sample_cputime_start(p, samples);
        } else {
            task_cputime ct;
            thread_group_cputime(p, &ct);
            sample_of(ct, samples);
        }
    } else {
        proc_sample_cputime_atomic(&sig->cputimer.cputime_atomic, samples);
    }
    return samples[clkid];
}

// The expiry is an absolute time on the timer's own clock, not a duration. Zero means that none is
// set, and the get, set and sleep paths test for it.
u64 cpu_timer_getexpires(const cpu_timer *ctmr) { return u64(ctmr->node.expires); }
void cpu_timer_setexpires(cpu_timer *ctmr, u64 exp) { ctmr->node.expires = ktime_t(exp); }

// Remembers the queue in head, so that dequeuing needs no lookup and a null head means not queued.
// The result is true when the timer became the earliest of its queue.
bool cpu_timer_enqueue(timerqueue_head *head, cpu_timer *ctmr)
{
    ctmr->head = head;
    return timerqueue_add(head, &ctmr->node);
}

// Does nothing for a timer that is on no queue, so callers need not know whether the tick or an
// exit has already taken it off.
bool cpu_timer_dequeue(cpu_timer *ctmr)
{
    if (!ctmr->head)
        return false;
    timerqueue_del(ctmr->head, &ctmr->node);
    ctmr->head = nullptr;
    return true;
}

// The timer's target under RCU, or null.
task_struct *cpu_timer_task_rcu(posix_timer *timer)
{
    // The timer holds a reference on the pid, not on the task, so the target can be gone while the
    // timer lives on; the lookup then yields null.
    pid *p = timer->it.cpu.pid;
    return p ? pid_task(p, clock_pid_type(timer->it_clock)) : nullptr;
}

posix_cputimer_base *timer_base(posix_timer *timer, task_struct *tsk)
{
    int clkid = CPUCLOCK_WHICH(timer->it_clock);
    if (CPUCLOCK_PERTHREAD(timer->it_clock))
        return &tsk->posix_cputimers.bases[clkid];
    return &tsk->signal->posix_cputimers.bases[clkid];
}

// Queues the timer on its base; the base's nextevt follows a new earliest expiry.
void arm_timer(posix_timer *timer, task_struct *p)
{
    posix_cputimer_base *base = timer_base(timer, p);
    cpu_timer *ctmr = &timer->it.cpu;
    u64 newexp = cpu_timer_getexpires(ctmr);
    timer->it_status = POSIX_TIMER_ARMED;
    // Unless the timer became the head of its queue, an earlier one already determines the next
    // event.
    if (!cpu_timer_enqueue(&base->tqhead, ctmr))
        return;
    // nextevt can be lower than the whole queue, because of an interval timer, a CPU limit or a
    // pending recheck (0). It is therefore lowered here but not raised.
    if (newexp < base->nextevt)
        base->nextevt = newexp;
}

void disarm_timer(posix_timer *timer, task_struct *p)
{
    cpu_timer *ctmr = &timer->it.cpu;
    if (!cpu_timer_dequeue(ctmr))
        return;
    posix_cputimer_base *base = timer_base(timer, p);
    // Zero is at or below any sample, so the next tick passes the lock-free check and computes the
    // real value from queues, limits and interval timers together.
    if (cpu_timer_getexpires(ctmr) == base->nextevt)
        base->nextevt = 0; // recomputed at the next tick
}

// A periodic timer past its expiry moves to the first expiry after now; every missed period
// counts as an overrun.
u64 bump_cpu_timer(posix_timer *timer, u64 now)
{
    cpu_timer *ctmr = &timer->it.cpu;
    u64 expires = cpu_timer_getexpires(ctmr);
    u64 incr = u64(timer->it_interval);
    // One-shot timers and those not yet due keep their expiry; the unsigned arithmetic below
    // relies on now being at or past it.
    if (!incr || now < expires)
        return expires;
    // Expiry 10, period 3 and now 20 give delta 13. The period doubles to 6 and 12, with i at 2;
    // 12 fits once, so the expiry becomes 22, the overruns grow by 4 (for 10, 13, 16 and 19) and
    // the remaining delta of 1 is below 6 and 3.
    u64 delta = now + incr - expires;
    int i = 0;
    // An increment doubled while below delta - increment, then halved down again.
    for (; incr < delta - incr; i++)
        incr <<= 1;
    // Halving walks back through the same powers of two, so the number of steps grows with the
    // logarithm of the missed periods and no 64-bit division is needed.
    for (; i >= 0; incr >>= 1, i--) {
        if (delta < incr)
            continue;
        expires += incr;
        timer->it_overrun += s64(1) << i;
        delta -= incr;
    }
    cpu_timer_setexpires(ctmr, expires);
    return expires;
}

// Runs under the timer's it_lock, from the tick or from a set whose time has already passed. The
// status is lowered first, because posix_timer_queue_signal() may raise it to requeue pending. A
// one-shot timer's expiry is cleared so that later reads show it idle; a periodic one keeps its
// expiry as the starting point for bump_cpu_timer().
void cpu_timer_fire(posix_timer *timer)
{
    cpu_timer *ctmr = &timer->it.cpu;
    timer->it_status = POSIX_TIMER_DISARMED;
    if (unlikely(ctmr->nanosleep)) {
        // A sleeper's timer: the sleep ends.
        wake_up_process(ctmr->sleeper);
        // The sleeper tests for this zero under it_lock, which is held here, so waking it before
        // the store cannot make it miss the end of its sleep.
        cpu_timer_setexpires(ctmr, 0);
    } else {
        posix_timer_queue_signal(timer);
        if (!timer->it_interval)
            cpu_timer_setexpires(ctmr, 0);
    }
}

void __posix_cpu_timer_get(posix_timer *timer, itimerspec64 *itp, u64 now)
{
    u64 expires;
    // A periodic timer that is not armed has nothing else to move its expiry: it is a SIGEV_NONE
    // timer, which is not queued, or its signal is not delivered yet, or a set has just taken it
    // off. The read itself brings it past now.
    if (timer->it_interval && timer->it_status != POSIX_TIMER_ARMED)
        expires = bump_cpu_timer(timer, now);
    else
        expires = cpu_timer_getexpires(&timer->it.cpu);
    // Expiry 500 and now 380 leave 120 ns. A due timer reports 1 ns because a zero value would
    // read as disarmed; a due SIGEV_NONE timer keeps the zero the caller put there.
    if (now < expires)
        itp->it_value = ns_to_timespec64(s64(expires - now));
    else if (timer->it_sigev_notify != SIGEV_NONE)
        itp->it_value = {0, 1}; // expired, its signal still to come
}

// ---- clock operations ----

int posix_cpu_clock_getres(int which_clock, timespec64 *tp)
{
    int error = validate_clock_permissions(which_clock);
    if (!error) {
        tp->tv_sec = 0;
        // One tick in nanoseconds, rounded up: with HZ 300 this gives 3333334, not 3333333.
        tp->tv_nsec = long((NSEC_PER_SEC + HZ - 1) / HZ);
        if (CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED)
            tp->tv_nsec = 1;
    }
    return error;
}

int posix_cpu_clock_set(int clock, const timespec64 *)
{
    // CPU time cannot be set: a good id still gives -EPERM, a bad one -EINVAL.
    int error = validate_clock_permissions(clock);
    return error ? error : -EPERM;
}

int posix_cpu_clock_get(int clock, timespec64 *tp)
{
    int clkid = CPUCLOCK_WHICH(clock);
    // The task is used without a reference, so RCU has to cover the lookup and the sample alike.
    rcu_read_lock();
    task_struct *tsk = pid_task(pid_for_clock(clock, true), clock_pid_type(clock));
    if (!tsk) {
        rcu_read_unlock();
        return -EINVAL;
    }
    u64 t = CPUCLOCK_PERTHREAD(clock) ? cpu_clock_sample(clkid, tsk) : cpu_clock_sample_group(clkid, tsk, false);
    rcu_read_unlock();
    *tp = ns_to_timespec64(s64(t));
    return 0;
}

// ---- timer operations ----

int posix_cpu_timer_create(posix_timer *new_timer)
{
    rcu_read_lock();
    pid *p = pid_for_clock(new_timer->it_clock, false);
    if (!p) {
        rcu_read_unlock();
        return -EINVAL;
    }
    // Replaces the kind that do_timer_create() stored. Timers made through clock_process or
    // clock_thread, whose tables have no set or delete, are served by the full CPU table from here
    // on.
    new_timer->kind = &clock_posix_cpu;
    timerqueue_init(&new_timer->it.cpu.node);
    new_timer->it.cpu.head = nullptr;
    INIT_LIST_HEAD(&new_timer->it.cpu.elist);
    // The timer owns this reference until posix_cpu_timer_del(), or the failure path of a sleep,
    // gives it back.
    new_timer->it.cpu.pid = get_pid(p);
    rcu_read_unlock();
    return 0;
}

int posix_cpu_timer_del(posix_timer *timer)
{
    cpu_timer *ctmr = &timer->it.cpu;
    int ret = 0;
    rcu_read_lock();
    task_struct *p = cpu_timer_task_rcu(timer);
    if (p) {
        unsigned long flags;
        if (!lock_task_sighand(p, &flags)) {
            // The target was reaped: its exit took the timer off its queue.
            WARN_ON_ONCE(ctmr->head || timerqueue_node_queued(&ctmr->node));
        } else {
            // A firing timer is off its queue but still on the tick's private list. Clearing the
            // mark tells the tick not to fire it, and since the mark is now clear, the next
            // attempt takes the normal path.
            if (unlikely(ctmr->firing)) {
                ctmr->firing = false;
                ret = TIMER_RETRY;
            } else {
                disarm_timer(timer, p);
            }
            unlock_task_sighand(p, &flags);
        }
    }
    rcu_read_unlock();
    // The pid is given up on the final pass alone, because a retried delete needs it to find the
    // target again.
    if (!ret) {
        put_pid(ctmr->pid);
        ctmr->pid = nullptr;
        timer->it_status = POSIX_TIMER_DISARMED;
    }
    return ret;
}

// Called with it_lock held and interrupts off. The target's siglock makes the changes to queue,
// firing mark and nextevt one step as seen by the tick. The order is: take the timer off, sample
// the clock, report the old setting, then queue the new one; one sample serves both settings, so
// the two agree.
int posix_cpu_timer_set(posix_timer *timer, int timer_flags, itimerspec64 *new_setting, itimerspec64 *old)
{
    bool sigev_none = timer->it_sigev_notify == SIGEV_NONE;
    int clkid = CPUCLOCK_WHICH(timer->it_clock);
    cpu_timer *ctmr = &timer->it.cpu;
    rcu_read_lock();
    task_struct *p = cpu_timer_task_rcu(timer);
    if (!p) {
        rcu_read_unlock();
        return -ESRCH;
    }
    u64 new_expires = u64(timespec64_to_ktime(new_setting->it_value));
    unsigned long flags;
    if (!lock_task_sighand(p, &flags)) {
        rcu_read_unlock();
        return -ESRCH;
    }
    u64 old_expires = cpu_timer_getexpires(ctmr);
    int ret = 0;
    if (unlikely(ctmr->firing)) {
        // The tick owns it: it must not fire it after this.
        ctmr->firing = false;
        ret = TIMER_RETRY;
    } else {
        cpu_timer_dequeue(ctmr);
        timer->it_status = POSIX_TIMER_DISARMED;
    }
    // For a timer that will signal, a process sample also starts the accumulator, before the timer
    // is queued. A SIGEV_NONE timer is not queued and needs no running accounting.
    u64 val = CPUCLOCK_PERTHREAD(timer->it_clock) ? cpu_clock_sample(clkid, p)
                                                  : cpu_clock_sample_group(clkid, p, !sigev_none);
    if (old) {
        old->it_value = {};
        if (old_expires)
            __posix_cpu_timer_get(timer, old, val);
    }
    // The old value is filled in before the retry is returned, because do_timer_settime() asks for
    // it in its first round alone.
    if (unlikely(ret)) {
        unlock_task_sighand(p, &flags);
        rcu_read_unlock();
        return ret;
    }
    // A relative time is added to the sample and capped at KTIME_MAX, so a request near the
    // maximum does not turn into a negative time. Zero means disarm and must stay zero.
    if (new_expires && !(timer_flags & TIMER_ABSTIME))
        new_expires = new_expires > u64(KTIME_MAX) - val ? u64(KTIME_MAX) : new_expires + val;
    // Stored for SIGEV_NONE timers too, as reading the time left works from this value.
    cpu_timer_setexpires(ctmr, new_expires);
    if (!sigev_none) {
        if (new_expires && val < new_expires)
            arm_timer(timer, p);
        else
            timer_base(timer, p)->nextevt = 0; // the next tick rechecks
    }
    unlock_task_sighand(p, &flags);
    // The interval must be in place before cpu_timer_fire() below, which uses it to tell a
    // periodic timer from a one-shot.
    posix_timer_set_common(timer, new_setting);
    // Already due: it fires now.
    if (!sigev_none && new_expires && val >= new_expires)
        cpu_timer_fire(timer);
    rcu_read_unlock();
    return 0;
}

void posix_cpu_timer_get(posix_timer *timer, itimerspec64 *itp)
{
    int clkid = CPUCLOCK_WHICH(timer->it_clock);
    rcu_read_lock();
    task_struct *p = cpu_timer_task_rcu(timer);
    // With expiry 0 the timer was not set, was disarmed or was a one-shot that fired; the caller's
    // zeroed record is then the answer.
    if (p && cpu_timer_getexpires(&timer->it.cpu)) {
        itp->it_interval = ktime_to_timespec64(timer->it_interval);
        u64 now = CPUCLOCK_PERTHREAD(timer->it_clock) ? cpu_clock_sample(clkid, p)
                                                      : cpu_clock_sample_group(clkid, p, false);
        __posix_cpu_timer_get(timer, itp, now);
    }
    rcu_read_unlock();
}

// Called under it_lock when the signal of a periodic timer is delivered. Moving the expiry past
// now turns periods missed since the expiry into overruns instead of further signals. If the
// target is gone, the timer stays off the queues.
void posix_cpu_timer_rearm(posix_timer *timer)
{
    int clkid = CPUCLOCK_WHICH(timer->it_clock);
    rcu_read_lock();
    task_struct *p = cpu_timer_task_rcu(timer);
    unsigned long flags;
    if (p && lock_task_sighand(p, &flags)) {
        u64 now = CPUCLOCK_PERTHREAD(timer->it_clock) ? cpu_clock_sample(clkid, p)
                                                      : cpu_clock_sample_group(clkid, p, true);
        bump_cpu_timer(timer, now);
        arm_timer(timer, p);
        unlock_task_sighand(p, &flags);
    }
    rcu_read_unlock();
}

void posix_cpu_timer_wait_running(posix_timer *) {}

// ---- sleeping on a CPU clock ----

long posix_cpu_nsleep_restart(restart_block *restart);

// Sleeps on a one-shot timer on this stack that wakes the caller instead of signalling; expiry 0
// is the sign that it fired. A sleep cut short by a signal leaves its absolute expiry in the
// restart block.
int do_cpu_nanosleep(int which_clock, int flags, const timespec64 *rqtp)
{
    posix_timer timer = {};
    timer.it_clock = which_clock;
    timer.it_overrun = -1;
    spin_lock_init(&timer.it_lock);
    int error = posix_cpu_timer_create(&timer);
    if (error)
        return error;
    timer.it.cpu.nanosleep = true;
    timer.it.cpu.sleeper = current;
    itimerspec64 it = {};
    it.it_value = *rqtp;
    spin_lock_irq(&timer.it_lock);
    error = posix_cpu_timer_set(&timer, flags, &it, nullptr);
    if (error) {
        spin_unlock_irq(&timer.it_lock);
        put_pid(timer.it.cpu.pid);
        return error;
    }
    while (!signal_pending(current)) {
        if (cpu_timer_getexpires(&timer.it.cpu) == 0) {
            // Fired: the timer is off its queue.
            posix_cpu_timer_del(&timer);
            spin_unlock_irq(&timer.it_lock);
            return 0;
        }
        // The state is set before it_lock is dropped. A timer that fires in between makes the task
        // runnable again, so schedule() does not sleep past the wake-up.
        __set_current_state(TASK_INTERRUPTIBLE);
        spin_unlock_irq(&timer.it_lock);
        schedule();
        spin_lock_irq(&timer.it_lock);
    }
    // Interrupted: disarm it, reading the time left.
    u64 expires = cpu_timer_getexpires(&timer.it.cpu);
    // A zero setting disarms the timer and reports the time left in it. The expiry had to be saved
    // first, as this set overwrites it. A timer still pending reports at least 1 ns, so zero
    // afterwards means that it had fired.
    itimerspec64 zero_it = {};
    error = posix_cpu_timer_set(&timer, 0, &zero_it, &it);
    if (!error) {
        posix_cpu_timer_del(&timer);
    } else {
        while (error == TIMER_RETRY)
            error = posix_cpu_timer_del(&timer);
    }
    spin_unlock_irq(&timer.it_lock);
    if (it.it_value.tv_sec == 0 && it.it_value.tv_nsec == 0)
        return 0; // it fired meanwhile
    restart_block *restart = &current->restart_block;
    // Saving the absolute expiry rather than the time left keeps repeated interruptions from
    // stretching the sleep.
    restart->nanosleep.expires = ktime_t(expires);
    if (restart->nanosleep.type != TT_NONE)
        return nanosleep_copyout(restart, &it.it_value);
    return -ERESTART_RESTARTBLOCK;
}

int posix_cpu_nsleep(int which_clock, int flags, const timespec64 *rqtp)
{
    // The caller's own thread clock cannot advance while it sleeps.
    if (CPUCLOCK_PERTHREAD(which_clock) &&
        (CPUCLOCK_PID(which_clock) == 0 || CPUCLOCK_PID(which_clock) == task_pid_vnr(current)))
        return -EINVAL;
    int error = do_cpu_nanosleep(which_clock, flags, rqtp);
    if (error == -ERESTART_RESTARTBLOCK) {
        // An absolute sleep needs no saved state, since the same call can be repeated with the
        // same time.
        if (flags & TIMER_ABSTIME)
            return -ERESTARTNOHAND;
        restart_block *restart = &current->restart_block;
        // Takes the place of do_no_restart_syscall(), which clock_nanosleep_common() stored before
        // the sleep.
        restart->fn = posix_cpu_nsleep_restart;
        restart->nanosleep.clockid = which_clock;
    }
    return error;
}

long posix_cpu_nsleep_restart(restart_block *restart)
{
    timespec64 t = ns_to_timespec64(restart->nanosleep.expires);
    return do_cpu_nanosleep(restart->nanosleep.clockid, TIMER_ABSTIME, &t);
}

constexpr int PROCESS_CLOCK = make_process_cpuclock(0, CPUCLOCK_SCHED);
constexpr int THREAD_CLOCK = make_thread_cpuclock(0, CPUCLOCK_SCHED);

int process_cpu_clock_getres(int, timespec64 *tp) { return posix_cpu_clock_getres(PROCESS_CLOCK, tp); }
int process_cpu_clock_get(int, timespec64 *tp) { return posix_cpu_clock_get(PROCESS_CLOCK, tp); }
int process_cpu_timer_create(posix_timer *timer)
{
    // Later operations look at it_clock alone, so with this id the timer behaves like any CPU
    // timer of the caller's process.
    timer->it_clock = PROCESS_CLOCK;
    return posix_cpu_timer_create(timer);
}
int process_cpu_nsleep(int, int flags, const timespec64 *rqtp) { return posix_cpu_nsleep(PROCESS_CLOCK, flags, rqtp); }
int thread_cpu_clock_getres(int, timespec64 *tp) { return posix_cpu_clock_getres(THREAD_CLOCK, tp); }
int thread_cpu_clock_get(int, timespec64 *tp) { return posix_cpu_clock_get(THREAD_CLOCK, tp); }
int thread_cpu_timer_create(posix_timer *timer)
{
    timer->it_clock = THREAD_CLOCK;
    return posix_cpu_timer_create(timer);
}

// ---- the tick ----

// Moves the due timers of a base to the firing list: the next expiry still queued, or none.
u64 collect_timerqueue(timerqueue_head *head, list_head *firing, u64 now)
{
    int i = 0;
    while (timerqueue_entry *next = timerqueue_getnext(head)) {
        cpu_timer *ctmr = container_of(next, cpu_timer, node);
        u64 expires = cpu_timer_getexpires(ctmr);
        // The queue is sorted, so the first timer not yet due ends the walk. The count is raised
        // first, so one pass takes at most 19; the 20th stays queued and its expiry, already past,
        // becomes nextevt and brings the next tick back. This bounds the time spent under the
        // siglock.
        if (++i == MAX_COLLECTED || now < expires)
            return expires;
        // Without this mark, a set or delete that finds the timer off its queue would take it for
        // idle and not hold back the tick.
        ctmr->firing = true;
        WRITE_ONCE(ctmr->handling, current);
        cpu_timer_dequeue(ctmr);
        list_add_tail(&ctmr->elist, firing);
    }
    return U64_NONE;
}

void collect_posix_cputimers(posix_cputimers *pct, const u64 *samples, list_head *firing)
{
    for (int i = 0; i < CPUCLOCK_MAX; i++)
        pct->bases[i].nextevt = collect_timerqueue(&pct->bases[i].tqhead, firing, samples[i]);
}

// A limit reached: the watchdog message (when fatal signals are logged) and the signal.
bool check_rlimit(u64 time, u64 limit, int signo, bool rt, bool hard)
{
    // Reaching the limit exactly counts. The siglock must be held, and the signal goes to the
    // process as a whole.
    if (time < limit)
        return false;
    if (print_fatal_signals)
        pr_info("%s Watchdog Timeout (%s): %s[%d]\n", rt ? "RT" : "CPU", hard ? "hard" : "soft", current->comm,
                task_pid_nr(current));
    send_signal_locked(signo, SEND_SIG_PRIV, current, PIDKIND_TGID);
    return true;
}

void check_thread_timers(task_struct *tsk, list_head *firing)
{
    posix_cputimers *pct = &tsk->posix_cputimers;
    if (expiry_cache_is_inactive(pct))
        return;
    u64 samples[CPUCLOCK_MAX];
    task_sample_cputime(tsk, samples);
    collect_posix_cputimers(pct, samples, firing);
    // The real-time run limit, in microseconds of ticks run without sleeping.
    u64 soft = task_rlimit(tsk, RLIMIT_RTTIME);
    if (soft != RLIM_INFINITY) {
        // The timeout counts ticks: with HZ 250 each is 4000 microseconds, so 50 ticks make
        // 200000.
        u64 rttime = u64(tsk->rt.timeout) * (USEC_PER_SEC / HZ);
        u64 hard = READ_ONCE(tsk->signal->rlim[RLIMIT_RTTIME].rlim_max);
        if (hard != RLIM_INFINITY && check_rlimit(rttime, hard, SIGKILL, true, true))
            return;
        if (check_rlimit(rttime, soft, SIGXCPU, true, false)) {
            // The soft limit itself moves up a second with each SIGXCPU, so the signal repeats per
            // further second of running rather than at each tick.
            soft += USEC_PER_SEC;
            tsk->signal->rlim[RLIMIT_RTTIME].rlim_cur = u32(soft);
        }
    }
}

void check_cpu_itimer(task_struct *tsk, signal_cache::cpu_itimer *it, u64 *expires, u64 cur_time, int signo)
{
    if (!it->expires)
        return;
    // At most one period is added per check. Expiry 10, period 4 and time 19 give 14, still past;
    // passed on as the next event, it makes the following tick send again until the timer has
    // caught up.
    if (cur_time >= it->expires) {
        it->expires = it->incr ? it->expires + it->incr : 0;
        send_signal_locked(signo, SEND_SIG_PRIV, tsk, PIDKIND_TGID);
    }
    if (it->expires && it->expires < *expires)
        *expires = it->expires;
}

void check_process_timers(task_struct *tsk, list_head *firing)
{
    signal_cache *sig = tsk->signal;
    posix_cputimers *pct = &sig->posix_cputimers;
    if (!READ_ONCE(pct->timers_active) || pct->expiry_active)
        return;
    // While this is set, the lock-free check of the other threads skips the process timers, so
    // they do not all contend for the siglock.
    pct->expiry_active = true;
    u64 samples[CPUCLOCK_MAX];
    proc_sample_cputime_atomic(&sig->cputimer.cputime_atomic, samples);
    collect_posix_cputimers(pct, samples, firing);
    // collect_posix_cputimers() has set nextevt from the queues alone, so interval timers and the
    // CPU limit must be merged after it or their events would be lost.
    check_cpu_itimer(tsk, &sig->it[CPUCLOCK_PROF], &pct->bases[CPUCLOCK_PROF].nextevt, samples[CPUCLOCK_PROF], SIGPROF);
    check_cpu_itimer(tsk, &sig->it[CPUCLOCK_VIRT], &pct->bases[CPUCLOCK_VIRT].nextevt, samples[CPUCLOCK_VIRT],
                     SIGVTALRM);
    u64 soft = task_rlimit(tsk, RLIMIT_CPU);
    if (soft != RLIM_INFINITY) {
        u64 hard = READ_ONCE(sig->rlim[RLIMIT_CPU].rlim_max);
        u64 ptime = samples[CPUCLOCK_PROF];
        u64 softns = soft * NSEC_PER_SEC;
        // The hard limit first; the process is being killed, the rest can wait.
        if (hard != RLIM_INFINITY && check_rlimit(ptime, hard * NSEC_PER_SEC, SIGKILL, false, true))
            return;
        // With a soft limit of 10 s and 10.002 s used, SIGXCPU is sent, the limit becomes 11 and
        // the next event lies at 11 s.
        if (check_rlimit(ptime, softns, SIGXCPU, false, false)) {
            sig->rlim[RLIMIT_CPU].rlim_cur = u32(soft + 1);
            softns += NSEC_PER_SEC;
        }
        if (softns < pct->bases[CPUCLOCK_PROF].nextevt)
            pct->bases[CPUCLOCK_PROF].nextevt = softns;
    }
    // With no event left, the accumulator need not be fed any more;
    // thread_group_sample_cputime_start() brings it up to date when it is wanted again.
    if (expiry_cache_is_inactive(pct))
        WRITE_ONCE(pct->timers_active, false);
    pct->expiry_active = false;
}

bool task_cputimers_expired(const u64 *samples, const posix_cputimers *pct)
{
    // A base without events holds U64_NONE, beyond any real sample, and one marked 0 for a recheck
    // matches at once.
    for (int i = 0; i < CPUCLOCK_MAX; i++)
        if (samples[i] >= pct->bases[i].nextevt)
            return true;
    return false;
}

// The lock-free check: anything of the thread or its process due.
// thread_armed, process_armed: the tick's prefilter found a timer of the task's armed, and its
// process's timers active.
bool fastpath_timer_check(task_struct *tsk, bool thread_armed, bool process_armed)
{
    // Being wrong here costs little: a false hit is checked again under the siglock, and a missed
    // expiry is found at a later tick.
    posix_cputimers *pct = &tsk->posix_cputimers;
    if (thread_armed) {
        u64 samples[CPUCLOCK_MAX];
        task_sample_cputime(tsk, samples);
        if (task_cputimers_expired(samples, pct))
            return true;
    }
    signal_cache *sig = tsk->signal;
    pct = &sig->posix_cputimers;
    if (process_armed && !READ_ONCE(pct->expiry_active)) {
        u64 samples[CPUCLOCK_MAX];
        proc_sample_cputime_atomic(&sig->cputimer.cputime_atomic, samples);
        if (task_cputimers_expired(samples, pct))
            return true;
    }
    return false;
}

void cleanup_timers(posix_cputimers *pct)
{
    for (posix_cputimer_base &b : pct->bases) {
        // The timers are unlinked but neither fired nor freed. They belong to their creators,
        // whose later delete finds head null and has nothing to take off.
        while (timerqueue_entry *node = timerqueue_getnext(&b.tqhead)) {
            timerqueue_del(&b.tqhead, node);
            container_of(node, cpu_timer, node)->head = nullptr;
        }
    }
}

} // namespace

const posix_clock_kind clock_posix_cpu = {
    .clock_getres = posix_cpu_clock_getres,
    .clock_set = posix_cpu_clock_set,
    .clock_get_timespec = posix_cpu_clock_get,
    .timer_create = posix_cpu_timer_create,
    .nsleep = posix_cpu_nsleep,
    .timer_set = posix_cpu_timer_set,
    .timer_del = posix_cpu_timer_del,
    .timer_get = posix_cpu_timer_get,
    .timer_rearm = posix_cpu_timer_rearm,
    .timer_wait_running = posix_cpu_timer_wait_running,
};

const posix_clock_kind clock_process = {
    .clock_getres = process_cpu_clock_getres,
    .clock_get_timespec = process_cpu_clock_get,
    .timer_create = process_cpu_timer_create,
    .nsleep = process_cpu_nsleep,
};

// Without nsleep a sleep on this clock ends in -EOPNOTSUPP; a thread's own CPU clock stands still
// while it sleeps.
const posix_clock_kind clock_thread = {
    .clock_getres = thread_cpu_clock_getres,
    .clock_get_timespec = thread_cpu_clock_get,
    .timer_create = thread_cpu_timer_create,
};

void thread_group_sample_cputime_start(task_struct *tsk, u64 *samples)
{
    signal_cache *sig = tsk->signal;
    task_cputime_atomic *acc = &sig->cputimer.cputime_atomic;
    if (!READ_ONCE(sig->posix_cputimers.timers_active)) {
        // The accumulator starts from the sum of the threads, never going back.
        task_cputime sum;
        thread_group_cputime(tsk, &sum);
        update_gt_cputime_one(&acc->utime, sum.utime);
        update_gt_cputime_one(&acc->stime, sum.stime);
        update_gt_cputime_one(&acc->sum_exec_runtime, sum.sum_exec_runtime);
        // Set after the counters have been raised, since readers take a true flag to mean that the
        // accumulator can be used.
        WRITE_ONCE(sig->posix_cputimers.timers_active, true);
    }
    proc_sample_cputime_atomic(acc, samples);
}

// Called with oldval for an interval timer, whose values are converted between relative and
// absolute, and without it for a CPU limit, which is already absolute. An old expiry of 900 at
// time 600 is returned as 300 left.
void set_process_cpu_timer(task_struct *tsk, unsigned int clkid, u64 *newval, u64 *oldval)
{
    if (WARN_ON_ONCE(clkid >= CPUCLOCK_SCHED))
        return;
    u64 *nextevt = &tsk->signal->posix_cputimers.bases[clkid].nextevt;
    u64 now = cpu_clock_sample_group(int(clkid), tsk, true);
    if (oldval) {
        // Absolute expiries become time left (at least a tick when already due), and the new
        // relative value becomes absolute.
        if (*oldval) {
            if (*oldval <= now)
                *oldval = TICK_NSEC;
            else
                *oldval -= now;
        }
        if (*newval)
            *newval += now;
    }
    // A new value of 0 also lowers nextevt to 0, which makes the next tick work out the event
    // afresh.
    if (*newval < *nextevt)
        *nextevt = *newval;
}

int update_rlimit_cpu(task_struct *task, unsigned long rlim_new)
{
    // Widened before multiplying, as a 32-bit product would overflow from 5 seconds on. This
    // brings the next event forward; whether the limit is reached is decided by the tick, from
    // rlim.
    u64 nsecs = u64(rlim_new) * NSEC_PER_SEC;
    unsigned long flags;
    if (!lock_task_sighand(task, &flags))
        return -ESRCH;
    set_process_cpu_timer(task, CPUCLOCK_PROF, &nsecs, nullptr);
    unlock_task_sighand(task, &flags);
    return 0;
}

void posix_cpu_timers_exit(task_struct *tsk) { cleanup_timers(&tsk->posix_cputimers); }
void posix_cpu_timers_exit_group(task_struct *tsk) { cleanup_timers(&tsk->signal->posix_cputimers); }

noinline void run_posix_cpu_timers_check(task_struct *tsk, bool thread_armed, bool process_armed)
{
    if (!fastpath_timer_check(tsk, thread_armed, process_armed))
        return;
    unsigned long flags;
    if (!lock_task_sighand(tsk, &flags))
        return;
    list_head firing;
    INIT_LIST_HEAD(&firing);
    check_thread_timers(tsk, &firing);
    check_process_timers(tsk, &firing);
    // The siglock goes before any it_lock is taken. Set and delete nest them the other way, and
    // holding both here could deadlock.
    unlock_task_sighand(tsk, &flags);
    // Each collected timer fires under its own lock, unless a set or delete took it meanwhile.
    for (cpu_timer *ctmr : list_entries_safe(&firing, &cpu_timer::elist)) {
        posix_timer *timer = container_of(ctmr, posix_timer, it.cpu);
        spin_lock(&timer->it_lock);
        list_del_init(&ctmr->elist);
        // If a set or delete cleared the mark first, the timer is taken off the list but not
        // fired, since its old setting no longer counts.
        bool cpu_firing = ctmr->firing;
        ctmr->firing = false;
        if (likely(cpu_firing))
            cpu_timer_fire(timer);
        WRITE_ONCE(ctmr->handling, nullptr);
        spin_unlock(&timer->it_lock);
    }
}

// The tick calls it in line (posix_cpu_tick.h).
void run_posix_cpu_timers() { run_posix_cpu_timers_inline(); }

} // namespace vorel
