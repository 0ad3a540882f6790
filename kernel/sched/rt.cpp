// The real-time class: FIFO and round-robin tasks by fixed priority (0 the highest), one list
// per priority and a bitmap of the non-empty lists.  Round-robin tasks of equal priority share
// the processor in slices of sched_rr_timeslice ticks.  The sub-queue's count joins the run
// queue's total in one step.  Queued tasks that could run elsewhere are kept on a
// priority-sorted pushable list, with the next-best priority and the root domain's overload
// marks; the push and pull searches go through the CPU priority map and the root domain, and
// with the one run queue of this machine they always end at this queue, so no task moves.
// Also the run-time limit watchdog and the round-robin slice setting.
#include "sched.h"

#include <vorel/init.h>
#include <vorel/bitops.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/mutex.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/sysctl.h>
#include <vorel/time64.h>

namespace vorel {

constexpr int RR_TIMESLICE = 100; // ticks: 100 ms at 1000 Hz
constinit int sched_rr_timeslice = RR_TIMESLICE;
constinit int sysctl_sched_rt_period = 1000000;
constinit int sysctl_sched_rt_runtime = 950000;
constinit int sysctl_sched_rr_timeslice = 100;

// The CPUs a push may choose from, filled by find_lowest_rq.
static constinit cpumask local_cpu_mask = {};
static constinit balance_callback rt_push_head = {};
static constinit balance_callback rt_pull_head = {};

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
    plist_head_init(&rt_rq->pushable_tasks);
    rt_rq->rt_queued = 0;
}

void init_sched_rt_class() { cpumask_clear(&local_cpu_mask); }

void update_curr_rt(rq *rq)
{
    if (rq->curr->sched_class != &rt_sched_class)
        return;
    update_curr_common(rq);
}

// ---- overload marks and the pushable list ---------------------------------------------------

static void rt_set_overload(rq *rq)
{
    if (!rq->online)
        return;
    cpumask_set_cpu(unsigned(cpu_of(rq)), &rq->rd->rto_mask);
    smp_wmb(); // the mask bit before the count a pull reads first
    atomic_inc(&rq->rd->rto_count);
}

static void rt_clear_overload(rq *rq)
{
    if (!rq->online)
        return;
    atomic_dec(&rq->rd->rto_count);
    cpumask_clear_cpu(unsigned(cpu_of(rq)), &rq->rd->rto_mask);
}

static bool has_pushable_tasks(rq *rq) { return !plist_head_empty(&rq->rt.pushable_tasks); }

static task_struct *first_pushable(rq *rq)
{
    return container_of(plist_first(&rq->rt.pushable_tasks), task_struct, pushable_tasks);
}

static void enqueue_pushable_task(rq *rq, task_struct *p)
{
    plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
    plist_node_init(&p->pushable_tasks, p->prio);
    plist_add(&p->pushable_tasks, &rq->rt.pushable_tasks);
    if (p->prio < rq->rt.highest_prio.next)
        rq->rt.highest_prio.next = p->prio;
    if (!rq->rt.overloaded) {
        rt_set_overload(rq);
        rq->rt.overloaded = true;
    }
}

static void dequeue_pushable_task(rq *rq, task_struct *p)
{
    plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
    if (has_pushable_tasks(rq)) {
        rq->rt.highest_prio.next = first_pushable(rq)->prio;
    } else {
        rq->rt.highest_prio.next = MAX_RT_PRIO - 1;
        if (rq->rt.overloaded) {
            rt_clear_overload(rq);
            rq->rt.overloaded = false;
        }
    }
}

static void push_rt_tasks(rq *rq);
static void pull_rt_task(rq *rq);

static void rt_queue_push_tasks(rq *rq)
{
    if (!has_pushable_tasks(rq))
        return;
    queue_balance_callback(rq, &rt_push_head, push_rt_tasks);
}

static void rt_queue_pull_task(rq *rq) { queue_balance_callback(rq, &rt_pull_head, pull_rt_task); }

// ---- linking --------------------------------------------------------------------------------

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

static bool on_rt_rq(const sched_rt_entity *rt_se) { return rt_se->on_rq; }

// ---- class operations -----------------------------------------------------------------------

void enqueue_task_rt(rq *rq, task_struct *p, int flags)
{
    if (flags & ENQUEUE_WAKEUP)
        p->rt.timeout = 0;
    enqueue_rt_entity(rq, &p->rt, flags);
    if (!task_current(rq, p) && p->nr_cpus_allowed > 1)
        enqueue_pushable_task(rq, p);
}

bool dequeue_task_rt(rq *rq, task_struct *p, int flags)
{
    update_curr_rt(rq);
    dequeue_rt_entity(rq, &p->rt, flags);
    dequeue_pushable_task(rq, p);
    return true;
}

static void requeue_task_rt(rq *rq, task_struct *p, bool head)
{
    sched_rt_entity *rt_se = &p->rt;
    if (!on_rt_rq(rt_se))
        return;
    list_head *queue = rq->rt.active.queue + p->prio;
    if (head)
        list_move(&rt_se->run_list, queue);
    else
        list_move_tail(&rt_se->run_list, queue);
}

void yield_task_rt(rq *rq) { requeue_task_rt(rq, rq->curr, false); }

// The lowest-priority CPU the task may be pushed to, or -1.
static int find_lowest_rq(task_struct *task)
{
    cpumask *lowest_mask = &local_cpu_mask;
    if (task->nr_cpus_allowed == 1)
        return -1;
    if (!cpupri_find(&task_rq(task)->rd->cpupri, task, lowest_mask))
        return -1;
    // Prefer the CPU the task last ran on: its cache is warm.
    int cpu = task_cpu(task);
    if (cpumask_test_cpu(unsigned(cpu), lowest_mask))
        return cpu;
    unsigned any = cpumask_any_and(lowest_mask, cpu_active_mask);
    return any < nr_cpu_ids ? int(any) : -1;
}

// An equal-priority wakee goes first only when the running task can move elsewhere and the
// wakee cannot.
static void check_preempt_equal_prio(rq *rq, task_struct *p)
{
    if (rq->curr->nr_cpus_allowed == 1 || !cpupri_find(&rq->rd->cpupri, rq->curr, nullptr))
        return;
    if (p->nr_cpus_allowed != 1 && cpupri_find(&rq->rd->cpupri, p, nullptr))
        return;
    requeue_task_rt(rq, p, true);
    resched_curr(rq);
}

void wakeup_preempt_rt(rq *rq, task_struct *p, int)
{
    if (p->sched_class != &rt_sched_class)
        return;
    task_struct *donor = rq->curr;
    if (p->prio < donor->prio) {
        resched_curr(rq);
        return;
    }
    if (p->prio == donor->prio && !test_tsk_thread_flag(rq->curr, tif_need_resched))
        check_preempt_equal_prio(rq, p);
}

static bool need_pull_rt_task(rq *rq, task_struct *prev) { return rq->online && prev->prio < rq->rt.highest_prio.curr; }

int balance_rt(rq *rq, task_struct *p, rq_flags *rf)
{
    if (!on_rt_rq(&p->rt) && need_pull_rt_task(rq, p)) {
        rq_unpin_lock(rq, rf);
        pull_rt_task(rq);
        rq_repin_lock(rq, rf);
    }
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
    dequeue_pushable_task(rq, p); // the running task is not pushable
    if (!first)
        return;
    if (rq->curr->sched_class != &rt_sched_class)
        update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 0);
    rt_queue_push_tasks(rq);
}

void put_prev_task_rt(rq *rq, task_struct *p, task_struct *)
{
    update_curr_rt(rq);
    update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 1);
    if (on_rt_rq(&p->rt) && p->nr_cpus_allowed > 1)
        enqueue_pushable_task(rq, p);
}

// ---- push and pull --------------------------------------------------------------------------

static task_struct *pick_next_pushable_task(rq *rq)
{
    if (!has_pushable_tasks(rq))
        return nullptr;
    task_struct *p = first_pushable(rq);
    BUG_ON(task_current(rq, p));
    BUG_ON(task_on_cpu(p));
    BUG_ON(p->nr_cpus_allowed <= 1);
    BUG_ON(!task_on_rq_queued(p));
    BUG_ON(!rt_task(p));
    return p;
}

// A queue running something less urgent than the task, which the task may move to; none when
// that queue is this one.  The lock step is this processor's, so the queue and the task cannot
// change between the search and the checks.
rq *find_lock_lowest_rq(task_struct *task, rq *rq)
{
    struct rq *lowest_rq = nullptr;
    for (int tries = 0; tries < 3; tries++) {
        int cpu = find_lowest_rq(task);
        if (cpu == -1 || cpu == cpu_of(rq))
            return nullptr;
        lowest_rq = cpu_rq(cpu);
        if (lowest_rq->rt.highest_prio.curr <= task->prio)
            return nullptr; // already running something as urgent: retrying would find the same
        if (is_migration_disabled(task) || !cpumask_test_cpu(unsigned(cpu_of(lowest_rq)), &task->cpus_mask) ||
            task != pick_next_pushable_task(rq) || task_on_cpu(task) || !task_on_rq_queued(task))
            return nullptr;
        if (lowest_rq->rt.highest_prio.curr > task->prio)
            return lowest_rq;
    }
    return nullptr;
}

static void move_queued_task_locked(rq *src_rq, rq *dst_rq, task_struct *task)
{
    deactivate_task(src_rq, task, 0);
    activate_task(dst_rq, task, 0);
    wakeup_preempt(dst_rq, task, 0);
}

// Pushes the best pushable task away if a queue running something less urgent takes it;
// true when a task moved.
static bool push_rt_task(rq *rq)
{
    if (!rq->rt.overloaded)
        return false;
    task_struct *next_task = pick_next_pushable_task(rq);
    while (next_task) {
        // A pushable task better than the running one should simply run here.
        if (next_task->prio < rq->curr->prio) {
            resched_curr(rq);
            return false;
        }
        if (is_migration_disabled(next_task))
            return false;
        struct rq *lowest_rq = find_lock_lowest_rq(next_task, rq);
        if (lowest_rq) {
            move_queued_task_locked(rq, lowest_rq, next_task);
            resched_curr(lowest_rq);
            return true;
        }
        // The search may have let another task become the best pushable one.
        task_struct *task = pick_next_pushable_task(rq);
        if (task == next_task)
            return false;
        next_task = task;
    }
    return false;
}

static void push_rt_tasks(rq *rq)
{
    while (push_rt_task(rq))
        ;
}

// The best pushable task of another queue that may run on this CPU.
static task_struct *pick_highest_pushable_task(rq *rq, int cpu)
{
    for (plist_node *n : plist_nodes(&rq->rt.pushable_tasks)) {
        task_struct *p = container_of(n, task_struct, pushable_tasks);
        if (!task_on_cpu(p) && cpumask_test_cpu(unsigned(cpu), p->cpus_ptr))
            return p;
    }
    return nullptr;
}

static void pull_rt_task(rq *this_rq)
{
    int this_cpu = cpu_of(this_rq);
    int rt_overload_count = atomic_read(&this_rq->rd->rto_count);
    if (!rt_overload_count)
        return;
    smp_rmb(); // the count before the mask
    // The only overloaded queue is this one.
    if (rt_overload_count == 1 && cpumask_test_cpu(unsigned(this_cpu), &this_rq->rd->rto_mask))
        return;
    bool resched = false;
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (int(cpu) == this_cpu || !cpumask_test_cpu(cpu, &this_rq->rd->rto_mask))
            continue;
        rq *src_rq = cpu_rq(int(cpu));
        if (src_rq->rt.highest_prio.next >= this_rq->rt.highest_prio.curr)
            continue;
        task_struct *p = pick_highest_pushable_task(src_rq, this_cpu);
        if (!p || p->prio >= this_rq->rt.highest_prio.curr)
            continue;
        WARN_ON(p == src_rq->curr);
        WARN_ON(!task_on_rq_queued(p));
        // A task about to run on its own queue stays there; a migration-disabled one cannot move
        // (its queue's stopper would push it, and there is no other queue to push from).
        if (p->prio < src_rq->curr->prio || is_migration_disabled(p))
            continue;
        move_queued_task_locked(src_rq, this_rq, p);
        resched = true;
    }
    if (resched)
        resched_curr(this_rq);
}

void task_woken_rt(rq *rq, task_struct *p)
{
    task_struct *donor = rq->curr;
    bool need_to_push = !task_on_cpu(p) && !test_tsk_thread_flag(rq->curr, tif_need_resched) && p->nr_cpus_allowed > 1 &&
                        (dl_task(donor) || rt_task(donor)) &&
                        (rq->curr->nr_cpus_allowed < 2 || donor->prio <= p->prio);
    if (need_to_push)
        push_rt_tasks(rq);
}

int select_task_rq_rt(task_struct *p, int cpu, int flags)
{
    if (cpu < 0)
        cpu = task_cpu(p);
    if (!(flags & (WF_TTWU | WF_FORK)))
        return cpu;
    rq *rq = cpu_rq(cpu);
    task_struct *curr = READ_ONCE(rq->curr);
    // A running real-time task that cannot move, or is at least as urgent, keeps its CPU:
    // look for a CPU running something less urgent than the wakee.
    bool test = curr && rt_task(curr) && (curr->nr_cpus_allowed < 2 || curr->prio <= p->prio);
    if (test) {
        int target = find_lowest_rq(p);
        if (target != -1 && p->prio < cpu_rq(target)->rt.highest_prio.curr)
            cpu = target;
    }
    return cpu;
}

void rq_online_rt(rq *rq)
{
    if (rq->rt.overloaded)
        rt_set_overload(rq);
    cpupri_set(&rq->rd->cpupri, cpu_of(rq), rq->rt.highest_prio.curr);
}

void rq_offline_rt(rq *rq)
{
    if (rq->rt.overloaded)
        rt_clear_overload(rq);
    cpupri_set(&rq->rd->cpupri, cpu_of(rq), CPUPRI_INVALID);
}

void switched_from_rt(rq *rq, task_struct *p)
{
    // The last real-time task left: another queue's may come here.
    if (!task_on_rq_queued(p) || rq->rt.rt_nr_running)
        return;
    rt_queue_pull_task(rq);
}

void switched_to_rt(rq *rq, task_struct *p)
{
    if (task_current(rq, p)) {
        update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 0);
        return;
    }
    if (!task_on_rq_queued(p))
        return;
    if (p->nr_cpus_allowed > 1 && rq->rt.overloaded)
        rt_queue_push_tasks(rq);
    if (p->prio < rq->curr->prio)
        resched_curr(rq);
}

void prio_changed_rt(rq *rq, task_struct *p, u64 oldprio)
{
    int old = int(s64(oldprio));
    if (!task_on_rq_queued(p) || p->prio == old)
        return;
    if (task_current(rq, p)) {
        // Got worse: a better task elsewhere may come here.
        if (old < p->prio)
            rt_queue_pull_task(rq);
        if (p->prio > rq->rt.highest_prio.curr)
            resched_curr(rq);
    } else if (p->prio < rq->curr->prio) {
        resched_curr(rq);
    }
}

// ---- the tick -------------------------------------------------------------------------------

// Run-time limit: ticks run since the task last slept, against RLIMIT_RTTIME; past the limit
// the task's scheduler-clock CPU-timer base expires now, so the CPU-timer check acts at the
// next tick.
static void watchdog(rq *, task_struct *p)
{
    signal_cache *sig = p->signal;
    if (!sig)
        return; // alone, without a process record: no limit applies
    u32 soft = READ_ONCE(sig->rlim[RLIMIT_RTTIME].rlim_cur);
    u32 hard = READ_ONCE(sig->rlim[RLIMIT_RTTIME].rlim_max);
    if (soft == RLIM_INFINITY)
        return;
    if (p->rt.watchdog_stamp != jiffies) {
        p->rt.timeout++;
        p->rt.watchdog_stamp = jiffies;
    }
    u32 limit = soft < hard ? soft : hard;
    unsigned long next = DIV_ROUND_UP<unsigned long>(limit, USEC_PER_SEC / HZ);
    if (p->rt.timeout > next)
        p->posix_cputimers.bases[CPUCLOCK_SCHED].nextevt = p->se.sum_exec_runtime;
}

void task_tick_rt(rq *rq, task_struct *p, int)
{
    sched_rt_entity *rt_se = &p->rt;
    update_curr_rt(rq);
    update_rt_rq_load_avg(rq_clock_pelt(rq), rq, 1);
    watchdog(rq, p);
    if (p->policy != SCHED_RR)
        return;
    if (--p->rt.time_slice)
        return;
    p->rt.time_slice = unsigned(sched_rr_timeslice);
    // Requeue to the end of the list when others of this priority wait.
    if (rt_se->run_list.prev != rt_se->run_list.next) {
        requeue_task_rt(rq, p, false);
        resched_curr(rq);
    }
}

unsigned int get_rr_interval_rt(rq *, task_struct *task) { return task->policy == SCHED_RR ? unsigned(sched_rr_timeslice) : 0; }

// ---- the round-robin slice setting ----------------------------------------------------------

static DEFINE_MUTEX(sched_rr_mutex);

int sched_rr_handler(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    mutex_guard g(sched_rr_mutex);
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    // 0 or less selects the default slice, which is also what is then shown.
    if (!ret && write) {
        sched_rr_timeslice = sysctl_sched_rr_timeslice <= 0 ? RR_TIMESLICE
                                                            : int(__msecs_to_jiffies(unsigned(sysctl_sched_rr_timeslice)));
        if (sysctl_sched_rr_timeslice <= 0)
            sysctl_sched_rr_timeslice = int(jiffies_to_msecs(RR_TIMESLICE));
    }
    return ret;
}

// ---- the bandwidth settings -----------------------------------------------------------------

static DEFINE_MUTEX(rt_constraints_mutex);

// The runtime is unlimited (-1), or at most the period and below 2^44 ns.
static int sched_rt_global_validate()
{
    if (sysctl_sched_rt_runtime == -1)
        return 0;
    if (sysctl_sched_rt_runtime > sysctl_sched_rt_period ||
        u64(s64(sysctl_sched_rt_runtime)) * NSEC_PER_USEC >= (u64(1) << 44))
        return -EINVAL;
    return 0;
}

// A new period or runtime is the deadline admission's new limit: refused when the bandwidth
// already admitted would not fit it, and both values are then kept as they were.
int sched_rt_handler(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    mutex_lock(&rt_constraints_mutex);
    sched_domains_mutex_lock();
    int old_period = sysctl_sched_rt_period;
    int old_runtime = sysctl_sched_rt_runtime;
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (!ret && write) {
        ret = sched_rt_global_validate();
        if (!ret)
            ret = sched_dl_global_validate();
        if (!ret)
            sched_dl_do_global();
    }
    if (ret) {
        sysctl_sched_rt_period = old_period;
        sysctl_sched_rt_runtime = old_runtime;
    }
    sched_domains_mutex_unlock();
    mutex_unlock(&rt_constraints_mutex);
    partition_sched_domains(1, nullptr, nullptr);
    return ret;
}

// The class's files under /proc/sys/kernel.
const ctl_table sched_rt_sysctls[] = {
    {.procname = "sched_rr_timeslice_ms", .data = &sysctl_sched_rr_timeslice, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = sched_rr_handler},
    {.procname = "sched_rt_period_us", .data = &sysctl_sched_rt_period, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = sched_rt_handler, .poll = nullptr, .extra1 = SYSCTL_ONE, .extra2 = SYSCTL_INT_MAX},
    {.procname = "sched_rt_runtime_us", .data = &sysctl_sched_rt_runtime, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = sched_rt_handler, .poll = nullptr, .extra1 = SYSCTL_NEG_ONE, .extra2 = &sysctl_sched_rt_period},
};
const unsigned int sched_rt_sysctls_size = ARRAY_SIZE(sched_rt_sysctls);

static int sched_rt_sysctl_init()
{
    register_sysctl_init("kernel", sched_rt_sysctls);
    return 0;
}
late_initcall(sched_rt_sysctl_init);

} // namespace vorel
