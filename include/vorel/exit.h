// The end of a thread and the collection of its status (kernel/exit.cpp): the exit path, the
// parent's notification, the release of a dead thread's records, and the wait family.
#pragma once

#include <vorel/pid.h>
#include <vorel/sched.h>
#include <vorel/types.h>
#include <vorel/wait.h>

struct rusage;

namespace vorel {

// Wait options.
constexpr u32 WNOHANG = 0x00000001;
constexpr u32 WUNTRACED = 0x00000002;
constexpr u32 WSTOPPED = WUNTRACED;
constexpr u32 WEXITED = 0x00000004;
constexpr u32 WCONTINUED = 0x00000008;
constexpr u32 WNOWAIT = 0x01000000;
constexpr u32 WAIT_THIS_THREAD = 0x20000000;    // only children of the calling thread
constexpr u32 WAIT_ALL_CHILDREN = 0x40000000;   // clone children too
constexpr u32 WAIT_CLONE_CHILDREN = 0x80000000; // only children whose exit signal is not SIGCHLD
constexpr u32 WAIT_CHILD_SELECTION = WAIT_THIS_THREAD | WAIT_ALL_CHILDREN | WAIT_CLONE_CHILDREN;

// waitid's which.
constexpr int WAITID_ALL = 0, WAITID_PID = 1, WAITID_PGID = 2, WAITID_PIDFD = 3;

// What waitid reports of the task it found.
struct waitid_info {
    int pid;
    u32 uid;
    int status;
    int cause; // a CLD_ code
};

// A wait request.  type is a pid kind (PIDKIND_PID, PIDKIND_PGID) or PIDKIND_MAX for any
// child.
struct wait_opts {
    int type;
    u32 flags;
    ::vorel::pid *pid;
    waitid_info *wo_info;
    int wo_stat;
    ::rusage *wo_rusage; // kernel record filled for the caller, or null
    wait_queue_entry child_wait;
    int notask_error;
};

// Ends the current thread with code (a wait status); never returns.
[[noreturn]] void do_exit(long code);
// Ends the current thread after a kernel fault; never returns.
[[noreturn]] void make_task_dead(int signr);
// Exit notification (task-list lock held): true when the task is to be reaped at once.
bool do_notify_parent(task_struct *tsk, int sig);
// Frees a dead thread's process-level state; may go on to its zombie leader.
void release_task(task_struct *p);
void __wake_up_parent(task_struct *p, task_struct *parent);

// One pass over the children: positive when one was reaped or its state reported, 0 with
// WNOHANG and nothing, -ERESTARTSYS when the caller would have to sleep, or an error.
long __do_wait(wait_opts *wo);
// Whether a child-exit wake-up for task p concerns the wait (its entry's private field names
// the waiting thread).
bool pid_child_should_wake(wait_opts *wo, task_struct *p);
long do_wait(wait_opts *wo);
long kernel_wait4(int upid, int *stat_addr, u32 options, ::rusage *ru);
long kernel_wait(int pid, int *stat);
long kernel_waitid_prepare(wait_opts *wo, int which, int upid, waitid_info *infop, u32 options, ::rusage *ru);
long kernel_waitid(int which, int upid, waitid_info *infop, u32 options, ::rusage *ru);

// The oops counter (/sys/kernel/oops_count) and the oops_limit setting (0: no limit).
extern unsigned int oops_limit;
unsigned int oops_count_read();
struct ctl_table;
extern const ctl_table exit_sysctl_table[];
extern const unsigned int exit_sysctl_table_size;

// The system calls, and their table entries.
struct pt_regs;
long sys_exit(const pt_regs *regs);
long sys_exit_group(const pt_regs *regs);
long sys_wait4(const pt_regs *regs);
long sys_waitpid(const pt_regs *regs);
long sys_waitid(const pt_regs *regs);
long sys_exit(int error_code);
long sys_exit_group(int error_code);
long sys_wait4(int upid, int *stat_addr, u32 options, ::rusage *ru);
long sys_waitpid(int pid, int *stat_addr, u32 options);
long sys_waitid(int which, int upid, void *infop, u32 options, ::rusage *ru);

} // namespace vorel
