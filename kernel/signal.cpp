// The signal core: queues of pending signals per thread and per thread group, sending (with
// the permission check, the send-time stop and continue effects, the pending-signal charge and
// the choice of the thread to wake), forced delivery, dequeuing, the delivery loop that runs on
// the way back to user mode, job-control group stops, and the group exit.  Every change to a
// group's signal state is made under its handler table's siglock with interrupts off; parent
// notifications and log messages come after it is dropped.
#include <vorel/cgroup.h>
#include <vorel/bug.h>
#include <vorel/coredump.h>
#include <vorel/crash_services.h>
#include <vorel/init.h>
#include <vorel/kstrtox.h>
#include <vorel/string.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/exit.h>
#include <vorel/hrtimer.h>
#include <vorel/jiffies.h>
#include <vorel/mm_types.h>
#include <vorel/pid.h>
#include <vorel/pidfs.h>
#include <vorel/proc_fs.h>
#include <vorel/file.h>
#include <vorel/err.h>
#include <uapi/vorel/pidfd.h>
#include <vorel/pid_namespace.h>
#include <vorel/pid_task_inline.h>
#include <vorel/posix-timers.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/rcupdate.h>
#include <vorel/rcupdate_inline.h>
#include <vorel/restart_block.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/ptrace.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/slab_fast.h>
#include <vorel/spinlock.h>
#include <vorel/sysctl.h>
#include <vorel/task.h>
#include <vorel/task_work.h>
#include <vorel/thread_info.h>
#include <vorel/time.h>
#include <vorel/uaccess.h>
#include <vorel/user_namespace.h>
#include <vorel/wait_bit.h>
#include <asm/copy_record.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>

namespace vorel {

long do_no_restart_syscall(restart_block *) { return -EINTR; }

constinit int print_fatal_signals = 0;
constinit kmem_cache *sigqueue_cachep = nullptr;

static int print_fatal_signals_setup(char *str)
{
    int v = 0;
    if (kstrtoint(str, 0, &v) == 0)
        print_fatal_signals = v;
    return 1;
}
__setup("print-fatal-signals=", print_fatal_signals_setup);

const ctl_table signal_sysctl_table[] = {
    {.procname = "print-fatal-signals", .data = &print_fatal_signals, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
};
const unsigned int signal_sysctl_table_size = sizeof(signal_sysctl_table) / sizeof(signal_sysctl_table[0]);

static int init_signal_sysctls()
{
    register_sysctl_init("kernel", signal_sysctl_table);
    return 0;
}
subsys_initcall(init_signal_sysctls);

void signals_init()
{
    sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(sigqueue), alignof(sigqueue), SLABF_PANIC, nullptr);
}

// ---- small helpers ----

static bool is_si_special(const kernel_siginfo *info) { return info <= SEND_SIG_PRIV; }
// A send from user space: no information, or a record whose code is 0 or below.
static bool si_fromuser(const kernel_siginfo *info)
{
    return info == SEND_SIG_NOINFO || (!is_si_special(info) && info->si_code <= SI_USER);
}
static void clear_siginfo(kernel_siginfo *info) { memset(info, 0, sizeof(*info)); }

static signal_action *sig_action(task_struct *t, int sig) { return &t->sighand->action[sig - 1]; }
static unsigned long sig_handler(task_struct *t, int sig) { return sig_action(t, sig)->handler; }

// The handler ignores the signal: SIG_IGN, or the default action of the ignore class.
static bool sig_handler_ignored(unsigned long handler, int sig)
{
    return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

// Fatal to the group when taken with the default handler.
static bool sig_fatal(task_struct *t, int sig)
{
    return sig_handler(t, sig) == SIG_DFL && (sig >= SIGRTMIN || !(sig_kernel_ignore(sig) || sig_kernel_stop(sig)));
}

siginfo_layout_kind siginfo_layout(int sig, int si_code)
{
    if (si_code > SI_USER && si_code < SI_KERNEL) {
        struct limit {
            int sig, limit;
            siginfo_layout_kind layout;
        };
        static constexpr limit limits[] = {
            {SIGILL, 11, SIL_FAULT}, {SIGFPE, 15, SIL_FAULT}, {SIGSEGV, 10, SIL_FAULT}, {SIGBUS, 5, SIL_FAULT},
            {SIGTRAP, 6, SIL_FAULT}, {SIGCHLD, 6, SIL_CHLD},  {SIGPOLL, 6, SIL_POLL},   {SIGSYS, 2, SIL_SYS},
        };
        if (sig < SIGRTMIN) {
            for (const limit &l : limits) {
                if (l.sig != sig || si_code > l.limit)
                    continue;
                if (sig == SIGBUS && (si_code == BUS_MCEERR_AR || si_code == BUS_MCEERR_AO))
                    return SIL_FAULT_MCEERR;
                if (sig == SIGSEGV && si_code == SEGV_BNDERR)
                    return SIL_FAULT_BNDERR;
                if (sig == SIGSEGV && si_code == SEGV_PKUERR)
                    return SIL_FAULT_PKUERR;
                if (sig == SIGTRAP && si_code == TRAP_PERF)
                    return SIL_FAULT_PERF_EVENT;
                return l.layout;
            }
        }
        return si_code <= 6 ? SIL_POLL : SIL_KILL;
    }
    if (si_code == SI_TIMER)
        return SIL_TIMER;
    if (si_code == SI_SIGIO)
        return SIL_POLL;
    if (si_code < 0)
        return SIL_RT;
    return SIL_KILL;
}

static bool has_si_pid_and_uid(const kernel_siginfo *info)
{
    if (info->si_code == SI_USER) // kill's code: the SIL_KILL layout, without the look-up
        return true;
    siginfo_layout_kind l = siginfo_layout(info->si_signo, info->si_code);
    return l == SIL_KILL || l == SIL_CHLD || l == SIL_RT;
}

// ---- the SIGPENDING flag ----

bool recalc_sigpending_tsk(task_struct *t)
{
    if ((t->jobctl & (JOB_PENDING_MASK | JOB_TRAP_FREEZE)) || (t->pending.signal & ~t->blocked) ||
        (t->signal->shared_pending.signal & ~t->blocked)) {
        set_tsk_thread_flag(t, tif_sigpending);
        return true;
    }
    return false;
}

void recalc_sigpending()
{
    // The flag is mostly clear already: tested before the atomic clear.
    if (!recalc_sigpending_tsk(current) && test_thread_flag(tif_sigpending))
        clear_thread_flag(tif_sigpending);
}

void calculate_sigpending()
{
    // Signals sent to the group while the fork was under way may be pending already.
    unsigned long flags;
    spin_lock_irqsave(&current->sighand->siglock, flags);
    set_thread_flag(tif_sigpending);
    recalc_sigpending();
    spin_unlock_irqrestore(&current->sighand->siglock, flags);
}

void signal_wake_up_state(task_struct *t, unsigned int state)
{
    set_tsk_thread_flag(t, tif_sigpending);
    state |= TASK_INTERRUPTIBLE;
    // A thread signalling itself in none of those states (the usual self-signal) sees the flag
    // on its way out: the wake-up would change nothing and no other processor runs it.
    if (t == current && !(READ_ONCE(t->state) & state) && !(t->saved_state & state) && !t->se.sched_delayed)
        return;
    // A task that runs now is made to notice the flag; one that sleeps in state is woken.
    if (!wake_up_state(t, state))
        kick_process(t);
}

void signal_wake_up(task_struct *t, bool fatal)
{
    unsigned int state = 0;
    if (fatal && !(t->jobctl & JOB_PTRACE_FROZEN)) {
        t->jobctl &= ~(JOB_STOPPED | JOB_TRACED);
        state = TASK_WAKEKILL | __TASK_TRACED;
    }
    signal_wake_up_state(t, state);
}

// ---- queue entries ----

// One pending signal charged to t's user: the record charged, or null when the limit (unless
// overridden) refuses it.  reader_held: the caller is inside a read-side section already,
// which keeps t's credentials.
template <bool reader_held = false>
static __always_inline ucounts *sigpending_charge(task_struct *t, bool override_rlimit)
{
    if (!reader_held)
        rcu_read_lock_inline();
    ucounts *uc = task_ucounts(t);
    long n = inc_rlimit_get_ucounts_inline(uc, UCOUNT_RLIMIT_SIGPENDING, override_rlimit);
    if (!reader_held)
        rcu_read_unlock_inline();
    if (!n)
        return nullptr;
    if (!override_rlimit && static_cast<unsigned long>(n) > task_rlimit(t, RLIMIT_SIGPENDING)) {
        dec_rlimit_put_ucounts(uc, UCOUNT_RLIMIT_SIGPENDING);
        return nullptr;
    }
    return uc;
}

template <bool reader_held>
static sigqueue *sigqueue_alloc(int sig, task_struct *t, gfp_t gfp, bool override_rlimit)
{
    ucounts *uc = sigpending_charge<reader_held>(t, override_rlimit);
    if (!uc) {
        static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
        if (print_fatal_signals && __ratelimit(&rs))
            printk(KERN_INFO "%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", task_comm(current),
                   task_pid_nr(current), sig);
        return nullptr;
    }
    // The slab's per-processor fast path in line: a signal to a handler takes an entry and its
    // delivery frees it again at once.  Every field is set here but the information, which the
    // sender writes whole.
    auto *q = static_cast<sigqueue *>(kmem_cache_alloc_inline(sigqueue_cachep, gfp, -1));
    if (!q) {
        dec_rlimit_put_ucounts(uc, UCOUNT_RLIMIT_SIGPENDING);
        return nullptr;
    }
    INIT_LIST_HEAD(&q->list);
    q->flags = 0;
    q->ucounts = uc;
    return q;
}

// A timer's preallocated entry is not freed: the reference of its timer that it held is dropped.
static __always_inline void sigqueue_free_inline(sigqueue *q)
{
    if (q->flags & SIGQUEUE_PREALLOC) {
        posixtimer_putref(posixtimer_of_sigq(q));
        return;
    }
    if (q->ucounts)
        dec_rlimit_put_ucounts_inline(q->ucounts, UCOUNT_RLIMIT_SIGPENDING);
    kmem_cache_free_inline(sigqueue_cachep, q);
}
static void __sigqueue_free(sigqueue *q) { sigqueue_free_inline(q); }

void flush_sigqueue(sigpending *queue)
{
    queue->signal = 0;
    for (sigqueue *q : list_entries_safe(&queue->list, &sigqueue::list)) {
        list_del_init(&q->list);
        __sigqueue_free(q);
    }
}

void flush_sigqueue_mask(task_struct *, sigset *mask, sigpending *s)
{
    if (!(s->signal & *mask))
        return;
    s->signal &= ~*mask;
    for (sigqueue *q : list_entries_safe(&s->list, &sigqueue::list)) {
        if (sigismember(mask, q->info.si_signo)) {
            list_del_init(&q->list);
            if ((q->flags & SIGQUEUE_PREALLOC) && q->info.si_code == SI_TIMER)
                posixtimer_sig_ignore(q); // parked with the reference the entry held
            else
                __sigqueue_free(q);
        }
    }
}

// ---- job-control bits ----

bool task_set_jobctl_pending(task_struct *task, unsigned long mask)
{
    BUG_ON(mask & ~(JOB_STOP_SIGNAL_MASK | JOB_STOP_PENDING | JOB_STOP_CONSUME | JOB_TRAP_STOP | JOB_TRAP_NOTIFY |
                    JOB_TRAPPING));
    BUG_ON((mask & JOB_TRAPPING) && !(mask & JOB_PENDING_MASK));
    if (unlikely(fatal_signal_pending(task) || (task->flags & PF_EXITING)))
        return false;
    if (mask & JOB_STOP_SIGNAL_MASK)
        task->jobctl &= ~JOB_STOP_SIGNAL_MASK;
    task->jobctl |= mask;
    return true;
}

void task_clear_jobctl_trapping(task_struct *task)
{
    if (unlikely(task->jobctl & JOB_TRAPPING)) {
        task->jobctl &= ~JOB_TRAPPING;
        wake_up_bit(&task->jobctl, JOB_TRAPPING_BIT);
    }
}

void task_clear_jobctl_pending(task_struct *task, unsigned long mask)
{
    BUG_ON(mask & ~JOB_PENDING_MASK);
    if (mask & JOB_STOP_PENDING)
        mask |= JOB_STOP_CONSUME | JOB_STOP_DEQUEUED;
    task->jobctl &= ~mask;
    if (!(task->jobctl & JOB_PENDING_MASK))
        task_clear_jobctl_trapping(task);
}

void signal_set_stop_flags(signal_cache *sig, unsigned flags)
{
    WARN_ON(sig->flags & SIGREC_GROUP_EXIT);
    sig->flags = (sig->flags & ~SIGREC_STOP_MASK) | flags;
}

bool task_participate_group_stop(task_struct *task)
{
    signal_cache *sig = task->signal;
    bool consume = task->jobctl & JOB_STOP_CONSUME;
    WARN_ON_ONCE(!(task->jobctl & JOB_STOP_PENDING));
    task_clear_jobctl_pending(task, JOB_STOP_PENDING);
    if (!consume)
        return false;
    if (!WARN_ON_ONCE(sig->group_stop_count == 0))
        sig->group_stop_count--;
    if (!sig->group_stop_count && !(sig->flags & SIGREC_STOP_STOPPED)) {
        signal_set_stop_flags(sig, SIGREC_STOP_STOPPED);
        return true;
    }
    return false;
}

void task_join_group_stop(task_struct *task)
{
    unsigned long mask = current->jobctl & JOB_STOP_SIGNAL_MASK;
    signal_cache *sig = current->signal;
    if (sig->group_stop_count) {
        sig->group_stop_count++;
        mask |= JOB_STOP_CONSUME;
    } else if (!(sig->flags & SIGREC_STOP_STOPPED)) {
        return;
    }
    task_set_jobctl_pending(task, mask | JOB_STOP_PENDING);
}

// ---- sending ----

// The thread takes the signal now: it does not block it, is not exiting, and (but for SIGKILL)
// is neither stopped nor traced and either runs now or has no signal pending yet.
static bool wants_signal(int sig, task_struct *p)
{
    if (sigismember(&p->blocked, sig))
        return false;
    if (p->flags & PF_EXITING)
        return false;
    if (sig == SIGKILL)
        return true;
    if (task_is_stopped_or_traced(p))
        return false;
    return !task_sigpending(p) || task_curr(p);
}

// The whole group dies at once (kept out of the path of a signal that is caught).
static noinline void complete_group_exit(int sig, task_struct *p)
{
    signal_cache *signal = p->signal;
    signal->group_exit_code = sig;
    signal->flags = SIGREC_GROUP_EXIT;
    signal->group_stop_count = 0;
    for_each_thread(p, th) {
        task_clear_jobctl_pending(th, JOB_PENDING_MASK);
        sigaddset(&th->pending.signal, SIGKILL);
        signal_wake_up(th, true);
    }
}

static __always_inline void complete_signal(int sig, task_struct *p, int type)
{
    signal_cache *signal = p->signal;
    task_struct *t;
    if (wants_signal(sig, p)) {
        t = p;
    } else if (type == PIDKIND_PID || thread_group_empty(p)) {
        return;
    } else {
        t = signal->curr_target;
        while (!wants_signal(sig, t)) {
            t = next_thread(t);
            if (t == signal->curr_target)
                return;
        }
        signal->curr_target = t;
    }
    if (sig_fatal(p, sig) && !sigismember(&t->real_blocked, sig) &&
        (sig == SIGKILL || (!p->ptrace && !sig_kernel_coredump(sig)))) {
        complete_group_exit(sig, p);
        return;
    }
    signal_wake_up(t, sig == SIGKILL);
}

// The signal is discarded at sending time.
static bool sig_ignored(task_struct *t, int sig, bool force)
{
    if (sigismember(&t->blocked, sig) || sigismember(&t->real_blocked, sig))
        return false;
    if (t->ptrace && sig != SIGKILL)
        return false;
    if (is_global_init(t) && sig_kernel_only(sig))
        return true;
    unsigned long handler = sig_handler(t, sig);
    if (unlikely(t->signal->flags & SIGREC_UNKILLABLE) && handler == SIG_DFL && !(force && sig_kernel_only(sig)))
        return true;
    if (unlikely((t->flags & PF_KTHREAD) && handler == SIG_KTHREAD_KERNEL && !force))
        return true;
    return sig_handler_ignored(handler, sig);
}

// The stop and continue effects of a send of a stop signal or SIGCONT (kept out of the path
// of every other signal).
static noinline void prepare_stop_or_continue(int sig, task_struct *p)
{
    signal_cache *signal = p->signal;
    if (sig_kernel_stop(sig)) {
        sigset flush = sigmask(SIGCONT);
        flush_sigqueue_mask(p, &flush, &signal->shared_pending);
        for_each_thread(p, t)
            flush_sigqueue_mask(t, &flush, &t->pending);
    } else if (sig == SIGCONT) {
        sigset flush = SIG_STOP_SIGNALS;
        flush_sigqueue_mask(p, &flush, &signal->shared_pending);
        for_each_thread(p, t) {
            flush_sigqueue_mask(t, &flush, &t->pending);
            task_clear_jobctl_pending(t, JOB_STOP_PENDING);
            if (likely(!(t->ptrace & PT_SEIZED))) {
                t->jobctl &= ~JOB_STOPPED;
                wake_up_state(t, __TASK_STOPPED);
            } else {
                ptrace_trap_notify(t);
            }
        }
        unsigned why = 0;
        if (signal->flags & SIGREC_STOP_STOPPED)
            why = SIGREC_CLD_CONTINUED;
        else if (signal->group_stop_count)
            why = SIGREC_CLD_STOPPED;
        if (why) {
            signal_set_stop_flags(signal, why | SIGREC_STOP_CONTINUED);
            signal->group_stop_count = 0;
            signal->group_exit_code = 0;
        }
    }
}

// The stop and continue effects of a send, then whether the signal is accepted.
static __always_inline bool prepare_signal(int sig, task_struct *p, bool force)
{
    signal_cache *signal = p->signal;
    if (signal->flags & SIGREC_GROUP_EXIT) {
        if (signal->core_state)
            return sig == SIGKILL;
        return false;
    }
    if (unlikely(sig_kernel_stop(sig) || sig == SIGCONT))
        prepare_stop_or_continue(sig, p);
    return !sig_ignored(p, sig, force);
}

static void signalfd_notify(task_struct *t)
{
    if (unlikely(waitqueue_active(&t->sighand->signalfd_wqh)))
        wake_up(&t->sighand->signalfd_wqh);
}

// The sender's uid as the target's user namespace shows it: from_kuid_munged, with the initial
// namespace's identity map (every valid id to itself) in line.
static __always_inline u32 uid_munged_in(user_namespace *ns, kuid_t kuid)
{
    if (likely(ns == &init_user_ns && kuid != INVALID_UID))
        return kuid;
    return from_kuid_munged(ns, kuid);
}

template <bool reader_held>
static __always_inline int __send_signal_locked(int sig, kernel_siginfo *info, task_struct *t, int type, bool force)
{
    if (!prepare_signal(sig, t, force))
        return 0;
    sigpending *pending = type != PIDKIND_PID ? &t->signal->shared_pending : &t->pending;
    if (sig < SIGRTMIN && sigismember(&pending->signal, sig))
        return 0;
    if (sig != SIGKILL && !(t->flags & PF_KTHREAD)) {
        bool override_rlimit = sig < SIGRTMIN && (is_si_special(info) || info->si_code >= 0);
        sigqueue *q = sigqueue_alloc<reader_held>(sig, t, GFP_ATOMIC, override_rlimit);
        if (q) {
            list_add_tail(&q->list, &pending->list);
            if (info == SEND_SIG_NOINFO) {
                clear_siginfo(&q->info);
                q->info.si_signo = sig;
                q->info.si_code = SI_USER;
                if (!reader_held)
                    rcu_read_lock_inline();
                q->info.kill.pid = __task_pid_nr_ns(current, PIDKIND_TGID, task_active_pid_ns_inline(t));
                q->info.kill.uid = uid_munged_in(task_cred(t)->user_ns, current_uid());
                if (!reader_held)
                    rcu_read_unlock_inline();
            } else if (info == SEND_SIG_PRIV) {
                clear_siginfo(&q->info);
                q->info.si_signo = sig;
                q->info.si_code = SI_KERNEL;
            } else {
                copy_record(&q->info, info);
            }
        } else if (!is_si_special(info) && sig >= SIGRTMIN && info->si_code != SI_USER) {
            // A queued real-time signal with its information cannot be delivered as a bare bit.
            return -EAGAIN;
        }
    }
    signalfd_notify(t);
    sigaddset(&pending->signal, sig);
    if (type > PIDKIND_TGID) {
        // Forks under way pass the signal on to the new process.
        for (fork_in_progress *f : list_entries(&t->signal->forks_in_progress, &fork_in_progress::node)) {
            if (sig == SIGCONT)
                f->signal &= ~SIG_STOP_SIGNALS;
            else if (sig_kernel_stop(sig))
                sigdelset(&f->signal, SIGCONT);
            sigaddset(&f->signal, sig);
        }
    }
    complete_signal(sig, t, type);
    return 0;
}

// Whether the current task has a number in ns.  Its own pid's innermost namespace always
// gives it one, and there its pid record is its own and stays: no look-up is needed.
static bool current_visible_in(pid_namespace *ns)
{
    ::vorel::pid *p = current->thread_pid;
    if (likely(p && p->numbers[p->level].ns == ns))
        return true;
    return __task_pid_nr_ns(current, PIDKIND_PID, ns) != 0;
}

// The send with the siglock held.  reader_held: the caller is inside a read-side section
// already (kill's path), which the target's credentials need; otherwise each read of them takes
// one of its own.
template <bool reader_held>
static __always_inline int send_signal_locked_body(int sig, kernel_siginfo *info, task_struct *t, int type)
{
    bool force = false;
    if (info == SEND_SIG_NOINFO) {
        // A sender the target's pid namespace cannot see.
        force = !current_visible_in(task_active_pid_ns_inline(t));
    } else if (info == SEND_SIG_PRIV) {
        force = true;
    } else if (has_si_pid_and_uid(info)) {
        if (!reader_held)
            rcu_read_lock_inline();
        user_namespace *t_user_ns = task_cred(t)->user_ns;
        if (current_user_ns() != t_user_ns)
            info->kill.uid = from_kuid_munged(t_user_ns, make_kuid(current_user_ns(), info->kill.uid));
        if (!reader_held)
            rcu_read_unlock_inline();
        if (!current_visible_in(task_active_pid_ns_inline(t))) {
            info->kill.pid = 0;
            force = true;
        } else {
            force = info->si_code == SI_KERNEL;
        }
    } else {
        force = info->si_code == SI_KERNEL;
    }
    return __send_signal_locked<reader_held>(sig, info, t, type, force);
}

int send_signal_locked(int sig, kernel_siginfo *info, task_struct *t, int type)
{
    return send_signal_locked_body<false>(sig, info, t, type);
}

// The same inside the caller's read-side section (kill's path).
static noinline int send_signal_locked_reader(int sig, kernel_siginfo *info, task_struct *t, int type)
{
    return send_signal_locked_body<true>(sig, info, t, type);
}

// lock_task_sighand's steps inside the caller's read-side section, which keeps the handlers'
// record while its lock is taken.
static __always_inline sighand_cache *lock_task_sighand_reader(task_struct *task, unsigned long *flags)
{
    sighand_cache *sighand;
    for (;;) {
        sighand = rcu_dereference(task->sighand);
        if (!sighand)
            break;
        spin_lock_irqsave(&sighand->siglock, *flags);
        if (likely(sighand == task->sighand))
            break;
        spin_unlock_irqrestore(&sighand->siglock, *flags);
    }
    return sighand;
}

static __always_inline sighand_cache *lock_task_sighand_inline(task_struct *task, unsigned long *flags)
{
    rcu_read_lock_inline();
    sighand_cache *sighand = lock_task_sighand_reader(task, flags);
    rcu_read_unlock_inline();
    return sighand;
}

sighand_cache *lock_task_sighand(task_struct *task, unsigned long *flags)
{
    return lock_task_sighand_inline(task, flags);
}

void unlock_task_sighand(task_struct *task, unsigned long *flags)
{
    spin_unlock_irqrestore(&task->sighand->siglock, *flags);
}

// reader_held: the caller is inside a read-side section already (kill's path), which keeps the
// handlers' record while its lock is taken and the target's credentials for the send.
template <bool reader_held = false>
static __always_inline int do_send_sig_info_inline(int sig, kernel_siginfo *info, task_struct *p, int type)
{
    unsigned long flags;
    int ret = -ESRCH;
    if (reader_held ? lock_task_sighand_reader(p, &flags) : lock_task_sighand_inline(p, &flags)) {
        ret = reader_held ? send_signal_locked_reader(sig, info, p, type) : send_signal_locked(sig, info, p, type);
        unlock_task_sighand(p, &flags);
    }
    return ret;
}

int do_send_sig_info(int sig, kernel_siginfo *info, task_struct *p, int type)
{
    return do_send_sig_info_inline(sig, info, p, type);
}

// ---- the preallocated timer signal ----

bool posixtimer_init_sigqueue(sigqueue *q)
{
    ucounts *uc = sigpending_charge(current, false);
    if (!uc)
        return false;
    clear_siginfo(&q->info);
    INIT_LIST_HEAD(&q->list);
    q->flags = SIGQUEUE_PREALLOC;
    q->ucounts = uc;
    return true;
}

void posixtimer_sigqueue_release(sigqueue *q)
{
    if (q->ucounts) {
        dec_rlimit_put_ucounts(q->ucounts, UCOUNT_RLIMIT_SIGPENDING);
        q->ucounts = nullptr;
    }
}

static bool posixtimer_ignored(const posix_timer *tmr) { return !list_empty(&tmr->ignored_link); }

// The thread that takes a timer's signal: the current one for its own process's group timer
// (it is running now), else the pid's task.
static task_struct *posixtimer_get_target(posix_timer *tmr)
{
    pid *p = tmr->it_pid;
    if (tmr->it_pid_type != PIDKIND_PID && !(current->flags & PF_EXITING) && current->signal &&
        current->signal->pids[PIDKIND_TGID] == p)
        return current;
    return pid_task(p, static_cast<pid_type>(tmr->it_pid_type));
}

static void posixtimer_queue_sigqueue(sigqueue *q, task_struct *t, int type)
{
    sigpending *pending = type != PIDKIND_PID ? &t->signal->shared_pending : &t->pending;
    int sig = q->info.si_signo;
    list_add_tail(&q->list, &pending->list);
    sigaddset(&pending->signal, sig);
    signalfd_notify(t);
    complete_signal(sig, t, type);
}

void posixtimer_send_sigqueue(posix_timer *tmr)
{
    sigqueue *q = &tmr->sigq;
    int sig = q->info.si_signo;
    rcu_read_lock_inline();
    task_struct *t = posixtimer_get_target(tmr);
    unsigned long flags;
    if (!t || !lock_task_sighand(t, &flags)) {
        rcu_read_unlock_inline();
        return;
    }
    tmr->it_sigqueue_seq = tmr->it_signal_seq;
    bool periodic = tmr->it_interval != 0;
    bool queued = !list_empty(&q->list);
    if (!prepare_signal(sig, t, false)) {
        // Ignored: a periodic timer waits on the ignored list for a handler, holding a
        // reference; a one-shot one is done.
        if (!queued) {
            if (periodic && !posixtimer_ignored(tmr)) {
                refcount_inc(&tmr->refcount);
                list_add(&tmr->ignored_link, &t->signal->ignored_posix_timers);
            } else if (!periodic && posixtimer_ignored(tmr)) {
                list_del_init(&tmr->ignored_link);
                posixtimer_putref(tmr);
            }
        }
    } else if (queued) {
        // Still waiting to be taken: one more expiry it stands for.
        tmr->it_overrun++;
    } else {
        if (posixtimer_ignored(tmr))
            list_del_init(&tmr->ignored_link); // its reference passes to the entry
        else
            refcount_inc(&tmr->refcount);
        posixtimer_queue_sigqueue(q, t, tmr->it_pid_type);
    }
    unlock_task_sighand(t, &flags);
    rcu_read_unlock_inline();
}

// With the siglock held.
void posixtimer_sig_ignore(sigqueue *q)
{
    posix_timer *tmr = posixtimer_of_sigq(q);
    auto owner = reinterpret_cast<uintptr_t>(tmr->it_signal);
    if (tmr->it_interval == 0 || (owner & 1)) {
        posixtimer_putref(tmr); // one-shot, or deleted: nothing to wait for
        return;
    }
    list_add(&tmr->ignored_link, &reinterpret_cast<signal_cache *>(owner)->ignored_posix_timers);
}

// With the siglock held.
void posixtimer_sig_unignore(task_struct *tsk, int sig)
{
    signal_cache *signal = tsk->signal;
    for (posix_timer *tmr : list_entries_safe(&signal->ignored_posix_timers, &posix_timer::ignored_link)) {
        if (tmr->sigq.info.si_signo != sig)
            continue;
        list_del_init(&tmr->ignored_link);
        // A timer set again or deleted since it was parked has nothing left to report.
        task_struct *t = posixtimer_get_target(tmr);
        if (!t || tmr->it_sigqueue_seq != tmr->it_signal_seq || (reinterpret_cast<uintptr_t>(tmr->it_signal) & 1) ||
            !list_empty(&tmr->sigq.list)) {
            posixtimer_putref(tmr);
            continue;
        }
        posixtimer_queue_sigqueue(&tmr->sigq, t, tmr->it_pid_type);
    }
}

// The four uid pairs: the sender's effective or real uid against the target's saved or real.
static bool kill_ok_by_uids(const cred *c, const cred *tc)
{
    return c->euid == tc->suid || c->euid == tc->uid || c->uid == tc->suid || c->uid == tc->uid;
}

// check_kill_permission past its quick answers: a sender from user space to another process.
static noinline int check_kill_permission_other(int sig, task_struct *t)
{
    rcu_read_lock_inline();
    const cred *tc = task_cred(t);
    bool ok = kill_ok_by_uids(current_cred(), tc);
    user_namespace *ns = tc->user_ns;
    rcu_read_unlock_inline();
    if (ok || ns_capable(ns, CAP_KILL))
        return 0;
    if (sig != SIGCONT)
        return -EPERM;
    pid *sid = task_session(t);
    if (sid && sid != task_session(current))
        return -EPERM;
    return 0;
}

static __always_inline int check_kill_permission_inline(int sig, kernel_siginfo *info, task_struct *t)
{
    if (!valid_signal(sig))
        return -EINVAL;
    if (!si_fromuser(info))
        return 0;
    if (same_thread_group(current, t))
        return 0;
    return check_kill_permission_other(sig, t);
}

int check_kill_permission(int sig, kernel_siginfo *info, task_struct *t)
{
    return check_kill_permission_inline(sig, info, t);
}

// reader_held: inside the caller's read-side section, which the lock and the send then use.
template <bool reader_held = false>
static __always_inline int group_send_sig_info_inline(int sig, kernel_siginfo *info, task_struct *p, int type)
{
    int ret = check_kill_permission_inline(sig, info, p);
    if (!ret && sig)
        ret = do_send_sig_info_inline<reader_held>(sig, info, p, type);
    return ret;
}

int group_send_sig_info(int sig, kernel_siginfo *info, task_struct *p, int type)
{
    return group_send_sig_info_inline(sig, info, p, type);
}

// kill_pid_info_type inside the caller's read-side section, which holds across the retries.
static __always_inline int kill_pid_info_type_reader(int sig, kernel_siginfo *info, pid *pid, int type)
{
    for (;;) {
        task_struct *p = pid_task_inline(pid, PIDKIND_PID);
        int error = -ESRCH;
        if (p)
            error = group_send_sig_info_inline<true>(sig, info, p, type);
        // Found, but its handlers were gone: an exec replaced the thread meanwhile.
        if (!p || error != -ESRCH)
            return error;
    }
}

int kill_pid_info_type(int sig, kernel_siginfo *info, pid *pid, int type)
{
    rcu_read_lock_inline();
    int error = kill_pid_info_type_reader(sig, info, pid, type);
    rcu_read_unlock_inline();
    return error;
}

int kill_pid_info(int sig, kernel_siginfo *info, pid *pid) { return kill_pid_info_type(sig, info, pid, PIDKIND_TGID); }

static kernel_siginfo *si_special(int priv) { return priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO; }

int kill_pid(pid *pid, int sig, int priv) { return kill_pid_info(sig, si_special(priv), pid); }

int __kill_pgrp_info(int sig, kernel_siginfo *info, pid *pgrp)
{
    if (!pgrp)
        return -ESRCH;
    bool success = false;
    int retval = -ESRCH;
    pid_for_each_task(pgrp, PIDKIND_PGID, [&](task_struct *p) {
        int err = group_send_sig_info(sig, info, p, PIDKIND_PGID);
        if (!err)
            success = true;
        else
            retval = err;
        return true;
    });
    return success ? 0 : retval;
}

int kill_pgrp_info(int sig, kernel_siginfo *info, pid *pgrp)
{
    read_lock(&tasklist_lock);
    int ret = __kill_pgrp_info(sig, info, pgrp);
    read_unlock(&tasklist_lock);
    return ret;
}

int kill_pgrp(pid *pid, int sig, int priv) { return kill_pgrp_info(sig, si_special(priv), pid); }

int send_sig_info(int sig, kernel_siginfo *info, task_struct *p)
{
    if (!valid_signal(sig))
        return -EINVAL;
    return do_send_sig_info(sig, info, p, PIDKIND_PID);
}

int send_sig(int sig, task_struct *p, int priv) { return send_sig_info(sig, si_special(priv), p); }

int kill_pid_usb_asyncio(int sig, int errno_, u32 addr, pid *pid, const cred *c)
{
    if (!valid_signal(sig))
        return -EINVAL;
    kernel_siginfo info;
    clear_siginfo(&info);
    info.si_signo = sig;
    info.si_errno = errno_;
    info.si_code = SI_ASYNCIO;
    info.fault.addr = addr;
    rcu_read_lock_inline();
    int ret;
    task_struct *p = pid_task(pid, PIDKIND_PID);
    if (!p) {
        ret = -ESRCH;
    } else if (!kill_ok_by_uids(c, task_cred(p))) {
        ret = -EPERM;
    } else if (!sig) {
        ret = 0;
    } else {
        unsigned long flags;
        ret = -ESRCH;
        if (lock_task_sighand(p, &flags)) {
            ret = __send_signal_locked<false>(sig, &info, p, PIDKIND_TGID, false);
            unlock_task_sighand(p, &flags);
        }
    }
    rcu_read_unlock_inline();
    return ret;
}

// ---- forced delivery ----

int force_sig_info_to_task(kernel_siginfo *info, task_struct *t, int mode)
{
    int sig = info->si_signo;
    unsigned long flags;
    spin_lock_irqsave(&t->sighand->siglock, flags);
    signal_action *action = sig_action(t, sig);
    bool ignored = action->handler == SIG_IGN;
    bool blocked = sigismember(&t->blocked, sig);
    if (blocked || ignored || mode != FORCE_SIG_HANDLER) {
        action->handler = SIG_DFL;
        if (mode == FORCE_SIG_EXIT)
            action->flags |= SA_IMMUTABLE;
        if (blocked)
            sigdelset(&t->blocked, sig);
    }
    if (action->handler == SIG_DFL && (!t->ptrace || mode == FORCE_SIG_EXIT))
        t->signal->flags &= ~SIGREC_UNKILLABLE;
    int ret = send_signal_locked(sig, info, t, PIDKIND_PID);
    // Already pending while blocked: the flag was never set.
    if (!task_sigpending(t))
        signal_wake_up(t, false);
    spin_unlock_irqrestore(&t->sighand->siglock, flags);
    return ret;
}

int force_sig_info(kernel_siginfo *info) { return force_sig_info_to_task(info, current, FORCE_SIG_HANDLER); }

static void kernel_info(kernel_siginfo *info, int sig)
{
    clear_siginfo(info);
    info->si_signo = sig;
    info->si_code = SI_KERNEL;
}

void force_sig(int sig)
{
    kernel_siginfo info;
    kernel_info(&info, sig);
    force_sig_info_to_task(&info, current, FORCE_SIG_HANDLER);
}

void force_fatal_sig(int sig)
{
    kernel_siginfo info;
    kernel_info(&info, sig);
    force_sig_info_to_task(&info, current, FORCE_SIG_DEFAULT);
}

void force_exit_sig(int sig)
{
    kernel_siginfo info;
    kernel_info(&info, sig);
    force_sig_info_to_task(&info, current, FORCE_SIG_EXIT);
}

void force_sigsegv(int sig)
{
    if (sig == SIGSEGV)
        force_fatal_sig(SIGSEGV);
    else
        force_sig(SIGSEGV);
}

static void fault_info(kernel_siginfo *info, int sig, int code, unsigned long addr)
{
    clear_siginfo(info);
    info->si_signo = sig;
    info->si_code = code;
    info->fault.addr = u32(addr);
}

int force_sig_fault_to_task(int sig, int code, unsigned long addr, task_struct *t)
{
    kernel_siginfo info;
    fault_info(&info, sig, code, addr);
    return force_sig_info_to_task(&info, t, FORCE_SIG_HANDLER);
}

int force_sig_fault(int sig, int code, unsigned long addr) { return force_sig_fault_to_task(sig, code, addr, current); }

int force_sig_fault_trapno(int sig, int code, unsigned long addr, int trapno)
{
    kernel_siginfo info;
    fault_info(&info, sig, code, addr);
    info.fault.trapno = trapno;
    return force_sig_info(&info);
}

int send_sig_fault(int sig, int code, unsigned long addr, task_struct *t)
{
    kernel_siginfo info;
    fault_info(&info, sig, code, addr);
    return send_sig_info(sig, &info, t);
}

int send_sig_fault_trapno(int sig, int code, unsigned long addr, int trapno, task_struct *t)
{
    kernel_siginfo info;
    fault_info(&info, sig, code, addr);
    info.fault.trapno = trapno;
    return send_sig_info(sig, &info, t);
}

int force_sig_pkuerr(unsigned long addr, u32 pkey)
{
    kernel_siginfo info;
    fault_info(&info, SIGSEGV, SEGV_PKUERR, addr);
    info.fault.pkey = pkey;
    return force_sig_info(&info);
}

static void mceerr_info(kernel_siginfo *info, int code, unsigned long addr, short lsb)
{
    WARN_ON(code != BUS_MCEERR_AO && code != BUS_MCEERR_AR);
    fault_info(info, SIGBUS, code, addr);
    info->fault.addr_lsb = lsb;
}

int force_sig_mceerr(int code, unsigned long addr, short lsb)
{
    kernel_siginfo info;
    mceerr_info(&info, code, addr, lsb);
    return force_sig_info(&info);
}

int send_sig_mceerr(int code, unsigned long addr, short lsb, task_struct *t)
{
    kernel_siginfo info;
    mceerr_info(&info, code, addr, lsb);
    return send_sig_info(SIGBUS, &info, t);
}

int force_sig_bnderr(unsigned long addr, unsigned long lower, unsigned long upper)
{
    kernel_siginfo info;
    fault_info(&info, SIGSEGV, SEGV_BNDERR, addr);
    info.fault.lower = u32(lower);
    info.fault.upper = u32(upper);
    return force_sig_info(&info);
}

int force_sig_ptrace_errno_trap(int errno_, unsigned long addr)
{
    kernel_siginfo info;
    fault_info(&info, SIGTRAP, TRAP_HWBKPT, addr);
    info.si_errno = errno_;
    return force_sig_info(&info);
}

void force_sig_seccomp(int syscall, int reason, bool force_coredump)
{
    kernel_siginfo info;
    clear_siginfo(&info);
    info.si_signo = SIGSYS;
    info.si_code = SYS_SECCOMP;
    info.si_errno = reason;
    info.sys.call_addr = u32(instruction_pointer(current->thread.regs));
    info.sys.syscall = syscall;
    info.sys.arch = 20; // 32-bit big-endian PowerPC
    force_sig_info_to_task(&info, current, force_coredump ? FORCE_SIG_EXIT : FORCE_SIG_HANDLER);
}

int send_sig_perf(unsigned long addr, u32 type, u64 sig_data)
{
    kernel_siginfo info;
    fault_info(&info, SIGTRAP, TRAP_PERF, addr);
    info.fault.perf_data = u32(sig_data);
    info.fault.perf_type = type;
    info.fault.perf_flags = sigismember(&current->blocked, SIGTRAP) ? 1 : 0;
    return send_sig_info(SIGTRAP, &info, current);
}

// ---- dequeuing ----

// The lowest pending unblocked signal of word 0, a synchronous one first; else word 1's lowest.
static int next_signal(const sigpending *pending, const sigset *mask)
{
    sigset x = pending->signal & ~*mask;
    u32 w0 = sigset_word(x, 0);
    if (w0) {
        if (w0 & SIGCLASS_SYNCHRONOUS)
            w0 &= SIGCLASS_SYNCHRONOUS;
        return __builtin_ctz(w0) + 1;
    }
    u32 w1 = sigset_word(x, 1);
    return w1 ? __builtin_ctz(w1) + 33 : 0;
}

// Takes the first entry of sig; a timer's preallocated entry is handed back in *timer_sigq
// instead of being freed.
static noinline void collect_signal(int sig, sigpending *list, kernel_siginfo *info, sigqueue **timer_sigq)
{
    sigqueue *first = nullptr;
    bool still_pending = false;
    for (sigqueue *q : list_entries(&list->list, &sigqueue::list)) {
        if (q->info.si_signo == sig) {
            if (first) {
                still_pending = true;
                break;
            }
            first = q;
        }
    }
    if (!still_pending)
        sigdelset(&list->signal, sig);
    if (first) {
        list_del_init(&first->list);
        copy_record(info, &first->info);
        if ((first->flags & SIGQUEUE_PREALLOC) && first->info.si_code == SI_TIMER)
            *timer_sigq = first;
        else
            sigqueue_free_inline(first);
    } else {
        // Sent without room or information: made up here.
        clear_siginfo(info);
        info->si_signo = sig;
        info->si_code = SI_USER;
    }
}

// In line in dequeue_signal: a set with nothing to take costs no call.
static __always_inline int __dequeue_signal(sigpending *pending, const sigset *mask, kernel_siginfo *info,
                                            sigqueue **timer_sigq)
{
    int sig = next_signal(pending, mask);
    if (sig)
        collect_signal(sig, pending, info, timer_sigq);
    return sig;
}

// One pass of dequeue_signal: the thread's own set first, then the group's.
static __always_inline int dequeue_signal_once(task_struct *tsk, const sigset *mask, kernel_siginfo *info, int *type,
                                               sigqueue **timer_sigq)
{
    *type = PIDKIND_PID;
    int signr = __dequeue_signal(&tsk->pending, mask, info, timer_sigq);
    if (!signr) {
        *type = PIDKIND_TGID;
        signr = __dequeue_signal(&tsk->signal->shared_pending, mask, info, timer_sigq);
        if (unlikely(signr == SIGALRM))
            posixtimer_rearm_itimer(tsk);
    }
    recalc_sigpending();
    return signr;
}

// The passes after a stale timer signal, until one is taken or none is left.
static noinline int dequeue_signal_after_stale(const sigset *mask, kernel_siginfo *info, int *type)
{
    task_struct *tsk = current;
    int signr;
    for (;;) {
        sigqueue *timer_sigq = nullptr;
        signr = dequeue_signal_once(tsk, mask, info, type, &timer_sigq);
        if (!signr)
            return 0;
        if (!timer_sigq || posixtimer_deliver_signal(info, timer_sigq))
            return signr;
    }
}

// With the siglock held.  A timer's signal goes through its timer, which re-arms a periodic
// one; a stale one (the timer was set again or deleted since) is dropped and the next taken.
int dequeue_signal(const sigset *mask, kernel_siginfo *info, int *type)
{
    task_struct *tsk = current;
    sigqueue *timer_sigq = nullptr;
    int signr = dequeue_signal_once(tsk, mask, info, type, &timer_sigq);
    if (!signr)
        return 0;
    if (unlikely(timer_sigq) && !posixtimer_deliver_signal(info, timer_sigq)) {
        signr = dequeue_signal_after_stale(mask, info, type);
        if (!signr)
            return 0;
    }
    if (unlikely(sig_kernel_stop(signr)))
        current->jobctl |= JOB_STOP_DEQUEUED;
    return signr;
}

// A fault signal queued on the thread goes before anything else pending.
static __always_inline int dequeue_synchronous_signal(kernel_siginfo *info)
{
    task_struct *tsk = current;
    sigpending *pending = &tsk->pending;
    sigset x = pending->signal & ~tsk->blocked & sigset(SIGCLASS_SYNCHRONOUS);
    if (!x)
        return 0;
    sigqueue *sync = nullptr;
    for (sigqueue *q : list_entries(&pending->list, &sigqueue::list)) {
        if (q->info.si_code > SI_USER && sigismember(&x, q->info.si_signo)) {
            sync = q;
            break;
        }
    }
    if (!sync)
        return 0;
    bool still_pending = false;
    for (sigqueue *q = list_next_entry(sync, &sigqueue::list); &q->list != &pending->list;
         q = list_next_entry(q, &sigqueue::list)) {
        if (q->info.si_signo == sync->info.si_signo) {
            still_pending = true;
            break;
        }
    }
    int sig = sync->info.si_signo;
    if (!still_pending) {
        sigdelset(&pending->signal, sig);
        recalc_sigpending();
    }
    list_del_init(&sync->list);
    *info = sync->info;
    __sigqueue_free(sync);
    return sig;
}

// ---- masks ----

void retarget_shared_pending(task_struct *tsk, sigset *which)
{
    sigset retarget = tsk->signal->shared_pending.signal & *which;
    if (!retarget)
        return;
    for (task_struct *t = next_thread(tsk); t != tsk; t = next_thread(t)) {
        if (t->flags & PF_EXITING)
            continue;
        if (!(retarget & ~t->blocked))
            continue;
        retarget &= t->blocked;
        if (!task_sigpending(t))
            signal_wake_up(t, false);
        if (!retarget)
            break;
    }
}

static __always_inline void set_current_blocked_inline(const sigset *newset)
{
    task_struct *tsk = current;
    if (tsk->blocked == *newset)
        return;
    spin_lock_irq(&tsk->sighand->siglock);
    if (task_sigpending(tsk)) {
        // Group signals this thread stops taking go to another thread.
        sigset newblocked = *newset & ~tsk->blocked;
        retarget_shared_pending(tsk, &newblocked);
    }
    tsk->blocked = *newset;
    recalc_sigpending();
    spin_unlock_irq(&tsk->sighand->siglock);
}

void __set_current_blocked(const sigset *newset) { set_current_blocked_inline(newset); }

void set_current_blocked(sigset *newset)
{
    sigdelsetmask(newset, SIG_KERNEL_ONLY_SET);
    set_current_blocked_inline(newset);
}

// ---- job control ----

void do_notify_parent_cldstop(task_struct *tsk, bool for_ptracer, int why)
{
    task_struct *parent;
    if (for_ptracer) {
        parent = tsk->parent;
    } else {
        tsk = tsk->group_leader;
        parent = tsk->real_parent;
    }
    kernel_siginfo info;
    clear_siginfo(&info);
    info.si_signo = SIGCHLD;
    info.si_code = why;
    rcu_read_lock_inline();
    info.chld.pid = __task_pid_nr_ns(tsk, PIDKIND_PID, task_active_pid_ns(parent));
    info.chld.uid = from_kuid_munged(task_cred(parent)->user_ns, task_cred(tsk)->uid);
    rcu_read_unlock_inline();
    info.chld.utime = s32(nsec_to_clock_t(tsk->utime));
    info.chld.stime = s32(nsec_to_clock_t(tsk->stime));
    switch (why) {
    case CLD_CONTINUED:
        info.chld.status = SIGCONT;
        break;
    case CLD_STOPPED:
        info.chld.status = tsk->signal->group_exit_code & 0x7f;
        break;
    case CLD_TRAPPED:
        info.chld.status = tsk->exit_code & 0x7f;
        break;
    default:
        BUG();
    }
    sighand_cache *sighand = parent->sighand;
    unsigned long flags;
    spin_lock_irqsave(&sighand->siglock, flags);
    signal_action *ka = &sighand->action[SIGCHLD - 1];
    if (ka->handler != SIG_IGN && !(ka->flags & SA_NOCLDSTOP))
        send_signal_locked(SIGCHLD, &info, parent, PIDKIND_TGID);
    __wake_up_parent(tsk, parent);
    spin_unlock_irqrestore(&sighand->siglock, flags);
}

bool do_signal_stop(int signr)
{
    signal_cache *sig = current->signal;
    if (!(current->jobctl & JOB_STOP_PENDING)) {
        constexpr unsigned long gstop = JOB_STOP_PENDING | JOB_STOP_CONSUME;
        WARN_ON_ONCE(signr & ~JOB_STOP_SIGNAL_MASK);
        if (!likely(current->jobctl & JOB_STOP_DEQUEUED) || unlikely(signal_group_exit(sig)))
            return false;
        if (!(sig->flags & SIGREC_STOP_STOPPED))
            sig->group_exit_code = signr;
        sig->group_stop_count = 0;
        if (task_set_jobctl_pending(current, unsigned(signr) | gstop))
            sig->group_stop_count++;
        for (task_struct *t = next_thread(current); t != current; t = next_thread(t)) {
            if (!task_is_stopped(t) && task_set_jobctl_pending(t, unsigned(signr) | gstop)) {
                sig->group_stop_count++;
                if (likely(!(t->ptrace & PT_SEIZED)))
                    signal_wake_up(t, false);
                else
                    ptrace_trap_notify(t);
            }
        }
    }
    if (unlikely(current->ptrace)) {
        // A tracee stops for its tracer instead.
        task_set_jobctl_pending(current, JOB_TRAP_STOP);
        return false;
    }
    bool notify = false;
    if (current->jobctl & JOB_STOP_PENDING)
        notify = task_participate_group_stop(current);
    current->jobctl |= JOB_STOPPED;
    set_current_state(TASK_WAKEKILL | __TASK_STOPPED);
    spin_unlock_irq(&current->sighand->siglock);
    if (notify) {
        read_lock(&tasklist_lock);
        do_notify_parent_cldstop(current, false, CLD_STOPPED);
        read_unlock(&tasklist_lock);
    }
    // A stopped task counts as frozen for its control group until it runs again.
    cgroup_enter_frozen();
    schedule();
    return true;
}

// Sleeps frozen until the freezer thaws the task or a signal wakes it (siglock held; released).
static void do_freezer_trap()
{
    __set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
    clear_thread_flag(tif_sigpending);
    spin_unlock_irq(&current->sighand->siglock);
    cgroup_enter_frozen();
    schedule();
    // The flag is mostly clear already: tested before the atomic clear.
    if (unlikely(test_thread_flag(tif_notify_signal)))
        clear_thread_flag(tif_notify_signal);
    if (unlikely(task_work_pending(current)))
        task_work_run();
}

// The members of the group have no parent in another process group of the same session (the
// global init, an ignored task and exited tasks alone in their group do not count).
int will_become_orphaned_pgrp(pid *pgrp, task_struct *ignored_task)
{
    int orphaned = 1;
    pid_for_each_task(pgrp, PIDKIND_PGID, [&](task_struct *p) {
        if (p == ignored_task || (p->exit_state && thread_group_empty(p)) || is_global_init(p->real_parent))
            return true;
        if (task_pgrp(p->real_parent) != pgrp && task_session(p->real_parent) == task_session(p)) {
            orphaned = 0;
            return false;
        }
        return true;
    });
    return orphaned;
}

int is_current_pgrp_orphaned()
{
    read_lock(&tasklist_lock);
    int retval = will_become_orphaned_pgrp(task_pgrp(current), nullptr);
    read_unlock(&tasklist_lock);
    return retval;
}

static bool has_stopped_jobs(pid *pgrp)
{
    bool stopped = false;
    pid_for_each_task(pgrp, PIDKIND_PGID, [&](task_struct *p) {
        if (p->signal->flags & SIGREC_STOP_STOPPED) {
            stopped = true;
            return false;
        }
        return true;
    });
    return stopped;
}

void kill_orphaned_pgrp(task_struct *tsk, task_struct *parent)
{
    pid *pgrp = task_pgrp(tsk);
    task_struct *ignored_task = tsk;
    if (!parent)
        parent = tsk->real_parent;
    else
        ignored_task = nullptr;
    if (task_pgrp(parent) != pgrp && task_session(parent) == task_session(tsk) &&
        will_become_orphaned_pgrp(pgrp, ignored_task) && has_stopped_jobs(pgrp)) {
        __kill_pgrp_info(SIGHUP, SEND_SIG_PRIV, pgrp);
        __kill_pgrp_info(SIGCONT, SEND_SIG_PRIV, pgrp);
    }
}

// ---- the delivery loop ----

static void print_fatal_signal(int signr)
{
    mm_struct *mm = current->mm;
    if (mm && mm->exe_file)
        printk(KERN_INFO "%pD: %s: potentially unexpected fatal signal %d.\n", mm->exe_file, task_comm(current),
               signr);
    else
        printk(KERN_INFO "%s: potentially unexpected fatal signal %d.\n", task_comm(current), signr);
    if (pt_regs *regs = current->thread.regs)
        __show_regs(regs);
}

// get_signal past its common case, with the siglock held: from the start (signr 0), or with
// signr just taken and not to be handled by a handler.
static noinline bool get_signal_locked(ksignal *ksig, int signr)
{
    sighand_cache *sighand = current->sighand;
    signal_cache *signal = current->signal;
    if (signr)
        goto taken;
    goto locked;

relock:
    spin_lock_irq(&sighand->siglock);
locked:
    // A stop completed or was undone by SIGCONT since the parent was last told.
    if (unlikely(signal->flags & (SIGREC_CLD_STOPPED | SIGREC_CLD_CONTINUED))) {
        int why = (signal->flags & SIGREC_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
        signal->flags &= ~(SIGREC_CLD_STOPPED | SIGREC_CLD_CONTINUED);
        spin_unlock_irq(&sighand->siglock);
        read_lock(&tasklist_lock);
        do_notify_parent_cldstop(current, false, why);
        task_struct *leader = current->group_leader;
        if (leader->ptrace && !same_thread_group(leader->parent, leader->real_parent))
            do_notify_parent_cldstop(leader, true, why);
        read_unlock(&tasklist_lock);
        goto relock;
    }

    for (;;) {
        if (signal_group_exit(signal)) {
            signr = SIGKILL;
            sigdelset(&current->pending.signal, SIGKILL);
            recalc_sigpending();
            goto fatal;
        }
        if (unlikely(current->jobctl & JOB_STOP_PENDING) && do_signal_stop(0))
            goto relock;
        // A tracee's job-control trap.
        if (unlikely(current->jobctl & JOB_TRAP_MASK)) {
            do_jobctl_trap();
            spin_unlock_irq(&sighand->siglock);
            goto relock;
        }
        // The control-group freezer's trap, unless another job-control request waits.
        if (unlikely(current->jobctl & JOB_TRAP_FREEZE) && !(current->jobctl & JOB_PENDING_MASK)) {
            do_freezer_trap();
            goto relock;
        }
        // Woken from a stop or the freezer: the task counts as frozen no longer, unless its
        // group still freezes, which sets the trap again.
        if (unlikely(cgroup_task_frozen(current))) {
            spin_unlock_irq(&sighand->siglock);
            cgroup_leave_frozen(false);
            goto relock;
        }

        {
            int type = PIDKIND_PID;
            signr = dequeue_synchronous_signal(&ksig->info);
            if (!signr)
                signr = dequeue_signal(&current->blocked, &ksig->info, &type);
            if (!signr)
                break;
            // A tracee shows the signal to its tracer, which may drop or replace it.
            if (unlikely(current->ptrace) && signr != SIGKILL &&
                !(sighand->action[signr - 1].flags & SA_IMMUTABLE)) {
                signr = ptrace_signal(signr, &ksig->info, type);
                if (!signr)
                    continue;
            }
        }
    taken:
        {
            signal_action *ka = &sighand->action[signr - 1];
            if (ka->handler == SIG_IGN)
                continue;
            if (ka->handler != SIG_DFL) {
                ksig->ka = *ka;
                if (ka->flags & SA_RESETHAND)
                    ka->handler = SIG_DFL;
                break;
            }
        }
        if (sig_kernel_ignore(signr))
            continue;
        // A namespace's init takes only the signals that cannot be caught.
        if (unlikely(signal->flags & SIGREC_UNKILLABLE) && !sig_kernel_only(signr))
            continue;
        if (sig_kernel_stop(signr)) {
            // The terminal's stop signals do nothing to an orphaned process group.
            if (signr != SIGSTOP) {
                spin_unlock_irq(&sighand->siglock);
                if (is_current_pgrp_orphaned())
                    goto relock;
                spin_lock_irq(&sighand->siglock);
            }
            if (likely(do_signal_stop(signr)))
                goto relock;
            continue;
        }
    fatal:
        spin_unlock_irq(&sighand->siglock);
        // A frozen task that is killed leaves the frozen state for good.
        if (unlikely(cgroup_task_frozen(current)))
            cgroup_leave_frozen(true);
        current->flags |= PF_SIGNALED;
        if (sig_kernel_coredump(signr) && print_fatal_signals)
            print_fatal_signal(signr);
        // A user worker ends on its own terms.
        if (current->flags & PF_USER_WORKER)
            return true;
        // The dump stops the other threads and, once written, marks the group's exit status.
        if (sig_kernel_coredump(signr))
            vfs_coredump(&ksig->info);
        do_group_exit(signr);
    }
    spin_unlock_irq(&sighand->siglock);
    ksig->sig = signr;
    return signr > 0;
}

bool get_signal(ksignal *ksig)
{
    sighand_cache *sighand = current->sighand;
    signal_cache *signal = current->signal;

    // The flag is mostly clear already: tested before the atomic clear.
    if (unlikely(test_thread_flag(tif_notify_signal)))
        clear_thread_flag(tif_notify_signal);
    if (unlikely(task_work_pending(current)))
        task_work_run();
    if (!task_sigpending(current))
        return false;

    spin_lock_irq(&sighand->siglock);
    // The common case here: nothing to tell the parent, no group exit, no job-control request,
    // trap, freezer or tracer, and the signal taken (if any) has a handler.  Anything else
    // goes the whole way, which tests the same conditions in the same order.
    if (unlikely((signal->flags & (SIGREC_CLD_STOPPED | SIGREC_CLD_CONTINUED)) || signal_group_exit(signal) ||
                 (current->jobctl & (JOB_PENDING_MASK | JOB_TRAP_FREEZE)) || cgroup_task_frozen(current) ||
                 current->ptrace))
        return get_signal_locked(ksig, 0);
    int type = PIDKIND_PID;
    int signr = dequeue_synchronous_signal(&ksig->info);
    if (!signr)
        signr = dequeue_signal(&current->blocked, &ksig->info, &type);
    if (signr) {
        signal_action *ka = &sighand->action[signr - 1];
        if (ka->handler == SIG_IGN || ka->handler == SIG_DFL)
            return get_signal_locked(ksig, signr);
        copy_record(&ksig->ka, ka);
        if (ka->flags & SA_RESETHAND)
            ka->handler = SIG_DFL;
    }
    spin_unlock_irq(&sighand->siglock);
    ksig->sig = signr;
    return signr > 0;
}

void signal_setup_done(int failed, ksignal *ksig, int stepping)
{
    if (failed) {
        force_sigsegv(ksig->sig);
        return;
    }
    clear_restore_sigmask();
    sigset blocked = current->blocked | ksig->ka.mask;
    if (!(ksig->ka.flags & SA_NODEFER))
        sigaddset(&blocked, ksig->sig);
    sigdelsetmask(&blocked, SIG_KERNEL_ONLY_SET);
    set_current_blocked_inline(&blocked);
    if (current->sas_ss_flags & SS_AUTODISARM) {
        current->sas_ss_sp = 0;
        current->sas_ss_size = 0;
        current->sas_ss_flags = SS_DISABLE;
    }
    // A single-stepping tracee stops at the handler's first instruction.
    if (stepping)
        ptrace_notify(SIGTRAP, 0);
}

// ---- exit and group exit ----

void exit_signals(task_struct *tsk)
{
    // A migration sees the thread either before or after it is marked exiting.
    cgroup_threadgroup_change_begin(tsk);
    if (thread_group_empty(tsk) || (tsk->signal->flags & SIGREC_GROUP_EXIT)) {
        tsk->flags |= PF_EXITING;
        cgroup_threadgroup_change_end(tsk);
        return;
    }
    bool group_stop = false;
    spin_lock_irq(&tsk->sighand->siglock);
    tsk->flags |= PF_EXITING;
    cgroup_threadgroup_change_end(tsk);
    if (task_sigpending(tsk)) {
        sigset unblocked = ~tsk->blocked;
        retarget_shared_pending(tsk, &unblocked);
    }
    if (unlikely(tsk->jobctl & JOB_STOP_PENDING) && task_participate_group_stop(tsk))
        group_stop = true;
    spin_unlock_irq(&tsk->sighand->siglock);
    if (unlikely(group_stop)) {
        read_lock(&tasklist_lock);
        do_notify_parent_cldstop(tsk, false, CLD_STOPPED);
        read_unlock(&tasklist_lock);
    }
}

int zap_other_threads(task_struct *p)
{
    int count = 0;
    p->signal->group_stop_count = 0;
    for_each_thread(p, t) {
        task_clear_jobctl_pending(t, JOB_PENDING_MASK);
        if (t == p)
            continue;
        count++;
        if (t->exit_state)
            continue;
        sigaddset(&t->pending.signal, SIGKILL);
        signal_wake_up(t, true);
    }
    return count;
}

[[noreturn]] void do_group_exit(int exit_code)
{
    signal_cache *sig = current->signal;
    if (sig->flags & SIGREC_GROUP_EXIT) {
        exit_code = sig->group_exit_code;
    } else if (sig->group_exec_task) {
        exit_code = 0;
    } else {
        sighand_cache *const sighand = current->sighand;
        spin_lock_irq(&sighand->siglock);
        if (sig->flags & SIGREC_GROUP_EXIT) {
            exit_code = sig->group_exit_code;
        } else if (sig->group_exec_task) {
            exit_code = 0;
        } else {
            sig->group_exit_code = exit_code;
            sig->flags = SIGREC_GROUP_EXIT;
            zap_other_threads(current);
        }
        spin_unlock_irq(&sighand->siglock);
    }
    do_exit(exit_code);
}

long sys_exit_group(int error_code) { do_group_exit((error_code & 0xff) << 8); }

// ---- maintenance ----

void flush_signals(task_struct *t)
{
    unsigned long flags;
    spin_lock_irqsave(&t->sighand->siglock, flags);
    clear_tsk_thread_flag(t, tif_sigpending);
    flush_sigqueue(&t->pending);
    flush_sigqueue(&t->signal->shared_pending);
    spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

void ignore_signals(task_struct *t)
{
    for (signal_action &ka : t->sighand->action)
        ka.handler = SIG_IGN;
    flush_signals(t);
}

void flush_signal_handlers(task_struct *t, int force_default)
{
    for (signal_action &ka : t->sighand->action) {
        if (force_default || ka.handler != SIG_IGN)
            ka.handler = SIG_DFL;
        ka.flags = 0;
        ka.restorer = 0;
        ka.mask = 0;
    }
}

// Drops the timer entries (code -2) of a set; a bit goes only when no other entry kept it.
static void flush_itimer_set(sigpending *pending)
{
    sigset kept = 0, dropped = 0;
    for (sigqueue *q : list_entries_safe(&pending->list, &sigqueue::list)) {
        if (q->info.si_code == SI_TIMER) {
            sigaddset(&dropped, q->info.si_signo);
            list_del_init(&q->list);
            __sigqueue_free(q);
        } else {
            sigaddset(&kept, q->info.si_signo);
        }
    }
    pending->signal &= ~(dropped & ~kept);
}

void flush_itimer_signals()
{
    task_struct *tsk = current;
    unsigned long flags;
    spin_lock_irqsave(&tsk->sighand->siglock, flags);
    flush_itimer_set(&tsk->pending);
    flush_itimer_set(&tsk->signal->shared_pending);
    spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
}

int kernel_sigaction(int sig, unsigned long handler)
{
    if (!valid_signal(sig) || sig < 1)
        return -EINVAL;
    spin_lock_irq(&current->sighand->siglock);
    current->sighand->action[sig - 1].handler = handler;
    if (handler == SIG_IGN) {
        sigset mask = sigmask(sig);
        flush_sigqueue_mask(current, &mask, &current->signal->shared_pending);
        flush_sigqueue_mask(current, &mask, &current->pending);
        recalc_sigpending();
    }
    spin_unlock_irq(&current->sighand->siglock);
    return 0;
}

bool unhandled_signal(task_struct *tsk, int sig)
{
    unsigned long handler = sig_handler(tsk, sig);
    if (is_global_init(tsk))
        return true;
    if (handler != SIG_IGN && handler != SIG_DFL)
        return false;
    if (fatal_signal_pending(tsk))
        return false;
    return !tsk->ptrace;
}


} // namespace vorel

namespace vorel {

// ---- the signal system calls -----------------------------------------------------------------
//
// Sending (kill, tkill, tgkill, the queueing calls, pidfd_send_signal), actions (sigaction in its
// two formats and signal), masks, pending sets, waits, the alternate stack and restart_syscall,
// with the user siginfo format and the rules for a siginfo a user supplies.  Sets cross the
// boundary as two 32-bit words, signals 1-32 first.

namespace {

template <typename T = void> T *sig_uptr(unsigned long v) { return reinterpret_cast<T *>(v); }

constexpr unsigned long SA_KEPT_FLAGS = 0xdc000807; // the flag bits an action keeps
constexpr unsigned long SA_SIGNAL_ONESHOT = SA_RESETHAND | SA_NODEFER;
constexpr size_t MINSIGSTKSZ = 2048;
constexpr unsigned PIDFD_SIGNAL_THREAD = 1, PIDFD_SIGNAL_THREAD_GROUP = 2, PIDFD_SIGNAL_PROCESS_GROUP = 4;

// A set in the user format: two words, signals 1-32 first.
int get_user_sigset(sigset *set, const void *from)
{
    u32 w[2];
    if (copy_from_user(w, from, sizeof(w)))
        return -EFAULT;
    *set = sigset_from_words(w[0], w[1]);
    return 0;
}
int put_user_sigset(void *to, sigset set, size_t size = 8)
{
    u32 w[2] = {sigset_word(set, 0), sigset_word(set, 1)};
    return copy_to_user(to, w, size) ? -EFAULT : 0;
}

// The per-signal limits of the kernel codes (0: the signal has no table of its own), which a
// user-supplied record must keep within for its layout to count as known.
int sig_code_limit(int sig)
{
    switch (sig) {
    case SIGILL: return 11;
    case SIGTRAP: return 6;
    case SIGBUS: return 5;
    case SIGFPE: return 15;
    case SIGSEGV: return 10;
    case SIGCHLD: return 6;
    case SIGPOLL: return 6;
    case SIGSYS: return 2;
    default: return 0;
    }
}

// Whether the layout of a user-supplied record is one the kernel knows (else its 96 trailing
// bytes must be zero).
bool known_siginfo_layout(int sig, int code)
{
    if (code == SI_KERNEL || (code >= SI_DETHREAD && code <= SI_USER) || code == SI_ASYNCNL)
        return true;
    if (code > SI_USER && code < SI_KERNEL) {
        int limit = sig >= 1 && sig < SIGRTMIN ? sig_code_limit(sig) : 0;
        return limit && code <= limit;
    }
    return false;
}

// The information of kill-style sends: user origin, the caller's process and real uid.
void prepare_kill_siginfo(int sig, kernel_siginfo *info, int code)
{
    __builtin_memset(info, 0, sizeof(*info)); // a few stores of a known size, in line
    info->si_signo = sig;
    info->si_code = code;
    // The caller's own records: they stay while it runs, so no read-side section is needed.
    info->kill.pid = pid_nr_ns(task_pid_of_kind(current, PIDKIND_TGID), ns_of_pid(current->thread_pid));
    info->kill.uid = uid_munged_in(current_user_ns(), current_uid());
}

// The check of a record's layout: an unknown one must have 96 zero bytes after the first 32.
int check_user_siginfo_tail(const kernel_siginfo *info, const void *from)
{
    if (known_siginfo_layout(info->si_signo, info->si_code))
        return 0;
    int ret = check_zeroed_user(static_cast<const char *>(from) + sizeof(*info), SI_USER_SIZE - sizeof(*info));
    if (ret < 0)
        return ret;
    return ret ? 0 : -E2BIG;
}

// A user-supplied record with its signal number replaced by sig, then checked: 0, -EFAULT or
// -E2BIG.
int copy_siginfo_from_user_sig(kernel_siginfo *info, const void *from, int sig)
{
    if (copy_from_user(info, from, sizeof(*info)))
        return -EFAULT;
    info->si_signo = sig;
    return check_user_siginfo_tail(info, from);
}

// A code a process may not forge for another: kill's (0 and above) and tkill's.
bool forged_code(int code) { return code >= 0 || code == SI_TKILL; }

int do_send_specific(int tgid, int pid_nr, int sig, kernel_siginfo *info)
{
    int error = -ESRCH;
    rcu_read_lock_inline();
    task_struct *p = find_task_by_vpid(pid_nr);
    if (p && (tgid <= 0 || __task_pid_nr_ns(p, PIDKIND_TGID, nullptr) == tgid)) {
        error = check_kill_permission(sig, info, p);
        if (!error && sig) {
            error = do_send_sig_info(sig, info, p, PIDKIND_PID);
            // A thread already releasing its signal state counts as having taken the signal.
            if (error == -ESRCH)
                error = 0;
        }
    }
    rcu_read_unlock_inline();
    return error;
}

int do_tkill(int tgid, int pid_nr, int sig)
{
    kernel_siginfo info;
    prepare_kill_siginfo(sig, &info, SI_TKILL);
    return do_send_specific(tgid, pid_nr, sig, &info);
}


// kill(-1): every process but the caller's own and those numbered 1 or below.
int kill_everyone(int sig, kernel_siginfo *info)
{
    int retval = 0, count = 0;
    read_lock(&tasklist_lock);
    for (task_struct *p : list_entries(&idle_task(0)->tasks, &task_struct::tasks)) {
        if (__task_pid_nr_ns(p, PIDKIND_TGID, nullptr) > 1 && !same_thread_group(p, current)) {
            int err = group_send_sig_info(sig, info, p, SIGTYPE_ALL);
            ++count;
            if (err != -EPERM)
                retval = err;
        }
    }
    read_unlock(&tasklist_lock);
    return count ? retval : -ESRCH;
}

int kill_something_info(int sig, kernel_siginfo *info, int pid_nr)
{
    if (pid_nr > 0) {
        rcu_read_lock_inline();
        int ret = kill_pid_info_type_reader(sig, info, find_vpid_inline(pid_nr), PIDKIND_TGID);
        rcu_read_unlock_inline();
        return ret;
    }
    if (pid_nr == -2147483647 - 1)
        return -ESRCH;
    if (pid_nr == -1)
        return kill_everyone(sig, info);
    read_lock(&tasklist_lock);
    int ret = __kill_pgrp_info(sig, info, pid_nr ? find_vpid(-pid_nr) : task_pgrp(current));
    read_unlock(&tasklist_lock);
    return ret;
}

// The caller's alternate stack as a record reports it.
bool on_sig_stack(unsigned long sp)
{
    task_struct *t = current;
    if (t->sas_ss_flags & SS_AUTODISARM)
        return false;
    return sp > t->sas_ss_sp && sp - t->sas_ss_sp <= t->sas_ss_size;
}
unsigned sas_ss_flags(unsigned long sp)
{
    if (!current->sas_ss_size)
        return SS_DISABLE;
    return on_sig_stack(sp) ? SS_ONSTACK : 0;
}

unsigned long user_sp() { return current->thread.regs ? current->thread.regs->gpr[1] : 0; }

// The interruptible sleep of pause and sigsuspend: until a signal or signal-like notification.
void sleep_until_signal()
{
    while (!signal_pending(current)) {
        __set_current_state(TASK_INTERRUPTIBLE);
        schedule();
    }
    __set_current_state(TASK_RUNNING);
}

} // namespace

int copy_siginfo_to_user(void *to, const kernel_siginfo *from)
{
    if (copy_to_user(to, from, sizeof(*from)))
        return -EFAULT;
    if (clear_user(static_cast<char *>(to) + sizeof(*from), SI_USER_SIZE - sizeof(*from)))
        return -EFAULT;
    return 0;
}

int copy_siginfo_from_user(kernel_siginfo *to, const void *from)
{
    if (copy_from_user(to, from, sizeof(*to)))
        return -EFAULT;
    return check_user_siginfo_tail(to, from);
}

// ---- sending ----

// In line in the table's entry, which then keeps the only frame.
static __always_inline long sys_kill(int pid_nr, int sig)
{
    kernel_siginfo info;
    prepare_kill_siginfo(sig, &info, SI_USER);
    return kill_something_info(sig, &info, pid_nr);
}

long sys_tkill(int pid_nr, int sig)
{
    if (pid_nr <= 0)
        return -EINVAL;
    return do_tkill(0, pid_nr, sig);
}

long sys_tgkill(int tgid, int pid_nr, int sig)
{
    if (pid_nr <= 0 || tgid <= 0)
        return -EINVAL;
    return do_tkill(tgid, pid_nr, sig);
}

long sys_rt_sigqueueinfo(int pid_nr, int sig, const void *uinfo)
{
    kernel_siginfo info;
    int ret = copy_siginfo_from_user_sig(&info, uinfo, sig);
    if (ret)
        return ret;
    if (forged_code(info.si_code) && task_pid_vnr(current) != pid_nr)
        return -EPERM;
    rcu_read_lock_inline();
    ret = kill_pid_info(sig, &info, find_vpid(pid_nr));
    rcu_read_unlock_inline();
    return ret;
}

long sys_rt_tgsigqueueinfo(int tgid, int pid_nr, int sig, const void *uinfo)
{
    kernel_siginfo info;
    int ret = copy_siginfo_from_user_sig(&info, uinfo, sig);
    if (ret)
        return ret;
    if (pid_nr <= 0 || tgid <= 0)
        return -EINVAL;
    if (forged_code(info.si_code) && task_pid_vnr(current) != pid_nr)
        return -EPERM;
    return do_send_specific(tgid, pid_nr, sig, &info);
}

// The signal of pidfd_send_signal to its target (type: the default kind of the target).
static long pidfd_send_signal_to(::vorel::pid *target, int type, int sig, const void *uinfo, unsigned int flags)
{
    if (flags & PIDFD_SIGNAL_THREAD)
        type = PIDKIND_PID;
    else if (flags & PIDFD_SIGNAL_THREAD_GROUP)
        type = PIDKIND_TGID;
    else if (flags & PIDFD_SIGNAL_PROCESS_GROUP)
        type = PIDKIND_PGID;

    kernel_siginfo info;
    if (uinfo) {
        int ret = copy_siginfo_from_user(&info, uinfo);
        if (ret)
            return ret;
        if (info.si_signo != sig)
            return -EINVAL;
        bool own = target == task_pid(current) && type != PIDKIND_PGID;
        if (!own && forged_code(info.si_code))
            return -EPERM;
    } else {
        prepare_kill_siginfo(sig, &info, type == PIDKIND_PID ? SI_TKILL : SI_USER);
    }
    if (type == PIDKIND_PGID)
        return kill_pgrp_info(sig, &info, target);
    return kill_pid_info_type(sig, &info, target, type);
}

long sys_pidfd_send_signal(int pidfd, int sig, const void *uinfo, unsigned int flags)
{
    if (flags & ~(PIDFD_SIGNAL_THREAD | PIDFD_SIGNAL_THREAD_GROUP | PIDFD_SIGNAL_PROCESS_GROUP))
        return -EINVAL;
    if (flags & (flags - 1))
        return -EINVAL;
    int type;
    ::vorel::pid *target;
    if (pidfd == PIDFD_SELF_THREAD) {
        target = task_pid(current);
        type = PIDKIND_PID;
    } else if (pidfd == PIDFD_SELF_THREAD_GROUP) {
        target = current->signal->pids[PIDKIND_TGID];
        type = PIDKIND_TGID;
    } else {
        // A pidfd, or the directory of a process in proc.
        if (pidfd < 0)
            return -EBADF;
        ::vorel::fd f = fdget(unsigned(pidfd));
        if (fd_empty(f))
            return -EBADF;
        target = pidfd_pid(fd_file(f));
        bool thread = !IS_ERR(target) && (fd_file(f)->f_flags & PIDFD_THREAD);
        if (IS_ERR(target))
            target = tgid_pidfd_to_pid(fd_file(f));
        if (IS_ERR(target)) {
            fdput(f);
            return PTR_ERR(target);
        }
        get_pid(target);
        fdput(f);
        // Only pids the caller's namespace or one below it can see.
        pid_namespace *active = task_active_pid_ns(current);
        if (!active || !pidns_is_ancestor(ns_of_pid(target), active)) {
            put_pid(target);
            return -EINVAL;
        }
        long ret = pidfd_send_signal_to(target, thread ? PIDKIND_PID : PIDKIND_TGID, sig, uinfo, flags);
        put_pid(target);
        return ret;
    }
    return pidfd_send_signal_to(target, type, sig, uinfo, flags);
}

// ---- actions ----

int do_sigaction(int sig, signal_action *act, signal_action *oact)
{
    task_struct *p = current;
    if (!valid_signal(sig) || sig < 1 || (act && sig_kernel_only(sig)))
        return -EINVAL;
    sighand_cache *sh = p->sighand;
    signal_action *k = &sh->action[sig - 1];
    spin_lock_irq(&sh->siglock);
    if (k->flags & SA_IMMUTABLE) {
        spin_unlock_irq(&sh->siglock);
        return -EINVAL;
    }
    if (oact) {
        *oact = *k;
        oact->flags &= SA_KEPT_FLAGS;
    }
    if (act) {
        bool was_ignored = sig_handler_ignored(k->handler, sig);
        *k = *act;
        k->flags &= SA_KEPT_FLAGS;
        sigdelsetmask(&k->mask, SIG_KERNEL_ONLY_SET);
        // No longer ignored: the timers parked for it queue their signals again.
        if (was_ignored && !sig_handler_ignored(k->handler, sig))
            posixtimer_sig_unignore(p, sig);
        // Made ignored: the signal is discarded wherever it is pending, blocked or not.
        if (sig_handler_ignored(k->handler, sig)) {
            sigset mask = sigmask(sig);
            flush_sigqueue_mask(p, &mask, &p->signal->shared_pending);
            for_each_thread(p, t)
                flush_sigqueue_mask(p, &mask, &t->pending);
        }
    }
    spin_unlock_irq(&sh->siglock);
    return 0;
}

long sys_rt_sigaction(int sig, const void *act, void *oact, size_t sigsetsize)
{
    if (sigsetsize != 8)
        return -EINVAL;
    signal_action new_sa, old_sa;
    if (act) {
        u32 w[5];
        if (copy_from_user(w, act, sizeof(w)))
            return -EFAULT;
        new_sa = {w[0], w[1], w[2], sigset_from_words(w[3], w[4])};
    }
    int ret = do_sigaction(sig, act ? &new_sa : nullptr, oact ? &old_sa : nullptr);
    if (!ret && oact) {
        u32 w[5] = {u32(old_sa.handler), u32(old_sa.flags), u32(old_sa.restorer), sigset_word(old_sa.mask, 0),
                    sigset_word(old_sa.mask, 1)};
        if (copy_to_user(oact, w, sizeof(w)))
            return -EFAULT;
    }
    return ret;
}

long sys_sigaction(int sig, const void *act, void *oact)
{
    signal_action new_sa, old_sa;
    if (act) {
        u32 w[4];
        if (!access_ok(act, sizeof(w)) || copy_from_user(w, act, sizeof(w)))
            return -EFAULT;
        new_sa = {w[0], w[2], w[3], sigset_from_words(w[1], 0)};
    }
    if (oact && !access_ok(oact, 16))
        return -EFAULT;
    int ret = do_sigaction(sig, act ? &new_sa : nullptr, oact ? &old_sa : nullptr);
    if (!ret && oact) {
        u32 w[4] = {u32(old_sa.handler), sigset_word(old_sa.mask, 0), u32(old_sa.flags), u32(old_sa.restorer)};
        if (copy_to_user(oact, w, sizeof(w)))
            return -EFAULT;
    }
    return ret;
}

long sys_signal(int sig, unsigned long handler)
{
    signal_action new_sa = {handler, SA_SIGNAL_ONESHOT, 0, 0}, old_sa;
    int ret = do_sigaction(sig, &new_sa, &old_sa);
    return ret ? ret : long(old_sa.handler);
}

// ---- masks ----

int sigprocmask(int how, sigset *set, sigset *oldset)
{
    task_struct *tsk = current;
    if (oldset)
        *oldset = tsk->blocked;
    sigset newset;
    switch (how) {
    case SIG_BLOCK: newset = tsk->blocked | *set; break;
    case SIG_UNBLOCK: newset = tsk->blocked & ~*set; break;
    case SIG_SETMASK: newset = *set; break;
    default: return -EINVAL;
    }
    __set_current_blocked(&newset);
    return 0;
}

long sys_rt_sigprocmask(int how, const void *nset, void *oset, size_t sigsetsize)
{
    if (sigsetsize != 8)
        return -EINVAL;
    sigset old_set = current->blocked;
    if (nset) {
        sigset new_set;
        if (get_user_sigset(&new_set, nset))
            return -EFAULT;
        sigdelsetmask(&new_set, SIG_KERNEL_ONLY_SET);
        int error = sigprocmask(how, &new_set, nullptr);
        if (error)
            return error;
    }
    if (oset && put_user_sigset(oset, old_set))
        return -EFAULT;
    return 0;
}

long sys_sigprocmask(int how, const u32 *nset, u32 *oset)
{
    u32 old_word = sigset_word(current->blocked, 0);
    if (nset) {
        u32 word;
        if (copy_from_user(&word, nset, 4))
            return -EFAULT;
        sigset blocked = current->blocked;
        switch (how) {
        case SIG_BLOCK: blocked |= word; break;
        case SIG_UNBLOCK: blocked &= ~sigset(word); break;
        case SIG_SETMASK: blocked = sigset_from_words(word, sigset_word(blocked, 1)); break;
        default: return -EINVAL;
        }
        set_current_blocked(&blocked);
    }
    if (oset && copy_to_user(oset, &old_word, 4))
        return -EFAULT;
    return 0;
}

long sys_sgetmask() { return long(sigset_word(current->blocked, 0)); }

long sys_ssetmask(u32 word)
{
    long old = long(sigset_word(current->blocked, 0));
    sigset set = word;
    set_current_blocked(&set);
    return old;
}

// ---- pending sets and waits ----

long sys_rt_sigpending(void *uset, size_t sigsetsize)
{
    if (sigsetsize > 8)
        return -EINVAL;
    task_struct *t = current;
    spin_lock_irq(&t->sighand->siglock);
    sigset pending = (t->pending.signal | t->signal->shared_pending.signal) & t->blocked;
    spin_unlock_irq(&t->sighand->siglock);
    return put_user_sigset(uset, pending, sigsetsize);
}

long sys_sigpending(u32 *uset) { return sys_rt_sigpending(uset, 4); }

long sys_pause()
{
    sleep_until_signal();
    return -ERESTARTNOHAND;
}

long sigsuspend(sigset *set)
{
    current->saved_sigmask = current->blocked;
    set_current_blocked(set);
    sleep_until_signal();
    set_restore_sigmask();
    return -ERESTARTNOHAND;
}

long sys_rt_sigsuspend(const void *unewset, size_t sigsetsize)
{
    if (sigsetsize != 8)
        return -EINVAL;
    sigset newset;
    if (get_user_sigset(&newset, unewset))
        return -EFAULT;
    return sigsuspend(&newset);
}

long sys_sigsuspend(u32 word)
{
    sigset set = word;
    return sigsuspend(&set);
}

int set_user_sigmask(const void *umask, size_t sigsetsize)
{
    if (!umask)
        return 0;
    if (sigsetsize != 8)
        return -EINVAL;
    sigset kmask;
    if (get_user_sigset(&kmask, umask))
        return -EFAULT;
    set_restore_sigmask();
    current->saved_sigmask = current->blocked;
    set_current_blocked(&kmask);
    return 0;
}

int do_sigtimedwait(const sigset *which, kernel_siginfo *info, const timespec64 *ts)
{
    task_struct *tsk = current;
    ktime_t timeout = KTIME_MAX, *to = nullptr;
    if (ts) {
        if (ts->tv_sec < 0 || u64(ts->tv_nsec) > 999999999ull)
            return -EINVAL;
        timeout = ts->tv_sec >= 9223372036ll ? KTIME_MAX : timespec64_to_ktime(*ts);
        to = &timeout;
    }
    // What is dequeued: the waited set without SIGKILL and SIGSTOP; the rest stays put.
    sigset mask = *which;
    sigdelsetmask(&mask, SIG_KERNEL_ONLY_SET);
    mask = ~mask;
    int type, ret = 0;
    spin_lock_irq(&tsk->sighand->siglock);
    int sig = dequeue_signal(&mask, info, &type);
    if (!sig && timeout) {
        // The waited signals are unblocked for the sleep, so their arrival wakes it.
        tsk->real_blocked = tsk->blocked;
        tsk->blocked &= mask;
        recalc_sigpending();
        spin_unlock_irq(&tsk->sighand->siglock);
        __set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
        ret = schedule_hrtimeout_range(to, tsk->timer_slack_ns, HRTIMER_MODE_REL);
        spin_lock_irq(&tsk->sighand->siglock);
        tsk->blocked = tsk->real_blocked;
        tsk->real_blocked = 0;
        recalc_sigpending();
        sig = dequeue_signal(&mask, info, &type);
    }
    spin_unlock_irq(&tsk->sighand->siglock);
    if (sig)
        return sig;
    return ret ? -EINTR : -EAGAIN;
}

namespace {

long rt_sigtimedwait_common(const void *uthese, void *uinfo, const void *uts, size_t sigsetsize,
                            int (*get_ts)(timespec64 *, const void *))
{
    if (sigsetsize != 8)
        return -EINVAL;
    sigset these;
    if (get_user_sigset(&these, uthese))
        return -EFAULT;
    timespec64 ts;
    if (uts && get_ts(&ts, uts))
        return -EFAULT;
    kernel_siginfo info;
    long ret = do_sigtimedwait(&these, &info, uts ? &ts : nullptr);
    if (ret > 0 && uinfo && copy_siginfo_to_user(uinfo, &info))
        ret = -EFAULT;
    return ret;
}

} // namespace

long sys_rt_sigtimedwait(const void *uthese, void *uinfo, const void *uts, size_t sigsetsize)
{
    return rt_sigtimedwait_common(uthese, uinfo, uts, sigsetsize, get_timespec64);
}

long sys_rt_sigtimedwait_time32(const void *uthese, void *uinfo, const void *uts, size_t sigsetsize)
{
    return rt_sigtimedwait_common(uthese, uinfo, uts, sigsetsize, get_old_timespec32);
}

// ---- the alternate stack ----

int do_sigaltstack(const stack_t32 *ss, stack_t32 *oss, unsigned long sp, size_t min_ss_size)
{
    task_struct *t = current;
    if (oss) {
        oss->ss_sp = u32(t->sas_ss_sp);
        oss->ss_size = u32(t->sas_ss_size);
        oss->ss_flags = s32(sas_ss_flags(sp) | (t->sas_ss_flags & SS_AUTODISARM));
    }
    if (ss) {
        unsigned long ss_sp = ss->ss_sp;
        size_t ss_size = ss->ss_size;
        unsigned ss_flags = unsigned(ss->ss_flags);
        if (on_sig_stack(sp))
            return -EPERM;
        unsigned ss_mode = ss_flags & ~SS_AUTODISARM;
        if (ss_mode != SS_DISABLE && ss_mode != SS_ONSTACK && ss_mode != 0)
            return -EINVAL;
        if (t->sas_ss_sp == ss_sp && t->sas_ss_size == ss_size && t->sas_ss_flags == ss_flags)
            return 0;
        if (ss_mode == SS_DISABLE) {
            ss_size = 0;
            ss_sp = 0;
        } else if (ss_size < min_ss_size) {
            return -ENOMEM;
        }
        t->sas_ss_sp = ss_sp;
        t->sas_ss_size = ss_size;
        t->sas_ss_flags = ss_flags;
    }
    return 0;
}

long sys_sigaltstack(const stack_t32 *uss, stack_t32 *uoss)
{
    stack_t32 new_ss, old_ss;
    if (uss && copy_from_user(&new_ss, uss, sizeof(new_ss)))
        return -EFAULT;
    int err = do_sigaltstack(uss ? &new_ss : nullptr, uoss ? &old_ss : nullptr, user_sp(), MINSIGSTKSZ);
    if (!err && uoss && copy_to_user(uoss, &old_ss, sizeof(old_ss)))
        err = -EFAULT;
    return err;
}

int restore_altstack(const stack_t32 *uss)
{
    stack_t32 new_ss;
    if (copy_from_user(&new_ss, uss, sizeof(new_ss)))
        return -EFAULT;
    do_sigaltstack(&new_ss, nullptr, user_sp(), MINSIGSTKSZ);
    return 0;
}

int __save_altstack(stack_t32 *uss, unsigned long sp)
{
    task_struct *t = current;
    // With the auto-disarm bit kept, the return from the handler arms the stack again.
    stack_t32 rec = {u32(t->sas_ss_sp), s32(sas_ss_flags(sp) | (t->sas_ss_flags & SS_AUTODISARM)), u32(t->sas_ss_size)};
    return copy_to_user(uss, &rec, sizeof(rec)) ? -EFAULT : 0;
}

// ---- restart ----

long sys_restart_syscall()
{
    restart_block *restart = &current->restart_block;
    return restart->fn(restart);
}

// ---- the table's entries ----

long sys_restart_syscall(const pt_regs *) { return sys_restart_syscall(); }
long sys_pause(const pt_regs *) { return sys_pause(); }
long sys_kill(const pt_regs *r) { return sys_kill(int(r->gpr[3]), int(r->gpr[4])); }
long sys_signal(const pt_regs *r) { return sys_signal(int(r->gpr[3]), r->gpr[4]); }
long sys_sigaction(const pt_regs *r) { return sys_sigaction(int(r->gpr[3]), sig_uptr<const void>(r->gpr[4]), sig_uptr(r->gpr[5])); }
long sys_sgetmask(const pt_regs *) { return sys_sgetmask(); }
long sys_ssetmask(const pt_regs *r) { return sys_ssetmask(u32(r->gpr[3])); }
long sys_sigsuspend(const pt_regs *r) { return sys_sigsuspend(u32(r->gpr[3])); }
long sys_sigpending(const pt_regs *r) { return sys_sigpending(sig_uptr<u32>(r->gpr[3])); }
long sys_sigprocmask(const pt_regs *r)
{
    return sys_sigprocmask(int(r->gpr[3]), sig_uptr<const u32>(r->gpr[4]), sig_uptr<u32>(r->gpr[5]));
}
long sys_rt_sigaction(const pt_regs *r)
{
    return sys_rt_sigaction(int(r->gpr[3]), sig_uptr<const void>(r->gpr[4]), sig_uptr(r->gpr[5]), r->gpr[6]);
}
long sys_rt_sigprocmask(const pt_regs *r)
{
    return sys_rt_sigprocmask(int(r->gpr[3]), sig_uptr<const void>(r->gpr[4]), sig_uptr(r->gpr[5]), r->gpr[6]);
}
long sys_rt_sigpending(const pt_regs *r) { return sys_rt_sigpending(sig_uptr(r->gpr[3]), r->gpr[4]); }
long sys_rt_sigtimedwait_time32(const pt_regs *r)
{
    return sys_rt_sigtimedwait_time32(sig_uptr<const void>(r->gpr[3]), sig_uptr(r->gpr[4]), sig_uptr<const void>(r->gpr[5]),
                                      r->gpr[6]);
}
long sys_rt_sigtimedwait(const pt_regs *r)
{
    return sys_rt_sigtimedwait(sig_uptr<const void>(r->gpr[3]), sig_uptr(r->gpr[4]), sig_uptr<const void>(r->gpr[5]), r->gpr[6]);
}
long sys_rt_sigqueueinfo(const pt_regs *r)
{
    return sys_rt_sigqueueinfo(int(r->gpr[3]), int(r->gpr[4]), sig_uptr<const void>(r->gpr[5]));
}
long sys_rt_sigsuspend(const pt_regs *r) { return sys_rt_sigsuspend(sig_uptr<const void>(r->gpr[3]), r->gpr[4]); }
long sys_sigaltstack(const pt_regs *r)
{
    return sys_sigaltstack(sig_uptr<const stack_t32>(r->gpr[3]), sig_uptr<stack_t32>(r->gpr[4]));
}
long sys_tkill(const pt_regs *r) { return sys_tkill(int(r->gpr[3]), int(r->gpr[4])); }
long sys_tgkill(const pt_regs *r) { return sys_tgkill(int(r->gpr[3]), int(r->gpr[4]), int(r->gpr[5])); }
long sys_rt_tgsigqueueinfo(const pt_regs *r)
{
    return sys_rt_tgsigqueueinfo(int(r->gpr[3]), int(r->gpr[4]), int(r->gpr[5]), sig_uptr<const void>(r->gpr[6]));
}
long sys_pidfd_send_signal(const pt_regs *r)
{
    return sys_pidfd_send_signal(int(r->gpr[3]), int(r->gpr[4]), sig_uptr<const void>(r->gpr[5]), unsigned(r->gpr[6]));
}

} // namespace vorel
