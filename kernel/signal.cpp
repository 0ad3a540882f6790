// Signals of tasks: the SIGPENDING flag follows the task's pending set, and fault signals.  No
// call of this kernel installs a handler, so every signal takes its default action: a fault signal is
// added to the task's pending set (and recorded as its last fault, with its code and address),
// and the return to user space delivers it, which ends the task.
#include <asm/ptrace.h>
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/hrtimer.h>
#include <vorel/pid.h>
#include <vorel/restart_block.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/string.h>
#include <vorel/task.h>
#include <vorel/thread_info.h>
#include <vorel/time.h>
#include <vorel/uaccess.h>
#include <vorel/user_namespace.h>

namespace vorel {

long do_no_restart_syscall(restart_block *) { return -EINTR; }

void recalc_sigpending()
{
    if (!current->pending.signal)
        clear_thread_flag(tif_sigpending);
}

void calculate_sigpending()
{
    set_thread_flag(tif_sigpending);
    recalc_sigpending();
}

constinit fault_signal last_fault_signal = {};

int force_sig_fault(int sig, int code, unsigned long addr)
{
    last_fault_signal = {current, sig, code, addr};
    current->pending.signal |= u64(1) << (sig - 1);
    set_thread_flag(tif_sigpending);
    return 0;
}

int force_sig_pkuerr(unsigned long addr, u32) { return force_sig_fault(SIGSEGV, SEGV_PKUERR, addr); }

// With no handler installed anywhere, every signal is unhandled.
bool unhandled_signal(task_struct *, int) { return true; }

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
constexpr int PIDFD_SELF_THREAD = -10000, PIDFD_SELF_THREAD_GROUP = -10001;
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
    memset(info, 0, sizeof(*info));
    info->si_signo = sig;
    info->si_code = code;
    info->kill.pid = __task_pid_nr_ns(current, PIDKIND_TGID, nullptr);
    info->kill.uid = from_kuid_munged(current_user_ns(), current_uid());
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
    rcu_read_lock();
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
    rcu_read_unlock();
    return error;
}

int do_tkill(int tgid, int pid_nr, int sig)
{
    kernel_siginfo info;
    prepare_kill_siginfo(sig, &info, SI_TKILL);
    return do_send_specific(tgid, pid_nr, sig, &info);
}

bool same_group(const task_struct *a, const task_struct *b) { return a->signal == b->signal; }

// kill(-1): every process but the caller's own and those numbered 1 or below.
int kill_everyone(int sig, kernel_siginfo *info)
{
    int retval = 0, count = 0;
    read_lock(&tasklist_lock);
    for (task_struct *p : list_entries(&idle_task(0)->tasks, &task_struct::tasks)) {
        if (__task_pid_nr_ns(p, PIDKIND_TGID, nullptr) > 1 && !same_group(p, current)) {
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
        rcu_read_lock();
        int ret = kill_pid_info(sig, info, find_vpid(pid_nr));
        rcu_read_unlock();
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

long sys_kill(int pid_nr, int sig)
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
    rcu_read_lock();
    ret = kill_pid_info(sig, &info, find_vpid(pid_nr));
    rcu_read_unlock();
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
        // No descriptor of this kernel refers to a pid (there is no descriptor table): every
        // other number names no open file.
        return -EBADF;
    }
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
        *k = *act;
        k->flags &= SA_KEPT_FLAGS;
        sigdelsetmask(&k->mask, SIG_KERNEL_ONLY_SET);
        // Made ignored: the signal is discarded wherever it is pending, blocked or not.
        if (k->handler == SIG_IGN || (k->handler == SIG_DFL && sig_kernel_ignore(sig))) {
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
