// Tasks in the hosted layer: the current-task variable, the initial task of light mode, and
// the scheduler entry points that the processor layer calls before the scheduler exists.
#pragma once

#include <vorel/sched.h>

namespace vorel {

// Light mode: a current task (the initial task, in RAM) with preemption count 0 and
// interrupts enabled, for unit tests of code that needs only memory and a current task.  Once
// the kernel has started, the current task is the boot task the start-up handed over (see
// hosted_keep_boot_task), set running with count 0 and interrupts enabled.
void hosted_light_init();
// Records the task the start-up ended as: later light-mode resets go on as it.
void hosted_keep_boot_task(task_struct *t);
task_struct *hosted_init_task();

// The user-program driver: a new user task leaves the kernel through it (after ret_from_fork
// or ret_from_kernel_user_thread) with its user register block.  It does not return.
using hosted_user_return_t = void (*)(pt_regs *regs);
extern hosted_user_return_t hosted_user_return;

// Makes a task record in RAM with an 8 KiB kernel stack (16 KiB aligned) from the image area,
// the way the process code will allocate them: for tests and the boot harness.  Its scheduling
// fields are the initial task's (nice 0, CPU 0, "swapper").
task_struct *hosted_alloc_task(u32 flags);

// The task now runs on the program's main stack, not on its own host stack (the boot task
// after start-up, which the test goes on as).
void hosted_task_on_main_stack(task_struct *p);

} // namespace vorel
