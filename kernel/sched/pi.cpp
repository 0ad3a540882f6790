// Priority inheritance on the scheduler's side: a task owning rt_mutexes runs at the priority
// of its most important waiter (the donor), in the donor's class, and a deadline donor lends it
// its parameters through the entity's parameter source (pi_se).
#include "sched.h"

#include <vorel/bug.h>
#include <vorel/rtmutex.h>

namespace vorel {

// Called by the rt_mutex code with p's pi_lock held, interrupts off.
void rt_mutex_setprio(task_struct *p, task_struct *pi_task)
{
    int prio = p->normal_prio;
    if (pi_task && pi_task->prio < prio)
        prio = pi_task->prio;
    if (p->pi_top_task == pi_task && prio == p->prio && !dl_prio(prio))
        return;

    rq_flags rf;
    rq *rq = __task_rq_lock(p, &rf);
    update_rq_clock(rq);
    p->pi_top_task = pi_task;
    if (prio == p->prio && !dl_prio(prio))
        goto out_unlock;

    // The idle task's priority never changes; it is never blocked on a lock.
    if (unlikely(p == rq->idle)) {
        WARN_ON(p != rq->curr);
        WARN_ON(p->pi_blocked_on);
        goto out_unlock;
    }

    {
        int oldprio = p->prio;
        unsigned int queue_flags = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
        if (oldprio == prio && !dl_prio(oldprio))
            queue_flags &= ~unsigned(DEQUEUE_MOVE);
        const sched_class *next_class = __setscheduler_class(p->policy, prio);
        if (next_class != p->sched_class)
            queue_flags |= DEQUEUE_CLASS;

        sched_change_ctx *ctx = sched_change_begin(p, queue_flags);
        if (dl_prio(prio)) {
            // A deadline donor lends its parameters when p is no deadline task itself, or when
            // the donor's deadline comes first.
            if (!dl_prio(p->normal_prio) ||
                (pi_task && dl_prio(pi_task->prio) && s64(pi_task->dl.deadline - p->dl.deadline) < 0)) {
                p->dl.pi_se = pi_task->dl.pi_se;
                ctx->flags |= ENQUEUE_REPLENISH;
            } else {
                p->dl.pi_se = &p->dl;
            }
        } else if (rt_prio(prio)) {
            if (dl_prio(oldprio))
                p->dl.pi_se = &p->dl;
            if (oldprio < prio)
                ctx->flags |= ENQUEUE_HEAD;
        } else {
            if (dl_prio(oldprio))
                p->dl.pi_se = &p->dl;
            if (rt_prio(oldprio))
                p->rt.timeout = 0;
        }
        p->sched_class = next_class;
        p->prio = prio;
        sched_change_end(ctx);
    }

out_unlock:
    run_balance_callbacks(rq);
    __task_rq_unlock(rq, &rf);
}

} // namespace vorel
