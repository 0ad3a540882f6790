// The scheduler's own records: the run queue with its per-class sub-queues, the scheduling
// class table, the root domain, and the helpers the class files share.  One CPU, one run
// queue: every per-CPU lookup returns runqueue.
#pragma once

#include <asm/delay.h>
#include <asm/irqflags.h>
#include <vorel/bug.h>
#include <vorel/cpumask.h>
#include <vorel/jiffies.h>
#include <vorel/list.h>
#include <vorel/mm_types.h>
#include <vorel/plist.h>
#include <vorel/preempt.h>
#include <vorel/rcupdate.h>
#include <vorel/rbtree.h>
#include <vorel/sched.h>
#include <vorel/sched_clock.h>
#include <vorel/spinlock.h>
#include <vorel/thread_info.h>

namespace vorel {

// Queue flags of enqueue and dequeue.
constexpr int DEQUEUE_SLEEP = 0x1;
constexpr int DEQUEUE_SAVE = 0x2;
constexpr int DEQUEUE_MOVE = 0x4;
constexpr int DEQUEUE_NOCLOCK = 0x8;
constexpr int DEQUEUE_MIGRATING = 0x10;
constexpr int DEQUEUE_DELAYED = 0x20;
constexpr int DEQUEUE_CLASS = 0x40;
constexpr int DEQUEUE_SPECIAL = 0x10000;
constexpr int ENQUEUE_WAKEUP = 0x1;
constexpr int ENQUEUE_RESTORE = 0x2;
constexpr int ENQUEUE_MOVE = 0x4;
constexpr int ENQUEUE_NOCLOCK = 0x8;
constexpr int ENQUEUE_MIGRATING = 0x10;
constexpr int ENQUEUE_DELAYED = 0x20;
constexpr int ENQUEUE_CLASS = 0x40;
constexpr int ENQUEUE_HEAD = 0x10000;
constexpr int ENQUEUE_REPLENISH = 0x20000;
constexpr int ENQUEUE_MIGRATED = 0x40000;
constexpr int ENQUEUE_INITIAL = 0x80000;
constexpr int ENQUEUE_RQ_SELECTED = 0x100000;

// Wake flags.
constexpr int WF_EXEC = 0x2;
constexpr int WF_FORK = 0x4;
constexpr int WF_TTWU = 0x8;
constexpr int WF_SYNC = 0x10;
constexpr int WF_MIGRATED = 0x20;
constexpr int WF_CURRENT_CPU = 0x40;
constexpr int WF_RQ_SELECTED = 0x80;

// clock_update_flags bits.
constexpr u32 RQCF_REQ_SKIP = 0x1;
constexpr u32 RQCF_ACT_SKIP = 0x2;
constexpr u32 RQCF_UPDATED = 0x4;

// __schedule modes.
constexpr int SM_IDLE = -1;
constexpr int SM_NONE = 0;
constexpr int SM_PREEMPT = 1;

constexpr int TASK_ON_RQ_QUEUED = 1;
constexpr int TASK_ON_RQ_MIGRATING = 2;

constexpr u64 NICE_0_LOAD = 1024;
constexpr u32 SCHED_CAPACITY_SCALE = 1024;
constexpr int WEIGHT_IDLEPRIO = 3;
constexpr u32 WMULT_IDLEPRIO = 0x55555555;
constexpr u64 sysctl_sched_migration_cost = 500000;

// The lock cookie: the saved interrupt state and the clock flags saved at unpin time.
struct rq_flags {
    unsigned long flags;
    u32 clock_update_flags;
};

// The marker a pick returns to restart the class walk.
#define RETRY_TASK (reinterpret_cast<::vorel::task_struct *>(~0ul))

struct sched_class {
    void (*enqueue_task)(rq *rq, task_struct *p, int flags);
    bool (*dequeue_task)(rq *rq, task_struct *p, int flags);
    void (*yield_task)(rq *rq);
    bool (*yield_to_task)(rq *rq, task_struct *p);
    void (*wakeup_preempt)(rq *rq, task_struct *p, int flags);
    int (*balance)(rq *rq, task_struct *prev, rq_flags *rf);
    task_struct *(*pick_task)(rq *rq, rq_flags *rf);
    task_struct *(*pick_next_task)(rq *rq, task_struct *prev, rq_flags *rf);
    void (*put_prev_task)(rq *rq, task_struct *p, task_struct *next);
    void (*set_next_task)(rq *rq, task_struct *p, bool first);
    int (*select_task_rq)(task_struct *p, int task_cpu, int flags);
    void (*migrate_task_rq)(task_struct *p, int new_cpu);
    void (*task_woken)(rq *rq, task_struct *p);
    void (*set_cpus_allowed)(task_struct *p, struct affinity_context *ctx);
    void (*rq_online)(rq *rq);
    void (*rq_offline)(rq *rq);
    rq *(*find_lock_rq)(task_struct *p, rq *rq);
    void (*task_tick)(rq *rq, task_struct *p, int queued);
    void (*task_fork)(task_struct *p);
    void (*task_dead)(task_struct *p);
    void (*switching_from)(rq *rq, task_struct *p);
    void (*switched_from)(rq *rq, task_struct *p);
    void (*switching_to)(rq *rq, task_struct *p);
    void (*switched_to)(rq *rq, task_struct *p);
    u64 (*get_prio)(rq *rq, task_struct *p);
    void (*prio_changed)(rq *rq, task_struct *p, u64 oldprio);
    void (*reweight_task)(rq *rq, task_struct *p, const load_weight *lw);
    unsigned int (*get_rr_interval)(rq *rq, task_struct *task);
    void (*update_curr)(rq *rq);
};

// The five classes, consecutive in priority order, then the end marker: a class is above
// another when its table lies earlier, and the next class is the following table.
extern const sched_class sched_classes[6];
#define stop_sched_class (::vorel::sched_classes[0])
#define dl_sched_class (::vorel::sched_classes[1])
#define rt_sched_class (::vorel::sched_classes[2])
#define fair_sched_class (::vorel::sched_classes[3])
#define idle_sched_class (::vorel::sched_classes[4])
#define sched_class_end (&::vorel::sched_classes[5])

inline bool sched_class_above(const sched_class *a, const sched_class *b) { return a < b; }
inline const sched_class *next_active_class(const sched_class *c) { return c + 1; }

// An affinity request (set_cpus_allowed_common and the class slots).
struct affinity_context {
    const cpumask *new_mask;
    cpumask *user_mask;
    unsigned int flags;
};
constexpr unsigned SCA_CHECK = 0x1;
constexpr unsigned SCA_MIGRATE_DISABLE = 0x2;
constexpr unsigned SCA_MIGRATE_ENABLE = 0x4;
constexpr unsigned SCA_USER = 0x8;

// The fair sub-queue.
struct cfs_rq {
    load_weight load;
    u32 nr_queued;
    u32 h_nr_queued;
    u32 h_nr_runnable;
    u32 h_nr_idle;
    s64 sum_w_vruntime;
    u64 sum_weight;
    u64 zero_vruntime;
    u32 sum_shift;
    rbtree_root_cached tasks_timeline;
    sched_entity *curr;
    sched_entity *next;
    sched_avg avg;
    u64 last_update_time_copy;
    struct {
        int nr;
        unsigned long load_avg;
        unsigned long util_avg;
        unsigned long runnable_avg;
    } removed;
};

// The real-time sub-queue: one list per priority and a bitmap of the non-empty ones (bit 100
// always set as the search's end).
struct rt_prio_array {
    unsigned long bitmap[4];
    list_head queue[MAX_RT_PRIO];
};
struct rt_rq {
    rt_prio_array active;
    unsigned int rt_nr_running;
    unsigned int rr_nr_running;
    struct {
        int curr;
        int next;
    } highest_prio;
    bool overloaded;
    plist_head pushable_tasks;
    int rt_queued;
};

// The deadline sub-queue.
struct dl_rq {
    rbtree_root_cached root;
    unsigned int dl_nr_running;
    struct {
        u64 curr;
        u64 next;
    } earliest_dl;
    bool overloaded;
    rbtree_root_cached pushable_dl_tasks_root;
    u64 running_bw;
    u64 this_bw;
    u64 extra_bw;
    u64 max_bw;
    u64 bw_ratio;
};

// The CPU priority map: per level (0 no real-time task, 1..99 real-time, 100 deadline) the
// CPUs running at that level and their count; and each CPU's current level (-1 invalid).
constexpr int CPUPRI_NR_PRIORITIES = MAX_RT_PRIO + 1;
constexpr int CPUPRI_INVALID = -1;
constexpr int CPUPRI_NORMAL = 0;
constexpr int CPUPRI_HIGHER = MAX_RT_PRIO;
struct cpupri_vec {
    atomic_t count;
    cpumask mask;
};
struct cpupri {
    cpupri_vec pri_to_cpu[CPUPRI_NR_PRIORITIES];
    int *cpu_to_pri;
};

// The deadline heap: a max-heap of CPUs keyed by their earliest deadline, and the online
// CPUs that run no deadline task.
struct cpudl_item {
    u64 dl;
    int cpu;
    int idx;
};
struct cpudl {
    raw_spinlock_t lock;
    int size;
    cpumask free_cpus;
    cpudl_item *elements;
};
struct dl_bw {
    u64 bw;
    u64 total_bw;
};

struct root_domain {
    atomic_t refcount;
    atomic_t rto_count;
    rcu_head rcu;
    cpumask span;
    cpumask online;
    bool overloaded;
    int overutilized;
    cpumask dlo_mask;
    atomic_t dlo_count;
    ::vorel::dl_bw dl_bw;
    ::vorel::cpudl cpudl;
    u64 visit_cookie;
    cpumask rto_mask;
    ::vorel::cpupri cpupri;
};
extern root_domain def_root_domain;

// Scheduling-domain flags.
constexpr int SD_BALANCE_NEWIDLE = 0x0001;
constexpr int SD_BALANCE_EXEC = 0x0002;
constexpr int SD_BALANCE_FORK = 0x0004;
constexpr int SD_BALANCE_WAKE = 0x0008;
constexpr int SD_WAKE_AFFINE = 0x0010;
constexpr int SD_ASYM_CPUCAPACITY = 0x0020;
constexpr int SD_ASYM_CPUCAPACITY_FULL = 0x0040;
constexpr int SD_SHARE_CPUCAPACITY = 0x0080;
constexpr int SD_CLUSTER = 0x0100;
constexpr int SD_SHARE_LLC = 0x0200;
constexpr int SD_SERIALIZE = 0x0400;
constexpr int SD_ASYM_PACKING = 0x0800;
constexpr int SD_PREFER_SIBLING = 0x1000;
constexpr int SD_OVERLAP = 0x2000;
constexpr int SD_NUMA = 0x4000;
// The flags a topology level may give; the flags that need more than one group to mean
// anything (all but wake-affine).
constexpr int TOPOLOGY_SD_FLAGS = SD_OVERLAP | SD_ASYM_PACKING | SD_SHARE_LLC | SD_CLUSTER | SD_SHARE_CPUCAPACITY;
constexpr int SD_DEGENERATE_GROUPS_MASK = 0x3FEF;

// A scheduling domain's groups, their shared capacity record, and the data a level's domains
// share.
struct sched_group_capacity {
    atomic_t ref;
    unsigned long capacity;
    unsigned long min_capacity;
    unsigned long max_capacity;
    unsigned long next_update;
    int imbalance;
    cpumask balance_mask;
};
struct sched_group {
    sched_group *next;
    atomic_t ref;
    unsigned int group_weight;
    unsigned int cores;
    sched_group_capacity *sgc;
    int asym_prefer_cpu;
    int flags;
    cpumask span;
};
struct sched_domain_shared {
    atomic_t ref;
    atomic_t nr_busy_cpus;
    int has_idle_cores;
    int nr_idle_scan;
};
struct sched_domain {
    sched_domain *parent;
    sched_domain *child;
    sched_group *groups;
    unsigned long min_interval;
    unsigned long max_interval;
    unsigned int busy_factor;
    unsigned int imbalance_pct;
    unsigned int cache_nice_tries;
    int flags;
    int level;
    unsigned long last_balance;
    unsigned int balance_interval;
    unsigned int nr_balance_failed;
    unsigned int newidle_call;
    unsigned int newidle_success;
    unsigned int newidle_ratio;
    u64 newidle_stamp;
    u64 max_newidle_lb_cost;
    unsigned long last_decay_max_lb_cost;
    const char *name;
    rcu_head rcu;
    sched_domain_shared *shared;
    unsigned int span_weight;
    cpumask span;
};
inline cpumask *sched_domain_span(sched_domain *sd) { return &sd->span; }
inline cpumask *sched_group_span(sched_group *sg) { return &sg->span; }
inline cpumask *group_balance_mask(sched_group *sg) { return &sg->sgc->balance_mask; }
// Appends a group to a domain's ring being built from first to last, keeping it closed.
inline void sched_group_ring_add(sched_group *&first, sched_group *&last, sched_group *sg)
{
    if (!first)
        first = sg;
    if (last)
        last->next = sg;
    last = sg;
    last->next = first;
}

// A level of the processor topology: its CPU mask and flags, and the per-CPU records built
// for it.
struct sd_data {
    sched_domain **sd;
    sched_domain_shared **sds;
    sched_group **sg;
    sched_group_capacity **sgc;
};
using sched_domain_mask_f = const cpumask *(*)(int cpu);
using sched_domain_flags_f = int (*)();
struct sched_domain_topology_level {
    sched_domain_mask_f mask;
    sched_domain_flags_f sd_flags;
    sd_data data;
    const char *name;
};
struct sched_domain_attr {
    int relax_domain_level;
};

// A pending balance callback.
struct balance_callback {
    balance_callback *next;
    void (*func)(rq *rq);
};

// The change context of sched_change_begin / sched_change_end.
struct sched_change_ctx {
    s64 prio;
    task_struct *p;
    const sched_class *class_;
    u32 flags;
    u8 queued;
    u8 running;
};

struct rq {
    u32 nr_running;
    u32 wake_list_pending;
    u32 cpu_capacity;
    task_struct *curr;
    task_struct *idle;
    u64 nr_switches;
    cfs_rq cfs;
    rt_rq rt;
    dl_rq dl;
    u32 nr_uninterruptible;
    sched_dl_entity *dl_server;
    task_struct *stop;
    const sched_class *preempt_class;
    unsigned long next_balance;
    mm_struct *prev_mm;
    u64 clock_task;
    u64 clock_pelt;
    u64 clock;
    unsigned long lost_idle_time;
    u32 clock_update_flags;
    u64 clock_pelt_idle;
    u64 clock_idle;
    u64 clock_pelt_idle_copy;
    u64 clock_idle_copy;
    u64 resched_seen_ns;
    int ticks_without_resched;
    unsigned long misfit_task_load;
    int active_balance; // an active balance pushes from this queue to push_cpu
    int push_cpu;
    u32 membarrier_state;
    root_domain *rd;
    sched_domain *sd;
    ::vorel::balance_callback *balance_callback;
    u8 idle_balance;
    u32 cpu;
    u32 online;
    list_head cfs_tasks;
    u64 idle_stamp;
    u64 avg_idle;
    u64 max_idle_balance_cost;
    unsigned long calc_load_update;
    long calc_load_active;
    u32 nr_pinned;
    u8 push_busy; // a push of a task is queued (kernel/sched/affinity.cpp)
    cpumask scratch_mask;
    atomic_t nr_iowait;
    sched_change_ctx change_ctx;
    sched_dl_entity fair_server;
    sched_avg avg_rt;
    sched_avg avg_dl;
};

extern rq runqueue;

// The queue's address passes through an empty asm, so that a function that uses it keeps it in
// a register as a base for the fields it reads, rather than forming the constant address again
// at each of them (two instructions each).
inline rq *this_rq()
{
    rq *r;
    asm("" : "=r"(r) : "0"(&runqueue));
    return r;
}
inline rq *cpu_rq(int) { return this_rq(); }
inline rq *task_rq(const task_struct *) { return this_rq(); }
inline int cpu_of(const rq *) { return 0; }
inline int task_cpu(const task_struct *) { return 0; }
inline task_struct *task_of(sched_entity *se) { return container_of(se, task_struct, se); }
inline rq *rq_of(cfs_rq *cfs_rq) { return container_of(cfs_rq, rq, cfs); }
inline cfs_rq *cfs_rq_of(sched_entity *) { return &this_rq()->cfs; }
inline bool task_on_rq_queued(const task_struct *p) { return p->on_rq == TASK_ON_RQ_QUEUED; }
inline bool task_on_rq_migrating(const task_struct *p) { return p->on_rq == TASK_ON_RQ_MIGRATING; }
inline bool task_current(rq *rq, const task_struct *p) { return rq->curr == p; }
inline bool task_on_cpu(const task_struct *p) { return p->on_cpu != 0; }
inline bool task_has_idle_policy(const task_struct *p) { return p->policy == SCHED_IDLE; }
inline bool fair_policy(u32 policy) { return policy == SCHED_NORMAL || policy == SCHED_BATCH || policy == SCHED_IDLE; }
inline bool rt_policy(u32 policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }
inline bool dl_policy(u32 policy) { return policy == SCHED_DEADLINE; }
inline bool dl_prio(int prio) { return prio < MAX_DL_PRIO; }
inline bool rt_prio(int prio) { return prio < MAX_RT_PRIO; }
inline bool dl_task(const task_struct *p) { return dl_prio(p->prio); }
inline bool rt_task(const task_struct *p) { return rt_prio(p->prio); }
inline bool is_migration_disabled(const task_struct *p) { return p->migration_disabled != 0; }
inline bool sched_rt_runnable(rq *rq) { return rq->rt.rt_queued > 0; }
inline bool sched_dl_runnable(rq *rq) { return rq->dl.dl_nr_running > 0; }
inline bool sched_stop_runnable(rq *rq) { return rq->stop && task_on_rq_queued(rq->stop); }
inline bool sched_fair_runnable(rq *rq) { return rq->cfs.nr_queued > 0; }

// The run-queue lock: a preemption-count step on this processor.
inline void raw_spin_rq_lock(rq *) { preempt_disable(); }
inline void raw_spin_rq_unlock(rq *) { preempt_enable(); }
// The unlock under a preemption level the caller holds besides the lock's: the count cannot
// reach 0 here, so there is no reschedule check.
inline void raw_spin_rq_unlock_nested(rq *) { preempt_enable_no_resched(); }
inline bool raw_spin_rq_trylock(rq *)
{
    preempt_disable();
    return true;
}
inline void rq_pin_lock(rq *rq, rq_flags *rf)
{
    rq->clock_update_flags &= (RQCF_REQ_SKIP | RQCF_ACT_SKIP);
    rf->clock_update_flags = 0;
}
inline void rq_unpin_lock(rq *rq, rq_flags *rf)
{
    if (rq->clock_update_flags > RQCF_ACT_SKIP)
        rf->clock_update_flags = RQCF_UPDATED;
}
inline void rq_repin_lock(rq *rq, rq_flags *rf) { rq->clock_update_flags |= rf->clock_update_flags; }
inline void rq_lock(rq *rq, rq_flags *rf)
{
    raw_spin_rq_lock(rq);
    rq_pin_lock(rq, rf);
}
inline void rq_unlock(rq *rq, rq_flags *rf)
{
    rq_unpin_lock(rq, rf);
    raw_spin_rq_unlock(rq);
}
inline void rq_lock_irqsave(rq *rq, rq_flags *rf)
{
    rf->flags = arch_local_irq_save();
    rq_lock(rq, rf);
}
inline void rq_unlock_irqrestore(rq *rq, rq_flags *rf)
{
    rq_unlock(rq, rf);
    arch_local_irq_restore(rf->flags);
}
inline void rq_lock_irq(rq *rq, rq_flags *rf)
{
    local_irq_disable();
    rq_lock(rq, rf);
}
inline void rq_unlock_irq(rq *rq, rq_flags *rf)
{
    rq_unlock(rq, rf);
    local_irq_enable();
}
rq *__task_rq_lock(task_struct *p, rq_flags *rf);
rq *task_rq_lock(task_struct *p, rq_flags *rf);
inline void __task_rq_unlock(rq *rq, rq_flags *rf) { rq_unlock(rq, rf); }
void task_rq_unlock(rq *rq, task_struct *p, rq_flags *rf);
void double_rq_lock(rq *rq1, rq *rq2);
void double_rq_unlock(rq *rq1, rq *rq2);

// Scoped run-queue lock with interrupts saved.
class rq_lock_irqsave_guard {
public:
    explicit rq_lock_irqsave_guard(rq *r) : rq_(r) { rq_lock_irqsave(rq_, &rf); }
    ~rq_lock_irqsave_guard() { rq_unlock_irqrestore(rq_, &rf); }
    rq_lock_irqsave_guard(const rq_lock_irqsave_guard &) = delete;
    rq_lock_irqsave_guard &operator=(const rq_lock_irqsave_guard &) = delete;
    rq_flags rf;

private:
    rq *rq_;
};

// Clock.
void update_rq_clock(rq *rq);
// Readers of the clock expect it updated (or its update skipped) under the current lock hold.
inline void assert_clock_updated(rq *rq) { WARN_ON_ONCE(rq->clock_update_flags < RQCF_ACT_SKIP); }
inline u64 rq_clock(rq *rq)
{
    assert_clock_updated(rq);
    return rq->clock;
}
inline u64 rq_clock_task(rq *rq)
{
    assert_clock_updated(rq);
    return rq->clock_task;
}
inline void rq_clock_skip_update(rq *rq) { rq->clock_update_flags |= RQCF_REQ_SKIP; }
// The end of wakeup_preempt: a running task that is to be rescheduled lets the next clock
// update be skipped.  resched_known: the caller knows need-resched is set on it.
template <bool resched_known = false> inline void wakeup_preempt_skip_clock(rq *rq)
{
    if (task_on_rq_queued(rq->curr) && (resched_known || test_tsk_thread_flag(rq->curr, tif_need_resched)))
        rq_clock_skip_update(rq);
}
inline void rq_clock_cancel_skipupdate(rq *rq) { rq->clock_update_flags &= ~RQCF_REQ_SKIP; }

// Core queue operations.
void enqueue_task(rq *rq, task_struct *p, int flags);
bool dequeue_task(rq *rq, task_struct *p, int flags);
void activate_task(rq *rq, task_struct *p, int flags);
void deactivate_task(rq *rq, task_struct *p, int flags);
void resched_curr(rq *rq);
inline void resched_curr_lazy(rq *rq) { resched_curr(rq); }
void wakeup_preempt(rq *rq, task_struct *p, int flags);
// The pick's last step: prev is put back and next set running.  A class that picks for itself
// names its own slots, so the usual case calls them directly (in line); own_put_in_line and
// own_set_in_line, when given, stand for own_put and own_set there (the slots' in-line forms,
// or a put that skips what the class's pick has just done).
using put_prev_fn = void (*)(rq *rq, task_struct *p, task_struct *next);
using set_next_fn = void (*)(rq *rq, task_struct *p, bool first);
template <put_prev_fn own_put = nullptr, set_next_fn own_set = nullptr, put_prev_fn own_put_in_line = own_put,
          set_next_fn own_set_in_line = own_set>
__always_inline void put_prev_set_next_task(rq *rq, task_struct *prev, task_struct *next)
{
    WARN_ON_ONCE(rq->curr != prev);
    prev->dl_server = nullptr;
    next->dl_server = rq->dl_server;
    rq->dl_server = nullptr;
    if (next == prev)
        return;
    put_prev_fn put = prev->sched_class->put_prev_task;
    if (own_put != nullptr && put == own_put)
        own_put_in_line(rq, prev, next);
    else
        put(rq, prev, next);
    set_next_fn set = next->sched_class->set_next_task;
    if (own_set != nullptr && set == own_set)
        own_set_in_line(rq, next, true);
    else
        set(rq, next, true);
}
void add_nr_running(rq *rq, unsigned count);
void sub_nr_running(rq *rq, unsigned count);
void queue_balance_callback(rq *rq, balance_callback *head, void (*func)(struct rq *));
extern balance_callback balance_push_callback;
void set_load_weight(task_struct *p, bool update_load);
const sched_class *__setscheduler_class(u32 policy, int prio);
void do_set_cpus_allowed(task_struct *p, affinity_context *ctx);
// 0 or -EINVAL / -EBUSY: the affinity request checked and applied (set_cpus_allowed_ptr).
int __set_cpus_allowed_ptr(task_struct *p, affinity_context *ctx);
// The affinity request of the calls: the possible CPUs only, checked, and -EBUSY for a
// deadline task whose root domain would leave the mask (dl_task_check_affinity).
int __sched_setaffinity(task_struct *p, affinity_context *ctx);
int dl_task_check_affinity(task_struct *p, const cpumask *mask);
// -EINVAL for a task whose affinity is fixed (moving it between control groups).
int task_can_attach(task_struct *p);
// Whether the trial mask still holds the admitted deadline bandwidth.
bool cpuset_cpumask_can_shrink(const cpumask *cur, const cpumask *trial);
void force_compatible_cpus_allowed_ptr(task_struct *p);
void relax_compatible_cpus_allowed_ptr(task_struct *p);
// Moves a queued task to new_cpu's queue and returns that queue, locked.
rq *move_queued_task(rq *rq, rq_flags *rf, task_struct *p, int new_cpu);
void stop_one_cpu_nowait_workfn(struct work_item *work);
void __sched_fork(unsigned long clone_flags, task_struct *p);
sched_change_ctx *sched_change_begin(task_struct *p, unsigned int flags);
void sched_change_end(sched_change_ctx *ctx);
void sched_balance_trigger(rq *rq);
int select_task_rq(task_struct *p, int cpu, int *wake_flags);
bool is_cpu_allowed(task_struct *p, int cpu);
void ttwu_do_activate(rq *rq, task_struct *p, int wake_flags, rq_flags *rf);
// activate_task (rq, p, en_flags) then wakeup_preempt (rq, p, wake_flags), for a fair task.
void activate_task_fair(rq *rq, task_struct *p, int en_flags, int wake_flags);
// The blocking dequeue of __schedule: its flags for a task blocking in task_state (which also
// records whether the sleep counts towards the load), and the counts once the task has left.
// BLOCK_TASK_FLAGS are the flags of an ordinary (not special-state) sleep.
constexpr int BLOCK_TASK_FLAGS = DEQUEUE_SLEEP | DEQUEUE_NOCLOCK;
inline int block_task_flags(task_struct *p, u32 task_state)
{
    // The state's load bits are exactly TASK_UNINTERRUPTIBLE when c is 0; c is below 2^31, so
    // c - 1 has its top bit set only then (the compiler keeps this branch-free, unlike the test).
    u32 c = (task_state & 0x8402) ^ TASK_UNINTERRUPTIBLE;
    p->sched_contributes_to_load = (c - 1) >> 31;
    int flags = BLOCK_TASK_FLAGS;
    if (task_state & TASK_SPECIAL_MASK)
        flags |= DEQUEUE_SPECIAL;
    return flags;
}
inline void block_task_dequeued(rq *rq, task_struct *p)
{
    if (p->sched_contributes_to_load)
        rq->nr_uninterruptible++;
    if (p->in_iowait)
        atomic_inc(&rq->nr_iowait);
    WRITE_ONCE(p->on_rq, 0u);
}
// For a fair prev: the blocking dequeue with flags (and its counts), then pick_next_task's fast
// path up to the fair class's pick, whose result it returns; the retry marker when the fast
// path does not apply or the pick asked for a retry.
task_struct *block_and_pick_next_fair(rq *rq, task_struct *prev, int flags, rq_flags *rf);
void do_sched_yield();
// The balance work queued on the run queue, run under its lock.
void run_balance_callbacks(rq *rq);
extern const int sched_prio_to_weight[40];
extern const u32 sched_prio_to_wmult[40];

// Slots of each class (stop_task.cpp, deadline.cpp, rt.cpp, fair.inc, idle.cpp).
#define SCHED_CLASS_SLOTS(X)                                                                       \
    void enqueue_task_##X(rq *rq, task_struct *p, int flags);                                      \
    bool dequeue_task_##X(rq *rq, task_struct *p, int flags);                                      \
    void wakeup_preempt_##X(rq *rq, task_struct *p, int flags);                                    \
    task_struct *pick_task_##X(rq *rq, rq_flags *rf);                                              \
    void put_prev_task_##X(rq *rq, task_struct *p, task_struct *next);                             \
    void set_next_task_##X(rq *rq, task_struct *p, bool first);                                    \
    int select_task_rq_##X(task_struct *p, int cpu, int flags);                                    \
    void task_tick_##X(rq *rq, task_struct *p, int queued);                                        \
    void prio_changed_##X(rq *rq, task_struct *p, u64 oldprio);                                    \
    void update_curr_##X(rq *rq);
SCHED_CLASS_SLOTS(stop)
SCHED_CLASS_SLOTS(dl)
SCHED_CLASS_SLOTS(rt)
SCHED_CLASS_SLOTS(fair)
SCHED_CLASS_SLOTS(idle)
#undef SCHED_CLASS_SLOTS
void yield_task_stop(rq *rq);
int balance_stop(rq *rq, task_struct *prev, rq_flags *rf);
void switching_to_stop(rq *rq, task_struct *p);
void yield_task_dl(rq *rq);
int balance_dl(rq *rq, task_struct *prev, rq_flags *rf);
void migrate_task_rq_dl(task_struct *p, int new_cpu);
void task_woken_dl(rq *rq, task_struct *p);
void set_cpus_allowed_dl(task_struct *p, affinity_context *ctx);
void rq_online_dl(rq *rq);
void rq_offline_dl(rq *rq);
rq *find_lock_later_rq(task_struct *p, rq *rq);
void task_fork_dl(task_struct *p);
void switched_from_dl(rq *rq, task_struct *p);
void switched_to_dl(rq *rq, task_struct *p);
u64 get_prio_dl(rq *rq, task_struct *p);
void yield_task_rt(rq *rq);
int balance_rt(rq *rq, task_struct *prev, rq_flags *rf);
void task_woken_rt(rq *rq, task_struct *p);
void rq_online_rt(rq *rq);
void rq_offline_rt(rq *rq);
rq *find_lock_lowest_rq(task_struct *p, rq *rq);
void switched_from_rt(rq *rq, task_struct *p);
void switched_to_rt(rq *rq, task_struct *p);
unsigned int get_rr_interval_rt(rq *rq, task_struct *p);
void yield_task_fair(rq *rq);
bool yield_to_task_fair(rq *rq, task_struct *p);
task_struct *pick_next_task_fair(rq *rq, task_struct *prev, rq_flags *rf);
void migrate_task_rq_fair(task_struct *p, int new_cpu);
void set_cpus_allowed_fair(task_struct *p, affinity_context *ctx);
void rq_online_fair(rq *rq);
void rq_offline_fair(rq *rq);
void task_fork_fair(task_struct *p);
void task_dead_fair(task_struct *p);
void switching_from_fair(rq *rq, task_struct *p);
void switched_from_fair(rq *rq, task_struct *p);
void switched_to_fair(rq *rq, task_struct *p);
void reweight_task_fair(rq *rq, task_struct *p, const load_weight *lw);
unsigned int get_rr_interval_fair(rq *rq, task_struct *p);
int balance_idle(rq *rq, task_struct *prev, rq_flags *rf);
void switching_to_idle(rq *rq, task_struct *p);

// Fair class (fair.inc, part of core.cpp).
extern u64 sysctl_sched_base_slice;
extern u64 normalized_sysctl_sched_base_slice;
extern unsigned int sysctl_sched_tunable_scaling;
void init_cfs_rq(cfs_rq *cfs_rq);
void fair_server_init(rq *rq);
void init_sched_fair_class();
void sched_init_granularity();
void update_curr_common(rq *rq);
u64 calc_delta_fair(u64 delta, sched_entity *se);
u64 avg_vruntime(cfs_rq *cfs_rq);
int vruntime_eligible(cfs_rq *cfs_rq, u64 vruntime);
int entity_eligible(cfs_rq *cfs_rq, sched_entity *se);
s64 entity_lag(cfs_rq *cfs_rq, sched_entity *se, u64 avruntime);

// The queue of two, the queued running entity and the tree's only one, in closed form.  The
// queue's weighted sum is kept as the tree's weighted keys' sum (modulo 2^64, as every change of
// it, a key or the reference point is made), so here it is w x ko, with ko the tree entity's key
// and w its weight, the queue's weight sum.  With the running entity's weight w too, 0 < w <=
// 2^29, and both keys kc, ko within 32 bits, eligibility's sums are w x (kc + ko) and 2w, whose
// products stay below 2^62 in magnitude: the running entity is eligible exactly when kc <= ko,
// and the average lies floor((kc + ko) / 2) from the reference point, the quotient the general
// form's rounded-down division takes.
struct pair_keys {
    s32 kc, ko;
};

// Whether the closed form holds for the running entity's weight w and the two virtual times
// (the tree's entity is the queue's only one), with the two keys in k.
__always_inline bool pair_keys_of(const cfs_rq *cfs_rq, u32 w, u64 curr_vruntime, u64 other_vruntime,
                                  pair_keys *k)
{
    u64 zero = cfs_rq->zero_vruntime;
    s64 kc = s64(curr_vruntime - zero), ko = s64(other_vruntime - zero);
    u32 kc_lo = u32(kc), ko_lo = u32(ko);
    k->kc = s32(kc_lo);
    k->ko = s32(ko_lo);
    // Each key's high half is its low half's sign, and the two weights are one in [1, 2^29].
    u32 off = (u32(u64(kc) >> 32) ^ u32(s32(kc_lo) >> 31)) | (u32(u64(ko) >> 32) ^ u32(s32(ko_lo) >> 31)) |
              (u32(cfs_rq->sum_weight) ^ w) | ((w - 1) >> 29);
    return !off;
}

// The running entity's eligibility in the closed form: its key at most the other's.
__always_inline bool pair_curr_eligible(pair_keys k) { return k.kc <= k.ko; }

// floor((kc + ko) / 2) of two 32-bit keys, without their 33-bit sum.
__always_inline s32 pair_mid(pair_keys k) { return (k.kc >> 1) + (k.ko >> 1) + (k.kc & k.ko & 1); }

// avg_vruntime_from for the closed form: the average, and the reference point and the sum moved
// to it as the general form moves them.
__always_inline u64 pair_avg_vruntime(cfs_rq *cfs_rq, pair_keys k, u32 w)
{
    s32 delta = pair_mid(k);
    u64 zero = cfs_rq->zero_vruntime;
    if (!delta)
        return zero;
    zero += u64(s64(delta));
    cfs_rq->sum_w_vruntime -= s64(delta) * s64(s32(w));
    cfs_rq->zero_vruntime = zero;
    return zero;
}

// The lag of the running entity the closed form finds not eligible (kc > ko), at the average it
// gives: V - vruntime = floor((kc + ko) / 2) - kc = floor((ko - kc) / 2) lies in [-2^31, -1],
// so the 32-bit difference is exact.
__always_inline s32 pair_lag_unclamped(pair_keys k) { return s32(u32(pair_mid(k)) - u32(k.kc)); }

// Whether that lag stands unclamped: with a weight of 1024 and within a tick of 0 (the lag
// limit is then at least a tick).
__always_inline bool pair_lag_stands(u32 w, s32 lag) { return w == NICE_0_LOAD && lag >= -s32(TICK_NSEC); }

// The queue of the queued running entity and the tree's only one in the closed form: false
// where that form does not hold; else the running entity's eligibility and the average, to
// which the reference point moves as avg_vruntime moves it, and when the running entity is not
// eligible its lag there, as the blocking dequeue takes them.
inline bool pair_vruntime_closed(cfs_rq *cfs_rq, bool *curr_eligible, u64 *avg, s64 *lag)
{
    sched_entity *curr = cfs_rq->curr;
    const sched_entity *other = container_of(cfs_rq->tasks_timeline.root.node, sched_entity, run_node);
    u32 w = u32(curr->load.weight);
    pair_keys k;
    if (!pair_keys_of(cfs_rq, w, curr->vruntime, other->vruntime, &k))
        return false;
    *curr_eligible = pair_curr_eligible(k);
    *avg = pair_avg_vruntime(cfs_rq, k, w);
    if (!*curr_eligible) {
        s32 l = pair_lag_unclamped(k);
        *lag = pair_lag_stands(w, l) ? l : entity_lag(cfs_rq, curr, *avg);
    }
    return true;
}

void place_entity(cfs_rq *cfs_rq, sched_entity *se, int flags);
bool update_deadline(cfs_rq *cfs_rq, sched_entity *se);
void update_curr(cfs_rq *cfs_rq);
sched_entity *pick_eevdf(cfs_rq *cfs_rq, bool protect);
u64 cfs_rq_min_slice(cfs_rq *cfs_rq);
void __enqueue_entity(cfs_rq *cfs_rq, sched_entity *se);
void __dequeue_entity(cfs_rq *cfs_rq, sched_entity *se);
int dequeue_entities(rq *rq, sched_entity *se, int flags);
void set_next_buddy(sched_entity *se);
void init_entity_runnable_average(sched_entity *se);
void post_init_entity_util_avg(task_struct *p);
void __setparam_fair(task_struct *p, u64 sched_runtime, int nice);
void update_load_avg(cfs_rq *cfs_rq, sched_entity *se, int flags);
void __update_blocked_fair(rq *rq);

// Per-entity load tracking (pelt.cpp).
constexpr u32 LOAD_AVG_MAX = 47742;
constexpr u32 PELT_MIN_DIVIDER = LOAD_AVG_MAX - 1024;
u64 decay_load(u64 val, u64 n);
u32 __accumulate_pelt_segments(u64 periods, u32 d1, u32 d3);
void ___update_load_avg(sched_avg *sa, unsigned long load);
int accumulate_periods(u64 delta, sched_avg *sa, unsigned long load, unsigned long runnable, int running);

// Adds contrib units of time to the sums of the signals that are on.
__always_inline void add_pelt_contrib(sched_avg *sa, u32 contrib, unsigned long load, unsigned long runnable,
                                      int running)
{
    if (load)
        sa->load_sum += u64(load) * contrib;
    if (runnable)
        sa->runnable_sum += u64(runnable) * contrib << 10;
    if (running)
        sa->util_sum += contrib << 10;
}

// v in its two 32-bit halves, passed through an empty asm statement so that the tests on them
// stay 32-bit ones (the compiler would otherwise fold them back into 64-bit masks and shifts).
// The statement has no side effects, so callers that test and then use the halves share one
// split.
struct u64_halves {
    u32 lo, hi;
};
__always_inline u64_halves split_u64_opaque(u64 v)
{
    u32 lo = u32(v), hi = u32(v >> 32);
    asm("" : "+r"(lo), "+r"(hi));
    return {lo, hi};
}

// The clock's advance since sa's last update, now - last_update_time, in its halves: the skip
// test (pelt_unchanged) and the update after it share one split (and one shift).
__always_inline u64_halves pelt_delta_of(u64 now, u64 last) { return split_u64_opaque(now - last); }

// The short form's step of sums that stay within the current period: units of 1024 ns, span
// the units in nanoseconds, the step of the sums kept times 1024 (add_pelt_contrib's shifts of
// units, taken once).  loaded: the caller knows load to be nonzero.
__always_inline void add_pelt_units(sched_avg *sa, u32 units, u32 span, unsigned long load, unsigned long runnable,
                                    int running, bool loaded = false)
{
    if (loaded || load) {
        sa->load_sum += u64(load) * units;
        if (runnable)
            sa->runnable_sum += u64(runnable) * span;
        if (running)
            sa->util_sum += span;
    }
}

// The update's short form: less than a period after the last update and within the current
// period, in 32-bit steps, the same sums and times as the general form below.  A span of 2^20
// ns or more has 1024 units or more and so fails the period test too.  Returns false, having
// changed nothing, where the general form is needed.  changed: the caller has found the update
// to change sa (!pelt_unchanged(now, sa)), so at least one unit has passed.  copy, when given,
// takes the new last-update time too, written from the value each form computes (the caller
// would otherwise read it back).
template <bool changed = false>
__always_inline bool ___update_load_sum_short(u64 now, sched_avg *sa, unsigned long load, unsigned long runnable,
                                              int running, u64 *copy = nullptr)
{
    u64 last = sa->last_update_time;
    u64_halves d = pelt_delta_of(now, last);
    u32 units = d.lo >> 10;
    if (!changed && !(d.hi | units))
        return true;
    // The advance below 2^32 ns and the new period position below 1024, tested at once on
    // their bits.
    u32 pc = sa->period_contrib + units;
    if (likely(!((pc >> 10) | d.hi))) {
        u32 span = d.lo & ~u32(1023);
        u64 updated = last + span;
        sa->last_update_time = updated;
        if (copy)
            WRITE_ONCE(*copy, updated);
        sa->period_contrib = pc;
        add_pelt_units(sa, units, span, load, runnable, running);
        return true;
    }
    return false;
}

// The general form, for an update the short form did not make: a clock behind the last update,
// or a span that crosses at least one period boundary (one of 2^32 ns or more has at least 2^22
// units).
__always_inline int ___update_load_sum_long(u64 now, sched_avg *sa, unsigned long load, unsigned long runnable,
                                            int running, u64 *copy = nullptr)
{
    u64 last = sa->last_update_time;
    s64 delta_s = s64(now - last);
    if (delta_s < 0) {
        sa->last_update_time = now;
        if (copy)
            WRITE_ONCE(*copy, now);
        return 0;
    }
    u64 delta = u64(delta_s) >> 10;
    if (!delta) {
        if (copy)
            WRITE_ONCE(*copy, last);
        return 0;
    }
    sa->last_update_time = last + (delta << 10);
    if (copy)
        WRITE_ONCE(*copy, sa->last_update_time);
    if (!load)
        runnable = running = 0;
    return accumulate_periods(delta, sa, load, runnable, running);
}

template <bool changed = false>
__always_inline int ___update_load_sum(u64 now, sched_avg *sa, unsigned long load, unsigned long runnable, int running,
                                       u64 *copy = nullptr)
{
    if (likely(___update_load_sum_short<changed>(now, sa, load, runnable, running, copy)))
        return 0;
    return ___update_load_sum_long(now, sa, load, runnable, running, copy);
}

// The general forms of the two updates below (pelt.cpp), with the signals the caller took:
// out of line, so that the callers' frames keep only the short form's registers.
int __update_load_avg_se_long(u64 now, sched_entity *se, unsigned long load, unsigned long runnable, int running);
int __update_load_avg_cfs_rq_long(u64 now, cfs_rq *cfs_rq, unsigned long load, unsigned long runnable, int running);

// What the caller of an entity's update knows of the entity, so that the update does not read
// it again: queued; not delayed; the queue's running entity; or not it, with another entity
// running (the queue's running signal then on too).  A mask of these; 0 when nothing is known.
enum : unsigned {
    PELT_SE_QUEUED = 1,
    PELT_SE_UNDELAYED = 2,
    PELT_SE_RUNNING = 4,
    PELT_OTHER_RUNNING = 8,
};

// The entity's signals: loaded when queued, runnable when queued and not delayed, running when
// it is the queue's running entity.  The update counts runnable (and running) only where load
// (queued) is set, so the runnable flag leaves the queued test to load.  delayed: the caller
// has found the entity delayed (not runnable).
template <unsigned known> __always_inline unsigned long pelt_se_load(const sched_entity *se)
{
    return (known & PELT_SE_QUEUED) ? 1 : !!se->on_rq;
}
template <bool delayed, unsigned known> __always_inline unsigned long pelt_se_runnable(const sched_entity *se)
{
    return delayed ? 0 : (known & PELT_SE_UNDELAYED) ? 1 : !se->sched_delayed;
}
// curr: the queue's running entity, as the caller has read it.
template <unsigned known> __always_inline int pelt_se_running(const sched_entity *curr, const sched_entity *se)
{
    return (known & PELT_SE_RUNNING) ? 1 : (known & PELT_OTHER_RUNNING) ? 0 : curr == se;
}
// The queue's running signal, with what the caller knows of its entity.
template <unsigned known> __always_inline int pelt_cfs_rq_running(const sched_entity *curr)
{
    return (known & (PELT_SE_RUNNING | PELT_OTHER_RUNNING)) ? 1 : curr != nullptr;
}

// The two updates below are made only where pelt_unchanged(now, ...) is false.  delayed and
// known: what the caller knows of the entity, as above.
template <bool delayed = false, unsigned known = 0>
__always_inline int __update_load_avg_se(u64 now, cfs_rq *cfs_rq, sched_entity *se)
{
    unsigned long load = pelt_se_load<known>(se), runnable = pelt_se_runnable<delayed, known>(se);
    int running = pelt_se_running<known>(cfs_rq->curr, se);
    if (likely(___update_load_sum_short<true>(now, &se->avg, load, runnable, running)))
        return 0;
    return __update_load_avg_se_long(now, se, load, runnable, running);
}

// It also keeps the queue's copy of the last-update time.
__always_inline int __update_load_avg_cfs_rq(u64 now, cfs_rq *cfs_rq)
{
    unsigned long load = cfs_rq->load.weight, runnable = cfs_rq->h_nr_runnable;
    int running = cfs_rq->curr != nullptr;
    if (likely(___update_load_sum_short<true>(now, &cfs_rq->avg, load, runnable, running,
                                              &cfs_rq->last_update_time_copy)))
        return 0;
    return __update_load_avg_cfs_rq_long(now, cfs_rq, load, runnable, running);
}

// The entity's update and then its queue's, for an entity and queue last updated at the same
// time, last, with no load removed from the queue: the same as __update_load_avg_se where
// !pelt_unchanged(now, &se->avg), then __update_load_avg_cfs_rq where !pelt_unchanged(now,
// &cfs_rq->avg).  The two share the advance, and so the skip test, and where the short form
// serves both, its step.  The two updates in turn otherwise (pelt.cpp, out of line), with
// runnable the entity's signal.  delayed and known: what the caller knows of the entity.
void __update_load_avg_se_cfs_rq_apart(u64 now, cfs_rq *cfs_rq, sched_entity *se, unsigned long runnable);
template <bool delayed = false, unsigned known = 0>
__always_inline void __update_load_avg_se_cfs_rq(u64 now, u64 last, cfs_rq *cfs_rq, sched_entity *se)
{
    u64_halves d = pelt_delta_of(now, last);
    u32 units = d.lo >> 10;
    if (!(d.hi | units))
        return;
    unsigned long runnable = pelt_se_runnable<delayed, known>(se);
    u32 se_pc = se->avg.period_contrib + units, pc = cfs_rq->avg.period_contrib + units;
    // The advance below 2^32 ns and both period positions below 1024, tested at once on their
    // bits.
    if (unlikely(((se_pc | pc) >> 10) | d.hi)) {
        __update_load_avg_se_cfs_rq_apart(now, cfs_rq, se, runnable);
        return;
    }
    const sched_entity *curr = cfs_rq->curr;
    u32 span = d.lo & ~u32(1023);
    u64 updated = last + span;
    se->avg.last_update_time = updated;
    se->avg.period_contrib = se_pc;
    add_pelt_units(&se->avg, units, span, pelt_se_load<known>(se), runnable, pelt_se_running<known>(curr, se));
    cfs_rq->avg.last_update_time = updated;
    WRITE_ONCE(cfs_rq->last_update_time_copy, updated);
    cfs_rq->avg.period_contrib = pc;
    // A queued entity's weight (never 0) is part of its queue's load.
    add_pelt_units(&cfs_rq->avg, units, span, cfs_rq->load.weight, cfs_rq->h_nr_runnable,
                   pelt_cfs_rq_running<known>(curr), known & PELT_SE_QUEUED);
}

int update_rt_rq_load_avg(u64 now, rq *rq, int running);
int update_dl_rq_load_avg(u64 now, rq *rq, int running);
bool update_other_load_avgs(rq *rq);
// The PELT clock without the update check, for a caller that has just made it.
inline u64 __rq_clock_pelt(const rq *rq)
{
#ifdef __powerpc__
    // The 32-bit lost time taken from the two words of the clock in two steps: the compiler
    // makes three, extending the lost time to 64 bits first.
    u32 lo = u32(rq->clock_pelt), hi = u32(rq->clock_pelt >> 32);
    asm("subfc %0,%2,%0\n\taddme %1,%1" : "+r"(lo), "+r"(hi) : "r"(u32(rq->lost_idle_time)) : "xer");
    return u64(hi) << 32 | lo;
#else
    return rq->clock_pelt - rq->lost_idle_time;
#endif
}
inline u64 rq_clock_pelt(rq *rq)
{
    assert_clock_updated(rq);
    return __rq_clock_pelt(rq);
}
void update_idle_rq_clock_pelt(rq *rq);
inline u32 get_pelt_divider(const sched_avg *avg) { return PELT_MIN_DIVIDER + avg->period_contrib; }
// An update at now changes nothing in sa: less than one 1024 ns unit has passed since its last
// update (a clock behind it is not covered: that update resets the last-update time).
inline bool pelt_unchanged(u64 now, const sched_avg *sa)
{
    u64_halves d = pelt_delta_of(now, sa->last_update_time);
    return !(d.hi | (d.lo >> 10));
}

// Real-time and deadline classes (rt.cpp, deadline.cpp).
extern int sched_rr_timeslice;
extern int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
extern int sysctl_sched_rr_timeslice;
struct ctl_table;
int sched_rr_handler(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
extern const ctl_table sched_rt_sysctls[];
extern const unsigned int sched_rt_sysctls_size;
void init_rt_rq(rt_rq *rt_rq);
void init_dl_rq(dl_rq *dl_rq);
void init_dl_bw(dl_bw *dl_b);
void init_sched_rt_class();
void init_sched_dl_class();
void init_dl_entity(sched_dl_entity *dl_se);
void dl_server_init(sched_dl_entity *dl_se, rq *rq, bool (*has_tasks)(sched_dl_entity *),
                    task_struct *(*pick)(sched_dl_entity *, void *));
void dl_server_start(sched_dl_entity *dl_se);
void dl_server_stop(sched_dl_entity *dl_se);
void __dl_server_attach_root(sched_dl_entity *dl_se, rq *rq);
int dl_server_apply_params(sched_dl_entity *dl_se, u64 runtime, u64 period, bool init);
void sched_init_dl_servers();
task_struct *dl_task_of(sched_dl_entity *dl_se);
// Parameters, admission and the bandwidth of CPU hot-plug and CPU sets (deadline.cpp).
extern unsigned int sysctl_sched_dl_period_max;
extern unsigned int sysctl_sched_dl_period_min;
extern const ctl_table sched_dl_sysctls[];
extern const unsigned int sched_dl_sysctls_size;
bool __checkparam_dl(const sched_attr *attr);
void __setparam_dl(task_struct *p, const sched_attr *attr);
void __getparam_dl(task_struct *p, sched_attr *attr, unsigned int flags);
void get_params(task_struct *p, sched_attr *attr, unsigned int flags);
bool dl_param_changed(task_struct *p, const sched_attr *attr);
int sched_dl_overflow(task_struct *p, int policy, const sched_attr *attr);
void __dl_add(dl_bw *dl_b, u64 tsk_bw, int cpus);
void __dl_sub(dl_bw *dl_b, u64 tsk_bw, int cpus);
int dl_bw_alloc(int cpu, u64 dl_bw);
void dl_bw_free(int cpu, u64 dl_bw);
int dl_bw_deactivate(int cpu);
bool dl_cpuset_cpumask_can_shrink(const cpumask *cur, const cpumask *trial);
void dl_add_task_root_domain(task_struct *p);
void dl_clear_root_domain(root_domain *rd);
void dl_clear_root_domain_cpu(int cpu);
int sched_dl_global_validate();
void sched_dl_do_global();
int sched_rt_handler(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
inline bool dl_server(const sched_dl_entity *dl_se) { return dl_se->dl_state & DL_SERVER; }
inline bool dl_server_active(const sched_dl_entity *dl_se) { return dl_se->dl_state & DL_SERVER_ACTIVE; }
// The served class's run time (and the idle time, in deferred mode), charged to the server
// only while it is active: a stopped server keeps its state until its class has work again.
// The test stays on the switch path, and so does the usual charge of the served class's run
// time: time was used, more runtime is left than that, the server has not yielded and is not
// throttled without deferral, so only the runtime shrinks.  The rest is out of line.
void __dl_server_update(sched_dl_entity *dl_se, s64 delta_exec);
void __dl_server_update_idle(sched_dl_entity *dl_se, s64 delta_exec);
inline void dl_server_update(sched_dl_entity *dl_se, s64 delta_exec)
{
    u16 state = dl_se->dl_state;
    if (!(state & DL_SERVER_ACTIVE))
        return;
    if (likely(dl_se->dl_runtime && delta_exec > 0 && dl_se->runtime > delta_exec && !(state & DL_YIELDED) &&
               (state & (DL_THROTTLED | DL_DEFER)) != DL_THROTTLED)) {
        dl_se->runtime -= delta_exec;
        if (dl_se->rq->curr != dl_se->rq->idle)
            dl_se->dl_state = u16(state & ~DL_SERVER_IDLE);
        return;
    }
    __dl_server_update(dl_se, delta_exec);
}
inline void dl_server_update_idle(sched_dl_entity *dl_se, s64 delta_exec)
{
    if (dl_server_active(dl_se))
        __dl_server_update_idle(dl_se, delta_exec);
}
u64 to_ratio(u64 period, u64 runtime);

// Idle and stop classes (idle.cpp, stop_task.cpp).
extern int cpu_idle_force_poll;

// Root domains, the priority map, the deadline heap and scheduling domains (topology.cpp,
// cpupri.cpp, cpudeadline.cpp).
void init_defrootdomain();
int init_rootdomain(root_domain *rd);
void sched_get_rd(root_domain *rd);
void sched_put_rd(root_domain *rd);
void rq_attach_root(rq *rq, root_domain *rd);
void set_rq_online(rq *rq);
void set_rq_offline(rq *rq);
void set_cpus_allowed_common(task_struct *p, affinity_context *ctx);
int convert_prio(int prio);
int cpupri_init(cpupri *cp);
void cpupri_cleanup(cpupri *cp);
void cpupri_set(cpupri *cp, int cpu, int pri);
int cpupri_find(cpupri *cp, task_struct *p, cpumask *lowest_mask);
int cpupri_find_fitness(cpupri *cp, task_struct *p, cpumask *lowest_mask, bool (*fitness_fn)(task_struct *p, int cpu));
int cpudl_init(cpudl *cp);
void cpudl_cleanup(cpudl *cp);
void cpudl_set(cpudl *cp, int cpu, u64 dl);
void cpudl_clear(cpudl *cp, int cpu, bool online);
int cpudl_find(cpudl *cp, task_struct *p, cpumask *later_mask);
// Heap maintenance at one position (the position's element already holds its new deadline).
void cpudl_heapify(cpudl *cp, int idx);
void cpudl_heapify_up(cpudl *cp, int idx);
void cpudl_heapify_down(cpudl *cp, int idx);
inline bool dl_time_before(u64 a, u64 b) { return s64(a - b) < 0; }
extern bool sched_debug_verbose;
extern int default_relax_domain_level;
extern sched_domain_topology_level *sched_domain_topology;
void set_sched_topology(sched_domain_topology_level *tl);
void sched_domains_mutex_lock();
void sched_domains_mutex_unlock();
bool sd_degenerate(sched_domain *sd);
bool sd_parent_degenerate(sched_domain *sd, sched_domain *parent);
void cpu_attach_domain(sched_domain *sd, root_domain *rd, int cpu);
void destroy_sched_domain(sched_domain *sd);
void destroy_sched_domains(sched_domain *sd);
int build_sched_domains(const cpumask *cpu_map, sched_domain_attr *attr);
cpumask *alloc_sched_domains(unsigned int ndoms);
void free_sched_domains(cpumask *doms, unsigned int ndoms);
bool dattrs_equal(sched_domain_attr *cur, int idx_cur, sched_domain_attr *newa, int idx_new);
void partition_sched_domains_locked(int ndoms_new, cpumask *doms_new, sched_domain_attr *dattr_new);
void partition_sched_domains(int ndoms_new, cpumask *doms_new, sched_domain_attr *dattr_new);
int sched_init_domains(const cpumask *cpu_map);
int asym_cpu_capacity_scan();
int group_balance_cpu(sched_group *sg);
sched_domain *lowest_flag_domain(int flag);
void sched_update_asym_prefer_cpu(int cpu, int old_prio, int new_prio);
// The CPUs whose domains changed since the debug entries were last made.
extern cpumask sd_sysctl_cpus;
void dirty_sched_domain_sysctl(int cpu);
void update_sched_domain_debugfs();
void sched_domains_mark_smp_initialized();
// Whether the boot-time domains exist (hot-plug callbacks rebuild them from then on).
bool sched_domains_smp_initialized();
extern int ndoms_cur;
extern cpumask *doms_cur;
extern sched_domain_attr *dattr_cur;

// Load average (loadavg.cpp).
constexpr unsigned long LOAD_FREQ = 5 * HZ + 1;
extern unsigned long calc_load_update;
extern atomic_long_t calc_load_tasks;
extern unsigned long avenrun[3];
void calc_global_load_tick(rq *rq);
long calc_load_fold_active(rq *rq, long adjust);
void calc_global_load();
void get_avenrun(unsigned long *loads, unsigned long offset, int shift);

// Only idle-policy tasks queued.
inline bool sched_idle_rq(rq *rq) { return rq->nr_running && rq->nr_running == rq->cfs.h_nr_idle; }

// Load balancing and task placement (balance.cpp).  Idle types of a balance pass, what a pass
// moves, how a group of CPUs stands (in increasing need of balancing), and the pass's flags.
enum cpu_idle_type { CPU_NOT_IDLE = 0, CPU_IDLE = 1, CPU_NEWLY_IDLE = 2 };
enum migration_type { migrate_load = 0, migrate_util = 1, migrate_task = 2, migrate_misfit = 3 };
enum group_type {
    group_has_spare = 0,
    group_fully_busy = 1,
    group_misfit_task = 2,
    group_smt_balance = 3,
    group_asym_packing = 4,
    group_imbalanced = 5,
    group_overloaded = 6,
};
constexpr unsigned LBF_ALL_PINNED = 0x01;
constexpr unsigned LBF_NEED_BREAK = 0x02;
constexpr unsigned LBF_DST_PINNED = 0x04;
constexpr unsigned LBF_SOME_PINNED = 0x08;
constexpr unsigned LBF_ACTIVE_LB = 0x10;
constexpr unsigned int sysctl_sched_nr_migrate = 32;

// One balance pass: the domain, the source and destination queues, the CPUs still candidates,
// and what is left to move.
struct lb_env {
    sched_domain *sd;
    rq *src_rq;
    int src_cpu;
    int dst_cpu;
    rq *dst_rq;
    cpumask *dst_grpmask;
    int new_dst_cpu;
    cpu_idle_type idle;
    long imbalance;
    cpumask *cpus;
    unsigned int flags;
    unsigned int loop;
    unsigned int loop_break;
    unsigned int loop_max;
    ::vorel::migration_type migration_type;
    list_head tasks;
};
struct sg_lb_stats {
    unsigned long avg_load;
    unsigned long group_load;
    unsigned long group_capacity;
    unsigned long group_util;
    unsigned long group_runnable;
    unsigned int sum_nr_running;
    unsigned int sum_h_nr_running;
    unsigned int idle_cpus;
    unsigned int group_weight;
    ::vorel::group_type group_type;
    unsigned int group_asym_packing;
    unsigned int group_smt_balance;
    unsigned long group_misfit_task_load;
};
struct sd_lb_stats {
    sched_group *busiest;
    sched_group *local;
    unsigned long total_load;
    unsigned long total_capacity;
    unsigned long avg_load;
    unsigned int prefer_sibling;
    sg_lb_stats busiest_stat;
    sg_lb_stats local_stat;
};

void update_rq_avg_idle(rq *rq);
void update_max_interval();
extern unsigned long max_load_balance_interval;
int sched_balance_newidle(rq *rq, rq_flags *rf);
void sched_balance_softirq();
void sched_balance_domains(rq *rq, cpu_idle_type idle);
int sched_balance_rq(int this_cpu, rq *this_rq, sched_domain *sd, cpu_idle_type idle, int *continue_balancing);
void update_sd_lb_stats(lb_env *env, sd_lb_stats *sds);
sched_group *sched_balance_find_src_group(lb_env *env);
sched_group *sched_balance_find_dst_group(sched_domain *sd, task_struct *p, int this_cpu);
void update_group_capacity(sched_domain *sd, int cpu);
group_type group_classify(unsigned int imbalance_pct, sched_group *group, sg_lb_stats *sgs);
long sibling_imbalance(lb_env *env, sd_lb_stats *sds, sg_lb_stats *busiest, sg_lb_stats *local);
int need_active_balance(lb_env *env);
int can_migrate_task(task_struct *p, lb_env *env);
void detach_task(task_struct *p, lb_env *env);
void attach_task(rq *rq, task_struct *p);
int active_load_balance_cpu_stop(void *data);
void update_newidle_stats(sched_domain *sd, unsigned int success);
// The new-idle sampling decision for a draw: 0 skip, else the weight of a success.
unsigned int newidle_balance_weight(const sched_domain *sd, u32 rnd);
// Raises the domain's new-idle cost, or decays it once a second: true when it decayed.
bool update_newidle_cost(sched_domain *sd, u64 cost);
unsigned long get_sd_balance_interval(sched_domain *sd, int cpu_busy);
int choose_idle_cpu(int cpu, task_struct *p);
int idle_rq(rq *rq);
void update_misfit_status(task_struct *p, rq *rq);
bool sched_asym_prefer(int a, int b);
int arch_asym_cpu_priority(int cpu);
bool asym_fits_cpu(unsigned long util, unsigned long util_min, unsigned long util_max, int cpu);
bool cpus_share_cache(int this_cpu, int that_cpu);
bool cpus_share_resources(int this_cpu, int that_cpu);
bool cpus_equal_capacity(int cpu, int other);
unsigned long cpu_util_cfs(int cpu);
unsigned long cpu_util_cfs_boost(int cpu);
unsigned long sched_cpu_util(int cpu);
unsigned long effective_cpu_util(int cpu, unsigned long util_cfs, unsigned long *min, unsigned long *max);

// Statistics and the debug text (stats.cpp, debug.cpp): split nanoseconds (milliseconds and the
// six digits below; the high part of a negative value is the negated quotient of its
// magnitude), and lines to a sequence file or, with none, to the console as continuations.
long long nsec_high(long long v);
long nsec_low(long long v);
struct seq_file;
__printf(2, 3) void sched_seq_printf(seq_file *m, const char *fmt, ...);
#define SEQ_printf(m, ...) sched_seq_printf(m, __VA_ARGS__)
// The two arguments a "%Ld.%06ld" conversion prints a nanosecond value with.
#define SPLIT_NS(x) nsec_high((long long)(x)), nsec_low((long long)(x))
void print_cfs_rq(seq_file *m, int cpu, cfs_rq *cfs_rq);
void print_cfs_stats(seq_file *m, int cpu);
void print_rt_rq(seq_file *m, int cpu, rt_rq *rt_rq);
void print_rt_stats(seq_file *m, int cpu);
void print_dl_stats(seq_file *m, int cpu);

// Context switches, for tests and statistics.
u64 sched_clock_cpu(int cpu);
extern bool scheduler_running;

} // namespace vorel
