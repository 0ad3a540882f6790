// POSIX clocks and timers (kernel/time/posix-timers.cpp), the CPU-time clocks and timers
// (kernel/time/posix-cpu-timers.cpp), the alarm clocks (kernel/time/alarmtimer.cpp) and the
// interval timers (kernel/time/itimer.cpp): the per-clock operation table, the timer record
// and what the signal code, fork, exit and the limits ask of them.
#pragma once

#include <vorel/hrtimer.h>
#include <vorel/list.h>
#include <vorel/refcount.h>
#include <vorel/signal.h>
#include <vorel/spinlock.h>
#include <vorel/time64.h>
#include <vorel/timekeeping.h>
#include <vorel/timerqueue.h>
#include <vorel/types.h>

struct __kernel_timex;

namespace vorel {

struct task_struct;
struct signal_cache;
struct pid;
struct posix_timer;
struct restart_block;

constexpr int TIMER_ABSTIME = 1;

// Notification kinds of a sigevent.
constexpr int SIGEV_SIGNAL = 0;
constexpr int SIGEV_NONE = 1;
constexpr int SIGEV_THREAD = 2;
constexpr int SIGEV_THREAD_ID = 4;

// A timer's state.
constexpr int POSIX_TIMER_DISARMED = 0;
constexpr int POSIX_TIMER_ARMED = 1;
constexpr int POSIX_TIMER_REQUEUE_PENDING = 2;

// The set and delete operations' "the callback runs now: wait and try again".
constexpr int TIMER_RETRY = 1;

// The operations of a kind of clock, in slot order; a null slot is not supported.
struct posix_clock_kind {
    int (*clock_getres)(int which_clock, timespec64 *tp);
    int (*clock_set)(int which_clock, const timespec64 *tp);
    int (*clock_get_timespec)(int which_clock, timespec64 *tp);
    ktime_t (*clock_get_ktime)(int which_clock);
    int (*clock_adj)(int which_clock, ::__kernel_timex *tx);
    int (*timer_create)(posix_timer *timer);
    int (*nsleep)(int which_clock, int flags, const timespec64 *ts);
    int (*timer_set)(posix_timer *timr, int flags, itimerspec64 *new_setting, itimerspec64 *old_setting);
    int (*timer_del)(posix_timer *timr);
    void (*timer_get)(posix_timer *timr, itimerspec64 *cur_setting);
    void (*timer_rearm)(posix_timer *timr);
    s64 (*timer_forward)(posix_timer *timr, ktime_t now);
    ktime_t (*timer_remaining)(posix_timer *timr, ktime_t now);
    int (*timer_try_to_cancel)(posix_timer *timr);
    void (*timer_arm)(posix_timer *timr, ktime_t expires, bool absolute, bool sigev_none);
    void (*timer_wait_running)(posix_timer *timr);
};

extern const posix_clock_kind clock_posix_cpu;
extern const posix_clock_kind clock_process;
extern const posix_clock_kind clock_thread;
extern const posix_clock_kind alarm_clock;

// An alarm: an hrtimer on the real or boot clock, also kept in its base's ordered queue.
struct alarm {
    timerqueue_entry node;
    hrtimer timer;
    void (*function)(alarm *a, ktime_t now);
    int type; // ALARM_REALTIME or ALARM_BOOTTIME
    u32 state; // ALARMTIMER_STATE_ENQUEUED
    void *data;
};
constexpr int ALARM_REALTIME = 0;
constexpr int ALARM_BOOTTIME = 1;
constexpr int ALARM_NUMTYPE = 2;
constexpr u32 ALARMTIMER_STATE_ENQUEUED = 0x01;

// The CPU-time part of a timer: the queue node (its expiry in nanoseconds of the clock), the
// queue it is on (null when not queued), the target and the firing list of the tick.
struct cpu_timer {
    timerqueue_entry node;
    timerqueue_head *head;
    ::vorel::pid *pid;
    list_head elist;
    bool firing;
    bool nanosleep;
    task_struct *handling;
    task_struct *sleeper; // the task a sleep's timer wakes
};

// A created timer (slab cache "posix_timers_cache").
struct posix_timer {
    hlist_node hash_link;
    list_head list; // in the process's posix_timers
    int it_id;
    int it_clock;
    int it_sigev_notify;
    int it_pid_type;
    signal_cache *it_signal; // bit 0 set: not valid (being created or deleted)
    const posix_clock_kind *kind;
    int it_status;
    s64 it_overrun; // -1: none yet
    s64 it_overrun_last;
    u32 it_signal_seq;
    u32 it_sigqueue_seq;
    ktime_t it_interval;
    list_head ignored_link; // in the process's ignored_posix_timers (empty: not there)
    ::vorel::pid *it_pid;
    sigqueue sigq;
    refcount_t refcount;
    spinlock_t it_lock;
    union {
        struct {
            hrtimer timer;
        } real;
        cpu_timer cpu;
        struct {
            ::vorel::alarm alarmtimer;
        } alarm;
    } it;
    rcu_head rcu;
};

// ---- the timer core (posix-timers.cpp) ----

// The timer cache "posix_timers_cache" and the 512-bucket hash "posixtimers" (device initcall;
// a second call finds them made).
int posixtimer_init();

// Queues the timer's signal at its expiry (called with it_lock held by every kind).
void posix_timer_queue_signal(posix_timer *timr);
// The signal dequeue's hand-over of a timer signal, with the signal lock held (dropped and
// retaken inside): whether the signal is delivered; periodic timers are re-armed here.
bool posixtimer_deliver_signal(kernel_siginfo *info, sigqueue *timer_sigq);
// Drops a reference of the timer; the last one frees it after a grace period.
void posixtimer_putref(posix_timer *tmr);
void posixtimer_free_timer(posix_timer *tmr);
void posix_timer_set_common(posix_timer *timer, itimerspec64 *new_setting);
void common_timer_get(posix_timer *timr, itimerspec64 *cur_setting);
int common_timer_set(posix_timer *timr, int flags, itimerspec64 *new_setting, itimerspec64 *old_setting);
int common_timer_del(posix_timer *timer);
// The process's timers are deleted (exit and exec).
void exit_itimers(task_struct *tsk);
// The restore-ids switch of timer_create: 0 clears it, 1 sets it, 2 reads it, else -EINVAL.
long posixtimer_create_prctl(unsigned long ctrl);
// The kind of a clock id, or null.
const posix_clock_kind *clockid_to_kclock(int id);
// A timer's pid as a clock's thread or process target.
inline posix_timer *posixtimer_of_sigq(sigqueue *q) { return container_of(q, posix_timer, sigq); }

// ---- the signal side (kernel/signal.cpp) ----

// Charges the current user one pending signal and marks the entry preallocated: false when the
// limit refuses it.
bool posixtimer_init_sigqueue(sigqueue *q);
// Queues the timer's preallocated signal at its target (or parks a periodic timer whose signal
// is ignored), with it_lock held.
void posixtimer_send_sigqueue(posix_timer *tmr);
// A queued timer entry taken off its set because its signal is now ignored: a periodic timer is
// parked on its process's ignored list (keeping the entry's reference), a one-shot is released.
void posixtimer_sig_ignore(sigqueue *q);
// The timers parked for sig are re-queued (sigaction made it no longer ignored).
void posixtimer_sig_unignore(task_struct *tsk, int sig);
// Charges of a preallocated entry given back when its timer is freed.
void posixtimer_sigqueue_release(sigqueue *q);

// ---- CPU-time clocks and timers (posix-cpu-timers.cpp) ----

constexpr int CPUCLOCK_PERTHREAD_MASK = 4;
constexpr int CPUCLOCK_CLOCK_MASK = 3;
constexpr int CLOCKFD = 3;
constexpr int CPUCLOCK_WHICH(int clock) { return clock & CPUCLOCK_CLOCK_MASK; }
constexpr bool CPUCLOCK_PERTHREAD(int clock) { return (clock & CPUCLOCK_PERTHREAD_MASK) != 0; }
constexpr int CPUCLOCK_PID(int clock) { return ~(clock >> 3); }
constexpr int make_process_cpuclock(int pid, int clock) { return int((~unsigned(pid)) << 3) | clock; }
constexpr int make_thread_cpuclock(int pid, int clock)
{
    return make_process_cpuclock(pid, clock) | CPUCLOCK_PERTHREAD_MASK;
}

// A new soft RLIMIT_CPU of rlim_new seconds (not infinity) for task's process: the process's
// PROF expiry moves to it when that is earlier, and the accumulator starts; -ESRCH when the
// process's signal state is gone.
int update_rlimit_cpu(task_struct *task, unsigned long rlim_new);
// Sets the process's expiry of clock clkid (PROF or VIRT): *newval relative nanoseconds become
// absolute; *oldval, when given, absolute becomes the time left.
void set_process_cpu_timer(task_struct *tsk, unsigned int clkid, u64 *newval, u64 *oldval);
// The process's PROF, VIRT and SCHED samples from the accumulator, started when stopped.
void thread_group_sample_cputime_start(task_struct *tsk, u64 *samples);
// The thread's (release) and the process's (exec and group exit) CPU timers are taken off
// their queues.
void posix_cpu_timers_exit(task_struct *tsk);
void posix_cpu_timers_exit_group(task_struct *tsk);

// ---- interval timers (itimer.cpp) ----

constexpr int ITIMER_REAL = 0;
constexpr int ITIMER_VIRTUAL = 1;
constexpr int ITIMER_PROF = 2;
// The process's interval timer which: new (nullable) set, old (nullable) read.
int do_setitimer(int which, const itimerspec64 *value, itimerspec64 *ovalue);
int do_getitimer(int which, itimerspec64 *value);
// A SIGALRM taken from the group set restarts a periodic real timer.
void posixtimer_rearm_itimer(task_struct *tsk);

// ---- the system calls as the table passes them (r3 to r6) ----

struct pt_regs;
long sys_timer_create(int which_clock, const void *timer_event_spec, int *created_timer_id);
long sys_timer_getoverrun(int timer_id);
long sys_timer_delete(int timer_id);
long sys_timer_create(const pt_regs *regs);
long sys_timer_settime32(const pt_regs *regs);
long sys_timer_settime(const pt_regs *regs);
long sys_timer_gettime32(const pt_regs *regs);
long sys_timer_gettime(const pt_regs *regs);
long sys_timer_getoverrun(const pt_regs *regs);
long sys_timer_delete(const pt_regs *regs);
long sys_clock_settime32(const pt_regs *regs);
long sys_clock_settime(const pt_regs *regs);
long sys_clock_gettime32(const pt_regs *regs);
long sys_clock_gettime(const pt_regs *regs);
long sys_clock_getres_time32(const pt_regs *regs);
long sys_clock_getres(const pt_regs *regs);
long sys_clock_nanosleep_time32(const pt_regs *regs);
long sys_clock_nanosleep(const pt_regs *regs);
long sys_clock_adjtime32(const pt_regs *regs);
long sys_clock_adjtime(const pt_regs *regs);
long sys_getitimer(int which, void *value);
long sys_setitimer(int which, const void *value, void *ovalue);
long sys_alarm(unsigned int seconds);
long sys_getitimer(const pt_regs *regs);
long sys_setitimer(const pt_regs *regs);
long sys_alarm(const pt_regs *regs);

// ---- alarm timers (alarmtimer.cpp) ----

// The "alarmtimer" platform driver, whose suspend programs the wake-up alarm (device initcall).
int alarmtimer_init();

void alarm_init(alarm *a, int type, void (*function)(alarm *, ktime_t));
void alarm_start(alarm *a, ktime_t start);
void alarm_start_relative(alarm *a, ktime_t start);
void alarm_restart(alarm *a);
int alarm_try_to_cancel(alarm *a);
int alarm_cancel(alarm *a);
u64 alarm_forward(alarm *a, ktime_t now, ktime_t interval);
u64 alarm_forward_now(alarm *a, ktime_t interval);
ktime_t alarm_expires_remaining(const alarm *a);

} // namespace vorel
