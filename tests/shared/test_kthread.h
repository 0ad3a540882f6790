// Kernel threads for tests, benchmarks and the console test image, made by the kernel's own
// creation: copy_process with a kernel-thread request, as kernel_thread makes one (credentials,
// a pid, the task list, the scheduler's fork steps), not started yet.  The caller holds one
// usage reference, so that the record stays readable after the thread has ended; the thread
// ends with do_exit.  Kernel code only: it builds for the console too.
#pragma once

#include <vorel/err.h>
#include <vorel/sched.h>
#include <vorel/task.h>

namespace vorel {

// A kernel thread running fn(arg), named name; woken at once when wake is set (else by
// wake_up_new_task).  Null when the creation failed.  Its exit signal is SIGCHLD: a creator
// that ignores SIGCHLD (the test's own task, the image's boot task) has it reaped at its end.
// With user set it is a user task instead (no kernel-thread flag), as a program's would be.
inline task_struct *test_kthread(int (*fn)(void *), void *arg, bool wake, const char *name = "test-thread",
                                 bool user = false)
{
    kargs args{};
    args.flags = CLONE_SHARE_VM | CLONE_NO_TRACE | CLONE_SHARE_FS | CLONE_SHARE_FILES;
    args.kthread = user ? 0 : 1;
    args.exit_signal = 17; // SIGCHLD
    args.name = name;
    args.thread_fn = fn;
    args.thread_arg = arg;
    task_struct *p = copy_process(nullptr, 0, -1, &args);
    if (IS_ERR(p))
        return nullptr;
    get_task_struct(p);
    if (wake)
        wake_up_new_task(p);
    return p;
}

// A user task (a program's) running fn(arg), named name, started: a child process of the
// caller (exit signal SIGCHLD) sharing its address space, or with thread a thread of the
// caller's process.  The caller holds a reference.  Null when the creation failed.
inline task_struct *test_user_task(int (*fn)(void *), void *arg, const char *name, bool thread = false)
{
    kargs args{};
    args.flags = CLONE_SHARE_VM;
    if (thread)
        args.flags |= CLONE_SAME_GROUP | CLONE_SHARE_SIGHAND;
    args.exit_signal = thread ? 0 : 17; // SIGCHLD
    args.name = name;
    args.thread_fn = fn;
    args.thread_arg = arg;
    task_struct *p = copy_process(nullptr, 0, -1, &args);
    if (IS_ERR(p))
        return nullptr;
    get_task_struct(p);
    wake_up_new_task(p);
    return p;
}

// Whether the thread has ended (its last switch is done).
inline bool test_kthread_ended(const task_struct *p) { return READ_ONCE(p->state) == TASK_DEAD; }

// The end of a thread: counts it done, wakes its peer (which may wait for one more turn) and
// whoever waits for the count, and exits.
[[noreturn]] inline void kthread_finish(int *done, task_struct *peer, task_struct *waiter)
{
    WRITE_ONCE(*done, *done + 1);
    if (peer)
        wake_up_process(peer);
    wake_up_process(waiter);
    do_exit(0);
}

} // namespace vorel
