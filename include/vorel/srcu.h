// Sleepable RCU: each user has its own domain (srcu_struct) whose readers may sleep inside
// their sections.  A reader counts itself in a per-CPU lock counter of one of two indexes and,
// on leaving, in the unlock counter of the same index; a grace period waits until the counters
// of the index new readers no longer use balance, flips the index, and waits for the other one.
// Grace periods are driven by a work item on the "rcu_gp" workqueue; callbacks use RCU's
// segmented list.  Domains start in the small mode (one callback list); "srcutree.convert_to_big"
// (or lock contention, when asked) grows a tree of srcu_node records that funnel requests.
#pragma once

#include <vorel/atomic.h>
#include <vorel/completion.h>
#include <vorel/irq_work.h>
#include <vorel/mutex.h>
#include <vorel/rcu_segcblist.h>
#include <vorel/rcupdate.h>
#include <vorel/spinlock.h>
#include <vorel/timer.h>
#include <vorel/types.h>
#include <vorel/workqueue.h>

namespace vorel {

// Reader flavors: what a reader entry point records for its CPU.
constexpr int SRCU_READ_FLAVOR_NORMAL = 0x1;
constexpr int SRCU_READ_FLAVOR_NMI = 0x2;
constexpr int SRCU_READ_FLAVOR_FAST = 0x4;
constexpr int SRCU_READ_FLAVOR_FAST_UPDOWN = 0x8;
// The flavors whose grace periods wait for a full RCU grace period before each check.
constexpr int SRCU_READ_FLAVOR_SLOWGP = SRCU_READ_FLAVOR_FAST | SRCU_READ_FLAVOR_FAST_UPDOWN;

// Grace-period phases in the low bits of srcu_gp_seq.
constexpr int SRCU_STATE_IDLE = 0;
constexpr int SRCU_STATE_SCAN1 = 1;
constexpr int SRCU_STATE_SCAN2 = 2;
// srcu_gp_seq starts 400 grace periods before the counter wraps (-400).
constexpr unsigned long SRCU_GP_SEQ_INITIAL_VAL = 0xfffffe70ul;
// A static domain's srcu_gp_seq_needed before its first use: phase bits set.
constexpr unsigned long SRCU_GP_SEQ_INITIAL_VAL_WITH_STATE = SRCU_GP_SEQ_INITIAL_VAL - 1;

// Domain size states.
enum : int {
    SRCU_SIZE_SMALL = 0,
    SRCU_SIZE_ALLOC = 1,
    SRCU_SIZE_WAIT_BARRIER = 2,
    SRCU_SIZE_WAIT_CALL = 3,
    SRCU_SIZE_WAIT_CBS1 = 4,
    SRCU_SIZE_WAIT_CBS2 = 5,
    SRCU_SIZE_WAIT_CBS3 = 6,
    SRCU_SIZE_WAIT_CBS4 = 7,
    SRCU_SIZE_BIG = 8,
};

struct srcu_struct;

// The node tree: leaves cover SRCU_FANOUT_LEAF CPUs, inner nodes SRCU_FANOUT children.
constexpr int SRCU_FANOUT_LEAF = 16;
constexpr int SRCU_FANOUT = 32;
constexpr int SRCU_MAX_LVLS = 4;
// An srcu_have_cbs slot (or a node's srcu_gp_seq_needed_exp) never set.
constexpr unsigned long SRCU_SNP_INIT_SEQ = 0x2;

struct srcu_node {
    spinlock_t lock; // no storage: interrupts off
    unsigned long srcu_have_cbs[4];      // slot: counter bits of the sequence modulo 4
    unsigned long srcu_data_have_cbs[4]; // CPUs (bit = cpu - grplo) with callbacks for the slot
    unsigned long srcu_gp_seq_needed_exp;
    srcu_node *srcu_parent;
    int grplo;
    int grphi;
};

struct srcu_ctr {
    unsigned long srcu_locks;
    unsigned long srcu_unlocks;
};

// One CPU's part of a domain.
struct srcu_data {
    srcu_ctr srcu_ctrs[2];
    int srcu_reader_flavor;
    spinlock_t lock; // no storage: interrupts off
    rcu_segcblist srcu_cblist;
    unsigned long srcu_gp_seq_needed;
    unsigned long srcu_gp_seq_needed_exp;
    bool srcu_cblist_invoking;
    timer_list delay_work;
    work_item work;
    rcu_head srcu_barrier_head; // next points to itself while not queued
    rcu_head srcu_ec_head;
    int srcu_ec_state;
    struct srcu_node *mynode;
    unsigned long grpmask;
    int cpu;
    srcu_struct *ssp;
};

struct srcu_usage {
    struct srcu_node *node; // NULL in the small mode
    struct srcu_node *level[SRCU_MAX_LVLS]; // first node of each level, root first
    int srcu_num_lvls;
    int srcu_num_nodes;
    int srcu_size_state;
    mutex srcu_cb_mutex;
    spinlock_t lock;
    mutex srcu_gp_mutex;
    unsigned long srcu_gp_seq;
    unsigned long srcu_gp_seq_needed;
    unsigned long srcu_gp_seq_needed_exp;
    unsigned long srcu_gp_start;
    unsigned long srcu_last_gp_end; // monotonic nanoseconds, low bits
    unsigned long srcu_size_jiffies;
    unsigned long srcu_n_lock_retries;
    unsigned long srcu_n_exp_nodelay;
    bool sda_is_static;
    unsigned long srcu_barrier_seq;
    mutex srcu_barrier_mutex;
    completion srcu_barrier_completion;
    atomic_t srcu_barrier_cpu_cnt;
    unsigned long reschedule_jiffies;
    unsigned long reschedule_count;
    delayed_work work;
    ::vorel::irq_work irq_work;
    srcu_struct *srcu_ssp;
};

struct srcu_struct {
    srcu_ctr *srcu_ctrp;
    srcu_data *sda;
    u8 srcu_reader_flavor;
    srcu_usage *srcu_sup;
};

// A domain with static storage, initialised on its first update-side use; its readers may run
// from the start.
#define DEFINE_SRCU_STORAGE(name, scope)                                                            \
    scope ::vorel::srcu_data name##_srcu_data = {};                                               \
    scope ::vorel::srcu_usage name##_srcu_usage = {.srcu_gp_seq_needed =                           \
                                                       ::vorel::SRCU_GP_SEQ_INITIAL_VAL_WITH_STATE, \
                                                   .sda_is_static = true};                         \
    scope ::vorel::srcu_struct name = {&name##_srcu_data.srcu_ctrs[0], &name##_srcu_data, 0, &name##_srcu_usage}
#define DEFINE_STATIC_SRCU(name) DEFINE_SRCU_STORAGE(name, static constinit)
#define DEFINE_SRCU(name) DEFINE_SRCU_STORAGE(name, constinit)

// 0, or -ENOMEM with nothing left allocated.  The fast forms select the reader flavors that
// avoid memory barriers (their grace periods wait for RCU grace periods instead).
int init_srcu_struct(srcu_struct *ssp, const char *name = nullptr, void *key = nullptr);
int init_srcu_struct_fast(srcu_struct *ssp, const char *name = nullptr, void *key = nullptr);
int init_srcu_struct_fast_updown(srcu_struct *ssp, const char *name = nullptr, void *key = nullptr);
void cleanup_srcu_struct(srcu_struct *ssp);

// The read side: the index to pass to the unlock.
int __srcu_read_lock(srcu_struct *ssp);
void __srcu_read_unlock(srcu_struct *ssp, int idx);
void __srcu_check_read_flavor(srcu_struct *ssp, int read_flavor);
inline int srcu_read_lock(srcu_struct *ssp)
{
    __srcu_check_read_flavor(ssp, SRCU_READ_FLAVOR_NORMAL);
    return __srcu_read_lock(ssp);
}
inline void srcu_read_unlock(srcu_struct *ssp, int idx) { __srcu_read_unlock(ssp, idx); }
inline int srcu_read_lock_nmisafe(srcu_struct *ssp)
{
    __srcu_check_read_flavor(ssp, SRCU_READ_FLAVOR_NMI);
    return __srcu_read_lock(ssp);
}
inline void srcu_read_unlock_nmisafe(srcu_struct *ssp, int idx) { __srcu_read_unlock(ssp, idx); }
inline int srcu_read_lock_fast(srcu_struct *ssp)
{
    __srcu_check_read_flavor(ssp, SRCU_READ_FLAVOR_FAST);
    return __srcu_read_lock(ssp);
}
inline void srcu_read_unlock_fast(srcu_struct *ssp, int idx) { __srcu_read_unlock(ssp, idx); }
inline int srcu_down_read_fast(srcu_struct *ssp)
{
    __srcu_check_read_flavor(ssp, SRCU_READ_FLAVOR_FAST_UPDOWN);
    return __srcu_read_lock(ssp);
}
inline void srcu_up_read_fast(srcu_struct *ssp, int idx) { __srcu_read_unlock(ssp, idx); }
bool srcu_readers_active(srcu_struct *ssp);

void call_srcu(srcu_struct *ssp, rcu_head *head, void (*func)(rcu_head *head));
void synchronize_srcu(srcu_struct *ssp);
void synchronize_srcu_expedited(srcu_struct *ssp);
void srcu_barrier(srcu_struct *ssp);
unsigned long get_state_synchronize_srcu(srcu_struct *ssp);
unsigned long start_poll_synchronize_srcu(srcu_struct *ssp);
bool poll_state_synchronize_srcu(srcu_struct *ssp, unsigned long cookie);
unsigned long srcu_batches_completed(srcu_struct *ssp);
void srcu_expedite_current(srcu_struct *ssp);
void srcu_torture_stats_print(srcu_struct *ssp, const char *tt, const char *tf);
void srcutorture_get_gp_data(srcu_struct *ssp, int *flags, unsigned long *gp_seq);

// Start-up (start_kernel): the domains that asked for a grace period before are started.
void srcu_init();
void srcu_bootup_announce();

} // namespace vorel
