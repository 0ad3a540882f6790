// Process 1 and the workqueues in the console test image, which ends at start_kernel_done and
// runs its routines in place of process 1: the boot task starts a first thread and kthreadd, as
// rest_init does; the first thread may call workqueue_init, workqueue_init_topology and
// async_init (once), as process 1 does, then runs the routine's body.  The boot task gives way
// until the first thread is done.
#pragma once

#include <vorel/async.h>
#include <vorel/device.h>
#include "../shared/process1.h"
#include <vorel/err.h>
#include <vorel/exit.h>
#include <vorel/irqflags.h>
#include <vorel/kthread.h>
#include <vorel/pid.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/task.h>
#include <vorel/workqueue.h>

namespace vorel {

struct image_process1 {
    int (*body)();
    bool with_workqueues;
    int result;
    bool done;
};

inline bool image_workqueues_online = false;

// Starts a kernel thread running fn(arg): false when it cannot be made.
inline bool image_start_thread(int (*fn)(void *), void *arg, const char *name)
{
    task_struct *t = kthread_create(fn, arg, "%s", name);
    if (IS_ERR(t))
        return false;
    wake_up_process(t);
    return true;
}

// Sleeps a tick at a time until another thread sets *b.
inline void image_wait_until(const bool *b)
{
    while (!READ_ONCE(*b))
        schedule_timeout_uninterruptible(1);
}

inline void image_process1_fn(void *arg)
{
    auto *p = static_cast<image_process1 *>(arg);
    if (p->with_workqueues && !image_workqueues_online) {
        workqueue_init();
        workqueue_init_topology();
        async_init();
        image_workqueues_online = true;
    }
    p->result = p->body ? p->body() : 0;
}

// Runs body (may be null) in process 1 (the runner started it, ../shared/process1.h), with
// kthreadd beside it unless it already runs, and with the workqueues online when asked; the
// boot task gives way until body returns.  Its result; *pid1 gets process 1's pid.
inline int image_run_as_process1(int (*body)(), const char *, bool with_workqueues, int *pid1 = nullptr)
{
    local_irq_enable();
    static image_process1 p;
    p = {body, with_workqueues, 1, false};
    static process1_request r;
    r = {image_process1_fn, &p, false};
    process1_hand(&r);
    if (pid1)
        *pid1 = process1_task ? process1_task->pid : -1;
    if (!kthreadd_task) {
        int pid2 = kernel_thread(kthreadd, nullptr, "kthreadd", CLONE_SHARE_FS | CLONE_SHARE_FILES);
        rcu_read_guard g;
        kthreadd_task = find_task_by_pid_ns(pid2, &init_pid_ns);
    }
    if (!process1_task || !kthreadd_task)
        return 1;
    while (!READ_ONCE(r.done))
        schedule_preempt_disabled();
    return p.result;
}

// The driver core's start-up, as process 1 runs it: it starts kernel threads (devtmpfs's),
// so it runs in process 1 with kthreadd beside it.  For routines that go on in the boot task.
inline void image_driver_init()
{
    if (!devices_kset)
        image_run_as_process1([] { return driver_init(), 0; }, "driver-init", false);
}

// Runs body (may be null) in a kernel thread with the workqueues online; its result.
inline int image_run_with_workqueues(int (*body)()) { return image_run_as_process1(body, "wq-test", true); }

} // namespace vorel
