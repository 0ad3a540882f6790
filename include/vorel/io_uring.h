// io_uring's entry points for the rest of the kernel: the two system calls, the exec and exit
// cancellation of a task's requests, the task record's release and fork hooks, the worker
// pool's scheduler hooks.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct pt_regs;
struct task_struct;
struct file;

long sys_io_uring_setup(const pt_regs *regs);
long sys_io_uring_enter(const pt_regs *regs);
long sys_io_uring_register(const pt_regs *regs);

// Cancels the current task's requests and removes its rings (exec: cancel_all false cancels
// what the task itself submitted; exit: everything).
void __io_uring_cancel(bool cancel_all);
// io_uring_files_cancel at exit (the task's own requests), io_uring_task_cancel at exec (all).
void io_uring_files_cancel();
void io_uring_task_cancel();
// The task record is being freed / a child is being made.
void __io_uring_free(task_struct *tsk);
int __io_uring_fork(task_struct *child);
bool io_is_uring_fops(file *f);

// Scheduler hooks of worker-pool threads (PF_IO_WORKER tasks).
void io_wq_worker_sleeping(task_struct *tsk);
void io_wq_worker_running(task_struct *tsk);

} // namespace vorel
