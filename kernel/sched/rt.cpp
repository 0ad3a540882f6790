// The real-time class: FIFO and round-robin tasks by fixed priority (0 the highest), one list
// per priority and a bitmap of the non-empty lists.  Round-robin tasks of equal priority share
// the processor in slices of sched_rr_timeslice ticks.  The sub-queue's count joins the run
// queue's total in one step.  With one run queue no task is ever pushed or pulled: the
// pushable list is not kept.
#include "sched.h"

#include <vorel/bitops.h>

namespace vorel {

constexpr int RR_TIMESLICE = 100; // ticks: 100 ms at 1000 Hz
constinit int sched_rr_timeslice = RR_TIMESLICE;
constinit int sysctl_sched_rt_period = 1000000;
constinit int sysctl_sched_rt_runtime = 950000;
constinit int sysctl_sched_rr_timeslice = 100;

static task_struct *rt_task_of(sched_rt_entity *rt_se) { return container_of(rt_se, task_struct, rt); }

static int first_set_prio(const rt_prio_array *array)
{
    for (unsigned w = 0; w < 4; w++)
        if (array->bitmap[w])
            return int(w * 32 + unsigned(__builtin_ctzl(array->bitmap[w])));
    return 128;
}

void init_rt_rq(rt_rq *rt_rq)
{
    rt_prio_array *array = &rt_rq->active;
    for (int i = 0; i < MAX_RT_PRIO; i++)
        INIT_LIST_HEAD(array->queue + i);
    for (auto &w : array->bitmap)
        w = 0;
    __set_bit(MAX_RT_PRIO, array->bitmap); // the search's end
    rt_rq->rt_nr_running = 0;
    rt_rq->rr_nr_running = 0;
    rt_rq->highest_prio.curr = MAX_RT_PRIO - 1;
    rt_rq->highest_prio.next = MAX_RT_PRIO - 1;
    rt_rq->overloaded = false;
    INIT_LIST_HEAD(&rt_rq->pushable_tasks);
    rt_rq->rt_queued = 0;
}

void init_sched_rt_class() {}

void update_curr_rt(rq *rq)
{
    if (rq->curr->sched_class != &rt_sched_class)
        return;
    update_curr_common(rq);
}

static void dequeue_top_rt_rq(rq *rq)
{
    rt_rq *rt_rq = &rq->rt;
    if (!rt_rq->rt_queued)
        return;
    BUG_ON(!rq->nr_running);
    sub_nr_running(rq, rt_rq->rt_nr_running);
    rt_rq->rt_queued = 0;
}

static void enqueue_top_rt_rq(rq *rq)
{
    rt_rq *rt_rq = &rq->rt;
    if (rt_rq->rt_queued || !rt_rq->rt_nr_running)
        return;
    add_nr_running(rq, rt_rq->rt_nr_running);
    rt_rq->rt_queued = 1;
}

static void inc_rt_prio(rq *rq, int prio)
{
    rt_rq *rt_rq = &rq->rt;
    if (prio < rt_rq->highest_prio.curr) {
        rt_rq->highest_prio.curr = prio;
        if (rq->online)
            cpupri_set(&rq->rd->cpupri, cpu_of(rq), prio);
    }
}

static void dec_rt_prio(rq *rq, int prio)
{
    rt_rq *rt_rq = &rq->rt;
    int prev_prio = rt_rq->highest_prio.curr;
    if (rt_rq->rt_nr_running) {
        WARN_ON(prio < prev_prio);
        if (prio == prev_prio)
            rt_rq->highest_prio.curr = first_set_prio(&rt_rq->active);
    } else {
        rt_rq->highest_prio.curr = MAX_RT_PRIO - 1;
    }
    if (rq->online && rt_rq->highest_prio.curr != prev_prio)
        cpupri_set(&rq->rd->cpupri, cpu_of(rq), rt_rq->highest_prio.curr);
}

static bool move_entity(int flags) { return (flags & (DEQUEUE_SAVE | DEQUEUE_MOVE)) != DEQUEUE_SAVE; }

static void enqueue_rt_entity(rq *rq, sched_rt_entity *rt_se, int flags)
{
    rt_rq *rt_rq = &rq->rt;
    task_struct *p = rt_task_of(rt_se);
    int prio = p->prio;
    list_head *queue = rt_rq->active.queue + prio;
    dequeue_top_rt_rq(rq);
    if (move_entity(flags)) {
        WARN_ON_ONCE(rt_se->on_list);
        if (flags & ENQUEUE_HEAD)
            list_add(&rt_se->run_list, queue);
        else
            list_add_tail(&rt_se->run_list, queue);
        __set_bit(unsigned(prio), rt_rq->active.bitmap);
        rt_se->on_list = 1;
    }
    rt_se->on_rq = 1;
    WARN_ON(!rt_prio(prio));
    rt_rq->rt_nr_running++;
    if (p->policy == SCHED_RR)
        rt_rq->rr_nr_running++;
    inc_rt_prio(rq, prio);
    enqueue_top_rt_rq(rq);
}

static void dequeue_rt_entity(rq *rq, sched_rt_entity *rt_se, int flags)
{
    rt_rq *rt_rq = &rq->rt;
    task_struct *p = rt_task_of(rt_se);
    int prio = p->prio;
    dequeue_top_rt_rq(rq);
    if (move_entity(flags)) {
        WARN_ON_ONCE(!rt_se->on_list);
        list_del_init(&rt_se->run_list);
        if (list_empty(rt_rq->active.queue + prio))
            __clear_bit(unsigned(prio), rt_rq->active.bitmap);
        rt_se->on_list = 0;
    }
    rt_se->on_rq = 0;
    BUG_ON(!rt_prio(prio));
    WARN_ON(!rt_rq->rt_nr_running);
    rt_rq->rt_nr_running--;
    if (p->policy == SCHED_RR)
        rt_rq->rr_nr_running--;
    dec_rt_prio(rq, prio);
    enqueue_top_rt_rq(rq);
}

void enqueue_task_rt(rq *rq, task_struct *p, int flags)
{
    if (flags & ENQUEUE_WAKEUP)
        p->rt.timeout = 0;
    enqueue_rt_entity(rq, &p->rt, flags);
}

bool dequeue_task_rt(rq *rq, task_struct *p, int flags)
{
    update_curr_rt(rq);
    dequeue_rt_entity(rq, &p->rt, flags);
    return true;
}

static void requeue_task_rt(rq *rq, task_struct *p, bool head)
{
    sched_rt_entity *rt_se = &p->rt;
    if (!rt_se->on_rq)
        return;
    list_head *queue = rq->rt.active.queue + p->prio;
    if (head)
        list_move(&rt_se->run_list, queue);
    else
        list_move_tail(&rt_se->run_list, queue);
}

void yield_task_rt(rq *rq) { requeue_task_rt(rq, rq->curr, false); }

void wakeup_preempt_rt(rq *rq, task_struct *p, int)
{
    if (p->sched_class != &rt_sched_class)
        return;
    task_struct *donor = rq->curr;
    if (p->prio < donor->prio) {
        resched_curr(rq);
        return;
    }
    // Equal priority: with one CPU there is nowhere else for either task to run.
}

int balance_rt(rq *rq, task_struct *, rq_flags *)
{
    return sched_stop_runnable(rq) || sched_dl_runnable(rq) || sched_rt_runnable(rq);
}

task_struct *pick_task_rt(rq *rq, rq_flags *)
{
    if (!sched_rt_runnable(rq))
        return nullptr;
    rt_prio_array *array = &rq->rt.active;
    int idx = first_set_prio(array);
    BUG_ON(idx >= MAX_RT_PRIO);
    list_head *queue = array->queue + idx;
    if (WARN_ON_ONCE(list_empty(queue)))
        return nullptr;
    return rt_task_of(list_first_entry(queue, &sched_rt_entity::run_list));
}

void set_next_task_rt(rq *rq, task_struct *p, bool first)
{
    p->se.exec_start = rq_clock_task(rq);
    if (!first)
        return;
    if (rq->curr->sched_class != &rt_sched_class)
        update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 0);
}

void put_prev_task_rt(rq *rq, task_struct *, task_struct *)
{
    update_curr_rt(rq);
    update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 1);
}

void task_tick_rt(rq *rq, task_struct *p, int)
{
    sched_rt_entity *rt_se = &p->rt;
    update_curr_rt(rq);
    update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 1);
    if (p->policy != SCHED_RR)
        return;
    if (--p->rt.time_slice)
        return;
    p->rt.time_slice = unsigned(sched_rr_timeslice);
    if (rt_se->run_list.prev != rt_se->run_list.next) {
        requeue_task_rt(rq, p, false);
        resched_curr(rq);
    }
}

int select_task_rq_rt(task_struct *p, int cpu, int) { return cpu < 0 ? task_cpu(p) : cpu; }

void task_woken_rt(rq *, task_struct *) {}

void rq_online_rt(rq *rq) { cpupri_set(&rq->rd->cpupri, cpu_of(rq), rq->rt.highest_prio.curr); }

void rq_offline_rt(rq *rq) { cpupri_set(&rq->rd->cpupri, cpu_of(rq), -1); }

rq *find_lock_lowest_rq(task_struct *, rq *) { return nullptr; }

void switched_from_rt(rq *, task_struct *) {}

void switched_to_rt(rq *rq, task_struct *p)
{
    if (task_current(rq, p)) {
        update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 0);
        return;
    }
    if (task_on_rq_queued(p) && p->prio < rq->curr->prio)
        resched_curr(rq);
}

void prio_changed_rt(rq *rq, task_struct *p, u64 oldprio)
{
    if (!task_on_rq_queued(p) || u64(s64(p->prio)) == oldprio)
        return;
    if (task_current(rq, p)) {
        if (rq->rt.highest_prio.curr < p->prio)
            resched_curr(rq);
    } else if (p->prio < rq->curr->prio) {
        resched_curr(rq);
    }
}

unsigned int get_rr_interval_rt(rq *, task_struct *task) { return task->policy == SCHED_RR ? unsigned(sched_rr_timeslice) : 0; }

} // namespace vorel
