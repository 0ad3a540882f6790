// The records the threads of a process share (kernel/fork.cpp): the signal record
// (signal_cache: the thread list, shared pending signals, exit and stop state, the process's
// timers and CPU-time totals, its pids, resource limits and exec locks) and the signal-handler
// table (sighand_cache: 64 actions under one lock).  A thread holds a sigcnt reference on its
// signal record and a count on its handler table; each record is freed with its last one.
#pragma once

#include <vorel/atomic64.h>
#include <vorel/hrtimer_types.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/pid.h>
#include <vorel/refcount.h>
#include <vorel/rwsem.h>
#include <vorel/sched.h>
#include <vorel/seqlock.h>
#include <vorel/signal.h>
#include <vorel/spinlock_types.h>
#include <vorel/wait.h>

struct taskstats;

namespace vorel {

struct pid;
struct tty_struct;
struct core_state;
struct mm_struct;
struct kmem_cache;

// The process CPU timer's group accumulator: charged while the process has CPU timers.
struct task_cputime_atomic {
    atomic64_t utime;
    atomic64_t stime;
    atomic64_t sum_exec_runtime;
};
struct thread_group_cputimer {
    task_cputime_atomic cputime_atomic;
};

// signal_cache.flags.
constexpr unsigned SIGREC_STOP_STOPPED = 0x01;   // the group stop completed
constexpr unsigned SIGREC_STOP_CONTINUED = 0x02; // SIGCONT since the last stop
constexpr unsigned SIGREC_GROUP_EXIT = 0x04;     // a group exit or a fatal signal is under way
constexpr unsigned SIGREC_CLD_STOPPED = 0x10;    // the parent is owed a stop notification
constexpr unsigned SIGREC_CLD_CONTINUED = 0x20;  // the parent is owed a continue notification
constexpr unsigned SIGREC_STOP_MASK = SIGREC_CLD_STOPPED | SIGREC_CLD_CONTINUED | SIGREC_STOP_STOPPED | SIGREC_STOP_CONTINUED;
constexpr unsigned SIGREC_UNKILLABLE = 0x40; // a namespace's init: fatal signals it has no handler for are ignored
// signal_cache.reaper_bits.
constexpr u32 SIGREC_IS_CHILD_SUBREAPER = 0x80000000;
constexpr u32 SIGREC_HAS_CHILD_SUBREAPER = 0x40000000;
constexpr u32 SIGREC_AUTO_REAP = 0x20000000; // reaped at exit, no signal to the parent

struct signal_cache {
    refcount_t sigcnt; // one per thread, plus holders
    atomic_t live;     // threads not yet exited
    int nr_threads;
    int quick_threads;
    list_head thread_head; // the threads, by their thread_node
    wait_queue_head wait_chldexit;
    task_struct *curr_target;
    sigpending shared_pending;
    list_head forks_in_progress; // fork_in_progress records of forks under way
    int group_exit_code;
    int notify_count;              // threads an exec waits for (negative: woken by exit_notify)
    task_struct *group_exec_task;
    int group_stop_count;
    unsigned int flags;
    ::vorel::core_state *core_state;
    u32 reaper_bits; // SIGREC_IS_CHILD_SUBREAPER, SIGREC_HAS_CHILD_SUBREAPER, SIGREC_AUTO_REAP
    list_head posix_timers;
    list_head ignored_posix_timers; // timers whose signal is ignored now
    atomic_t next_posix_timer_id;   // the next automatic timer id (31 bits)
    bool timer_create_restore_ids;  // timer_create takes the id the caller asks for
    hrtimer real_timer; // the real-time interval timer (monotonic, relative; it_real_fn)
    ktime_t it_real_incr;
    // The group CPU-timer record: the accumulator and the process's expiry bases.
    thread_group_cputimer cputimer;
    ::vorel::posix_cputimers posix_cputimers;
    // The PROF and VIRT interval timers: expiry in nanoseconds of the clock (0: off), period.
    struct cpu_itimer {
        u64 expires;
        u64 incr;
    } it[2];
    tty_struct *tty;      // the controlling terminal (counted)
    ::vorel::pid *tty_old_pgrp; // the foreground group kept after a hangup (counted)
    int leader; // the process leads its session (setsid)
    // The leader's thread-group pid and the process-group and session pids (by kind; the
    // thread kind's slot is unused).
    ::vorel::pid *pids[4];
    // Totals of the threads that have exited and of the reaped children (the c- ones), guarded
    // by stats_lock; the largest resident sizes in pages.
    seqlock_t stats_lock;
    u64 utime, stime, gtime;
    u64 cutime, cstime, cgtime;
    u64 sum_sched_runtime;
    ::vorel::prev_cputime prev_cputime;
    unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
    unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
    unsigned long inblock, oublock, cinblock, coublock;
    unsigned long maxrss, cmaxrss;
    task_io_accounting ioac;
    ::taskstats *stats; // the process's statistics record (made at the first thread exit), or null
    ::vorel::rlimit rlim[RLIM_NLIMITS]; // the process's resource limits
    rwsem cgroup_threadgroup_rwsem; // taken by single-process control-group migrations
    s16 oom_score_adj; // the out-of-memory bias, -1000..1000
    s16 adj_floor;     // the lowest value an unprivileged writer may set
    // The out-of-memory killer's: the address space of a victim (recorded once, with a record
    // reference dropped with this record), and the flag that makes the process the first
    // choice while it allocates on behalf of user space.
    ::vorel::mm_struct *oom_mm;
    bool oom_flag_origin;
    mutex exec_creds_mutex;
    rwsem exec_update_lock;
};

struct sighand_cache {
    refcount_t count;
    wait_queue_head signalfd_wqh;
    spinlock_t siglock;
    signal_action action[_NSIG]; // index n - 1 for signal n
};

// A fork under way, on the creating task's stack: signals sent to the whole group meanwhile
// are added to its set, which becomes the new process's shared pending set.
struct fork_in_progress {
    list_head node;
    u64 signal;
};

// The boot task's records: never freed.
extern signal_cache init_signals;
extern sighand_cache init_sighand;

inline bool thread_group_leader(const task_struct *p) { return p->exit_signal >= 0; }
// Whether two tasks are threads of one process.
inline bool same_thread_group(const task_struct *a, const task_struct *b) { return a->signal == b->signal; }
// Whether the task belongs to process 1.
inline bool is_global_init(const task_struct *t) { return task_tgid_nr(t) == 1; }
// A group exit, a fatal signal or an exec is ending the group's threads.
inline bool signal_group_exit(const signal_cache *sig)
{
    return (sig->flags & SIGREC_GROUP_EXIT) || sig->group_exec_task;
}
// Sets the stop state: the other stop bits are cleared with it.
void signal_set_stop_flags(signal_cache *sig, unsigned flags);
inline bool task_is_stopped(const task_struct *p) { return (READ_ONCE(p->jobctl) & JOB_STOPPED) != 0; }
inline bool task_is_traced(const task_struct *p) { return (READ_ONCE(p->jobctl) & JOB_TRACED) != 0; }
inline bool task_is_stopped_or_traced(const task_struct *p) { return (READ_ONCE(p->jobctl) & (JOB_STOPPED | JOB_TRACED)) != 0; }
// The thread after p in its group's list, wrapping around.
inline task_struct *next_thread(task_struct *p)
{
    list_head *n = READ_ONCE(p->thread_node.next);
    if (n == &p->signal->thread_head)
        n = READ_ONCE(n->next);
    return list_entry(n, &task_struct::thread_node);
}
// The process-group and session pids of the task's process.
inline ::vorel::pid *task_pgrp(const task_struct *p) { return p->signal->pids[PIDKIND_PGID]; }
inline ::vorel::pid *task_session(const task_struct *p) { return p->signal->pids[PIDKIND_SID]; }
// The task's pid record of the kind (under RCU): a task without a signal record is alone in its
// process, its own thread group, in no group or session.
inline ::vorel::pid *task_pid_of_kind(const task_struct *t, pid_type type)
{
    if (type == PIDKIND_PID)
        return rcu_dereference(t->thread_pid);
    if (const signal_cache *sig = t->signal)
        return rcu_dereference(sig->pids[type]);
    return type == PIDKIND_TGID ? rcu_dereference(t->thread_pid) : nullptr;
}
// The soft limit of the task's process (every task has a signal record: the boot
// task's holds the boot table, which the others inherit).
inline unsigned long task_rlimit(const task_struct *p, int limit) { return READ_ONCE(p->signal->rlim[limit].rlim_cur); }
inline bool thread_group_empty(const task_struct *p) { return list_is_singular(&p->signal->thread_head); }
inline int get_nr_threads(const task_struct *p) { return p->signal->nr_threads; }

// Calls fn(task) for each task linked with the pid record by the kind (under RCU or the
// task-list lock) until fn returns false.
template <typename F> inline void pid_for_each_task(::vorel::pid *p, pid_type type, F fn)
{
    if (!p)
        return;
    for (hlist_node *n = rcu_dereference(p->tasks[type].first); n;) {
        hlist_node *next = rcu_dereference(n->next);
        auto *t = reinterpret_cast<task_struct *>(reinterpret_cast<char *>(n - type) -
                                                  __builtin_offsetof(task_struct, pid_links));
        if (!fn(t))
            return;
        n = next;
    }
}

// The threads of p's group, by their thread_node (under RCU or the task-list lock).
#define for_each_thread(p, t)                                                                      \
    for (task_struct *t : list_entries(&(p)->signal->thread_head, &task_struct::thread_node))

// Drops a sigcnt reference; the last frees the record.
void put_signal_struct(signal_cache *sig);
// Drops a count of the handler table; the last frees it.
void __cleanup_sighand(sighand_cache *sighand);
// The cache of the signal-handler tables ("sighand_cache").
extern kmem_cache *sighand_cachep;
// The real-time interval timer's expiry (kernel/time/itimer.cpp): SIGALRM for the process.
hrtimer_restart it_real_fn(hrtimer *timer);

} // namespace vorel
