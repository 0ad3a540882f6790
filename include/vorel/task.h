// Making and ending tasks: kernel threads, the kernel-thread exit and the release of a task's
// record and stack.
#pragma once

#include <vorel/sched.h>

namespace vorel {

// Clone flags.
constexpr u64 CLONE_SHARE_VM = 0x00000100;
constexpr u64 CLONE_SHARE_FS = 0x00000200;
constexpr u64 CLONE_SHARE_FILES = 0x00000400;
constexpr u64 CLONE_NO_TRACE = 0x00800000;


// The lowest word of every kernel stack.
constexpr u32 STACK_END_MAGIC = 0x57ac6e9d;

// Start-up: the task-record cache.
void fork_init();

// A kernel task running fn(arg), named name (cut to 15 characters), with a kernel-thread
// record; flags are clone flags with the exit signal in the low byte.  The pid, or a negative
// error.
int kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags);

// Ends the current task with the exit code: the kernel-thread record takes the code, the
// exit-notification completion is completed, task work runs, and the task is released.
[[noreturn]] void do_exit(long code);

// Frees a task whose last reference went: its kernel-thread record, its stack and the record.
void free_task(task_struct *tsk);

} // namespace vorel
