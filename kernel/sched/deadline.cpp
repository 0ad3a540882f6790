// The deadline class: entities ordered by absolute deadline in the run queue's deadline tree,
// earliest first.  The same entity type serves as the run queue's fair server, which picks
// fair tasks when it runs.  Admission, replenishment and the inactive timer need the
// high-resolution timers; until then no task can take the deadline policy and the fair server
// is never made a server, so the sub-queue stays empty: the slots below keep the tree and its
// counts exact for the entities that do get queued.
#include "sched.h"

#include <vorel/rbtree.h>

namespace vorel {

constexpr u64 BW_SHIFT = 20;
constexpr u64 BW_UNIT = u64(1) << BW_SHIFT;
constexpr u64 RUNTIME_INF = ~0ull;

extern int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;

u64 to_ratio(u64 period, u64 runtime)
{
    if (runtime == RUNTIME_INF)
        return BW_UNIT;
    if (period == 0)
        return 0;
    return (runtime << BW_SHIFT) / period;
}

static u64 global_rt_period() { return u64(sysctl_sched_rt_period) * 1000; }
static u64 global_rt_runtime()
{
    return sysctl_sched_rt_runtime < 0 ? RUNTIME_INF : u64(sysctl_sched_rt_runtime) * 1000;
}

void init_dl_bw(dl_bw *dl_b)
{
    dl_b->bw = global_rt_runtime() == RUNTIME_INF ? ~0ull : to_ratio(global_rt_period(), global_rt_runtime());
    dl_b->total_bw = 0;
}

static void init_dl_rq_bw_ratio(dl_rq *dl_rq)
{
    if (global_rt_runtime() == RUNTIME_INF) {
        dl_rq->bw_ratio = 1 << 8;
        dl_rq->max_bw = dl_rq->extra_bw = BW_UNIT;
    } else {
        dl_rq->bw_ratio = to_ratio(global_rt_runtime(), global_rt_period()) >> (BW_SHIFT - 8);
        dl_rq->max_bw = dl_rq->extra_bw = to_ratio(global_rt_period(), global_rt_runtime());
    }
}

void init_dl_rq(dl_rq *dl_rq)
{
    dl_rq->root = RB_ROOT_CACHED;
    dl_rq->dl_nr_running = 0;
    dl_rq->earliest_dl.curr = dl_rq->earliest_dl.next = 0;
    dl_rq->overloaded = false;
    dl_rq->pushable_dl_tasks_root = RB_ROOT_CACHED;
    dl_rq->running_bw = 0;
    dl_rq->this_bw = 0;
    init_dl_rq_bw_ratio(dl_rq);
}

void init_sched_dl_class() {}

// Clears the node and the parameters; the state bits 0x047F survive.
static void __dl_clear_params(sched_dl_entity *dl_se)
{
    dl_se->dl_runtime = 0;
    dl_se->dl_deadline = 0;
    dl_se->dl_period = 0;
    dl_se->flags = 0;
    dl_se->dl_bw = 0;
    dl_se->dl_density = 0;
    dl_se->dl_state &= 0x047f;
    dl_se->pi_se = dl_se;
}

void init_dl_entity(sched_dl_entity *dl_se)
{
    RB_CLEAR_NODE(&dl_se->rb_node);
    __dl_clear_params(dl_se);
}

static inline bool on_dl_rq(const sched_dl_entity *dl_se) { return !RB_EMPTY_NODE(&dl_se->rb_node); }
static inline sched_dl_entity *dl_entity_of(rbtree_node *n) { return container_of(n, sched_dl_entity, rb_node); }

static void __enqueue_dl_entity(rq *rq, sched_dl_entity *dl_se)
{
    dl_rq *dl_rq = &rq->dl;
    WARN_ON_ONCE(on_dl_rq(dl_se));
    rbtree_node **link = &dl_rq->root.root.node, *parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        if (dl_time_before(dl_se->deadline, dl_entity_of(parent)->deadline)) {
            link = &parent->left;
        } else {
            link = &parent->right;
            leftmost = false;
        }
    }
    rb_link_node(&dl_se->rb_node, parent, link);
    rb_insert_color_cached(&dl_se->rb_node, &dl_rq->root, leftmost);
    bool was_empty = dl_rq->dl_nr_running == 0;
    dl_rq->dl_nr_running++;
    if (!dl_server(dl_se))
        add_nr_running(rq, 1);
    if (was_empty && rq->online)
        cpupri_set(&rq->rd->cpupri, cpu_of(rq), MAX_RT_PRIO);
    if (was_empty || dl_time_before(dl_se->deadline, dl_rq->earliest_dl.curr))
        dl_rq->earliest_dl.curr = dl_se->deadline;
}

static void __dequeue_dl_entity(rq *rq, sched_dl_entity *dl_se)
{
    dl_rq *dl_rq = &rq->dl;
    if (!on_dl_rq(dl_se))
        return;
    rb_erase_cached(&dl_se->rb_node, &dl_rq->root);
    RB_CLEAR_NODE(&dl_se->rb_node);
    WARN_ON_ONCE(!dl_rq->dl_nr_running);
    dl_rq->dl_nr_running--;
    if (!dl_server(dl_se))
        sub_nr_running(rq, 1);
    if (!dl_rq->dl_nr_running) {
        dl_rq->earliest_dl.curr = dl_rq->earliest_dl.next = 0;
        if (rq->online)
            cpupri_set(&rq->rd->cpupri, cpu_of(rq), rq->rt.highest_prio.curr);
    } else {
        dl_rq->earliest_dl.curr = dl_entity_of(rb_first_cached(&dl_rq->root))->deadline;
    }
}

void update_curr_dl(rq *rq);

void enqueue_task_dl(rq *rq, task_struct *p, int) { __enqueue_dl_entity(rq, &p->dl); }

bool dequeue_task_dl(rq *rq, task_struct *p, int)
{
    update_curr_dl(rq);
    __dequeue_dl_entity(rq, &p->dl);
    return true;
}

void update_curr_dl(rq *rq)
{
    task_struct *donor = rq->curr;
    if (donor->sched_class != &dl_sched_class || !on_dl_rq(&donor->dl))
        return;
    update_curr_common(rq);
}

void yield_task_dl(rq *rq)
{
    rq->curr->dl.dl_state |= DL_YIELDED;
    update_rq_clock(rq);
    update_curr_dl(rq);
    rq_clock_skip_update(rq);
}

void wakeup_preempt_dl(rq *rq, task_struct *p, int)
{
    if (p->sched_class != &dl_sched_class)
        return;
    if (!dl_task(rq->curr) || dl_time_before(p->dl.deadline, rq->curr->dl.deadline))
        resched_curr(rq);
}

int balance_dl(rq *rq, task_struct *, rq_flags *) { return sched_stop_runnable(rq) || sched_dl_runnable(rq); }

task_struct *pick_task_dl(rq *rq, rq_flags *rf)
{
    dl_rq *dl_rq = &rq->dl;
    while (sched_dl_runnable(rq)) {
        rbtree_node *left = rb_first_cached(&dl_rq->root);
        if (WARN_ON_ONCE(!left))
            return nullptr;
        sched_dl_entity *dl_se = dl_entity_of(left);
        if (!dl_server(dl_se))
            return container_of(dl_se, task_struct, dl);
        task_struct *p = dl_se->server_pick(dl_se, rf);
        if (p) {
            rq->dl_server = dl_se;
            return p;
        }
        dl_server_stop(dl_se);
    }
    return nullptr;
}

void set_next_task_dl(rq *rq, task_struct *p, bool first)
{
    p->se.exec_start = rq_clock_task(rq);
    if (first && rq->curr->sched_class != &dl_sched_class)
        update_dl_rq_load_avg(rq_clock_pelt(rq), rq, 0);
}

void put_prev_task_dl(rq *rq, task_struct *, task_struct *)
{
    update_curr_dl(rq);
    update_dl_rq_load_avg(rq_clock_pelt(rq), rq, 1);
}

void task_tick_dl(rq *rq, task_struct *, int)
{
    update_curr_dl(rq);
    update_dl_rq_load_avg(rq_clock_pelt(rq), rq, 1);
}

int select_task_rq_dl(task_struct *p, int cpu, int) { return cpu < 0 ? task_cpu(p) : cpu; }
void migrate_task_rq_dl(task_struct *, int) {}
void task_woken_dl(rq *, task_struct *) {}
void set_cpus_allowed_dl(task_struct *p, affinity_context *ctx)
{
    WARN_ON_ONCE(!dl_task(p));
    set_cpus_allowed_common(p, ctx);
}
void rq_online_dl(rq *rq)
{
    if (rq->dl.overloaded)
        rq->rd->dlo_mask.bits |= 1;
}
void rq_offline_dl(rq *rq)
{
    if (rq->dl.overloaded)
        rq->rd->dlo_mask.bits &= ~1ul;
}
rq *find_lock_later_rq(task_struct *, rq *) { return nullptr; }
void task_fork_dl(task_struct *) {}
void switched_from_dl(rq *, task_struct *p) { p->dl.dl_state &= u16(~DL_NON_CONTENDING); }
void switched_to_dl(rq *rq, task_struct *p)
{
    if (task_on_rq_queued(p) && !task_current(rq, p))
        wakeup_preempt_dl(rq, p, 0);
}
u64 get_prio_dl(rq *rq, task_struct *p)
{
    if (task_current(rq, p))
        update_curr_dl(rq);
    return p->dl.deadline;
}
void prio_changed_dl(rq *rq, task_struct *p, u64 old_deadline)
{
    if (!task_on_rq_queued(p) || p->dl.deadline == old_deadline)
        return;
    if (!task_current(rq, p) && (!dl_task(rq->curr) || dl_time_before(p->dl.deadline, rq->curr->dl.deadline)))
        resched_curr(rq);
}

// ---- the deadline server --------------------------------------------------------------------

void dl_server_init(sched_dl_entity *dl_se, rq *rq, bool (*has_tasks)(sched_dl_entity *),
                    task_struct *(*pick)(sched_dl_entity *, void *))
{
    dl_se->rq = rq;
    dl_se->server_has_tasks = has_tasks;
    dl_se->server_pick = pick;
}

// Starting and stopping act on an entity made a server with a runtime; the server's
// parameters are applied when the deadline servers start.
void dl_server_start(sched_dl_entity *dl_se)
{
    dl_se->dl_state &= u16(~DL_SERVER_IDLE);
    if (!dl_server(dl_se) || dl_server_active(dl_se) || !dl_se->dl_runtime)
        return;
    rq *rq = dl_se->rq;
    rq->curr->sched_class->update_curr(rq);
    dl_se->dl_state |= DL_SERVER_ACTIVE;
    __enqueue_dl_entity(rq, dl_se);
    if (!dl_task(rq->curr) || dl_time_before(dl_se->deadline, rq->curr->dl.deadline))
        resched_curr(rq);
}

void dl_server_stop(sched_dl_entity *dl_se)
{
    if (!dl_server(dl_se) || !dl_server_active(dl_se))
        return;
    __dequeue_dl_entity(dl_se->rq, dl_se);
    dl_se->dl_state &= u16(~(DL_THROTTLED | DL_SERVER_ACTIVE | DL_DEFER_ARMED | DL_DEFER_RUNNING | DL_SERVER_IDLE));
}

// The run time the served class used, charged against the server's runtime.
static void update_curr_dl_se(sched_dl_entity *dl_se, s64 delta_exec)
{
    if (delta_exec <= 0)
        return;
    if ((dl_se->dl_state & DL_THROTTLED) && !(dl_se->dl_state & DL_DEFER))
        return;
    dl_se->runtime -= delta_exec;
}

void dl_server_update(sched_dl_entity *dl_se, s64 delta_exec)
{
    if (dl_server_active(dl_se))
        update_curr_dl_se(dl_se, delta_exec);
}

void dl_server_update_idle(sched_dl_entity *dl_se, s64 delta_exec)
{
    if (dl_server_active(dl_se) && (dl_se->dl_state & DL_DEFER) && dl_se->dl_runtime)
        update_curr_dl_se(dl_se, delta_exec);
}

void __dl_server_attach_root(sched_dl_entity *dl_se, rq *rq)
{
    rq->rd->dl_bw.total_bw += dl_se->dl_bw;
}

} // namespace vorel
