// Making and ending tasks: kernel threads, the kernel-thread exit and the release of a task's
// record and stack.
#pragma once

#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/spinlock_types.h>

namespace vorel {

// Clone flags.
constexpr u64 CLONE_SHARE_VM = 0x00000100;
constexpr u64 CLONE_SHARE_FS = 0x00000200;
constexpr u64 CLONE_SHARE_FILES = 0x00000400;
constexpr u64 CLONE_SAME_GROUP = 0x00010000;
constexpr u64 CLONE_NO_TRACE = 0x00800000;
constexpr u64 CLONE_NEW_USER_NS = 0x10000000;

// Guards the global task list and the pid links for writers (readers walk them under RCU).
extern rwlock_t tasklist_lock;

// Start-up: the task-record cache.
void fork_init();

// Address-space records (the "mm_struct" cache, made at the memory start-up with the
// directories' cache).  mm_init sets up a record for the owner: an empty area tree, one user
// and one record reference, an unlocked mmap lock, zero counters, the flags taken from the
// current address space (or the defaults), a page directory with the boot directory's kernel
// half and an MMU context; null when the directory or the context cannot be had.  mm_alloc
// gives a zeroed record through mm_init, or null.  mmdrop (mm_types.h) frees it.
struct user_namespace;
void mm_cache_init();
mm_struct *mm_init(mm_struct *mm, task_struct *p, user_namespace *user_ns);
mm_struct *mm_alloc();

// A kernel task running fn(arg), named name (cut to 15 characters), with a kernel-thread
// record; flags are clone flags with the exit signal in the low byte.  The pid, or a negative
// error.
int kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags);

// do_exit (signal.h) ends the current task with the exit code: the kernel-thread record takes
// the code, the exit-notification completion is completed, task work runs, and the task is
// released.

// A zeroed task record from the task cache with its 8 KiB kernel stack (end marker set), one
// usage and one stack reference and the two references of a live task, on no task list; null
// without memory.  Fork starts every task from one; free_task releases it.
task_struct *alloc_task_record();

// Frees a task whose last reference went, once its stack is gone: its kernel-thread record and
// the record.  put_task_stack (asm/stacktrace.h) drops a stack reference; the last frees the
// stack of the dead task after a grace period.
void free_task(task_struct *tsk);

} // namespace vorel
