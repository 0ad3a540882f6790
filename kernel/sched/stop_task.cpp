// The stop class: the highest class, holding at most the CPU's stop task, which preempts
// everything.  No stop task is ever installed on this uniprocessor, so the class never
// supplies one.
#include "sched.h"

namespace vorel {

int select_task_rq_stop(task_struct *p, int, int) { return task_cpu(p); }

int balance_stop(rq *rq, task_struct *, rq_flags *) { return sched_stop_runnable(rq); }

void wakeup_preempt_stop(rq *, task_struct *, int) {}

void set_next_task_stop(rq *rq, task_struct *stop, bool) { stop->se.exec_start = rq_clock_task(rq); }

task_struct *pick_task_stop(rq *rq, rq_flags *)
{
    if (!sched_stop_runnable(rq))
        return nullptr;
    return rq->stop;
}

void enqueue_task_stop(rq *rq, task_struct *, int) { add_nr_running(rq, 1); }

bool dequeue_task_stop(rq *rq, task_struct *, int)
{
    sub_nr_running(rq, 1);
    return true;
}

void yield_task_stop(rq *) { BUG(); }

void put_prev_task_stop(rq *rq, task_struct *, task_struct *) { update_curr_common(rq); }

void task_tick_stop(rq *, task_struct *, int) {}

void switching_to_stop(rq *, task_struct *) { BUG(); }

void prio_changed_stop(rq *, task_struct *p, u64 oldprio)
{
    if (u64(s64(p->prio)) == oldprio)
        return;
    BUG();
}

void update_curr_stop(rq *) {}

} // namespace vorel
