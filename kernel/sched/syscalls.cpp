// Scheduling-policy changes made by the kernel itself (no permission checks).  This build
// takes the fair class's policies at priority 0, which is what kernel threads reset themselves
// to; a real-time or deadline request is refused.
#include "sched.h"

#include <vorel/bug.h>
#include <vorel/errno.h>

namespace vorel {

int sched_setscheduler_nocheck(task_struct *p, int policy, const sched_param *param)
{
    if (policy < 0 || !fair_policy(u32(policy)))
        return -EINVAL;
    if (param->sched_priority != 0)
        return -EINVAL;
    rq_flags rf;
    rq *rq = task_rq_lock(p, &rf);
    const sched_class *next_class = __setscheduler_class(u32(policy), p->static_prio);
    unsigned int flags = DEQUEUE_SAVE | DEQUEUE_MOVE;
    if (next_class != p->sched_class)
        flags |= DEQUEUE_CLASS;
    sched_change_ctx *ctx = sched_change_begin(p, flags);
    p->policy = u32(policy);
    p->rt_priority = 0;
    p->normal_prio = p->static_prio;
    p->prio = p->normal_prio;
    set_load_weight(p, true);
    p->sched_class = next_class;
    sched_change_end(ctx);
    task_rq_unlock(rq, p, &rf);
    return 0;
}

// The kernel's own real-time threads: FIFO at a fixed priority.  The policy change is the same
// core path as every other; a refusal is reported once per call site.
void sched_set_fifo(task_struct *p)
{
    sched_param sp = {MAX_RT_PRIO / 2};
    WARN_ON_ONCE(sched_setscheduler_nocheck(p, int(SCHED_FIFO), &sp) != 0);
}

void sched_set_fifo_secondary(task_struct *p)
{
    sched_param sp = {MAX_RT_PRIO / 2 - 1};
    WARN_ON_ONCE(sched_setscheduler_nocheck(p, int(SCHED_FIFO), &sp) != 0);
}

void sched_set_fifo_low(task_struct *p)
{
    sched_param sp = {1};
    WARN_ON_ONCE(sched_setscheduler_nocheck(p, int(SCHED_FIFO), &sp) != 0);
}

} // namespace vorel
