// Signals: their numbers, classes and codes, sets, the information record, queue entries,
// actions, the job-control bits, the interface of the signal core (kernel/signal.cpp: sending,
// forced delivery, dequeuing, the delivery loop, job control and group exit) and of the 32-bit
// frame builders, and the signal state of a task as the scheduler, the waits and the return to
// user space read it; also the resource-limit numbers.  The records a process's threads share (its signal record and handler
// table) are in sched_signal.h.
#pragma once

#include <vorel/sched.h>
#include <vorel/thread_info.h>
#include <vorel/types.h>

namespace vorel {

struct pt_regs;

// Signal numbers: 1-31 the standard signals (one instance pending per set), 32-64 the
// real-time signals (every instance queued).
constexpr int SIGHUP = 1;
constexpr int SIGINT = 2;
constexpr int SIGQUIT = 3;
constexpr int SIGILL = 4;
constexpr int SIGTRAP = 5;
constexpr int SIGABRT = 6;
constexpr int SIGBUS = 7;
constexpr int SIGFPE = 8;
constexpr int SIGKILL = 9;
constexpr int SIGUSR1 = 10;
constexpr int SIGSEGV = 11;
constexpr int SIGUSR2 = 12;
constexpr int SIGPIPE = 13;
constexpr int SIGALRM = 14;
constexpr int SIGTERM = 15;
constexpr int SIGSTKFLT = 16;
constexpr int SIGCHLD = 17;
constexpr int SIGCONT = 18;
constexpr int SIGSTOP = 19;
constexpr int SIGTSTP = 20;
constexpr int SIGTTIN = 21;
constexpr int SIGTTOU = 22;
constexpr int SIGURG = 23;
constexpr int SIGXCPU = 24;
constexpr int SIGXFSZ = 25;
constexpr int SIGVTALRM = 26;
constexpr int SIGPROF = 27;
constexpr int SIGWINCH = 28;
constexpr int SIGPOLL = 29;
constexpr int SIGPWR = 30;
constexpr int SIGSYS = 31;
constexpr int SIGRTMIN = 32;
constexpr int _NSIG = 64;

// The default-action classes, as masks over signals 1-31 (bit n - 1 for signal n).
constexpr u32 SIGCLASS_IGNORE = 0x08430000;
constexpr u32 SIGCLASS_STOP = 0x003c0000;
constexpr u32 SIGCLASS_KERNEL_ONLY = 0x00040100; // SIGKILL, SIGSTOP: no handler, never blocked
constexpr u32 SIGCLASS_COREDUMP = 0x418004fc;
constexpr u32 SIGCLASS_SYNCHRONOUS = 0x400004d8; // raised by the faulting instruction itself
constexpr bool sig_in_class(int sig, u32 cls) { return sig >= 1 && sig < SIGRTMIN && ((cls >> (sig - 1)) & 1); }
constexpr bool sig_kernel_ignore(int sig) { return sig_in_class(sig, SIGCLASS_IGNORE); }
constexpr bool sig_kernel_stop(int sig) { return sig_in_class(sig, SIGCLASS_STOP); }
constexpr bool sig_kernel_only(int sig) { return sig_in_class(sig, SIGCLASS_KERNEL_ONLY); }
constexpr bool sig_kernel_coredump(int sig) { return sig_in_class(sig, SIGCLASS_COREDUMP); }
constexpr bool sig_synchronous(int sig) { return sig_in_class(sig, SIGCLASS_SYNCHRONOUS); }
// A signal number from user space: 1 to 64 (compared unsigned, so a negative one fails too).
constexpr bool valid_signal(int sig) { return unsigned(sig) <= unsigned(_NSIG); }

// Signal codes (kernel_siginfo.si_code): user-origin codes are 0 or below, kernel codes above.
constexpr int SI_USER = 0;        // kill
constexpr int SI_KERNEL = 128;    // sent by the kernel
constexpr int SI_QUEUE = -1;      // sigqueue
constexpr int SI_TIMER = -2;      // a posix timer
constexpr int SI_MESGQ = -3;
constexpr int SI_ASYNCIO = -4;
constexpr int SI_SIGIO = -5;
constexpr int SI_TKILL = -6;
constexpr int SI_DETHREAD = -7;
constexpr int SI_ASYNCNL = -60;
constexpr int ILL_ILLOPC = 1;
constexpr int ILL_PRVOPC = 5;
constexpr int TRAP_BRKPT = 1;
constexpr int TRAP_TRACE = 2;
constexpr int TRAP_HWBKPT = 4;
constexpr int TRAP_UNK = 5;
constexpr int TRAP_PERF = 6;
constexpr int SEGV_MAPERR = 1;
constexpr int SEGV_ACCERR = 2;
constexpr int SEGV_BNDERR = 3;
constexpr int SEGV_PKUERR = 4;
constexpr int BUS_ADRALN = 1;
constexpr int BUS_ADRERR = 2;
constexpr int BUS_OBJERR = 3;
constexpr int BUS_MCEERR_AR = 4;
constexpr int BUS_MCEERR_AO = 5;
constexpr int FPE_FLTDIV = 3;
constexpr int FPE_FLTOVF = 4;
constexpr int FPE_FLTUND = 5;
constexpr int FPE_FLTRES = 6;
constexpr int FPE_FLTINV = 7;
constexpr int FPE_FLTUNK = 14;
constexpr int SYS_SECCOMP = 1;
constexpr int CLD_EXITED = 1;
constexpr int CLD_KILLED = 2;
constexpr int CLD_DUMPED = 3;
constexpr int CLD_TRAPPED = 4;
constexpr int CLD_STOPPED = 5;
constexpr int CLD_CONTINUED = 6;

// A set of signals: bit n - 1 stands for signal n; the low word (signals 1-32) is word 0.
using sigset = u64;
constexpr sigset sigmask(int sig) { return sigset(1) << (sig - 1); }
constexpr u32 sigset_word(sigset set, int word) { return u32(set >> (32 * word)); }
constexpr sigset sigset_from_words(u32 w0, u32 w1) { return sigset(w0) | (sigset(w1) << 32); }
// A signal's bit in a set, through the one 32-bit word that holds it: a 64-bit shift by a
// variable count takes several instructions on a 32-bit processor.
inline sigset sigmask_word(int sig)
{
    unsigned b = unsigned(sig - 1);
    u32 w = u32(1) << (b & 31);
    return b & 32 ? sigset(w) << 32 : sigset(w);
}
inline void sigaddset(sigset *set, int sig) { *set |= sigmask_word(sig); }
inline void sigdelset(sigset *set, int sig) { *set &= ~sigmask_word(sig); }
inline void sigdelsetmask(sigset *set, sigset mask) { *set &= ~mask; }
inline bool sigismember(const sigset *set, int sig)
{
    unsigned b = unsigned(sig - 1);
    u32 w = b & 32 ? u32(*set >> 32) : u32(*set);
    return (w >> (b & 31)) & 1;
}
constexpr sigset SIG_STOP_SIGNALS = sigmask(SIGSTOP) | sigmask(SIGTSTP) | sigmask(SIGTTIN) | sigmask(SIGTTOU);
constexpr sigset SIG_KERNEL_ONLY_SET = sigmask(SIGKILL) | sigmask(SIGSTOP);

// The signal information record (32 bytes, the start of the user's 128-byte siginfo): number,
// error number, code, then a union laid out by signal and code.  Addresses are user addresses.
struct kernel_siginfo {
    int si_signo;
    int si_errno;
    int si_code;
    union {
        struct { // kill, and the sender of a real-time signal
            int pid;
            u32 uid;
            int value;
        } kill;
        struct {
            int tid;
            int overrun;
            int value;
        } timer;
        struct {
            int pid;
            u32 uid;
            int status;
            s32 utime; // clock ticks
            s32 stime;
        } chld;
        struct {
            u32 addr;
            union {
                int trapno;
                s16 addr_lsb; // error-correction granularity (SIGBUS codes 4 and 5)
                u32 perf_data;
            };
            union {
                u32 lower; // SEGV_BNDERR
                u32 pkey;  // SEGV_PKUERR
                u32 perf_type;
            };
            union {
                u32 upper;
                u32 perf_flags;
            };
        } fault;
        struct {
            s32 band;
            int fd;
        } poll;
        struct {
            u32 call_addr;
            int syscall;
            u32 arch;
        } sys;
        u8 pad[20];
    };
};
static_assert(sizeof(kernel_siginfo) == 32);

// The union's layouts, chosen by signal and code.
enum siginfo_layout_kind {
    SIL_KILL,
    SIL_TIMER,
    SIL_POLL,
    SIL_FAULT,
    SIL_FAULT_TRAPNO,
    SIL_FAULT_MCEERR,
    SIL_FAULT_BNDERR,
    SIL_FAULT_PKUERR,
    SIL_FAULT_PERF_EVENT,
    SIL_CHLD,
    SIL_RT,
    SIL_SYS,
};
siginfo_layout_kind siginfo_layout(int sig, int si_code);

// The information argument of the senders: none (a user-origin record is made up), or
// kernel-private (a kernel-origin record with code 128); anything else points to a record.
#define SEND_SIG_NOINFO (static_cast<::vorel::kernel_siginfo *>(nullptr))
#define SEND_SIG_PRIV (reinterpret_cast<::vorel::kernel_siginfo *>(1))

struct ucounts;
// A queued signal (slab cache "sigqueue").
constexpr u32 SIGQUEUE_PREALLOC = 0x1; // owned by a posix timer
struct sigqueue {
    list_head list;
    u32 flags;
    kernel_siginfo info;
    ::vorel::ucounts *ucounts; // the user charged for it (null: uncharged)
};

// A signal action: handler 0 (default), 1 (ignore), 3 (a kernel thread takes it itself) or a
// user address; flags; restorer; the mask added while the handler runs.
constexpr unsigned long SIG_DFL = 0;
constexpr unsigned long SIG_IGN = 1;
constexpr unsigned long SIG_KTHREAD_KERNEL = 3;
constexpr unsigned long SA_NOCLDSTOP = 0x00000001;
constexpr unsigned long SA_NOCLDWAIT = 0x00000002;
constexpr unsigned long SA_SIGINFO = 0x00000004;
constexpr unsigned long SA_RESTORER = 0x04000000;
constexpr unsigned long SA_ONSTACK = 0x08000000; // run the handler on the alternate stack
constexpr unsigned long SA_RESTART = 0x10000000;
constexpr unsigned long SA_NODEFER = 0x40000000;
constexpr unsigned long SA_RESETHAND = 0x80000000;
constexpr unsigned long SA_IMMUTABLE = 0x00800000; // the action may not be changed
struct signal_action {
    unsigned long handler;
    unsigned long flags;
    unsigned long restorer;
    sigset mask;
};
// The alternate stack's flags.
constexpr unsigned SS_ONSTACK = 1;
constexpr unsigned SS_DISABLE = 2;
constexpr unsigned SS_AUTODISARM = 0x80000000;
// What delivery hands to the frame builder.
struct ksignal {
    signal_action ka;
    kernel_siginfo info;
    int sig;
};
// The smallest stack a handler needs for a 32-bit signal frame.
unsigned long get_min_sigframe_size_32();

// Per-thread job-control bits (task_struct.jobctl).
constexpr unsigned long JOB_STOP_SIGNAL_MASK = 0x0000ffff; // the signal that caused the stop
constexpr unsigned long JOB_STOP_DEQUEUED = 0x00010000;
constexpr unsigned long JOB_STOP_PENDING = 0x00020000;
constexpr unsigned long JOB_STOP_CONSUME = 0x00040000;
constexpr unsigned long JOB_TRAP_STOP = 0x00080000;
constexpr unsigned long JOB_TRAP_NOTIFY = 0x00100000;
constexpr unsigned long JOB_TRAPPING = 0x00200000;
constexpr unsigned long JOB_LISTENING = 0x00400000;
constexpr unsigned long JOB_TRAP_FREEZE = 0x00800000;
constexpr unsigned long JOB_PTRACE_FROZEN = 0x01000000;
constexpr unsigned long JOB_STOPPED = 0x04000000;
constexpr unsigned long JOB_TRACED = 0x08000000;
constexpr unsigned long JOB_TRAP_MASK = JOB_TRAP_STOP | JOB_TRAP_NOTIFY;
constexpr unsigned long JOB_PENDING_MASK = JOB_STOP_PENDING | JOB_TRAP_MASK; // 0x001a0000
// The bit of the jobctl word that waiters on JOB_TRAPPING sleep on.
constexpr unsigned JOB_TRAPPING_BIT = 21;

// Sender pid types: the pid kinds, and all processes.
constexpr int SIGTYPE_ALL = 4;

// ---- the signal core (kernel/signal.cpp) ----

struct pid;
// Creates the "sigqueue" cache (start-up).
void signals_init();
// The task's handler table locked (interrupts off), or null once the task has released it.
struct sighand_cache;
sighand_cache *lock_task_sighand(task_struct *task, unsigned long *flags);
void unlock_task_sighand(task_struct *task, unsigned long *flags);

int send_signal_locked(int sig, kernel_siginfo *info, task_struct *t, int type);
int do_send_sig_info(int sig, kernel_siginfo *info, task_struct *p, int type);
int group_send_sig_info(int sig, kernel_siginfo *info, task_struct *p, int type);
int check_kill_permission(int sig, kernel_siginfo *info, task_struct *t);
int kill_pid_info_type(int sig, kernel_siginfo *info, ::vorel::pid *pid, int type);
int kill_pid_info(int sig, kernel_siginfo *info, ::vorel::pid *pid);
int kill_pid(::vorel::pid *pid, int sig, int priv);
int kill_pgrp(::vorel::pid *pid, int sig, int priv);
int kill_pgrp_info(int sig, kernel_siginfo *info, ::vorel::pid *pgrp);
int __kill_pgrp_info(int sig, kernel_siginfo *info, ::vorel::pid *pgrp); // task-list lock held
int send_sig_info(int sig, kernel_siginfo *info, task_struct *p);
int send_sig(int sig, task_struct *p, int priv);
struct cred;
int kill_pid_usb_asyncio(int sig, int errno_, u32 addr, ::vorel::pid *pid, const cred *cred);

// Delivery the target cannot refuse: mode 0 keeps the handler, 1 forces the default action, 2
// forces exit.
constexpr int FORCE_SIG_HANDLER = 0, FORCE_SIG_DEFAULT = 1, FORCE_SIG_EXIT = 2;
int force_sig_info_to_task(kernel_siginfo *info, task_struct *t, int mode);
int force_sig_info(kernel_siginfo *info);
void force_sig(int sig);
void force_fatal_sig(int sig);
void force_exit_sig(int sig);
void force_sigsegv(int sig);
int force_sig_fault(int sig, int code, unsigned long addr);
int force_sig_fault_to_task(int sig, int code, unsigned long addr, task_struct *t);
int force_sig_fault_trapno(int sig, int code, unsigned long addr, int trapno);
int force_sig_pkuerr(unsigned long addr, u32 pkey);
int force_sig_mceerr(int code, unsigned long addr, short lsb);
int send_sig_mceerr(int code, unsigned long addr, short lsb, task_struct *t);
int force_sig_bnderr(unsigned long addr, unsigned long lower, unsigned long upper);
int force_sig_ptrace_errno_trap(int errno_, unsigned long addr);
void force_sig_seccomp(int syscall, int reason, bool force_coredump);
int send_sig_fault(int sig, int code, unsigned long addr, task_struct *t);
int send_sig_fault_trapno(int sig, int code, unsigned long addr, int trapno, task_struct *t);
int send_sig_perf(unsigned long addr, u32 type, u64 sig_data);

// The next unblocked signal of the current thread (siglock held): its number, 0 for none; type
// tells which set it came from (0 the thread's, 1 the group's).
int dequeue_signal(const sigset *mask, kernel_siginfo *info, int *type);
// The delivery loop on return to user mode: true when a handler is to be run.
bool get_signal(ksignal *ksig);
// Completes a delivery once the frame was built (failed: it could not be written).
void signal_setup_done(int failed, ksignal *ksig, int stepping);

bool recalc_sigpending_tsk(task_struct *t);
void signal_wake_up_state(task_struct *t, unsigned int state);
void signal_wake_up(task_struct *t, bool fatal);
void flush_signals(task_struct *t);
void ignore_signals(task_struct *t);
void flush_signal_handlers(task_struct *t, int force_default);
void flush_itimer_signals();
void flush_sigqueue(sigpending *queue);
void flush_sigqueue_mask(task_struct *p, sigset *mask, sigpending *s);
int kernel_sigaction(int sig, unsigned long handler);
bool unhandled_signal(task_struct *task, int sig);
// The blocked mask of the current thread replaced (SIGKILL and SIGSTOP dropped by the first),
// with the pending signals the change leaves blocked retargeted to other threads.
void set_current_blocked(sigset *newset);
void __set_current_blocked(const sigset *newset);

// ---- job control and group exit (kernel/signal.cpp) ----

bool task_set_jobctl_pending(task_struct *task, unsigned long mask);
void task_clear_jobctl_pending(task_struct *task, unsigned long mask);
void task_clear_jobctl_trapping(task_struct *task);
bool task_participate_group_stop(task_struct *task);
void task_join_group_stop(task_struct *task);
void do_notify_parent_cldstop(task_struct *tsk, bool for_ptracer, int why);
bool do_signal_stop(int signr);
void exit_signals(task_struct *tsk);
void retarget_shared_pending(task_struct *tsk, sigset *which);
int zap_other_threads(task_struct *p);
[[noreturn]] void do_group_exit(int exit_code);
int will_become_orphaned_pgrp(::vorel::pid *pgrp, task_struct *ignored_task);
int is_current_pgrp_orphaned();
void kill_orphaned_pgrp(task_struct *tsk, task_struct *parent);

// "print-fatal-signals" (kernel directory) and its boot option.
extern int print_fatal_signals;
struct ctl_table;
extern const ctl_table signal_sysctl_table[];
extern const unsigned int signal_sysctl_table_size;

// ---- the 32-bit signal frames (arch/powerpc/kernel/signal_32.cpp) ----

// Build a handler's frame on the user stack: 0 on success, 1 when it could not be written.
int handle_rt_signal32(ksignal *ksig, sigset *oldset, task_struct *tsk);
int handle_signal32(ksignal *ksig, sigset *oldset, task_struct *tsk);

// The user-return work of signals and notifications (interrupts enabled).
void do_notify_resume(pt_regs *regs, unsigned long thread_info_flags);

// The restore-saved-mask flag: on the way out, saved_sigmask becomes the blocked mask unless a
// handler's frame saved it.
inline void set_restore_sigmask() { current->restore_sigmask = 1; }
inline void clear_restore_sigmask() { current->restore_sigmask = 0; }
inline bool test_restore_sigmask() { return current->restore_sigmask; }

// The thread has a signal to take (the SIGPENDING flag).
__always_inline bool task_sigpending(task_struct *p) { return test_tsk_thread_flag(p, tif_sigpending); }
// SIGKILL is in the task's private pending set.
__always_inline bool __fatal_signal_pending(task_struct *p) { return sigismember(&p->pending.signal, SIGKILL); }
__always_inline bool fatal_signal_pending(task_struct *p) { return task_sigpending(p) && __fatal_signal_pending(p); }

// A signal, or task work queued in the signal-like mode (NOTIFY_SIGNAL), ends interruptible
// waits.
__always_inline bool signal_pending(task_struct *p)
{
    return (READ_ONCE(p->thread_info.flags) & (tif_mask(tif_sigpending) | tif_mask(tif_notify_signal))) != 0;
}

// Whether a pending signal ends a sleep in state: any signal for an interruptible one, only
// SIGKILL for a killable one, never for the others.
__always_inline bool signal_pending_state(unsigned int state, task_struct *p)
{
    if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
        return false;
    if (!signal_pending(p))
        return false;
    return (state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(p);
}

// Keep the current task's SIGPENDING flag true to its pending signals.
void recalc_sigpending();
// The first run of a new task: set SIGPENDING and recalculate.
void calculate_sigpending();

// Ends the current task after a fatal kernel fault; does not return (kernel/exit.cpp).
[[noreturn]] void make_task_dead(int signr);
[[noreturn]] void do_exit(long code);

// Resource limits: soft (rlim_cur) and hard (rlim_max), RLIM_INFINITY for none.
constexpr u32 RLIM_INFINITY = 0xffffffff;
constexpr int RLIMIT_CPU = 0;
constexpr int RLIMIT_FSIZE = 1;
constexpr int RLIMIT_DATA = 2;
constexpr int RLIMIT_STACK = 3;
constexpr int RLIMIT_CORE = 4;
constexpr int RLIMIT_RSS = 5;
constexpr int RLIMIT_NPROC = 6;
constexpr int RLIMIT_NOFILE = 7;
constexpr int RLIMIT_MEMLOCK = 8;
constexpr int RLIMIT_AS = 9;
constexpr int RLIMIT_LOCKS = 10;
constexpr int RLIMIT_SIGPENDING = 11;
constexpr int RLIMIT_MSGQUEUE = 12;
constexpr int RLIMIT_NICE = 13;   // the lowest nice as 20 - nice
constexpr int RLIMIT_RTPRIO = 14; // the highest real-time priority
constexpr int RLIMIT_RTTIME = 15; // microseconds of real-time running without sleeping
constexpr int RLIM_NLIMITS = 16;
struct rlimit {
    u32 rlim_cur;
    u32 rlim_max;
};
static_assert(sizeof(rlimit) == 8);

} // namespace vorel

// The signal system calls and the services behind them.
#include <vorel/signal_syscalls.h>
