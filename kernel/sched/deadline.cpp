// The deadline class: entities ordered by absolute deadline in the run queue's deadline tree,
// earliest first, each reserving a runtime in every period (a constant-bandwidth server).  An
// entity that used up its runtime is throttled until its replenishment timer starts its next
// period; admission keeps the admitted bandwidth within the global limit; a sleeping entity's
// bandwidth stays counted until its zero-lag time (the inactive timer); reclaiming tasks are
// charged less while bandwidth goes unused.  The same entity type is the run queue's fair
// server: it reserves 50 ms in every second for the fair class and, deferred, competes only
// once the fair class has been starved.  With one run queue the push and pull paths keep their
// bookkeeping but never find another queue.
#include "sched.h"

#include <vorel/init.h>
#include <vorel/errno.h>
#include <vorel/hrtimer.h>
#include <vorel/math64.h>
#include <vorel/mutex.h>
#include <vorel/printk.h>
#include <vorel/rbtree.h>
#include <vorel/sysctl.h>
#include <vorel/timekeeping.h>

namespace vorel {

// Bandwidths are fixed-point fractions of one CPU with 20 fractional bits, so BW_UNIT is a whole
// CPU. The sums in dl_rq and dl_bw, the densities and the limits all use this scale and can be
// added and compared directly.
constexpr u64 BW_SHIFT = 20;
constexpr u64 BW_UNIT = u64(1) << BW_SHIFT;
constexpr u64 RUNTIME_INF = ~0ull;
constexpr u32 SCHED_CAPACITY_SHIFT = 10;
constexpr u32 DL_KEPT_FLAGS = u32(SCHED_FLAG_SUGOV | SCHED_FLAG_RECLAIM | SCHED_FLAG_DL_OVERRUN);

// Returns runtime / period in BW_UNIT scale, rounded down: 10 ms in 100 ms gives 1048576 / 10 =
// 104857. The unlimited runtime is tested first because shifting it would lose its top bits, and a
// zero period gives 0 instead of dividing by zero.
u64 to_ratio(u64 period, u64 runtime)
{
    if (runtime == RUNTIME_INF)
        return BW_UNIT;
    if (period == 0)
        return 0;
    return (runtime << BW_SHIFT) / period;
}

static u64 global_rt_period() { return u64(sysctl_sched_rt_period) * 1000; }
// The settings are in microseconds and the class works in nanoseconds, hence the factor 1000. A
// negative runtime setting means no limit and becomes RUNTIME_INF, which callers must test before
// doing arithmetic with it.
static u64 global_rt_runtime()
{
    return sysctl_sched_rt_runtime < 0 ? RUNTIME_INF : u64(sysctl_sched_rt_runtime) * 1000;
}

// ---- entity helpers -------------------------------------------------------------------------

static inline bool dl_flag(const sched_dl_entity *dl_se, u16 bit) { return dl_se->dl_state & bit; }
static inline void dl_set(sched_dl_entity *dl_se, u16 bits) { dl_se->dl_state |= bits; }
static inline void dl_clear(sched_dl_entity *dl_se, u16 bits) { dl_se->dl_state &= u16(~bits); }

// The container_of is valid for an entity embedded in a task. A server is embedded in a run queue,
// so calling this on one would give a pointer into unrelated memory; callers test dl_server first.
task_struct *dl_task_of(sched_dl_entity *dl_se)
{
    BUG_ON(dl_server(dl_se));
    return container_of(dl_se, task_struct, dl);
}
// A server carries its run queue pointer, set by dl_server_init, while a task's entity resolves to
// the single run queue.
static inline rq *rq_of_dl_se(sched_dl_entity *dl_se) { return dl_server(dl_se) ? dl_se->rq : &runqueue; }
static inline dl_rq *dl_rq_of_se(sched_dl_entity *dl_se) { return &rq_of_dl_se(dl_se)->dl; }
// pi_se points to the entity whose parameters are in force. It points back to the entity itself
// while there is no boost, which is what is_dl_boosted tests, so code that sets a deadline or
// refills runtime reads the parameters through pi_of.
static inline sched_dl_entity *pi_of(sched_dl_entity *dl_se) { return dl_se->pi_se; }
static inline bool is_dl_boosted(sched_dl_entity *dl_se) { return pi_of(dl_se) != dl_se; }
static inline bool dl_entity_is_special(const sched_dl_entity *dl_se) { return dl_se->flags & SCHED_FLAG_SUGOV; }
static inline bool dl_is_implicit(const sched_dl_entity *dl_se) { return dl_se->dl_deadline == dl_se->dl_period; }
static inline bool on_dl_rq(const sched_dl_entity *dl_se) { return !RB_EMPTY_NODE(&dl_se->rb_node); }
static inline sched_dl_entity *dl_entity_of(rbtree_node *n) { return container_of(n, sched_dl_entity, rb_node); }
static inline task_struct *pushable_of(rbtree_node *n) { return container_of(n, task_struct, pushable_dl_tasks); }
// True while a deferred server has not yet been let into competition: it is held throttled until
// the latest time at which its runtime still fits before its deadline.
static inline bool dl_defer_waiting(const sched_dl_entity *dl_se)
{
    return dl_flag(dl_se, DL_DEFER) && !dl_flag(dl_se, DL_DEFER_RUNNING);
}

// ---- bandwidth sums -------------------------------------------------------------------------

static void __add_running_bw(u64 bw, dl_rq *dl_rq)
{
    u64 old = dl_rq->running_bw;
    dl_rq->running_bw += bw;
    WARN_ON_ONCE(dl_rq->running_bw < old); // wrapped
    WARN_ON_ONCE(dl_rq->running_bw > dl_rq->this_bw);
}
static void __sub_running_bw(u64 bw, dl_rq *dl_rq)
{
    u64 old = dl_rq->running_bw;
    dl_rq->running_bw -= bw;
    // The sums are unsigned, so taking away more than was held wraps to a huge value, which shows
    // up as a result larger than the old one. The sum is then set to 0 so the error does not
    // spread into the reclaiming arithmetic.
    if (WARN_ON_ONCE(dl_rq->running_bw > old)) // more than it held
        dl_rq->running_bw = 0;
}
static void __add_rq_bw(u64 bw, dl_rq *dl_rq)
{
    u64 old = dl_rq->this_bw;
    dl_rq->this_bw += bw;
    WARN_ON_ONCE(dl_rq->this_bw < old);
}
static void __sub_rq_bw(u64 bw, dl_rq *dl_rq)
{
    u64 old = dl_rq->this_bw;
    dl_rq->this_bw -= bw;
    if (WARN_ON_ONCE(dl_rq->this_bw > old))
        dl_rq->this_bw = 0;
    WARN_ON_ONCE(dl_rq->running_bw > dl_rq->this_bw);
}
// Entities flagged SCHED_FLAG_SUGOV are left out of both sums. This wrapper and the three after it
// apply the same test, so what was not added is not subtracted either.
static void add_running_bw(sched_dl_entity *dl_se, dl_rq *dl_rq)
{
    if (!dl_entity_is_special(dl_se))
        __add_running_bw(dl_se->dl_bw, dl_rq);
}
static void sub_running_bw(sched_dl_entity *dl_se, dl_rq *dl_rq)
{
    if (!dl_entity_is_special(dl_se))
        __sub_running_bw(dl_se->dl_bw, dl_rq);
}
static void add_rq_bw(sched_dl_entity *dl_se, dl_rq *dl_rq)
{
    if (!dl_entity_is_special(dl_se))
        __add_rq_bw(dl_se->dl_bw, dl_rq);
}
static void sub_rq_bw(sched_dl_entity *dl_se, dl_rq *dl_rq)
{
    if (!dl_entity_is_special(dl_se))
        __sub_rq_bw(dl_se->dl_bw, dl_rq);
}

// Leaves non-contending and exchanges the entity's share of this_bw for new_bw.
static void dl_rq_change_utilization(rq *rq, sched_dl_entity *dl_se, u64 new_bw)
{
    // The old bandwidth must leave running_bw while dl_se->dl_bw still holds it, so callers store
    // the new value in the entity after this call. Cancelling a queued inactive timer also drops
    // the task reference taken when it was armed; a server holds none.
    if (dl_flag(dl_se, DL_NON_CONTENDING)) {
        sub_running_bw(dl_se, &rq->dl);
        dl_clear(dl_se, DL_NON_CONTENDING);
        if (hrtimer_try_to_cancel(&dl_se->inactive_timer) == 1 && !dl_server(dl_se))
            put_task_struct(dl_task_of(dl_se));
    }
    __sub_rq_bw(dl_se->dl_bw, &rq->dl);
    __add_rq_bw(new_bw, &rq->dl);
}

// ---- root-domain bandwidth ------------------------------------------------------------------

static dl_bw *dl_bw_of(int cpu) { return &cpu_rq(cpu)->rd->dl_bw; }

// Counts the active CPUs of the root domain. The result can be 0, which is why __dl_add and
// __dl_sub test cpus before dividing by it.
static int dl_bw_cpus(int cpu)
{
    cpumask m;
    cpumask_and(&m, &cpu_rq(cpu)->rd->span, cpu_active_mask);
    return int(cpumask_weight(&m));
}
static u64 dl_bw_capacity(int cpu) { return u64(dl_bw_cpus(cpu)) * SCHED_CAPACITY_SCALE; }
static inline u64 cap_scale(u64 v, u64 cap) { return (v * cap) >> SCHED_CAPACITY_SHIFT; }

// Spreads a signed change over extra_bw, the part of each run queue's limit that is not admitted
// to anyone. A negative bw is added as its two's complement, so the unsigned sum goes down.
static void __dl_update(dl_bw *dl_b, s64 bw)
{
    root_domain *rd = container_of(dl_b, root_domain, dl_bw);
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!cpumask_test_cpu(cpu, &rd->span) || !cpumask_test_cpu(cpu, cpu_active_mask))
            continue;
        cpu_rq(int(cpu))->dl.extra_bw += u64(bw);
    }
}
// Admitting bandwidth raises the domain's total and lowers each active CPU's extra_bw by an equal
// share: 104857 over 2 CPUs takes 52428 from each. Because the division rounds, __dl_sub restores
// the same amount when it is given the same CPU count.
void __dl_add(dl_bw *dl_b, u64 tsk_bw, int cpus)
{
    dl_b->total_bw += tsk_bw;
    if (cpus > 0)
        __dl_update(dl_b, -s64(s32(tsk_bw) / cpus));
}
void __dl_sub(dl_bw *dl_b, u64 tsk_bw, int cpus)
{
    dl_b->total_bw -= tsk_bw;
    if (cpus > 0)
        __dl_update(dl_b, s64(s32(tsk_bw) / cpus));
}
// Tests the total as it would be with old_bw replaced by new_bw against the limit scaled by
// capacity. With one CPU (cap 1024), a limit of 996147 and 900000 admitted, a new 104857 would
// make 1004857 and is refused. A limit of ~0ull means unlimited and must skip the multiplication,
// which would overflow.
static bool __dl_overflow(dl_bw *dl_b, u64 cap, u64 old_bw, u64 new_bw)
{
    return dl_b->bw != ~0ull && cap_scale(dl_b->bw, cap) < dl_b->total_bw - old_bw + new_bw;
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
        // bw_ratio is the inverse of the limit with 8 fractional bits, used to scale the charge of
        // reclaiming tasks. For a runtime of 950000 in a period of 1000000 it is 269, about 1.05,
        // and max_bw is 996147; without a limit it is 256, exactly 1.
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

static cpumask local_cpu_mask_dl;
void init_sched_dl_class() { cpumask_clear(&local_cpu_mask_dl); }

// ---- parameters -----------------------------------------------------------------------------

// Clears the parameters; of the state bits only 0x047F survive.
static void __dl_clear_params(sched_dl_entity *dl_se)
{
    dl_se->dl_runtime = 0;
    dl_se->dl_deadline = 0;
    dl_se->dl_period = 0;
    dl_se->flags = 0;
    dl_se->dl_bw = 0;
    dl_se->dl_density = 0;
    dl_se->dl_state &= 0x047f;
    // Pointing pi_se back at the entity marks it as not boosted; pi_of would otherwise keep
    // following the old donor.
    dl_se->pi_se = dl_se;
}

static hrtimer_restart dl_task_timer(hrtimer *timer);
static hrtimer_restart inactive_task_timer(hrtimer *timer);

// The cleared node is what on_dl_rq reads as "not queued", so this must run before the entity is
// first enqueued. It sets up both timers: dl_timer for replenishment or the end of a deferral, and
// inactive_timer for the zero-lag time.
void init_dl_entity(sched_dl_entity *dl_se)
{
    RB_CLEAR_NODE(&dl_se->rb_node);
    hrtimer_setup(&dl_se->dl_timer, dl_task_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
    hrtimer_setup(&dl_se->inactive_timer, inactive_task_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
    __dl_clear_params(dl_se);
}

unsigned int sysctl_sched_dl_period_max = 1u << 22; // ~4 s
unsigned int sysctl_sched_dl_period_min = 100;      // 100 us

// Accepts parameters with runtime <= deadline <= period, where a period of 0 stands for the
// deadline. SCHED_FLAG_SUGOV entities skip the checks because their bandwidth is not counted.
bool __checkparam_dl(const sched_attr *attr)
{
    if (attr->sched_flags & SCHED_FLAG_SUGOV)
        return true;
    if (attr->sched_deadline == 0)
        return false;
    // dl_entity_overflow drops the low 10 bits of the times before multiplying, so a runtime below
    // 1024 ns would count as zero there.
    if (attr->sched_runtime < (1ull << 10))
        return false;
    // Runtime, deadline and clock differences are also handled as signed 64-bit values, so the top
    // bit has to stay clear.
    if (attr->sched_deadline & (1ull << 63) || attr->sched_period & (1ull << 63))
        return false;
    u64 period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
    if (period < attr->sched_deadline || attr->sched_deadline < attr->sched_runtime)
        return false;
    u64 max = u64(READ_ONCE(sysctl_sched_dl_period_max)) * 1000;
    u64 min = u64(READ_ONCE(sysctl_sched_dl_period_min)) * 1000;
    return period >= min && period <= max;
}

// Stores already checked parameters. dl_bw is runtime over period and feeds the bandwidth sums;
// dl_density is runtime over deadline and limits the runtime of a late waker. They differ for a
// constrained entity: 10 ms in a deadline of 50 ms and a period of 100 ms gives 104857 and 209715.
void __setparam_dl(task_struct *p, const sched_attr *attr)
{
    sched_dl_entity *dl_se = &p->dl;
    dl_se->dl_runtime = attr->sched_runtime;
    dl_se->dl_deadline = attr->sched_deadline;
    dl_se->dl_period = attr->sched_period ? attr->sched_period : dl_se->dl_deadline;
    dl_se->flags = u32(attr->sched_flags & DL_KEPT_FLAGS);
    dl_se->dl_bw = to_ratio(dl_se->dl_period, dl_se->dl_runtime);
    dl_se->dl_density = to_ratio(dl_se->dl_deadline, dl_se->dl_runtime);
}

void __getparam_dl(task_struct *p, sched_attr *attr, unsigned int flags)
{
    sched_dl_entity *dl_se = &p->dl;
    attr->sched_priority = p->rt_priority;
    // With this flag the caller gets the current runtime and absolute deadline instead of the
    // static parameters. A running task is charged first, so the runtime includes the slice in
    // progress.
    if (flags & 1) {
        rq_flags rf;
        rq *rq = task_rq_lock(p, &rf);
        update_rq_clock(rq);
        if (task_current(rq, p))
            update_curr_dl(rq);
        attr->sched_runtime = u64(dl_se->runtime);
        // The deadline is kept on the run queue's clock. Taking its distance from that clock and
        // adding it to ktime_get moves it to the monotonic clock; start_dl_timer makes the same
        // conversion.
        attr->sched_deadline = dl_se->deadline - rq_clock(rq) + u64(ktime_get());
        task_rq_unlock(rq, p, &rf);
    } else {
        attr->sched_runtime = dl_se->dl_runtime;
        attr->sched_deadline = dl_se->dl_deadline;
    }
    attr->sched_period = dl_se->dl_period;
    attr->sched_flags = (attr->sched_flags & ~u64(DL_KEPT_FLAGS)) | dl_se->flags;
}

void get_params(task_struct *p, sched_attr *attr, unsigned int flags)
{
    if (dl_policy(p->policy)) {
        __getparam_dl(p, attr, flags);
    } else if (rt_policy(p->policy)) {
        attr->sched_priority = p->rt_priority;
    } else {
        attr->sched_nice = p->static_prio - 120;
        attr->sched_runtime = p->se.slice;
    }
}

bool dl_param_changed(task_struct *p, const sched_attr *attr)
{
    sched_dl_entity *dl_se = &p->dl;
    return dl_se->dl_runtime != attr->sched_runtime || dl_se->dl_deadline != attr->sched_deadline ||
           dl_se->dl_period != attr->sched_period || dl_se->flags != u32(attr->sched_flags & DL_KEPT_FLAGS);
}

// ---- the deadline tree and the pushable tree ------------------------------------------------

static void enqueue_pushable_dl_task(rq *rq, task_struct *p)
{
    if (WARN_ON_ONCE(!RB_EMPTY_NODE(&p->pushable_dl_tasks)))
        return;
    rbtree_node **link = &rq->dl.pushable_dl_tasks_root.root.node, *parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        if (dl_time_before(p->dl.deadline, pushable_of(parent)->dl.deadline)) {
            link = &parent->left;
        } else {
            link = &parent->right;
            leftmost = false;
        }
    }
    rb_link_node(&p->pushable_dl_tasks, parent, link);
    rb_insert_color_cached(&p->pushable_dl_tasks, &rq->dl.pushable_dl_tasks_root, leftmost);
    if (leftmost)
        rq->dl.earliest_dl.next = p->dl.deadline;
    // The first pushable task makes the queue overloaded. The domain's mask and count are changed
    // on this transition alone, and only while the queue is online; rq_online_dl and rq_offline_dl
    // publish and withdraw the same state, which keeps dlo_count balanced.
    if (!rq->dl.overloaded) {
        rq->dl.overloaded = true;
        if (rq->online) {
            cpumask_set_cpu(unsigned(cpu_of(rq)), &rq->rd->dlo_mask);
            atomic_inc(&rq->rd->dlo_count);
        }
    }
}

static void dequeue_pushable_dl_task(rq *rq, task_struct *p)
{
    // Callers do not have to know whether the task was in the tree; a cleared node makes this a
    // no-op. RB_CLEAR_NODE after the erase keeps that test valid for the next call.
    if (RB_EMPTY_NODE(&p->pushable_dl_tasks))
        return;
    rbtree_root_cached *root = &rq->dl.pushable_dl_tasks_root;
    rb_erase_cached(&p->pushable_dl_tasks, root);
    RB_CLEAR_NODE(&p->pushable_dl_tasks);
    rbtree_node *left = rb_first_cached(root);
    if (left)
        rq->dl.earliest_dl.next = pushable_of(left)->dl.deadline;
    else if (rq->dl.overloaded) {
        rq->dl.overloaded = false;
        if (rq->online) {
            cpumask_clear_cpu(unsigned(cpu_of(rq)), &rq->rd->dlo_mask);
            atomic_dec(&rq->rd->dlo_count);
        }
    }
}

static inline bool has_pushable_dl_tasks(rq *rq) { return !RB_EMPTY_ROOT(&rq->dl.pushable_dl_tasks_root.root); }

// Links the entity into the deadline tree and publishes the result. The caller must have settled
// its deadline, because the tree is not reordered if the deadline changes while the entity is
// linked. Equal deadlines keep arrival order.
static void __enqueue_dl_entity(sched_dl_entity *dl_se)
{
    rq *rq = rq_of_dl_se(dl_se);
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
    // A server is not a task. Counting it in nr_running would make the queue appear to hold one
    // more runnable task than it does.
    if (!dl_server(dl_se))
        add_nr_running(rq, 1);
    if (was_empty && rq->online)
        cpupri_set(&rq->rd->cpupri, cpu_of(rq), CPUPRI_HIGHER);
    // The cached earliest deadline and the domain's cpudl entry change only when the new entity is
    // the first or beats the earliest one. was_empty is tested separately because curr is 0 for an
    // empty queue and is then not a deadline to compare with.
    if (was_empty || dl_time_before(dl_se->deadline, dl_rq->earliest_dl.curr)) {
        dl_rq->earliest_dl.curr = dl_se->deadline;
        if (rq->online)
            cpudl_set(&rq->rd->cpudl, cpu_of(rq), dl_se->deadline);
    }
}

static void __dequeue_dl_entity(sched_dl_entity *dl_se)
{
    rq *rq = rq_of_dl_se(dl_se);
    dl_rq *dl_rq = &rq->dl;
    // Throttling already takes an entity out of the tree, so a later dequeue of a throttled task
    // arrives here with nothing to unlink and must not lower the counts a second time.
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
        if (rq->online) {
            cpudl_clear(&rq->rd->cpudl, cpu_of(rq), true);
            cpupri_set(&rq->rd->cpupri, cpu_of(rq), convert_prio(rq->rt.highest_prio.curr));
        }
    } else {
        dl_rq->earliest_dl.curr = dl_entity_of(rb_first_cached(&dl_rq->root))->deadline;
        if (rq->online)
            cpudl_set(&rq->rd->cpudl, cpu_of(rq), dl_rq->earliest_dl.curr);
    }
}

// ---- periods, replenishment and the timers --------------------------------------------------

static void replenish_dl_new_period(sched_dl_entity *dl_se, rq *rq)
{
    dl_se->deadline = rq_clock(rq) + pi_of(dl_se)->dl_deadline;
    dl_se->runtime = s64(pi_of(dl_se)->dl_runtime);
    if (dl_server(dl_se) && dl_defer_waiting(dl_se))
        dl_set(dl_se, DL_THROTTLED | DL_DEFER_ARMED);
}

// Meant for an entity whose deadline has passed and which is not boosted; both are checked with
// warnings. A throttled entity is left as it is, since its timer will replenish it.
static void setup_new_dl_entity(sched_dl_entity *dl_se)
{
    rq *rq = rq_of_dl_se(dl_se);
    WARN_ON_ONCE(is_dl_boosted(dl_se));
    WARN_ON_ONCE(dl_time_before(rq_clock(rq), dl_se->deadline));
    if (dl_flag(dl_se, DL_THROTTLED))
        return;
    replenish_dl_new_period(dl_se, rq);
}

// Whether the runtime left cannot be used at the reserved bandwidth before the deadline.
static bool dl_entity_overflow(sched_dl_entity *dl_se, u64 t)
{
    // Compares runtime / (deadline - t) with dl_runtime / dl_deadline by cross-multiplication,
    // which avoids a division; the shifts by 10 keep the products within 64 bits. With 10 ms
    // reserved in 100 ms, 8 ms left and 50 ms to go, 100 * 8 = 800 exceeds 50 * 10 = 500, so it
    // overflows.
    u64 left = (pi_of(dl_se)->dl_deadline >> 10) * (u64(dl_se->runtime) >> 10);
    u64 right = ((dl_se->deadline - t) >> 10) * (pi_of(dl_se)->dl_runtime >> 10);
    return dl_time_before(right, left);
}

static int start_dl_timer(sched_dl_entity *dl_se);

// Refills an entity and leaves it ready to be queued, or, for a server that still has to defer,
// throttled with its timer armed. An overrun is paid back by moving the deadline one period for
// each refill.
static void replenish_dl_entity(sched_dl_entity *dl_se)
{
    rq *rq = rq_of_dl_se(dl_se);
    WARN_ON_ONCE(pi_of(dl_se)->dl_runtime <= 0);
    // Two cases start from the present instead of the old deadline: an entity without parameters
    // of its own, which takes those of its donor, and an armed server whose remaining runtime is
    // too much for the time left before its deadline.
    if (dl_se->dl_deadline == 0 ||
        (dl_flag(dl_se, DL_DEFER_ARMED) && dl_entity_overflow(dl_se, rq_clock(rq)))) {
        dl_se->deadline = rq_clock(rq) + pi_of(dl_se)->dl_deadline;
        dl_se->runtime = s64(pi_of(dl_se)->dl_runtime);
    }
    // A task that yielded gives up the rest of its runtime. Without this the loop below would not
    // run, and the deadline would not move to the next period.
    if (dl_flag(dl_se, DL_YIELDED) && dl_se->runtime > 0)
        dl_se->runtime = 0;
    // With a reservation of 10 ms in 100 ms and a runtime of -12 ms, the first pass gives -2 ms
    // and the second 8 ms, with the deadline 200 ms later. A dl_runtime of 0 would never end the
    // loop, hence the warning above.
    while (dl_se->runtime <= 0) {
        dl_se->deadline += pi_of(dl_se)->dl_period;
        dl_se->runtime += s64(pi_of(dl_se)->dl_runtime);
    }
    if (dl_time_before(dl_se->deadline, rq_clock(rq))) {
        printk_once("sched: DL replenish lagged too much\n");
        replenish_dl_new_period(dl_se, rq);
    }
    dl_clear(dl_se, DL_YIELDED | DL_THROTTLED);
    // An armed server has completed its deferral, so it only loses the mark and can be queued.
    // Otherwise a server that has to wait, with time to spare before its deadline, starts a new
    // deferral; if the timer cannot be armed, the marks are taken back so it competes at once.
    if (dl_flag(dl_se, DL_DEFER_ARMED)) {
        dl_clear(dl_se, DL_DEFER_ARMED);
    } else if (dl_server(dl_se) && dl_defer_waiting(dl_se) &&
               dl_time_before(rq_clock(rq) + u64(dl_se->runtime), dl_se->deadline)) {
        dl_set(dl_se, DL_THROTTLED | DL_DEFER_ARMED);
        if (!start_dl_timer(dl_se))
            dl_clear(dl_se, DL_THROTTLED | DL_DEFER_ARMED);
    }
}

// Arms the replenishment timer at the next period's start (or, for a server waiting out its
// deferral, at the latest time its runtime still fits before its deadline).  0 when that time
// has passed.
static int start_dl_timer(sched_dl_entity *dl_se)
{
    hrtimer *timer = &dl_se->dl_timer;
    rq *rq = rq_of_dl_se(dl_se);
    u64 act;
    if (dl_flag(dl_se, DL_DEFER_ARMED)) {
        WARN_ON_ONCE(!dl_flag(dl_se, DL_THROTTLED));
        // The latest start that still fits: with the deadline at 1000 ms and 50 ms of runtime the
        // timer fires at 950 ms.
        act = dl_se->deadline - u64(dl_se->runtime);
    } else {
        act = dl_se->deadline - pi_of(dl_se)->dl_deadline + dl_se->dl_period;
    }
    ktime_t now = ktime_get();
    act += u64(now) - rq_clock(rq);
    // A time less than a microsecond in the past still arms the timer. Later than that the caller
    // gets 0 and has to replenish or queue the entity itself, as no timer will do it.
    if (s64(act) - now <= -s64(NSEC_PER_USEC))
        return 0;
    // A queued timer already holds its task reference. Taking another here would leak one, because
    // the handler drops a single reference.
    if (hrtimer_is_queued(timer))
        return 1;
    if (!dl_server(dl_se))
        get_task_struct(dl_task_of(dl_se));
    hrtimer_start(timer, ktime_t(act), HRTIMER_MODE_ABS_HARD);
    return 1;
}

static void cancel_dl_timer(sched_dl_entity *dl_se, hrtimer *timer)
{
    // A result of 1 means the timer was queued and its handler will not run, so the reference
    // taken at arming is dropped here. Otherwise either there is no reference or the running
    // handler drops it.
    if (hrtimer_try_to_cancel(timer) == 1 && !dl_server(dl_se))
        put_task_struct(dl_task_of(dl_se));
}

// The entity stopped contending (it slept, or leaves the class): its bandwidth stays in
// running_bw until its zero-lag time, when the inactive timer removes it.
static void task_non_contending(sched_dl_entity *dl_se, bool dl_task_still)
{
    if (!dl_se->dl_runtime)
        return;
    if (WARN_ON(dl_flag(dl_se, DL_NON_CONTENDING)))
        return;
    rq *rq = rq_of_dl_se(dl_se);
    dl_rq *dl_rq = &rq->dl;
    // The zero-lag time is when the remaining runtime would be used up at the reserved rate. With
    // 4 ms left of 10 ms in 100 ms it lies 4 * 100 / 10 = 40 ms before the deadline; a negative
    // runtime puts it after the deadline.
    s64 zerolag = s64(dl_se->deadline) - div64_s64(dl_se->runtime * s64(dl_se->dl_period), s64(dl_se->dl_runtime));
    zerolag -= s64(rq_clock(rq));
    // The zero-lag time has passed, or the inactive timer is still active and cannot be armed
    // again, so the bandwidth is released at once. A living deadline task gives up running_bw and
    // stays admitted; one that left the class or died also loses its admission and parameters, and
    // a dead one its share of this_bw.
    if (zerolag < 0 || hrtimer_active(&dl_se->inactive_timer)) {
        if (dl_server(dl_se)) {
            sub_running_bw(dl_se, dl_rq);
            return;
        }
        task_struct *p = dl_task_of(dl_se);
        bool dead = READ_ONCE(p->state) == TASK_DEAD;
        if (dl_task_still)
            sub_running_bw(dl_se, dl_rq);
        if (dl_task_still && !dead)
            return;
        if (dead)
            sub_rq_bw(dl_se, dl_rq);
        __dl_sub(dl_bw_of(task_cpu(p)), dl_se->dl_bw, dl_bw_cpus(task_cpu(p)));
        __dl_clear_params(dl_se);
        return;
    }
    // The flag tells the later paths that this bandwidth is still in running_bw. Whoever clears
    // it, be it the timer, a wakeup, a migration or a class change, must either subtract the
    // bandwidth or keep it counted. The reference keeps the task alive until the timer is done.
    dl_set(dl_se, DL_NON_CONTENDING);
    if (!dl_server(dl_se))
        get_task_struct(dl_task_of(dl_se));
    hrtimer_start(&dl_se->inactive_timer, ktime_t(zerolag), HRTIMER_MODE_REL_HARD);
}

// The counterpart of task_non_contending at wakeup. If the zero-lag time has not been reached, the
// bandwidth is still in running_bw and clearing the flag is enough; otherwise it is added again.
// After a migration this_bw grows first, so that running_bw stays within it.
static void task_contending(sched_dl_entity *dl_se, int flags)
{
    dl_rq *dl_rq = dl_rq_of_se(dl_se);
    if (dl_se->dl_runtime == 0)
        return;
    if (flags & ENQUEUE_MIGRATED)
        add_rq_bw(dl_se, dl_rq);
    // The flag is cleared before the cancel. If the handler is already running and waiting for the
    // lock, it then finds the flag clear and leaves running_bw alone.
    if (dl_flag(dl_se, DL_NON_CONTENDING)) {
        dl_clear(dl_se, DL_NON_CONTENDING);
        cancel_dl_timer(dl_se, &dl_se->inactive_timer);
    } else {
        add_running_bw(dl_se, dl_rq);
    }
}

static hrtimer_restart inactive_task_timer(hrtimer *timer)
{
    sched_dl_entity *dl_se = container_of(timer, sched_dl_entity, inactive_timer);
    task_struct *p = dl_server(dl_se) ? nullptr : dl_task_of(dl_se);
    rq_flags rf;
    rq *rq = p ? task_rq_lock(p, &rf) : dl_se->rq;
    if (!p)
        rq_lock(rq, &rf);
    update_rq_clock(rq);
    // For a task that died or left the class, this is where the admitted bandwidth is finally
    // returned to the root domain. A dead task may still be counted on the run queue and is
    // removed there first, while dl_bw is intact; clearing the parameters sets it to 0.
    if (p && (!dl_task(p) || READ_ONCE(p->state) == TASK_DEAD)) {
        if (READ_ONCE(p->state) == TASK_DEAD && dl_flag(dl_se, DL_NON_CONTENDING)) {
            sub_running_bw(dl_se, &rq->dl);
            sub_rq_bw(dl_se, &rq->dl);
            dl_clear(dl_se, DL_NON_CONTENDING);
        }
        __dl_sub(dl_bw_of(task_cpu(p)), dl_se->dl_bw, dl_bw_cpus(task_cpu(p)));
        __dl_clear_params(dl_se);
    } else if (dl_flag(dl_se, DL_NON_CONTENDING)) {
        sub_running_bw(dl_se, &rq->dl);
        dl_clear(dl_se, DL_NON_CONTENDING);
    }
    if (p) {
        task_rq_unlock(rq, p, &rf);
        // Drops the reference taken when the timer was armed. It comes after the unlock because
        // this may be the last one, and the task is still used by the unlock.
        put_task_struct(p);
    } else {
        rq_unlock(rq, &rf);
    }
    return HRTIMER_NORESTART;
}

static void enqueue_dl_entity(sched_dl_entity *dl_se, int flags);
static void dequeue_dl_entity(sched_dl_entity *dl_se, int flags);
static void push_dl_tasks(rq *rq);
static balance_callback dl_push_head, dl_pull_head;
static void pull_dl_task(rq *rq);
static inline void deadline_queue_push_tasks(rq *rq)
{
    if (has_pushable_dl_tasks(rq))
        queue_balance_callback(rq, &dl_push_head, push_dl_tasks);
}
static inline void deadline_queue_pull_task(rq *rq) { queue_balance_callback(rq, &dl_pull_head, pull_dl_task); }

// Ends a server's deferral or throttling. It returns HRTIMER_RESTART only when it has moved the
// timer itself; otherwise the server is stopped, queued or left alone.
static hrtimer_restart dl_server_timer(hrtimer *timer, sched_dl_entity *dl_se)
{
    rq *rq = rq_of_dl_se(dl_se);
    rq_flags rf;
    rq_lock(rq, &rf);
    // Only an active server is timed: a stopped one is neither charged nor replenished.
    if (!dl_server_active(dl_se) || !dl_flag(dl_se, DL_THROTTLED) || !dl_se->dl_runtime) {
        rq_unlock(rq, &rf);
        return HRTIMER_NORESTART;
    }
    update_rq_clock(rq);
    // Brings the charges up to date first, so that the tests below see the runtime the fair class
    // used in the background and an idle mark that is still true.
    rq->curr->sched_class->update_curr(rq);
    if (dl_flag(dl_se, DL_SERVER_IDLE)) {
        // Idle for a whole period: the server stops, and that is all (it is no longer
        // active, so it must not be queued).
        dl_server_stop(dl_se);
        rq_unlock(rq, &rf);
        return HRTIMER_NORESTART;
    }
    if (dl_flag(dl_se, DL_DEFER_ARMED)) {
        u64 now = rq_clock(rq);
        // Runtime used in the background lets the server wait longer. If the timer fires at 950 ms
        // for a deadline at 1000 ms and 30 ms are left, it is moved 20 ms on, to 970 ms. A gain of
        // at most 1 ms is not worth another round.
        if (dl_time_before(now + u64(dl_se->runtime) + 1000000, dl_se->deadline)) {
            hrtimer_forward(timer, hrtimer_cb_get_time(timer), ktime_t(dl_se->deadline - (now + u64(dl_se->runtime))));
            rq_unlock(rq, &rf);
            return HRTIMER_RESTART;
        }
        // Set before the enqueue so that replenishment does not start another deferral: from now
        // on the server competes by deadline until it stops or returns to waiting.
        dl_set(dl_se, DL_DEFER_RUNNING);
    }
    enqueue_dl_entity(dl_se, ENQUEUE_REPLENISH);
    if (!dl_task(rq->curr) || dl_time_before(dl_se->deadline, rq->curr->dl.deadline))
        resched_curr(rq);
    deadline_queue_push_tasks(rq);
    rq_unlock(rq, &rf);
    return HRTIMER_NORESTART;
}

static hrtimer_restart dl_task_timer(hrtimer *timer)
{
    sched_dl_entity *dl_se = container_of(timer, sched_dl_entity, dl_timer);
    if (dl_server(dl_se))
        return dl_server_timer(timer, dl_se);
    task_struct *p = dl_task_of(dl_se);
    rq_flags rf;
    rq *rq = task_rq_lock(p, &rf);
    // The task may have left the class, or been given new parameters, meanwhile.
    if (!dl_task(p) || dl_se != &p->dl || !dl_flag(dl_se, DL_THROTTLED))
        goto unlock;
    update_rq_clock(rq);
    // The task went to sleep while throttled. It gets its new runtime and loses the throttled
    // mark, but is not queued; its wakeup will do that.
    if (!task_on_rq_queued(p)) {
        replenish_dl_entity(dl_se);
        goto unlock;
    }
    if (!rq->online) {
        // The only queue is offline: the task stays here (there is no later queue to move it
        // to); with limited bandwidth that is worth a warning.
        WARN_ON_ONCE(dl_bw_of(cpu_of(rq))->bw != ~0ull);
    }
    // ENQUEUE_REPLENISH makes enqueue_dl_entity refill the still throttled entity; without the
    // flag it would return early.
    enqueue_task_dl(rq, p, ENQUEUE_REPLENISH);
    if (dl_task(rq->curr))
        wakeup_preempt_dl(rq, p, 0);
    else
        resched_curr(rq);
    deadline_queue_push_tasks(rq);
unlock:
    task_rq_unlock(rq, p, &rf);
    // Both exits pass here, so the reference taken by start_dl_timer is dropped once, after the
    // lock is released.
    put_task_struct(p);
    return HRTIMER_NORESTART;
}

// ---- enqueue and dequeue --------------------------------------------------------------------

// A constrained task waking after its deadline but before its next period: it stays throttled
// until then.
static void dl_check_constrained_dl(sched_dl_entity *dl_se)
{
    rq *rq = rq_of_dl_se(dl_se);
    // With a deadline of 50 ms in a period of 100 ms, a task whose deadline was at 50 ms and which
    // wakes at 70 ms waits for the period starting at 100 ms. Running it earlier would let it use
    // two reservations in one period. Its runtime is cut to 0 so that the timer gives it a full
    // refill.
    if (dl_time_before(dl_se->deadline, rq_clock(rq)) &&
        dl_time_before(rq_clock(rq), dl_se->deadline - dl_se->dl_deadline + dl_se->dl_period)) {
        if (!start_dl_timer(dl_se))
            return;
        dl_set(dl_se, DL_THROTTLED);
        if (dl_se->runtime > 0)
            dl_se->runtime = 0;
    }
}

// Decides at wakeup whether the old deadline and runtime can go on being used. They can while the
// deadline is ahead and the remaining runtime does not exceed the reserved rate; otherwise the
// entity gets a cut runtime or a new period.
static void update_dl_entity(sched_dl_entity *dl_se)
{
    rq *rq = rq_of_dl_se(dl_se);
    u64 now = rq_clock(rq);
    if (dl_time_before(dl_se->deadline, now) || dl_entity_overflow(dl_se, now)) {
        if ((!dl_is_implicit(dl_se) || dl_flag(dl_se, DL_DEFER)) && !dl_time_before(dl_se->deadline, now) &&
            !is_dl_boosted(dl_se)) {
            // Keep the deadline, cut the runtime to what the density allows until then.
            dl_se->runtime = s64((dl_se->dl_density * (dl_se->deadline - now)) >> BW_SHIFT);
            return;
        }
        // Cleared before the new period starts, so that replenish_dl_new_period sees a deferred
        // server as waiting and arms it again.
        dl_clear(dl_se, DL_DEFER_RUNNING);
        replenish_dl_new_period(dl_se, rq);
    } else if (dl_server(dl_se) && dl_defer_waiting(dl_se)) {
        dl_set(dl_se, DL_THROTTLED | DL_DEFER_ARMED);
    }
}

// Brings the entity's bandwidth and parameters up to date according to why it is queued, then
// links it into the tree, unless it has to wait. It may therefore return with the entity not
// queued but throttled, and callers must test DL_THROTTLED before relying on it.
static void enqueue_dl_entity(sched_dl_entity *dl_se, int flags)
{
    WARN_ON_ONCE(on_dl_rq(dl_se));
    rq *rq = rq_of_dl_se(dl_se);
    if (!dl_is_implicit(dl_se) && !dl_flag(dl_se, DL_THROTTLED) && !is_dl_boosted(dl_se))
        dl_check_constrained_dl(dl_se);
    if (flags & (ENQUEUE_RESTORE | ENQUEUE_MIGRATING)) {
        add_rq_bw(dl_se, &rq->dl);
        add_running_bw(dl_se, &rq->dl);
    }
    // A throttled task that wakes is counted as contending again, because active bandwidth depends
    // on its being awake and not on its being queued. It still stays out of the tree until its
    // timer replenishes it. Deferred servers go on, since throttled is their normal state while
    // waiting.
    if (dl_flag(dl_se, DL_THROTTLED) && !(dl_server(dl_se) && dl_flag(dl_se, DL_DEFER))) {
        if (flags & ENQUEUE_WAKEUP)
            task_contending(dl_se, flags);
        if (!(flags & ENQUEUE_REPLENISH))
            return;
    }
    if (flags & ENQUEUE_WAKEUP) {
        task_contending(dl_se, flags);
        update_dl_entity(dl_se);
    } else if (flags & ENQUEUE_REPLENISH) {
        replenish_dl_entity(dl_se);
    } else if ((flags & ENQUEUE_MOVE) && !is_dl_boosted(dl_se) && dl_time_before(dl_se->deadline, rq_clock(rq))) {
        setup_new_dl_entity(dl_se);
    }
    // Still throttled here means a server that must wait out its deferral; the timer will queue
    // it. If the time has already passed, no timer would come, so the marks are removed and it
    // competes now.
    if (dl_flag(dl_se, DL_THROTTLED)) {
        if (start_dl_timer(dl_se))
            return;
        dl_clear(dl_se, DL_THROTTLED | DL_DEFER_ARMED);
    }
    __enqueue_dl_entity(dl_se);
}

static void dequeue_dl_entity(sched_dl_entity *dl_se, int flags)
{
    __dequeue_dl_entity(dl_se);
    // Saving or migrating takes the whole bandwidth off this queue, and the matching enqueue flags
    // put it back. A sleep instead keeps the bandwidth counted until the zero-lag time.
    if (flags & (DEQUEUE_SAVE | DEQUEUE_MIGRATING)) {
        dl_rq *dl_rq = dl_rq_of_se(dl_se);
        sub_running_bw(dl_se, dl_rq);
        sub_rq_bw(dl_se, dl_rq);
    }
    if (flags & DEQUEUE_SLEEP)
        task_non_contending(dl_se, true);
}

void enqueue_task_dl(rq *rq, task_struct *p, int flags)
{
    // A boost overrides throttling: the boosted task may be holding up a more urgent one, so it is
    // queued without waiting for its replenishment, and the timer is cancelled.
    if (is_dl_boosted(&p->dl)) {
        if (dl_flag(&p->dl, DL_THROTTLED)) {
            cancel_dl_timer(&p->dl, &p->dl.dl_timer);
            dl_clear(&p->dl, DL_THROTTLED);
        }
    } else if (!dl_prio(p->normal_prio)) {
        // Its boost just ended and it is no longer a deadline task: it is not queued here.
        dl_clear(&p->dl, DL_THROTTLED);
        if (!(flags & ENQUEUE_REPLENISH))
            printk_once("sched: DL de-boosted task PID %d: REPLENISH flag missing\n", p->pid);
        return;
    }
    enqueue_dl_entity(&p->dl, flags);
    // The running task and one tied to a single CPU cannot be pushed elsewhere, and a throttled
    // one is not in the deadline tree, so none of them belongs among the pushable tasks.
    if (!task_current(rq, p) && !dl_flag(&p->dl, DL_THROTTLED) && p->nr_cpus_allowed > 1)
        enqueue_pushable_dl_task(rq, p);
}

bool dequeue_task_dl(rq *rq, task_struct *p, int flags)
{
    // Charges the running task before the dequeue. This can itself throttle p and remove it from
    // both trees, which is why the pushable removal below tests the flag afterwards.
    update_curr_dl(rq);
    if (task_on_rq_migrating(p))
        flags |= DEQUEUE_MIGRATING;
    dequeue_dl_entity(&p->dl, flags);
    if (!dl_flag(&p->dl, DL_THROTTLED))
        dequeue_pushable_dl_task(rq, p);
    return true;
}

// ---- run-time accounting --------------------------------------------------------------------

// The charge of a reclaiming task: its run time scaled by the bandwidth it may use now.
static u64 dl_scaled_delta_exec(rq *rq, sched_dl_entity *dl_se, u64 delta)
{
    if (!(dl_se->flags & SCHED_FLAG_RECLAIM))
        return delta;
    u64 u_inact = rq->dl.this_bw - rq->dl.running_bw;
    u64 u_act;
    // The rate is what remains of the limit after inactive and never admitted bandwidth, but not
    // less than the task's own share. With max_bw 0.95, no inactive bandwidth and extra_bw 0.45 it
    // is 0.5; times 269 / 256 this is about 0.525, so 10 ms of run time costs about 5.25 ms.
    if (u_inact + rq->dl.extra_bw > rq->dl.max_bw - dl_se->dl_bw)
        u_act = dl_se->dl_bw;
    else
        u_act = rq->dl.max_bw - u_inact - rq->dl.extra_bw;
    u_act = (u_act * rq->dl.bw_ratio) >> 8;
    return (delta * u_act) >> BW_SHIFT;
}

static inline bool dl_runtime_exceeded(sched_dl_entity *dl_se) { return dl_se->runtime <= 0; }
static inline bool rq_idle(rq *rq) { return rq->curr == rq->idle; }

// Charges run time to an entity and handles exhaustion. A yielded entity goes on to throttling
// even with no time to charge. Servers are charged real time, while tasks may get the reduced
// reclaiming charge.
static void update_curr_dl_se(rq *rq, sched_dl_entity *dl_se, s64 delta_exec)
{
    if (delta_exec <= 0) {
        if (!dl_flag(dl_se, DL_YIELDED))
            return;
    } else {
        // A throttled server without deferral is not charged. A deferred one is, because run time
        // its class gets in the background counts towards its reservation.
        if (dl_server(dl_se) && dl_flag(dl_se, DL_THROTTLED) && !dl_flag(dl_se, DL_DEFER))
            return;
        u64 scaled = dl_server(dl_se) ? u64(delta_exec) : dl_scaled_delta_exec(rq, dl_se, u64(delta_exec));
        dl_se->runtime -= s64(scaled);
        if (dl_server(dl_se) && !rq_idle(rq))
            dl_clear(dl_se, DL_SERVER_IDLE);
    }

    // A deferred server waiting out its deferral while its class ran anyway: its runtime for
    // this period is spent, so the deferral starts over from a new period.
    if (dl_flag(dl_se, DL_DEFER) && dl_flag(dl_se, DL_THROTTLED) && dl_runtime_exceeded(dl_se)) {
        // The first time idle time uses up the runtime, the server gets a new period and the idle
        // mark. If that period is used up idle as well, nothing is renewed and the timer that is
        // still queued stops the server. Any charge while the CPU is not idle removes the mark.
        if (rq_idle(rq) && dl_flag(dl_se, DL_SERVER_IDLE)) {
            dl_se->runtime = 0;
            return;
        }
        dl_clear(dl_se, DL_DEFER_RUNNING);
        // The queued timer belongs to the old period. Left in place, start_dl_timer would find it
        // queued and keep its earlier expiry. A server's timer holds no task reference, so there
        // is none to drop.
        hrtimer_try_to_cancel(&dl_se->dl_timer);
        replenish_dl_new_period(dl_se, rq);
        if (rq_idle(rq))
            dl_set(dl_se, DL_SERVER_IDLE);
        WARN_ON_ONCE(!start_dl_timer(dl_se));
        return;
    }

    if (!dl_runtime_exceeded(dl_se) && !dl_flag(dl_se, DL_YIELDED))
        return;

    dl_set(dl_se, DL_THROTTLED);
    if (dl_runtime_exceeded(dl_se) && (dl_se->flags & SCHED_FLAG_DL_OVERRUN))
        dl_set(dl_se, DL_OVERRUN);
    // Out of the tree, but without DEQUEUE_SLEEP: a throttled entity is still contending, so its
    // bandwidth stays in running_bw.
    dequeue_dl_entity(dl_se, 0);
    if (!dl_server(dl_se))
        dequeue_pushable_dl_task(rq, dl_task_of(dl_se));
    // A boosted entity is not made to wait, and without a timer nobody would wake the entity
    // later. A task is therefore replenished and queued again at once, with a later deadline,
    // while a server starts a new period and tries the timer again.
    if (is_dl_boosted(dl_se) || !start_dl_timer(dl_se)) {
        if (dl_server(dl_se)) {
            replenish_dl_new_period(dl_se, rq);
            start_dl_timer(dl_se);
        } else {
            enqueue_task_dl(rq, dl_task_of(dl_se), ENQUEUE_REPLENISH);
        }
    }
    // The running entity has to give way if it was throttled, or if its new deadline no longer
    // makes it the first in the tree.
    if (!on_dl_rq(dl_se) || rb_first_cached(&rq->dl.root) != &dl_se->rb_node)
        resched_curr(rq);
}

void update_curr_dl(rq *rq)
{
    task_struct *donor = rq->curr;
    sched_dl_entity *dl_se = &donor->dl;
    // Returns when the current task is of another class or already throttled out of the tree; a
    // server's run time is charged through __dl_server_update instead.
    if (donor->sched_class != &dl_sched_class || !on_dl_rq(dl_se))
        return;
    u64 now = rq_clock_task(rq);
    s64 delta_exec = s64(now - donor->se.exec_start);
    update_curr_common(rq);
    update_curr_dl_se(rq, dl_se, delta_exec);
}

// ---- class operations -----------------------------------------------------------------------

void yield_task_dl(rq *rq)
{
    // The flag makes the charge below throttle the task even though runtime is left, and
    // replenish_dl_entity then discards that rest. The task runs again in its next period.
    dl_set(&rq->curr->dl, DL_YIELDED);
    update_rq_clock(rq);
    update_curr_dl(rq);
    rq_clock_skip_update(rq);
}

static inline bool dl_entity_preempt(const sched_dl_entity *a, const sched_dl_entity *b)
{
    return dl_time_before(a->deadline, b->deadline);
}

void wakeup_preempt_dl(rq *rq, task_struct *p, int)
{
    if (p->sched_class != &dl_sched_class)
        return;
    if (!dl_task(rq->curr) || dl_entity_preempt(&p->dl, &rq->curr->dl)) {
        resched_curr(rq);
        return;
    }
    // Equal deadlines: only worth a switch when the running task could go elsewhere and p could
    // not; with one CPU neither can.
    if (p->dl.deadline == rq->curr->dl.deadline && !test_tsk_thread_flag(rq->curr, tif_need_resched) &&
        rq->curr->nr_cpus_allowed > 1 && p->nr_cpus_allowed == 1 &&
        cpudl_find(&rq->rd->cpudl, rq->curr, nullptr))
        resched_curr(rq);
}

int balance_dl(rq *rq, task_struct *prev, rq_flags *)
{
    if (prev->sched_class == &dl_sched_class && !on_dl_rq(&prev->dl) && rq->online)
        pull_dl_task(rq);
    return sched_stop_runnable(rq) || sched_dl_runnable(rq);
}

task_struct *pick_task_dl(rq *rq, rq_flags *rf)
{
    dl_rq *dl_rq = &rq->dl;
    // A server at the head of the tree stands for its class and is asked for a task. If it has
    // none it is stopped, which unlinks it, and the next entity is tried; each round thus either
    // returns or shortens the tree.
    while (sched_dl_runnable(rq)) {
        rbtree_node *left = rb_first_cached(&dl_rq->root);
        if (WARN_ON_ONCE(!left))
            return nullptr;
        sched_dl_entity *dl_se = dl_entity_of(left);
        if (!dl_server(dl_se))
            return container_of(dl_se, task_struct, dl);
        task_struct *p = dl_se->server_pick(dl_se, rf);
        if (p) {
            // Records which server the picked task runs for.
            rq->dl_server = dl_se;
            return p;
        }
        dl_server_stop(dl_se);
    }
    return nullptr;
}

void set_next_task_dl(rq *rq, task_struct *p, bool first)
{
    // Run time is charged from here on. The task leaves the pushable tree while it runs, and
    // put_prev_task_dl puts it back if it is still queued.
    p->se.exec_start = rq_clock_task(rq);
    dequeue_pushable_dl_task(rq, p);
    if (!first)
        return;
    if (rq->curr->sched_class != &dl_sched_class)
        update_dl_rq_load_avg(rq_clock_pelt(rq), rq, 0);
    deadline_queue_push_tasks(rq);
}

void put_prev_task_dl(rq *rq, task_struct *p, task_struct *)
{
    update_curr_dl(rq);
    update_dl_rq_load_avg(rq_clock_pelt(rq), rq, 1);
    if (on_dl_rq(&p->dl) && p->nr_cpus_allowed > 1)
        enqueue_pushable_dl_task(rq, p);
}

void task_tick_dl(rq *rq, task_struct *, int)
{
    update_curr_dl(rq);
    update_dl_rq_load_avg(rq_clock_pelt(rq), rq, 1);
}

// The CPUs whose earliest deadline is later than p's (none besides this one here).
static int find_later_rq(task_struct *p)
{
    if (p->nr_cpus_allowed == 1)
        return -1;
    if (!cpudl_find(&task_rq(p)->rd->cpudl, p, &local_cpu_mask_dl))
        return -1;
    return cpumask_test_cpu(unsigned(task_cpu(p)), &local_cpu_mask_dl) ? task_cpu(p) : -1;
}

int select_task_rq_dl(task_struct *p, int cpu, int flags)
{
    if (cpu < 0)
        cpu = task_cpu(p);
    // Another CPU is considered only for a wakeup, and then only if the current task there is a
    // deadline task that p cannot preempt, or that cannot move, while p itself may run elsewhere.
    if (!(flags & WF_TTWU))
        return cpu;
    task_struct *curr = READ_ONCE(cpu_rq(cpu)->curr);
    if (dl_task(curr) && (curr->nr_cpus_allowed < 2 || !dl_entity_preempt(&p->dl, &curr->dl)) &&
        p->nr_cpus_allowed > 1) {
        int target = find_later_rq(p);
        if (target != -1 && dl_time_before(p->dl.deadline, cpu_rq(target)->dl.earliest_dl.curr))
            cpu = target;
    }
    return cpu;
}

void migrate_task_rq_dl(task_struct *p, int)
{
    // Only a task being woken is handled here. Its bandwidth leaves this queue, running_bw before
    // this_bw, and task_contending adds it on the new queue when it sees ENQUEUE_MIGRATED.
    if (READ_ONCE(p->state) != TASK_WAKING)
        return;
    rq *rq = task_rq(p);
    if (dl_flag(&p->dl, DL_NON_CONTENDING)) {
        sub_running_bw(&p->dl, &rq->dl);
        dl_clear(&p->dl, DL_NON_CONTENDING);
        cancel_dl_timer(&p->dl, &p->dl.inactive_timer);
    }
    sub_rq_bw(&p->dl, &rq->dl);
}

// Pushing and pulling: a task moves to or from a queue whose earliest deadline is later.  With
// one queue there is never another to find.
static rq *find_lock_later_rq_for(task_struct *task, rq *rq)
{
    if (find_later_rq(task) == -1)
        return nullptr;
    (void)rq;
    return nullptr; // the only candidate is this queue itself
}

rq *find_lock_later_rq(task_struct *task, rq *rq) { return find_lock_later_rq_for(task, rq); }

static bool push_dl_task(rq *rq)
{
    if (!rq->dl.overloaded)
        return false;
    rbtree_node *left = rb_first_cached(&rq->dl.pushable_dl_tasks_root);
    if (!left)
        return false;
    task_struct *next = pushable_of(left);
    if (task_current(rq, next))
        return false;
    return find_lock_later_rq(next, rq) != nullptr;
}

static void push_dl_tasks(rq *rq)
{
    while (push_dl_task(rq))
        ;
}

static void pull_dl_task(rq *this_rq)
{
    // Another overloaded queue would be a source; this queue's own overload is not.
    (void)this_rq;
}

void task_woken_dl(rq *rq, task_struct *p)
{
    if (!task_on_cpu(p) && !test_tsk_thread_flag(rq->curr, tif_need_resched) && p->nr_cpus_allowed > 1 && dl_task(rq->curr) &&
        (rq->curr->nr_cpus_allowed < 2 || !dl_entity_preempt(&p->dl, &rq->curr->dl)))
        push_dl_tasks(rq);
}

void set_cpus_allowed_dl(task_struct *p, affinity_context *ctx)
{
    WARN_ON_ONCE(!dl_task(p));
    root_domain *src_rd = task_rq(p)->rd;
    // If the new mask shares no CPU with the current root domain, the task is leaving that domain,
    // so its bandwidth is returned there before the mask changes.
    if (!cpumask_intersects(&src_rd->span, ctx->new_mask)) {
        preempt_disable();
        __dl_sub(&src_rd->dl_bw, p->dl.dl_bw, dl_bw_cpus(task_cpu(p)));
        preempt_enable();
    }
    set_cpus_allowed_common(p, ctx);
}

void rq_online_dl(rq *rq)
{
    // While the queue was offline, the enqueue and dequeue paths changed only its own fields. This
    // publishes the overload and the earliest deadline that resulted.
    if (rq->dl.overloaded) {
        cpumask_set_cpu(unsigned(cpu_of(rq)), &rq->rd->dlo_mask);
        atomic_inc(&rq->rd->dlo_count);
    }
    if (rq->dl.dl_nr_running > 0)
        cpudl_set(&rq->rd->cpudl, cpu_of(rq), rq->dl.earliest_dl.curr);
    else
        cpudl_clear(&rq->rd->cpudl, cpu_of(rq), true);
}

void rq_offline_dl(rq *rq)
{
    if (rq->dl.overloaded) {
        cpumask_clear_cpu(unsigned(cpu_of(rq)), &rq->rd->dlo_mask);
        atomic_dec(&rq->rd->dlo_count);
    }
    cpudl_clear(&rq->rd->cpudl, cpu_of(rq), false);
}

void task_fork_dl(task_struct *) {}

void switched_from_dl(rq *rq, task_struct *p)
{
    // A queued task that leaves the class goes through the zero-lag rule, so its admitted
    // bandwidth is not free for others at once. Passing false makes task_non_contending release
    // the admission itself if that time has already passed.
    if (task_on_rq_queued(p) && p->dl.dl_runtime)
        task_non_contending(&p->dl, false);
    if (!task_on_rq_queued(p)) {
        // The inactive timer is pending, but the task may be on another queue by the time it
        // fires. The run queue sums are therefore reduced now, and with the flag clear the timer
        // only returns the admitted bandwidth and clears the parameters.
        if (dl_flag(&p->dl, DL_NON_CONTENDING)) {
            sub_running_bw(&p->dl, &rq->dl);
        } else if (p->dl.dl_runtime && READ_ONCE(p->state) != TASK_DEAD) {
            // Asleep past its zero-lag time: no timer will release the admitted bandwidth,
            // so it is released now.
            sub_rq_bw(&p->dl, &rq->dl);
            __dl_sub(dl_bw_of(task_cpu(p)), p->dl.dl_bw, dl_bw_cpus(task_cpu(p)));
            __dl_clear_params(&p->dl);
            dl_clear(&p->dl, DL_NON_CONTENDING);
            goto out;
        }
        sub_rq_bw(&p->dl, &rq->dl);
    }
    dl_clear(&p->dl, DL_NON_CONTENDING);
out:
    if (!task_on_rq_queued(p) || rq->dl.dl_nr_running)
        return;
    deadline_queue_pull_task(rq);
}

void switched_to_dl(rq *rq, task_struct *p)
{
    // The timer may still be pending from an earlier stay in this class. sched_dl_overflow has
    // then already taken the old bandwidth off the domain, and the timer would take it off again.
    if (hrtimer_try_to_cancel(&p->dl.inactive_timer) == 1)
        put_task_struct(p);
    if (!task_on_rq_queued(p)) {
        // A sleeping task counts in this_bw from now on; running_bw follows when it wakes, through
        // task_contending.
        add_rq_bw(&p->dl, &rq->dl);
        return;
    }
    if (task_current(rq, p)) {
        update_dl_rq_load_avg(rq_clock_pelt(rq), rq, 1);
        return;
    }
    if (p->nr_cpus_allowed > 1 && rq->dl.overloaded)
        deadline_queue_push_tasks(rq);
    if (dl_task(rq->curr))
        wakeup_preempt_dl(rq, p, 0);
    else
        resched_curr(rq);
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
    // A deadline that moved later makes this queue less urgent, so it may take work from
    // elsewhere. Below, the running task is rescheduled if another entity is now earlier, and a
    // waiting one triggers a reschedule if it beats the running task.
    if (dl_time_before(old_deadline, p->dl.deadline))
        deadline_queue_pull_task(rq);
    if (task_current(rq, p)) {
        if (rq->dl.dl_nr_running && dl_time_before(rq->dl.earliest_dl.curr, p->dl.deadline))
            resched_curr(rq);
    } else if (!dl_task(rq->curr) || dl_time_before(p->dl.deadline, rq->curr->dl.deadline)) {
        resched_curr(rq);
    }
}

// ---- admission ------------------------------------------------------------------------------

int sched_dl_overflow(task_struct *p, int policy, const sched_attr *attr)
{
    u64 period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
    u64 new_bw = dl_policy(u32(policy)) ? to_ratio(period, attr->sched_runtime) : 0;
    if (attr->sched_flags & SCHED_FLAG_SUGOV)
        return 0;
    // The policy test is needed as well: a task that left the class can still carry its old dl_bw
    // until the inactive timer clears it, and an equal value then does not mean it is admitted.
    if (new_bw == p->dl.dl_bw && dl_policy(p->policy))
        return 0;
    int cpu = task_cpu(p);
    dl_bw *dl_b = dl_bw_of(cpu);
    int err = -1;
    preempt_disable();
    int cpus = dl_bw_cpus(cpu);
    u64 cap = dl_bw_capacity(cpu);
    if (dl_policy(u32(policy)) && !dl_policy(p->policy) && !__dl_overflow(dl_b, cap, 0, new_bw)) {
        // The task left the class and comes back before its zero-lag time, so its old bandwidth is
        // still in the total. It is removed here, and switched_to_dl cancels the timer that would
        // have done so.
        if (hrtimer_active(&p->dl.inactive_timer))
            __dl_sub(dl_b, p->dl.dl_bw, cpus);
        __dl_add(dl_b, new_bw, cpus);
        err = 0;
    } else if (dl_policy(u32(policy)) && dl_policy(p->policy) && !__dl_overflow(dl_b, cap, p->dl.dl_bw, new_bw)) {
        __dl_sub(dl_b, p->dl.dl_bw, cpus);
        __dl_add(dl_b, new_bw, cpus);
        // For a sleeping task no enqueue or dequeue will follow to move its share, so the queue's
        // sums are changed here, while p->dl still holds the old bandwidth.
        if (!task_on_rq_queued(p))
            dl_rq_change_utilization(task_rq(p), &p->dl, new_bw);
        err = 0;
    } else if (!dl_policy(u32(policy)) && dl_policy(p->policy)) {
        err = 0; // released by the non-contending transition at the zero-lag time
    }
    preempt_enable();
    return err;
}

// ---- CPU hot-plug and CPU sets --------------------------------------------------------------

int dl_bw_alloc(int cpu, u64 dl_bw)
{
    preempt_disable();
    ::vorel::dl_bw *dl_b = dl_bw_of(cpu);
    bool overflow = __dl_overflow(dl_b, dl_bw_capacity(cpu), 0, dl_bw);
    if (!overflow)
        __dl_add(dl_b, dl_bw, dl_bw_cpus(cpu));
    preempt_enable();
    return overflow ? -EBUSY : 0;
}

void dl_bw_free(int cpu, u64 dl_bw)
{
    preempt_disable();
    __dl_sub(dl_bw_of(cpu), dl_bw, dl_bw_cpus(cpu));
    preempt_enable();
}

// Asks whether the admitted bandwidth would still fit without this CPU; nothing is booked or
// released. If this is the last active CPU of the domain, any bandwidth beyond the server's own
// refuses the request with -EBUSY.
int dl_bw_deactivate(int cpu)
{
    preempt_disable();
    ::vorel::dl_bw *dl_b = dl_bw_of(cpu);
    u64 cap = dl_bw_capacity(cpu) - SCHED_CAPACITY_SCALE; // as if cpu were off already
    // The server only serves tasks that move away with the CPU.
    u64 server_bw = dl_server(&cpu_rq(cpu)->fair_server) ? cpu_rq(cpu)->fair_server.dl_bw : 0;
    bool overflow = false;
    if (dl_b->total_bw > server_bw)
        overflow = dl_bw_cpus(cpu) - 1 ? __dl_overflow(dl_b, cap, server_bw, 0) : true;
    preempt_enable();
    return overflow ? -EBUSY : 0;
}

bool dl_cpuset_cpumask_can_shrink(const cpumask *cur, const cpumask *trial)
{
    cpumask active;
    cpumask_and(&active, trial, cpu_active_mask);
    (void)cur;
    u64 cap = u64(cpumask_weight(&active)) * SCHED_CAPACITY_SCALE;
    preempt_disable();
    bool overflow = __dl_overflow(dl_bw_of(0), cap, 0, 0);
    preempt_enable();
    return !overflow;
}

// Books a deadline task's bandwidth again in its current root domain, for use after
// dl_clear_root_domain has reset the total. Tasks of other classes are left alone.
void dl_add_task_root_domain(task_struct *p)
{
    rq_flags rf;
    rq *rq = task_rq_lock(p, &rf);
    if (dl_task(p)) {
        root_domain *rd = rq->rd;
        BUG_ON(!cpumask_intersects(&rd->span, cpu_active_mask) || !cpumask_intersects(p->cpus_ptr, cpu_active_mask));
        preempt_disable();
        __dl_add(&rd->dl_bw, p->dl.dl_bw, int(cpumask_weight(&rd->span)));
        preempt_enable();
    }
    task_rq_unlock(rq, p, &rf);
}

// Resets the domain's bookkeeping so that tasks can be added again one by one. All extra_bw values
// are restored before any server is added, because each __dl_add changes extra_bw on every active
// CPU of the domain and a later reset would undo it.
void dl_clear_root_domain(root_domain *rd)
{
    preempt_disable();
    rd->dl_bw.total_bw = 0;
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
        if (cpumask_test_cpu(cpu, &rd->span))
            cpu_rq(int(cpu))->dl.extra_bw = cpu_rq(int(cpu))->dl.max_bw;
    // The servers' bandwidth is not a task's: it stays admitted.
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!cpumask_test_cpu(cpu, &rd->span))
            continue;
        sched_dl_entity *dl_se = &cpu_rq(int(cpu))->fair_server;
        if (dl_server(dl_se) && cpu_active(cpu))
            __dl_add(&rd->dl_bw, dl_se->dl_bw, dl_bw_cpus(int(cpu)));
    }
    preempt_enable();
}

void dl_clear_root_domain_cpu(int cpu) { dl_clear_root_domain(cpu_rq(cpu)->rd); }

void __dl_server_attach_root(sched_dl_entity *dl_se, rq *rq)
{
    int cpu = cpu_of(rq);
    __dl_add(&rq->rd->dl_bw, dl_se->dl_bw, dl_bw_cpus(cpu));
}

// ---- global settings ------------------------------------------------------------------------

static u64 dl_generation;

// Whether the root domain of cpu was already handled in this generation.
static bool dl_bw_visited(int cpu, u64 gen)
{
    root_domain *rd = cpu_rq(cpu)->rd;
    if (rd->visit_cookie == gen)
        return true;
    rd->visit_cookie = gen;
    return false;
}

// Checks that the new global limit still covers what each domain has admitted, and changes no
// limit. An unlimited runtime is checked here as one whole CPU for each active CPU, since to_ratio
// gives BW_UNIT for it.
int sched_dl_global_validate()
{
    u64 new_bw = to_ratio(global_rt_period(), global_rt_runtime());
    u64 gen = ++dl_generation;
    int ret = 0;
    for (unsigned cpu = 0; cpu < NR_CPUS && !ret; cpu++) {
        if (!cpu_possible(cpu) || dl_bw_visited(int(cpu), gen))
            continue;
        preempt_disable();
        if (new_bw * u64(dl_bw_cpus(int(cpu))) < dl_bw_of(int(cpu))->total_bw)
            ret = -EBUSY;
        preempt_enable();
    }
    return ret;
}

void sched_dl_do_global()
{
    // Unlimited is stored as ~0ull and not as BW_UNIT, because that is the value __dl_overflow
    // recognises as having no limit.
    u64 new_bw = global_rt_runtime() != RUNTIME_INF ? to_ratio(global_rt_period(), global_rt_runtime()) : ~0ull;
    u64 gen = ++dl_generation;
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!cpu_possible(cpu) || dl_bw_visited(int(cpu), gen))
            continue;
        preempt_disable();
        dl_bw_of(int(cpu))->bw = new_bw;
        preempt_enable();
    }
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
        if (cpu_possible(cpu))
            init_dl_rq_bw_ratio(&cpu_rq(int(cpu))->dl);
}

// The bounds of the deadline policy's period, in microseconds: each bounds the other.
const ctl_table sched_dl_sysctls[] = {
    {.procname = "sched_deadline_period_max_us", .data = &sysctl_sched_dl_period_max, .maxlen = sizeof(unsigned int),
     .mode = 0644, .proc_handler = proc_douintvec_minmax, .poll = nullptr, .extra1 = &sysctl_sched_dl_period_min,
     .extra2 = nullptr},
    {.procname = "sched_deadline_period_min_us", .data = &sysctl_sched_dl_period_min, .maxlen = sizeof(unsigned int),
     .mode = 0644, .proc_handler = proc_douintvec_minmax, .poll = nullptr, .extra1 = nullptr,
     .extra2 = &sysctl_sched_dl_period_max},
};
const unsigned int sched_dl_sysctls_size = ARRAY_SIZE(sched_dl_sysctls);

static int sched_dl_sysctl_init()
{
    register_sysctl_init("kernel", sched_dl_sysctls);
    return 0;
}
late_initcall(sched_dl_sysctl_init);

// ---- the deadline server --------------------------------------------------------------------

void dl_server_init(sched_dl_entity *dl_se, rq *rq, bool (*has_tasks)(sched_dl_entity *),
                    task_struct *(*pick)(sched_dl_entity *, void *))
{
    dl_se->rq = rq;
    dl_se->server_has_tasks = has_tasks;
    dl_se->server_pick = pick;
}

// Changes a server's reservation, or books it for the first time with init. dl_server_init must
// have set the run queue. A reservation that does not fit gives -EBUSY and changes nothing.
int dl_server_apply_params(sched_dl_entity *dl_se, u64 runtime, u64 period, bool init)
{
    u64 old_bw = init ? 0 : to_ratio(dl_se->dl_period, dl_se->dl_runtime);
    u64 new_bw = to_ratio(period, runtime);
    rq *rq = dl_se->rq;
    int cpu = cpu_of(rq);
    ::vorel::dl_bw *dl_b = dl_bw_of(cpu);
    int cpus = dl_bw_cpus(cpu);
    u64 cap = dl_bw_capacity(cpu);
    if (__dl_overflow(dl_b, cap, old_bw, new_bw))
        return -EBUSY;
    if (init) {
        __add_rq_bw(new_bw, &rq->dl);
        __dl_add(dl_b, new_bw, cpus);
    } else {
        // The old bandwidth is read from dl_se->dl_bw here and in dl_rq_change_utilization, so the
        // entity's own fields are overwritten only afterwards.
        __dl_sub(dl_b, dl_se->dl_bw, cpus);
        __dl_add(dl_b, new_bw, cpus);
        dl_rq_change_utilization(rq, dl_se, new_bw);
    }
    dl_se->dl_runtime = runtime;
    dl_se->dl_deadline = period;
    dl_se->dl_period = period;
    // With no runtime and a deadline of 0, the next wakeup finds the deadline passed and starts a
    // full period with the new values.
    dl_se->runtime = 0;
    dl_se->deadline = 0;
    dl_se->dl_bw = to_ratio(dl_se->dl_period, dl_se->dl_runtime);
    dl_se->dl_density = to_ratio(dl_se->dl_deadline, dl_se->dl_runtime);
    return 0;
}

void dl_server_start(sched_dl_entity *dl_se)
{
    // Cleared even if the server is already active: its class has work again, so the timer must
    // not stop it as idle.
    dl_clear(dl_se, DL_SERVER_IDLE);
    if (!dl_server(dl_se) || dl_server_active(dl_se) || !dl_se->dl_runtime)
        return;
    rq *rq = dl_se->rq;
    // The running task is charged up to now before the server becomes active, so that earlier run
    // time is not counted against its reservation.
    rq->curr->sched_class->update_curr(rq);
    // Set before the enqueue, as dl_server_timer ignores a server that is not active and a
    // deferral started by the enqueue would never end.
    dl_set(dl_se, DL_SERVER_ACTIVE);
    enqueue_dl_entity(dl_se, ENQUEUE_WAKEUP);
    if (!dl_task(rq->curr) || dl_entity_preempt(dl_se, &rq->curr->dl))
        resched_curr(rq);
}

void dl_server_stop(sched_dl_entity *dl_se)
{
    if (!dl_server(dl_se) || !dl_server_active(dl_se))
        return;
    // DEQUEUE_SLEEP sends the bandwidth through the zero-lag rule, so starting and stopping often
    // does not gain the server extra bandwidth. It also works for a throttled server that is not
    // in the tree.
    dequeue_dl_entity(dl_se, DEQUEUE_SLEEP);
    // This may be called from the timer's own handler, where waiting for it to finish would hang,
    // so the cancel only tries. A handler still waiting for the lock finds the server inactive and
    // returns.
    hrtimer_try_to_cancel(&dl_se->dl_timer);
    dl_clear(dl_se, DL_THROTTLED | DL_SERVER_ACTIVE | DL_DEFER_ARMED | DL_DEFER_RUNNING | DL_SERVER_IDLE);
}

// The charges behind dl_server_update and dl_server_update_idle (sched.h), for an active server.
void __dl_server_update(sched_dl_entity *dl_se, s64 delta_exec)
{
    if (dl_se->dl_runtime)
        update_curr_dl_se(dl_se->rq, dl_se, delta_exec);
}

void __dl_server_update_idle(sched_dl_entity *dl_se, s64 delta_exec)
{
    // Idle time is charged only to a deferred server: it lets the waiting period run out, which is
    // how a server without work comes to be stopped.
    if (dl_flag(dl_se, DL_DEFER) && dl_se->dl_runtime)
        update_curr_dl_se(dl_se->rq, dl_se, delta_exec);
}

// Boot: the fair server reserves 50 ms in every second, deferred, from its first period on.
void sched_init_dl_servers()
{
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!cpu_online(cpu))
            continue;
        rq *rq = cpu_rq(int(cpu));
        rq_lock_irqsave_guard g(rq);
        update_rq_clock(rq);
        sched_dl_entity *dl_se = &rq->fair_server;
        WARN_ON(dl_server(dl_se));
        // The reservation is 50 ms / 1000 ms = 52428 in BW_UNIT scale. It is applied before
        // DL_SERVER is set, and setup_new_dl_entity follows the flags because it needs them to
        // start the first period throttled and armed.
        dl_server_apply_params(dl_se, 50 * NSEC_PER_MSEC, NSEC_PER_SEC, true);
        dl_set(dl_se, DL_SERVER | DL_DEFER);
        setup_new_dl_entity(dl_se);
        // Fair tasks queued before now found no server to start: start it as their enqueue
        // would have.
        if (rq->cfs.h_nr_queued)
            dl_server_start(dl_se);
    }
}

} // namespace vorel
