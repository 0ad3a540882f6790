// Work items and workqueues: a function call deferred to process context (or, for bottom-half
// workqueues, to the tasklet softirqs).  A caller embeds a work_item in its own object and
// queues it on a workqueue; a worker thread of the workqueue's pool later calls the function.
// Queueing is allowed from any context; an item that is already pending is not queued twice,
// and an item never runs twice at once.
#pragma once

#include <stdarg.h>
#include <vorel/atomic.h>
#include <vorel/compiler.h>
#include <vorel/cpumask.h>
#include <vorel/list.h>
#include <vorel/rcupdate.h>
#include <vorel/timer.h>
#include <vorel/types.h>

namespace vorel {

struct work_item;
struct task_struct;
using work_func_t = void (*)(work_item *work);

// The data word.  Bits common to both layouts:
constexpr u32 WORK_PENDING = 1u << 0;  // queued and not yet started, or claimed by a canceller
constexpr u32 WORK_INACTIVE = 1u << 1; // waiting for an active slot
constexpr u32 WORK_PWQ = 1u << 2;      // set: queued layout (pointer | colour << 4); clear: off queue
constexpr u32 WORK_LINKED = 1u << 3;   // a barrier follows on the same list
constexpr unsigned WORK_COLOR_SHIFT = 4;
constexpr int WORK_NR_COLORS = 16;
constexpr int WORK_NO_COLOR = WORK_NR_COLORS;
// Off-queue layout: bit 4 the last pool ran in softirq context, bits 5-20 the disable depth,
// bits 21-31 the id of the last pool (2047: none).
constexpr u32 WORK_OFFQ_BH = 1u << 4;
constexpr unsigned WORK_OFFQ_DISABLE_SHIFT = 5;
constexpr u32 WORK_OFFQ_DISABLE_MAX = 0xffff;
constexpr unsigned WORK_OFFQ_POOL_SHIFT = 21;
constexpr u32 WORK_OFFQ_POOL_NONE = 2047;
constexpr u32 WORK_DATA_INIT = WORK_OFFQ_POOL_NONE << WORK_OFFQ_POOL_SHIFT; // 0xffe00000
constexpr u32 WORK_PWQ_MASK = ~0xffu; // the pointer of the queued layout

// Any processor (one past the last CPU).
constexpr int WORK_CPU_ANY = 1;

struct work_item {
    atomic_long_t data;
    list_head entry; // self-linked when not queued
    work_func_t func;
};
static_assert(sizeof(work_item) == 16);

#define WORK_INITIALIZER(n, f)                                                                     \
    {.data = ATOMIC_LONG_INIT(long(::vorel::WORK_DATA_INIT)), .entry = LIST_HEAD_INIT((n).entry), .func = (f)}
#define DECLARE_WORK(n, f) ::vorel::work_item n = WORK_INITIALIZER(n, f)

inline void INIT_WORK(work_item *work, work_func_t func)
{
    atomic_long_set(&work->data, long(WORK_DATA_INIT));
    INIT_LIST_HEAD(&work->entry);
    work->func = func;
}
#define INIT_WORK_ONSTACK(w, f) ::vorel::INIT_WORK(w, f)

inline bool work_pending(const work_item *work) { return u32(atomic_long_read(&work->data)) & WORK_PENDING; }

struct workqueue;

// A work item queued when its timer expires (the timer is interrupt-safe).
struct delayed_work {
    work_item work;
    timer_list timer;
    workqueue *wq;
    int cpu;
};
void delayed_work_timer_fn(timer_list *t);
inline void INIT_DELAYED_WORK(delayed_work *dw, work_func_t func)
{
    INIT_WORK(&dw->work, func);
    timer_setup(&dw->timer, delayed_work_timer_fn, TIMER_IRQSAFE);
    dw->wq = nullptr;
    dw->cpu = 0;
}
inline void INIT_DEFERRABLE_WORK(delayed_work *dw, work_func_t func)
{
    INIT_WORK(&dw->work, func);
    timer_setup(&dw->timer, delayed_work_timer_fn, TIMER_IRQSAFE | TIMER_DEFERRABLE);
    dw->wq = nullptr;
    dw->cpu = 0;
}
inline delayed_work *to_delayed_work(work_item *w) { return container_of(w, delayed_work, work); }
inline bool delayed_work_pending(const delayed_work *dw) { return work_pending(&dw->work); }

// A work item queued after an RCU grace period.
struct rcu_work {
    work_item work;
    rcu_head rcu;
    workqueue *wq;
};
inline void INIT_RCU_WORK(rcu_work *rw, work_func_t func) { INIT_WORK(&rw->work, func); }
inline rcu_work *to_rcu_work(work_item *w) { return container_of(w, rcu_work, work); }

// For execute_in_process_context.
struct execute_work {
    work_item work;
};

// Workqueue flags given by creators.
constexpr unsigned WQ_BH = 0x1;
constexpr unsigned WQ_UNBOUND = 0x2;
constexpr unsigned WQ_FREEZABLE = 0x4;
constexpr unsigned WQ_MEM_RECLAIM = 0x8;
constexpr unsigned WQ_HIGHPRI = 0x10;
constexpr unsigned WQ_CPU_INTENSIVE = 0x20;
constexpr unsigned WQ_SYSFS = 0x40;
constexpr unsigned WQ_POWER_EFFICIENT = 0x80;
constexpr unsigned WQ_PERCPU = 0x100;
constexpr unsigned WQ_DESTROYING = 0x8000;
constexpr unsigned WQ_DRAINING = 0x10000;
constexpr unsigned WQ_ORDERED = 0x20000;
constexpr unsigned WQ_LEGACY = 0x40000;

constexpr int WQ_MAX_ACTIVE = 2048;
constexpr int WQ_UNBOUND_MAX_ACTIVE = WQ_MAX_ACTIVE;
constexpr int WQ_DFL_ACTIVE = WQ_MAX_ACTIVE / 2;
constexpr int WQ_DFL_MIN_ACTIVE = 8;
constexpr int WQ_NAME_LEN = 32;

// Affinity scopes of unbound workqueues.
enum wq_affn_scope : int {
    WQ_AFFN_DFL,
    WQ_AFFN_CPU,
    WQ_AFFN_SMT,
    WQ_AFFN_CACHE,
    WQ_AFFN_CACHE_SHARD,
    WQ_AFFN_NUMA,
    WQ_AFFN_SYSTEM,
    WQ_AFFN_NR_TYPES,
};

// The attributes of an unbound workqueue and of a worker pool.
struct workqueue_attrs {
    int nice;
    ::vorel::cpumask cpumask;
    ::vorel::cpumask __pod_cpumask;
    bool affn_strict;
    wq_affn_scope affn_scope;
    bool ordered;
};

// The system workqueues.
extern workqueue *system_wq;
extern workqueue *system_percpu_wq;
extern workqueue *system_highpri_wq;
extern workqueue *system_long_wq;
extern workqueue *system_unbound_wq;
extern workqueue *system_dfl_wq;
extern workqueue *system_freezable_wq;
extern workqueue *system_power_efficient_wq;
extern workqueue *system_freezable_power_efficient_wq;
extern workqueue *system_bh_wq;
extern workqueue *system_bh_highpri_wq;
extern workqueue *system_dfl_long_wq;
// Set once workqueue_init has made the pools' workers: from then on flushes can wait for them.
extern bool wq_online;

// Creation and destruction.
__printf(1, 4) workqueue *alloc_workqueue_noprof(const char *fmt, unsigned flags, int max_active, ...);
#define alloc_workqueue(fmt, flags, max_active, ...)                                               \
    ::vorel::alloc_workqueue_noprof(fmt, flags, max_active, ##__VA_ARGS__)
#define alloc_ordered_workqueue(fmt, flags, ...)                                                   \
    ::vorel::alloc_workqueue_noprof(fmt, ::vorel::WQ_UNBOUND | ::vorel::WQ_ORDERED | (flags), 1, ##__VA_ARGS__)
#define create_workqueue(name)                                                                     \
    ::vorel::alloc_workqueue_noprof("%s", ::vorel::WQ_PERCPU | ::vorel::WQ_MEM_RECLAIM | ::vorel::WQ_LEGACY, 1, (name))
void destroy_workqueue(workqueue *wq);
// The managed form (kernel/workqueue_devres.cpp): destroyed when the device's driver unbinds.
__printf(2, 5) workqueue *devm_alloc_workqueue_noprof(struct device *dev, const char *fmt, unsigned flags,
                                                     int max_active, ...);
#define devm_alloc_workqueue(dev, fmt, flags, max_active, ...)                                     \
    ::vorel::devm_alloc_workqueue_noprof(dev, fmt, flags, max_active, ##__VA_ARGS__)
void workqueue_set_max_active(workqueue *wq, int max_active);
void workqueue_set_min_active(workqueue *wq, int min_active);
workqueue_attrs *alloc_workqueue_attrs();
void free_workqueue_attrs(workqueue_attrs *attrs);
int apply_workqueue_attrs(workqueue *wq, const workqueue_attrs *attrs);
// The unbound workers' CPUs become mask, for every unbound workqueue or (on an error) for none;
// the caller holds the pool mutex.  0 or a negative error.
int workqueue_apply_unbound_cpumask(const cpumask *mask);
// The unbound CPUs become the requested ones within the housekeeping mask hk (all requested
// ones when none is left); the CPUs outside hk are isolated.  0 or a negative error.
int workqueue_unbound_housekeeping_update(const cpumask *hk);

// Queueing.  A null wq is never valid; cpu is a CPU number or WORK_CPU_ANY.
bool queue_work_on(int cpu, workqueue *wq, work_item *work);
bool queue_work_node(int node, workqueue *wq, work_item *work);
inline bool queue_work(workqueue *wq, work_item *work) { return queue_work_on(WORK_CPU_ANY, wq, work); }
inline bool schedule_work(work_item *work) { return queue_work(system_wq, work); }
inline bool schedule_work_on(int cpu, work_item *work) { return queue_work_on(cpu, system_wq, work); }
bool queue_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay);
inline bool queue_delayed_work(workqueue *wq, delayed_work *dwork, unsigned long delay)
{
    return queue_delayed_work_on(WORK_CPU_ANY, wq, dwork, delay);
}
inline bool schedule_delayed_work(delayed_work *dwork, unsigned long delay)
{
    return queue_delayed_work(system_wq, dwork, delay);
}
bool mod_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay);
inline bool mod_delayed_work(workqueue *wq, delayed_work *dwork, unsigned long delay)
{
    return mod_delayed_work_on(WORK_CPU_ANY, wq, dwork, delay);
}
bool queue_rcu_work(workqueue *wq, rcu_work *rwork);
int execute_in_process_context(work_func_t fn, execute_work *ew);
int schedule_on_each_cpu(work_func_t func);

// Waiting and taking back.
void __flush_workqueue(workqueue *wq);
inline void flush_workqueue(workqueue *wq) { __flush_workqueue(wq); }
void drain_workqueue(workqueue *wq);
void __warn_flushing_systemwide_wq();
bool flush_work(work_item *work);
bool flush_delayed_work(delayed_work *dwork);
bool flush_rcu_work(rcu_work *rwork);
bool cancel_work(work_item *work);
bool cancel_work_sync(work_item *work);
bool cancel_delayed_work(delayed_work *dwork);
bool cancel_delayed_work_sync(delayed_work *dwork);
bool disable_work(work_item *work);
bool disable_work_sync(work_item *work);
bool enable_work(work_item *work);
bool disable_delayed_work(delayed_work *dwork);
bool disable_delayed_work_sync(delayed_work *dwork);
bool enable_delayed_work(delayed_work *dwork);

// Queries.
constexpr unsigned WORK_BUSY_PENDING = 1;
constexpr unsigned WORK_BUSY_RUNNING = 2;
unsigned work_busy(work_item *work);
bool workqueue_congested(int cpu, workqueue *wq);
work_item *current_work();
bool current_is_workqueue_worker();
bool current_is_workqueue_rescuer();

// Scheduler hooks (tasks with PF_WQ_WORKER).
void wq_worker_running(task_struct *task);
void wq_worker_sleeping(task_struct *task);
void wq_worker_tick(task_struct *task);
work_func_t wq_worker_last_func(task_struct *task);

// The tasklet softirqs' part: runs this CPU's bottom-half pool of that priority.
void workqueue_softirq_action(bool highpri);
void workqueue_softirq_dead(unsigned int cpu);

// Start-up.
void workqueue_init_early();
void workqueue_init();
void workqueue_init_topology();

// Diagnostics.
__printf(1, 2) void set_worker_desc(const char *fmt, ...);
void wq_worker_comm(char *buf, size_t size, task_struct *task);
void show_all_workqueues();
void show_freezable_workqueues();
void show_one_workqueue(workqueue *wq);

} // namespace vorel
