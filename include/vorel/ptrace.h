// Process tracing (kernel/ptrace.cpp, arch/powerpc/kernel/ptrace.cpp): the access check of
// another task's memory and state, the links between a tracer and its tracees, the trace stops
// of the signal path, the hooks that the system-call entry and exit run when a thread's flags
// hold a system-call work bit, the ptrace call and its requests, and the register-set view.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct pt_regs;
struct task_struct;
struct cred;
struct list_head;
struct kernel_siginfo;

// The tracing word (task_struct.ptrace): traced, seized, and the options shifted left by 3.
constexpr u32 PT_PTRACED = 0x1;
constexpr u32 PT_SEIZED = 0x10000;
constexpr u32 PT_OPT_FLAG_SHIFT = 3;
constexpr u32 PT_TRACESYSGOOD = 0x8;
constexpr u32 PT_EXITKILL = 0x800000;
constexpr u32 PT_SUSPEND_SECCOMP = 0x1000000;

// Options (set-options data, seize flags).
constexpr unsigned long PTRACE_O_TRACESYSGOOD = 0x1;
constexpr unsigned long PTRACE_O_EXITKILL = 0x100000;
constexpr unsigned long PTRACE_O_SUSPEND_SECCOMP = 0x200000;
constexpr unsigned long PTRACE_O_MASK = 0x003000ff;

// The events a tracer may ask to be told of (bit event + 3 of the ptrace word).
constexpr int PTRACE_EVENT_FORK = 1;
constexpr int PTRACE_EVENT_VFORK = 2;
constexpr int PTRACE_EVENT_CLONE = 3;
constexpr int PTRACE_EVENT_EXEC = 4;
constexpr int PTRACE_EVENT_VFORK_DONE = 5;
constexpr int PTRACE_EVENT_EXIT = 6;
constexpr int PTRACE_EVENT_SECCOMP = 7;
constexpr int PTRACE_EVENT_STOP = 0x80;

// Requests.
constexpr long PTRACE_TRACEME = 0, PTRACE_PEEKTEXT = 1, PTRACE_PEEKDATA = 2, PTRACE_PEEKUSR = 3,
               PTRACE_POKETEXT = 4, PTRACE_POKEDATA = 5, PTRACE_POKEUSR = 6, PTRACE_CONT = 7, PTRACE_KILL = 8,
               PTRACE_SINGLESTEP = 9, PTRACE_GETREGS = 12, PTRACE_SETREGS = 13, PTRACE_GETFPREGS = 14,
               PTRACE_SETFPREGS = 15, PTRACE_ATTACH = 16, PTRACE_DETACH = 17, PTRACE_SYSCALL = 24,
               PTRACE_GET_DEBUGREG = 25, PTRACE_SET_DEBUGREG = 26, PTRACE_SYSEMU = 29,
               PTRACE_SYSEMU_SINGLESTEP = 30, PTRACE_DELHWDEBUG = 135, PTRACE_SETHWDEBUG = 136,
               PTRACE_GETHWDBGINFO = 137, PTRACE_SINGLEBLOCK = 256, PTRACE_SETOPTIONS = 0x4200,
               PTRACE_GETEVENTMSG = 0x4201, PTRACE_GETSIGINFO = 0x4202, PTRACE_SETSIGINFO = 0x4203,
               PTRACE_GETREGSET = 0x4204, PTRACE_SETREGSET = 0x4205, PTRACE_SEIZE = 0x4206,
               PTRACE_INTERRUPT = 0x4207, PTRACE_LISTEN = 0x4208, PTRACE_PEEKSIGINFO = 0x4209,
               PTRACE_GETSIGMASK = 0x420a, PTRACE_SETSIGMASK = 0x420b, PTRACE_SECCOMP_GET_FILTER = 0x420c,
               PTRACE_SECCOMP_GET_METADATA = 0x420d, PTRACE_GET_SYSCALL_INFO = 0x420e,
               PTRACE_GET_RSEQ_CONFIGURATION = 0x420f, PTRACE_SET_SYSCALL_USER_DISPATCH_CONFIG = 0x4210,
               PTRACE_GET_SYSCALL_USER_DISPATCH_CONFIG = 0x4211, PTRACE_SET_SYSCALL_INFO = 0x4212;

// Access modes: read or attach, optionally without audit, with the file-system or the real
// credentials (exactly one of the two).
constexpr unsigned int PTRACE_MODE_READ = 0x01;
constexpr unsigned int PTRACE_MODE_ATTACH = 0x02;
constexpr unsigned int PTRACE_MODE_NOAUDIT = 0x04;
constexpr unsigned int PTRACE_MODE_REALCREDS = 0x10;
constexpr unsigned int PTRACE_MODE_READ_FSCREDS = PTRACE_MODE_READ | 0x08; // PTRACE_MODE_FSCREDS
constexpr unsigned int PTRACE_MODE_READ_REALCREDS = PTRACE_MODE_READ | PTRACE_MODE_REALCREDS;
constexpr unsigned int PTRACE_MODE_ATTACH_REALCREDS = PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS;
// Whether the caller may access task in mode: 0 or -EPERM (the task lock held), and the same
// as a truth value, taking the lock.
int __ptrace_may_access(task_struct *task, unsigned int mode);
bool ptrace_may_access(task_struct *task, unsigned int mode);

// ---- links (task-list lock held for writing) ----
void __ptrace_link(task_struct *child, task_struct *new_parent, const cred *ptracer_cred);
void __ptrace_unlink(task_struct *child);
// Detaches child from tracer; true when the caller must release the (zombie) child.
bool __ptrace_detach(task_struct *tracer, task_struct *child);
// The tracer's exit: every tracee is detached (killed first with the kill-on-exit option);
// zombies to be released go to dead.
void exit_ptrace(task_struct *tracer, list_head *dead);

// A new task (copy_process, task-list lock held): traced by its creator's tracer when trace
// names an event the tracer asked for (or the creator's clone asked for it), else untraced.
void ptrace_init_task(task_struct *child, bool ptrace);

// ---- stops ----
// A stop of the current thread for its tracer (siglock held): the tracer's reply.
int ptrace_stop(int exit_code, int why, unsigned long message, kernel_siginfo *info);
// An event or system-call stop of the current thread: exit_code is SIGTRAP with the event
// byte and 0x80 marking.
void ptrace_notify(int exit_code, unsigned long message);
// The job-control trap of a traced thread (siglock held; from get_signal).
void do_jobctl_trap();
// A signal dequeued by a traced thread, shown to its tracer (siglock held): the signal to
// deliver, 0 when the tracer dropped it.
int ptrace_signal(int signr, kernel_siginfo *info, int type);
// Sets JOB_TRAP_NOTIFY on a seized tracee and wakes it (siglock held).
void ptrace_trap_notify(task_struct *t);

// Whether the current thread's tracer asked to be told of event.
bool ptrace_event_enabled(task_struct *task, int event);
// The event stop when the tracer asked for it (exec reports the old pid, exit its code).
void ptrace_event(int event, unsigned long message);
// The creation events: the new task's pid as the tracer sees it.
struct pid;
void ptrace_event_pid(int event, ::vorel::pid *pid);

// Entry: the number of the call to run, or a value above the table's last number to skip the
// call (its result is then whatever gpr 3 holds).
long do_syscall_trace_enter(pt_regs *regs);
// Exit: after the result is in the block.
void do_syscall_trace_leave(pt_regs *regs);

// ---- the ptrace call ----
long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data);
long sys_ptrace(const pt_regs *regs);
// The generic requests, and the machine's (which falls back on the generic ones).
long ptrace_request(task_struct *child, long request, unsigned long addr, unsigned long data);
long arch_ptrace(task_struct *child, long request, unsigned long addr, unsigned long data);
// Memory of a tracee: bytes moved; the peek and poke words.
int ptrace_access_vm(task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags);
int ptrace_readdata(task_struct *tsk, unsigned long src, char *dst, int len);
int ptrace_writedata(task_struct *tsk, const char *src, unsigned long dst, int len);
int generic_ptrace_peekdata(task_struct *tsk, unsigned long addr, unsigned long data);
int generic_ptrace_pokedata(task_struct *tsk, unsigned long addr, unsigned long data);
// Stepping of a stopped thread.
void ptrace_disable(task_struct *child);

// ---- the register-set view (arch/powerpc/kernel/ptrace.cpp) ----
struct user_regset;
struct user_regset_view;
using regset_get_fn = int (*)(task_struct *target, const user_regset *regset, void *to, unsigned int size);
using regset_set_fn = int (*)(task_struct *target, const user_regset *regset, unsigned int pos, unsigned int count,
                              const void *kbuf);
struct user_regset {
    unsigned int core_note_type;
    unsigned int n;
    unsigned int size;
    unsigned int align;
    regset_get_fn regset_get;
    regset_set_fn set;
};
struct user_regset_view {
    const char *name;
    const user_regset *regsets;
    unsigned int n;
    u32 e_machine;
};
const user_regset_view *task_user_regset_view(task_struct *task);
// size bytes of the set into the kernel buffer to (0 or an error).
int regset_get(task_struct *target, const user_regset *regset, unsigned int size, void *to);
// The set into a new kernel buffer of size bytes (kfree it): its length, or an error.
int regset_get_alloc(task_struct *target, const user_regset *regset, unsigned int size, void **data);
int copy_regset_to_user(task_struct *target, const user_regset_view *view, unsigned int setno,
                        unsigned int offset, unsigned int size, void *data);
int gpr_get(task_struct *target, const user_regset *regset, void *to, unsigned int size);
int gpr_set(task_struct *target, const user_regset *regset, unsigned int pos, unsigned int count, const void *kbuf);
int fpr_get(task_struct *target, const user_regset *regset, void *to, unsigned int size);
int fpr_set(task_struct *target, const user_regset *regset, unsigned int pos, unsigned int count, const void *kbuf);
// The register names of the probes: an offset into pt_regs or -EINVAL; a name or null.
int regs_query_register_offset(const char *name);
const char *regs_query_register_name(unsigned int offset);
// Single step (MSR.SE), block step (MSR.BE), neither.
void user_enable_single_step(task_struct *task);
void user_enable_block_step(task_struct *task);

} // namespace vorel
