// A kernel thread made the way fork makes one, for tests, benchmarks and the console test
// image: the record (zeroed, with its kernel stack: alloc_task_record, or the hosted layer's)
// gets the scheduling fields of a nice-0 kernel-thread parent on CPU 0, its first frames
// (copy_thread), the scheduler's fork steps, the caller as its parent and its place at the
// tail of the global task list, and, when asked, its first wake-up.  Kernel code only: it
// builds for the console too.
#pragma once

#include <asm/switch_to.h>
#include <vorel/sched.h>
#include <vorel/sprintf.h>
#include <vorel/task.h>

#include "../../kernel/sched/sched.h"

namespace vorel {

// The end of a thread that must not return (a kernel thread's function never does): counts it
// done, wakes its peer (which may wait for one more turn) and whoever waits for the count, and
// sleeps for good.
[[noreturn]] inline void kthread_finish(int *done, task_struct *peer, task_struct *waiter)
{
    WRITE_ONCE(*done, *done + 1);
    if (peer)
        wake_up_process(peer);
    wake_up_process(waiter);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        schedule();
    }
}

inline task_struct *fork_kthread(task_struct *p, int (*fn)(void *), void *arg, int pid, bool wake)
{
    p->flags |= PF_KTHREAD;
    p->static_prio = p->normal_prio = p->prio = NICE_TO_PRIO(0);
    p->policy = SCHED_NORMAL;
    p->cpus_mask.bits = 1;
    p->cpus_ptr = &p->cpus_mask;
    p->nr_cpus_allowed = 1;
    p->pid = pid;
    snprintf(p->comm, sizeof(p->comm), "kthread%d", pid);
    set_load_weight(p, false);
    p->se.slice = sysctl_sched_base_slice;
    kargs args{};
    args.fn = fn;
    args.fn_arg = arg;
    if (copy_thread(p, &args) || sched_fork(0, p))
        return nullptr;
    sched_cgroup_fork(p, &args);
    p->real_parent = current;
    list_add_tail_rcu(&p->tasks, &idle_task(0)->tasks);
    if (wake)
        wake_up_new_task(p);
    return p;
}

} // namespace vorel
