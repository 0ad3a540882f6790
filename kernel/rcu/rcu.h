// RCU's private view: the grace-period sequence numbers, the callback lists, and the state
// records of the tree (one node here, both root and leaf, for the one CPU).
#pragma once

#include <vorel/atomic.h>
#include <vorel/completion.h>
#include <vorel/irq_work.h>
#include <vorel/kthread.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/rcu_segcblist.h>
#include <vorel/rcupdate.h>
#include <vorel/rcupdate_inline.h>
#include <vorel/sched.h>
#include <vorel/spinlock.h>
#include <vorel/swait.h>
#include <vorel/types.h>
#include <vorel/workqueue.h>

namespace vorel {

// ---- sequence numbers: bits 0-1 the phase (0 idle), bits 2-31 the count --------------------

constexpr unsigned RCU_SEQ_CTR_SHIFT = 2;
constexpr unsigned long RCU_SEQ_STATE_MASK = (1ul << RCU_SEQ_CTR_SHIFT) - 1;
// The cookie of a grace period that has already ended.
constexpr unsigned long RCU_GET_STATE_COMPLETED = 0x1;

constexpr bool ULONG_CMP_GE(unsigned long a, unsigned long b) { return long(a - b) >= 0; }
constexpr bool ULONG_CMP_LT(unsigned long a, unsigned long b) { return long(a - b) < 0; }

constexpr unsigned long rcu_seq_ctr(unsigned long s) { return s >> RCU_SEQ_CTR_SHIFT; }
constexpr int rcu_seq_state(unsigned long s) { return int(s & RCU_SEQ_STATE_MASK); }
// Start and end of a period; each warns when the phase is not what it must be.
void rcu_seq_start(unsigned long *sp);
void rcu_seq_end(unsigned long *sp);
constexpr unsigned long rcu_seq_endval(unsigned long s) { return (s | RCU_SEQ_STATE_MASK) + 1; }
// The smallest value whose completion proves a whole period began after the snapshot.
constexpr unsigned long rcu_seq_snap_val(unsigned long s) { return (s + 2 * RCU_SEQ_STATE_MASK + 1) & ~RCU_SEQ_STATE_MASK; }
inline unsigned long rcu_seq_snap(const unsigned long *sp) { return rcu_seq_snap_val(READ_ONCE(*sp)); }
constexpr unsigned long rcu_seq_current_val(unsigned long s) { return s; }
constexpr bool rcu_seq_done_val(unsigned long cur, unsigned long s) { return ULONG_CMP_GE(cur, s); }
inline bool rcu_seq_done(const unsigned long *sp, unsigned long s) { return rcu_seq_done_val(READ_ONCE(*sp), s); }
// The polling form: not done while the current value is 1 to 8 below the snapshot (so a cookie
// that waited through a wrap of the counter is not taken as done).
constexpr bool rcu_seq_done_exact_val(unsigned long cur, unsigned long s) { return u32(cur - s) <= 0xfffffff7u; }
inline bool rcu_seq_done_exact(const unsigned long *sp, unsigned long s) { return rcu_seq_done_exact_val(READ_ONCE(*sp), s); }
// Whether a new period started since the snapshot s of the sequence (used by grace-period
// change noting): the next idle value after s is before the current one.
constexpr bool rcu_seq_new_gp(unsigned long old, unsigned long cur) { return ULONG_CMP_LT((old + RCU_SEQ_STATE_MASK) & ~RCU_SEQ_STATE_MASK, cur); }
// Whether a period ended since old (the phase bits masked).
constexpr bool rcu_seq_completed_gp(unsigned long old, unsigned long cur) { return ULONG_CMP_LT(old, cur & ~RCU_SEQ_STATE_MASK); }

// ---- callback lists -------------------------------------------------------------------------

void rcu_cblist_init(rcu_cblist *rclp);
void rcu_cblist_enqueue(rcu_cblist *rclp, rcu_head *rhp);
void rcu_cblist_flush_enqueue(rcu_cblist *drclp, rcu_cblist *srclp, rcu_head *rhp);
rcu_head *rcu_cblist_dequeue(rcu_cblist *rclp);

void rcu_segcblist_init(rcu_segcblist *rsclp);
void rcu_segcblist_disable(rcu_segcblist *rsclp);
inline bool rcu_segcblist_is_enabled(const rcu_segcblist *rsclp) { return rsclp->flags & SEGCBLIST_ENABLED; }
inline long rcu_segcblist_n_cbs(const rcu_segcblist *rsclp) { return READ_ONCE(rsclp->len); }
inline bool rcu_segcblist_empty(const rcu_segcblist *rsclp) { return !READ_ONCE(rsclp->head); }
// Whether segment seg and all before it are empty.
inline bool rcu_segcblist_restempty(const rcu_segcblist *rsclp, int seg) { return !READ_ONCE(*READ_ONCE(rsclp->tails[seg])); }
bool rcu_segcblist_segempty(const rcu_segcblist *rsclp, int seg);
long rcu_segcblist_get_seglen(const rcu_segcblist *rsclp, int seg);
long rcu_segcblist_n_segment_cbs(const rcu_segcblist *rsclp);
void rcu_segcblist_add_len(rcu_segcblist *rsclp, long v);
void rcu_segcblist_inc_len(rcu_segcblist *rsclp);
// Whether callbacks are ready to invoke (the tick asks in line).
inline bool rcu_segcblist_ready_cbs(const rcu_segcblist *rsclp)
{
    return rcu_segcblist_is_enabled(rsclp) && &rsclp->head != READ_ONCE(rsclp->tails[RCU_DONE_TAIL]);
}
bool rcu_segcblist_pend_cbs(const rcu_segcblist *rsclp);
rcu_head *rcu_segcblist_first_cb(const rcu_segcblist *rsclp);
rcu_head *rcu_segcblist_first_pend_cb(const rcu_segcblist *rsclp);
bool rcu_segcblist_nextgp(const rcu_segcblist *rsclp, unsigned long *lp);
void rcu_segcblist_enqueue(rcu_segcblist *rsclp, rcu_head *rhp);
bool rcu_segcblist_entrain(rcu_segcblist *rsclp, rcu_head *rhp);
void rcu_segcblist_extract_done_cbs(rcu_segcblist *rsclp, rcu_cblist *rclp);
void rcu_segcblist_extract_pend_cbs(rcu_segcblist *rsclp, rcu_cblist *rclp);
void rcu_segcblist_insert_count(rcu_segcblist *rsclp, rcu_cblist *rclp);
void rcu_segcblist_insert_done_cbs(rcu_segcblist *rsclp, rcu_cblist *rclp);
void rcu_segcblist_insert_pend_cbs(rcu_segcblist *rsclp, rcu_cblist *rclp);
void rcu_segcblist_advance(rcu_segcblist *rsclp, unsigned long seq);
bool rcu_segcblist_accelerate(rcu_segcblist *rsclp, unsigned long seq);
void rcu_segcblist_merge(rcu_segcblist *dst_rsclp, rcu_segcblist *src_rsclp);

// ---- the tree -------------------------------------------------------------------------------

constexpr u16 RCU_GP_FLAG_INIT = 0x1;
constexpr u16 RCU_GP_FLAG_FQS = 0x2;
constexpr u16 RCU_GP_FLAG_OVLD = 0x4;

enum : u16 {
    RCU_GP_IDLE = 0,
    RCU_GP_WAIT_GPS = 1,
    RCU_GP_DONE_GPS = 2,
    RCU_GP_ONOFF = 3,
    RCU_GP_INIT = 4,
    RCU_GP_WAIT_FQS = 5,
    RCU_GP_DOING_FQS = 6,
    RCU_GP_CLEANUP = 7,
    RCU_GP_CLEANED = 8,
};

// The "rcuc/%u" thread's status.
enum : unsigned {
    RCU_KTHREAD_STOPPED = 0,
    RCU_KTHREAD_RUNNING = 1,
    RCU_KTHREAD_WAITING = 2,
    RCU_KTHREAD_OFFCPU = 3,
    RCU_KTHREAD_YIELDING = 4,
};

struct rcu_node {
    raw_spinlock_t lock; // no storage: interrupts and preemption off
    unsigned long gp_seq;
    unsigned long gp_seq_needed;
    unsigned long completedqs;
    unsigned long qsmask;
    unsigned long rcu_gp_init_mask;
    unsigned long qsmaskinit;
    unsigned long qsmaskinitnext;
    unsigned long expmask;
    unsigned long expmaskinit;
    unsigned long expmaskinitnext;
    unsigned long cbovldmask;
    unsigned long ffmask;
    unsigned long grpmask;
    int grplo;
    int grphi;
    u8 grpnum;
    u8 level;
    bool wait_blkd_tasks;
    rcu_node *parent;
    list_head blkd_tasks;
    list_head *gp_tasks;
    list_head *exp_tasks;
    list_head *boost_tasks;
    mutex kthread_mutex;
    unsigned long exp_seq_rq;
    swait_queue_head exp_wq[4];
    unsigned long exp_seq_poll_rq;
    work_item exp_poll_wq;
};

// The CPU-time snapshot a stall report's CPU-time lines count from.
struct rcu_snap_record {
    u64 cputime_irq;     // hard-interrupt time (ns)
    u64 cputime_softirq; // soft-interrupt time (ns)
    u64 cputime_system;  // system time (ns)
    u64 nr_hardirqs;
    unsigned int nr_softirqs;
    u64 nr_csw;          // context switches
    unsigned long jiffies;
    unsigned long gp_seq; // the grace period it was taken in
};

struct rcu_data {
    unsigned long gp_seq;
    unsigned long gp_seq_needed;
    struct {
        u8 norm;
        u8 exp;
    } cpu_no_qs;
    bool core_needs_qs;
    bool beenonline;
    bool gpwrap;
    unsigned long gpwrap_count;
    bool cpu_started;
    rcu_node *mynode;
    unsigned long grpmask;
    unsigned long ticks_this_gp;
    irq_work defer_qs_iw;
    int defer_qs_iw_pending;
    work_item strict_work;

    // Callbacks.
    rcu_segcblist cblist;
    long qlen_last_fqs_check;
    unsigned long n_force_qs_snap;
    long blimit;
    unsigned long n_cbs_invoked;
    rcu_head barrier_head;
    unsigned long barrier_seq_snap;
    task_struct *rcu_cpu_kthread_task;
    unsigned int rcu_cpu_kthread_status;
    u8 rcu_cpu_has_work;
    unsigned long rcuc_activity;

    u8 rcu_need_heavy_qs;
    u8 rcu_urgent_qs;
    int watching_snap;
    int exp_watching_snap;
    unsigned int softirq_snap;
    irq_work rcu_iw;
    bool rcu_iw_pending;
    unsigned long rcu_iw_gp_seq;
    unsigned long rcu_ofl_gp_seq;
    u16 rcu_ofl_gp_state;
    unsigned long rcu_onl_gp_seq;
    u16 rcu_onl_gp_state;
    unsigned long last_fqs_resched;
    rcu_snap_record snap_record;
    int cpu;
};

// A waiter of the synchronous list: a list node and its completion (on the waiter's stack),
// or one of the wait heads that mark the end of a grace period's batch.
struct rcu_synchronize {
    rcu_head head; // head.next links the lock-free list
    ::vorel::completion completion;
};
struct sr_wait_node {
    atomic_t inuse;
    rcu_head node;
};
constexpr int SR_NORMAL_GP_WAIT_HEAD_MAX = 5;
// Waiters the thread itself wakes per grace period; the rest go to the clean-up work.
constexpr int SR_MAX_USERS_WAKE_FROM_GP = 5;

struct rcu_state {
    rcu_node node[1];
    rcu_node *level[1];
    int ncpus;
    int n_online_cpus;
    unsigned long gp_seq;
    unsigned long gp_max;
    task_struct *gp_kthread;
    swait_queue_head gp_wq;
    u16 gp_flags;
    u16 gp_state;
    unsigned long gp_wake_time;
    unsigned long gp_wake_seq;
    unsigned long gp_seq_polled;
    unsigned long gp_seq_polled_snap;
    unsigned long gp_seq_polled_exp_snap;

    mutex barrier_mutex;
    atomic_t barrier_cpu_count;
    completion barrier_completion;
    unsigned long barrier_sequence;

    mutex exp_mutex;
    mutex exp_wake_mutex;
    unsigned long expedited_sequence;
    int ncpus_snap;
    swait_queue_head expedited_wq;

    u8 cbovld;
    u8 cbovldnext;
    unsigned long jiffies_force_qs;
    unsigned long jiffies_kick_kthreads;
    unsigned long n_force_qs;
    unsigned long gp_start;
    unsigned long gp_end;
    unsigned long gp_activity;
    unsigned long gp_req_activity;
    unsigned long jiffies_stall;
    int nr_fqs_jiffies_stall;
    unsigned long jiffies_resched;
    unsigned long n_force_qs_gpstart;
    const char *name;

    rcu_head *srs_next; // lock-free list of waiters, newest first
    rcu_head *srs_wait_tail;
    rcu_head *srs_done_tail;
    sr_wait_node srs_wait_nodes[SR_NORMAL_GP_WAIT_HEAD_MAX];
    work_item srs_cleanup_work;
    atomic_t srs_cleanups_pending;
};

extern rcu_state rcu_state;
// The "rcu_gp" workqueue that rcu_init creates.
extern workqueue *rcu_gp_wq;
extern rcu_data rcu_data_cpu;
inline rcu_data *this_rdp() { return &rcu_data_cpu; }

// Whether rcu_note_context_switch has anything to do for t, interrupts being off (nonzero: a
// read-side section open, a deferred or owed quiescent state), in the caller's frame: the
// reasons joined by bitwise ors, the two owed-state bytes read as one halfword.
__always_inline unsigned long __rcu_note_context_switch_due_irqs_off(task_struct *t)
{
    u16 no_qs;
    static_assert(sizeof(rcu_data_cpu.cpu_no_qs) == sizeof(no_qs));
    __builtin_memcpy(&no_qs, &rcu_data_cpu.cpu_no_qs, sizeof(no_qs));
    return u32(READ_ONCE(t->rcu_read_lock_nesting)) | READ_ONCE(t->rcu_read_unlock_special.s) | no_qs;
}
inline rcu_node *rcu_get_root() { return &rcu_state.node[0]; }
inline bool rcu_gp_in_progress() { return rcu_seq_state(rcu_seq_current_val(READ_ONCE(rcu_state.gp_seq))) != 0; }

// Tunables shared between the files of RCU.
extern bool use_softirq;
extern long blimit;
extern long qhimark;
extern long qlowmark;
extern long qovld;
extern long qovld_calc;
extern int rcu_divisor;
extern long rcu_resched_ns;
extern unsigned long jiffies_till_first_fqs;
extern unsigned long jiffies_till_next_fqs;
extern unsigned long jiffies_till_sched_qs;
extern unsigned long jiffies_to_sched_qs;
extern int rcu_fanout_leaf;
extern bool rcu_fanout_exact;
extern int kthread_prio;
extern int gp_preinit_delay;
extern int gp_init_delay;
extern int gp_cleanup_delay;
extern int rcu_normal_wake_from_gp;
extern atomic_t do_rcu_barrier_count;

// Expedited grace periods and stall warnings (tree_exp.cpp, tree_stall.cpp).
extern int rcu_normal_after_boot;
extern atomic_t rcu_expedited_nesting;
extern kthread_worker *rcu_exp_gp_kworker;
extern kthread_worker *rcu_exp_par_gp_kworker;
void rcu_report_exp_rnp(rcu_node *rnp, bool wake);
void rcu_spawn_exp_kworkers();
void rcu_exp_init();
void record_gp_stall_check_time();
void __rcu_check_cpu_stall(rcu_data *rdp);
void rcu_stall_init();
bool rcu_stall_is_suppressed();
extern int rcu_cpu_stall_suppress_at_boot;
extern int rcu_cpu_stall_cputime;
extern int srcu_convert_to_big; // "srcutree.convert_to_big"
extern bool rcu_exp_stall_task_details;
extern bool rcu_kick_kthreads;
// The tick's stall check: nothing without a grace period in progress, nor while stall warnings
// are suppressed (unless the kthreads are to be kicked); the check itself is out of line.
inline void rcu_check_cpu_stall(rcu_data *rdp)
{
    if (!rcu_gp_in_progress() || (rcu_stall_is_suppressed() && !READ_ONCE(rcu_kick_kthreads)))
        return;
    __rcu_check_cpu_stall(rdp);
}
extern unsigned long rcu_stall_count_value;
void panic_on_rcu_stall();
void rcupdate_announce_bootup_oddness();
void rcu_let_others_run();
void synchronize_rcu_normal();
extern unsigned int rcu_softirq_runs;
extern unsigned long jiffies_till_next_fqs;
// The stall report's line for one CPU.
void print_cpu_stall_info(int cpu);
// Records the CPU's interrupt, soft-interrupt and system time and counts for the CPU-time lines.
void rcu_take_cputime_snapshot(rcu_data *rdp);
// The node's state, its ancestors', up to ncheck of its blocked tasks and its CPUs' online
// records (an inconsistency was found; node lock held).
void dump_blkd_tasks(rcu_node *rnp, int ncheck);
// The sysrq 'y' action: the grace-period state; registered as "show-rcu(y)" with "sysrq_rcu".
void sysrq_show_rcu(u8 key);
extern bool sysrq_rcu; // "rcutree.sysrq_rcu"

// Shared among the files of RCU.
void rcu_qs();
void rcu_preempt_deferred_qs(task_struct *t);
// Whether t owes a deferred quiescent state it can report now (outside every read section).
inline bool rcu_preempt_need_deferred_qs(task_struct *t)
{
    return (this_rdp()->cpu_no_qs.exp || READ_ONCE(t->rcu_read_unlock_special.s)) && rcu_preempt_depth() == 0;
}
void rcu_preempt_deferred_qs_irqrestore(task_struct *t, unsigned long flags);
void rcu_preempt_deferred_qs_handler(irq_work *iwp);
bool rcu_preempt_has_tasks(rcu_node *rnp);
bool rcu_preempt_blocked_readers_cgp(rcu_node *rnp);
void rcu_preempt_check_blocked_tasks(rcu_node *rnp);
void rcu_report_qs_rnp(unsigned long mask, rcu_node *rnp, unsigned long gps, unsigned long flags);
void rcu_report_unblock_qs_rnp(rcu_node *rnp, unsigned long flags);
void rcu_report_exp_rdp(rcu_data *rdp);
void invoke_rcu_core();
void rcu_core();
void rcu_force_quiescent_state();
void rcu_do_batch(rcu_data *rdp);
void rcu_poll_gp_seq_start_unlocked(unsigned long *snap);
void rcu_poll_gp_seq_end_unlocked(unsigned long *snap);
void rcu_gp_kthread_wake();
bool rcu_accelerate_cbs(rcu_node *rnp, rcu_data *rdp);
void note_gp_changes(rcu_data *rdp);
void rcu_early_grace_period();
bool rcu_gp_by_caller_phase();
void rcu_wait_for_completion(completion *c);
void rcu_preempt_ctxt_queue(rcu_node *rnp, rcu_data *rdp);
extern unsigned long rcu_barrier_last_throttle;
int rcu_spawn_core_kthreads();

} // namespace vorel
