// The workqueue records shared by the core (kernel/workqueue.cpp), the unbound attributes and
// their files (kernel/workqueue_attrs.cpp) and the diagnostics (kernel/workqueue_diag.cpp).
#pragma once

#include <vorel/completion.h>
#include <vorel/idr.h>
#include <vorel/irq_work.h>
#include <vorel/kthread.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/spinlock.h>
#include <vorel/timer.h>
#include <vorel/workqueue.h>

namespace vorel {

constexpr unsigned POOL_BH = 0x1;
constexpr unsigned POOL_MANAGER_ACTIVE = 0x2;
constexpr unsigned POOL_CPU_DETACHED = 0x4;
constexpr unsigned POOL_BH_DRAINING = 0x8;

constexpr unsigned WORKER_DIE = 0x2;
constexpr unsigned WORKER_IDLE = 0x4;
constexpr unsigned WORKER_PREPARING = 0x8;
constexpr unsigned WORKER_CPU_INTENSIVE = 0x40;
constexpr unsigned WORKER_UNBOUND = 0x80;
constexpr unsigned WORKER_REBINDING = 0x100;
constexpr unsigned WORKER_NOT_RUNNING = WORKER_PREPARING | WORKER_CPU_INTENSIVE | WORKER_UNBOUND | WORKER_REBINDING;
static_assert(WORKER_NOT_RUNNING == 0x1c8);

constexpr int BUSY_WORKER_HASH_SIZE = 64;
constexpr int WORKER_DESC_LEN = 32;
constexpr int WORKER_ID_LEN = 10 + WQ_NAME_LEN;
constexpr int NR_STD_WORKER_POOLS = 2;
constexpr int HIGHPRI_NICE_LEVEL = -20;

enum pool_workqueue_stats {
    PWQ_STAT_STARTED,
    PWQ_STAT_COMPLETED,
    PWQ_STAT_CPU_TIME,
    PWQ_STAT_CPU_INTENSIVE,
    PWQ_STAT_CM_WAKEUP,
    PWQ_STAT_REPATRIATED,
    PWQ_STAT_MAYDAY,
    PWQ_STAT_RESCUED,
    PWQ_NR_STATS,
};

struct worker_pool {
    raw_spinlock_t lock;
    int cpu;
    int node;
    int id;
    unsigned int flags;
    unsigned long watchdog_ts;
    int nr_running;
    list_head worklist;
    int nr_workers;
    int nr_idle;
    list_head idle_list;
    timer_list idle_timer;
    work_item idle_cull_work;
    timer_list mayday_timer;
    hlist_head busy_hash[BUSY_WORKER_HASH_SIZE];
    struct worker *manager;
    list_head workers;
    ida worker_ida;
    workqueue_attrs *attrs;
    hlist_node hash_node;
    int refcnt;
    irq_work bh_pending_irq_work;
    rcu_head rcu;
};

struct alignas(256) pool_workqueue {
    worker_pool *pool;
    workqueue *wq;
    int work_color;
    int flush_color;
    int refcnt;
    int nr_in_flight[WORK_NR_COLORS];
    bool plugged;
    int nr_active;
    list_head inactive_works;
    list_head pending_node;
    list_head pwqs_node;
    list_head mayday_node;
    work_item mayday_cursor;
    u64 stats[PWQ_NR_STATS];
    kthread_work release_work;
    rcu_head rcu;
};

struct worker {
    list_head entry;    // idle list while idle
    hlist_node hentry;  // busy hash while executing
    work_item *current_work;
    work_func_t current_func;
    pool_workqueue *current_pwq;
    u64 current_at;
    unsigned long current_start;
    int current_color;
    int sleeping;
    work_func_t last_func;
    list_head scheduled;
    task_struct *task;
    worker_pool *pool;
    list_head node;
    unsigned long last_active;
    unsigned int flags;
    int id;
    char desc[WORKER_DESC_LEN];
    workqueue *rescue_wq;
};

struct wq_flusher {
    list_head list;
    int flush_color;
    completion done;
};

// The item a flush_work queues behind its target; it completes done when it runs.
struct wq_barrier {
    work_item work;
    completion done;
    task_struct *task;
};
void wq_barrier_func(work_item *work);

struct wq_node_nr_active {
    int max;
    atomic_t nr;
    raw_spinlock_t lock;
    list_head pending_pwqs;
};

struct workqueue {
    list_head pwqs;
    list_head list;
    ::vorel::mutex mutex;
    int work_color;
    int flush_color;
    atomic_t nr_pwqs_to_flush;
    wq_flusher *first_flusher;
    list_head flusher_queue;
    list_head flusher_overflow;
    list_head maydays;
    worker *rescuer;
    int nr_drainers;
    int max_active;
    int min_active;
    int saved_max_active;
    int saved_min_active;
    workqueue_attrs *unbound_attrs;
    pool_workqueue *dfl_pwq;
    void *wq_dev;
    char name[WQ_NAME_LEN];
    rcu_head rcu;
    unsigned int flags;
    pool_workqueue *cpu_pwq; // one CPU
    wq_node_nr_active *node_nr_active[2]; // node 0 and the "no node" slot (unbound only)
};

// Shared state of the core.
extern mutex wq_pool_mutex;
extern mutex wq_pool_attach_mutex;
extern list_head workqueues;
extern bool wq_topo_initialized;
extern cpumask wq_unbound_cpumask;
extern cpumask wq_requested_unbound_cpumask;
extern cpumask wq_isolated_cpumask;
extern wq_affn_scope wq_affn_dfl;
extern bool wq_power_efficient;
extern bool wq_debug_force_rr_cpu;
extern unsigned long wq_cpu_intensive_thresh_us;
extern worker_pool bh_worker_pools[NR_STD_WORKER_POOLS];
extern worker_pool cpu_worker_pools[NR_STD_WORKER_POOLS];
extern idr worker_pool_idr;
extern workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
extern workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];
extern hlist_head unbound_pool_hash[64];

// Core helpers the other two files call.
worker *current_wq_worker();
void copy_workqueue_attrs(workqueue_attrs *to, const workqueue_attrs *from);
int apply_workqueue_attrs_locked(workqueue *wq, const workqueue_attrs *attrs);
void wq_adjust_max_active(workqueue *wq);
int init_worker_pool(worker_pool *pool);
worker *create_worker(worker_pool *pool);
void put_pwq_unlocked(pool_workqueue *pwq);
pool_workqueue *alloc_unbound_pwq(workqueue *wq, const workqueue_attrs *attrs);
void link_pwq(pool_workqueue *pwq);
void unbound_wq_update_all();
// The pod CPU mask of cpu for attrs (kernel/workqueue_attrs.cpp).
void wq_calc_pod_cpumask(workqueue_attrs *attrs, int cpu);
const char *wq_affn_name(wq_affn_scope scope);
void show_pwq(pool_workqueue *pwq);
void pr_cont_pool_info(worker_pool *pool);

// Bodies of the workqueue files: per workqueue ("per_cpu", "max_active", and for unbound ones
// "nice", "cpumask", "affinity_scope", "affinity_strict") and of the bus ("cpumask",
// "cpumask_requested", "cpumask_isolated").  Stores return the byte count or an error.
ssize_t wq_per_cpu_show(workqueue *wq, char *buf);
ssize_t wq_max_active_show(workqueue *wq, char *buf);
ssize_t wq_max_active_store(workqueue *wq, const char *buf, size_t count);
ssize_t wq_nice_show(workqueue *wq, char *buf);
ssize_t wq_nice_store(workqueue *wq, const char *buf, size_t count);
ssize_t wq_cpumask_show(workqueue *wq, char *buf);
ssize_t wq_cpumask_store(workqueue *wq, const char *buf, size_t count);
ssize_t wq_affn_scope_show(workqueue *wq, char *buf);
ssize_t wq_affn_scope_store(workqueue *wq, const char *buf, size_t count);
ssize_t wq_affinity_strict_show(workqueue *wq, char *buf);
ssize_t wq_affinity_strict_store(workqueue *wq, const char *buf, size_t count);
ssize_t wq_unbound_cpumask_show(char *buf);
ssize_t wq_unbound_cpumask_store(const char *buf, size_t count);
ssize_t wq_requested_cpumask_show(char *buf);
ssize_t wq_isolated_cpumask_show(char *buf);
void workqueue_restrict_unbound_cpumask_boot();
// The device of a WQ_SYSFS workqueue on the "workqueue" bus (kernel/workqueue_sysfs.cpp).
int workqueue_sysfs_register(workqueue *wq);
void workqueue_sysfs_unregister(workqueue *wq);
// Set by the bus's start-up, which brings the driver core in: creation and destruction reach
// the device through them, so that the workqueue core links without the driver core.  Null
// until the bus exists (no workqueue device can be made before it).
struct wq_sysfs_calls {
    int (*register_wq)(workqueue *wq);
    void (*unregister_wq)(workqueue *wq);
};
extern const wq_sysfs_calls *wq_sysfs;
// Registers the "workqueue" bus, a core initcall.
int wq_sysfs_init();

inline u32 work_data_of(const work_item *w) { return u32(atomic_long_read(&w->data)); }

} // namespace vorel
