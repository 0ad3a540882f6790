// Workqueues online in the console test image, which ends at start_kernel_done and runs its
// routines in place of process 1: the boot task starts a first thread and kthreadd, as rest_init
// does, and the first thread calls workqueue_init, workqueue_init_topology and async_init (once),
// as process 1 does, then runs the routine's body when one is given.  The boot task gives way
// until the first thread is done.
#pragma once

#include <vorel/async.h>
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
    int result;
    bool done;
};

inline bool image_workqueues_online = false;

inline int image_process1_fn(void *arg)
{
    auto *p = static_cast<image_process1 *>(arg);
    if (!image_workqueues_online) {
        workqueue_init();
        workqueue_init_topology();
        async_init();
        image_workqueues_online = true;
    }
    p->result = p->body ? p->body() : 0;
    p->done = true;
    do_exit(0);
}

// Runs body (may be null) in a kernel thread with the workqueues online; its result.
inline int image_run_with_workqueues(int (*body)())
{
    local_irq_enable();
    static image_process1 p;
    p = {body, 1, false};
    kernel_thread(image_process1_fn, &p, "wq-test", CLONE_SHARE_FS);
    if (!kthreadd_task) {
        int pid2 = kernel_thread(kthreadd, nullptr, "kthreadd", CLONE_SHARE_FS | CLONE_SHARE_FILES);
        rcu_read_guard g;
        kthreadd_task = find_task_by_pid_ns(pid2, &init_pid_ns);
    }
    while (!p.done)
        schedule_preempt_disabled();
    return p.result;
}


} // namespace vorel
