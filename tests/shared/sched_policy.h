// Putting a task into a scheduling policy for tests, as a policy change does once its checks
// passed: under the task's queue lock, the change protocol (sched_change_begin / _end) around
// the new policy, priorities, load weight and class.  rt_priority 1..99 for FIFO and
// round-robin (prio 99 - rt_priority), 0 for the fair policies (prio the static priority).
#pragma once

#include "../../kernel/sched/sched.h"

#include <vorel/errno.h>

namespace vorel {

inline void test_set_policy(task_struct *p, u32 policy, int rt_priority)
{
    rq_flags rf;
    rq *rq = task_rq_lock(p, &rf);
    int prio = rt_policy(policy) ? MAX_RT_PRIO - 1 - rt_priority : p->static_prio;
    const sched_class *next_class = __setscheduler_class(policy, prio);
    unsigned int flags = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
    if (next_class != p->sched_class)
        flags |= DEQUEUE_CLASS;
    update_rq_clock(rq);
    sched_change_ctx *ctx = sched_change_begin(p, flags);
    p->policy = policy;
    p->rt_priority = unsigned(rt_priority);
    p->normal_prio = prio;
    p->prio = prio;
    set_load_weight(p, true);
    p->sched_class = next_class;
    sched_change_end(ctx);
    task_rq_unlock(rq, p, &rf);
}

} // namespace vorel

namespace vorel {

// Putting a task into the deadline policy as the policy change will once its checks pass:
// the parameter check (-EINVAL), admission (-EBUSY), then the change protocol with the new
// parameters.  period 0 means equal to the deadline.
inline int test_set_dl_policy(task_struct *p, u64 runtime, u64 deadline, u64 period, u64 flags = 0)
{
    sched_attr attr{};
    attr.sched_policy = SCHED_DEADLINE;
    attr.sched_flags = flags;
    attr.sched_runtime = runtime;
    attr.sched_deadline = deadline;
    attr.sched_period = period;
    if (!__checkparam_dl(&attr))
        return -EINVAL;
    rq_flags rf;
    rq *rq = task_rq_lock(p, &rf);
    if (sched_dl_overflow(p, int(SCHED_DEADLINE), &attr)) {
        task_rq_unlock(rq, p, &rf);
        return -EBUSY;
    }
    unsigned int cflags = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
    if (p->sched_class != &dl_sched_class)
        cflags |= DEQUEUE_CLASS;
    update_rq_clock(rq);
    sched_change_ctx *ctx = sched_change_begin(p, cflags);
    p->policy = SCHED_DEADLINE;
    p->rt_priority = 0;
    p->normal_prio = MAX_DL_PRIO - 1;
    p->prio = MAX_DL_PRIO - 1;
    __setparam_dl(p, &attr);
    set_load_weight(p, true);
    p->sched_class = &dl_sched_class;
    sched_change_end(ctx);
    task_rq_unlock(rq, p, &rf);
    return 0;
}

} // namespace vorel
