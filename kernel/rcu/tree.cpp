// Preemptible tree RCU: the state of the tree (one node, root and leaf, for the one CPU), the
// grace-period thread "rcu_preempt" that drives each grace period through initialisation,
// quiescent-state forcing and clean-up, the reports of quiescent states from context switches,
// the tick and the softirq, grace-period requests, the synchronous waiters and the polling
// interface, CPU bring-up and the start-up steps.
//
// Sequence numbers (rcu_state.gp_seq, each node's gp_seq) count grace periods in bits 2-31 with
// the phase in bits 0-1; a CPU owes a quiescent state from the moment it notices a new grace
// period until rcu_qs and rcu_report_qs_rdp clear its bit in the node's qsmask.  A reader
// preempted inside its section sits on the node's blkd_tasks list; gp_tasks marks the first
// one the current grace period waits for.  The thread sleeps only on gp_wq, and every waker
// first records its reason in gp_flags.
#define pr_fmt(fmt) "rcu: " fmt

#include "rcu.h"

#include <vorel/bug.h>
#include <asm/delay.h>
#include <vorel/context_tracking.h>
#include <vorel/cpumask.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/interrupt.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/slab.h>
#include <vorel/kthread.h>
#include <vorel/moduleparam.h>
#include <vorel/panic.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/rcutree.h>
#include <vorel/sched.h>
#include <vorel/kstrtox.h>
#include <vorel/signal.h>
#include <vorel/sprintf.h>
#include <vorel/workqueue.h>

namespace vorel {

// Grace-period work (polled expedited requests, sleepable RCU) and the synchronous waiters'
// clean-up, each on a workqueue able to make progress under memory pressure.
constinit workqueue *rcu_gp_wq = nullptr;
static constinit workqueue *sync_wq = nullptr;

constinit struct rcu_state rcu_state = {};
constinit rcu_data rcu_data_cpu = {};

// Moves one way: INACTIVE until rcu_scheduler_starting sets INIT, then RUNNING from
// rcu_set_runtime_mode. While it is INACTIVE and no grace-period thread exists, synchronize_rcu
// ends a grace period in the caller itself.
constinit int rcu_scheduler_active = RCU_SCHEDULER_INACTIVE;
// Set by rcu_spawn_gp_kthread. Until then rcu_core leaves ready callbacks on the list instead of
// invoking them.
constinit int rcu_scheduler_fully_active = 0;

// ---- tunables -------------------------------------------------------------------------------

constexpr int RCU_FANOUT_LEAF = 16;
constexpr unsigned long RCU_JIFFIES_TILL_FORCE_QS = 3;
constexpr unsigned long RCU_JIFFIES_FQS_DIV = 256;

constinit bool use_softirq = true;
constinit bool rcu_fanout_exact = false;
constinit int rcu_fanout_leaf = RCU_FANOUT_LEAF;
constinit int kthread_prio = 0;
constinit int gp_preinit_delay = 0;
constinit int gp_init_delay = 0;
constinit int gp_cleanup_delay = 0;
constinit bool rcu_kick_kthreads = false;
constinit bool dump_tree = false;
constinit bool sysrq_rcu = false;
constinit int nohz_full_patience_delay = 0;
// A negative value means not given, and rcu_init turns it into 1. Below 1, synchronize_rcu_normal
// waits through an ordinary callback; from 1 up it queues itself on srs_next and is completed from
// the grace-period clean-up. The parameter is writable at run time, so each call reads it afresh.
constinit int rcu_normal_wake_from_gp = -1;
constinit int rcu_normal = 0;
constinit int rcu_expedited = 0;
// The value ~0ul marks this delay and the two after it as not given. rcu_init_geometry replaces it
// in the first two; in jiffies_till_sched_qs it stays, and makes adjust_jiffies_till_sched_qs
// derive the delay.
constinit unsigned long jiffies_till_first_fqs = ~0ul;
constinit unsigned long jiffies_till_next_fqs = ~0ul;
constinit unsigned long jiffies_till_sched_qs = ~0ul;
// The delay that rcu_watching_snap_recheck works with. The 100 lasts until
// adjust_jiffies_till_sched_qs first runs, at the latest from rcu_init_geometry.
constinit unsigned long jiffies_to_sched_qs = 100;

// Parses a tick count and pulls it into lo..hi instead of rejecting it, so with hi = HZ a larger
// request becomes HZ. On a parse error *ret is non-zero and the returned 0 has no meaning: callers
// must test *ret before storing anything.
static unsigned long rcu_jiffies_param(const char *val, unsigned long lo, unsigned long hi, int *ret)
{
    unsigned long j;
    *ret = kstrtoul(val, 0, &j);
    return *ret ? 0 : clamp(j, lo, hi);
}

// The scheduler-enlistment delay: first + 2 x next forcing delay, at least 100 ticks, unless
// given outright.
static void adjust_jiffies_till_sched_qs()
{
    if (jiffies_till_sched_qs != ~0ul) {
        WRITE_ONCE(jiffies_to_sched_qs, jiffies_till_sched_qs);
        return;
    }
    // With both delays at their default of 3 the sum is 3 + 2 x 3 = 9 ticks, and the floor below
    // replaces it if HZ / 10 is larger. Both parameter setters and rcu_init_geometry call this, so
    // the result follows a change of either delay.
    unsigned long j = READ_ONCE(jiffies_till_first_fqs) + 2 * READ_ONCE(jiffies_till_next_fqs);
    if (j < HZ / 10 + 0ul)
        j = HZ / 10;
    pr_info("RCU calculated value of scheduler-enlistment delay is %ld jiffies.\n", long(j));
    WRITE_ONCE(jiffies_to_sched_qs, j);
}

// The first delay may be 0: rcu_gp_wait then does not sleep, and the first scan follows the start
// of the grace period at once.
static int param_set_first_fqs_jiffies(const char *val, const kernel_param *kp)
{
    int ret;
    unsigned long j = rcu_jiffies_param(val, 0, HZ, &ret);
    if (!ret) {
        WRITE_ONCE(*static_cast<unsigned long *>(kp->target), j);
        adjust_jiffies_till_sched_qs();
    }
    return ret;
}

// The lower bound is 1, not 0 as for the first delay. This value is used again on each later round
// of rcu_gp_fqs_loop, and with 0 the thread would scan over and over without sleeping while a
// reader holds the grace period.
static int param_set_next_fqs_jiffies(const char *val, const kernel_param *kp)
{
    int ret;
    unsigned long j = rcu_jiffies_param(val, 1, HZ, &ret);
    if (!ret) {
        WRITE_ONCE(*static_cast<unsigned long *>(kp->target), j);
        adjust_jiffies_till_sched_qs();
    }
    return ret;
}

static constexpr kernel_param_ops first_fqs_jiffies_ops = {0, param_set_first_fqs_jiffies, param_get_ulong, nullptr};
static constexpr kernel_param_ops next_fqs_jiffies_ops = {0, param_set_next_fqs_jiffies, param_get_ulong, nullptr};

module_param_named("rcutree.", use_softirq, use_softirq, bool, 0444);
module_param_named("rcutree.", dump_tree, dump_tree, bool, 0444);
module_param_named("rcutree.", rcu_fanout_exact, rcu_fanout_exact, bool, 0444);
module_param_named("rcutree.", rcu_fanout_leaf, rcu_fanout_leaf, int, 0444);
module_param_named("rcutree.", kthread_prio, kthread_prio, int, 0444);
module_param_named("rcutree.", gp_preinit_delay, gp_preinit_delay, int, 0444);
module_param_named("rcutree.", gp_init_delay, gp_init_delay, int, 0444);
module_param_named("rcutree.", gp_cleanup_delay, gp_cleanup_delay, int, 0444);
module_param_named("rcutree.", rcu_kick_kthreads, rcu_kick_kthreads, bool, 0644);
module_param_named("rcutree.", sysrq_rcu, sysrq_rcu, bool, 0444);
module_param_named("rcutree.", nohz_full_patience_delay, nohz_full_patience_delay, int, 0444);
module_param_named("rcutree.", rcu_normal_wake_from_gp, rcu_normal_wake_from_gp, int, 0644);
module_param_named("rcupdate.", rcu_normal, rcu_normal, int, 0444);
module_param_named("rcupdate.", rcu_expedited, rcu_expedited, int, 0444);
module_param_cb("rcutree.", jiffies_till_first_fqs, &first_fqs_jiffies_ops, &jiffies_till_first_fqs, 0644);
module_param_cb("rcutree.", jiffies_till_next_fqs, &next_fqs_jiffies_ops, &jiffies_till_next_fqs, 0644);
module_param_named("rcutree.", jiffies_till_sched_qs, jiffies_till_sched_qs, ulong, 0444);
module_param_named("rcutree.", jiffies_to_sched_qs, jiffies_to_sched_qs, ulong, 0444);

// The wrap lag: a CPU whose gp_seq trails the node's by more has been idle across a wrap.
static constinit unsigned long seq_gpwrap_lag = 0x3ffffffful;

// The registered slow-down counter: while it is non-zero the debug delays are skipped.
static constinit atomic_t *rcu_gp_slow_suppress = nullptr;

// ---- small helpers --------------------------------------------------------------------------

static bool rcu_rdp_cpu_online(const rcu_data *rdp) { return rdp->grpmask & READ_ONCE(rdp->mynode->qsmaskinitnext); }

bool rcu_cpu_online() { return rcu_rdp_cpu_online(this_rdp()); }
bool rcu_cpu_beenfullyonline(int cpu) { return cpu == 0 && (this_rdp()->mynode->ffmask & this_rdp()->grpmask); }

// The running task must give up the processor soon.
static void rcu_set_need_resched() { set_tsk_thread_flag(current, tif_need_resched); }

static int rcu_ct_state() { return atomic_read(&context_tracking_cpu.state); }

bool rcu_is_watching() { return rcu_is_watching_curr_cpu(); }

// True when *vp was zero during one unbroken stretch in which RCU was not watching. The value is
// read between two reads of the context-tracking counter, with barriers keeping that order; a
// counter that moved in between means the CPU left the idle state, so the zero proves nothing and
// the answer is false.
bool rcu_watching_zero_in_eqs(int cpu, int *vp)
{
    (void)cpu;
    int snap = rcu_ct_state() & ~CT_STATE_MASK;
    if (snap & CT_RCU_WATCHING)
        return false;
    smp_rmb();
    int val = READ_ONCE(*vp);
    smp_rmb();
    return snap == (rcu_ct_state() & ~CT_STATE_MASK) && !val;
}

// Called with the node's number at hand to catch a record that fell far behind. gpwrap tells the
// other methods that comparisons with rdp->gp_seq can no longer be relied on, and makes
// __note_gp_changes treat the record as both ended and newly started. The second test moves a
// stale rcu_iw_gp_seq a quarter of the range ahead of the node's number, so that it cannot equal
// it by accident.
static void rcu_gpnum_ovf(rcu_node *rnp, rcu_data *rdp)
{
    if (ULONG_CMP_LT(rcu_seq_current_val(rdp->gp_seq) + seq_gpwrap_lag, rnp->gp_seq)) {
        WRITE_ONCE(rdp->gpwrap, true);
        WRITE_ONCE(rdp->gpwrap_count, READ_ONCE(rdp->gpwrap_count) + 1);
    }
    if (ULONG_CMP_LT(rdp->rcu_iw_gp_seq + ~0ul / 4, rnp->gp_seq))
        rdp->rcu_iw_gp_seq = rnp->gp_seq + ~0ul / 4;
}

// Whether the period s names has started by the node's sequence.
static bool rcu_seq_started(const unsigned long *sp, unsigned long s)
{
    // A request names the value the sequence has when its period is over. For s = 8 the expression
    // gives (8 - 1) & ~3 = 4, so the period counts as started once the sequence is past 4: at 5 it
    // runs, at 8 it has ended. The comparison is wrap-tolerant.
    return ULONG_CMP_LT((s - 1) & ~RCU_SEQ_STATE_MASK, READ_ONCE(*sp));
}

// Moves an idle sequence into phase 1, for example 4 to 5. The barrier after the store keeps the
// work of the new period from appearing to happen before its start. Callers serialise the update;
// it is not atomic.
void rcu_seq_start(unsigned long *sp)
{
    WRITE_ONCE(*sp, *sp + 1);
    smp_mb();
    WARN_ON_ONCE(rcu_seq_state(*sp) != 1);
}

// Moves a running sequence to the next idle value, for example 5 to 8. The barrier comes before
// the store here, so that whoever sees the period as ended also sees what was done during it.
void rcu_seq_end(unsigned long *sp)
{
    smp_mb();
    WARN_ON_ONCE(!rcu_seq_state(*sp));
    WRITE_ONCE(*sp, rcu_seq_endval(*sp));
}

// ---- waking the grace-period thread ---------------------------------------------------------

void rcu_gp_kthread_wake()
{
    // Three cases need no wake-up: the thread itself is running in task context and will test its
    // condition again, no reason is recorded in gp_flags, or the thread does not exist yet. An
    // interrupt on top of the thread does wake it, since it may have been about to sleep. Callers
    // must set gp_flags first, or the wake-up is dropped.
    task_struct *t = READ_ONCE(rcu_state.gp_kthread);
    if ((current == t && !in_hardirq() && !in_serving_softirq()) || !READ_ONCE(rcu_state.gp_flags) || !t)
        return;
    WRITE_ONCE(rcu_state.gp_wake_time, jiffies);
    WRITE_ONCE(rcu_state.gp_wake_seq, READ_ONCE(rcu_state.gp_seq));
    swake_up_one(&rcu_state.gp_wq);
}

// ---- grace-period requests ------------------------------------------------------------------

// Leaf lock held.  Records the request for gp_seq_req from the leaf up; true when the thread
// must be woken to start it.
static bool rcu_start_this_gp(rcu_node *rnp_start, rcu_data *rdp, unsigned long gp_seq_req)
{
    bool ret = false;
    rcu_node *rnp;
    for (rnp = rnp_start; true; rnp = rnp->parent) {
        if (rnp != rnp_start)
            raw_spin_lock(&rnp->lock);
        // Nothing to add when this node already has an equal or later request, when the wanted
        // period has started, or when an ancestor shows a running period whose clean-up will look
        // at the requests. In each case the walk stops with rnp's lock still held, which
        // unlock_out relies on.
        if (ULONG_CMP_GE(rnp->gp_seq_needed, gp_seq_req) || rcu_seq_started(&rnp->gp_seq, gp_seq_req) ||
            (rnp != rnp_start && rcu_seq_state(rcu_seq_current_val(rnp->gp_seq))))
            goto unlock_out;
        WRITE_ONCE(rnp->gp_seq_needed, gp_seq_req);
        if (rcu_seq_state(rcu_seq_current_val(rnp->gp_seq)))
            goto unlock_out; // the clean-up of the running grace period sees the request
        if (rnp != rnp_start && rnp->parent)
            raw_spin_unlock(&rnp->lock);
        // The root ends the walk with its lock held. With a single node, leaf and root are the
        // same, so the loop body runs once and takes no further lock.
        if (!rnp->parent)
            break;
    }
    // The global sequence starts before the node's own copy follows and ends after it, so a period
    // can be in progress although the node looks idle. The request is already in gp_seq_needed,
    // and rcu_gp_cleanup compares that field again after ending the period.
    if (rcu_gp_in_progress())
        goto unlock_out;
    // The flag is set before the test for the thread. A request made before the thread exists thus
    // stays recorded, and the thread finds it on its first wait.
    WRITE_ONCE(rcu_state.gp_flags, u16(rcu_state.gp_flags | RCU_GP_FLAG_INIT));
    WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
    if (!READ_ONCE(rcu_state.gp_kthread))
        goto unlock_out;
    ret = true;
unlock_out:
    // When the node already wants a later period than the one asked for, its number is copied to
    // the CPU's record. rcu_accelerate_cbs_unlocked can then see without the lock that a request
    // is covered.
    if (ULONG_CMP_LT(gp_seq_req, rnp->gp_seq_needed)) {
        WRITE_ONCE(rnp_start->gp_seq_needed, rnp->gp_seq_needed);
        WRITE_ONCE(rdp->gp_seq_needed, rnp->gp_seq_needed);
    }
    if (rnp != rnp_start)
        raw_spin_unlock(&rnp->lock);
    return ret;
}

// Leaf lock held: gives the waiting callbacks the next grace period and asks for it.
bool rcu_accelerate_cbs(rcu_node *rnp, rcu_data *rdp)
{
    if (!rcu_segcblist_pend_cbs(&rdp->cblist))
        return false;
    // The snapshot is the sequence value at which a full grace period from now has surely passed.
    // An idle sequence of 4 gives 8; a running one of 5 gives 12, because the running period may
    // have begun before these callbacks were queued and cannot serve them.
    unsigned long gp_seq_req = rcu_seq_snap(&rcu_state.gp_seq);
    if (rcu_segcblist_accelerate(&rdp->cblist, gp_seq_req))
        return rcu_start_this_gp(rnp, rdp, gp_seq_req);
    return false;
}

// Interrupts off, lock not held.
static void rcu_accelerate_cbs_unlocked(rcu_node *rnp, rcu_data *rdp)
{
    // If the record shows that a period at least as late as c was already requested, the callbacks
    // only have to be tagged with it and the node lock is not needed. After a wrap gp_seq_needed
    // cannot be compared, so gpwrap forces the locked path, which also makes the request.
    unsigned long c = rcu_seq_snap(&rcu_state.gp_seq);
    if (!READ_ONCE(rdp->gpwrap) && ULONG_CMP_GE(rdp->gp_seq_needed, c)) {
        (void)rcu_segcblist_accelerate(&rdp->cblist, c);
        return;
    }
    raw_spin_lock(&rnp->lock);
    bool needwake = rcu_accelerate_cbs(rnp, rdp);
    raw_spin_unlock(&rnp->lock);
    if (needwake)
        rcu_gp_kthread_wake();
}

// Leaf lock held: moves the callbacks whose grace period ended to the ready segment.
static bool rcu_advance_cbs(rcu_node *rnp, rcu_data *rdp)
{
    if (!rcu_segcblist_pend_cbs(&rdp->cblist))
        return false;
    // The node's gp_seq decides what has ended, not the global sequence, so callbacks become ready
    // in step with what this node has been told. The remaining callbacks are then given a period
    // of their own.
    rcu_segcblist_advance(&rdp->cblist, rnp->gp_seq);
    return rcu_accelerate_cbs(rnp, rdp);
}

// ---- noting grace-period changes ------------------------------------------------------------

static void zero_cpu_stall_ticks(rcu_data *rdp)
{
    rdp->ticks_this_gp = 0;
    rdp->softirq_snap = 0;
    WRITE_ONCE(rdp->last_fqs_resched, jiffies);
}

// Node lock held. Brings the CPU's record up to the node's and returns true when the caller must
// wake the thread after releasing the lock. Going from 5 to 8 means a period ended, from 4 to 5
// that one started, and from 5 to 9 both; the two tests below handle these independently, the end
// first.
static bool __note_gp_changes(rcu_node *rnp, rcu_data *rdp)
{
    bool ret = false;
    if (rdp->gp_seq == rnp->gp_seq)
        return false;
    if (rcu_seq_completed_gp(rdp->gp_seq, rnp->gp_seq) || READ_ONCE(rdp->gpwrap)) {
        ret = rcu_advance_cbs(rnp, rdp);
        rdp->core_needs_qs = false;
    } else {
        ret = rcu_accelerate_cbs(rnp, rdp);
        // No period ended, so a debt already noted is kept only while the node still waits for
        // this CPU. The bit may have been cleared meanwhile by a report made on the CPU's behalf.
        if (rdp->core_needs_qs)
            rdp->core_needs_qs = !!(rnp->qsmask & rdp->grpmask);
    }
    if (rcu_seq_new_gp(rdp->gp_seq, rnp->gp_seq) || READ_ONCE(rdp->gpwrap)) {
        // The debt comes from qsmask and not from the mere start of a period: a CPU whose bit is
        // clear owes nothing for it. cpu_no_qs.norm stays true until rcu_qs runs, and
        // core_needs_qs until the state has been reported.
        bool need_qs = !!(rnp->qsmask & rdp->grpmask);
        rdp->cpu_no_qs.norm = need_qs;
        rdp->core_needs_qs = need_qs;
        zero_cpu_stall_ticks(rdp);
    }
    rdp->gp_seq = rnp->gp_seq;
    if (ULONG_CMP_LT(rdp->gp_seq_needed, rnp->gp_seq_needed) || rdp->gpwrap)
        WRITE_ONCE(rdp->gp_seq_needed, rnp->gp_seq_needed);
    // Cleared only now, since the tests above still needed it. The lag check then runs against the
    // fresh gp_seq, so it cannot set the flag again straight away.
    WRITE_ONCE(rdp->gpwrap, false);
    rcu_gpnum_ovf(rnp, rdp);
    return ret;
}

void note_gp_changes(rcu_data *rdp)
{
    unsigned long flags;
    rcu_node *rnp = rdp->mynode;
    flags = arch_local_irq_save();
    // The common case, nothing new, is settled without the node lock. If the node moves on just
    // after this read, a later call notes it. Interrupts are off because the interrupt side on
    // this CPU changes the same record.
    if (rdp->gp_seq == rcu_seq_current_val(READ_ONCE(rnp->gp_seq)) && !READ_ONCE(rdp->gpwrap)) {
        arch_local_irq_restore(flags);
        return;
    }
    raw_spin_lock(&rnp->lock);
    bool needwake = __note_gp_changes(rnp, rdp);
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
    if (needwake)
        rcu_gp_kthread_wake();
}

// ---- quiescent-state reporting --------------------------------------------------------------

void rcu_qs()
{
    // Notes the quiescent state in the CPU's record alone; nothing reaches the node here.
    // rcu_report_qs_rdp passes it on later, which is why this is cheap enough for frequent calls
    // and does nothing when no state is owed. The current task no longer needs to report at its
    // unlock either.
    rcu_data *rdp = this_rdp();
    if (rdp->cpu_no_qs.norm) {
        WRITE_ONCE(rdp->cpu_no_qs.norm, false);
        WRITE_ONCE(current->rcu_read_unlock_special.b.need_qs, false);
    }
}

// Root lock held with interrupts off; releases it.  The grace period's waiting is over.
static void rcu_report_qs_rsp(unsigned long flags)
{
    WARN_ON_ONCE(!rcu_gp_in_progress());
    // Any flag bit lets rcu_gp_kthread_wake through, and the forcing flag also satisfies the
    // thread's wait condition. On waking, rcu_gp_fqs_loop checks for a finished period before it
    // scans, so this report does not cost a scan.
    WRITE_ONCE(rcu_state.gp_flags, u16(READ_ONCE(rcu_state.gp_flags) | RCU_GP_FLAG_FQS));
    raw_spin_unlock_irqrestore(&rcu_get_root()->lock, flags);
    rcu_gp_kthread_wake();
}

void rcu_report_qs_rnp(unsigned long mask, rcu_node *rnp, unsigned long gps, unsigned long flags)
{
    // Entered with rnp's lock held and interrupts off; the lock is released on every way out. Each
    // round clears mask in one node and, once that node waits for nothing more, continues with the
    // node's own bit in its parent.
    for (;;) {
        // A bit that is already clear was reported by someone else, and a different gp_seq means
        // the report belongs to an earlier period and must not count for this one. A mask of 0 is
        // allowed: rcu_gp_init passes it when only queued readers, and no CPU bit, have to be
        // looked at.
        if ((!(rnp->qsmask & mask) && mask) || rnp->gp_seq != gps) {
            raw_spin_unlock_irqrestore(&rnp->lock, flags);
            return;
        }
        WARN_ON_ONCE(rnp->level && rcu_preempt_blocked_readers_cgp(rnp)); // only leaves queue readers
        WRITE_ONCE(rnp->qsmask, rnp->qsmask & ~mask);
        if (rnp->qsmask || rcu_preempt_blocked_readers_cgp(rnp)) {
            raw_spin_unlock_irqrestore(&rnp->lock, flags);
            return;
        }
        rnp->completedqs = rnp->gp_seq;
        mask = rnp->grpmask;
        if (!rnp->parent)
            break;
        // The child's lock is dropped before the parent's is taken, with interrupts still off. The
        // period may move on in that gap, and the gps comparison at the top of the next round
        // catches this.
        raw_spin_unlock(&rnp->lock);
        rnp = rnp->parent;
        raw_spin_lock(&rnp->lock);
    }
    rcu_report_qs_rsp(flags);
}

// The last reader blocking the grace period left the node's list (node lock held; released).
void rcu_report_unblock_qs_rnp(rcu_node *rnp, unsigned long flags)
{
    if (rnp->qsmask || rcu_preempt_blocked_readers_cgp(rnp)) {
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    rnp->completedqs = rnp->gp_seq;
    rcu_node *rnp_p = rnp->parent;
    if (!rnp_p) {
        rcu_report_qs_rsp(flags);
        return;
    }
    // Both values are read before the lock is dropped; afterwards the node may belong to a later
    // period, and the parent could not tell that the report is old.
    unsigned long gps = rnp->gp_seq, mask = rnp->grpmask;
    raw_spin_unlock(&rnp->lock);
    raw_spin_lock(&rnp_p->lock);
    rcu_report_qs_rnp(mask, rnp_p, gps, flags);
}

static void rcu_report_qs_rdp(rcu_data *rdp)
{
    rcu_node *rnp = rdp->mynode;
    unsigned long flags;
    WARN_ON_ONCE(rdp->cpu != 0);
    raw_spin_lock_irqsave(&rnp->lock, flags);
    // Three signs that the noted state does not fit the node's current period: none was noted yet,
    // the record trails the node, or the record wrapped. Reporting anyway would end the period
    // without having waited for a reader that began before it.
    if (rdp->cpu_no_qs.norm || rdp->gp_seq != rnp->gp_seq || rdp->gpwrap) {
        // The state belongs to an earlier grace period: owe one to the current.
        rdp->cpu_no_qs.norm = true;
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    unsigned long mask = rdp->grpmask;
    rdp->core_needs_qs = false;
    // The bit is already gone, for instance because force_qs_rnp reported this CPU. The debt in
    // the record was cleared just above, so the tick does not bring the CPU back here for the same
    // period.
    if (!(rnp->qsmask & mask)) {
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    // A grace period is in progress, so this only assigns callbacks to it or the next.
    WARN_ON_ONCE(rcu_accelerate_cbs(rnp, rdp));
    // The CPU has delivered, so the requests for a faster state made by rcu_watching_snap_recheck
    // are withdrawn before the report. rcu_report_qs_rnp releases the lock.
    WRITE_ONCE(rdp->rcu_urgent_qs, false);
    WRITE_ONCE(rdp->rcu_need_heavy_qs, false);
    rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
}

static void rcu_check_quiescent_state(rcu_data *rdp)
{
    // The period changes are noted first: if a new period began, this resets cpu_no_qs.norm, so a
    // state noted for the old period is not reported for the new one.
    note_gp_changes(rdp);
    if (!rdp->core_needs_qs || rdp->cpu_no_qs.norm)
        return;
    rcu_report_qs_rdp(rdp);
}

void rcu_softirq_qs()
{
    rcu_qs();
    rcu_preempt_deferred_qs(current);
}

// Adding twice CT_RCU_WATCHING leaves the watching bit as it was but changes the counter above it,
// as if the CPU had gone through an idle stretch and come back. rcu_watching_snap_recheck sees a
// value different from its snapshot and counts this as a quiescent state. The caller must
// therefore be outside every read-side section.
void rcu_momentary_eqs()
{
    WRITE_ONCE(this_rdp()->rcu_need_heavy_qs, false);
    int seq = atomic_add_return(2 * CT_RCU_WATCHING, &context_tracking_cpu.state);
    WARN_ON_ONCE(!(seq & CT_RCU_WATCHING));
    rcu_preempt_deferred_qs(current);
}

// Leaves a hint that the next tick turns into a reschedule request. The barrier orders the
// caller's earlier writes before the read of on_cpu; a task that is not running gets no hint.
void rcu_request_urgent_qs_task(task_struct *t)
{
    smp_mb();
    if (READ_ONCE(t->on_cpu))
        WRITE_ONCE(this_rdp()->rcu_urgent_qs, true);
}

// ---- the tick -------------------------------------------------------------------------------

// Whether the tick interrupted the idle loop (the process-level context-tracking nesting is 0
// there).
static bool rcu_is_cpu_rrupt_from_idle() { return context_tracking_cpu.nesting == 0; }

static void rcu_flavor_sched_clock_irq(int user)
{
    (void)user;
    task_struct *t = current;
    rcu_data *rdp = this_rdp();
    // Inside a reader, or with preemption or softirqs disabled by the interrupted code, no
    // quiescent state may be noted. If one was deferred, a reschedule is requested so that it is
    // settled as soon as the section ends. Otherwise the tick settles the deferred one itself or,
    // with none waiting, counts as a quiescent state.
    if (rcu_preempt_depth() > 0 || (preempt_count() & (PREEMPT_MASK | SOFTIRQ_MASK))) {
        if (rcu_preempt_need_deferred_qs(t))
            rcu_set_need_resched();
    } else if (rcu_preempt_need_deferred_qs(t)) {
        rcu_preempt_deferred_qs(t);
        return;
    } else if (!WARN_ON_ONCE(rcu_preempt_depth())) {
        rcu_qs();
        return;
    }
    // A reader that holds the grace period for more than a second reports at its unlock.
    if (rcu_preempt_depth() > 0 && rdp->core_needs_qs && rdp->cpu_no_qs.norm &&
        !t->rcu_read_unlock_special.b.need_qs && time_after(jiffies, rcu_state.gp_start + HZ))
        t->rcu_read_unlock_special.b.need_qs = true;
}

// Decides whether the tick has to raise the RCU core at all. The order goes from a state ready to
// be reported, through callbacks ready to run and callbacks that wait while no period is running,
// to a node that has moved on without this CPU.
static bool rcu_pending(int user)
{
    (void)user;
    rcu_data *rdp = this_rdp();
    rcu_node *rnp = rdp->mynode;
    bool gp_in_progress = rcu_gp_in_progress();
    if (rdp->core_needs_qs && !rdp->cpu_no_qs.norm && gp_in_progress)
        return true;
    if (rcu_segcblist_ready_cbs(&rdp->cblist))
        return true;
    // With no period running, callbacks beyond the wait segment have not been put in line for one.
    // The core must then run to tag them and request it, or they could sit there indefinitely.
    if (!gp_in_progress && rcu_segcblist_is_enabled(&rdp->cblist) &&
        !rcu_segcblist_restempty(&rdp->cblist, RCU_WAIT_TAIL))
        return true;
    if (rcu_seq_current_val(READ_ONCE(rnp->gp_seq)) != rdp->gp_seq || READ_ONCE(rdp->gpwrap))
        return true;
    return false;
}

void rcu_sched_clock_irq(int user)
{
    rcu_data *rdp = this_rdp();
    rdp->ticks_this_gp++;
    if (READ_ONCE(rdp->rcu_urgent_qs)) {
        // A tick from user mode or the idle loop did not interrupt kernel code that has to be
        // pushed off the processor, so no reschedule is asked for. The hint is consumed in both
        // cases.
        if (!rcu_is_cpu_rrupt_from_idle() && !user)
            rcu_set_need_resched();
        WRITE_ONCE(rdp->rcu_urgent_qs, false);
    }
    // The quiescent state is noted before rcu_pending looks, so a tick that finds the CPU outside
    // a reader can raise the core for the report at once and not one tick later.
    rcu_flavor_sched_clock_irq(user);
    rcu_check_cpu_stall(rdp);
    if (rcu_pending(user))
        invoke_rcu_core();
}

// ---- the RCU core (softirq or "rcuc") -------------------------------------------------------

void rcu_core()
{
    rcu_data *rdp = this_rdp();
    rcu_node *rnp = rdp->mynode;
    WARN_ON_ONCE(!rdp->beenonline);
    // A deferred quiescent state can be settled here only if the interrupted code had preemption
    // enabled; otherwise it might lie inside a region that still counts as a reader. In that case
    // a reschedule is requested and the state is settled later.
    if (!(preempt_count() & PREEMPT_MASK))
        rcu_preempt_deferred_qs(current);
    else if (rcu_preempt_need_deferred_qs(current))
        rcu_set_need_resched();
    // The order matters: the report may advance callbacks and note the end of a period, the next
    // step requests a period for what is left, and the callbacks that have become ready run last.
    rcu_check_quiescent_state(rdp);
    if (!rcu_gp_in_progress() && rcu_segcblist_is_enabled(&rdp->cblist)) {
        unsigned long flags = arch_local_irq_save();
        if (!rcu_segcblist_restempty(&rdp->cblist, RCU_WAIT_TAIL))
            rcu_accelerate_cbs_unlocked(rnp, rdp);
        arch_local_irq_restore(flags);
    }
    if (rcu_segcblist_ready_cbs(&rdp->cblist) && READ_ONCE(rcu_scheduler_fully_active))
        rcu_do_batch(rdp);
}

constinit unsigned int rcu_softirq_runs = 0;
static void rcu_core_si()
{
    rcu_softirq_runs++;
    rcu_core();
}

// ---- forcing quiescent states ---------------------------------------------------------------

static int rcu_watching_snap_save(rcu_data *rdp)
{
    // First scan of a period. A clear watching bit means the CPU is idle as far as RCU is
    // concerned and holds no reader, so it counts as quiescent at once. Otherwise the stored value
    // is what rcu_watching_snap_recheck compares with on the later scans.
    rdp->watching_snap = rcu_ct_state() & ~CT_STATE_MASK;
    if (!(rdp->watching_snap & CT_RCU_WATCHING)) {
        rcu_gpnum_ovf(rdp->mynode, rdp);
        return 1;
    }
    return 0;
}

// Having run at all shows that the CPU still took interrupts during this period. Storing the
// node's gp_seq keeps rcu_watching_snap_recheck from queueing the work again for the same period,
// and clearing rcu_iw_pending allows it for a later one.
static void rcu_iw_handler(irq_work *iwp)
{
    rcu_data *rdp = container_of(iwp, rcu_data, rcu_iw);
    rcu_node *rnp = rdp->mynode;
    raw_spin_lock(&rnp->lock);
    if (!WARN_ON_ONCE(!rdp->rcu_iw_pending)) {
        rdp->rcu_iw_gp_seq = rnp->gp_seq;
        rdp->rcu_iw_pending = false;
    }
    raw_spin_unlock(&rnp->lock);
}

// Later scans, under the node lock. Returns 1 when the CPU counts as quiescent, -1 when it should
// be asked to reschedule, and 0 when there is nothing to do but wait. Any change of the counter is
// enough: the CPU passed through an idle stretch since the snapshot, even if it is watching again
// now.
static int rcu_watching_snap_recheck(rcu_data *rdp)
{
    rcu_node *rnp = rdp->mynode;
    int now = rcu_ct_state() & ~CT_STATE_MASK;
    WARN_ON_ONCE(!(rdp->watching_snap & CT_RCU_WATCHING));
    if (now != rdp->watching_snap) {
        rcu_gpnum_ovf(rnp, rdp);
        return 1;
    }
    if (WARN_ON_ONCE(!rcu_rdp_cpu_online(rdp))) {
        const char *fn = "rcu_watching_snap_recheck";
        pr_info("%s: grp: %d-%d level: %d ->gp_seq %ld ->completedqs %ld\n", fn, rnp->grplo, rnp->grphi,
                rnp->level, long(rnp->gp_seq), long(rnp->completedqs));
        for (rcu_node *r = rnp; r; r = r->parent)
            pr_info("%s: %d:%d ->qsmask %#lx ->qsmaskinit %#lx ->qsmaskinitnext %#lx ->rcu_gp_init_mask %#lx\n",
                    fn, r->grplo, r->grphi, r->qsmask, r->qsmaskinit, r->qsmaskinitnext, r->rcu_gp_init_mask);
        pr_info("%s %d: %c online: %ld(%d) offline: %ld(%d)\n", fn, rdp->cpu, rcu_rdp_cpu_online(rdp) ? 'o' : '.',
                long(rdp->rcu_onl_gp_seq), rdp->rcu_onl_gp_state, long(rdp->rcu_ofl_gp_seq), rdp->rcu_ofl_gp_state);
        return 1;
    }
    // Enlist the scheduler: a grace period that lasts asks for a quiescent state harder.
    unsigned long jtsq = READ_ONCE(jiffies_to_sched_qs);
    // The pressure grows with the period's age. With a delay of 100, rcu_urgent_qs is set once
    // more than 100 ticks have passed and rcu_need_heavy_qs once more than 200 have. Callback
    // overload, or passing jiffies_resched, brings the heavy request forward.
    if (!READ_ONCE(rdp->rcu_need_heavy_qs) &&
        (time_after(jiffies, rcu_state.gp_start + 2 * jtsq) || time_after(jiffies, rcu_state.jiffies_resched) ||
         rcu_state.cbovld)) {
        WRITE_ONCE(rdp->rcu_need_heavy_qs, true);
        WRITE_ONCE(rdp->rcu_urgent_qs, true);
    } else if (time_after(jiffies, rcu_state.gp_start + jtsq)) {
        WRITE_ONCE(rdp->rcu_urgent_qs, true);
    }
    int ret = 0;
    if (time_after(jiffies, rcu_state.jiffies_resched)) {
        // Limits reschedule requests to one per delay interval. zero_cpu_stall_ticks sets
        // last_fqs_resched when the CPU notes a new period, so the interval starts afresh there.
        if (time_after(jiffies, READ_ONCE(rdp->last_fqs_resched) + jtsq)) {
            WRITE_ONCE(rdp->last_fqs_resched, jiffies);
            ret = -1;
        }
        // At most one interrupt probe per period: none while one is pending, none if this period
        // was already recorded, and none before rcutree_online_cpu has set the CPU's bit in
        // ffmask.
        if (!rdp->rcu_iw_pending && rdp->rcu_iw_gp_seq != rnp->gp_seq && (rnp->ffmask & rdp->grpmask)) {
            rdp->rcu_iw_pending = true;
            rdp->rcu_iw_gp_seq = rnp->gp_seq;
            irq_work_queue_on(&rdp->rcu_iw, rdp->cpu);
        }
        // The snapshot is taken once per period: the period number stored in snap_record tells
        // whether it already exists.
        if (READ_ONCE(rcu_cpu_stall_cputime) && rdp->snap_record.gp_seq != rdp->gp_seq)
            rcu_take_cputime_snapshot(rdp);
    }
    return ret;
}

static void force_qs_rnp(int (*f)(rcu_data *rdp))
{
    // The overload found by one scan takes effect at the next: this scan's result is gathered in
    // cbovldnext and becomes cbovld when the following scan begins. rcu_watching_snap_recheck and
    // rcu_gp_fqs_loop read cbovld.
    rcu_state.cbovld = rcu_state.cbovldnext;
    rcu_state.cbovldnext = false;
    rcu_node *rnp = rcu_get_root(); // the one leaf
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    rcu_state.cbovldnext |= !!rnp->cbovldmask;
    if (!rnp->qsmask) {
        // Priority boosting of blocked readers would start here; this build has none.
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    unsigned long mask = 0, rsmask = 0;
    rcu_data *rdp = this_rdp();
    if (rnp->qsmask & rdp->grpmask) {
        // f runs with the node lock held and must not take it. A positive result is reported below
        // as if the CPU had reported itself, and a negative one asks for a reschedule after the
        // lock is gone.
        int ret = f(rdp);
        if (ret > 0) {
            mask |= rdp->grpmask;
            WRITE_ONCE(rdp->rcu_urgent_qs, false);
            WRITE_ONCE(rdp->rcu_need_heavy_qs, false);
        } else if (ret < 0) {
            rsmask |= rdp->grpmask;
        }
    }
    // rcu_report_qs_rnp releases the lock and restores the interrupt state itself, so the plain
    // unlock is for the other branch.
    if (mask)
        rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
    else
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
    if (rsmask)
        rcu_set_need_resched(); // resched_cpu of the one CPU
}

void rcu_force_quiescent_state()
{
    if (!rcu_gp_in_progress() || (READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_FQS))
        return;
    rcu_node *rnp = rcu_get_root();
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    // Tested again under the lock, because another caller may have set the flag since the first
    // look. One request is enough: the thread clears the flag only after its scan.
    if (READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_FQS) {
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    WRITE_ONCE(rcu_state.gp_flags, u16(READ_ONCE(rcu_state.gp_flags) | RCU_GP_FLAG_FQS));
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
    rcu_gp_kthread_wake();
}

// ---- the synchronous waiters ----------------------------------------------------------------

static bool rcu_sr_is_wait_head(rcu_head *node)
{
    // Wait heads and waiters share the one srs_next list. What tells them apart is the address: a
    // wait head is an element of the fixed srs_wait_nodes array. The test matters because a waiter
    // is embedded in an rcu_synchronize and a wait head is not, so each needs its own treatment.
    for (sr_wait_node &wn : rcu_state.srs_wait_nodes)
        if (node == &wn.node)
            return true;
    return false;
}

// Claims a free node with a compare-and-exchange, as nodes are returned from the clean-up work at
// the same time. nullptr means that all of them still mark segments that have not been cleaned up.
static rcu_head *rcu_sr_get_wait_head()
{
    for (sr_wait_node &wn : rcu_state.srs_wait_nodes)
        if (!atomic_cmpxchg(&wn.inuse, 0, 1))
            return &wn.node;
    return nullptr;
}

static void rcu_sr_put_wait_head(rcu_head *node)
{
    sr_wait_node *wn = container_of(node, sr_wait_node, node);
    // Earlier accesses to the node must be complete before inuse drops to 0, since
    // rcu_sr_get_wait_head may hand it out again right after.
    smp_mb();
    atomic_set(&wn->inuse, 0);
}

static void rcu_sr_push(rcu_head *node)
{
    // Lock-free push to the front. A failed exchange reloads first with the current head, and
    // node->next is set again before the next attempt, so the node is linked before others can see
    // it.
    rcu_head *first = READ_ONCE(rcu_state.srs_next);
    do {
        node->next = first;
    } while (!try_cmpxchg(&rcu_state.srs_next, &first, node));
}

static void rcu_sr_normal_complete(rcu_head *node)
{
    rcu_synchronize *rs = container_of(node, rcu_synchronize, head);
    complete(&rs->completion);
}

static void rcu_sr_normal_gp_cleanup_work(work_item *)
{
    // The barrier pairs with the write barrier in rcu_sr_normal_gp_cleanup: whoever sees the new
    // done tail also sees the list behind it as the thread left it.
    rcu_head *done = READ_ONCE(rcu_state.srs_done_tail);
    smp_rmb();
    if (WARN_ON_ONCE(!done || !rcu_sr_is_wait_head(done)))
        return;
    // Cuts off everything behind the done head. That head stays in the list, where the next
    // clean-up meets it behind its own waiters and returns it to the pool.
    rcu_head *head = done->next;
    done->next = nullptr;
    for (rcu_head *rcu = head, *next; rcu; rcu = next) {
        // The successor is read first: completing a waiter lets synchronize_rcu_normal return, and
        // with it the stack frame that holds the node disappears.
        next = rcu->next;
        if (!rcu_sr_is_wait_head(rcu))
            rcu_sr_normal_complete(rcu);
        else
            rcu_sr_put_wait_head(rcu);
    }
    smp_mb();
    atomic_dec(&rcu_state.srs_cleanups_pending);
}

// At the start of a grace period: a wait head marks where the waiters it serves begin.  True
// when no wait head was free, so another polled grace period must follow.
static bool rcu_sr_normal_gp_init()
{
    rcu_head *first = READ_ONCE(rcu_state.srs_next);
    // An empty list, or one with a wait head in front, has gained no waiter since the last mark.
    // srs_wait_tail then stays null and the clean-up of this period has nothing to do.
    if (!first || rcu_sr_is_wait_head(first))
        return false;
    rcu_head *wait_head = rcu_sr_get_wait_head();
    if (!wait_head)
        return true;
    // New waiters are pushed in front, so the mark splits the list by age. With W2, W1 queued the
    // list becomes H, W2, W1; a later W3 gives W3, H, W2, W1. This period serves what lies behind
    // H, and W3 waits for the next one, as its wait may have begun after this period did.
    rcu_sr_push(wait_head);
    WARN_ON_ONCE(rcu_state.srs_wait_tail);
    rcu_state.srs_wait_tail = wait_head;
    return false;
}

// At the end of a grace period: the thread wakes the first waiters itself and hands the rest to
// the clean-up work.
static void rcu_sr_normal_gp_cleanup()
{
    rcu_head *wait_tail = rcu_state.srs_wait_tail;
    if (!wait_tail)
        return;
    rcu_state.srs_wait_tail = nullptr;
    WARN_ON_ONCE(!rcu_sr_is_wait_head(wait_tail));
    int done = 0;
    for (rcu_head *rcu = wait_tail->next, *next; rcu; rcu = next) {
        next = rcu->next;
        if (rcu_sr_is_wait_head(rcu))
            break;
        rcu_sr_normal_complete(rcu);
        // A completed waiter is unlinked before the next round, so the work item does not find it
        // again. After SR_MAX_USERS_WAKE_FROM_GP of them the thread stops and leaves the rest to
        // the work, which bounds the time it spends here.
        wait_tail->next = next;
        if (++done == SR_MAX_USERS_WAKE_FROM_GP)
            break;
    }
    // If a single older wait head is all that remains and no clean-up is outstanding, it goes back
    // to the pool here and the work need not be queued. With a clean-up pending it must stay,
    // because the work may still be using that head as its done tail.
    if (wait_tail->next && !wait_tail->next->next && rcu_sr_is_wait_head(wait_tail->next) &&
        !atomic_read(&rcu_state.srs_cleanups_pending)) {
        rcu_sr_put_wait_head(wait_tail->next);
        wait_tail->next = nullptr;
    }
    smp_wmb();
    WRITE_ONCE(rcu_state.srs_done_tail, wait_tail);
    if (wait_tail->next) {
        // Counted before queueing, so the work cannot decrement first. If the work was already
        // queued, the count is taken back: that one run reads the newest done tail and handles
        // both segments.
        atomic_inc(&rcu_state.srs_cleanups_pending);
        // Without its own workqueue (its creation failed, with a warning) the clean-up still runs.
        if (!queue_work(sync_wq ? sync_wq : system_wq, &rcu_state.srs_cleanup_work))
            atomic_dec(&rcu_state.srs_cleanups_pending);
    }
}

// ---- the polled sequence --------------------------------------------------------------------

// Root lock held.
static void rcu_poll_gp_seq_start(unsigned long *snap)
{
    // Normal and expedited periods share this sequence. If one is already running, the second
    // joins it and takes the same number as its snapshot instead of starting another.
    if (!rcu_seq_state(rcu_state.gp_seq_polled))
        rcu_seq_start(&rcu_state.gp_seq_polled);
    *snap = rcu_state.gp_seq_polled;
}

static void rcu_poll_gp_seq_end(unsigned long *snap)
{
    // The first of two overlapping periods to finish ends the sequence and clears both recorded
    // snapshots. The other then finds its number gone or outdated and leaves the sequence alone,
    // so one start is matched by one end. For example, both start with 5, the first end moves the
    // sequence to 8, and the second no longer matches.
    if (*snap && *snap == rcu_state.gp_seq_polled) {
        rcu_seq_end(&rcu_state.gp_seq_polled);
        rcu_state.gp_seq_polled_snap = 0;
        rcu_state.gp_seq_polled_exp_snap = 0;
    } else {
        *snap = 0;
    }
}

void rcu_poll_gp_seq_start_unlocked(unsigned long *snap)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&rcu_get_root()->lock, flags);
    rcu_poll_gp_seq_start(snap);
    raw_spin_unlock_irqrestore(&rcu_get_root()->lock, flags);
}

void rcu_poll_gp_seq_end_unlocked(unsigned long *snap)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&rcu_get_root()->lock, flags);
    rcu_poll_gp_seq_end(snap);
    raw_spin_unlock_irqrestore(&rcu_get_root()->lock, flags);
}

// ---- the grace-period thread ----------------------------------------------------------------

// Sleeps in the idle state on gp_wq until cond holds, for at most j ticks when j is not
// negative (no sleep at all when it is 0).
template <typename F> static void rcu_gp_wait(F cond, long j)
{
    // The thread is put on the queue and set to the idle state before the condition is tested. A
    // waker that records its flag after the test therefore finds the thread queued, and
    // schedule_timeout returns instead of sleeping through the request.
    swait_queue w;
    init_swait_queue(&w, current);
    long left = j < 0 ? MAX_SCHEDULE_TIMEOUT : j;
    for (;;) {
        prepare_to_swait_exclusive(&rcu_state.gp_wq, &w, TASK_IDLE);
        if (cond() || !left)
            break;
        left = schedule_timeout(left);
    }
    finish_swait(&rcu_state.gp_wq, &w);
}

static void rcu_gp_slow(int delay)
{
    // Debug delay for one grace period out of 3 x delay: with a delay of 2 the thread sleeps when
    // the period counter is a multiple of 6. It sleeps, so the node lock must not be held here.
    if (rcu_gp_slow_suppress && atomic_read(rcu_gp_slow_suppress))
        return;
    if (delay > 0 && !(rcu_seq_ctr(rcu_state.gp_seq) % (1ul * 3 * unsigned(delay))))
        schedule_timeout_idle(delay);
}

static bool rcu_gp_init()
{
    // Starts one grace period and returns true, or returns false when there is nothing to start,
    // which sends the thread back to waiting. The lock is taken three times: to start the global
    // sequence, to adopt the set of online CPUs, and to set up the node.
    rcu_node *rnp = rcu_get_root();
    rcu_data *rdp = this_rdp();
    WRITE_ONCE(rcu_state.gp_activity, jiffies);
    raw_spin_lock_irq(&rnp->lock);
    if (!READ_ONCE(rcu_state.gp_flags)) {
        raw_spin_unlock_irq(&rnp->lock); // spurious wake-up
        return false;
    }
    // The request is consumed under the root lock, before the sequence starts. One that comes in
    // later finds the period in progress and is recorded in gp_seq_needed for the clean-up.
    WRITE_ONCE(rcu_state.gp_flags, 0);
    if (WARN_ON_ONCE(rcu_gp_in_progress())) {
        raw_spin_unlock_irq(&rnp->lock);
        return false;
    }
    record_gp_stall_check_time();
    // The waiters are marked before the sequence starts, so each one behind the mark was queued
    // before the period began and is fully covered by it.
    bool start_new_poll = rcu_sr_normal_gp_init();
    rcu_seq_start(&rcu_state.gp_seq);
    rcu_poll_gp_seq_start(&rcu_state.gp_seq_polled_snap);
    raw_spin_unlock_irq(&rnp->lock);
    // Outside the lock, because the request takes the node lock itself. The waiters that got no
    // mark need this further period.
    if (start_new_poll)
        (void)start_poll_synchronize_rcu();

    // The online CPUs of the leaf.
    WRITE_ONCE(rcu_state.gp_state, RCU_GP_ONOFF);
    raw_spin_lock_irq(&rnp->lock);
    if (rnp->qsmaskinit != rnp->qsmaskinitnext || rnp->wait_blkd_tasks) {
        unsigned long oldmask = rnp->qsmaskinit;
        // CPU bring-up and shutdown change qsmaskinitnext at any time; copying it here fixes the
        // set of CPUs this period waits for.
        rnp->qsmaskinit = rnp->qsmaskinitnext;
        // The root has no ancestor to tell of its first CPU; a leaf that lost its last CPU
        // while readers remain queued waits for them.
        if (oldmask && !rnp->qsmaskinit && rcu_preempt_has_tasks(rnp))
            rnp->wait_blkd_tasks = true;
        if (rnp->wait_blkd_tasks && (!rcu_preempt_has_tasks(rnp) || rnp->qsmaskinit))
            rnp->wait_blkd_tasks = false;
    }
    raw_spin_unlock_irq(&rnp->lock);

    rcu_gp_slow(gp_preinit_delay);
    WRITE_ONCE(rcu_state.gp_state, RCU_GP_INIT);
    rcu_gp_slow(gp_init_delay);
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    rcu_preempt_check_blocked_tasks(rnp);
    // What has to be waited for is set up before gp_seq announces the new period, since readers of
    // the node compare gp_seq first, partly without the lock. The CPU's own record follows at
    // once, so the thread can report for it below.
    rnp->qsmask = rnp->qsmaskinit;
    WRITE_ONCE(rnp->gp_seq, rcu_state.gp_seq);
    if (rnp == rdp->mynode)
        (void)__note_gp_changes(rnp, rdp);
    // CPUs that went away after the copy above will not report by themselves, so their bits are
    // reported here. An example: qsmaskinit is 1 and qsmaskinitnext has become 0, which gives a
    // mask of 1.
    unsigned long mask = rnp->qsmask & ~rnp->qsmaskinitnext;
    rnp->rcu_gp_init_mask = mask;
    if ((mask || rnp->wait_blkd_tasks) && !rnp->level)
        rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
    else
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
    WRITE_ONCE(rcu_state.gp_activity, jiffies);

    // The thread itself is outside every read-side section.
    preempt_disable();
    rcu_qs();
    // On one CPU this clears the one bit in qsmask. From here the period waits just for readers
    // that were preempted inside their section, and with none of those it is already over.
    // Preemption is off so that the noted state and its report belong together.
    rcu_report_qs_rdp(rdp);
    preempt_enable();
    return true;
}

// The forcing loop's wake condition (flags re-read into *gfp).
static bool rcu_gp_fqs_check_wake(int *gfp)
{
    rcu_node *rnp = rcu_get_root();
    // gfp is the loop's own variable. An overload bit placed there ends the wait at once;
    // otherwise it receives the current gp_flags, so the loop knows afterwards why it was woken.
    if (*gfp & RCU_GP_FLAG_OVLD)
        return true;
    *gfp = READ_ONCE(rcu_state.gp_flags);
    if (*gfp & RCU_GP_FLAG_FQS)
        return true;
    return !READ_ONCE(rnp->qsmask) && !rcu_preempt_blocked_readers_cgp(rnp);
}

static void rcu_gp_fqs(bool first_time)
{
    rcu_node *rnp = rcu_get_root();
    WRITE_ONCE(rcu_state.gp_activity, jiffies);
    WRITE_ONCE(rcu_state.n_force_qs, rcu_state.n_force_qs + 1);
    WARN_ON_ONCE(rcu_state.nr_fqs_jiffies_stall > 3);
    // Counts scans down while the stall deadline is on hold; at 1 a fresh deadline is set from
    // now. A period whose scans were held up is thus not reported as stalled straight away.
    if (rcu_state.nr_fqs_jiffies_stall > 0) {
        if (rcu_state.nr_fqs_jiffies_stall == 1)
            WRITE_ONCE(rcu_state.jiffies_stall, jiffies + rcu_jiffies_till_stall_check());
        WRITE_ONCE(rcu_state.nr_fqs_jiffies_stall, rcu_state.nr_fqs_jiffies_stall - 1);
    }
    force_qs_rnp(first_time ? rcu_watching_snap_save : rcu_watching_snap_recheck);
    // Cleared after the scan, so requests made while it ran are covered by it. The lock keeps this
    // read-modify-write from losing an INIT flag set at the same time.
    if (READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_FQS) {
        raw_spin_lock_irq(&rnp->lock);
        WRITE_ONCE(rcu_state.gp_flags, u16(rcu_state.gp_flags & ~RCU_GP_FLAG_FQS));
        raw_spin_unlock_irq(&rnp->lock);
    }
}

// Waits until the period has nothing left to wait for, scanning for quiescent states whenever the
// deadline passes or someone asks. Each wake-up leads to one of three outcomes: leave the loop,
// scan and start a new interval, or continue the interrupted wait.
static void rcu_gp_fqs_loop()
{
    rcu_node *rnp = rcu_get_root();
    bool first_gp_fqs = true;
    int gf = rcu_state.cbovld ? RCU_GP_FLAG_OVLD : 0;
    long j = long(READ_ONCE(jiffies_till_first_fqs));
    bool continuing = false;
    for (;;) {
        // Under callback overload the wait shrinks to a third, rounded up: 10 ticks become 4, 3
        // become 1, and 0 is raised to 1 so that the thread does sleep.
        if (rcu_state.cbovld) {
            j = (j + 2) / 3;
            if (j <= 0)
                j = 1;
        }
        // A resumed wait keeps its old deadline, or frequent early wake-ups would push the next
        // scan ever further away. The deadline moves only for a new interval, or when the
        // shortened wait ends sooner.
        if (!continuing || ULONG_CMP_LT(jiffies + j, rcu_state.jiffies_force_qs)) {
            WRITE_ONCE(rcu_state.jiffies_force_qs, jiffies + j);
            WRITE_ONCE(rcu_state.jiffies_kick_kthreads, jiffies + (j ? 3 * j : 2));
        }
        WRITE_ONCE(rcu_state.gp_state, RCU_GP_WAIT_FQS);
        rcu_gp_wait([&] { return rcu_gp_fqs_check_wake(&gf); }, j);
        WRITE_ONCE(rcu_state.gp_state, RCU_GP_DOING_FQS);
        // Tested before scanning, since the last report wakes the thread with the forcing flag
        // set. The queued readers count as well: an empty qsmask alone does not end the period.
        if (!READ_ONCE(rnp->qsmask) && !rcu_preempt_blocked_readers_cgp(rnp))
            break; // the grace period's waiting is over
        if (!time_after(rcu_state.jiffies_force_qs, jiffies) || (gf & (RCU_GP_FLAG_FQS | RCU_GP_FLAG_OVLD))) {
            rcu_gp_fqs(first_gp_fqs);
            gf = (first_gp_fqs && rcu_state.cbovld) ? RCU_GP_FLAG_OVLD : 0;
            first_gp_fqs = false;
            WRITE_ONCE(rcu_state.gp_activity, jiffies);
            j = long(READ_ONCE(jiffies_till_next_fqs));
            continuing = false;
        } else {
            // Woken early: continue the wait that was running.
            WRITE_ONCE(rcu_state.gp_activity, jiffies);
            WARN_ON(signal_pending(current));
            // The rest of the interval: with a deadline of 1000 and jiffies at 998 the thread
            // sleeps 2 more ticks. jiffies may have passed the deadline since the test above, and
            // a negative j would mean an unlimited sleep in rcu_gp_wait, hence the correction to
            // 1.
            j = long(rcu_state.jiffies_force_qs - jiffies);
            if (j < 0)
                j = 1;
            gf = 0;
            continuing = true;
        }
    }
}

// Ends the grace period in a fixed order: the polled sequence, the node, then the global sequence.
// Last come the synchronous waiters, which must not wake before the period is over.
static void rcu_gp_cleanup()
{
    rcu_node *rnp = rcu_get_root();
    rcu_data *rdp = this_rdp();
    WRITE_ONCE(rcu_state.gp_activity, jiffies);
    raw_spin_lock_irq(&rnp->lock);
    rcu_state.gp_end = jiffies;
    unsigned long gp_duration = rcu_state.gp_end - rcu_state.gp_start;
    if (gp_duration > rcu_state.gp_max)
        rcu_state.gp_max = gp_duration;
    if (rcu_state.gp_seq_polled_snap)
        rcu_poll_gp_seq_end(&rcu_state.gp_seq_polled_snap);
    else
        rcu_state.gp_seq_polled_snap = 0;
    raw_spin_unlock_irq(&rnp->lock);

    // The end value is computed on a copy, for example 5 to 8, and given to the node while the
    // global sequence still shows a running period. A new period therefore cannot start until the
    // node has closed the old one.
    unsigned long new_gp_seq = rcu_state.gp_seq;
    rcu_seq_end(&new_gp_seq);
    bool needgp = false;
    raw_spin_lock_irq(&rnp->lock);
    if (WARN_ON_ONCE(rcu_preempt_blocked_readers_cgp(rnp)))
        pr_info("%s: blocked readers remain at clean-up\n", "rcu_gp_cleanup");
    WARN_ON_ONCE(rnp->qsmask);
    WRITE_ONCE(rnp->gp_seq, new_gp_seq);
    if (rnp == rdp->mynode)
        needgp = __note_gp_changes(rnp, rdp) || needgp;
    // The node's request lies beyond the period just ended, for example 12 against 8, so another
    // one must follow. Otherwise the field is pulled up to gp_seq, so that it does not fall behind
    // far enough to be misread after a wrap.
    if (ULONG_CMP_LT(rnp->gp_seq, rnp->gp_seq_needed))
        needgp = true;
    else
        WRITE_ONCE(rnp->gp_seq_needed, rnp->gp_seq);
    // The overload bit of the one CPU, from its current queue length.
    if (rnp->cbovldmask & rdp->grpmask) {
        if (!(qovld_calc > 0 && rcu_segcblist_n_cbs(&rdp->cblist) >= qovld_calc))
            WRITE_ONCE(rnp->cbovldmask, rnp->cbovldmask & ~rdp->grpmask);
    }
    raw_spin_unlock_irq(&rnp->lock);
    WRITE_ONCE(rcu_state.gp_activity, jiffies);
    rcu_gp_slow(gp_cleanup_delay);

    raw_spin_lock_irq(&rnp->lock);
    rcu_seq_end(&rcu_state.gp_seq);
    WRITE_ONCE(rcu_state.gp_state, RCU_GP_IDLE);
    // Compared again because the lock was released in between: a request made then saw a period in
    // progress, recorded its number and set no flag, leaving the start to this check.
    if (ULONG_CMP_LT(rnp->gp_seq, rnp->gp_seq_needed))
        needgp = true;
    // If rcu_accelerate_cbs returns true, its request has already set the INIT flag. The else
    // branch keeps that flag and drops a leftover forcing flag, which would otherwise carry over
    // into the next period.
    if (!rcu_accelerate_cbs(rnp, rdp) && needgp) {
        WRITE_ONCE(rcu_state.gp_flags, RCU_GP_FLAG_INIT);
        WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
    } else {
        WRITE_ONCE(rcu_state.gp_flags, u16(rcu_state.gp_flags & RCU_GP_FLAG_INIT));
    }
    raw_spin_unlock_irq(&rnp->lock);

    rcu_sr_normal_gp_cleanup();
}

// One round of the outer loop is one grace period. The inner loop repeats until rcu_gp_init really
// starts one, since a wake-up may find no request left. gp_state records the step reached for the
// diagnostics.
static int rcu_gp_kthread(void *)
{
    for (;;) {
        for (;;) {
            WRITE_ONCE(rcu_state.gp_state, RCU_GP_WAIT_GPS);
            rcu_gp_wait([] { return (READ_ONCE(rcu_state.gp_flags) & RCU_GP_FLAG_INIT) != 0; }, -1);
            WRITE_ONCE(rcu_state.gp_state, RCU_GP_DONE_GPS);
            if (rcu_gp_init())
                break;
            cond_resched();
            WRITE_ONCE(rcu_state.gp_activity, jiffies);
            WARN_ON(signal_pending(current));
        }
        rcu_gp_fqs_loop();
        WRITE_ONCE(rcu_state.gp_state, RCU_GP_CLEANUP);
        rcu_gp_cleanup();
        WRITE_ONCE(rcu_state.gp_state, RCU_GP_CLEANED);
        cond_resched(); // also runs the clean-up work queued for the waiters
    }
    return 0;
}

int rcu_spawn_gp_kthread()
{
    rcu_scheduler_fully_active = 1;
    task_struct *t = kthread_create(rcu_gp_kthread, nullptr, "%s", rcu_state.name);
    // On failure start-up continues and 0 is returned, but the worker threads below are not
    // started and gp_kthread stays null, so nobody drives grace periods.
    if (WARN_ONCE(IS_ERR(t), "%s: Could not start grace-period kthread, OOM is now expected behavior\n",
                  "rcu_spawn_gp_kthread"))
        return 0;
    if (kthread_prio) {
        sched_param sp = {};
        sp.sched_priority = kthread_prio;
        sched_setscheduler_nocheck(t, SCHED_FIFO, &sp);
    }
    unsigned long flags;
    raw_spin_lock_irqsave(&rcu_get_root()->lock, flags);
    // The activity times are set before the pointer is published, with a write barrier between, so
    // that a reader who sees the thread does not judge it by times from before it existed. Once
    // gp_kthread is set, rcu_gp_by_caller_phase is false and synchronize_rcu waits for the thread.
    WRITE_ONCE(rcu_state.gp_activity, jiffies);
    WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
    smp_wmb();
    WRITE_ONCE(rcu_state.gp_kthread, t);
    raw_spin_unlock_irqrestore(&rcu_get_root()->lock, flags);
    wake_up_process(t);
    rcu_spawn_exp_kworkers();
    rcu_spawn_core_kthreads();
    return 0;
}
early_initcall(rcu_spawn_gp_kthread);

int rcu_set_runtime_mode()
{
    rcu_scheduler_active = RCU_SCHEDULER_RUNNING;
    kfree_rcu_scheduler_running();
    return 0;
}
core_initcall(rcu_set_runtime_mode);

void rcu_scheduler_starting()
{
    // Must run before the first context switch: up to here a single task exists, and a grace
    // period ended by the caller needs no waiting. The node is brought level with the global
    // sequence before other tasks can make requests against it.
    WARN_ON(nr_context_switches() > 0);
    unsigned long flags = arch_local_irq_save();
    rcu_node *rnp = rcu_get_root();
    rnp->gp_seq = rnp->gp_seq_needed = rcu_state.gp_seq;
    arch_local_irq_restore(flags);
    rcu_scheduler_active = RCU_SCHEDULER_INIT;
}

// ---- the updater side -----------------------------------------------------------------------

// Gives the processor to the other runnable tasks once.  The boot task, which is the idle task,
// has no yield of its own and keeps its standing preemption count.
void rcu_let_others_run()
{
    if (current != idle_task(0))
        yield();
    else if (preempt_count() == 1)
        schedule_preempt_disabled();
    else
        schedule();
}

// A grace period the caller itself is: the polled sequence starts and ends, and the counters
// move by a whole grace period with every node's records following.
static void rcu_gp_by_caller()
{
    unsigned long snap = 0;
    rcu_poll_gp_seq_start_unlocked(&snap);
    rcu_poll_gp_seq_end_unlocked(&snap);
    unsigned long flags = arch_local_irq_save();
    // Adds one whole period and leaves the phase at 0: 8 becomes 12. The node's number and its
    // request move along, so nothing looks pending or running afterwards.
    WRITE_ONCE(rcu_state.gp_seq, rcu_state.gp_seq + (1ul << RCU_SEQ_CTR_SHIFT));
    rcu_node *rnp = rcu_get_root();
    rnp->gp_seq = rnp->gp_seq_needed = rcu_state.gp_seq;
    arch_local_irq_restore(flags);
}

// Before the scheduler runs there is no grace-period thread to end a grace period for the
// caller, so the caller ends one itself: on one CPU, once no reader is preempted inside its
// section and the caller is outside every section, every reader that began before has finished.
void rcu_early_grace_period()
{
    WARN_ON_ONCE(rcu_preempt_depth());
    while (rcu_preempt_has_tasks(rcu_get_root()))
        rcu_let_others_run();
    rcu_gp_by_caller();
}

// Whether grace periods are still the caller's to end: before the first switch with no thread
// started (the thread runs them from the moment it exists).
bool rcu_gp_by_caller_phase()
{
    return rcu_scheduler_active == RCU_SCHEDULER_INACTIVE && !READ_ONCE(rcu_state.gp_kthread);
}

static void wakeme_after_rcu(rcu_head *head)
{
    rcu_synchronize *rcu = container_of(head, rcu_synchronize, head);
    complete(&rcu->completion);
}

// The idle task must not sleep: it waits by letting the others run and time, and so the ticks,
// pass.
void rcu_wait_for_completion(completion *c)
{
    if (current != idle_task(0)) {
        wait_for_completion(c);
        return;
    }
    while (!try_wait_for_completion(c)) {
        rcu_let_others_run();
        if (try_wait_for_completion(c))
            break;
        udelay(100);
    }
}

void synchronize_rcu_normal()
{
    // The record lives on this stack and is linked into a list or callback queue, so the function
    // must not return before the completion fires.
    rcu_synchronize rs;
    if (READ_ONCE(rcu_normal_wake_from_gp) < 1) {
        init_completion(&rs.completion);
        call_rcu_hurry(&rs.head, wakeme_after_rcu);
        rcu_wait_for_completion(&rs.completion);
        return;
    }
    init_completion(&rs.completion);
    // Queued before the request: if the period were requested first, it could start without a mark
    // for this waiter, and no later period would be sure to follow.
    rcu_sr_push(&rs.head);
    (void)start_poll_synchronize_rcu();
    rcu_wait_for_completion(&rs.completion);
}

void synchronize_rcu()
{
    if (rcu_gp_by_caller_phase()) {
        // One task only, before the first switch: the call is itself a grace period.
        rcu_gp_by_caller();
        return;
    }
    if (rcu_gp_is_expedited())
        synchronize_rcu_expedited();
    else
        synchronize_rcu_normal();
}

unsigned long get_completed_synchronize_rcu() { return RCU_GET_STATE_COMPLETED; }

void get_completed_synchronize_rcu_full(rcu_gp_oldstate *rgosp)
{
    rgosp->rgos_norm = RCU_GET_STATE_COMPLETED;
    rgosp->rgos_exp = RCU_GET_STATE_COMPLETED;
}

unsigned long get_state_synchronize_rcu()
{
    // Orders the caller's earlier updates, such as unlinking an element, before the snapshot.
    // Without it the cookie could name a period that began before the update was visible to
    // readers.
    smp_mb();
    return rcu_seq_snap(&rcu_state.gp_seq_polled);
}

void get_state_synchronize_rcu_full(rcu_gp_oldstate *rgosp)
{
    smp_mb();
    rgosp->rgos_norm = rcu_seq_snap(&rcu_get_root()->gp_seq);
    rgosp->rgos_exp = rcu_seq_snap(&rcu_state.expedited_sequence);
}

static void start_poll_synchronize_rcu_common()
{
    rcu_data *rdp = this_rdp();
    rcu_node *rnp = rdp->mynode;
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    bool needwake = rcu_start_this_gp(rnp, rdp, rcu_seq_snap(&rcu_state.gp_seq));
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
    if (needwake)
        rcu_gp_kthread_wake();
}

unsigned long start_poll_synchronize_rcu()
{
    // The cookie is taken before the request. The other way round, the requested period could
    // already be running when the snapshot is made, and the cookie would then name a later one
    // that nobody asked for.
    unsigned long gp_seq = get_state_synchronize_rcu();
    start_poll_synchronize_rcu_common();
    return gp_seq;
}

void start_poll_synchronize_rcu_full(rcu_gp_oldstate *rgosp)
{
    get_state_synchronize_rcu_full(rgosp);
    start_poll_synchronize_rcu_common();
}

bool poll_state_synchronize_rcu(unsigned long oldstate)
{
    if (oldstate == RCU_GET_STATE_COMPLETED || rcu_seq_done_exact(&rcu_state.gp_seq_polled, oldstate)) {
        // On success the barrier orders the caller's next steps, such as freeing memory, after the
        // grace period that was found complete.
        smp_mb();
        return true;
    }
    return false;
}

bool poll_state_synchronize_rcu_full(rcu_gp_oldstate *rgosp)
{
    smp_mb();
    // One finished period of either kind is enough, since a normal and an expedited one each cover
    // all earlier readers. The completed cookie makes the answer true without looking at the
    // sequences.
    if (rgosp->rgos_norm == RCU_GET_STATE_COMPLETED || rcu_seq_done_exact(&rcu_get_root()->gp_seq, rgosp->rgos_norm) ||
        rgosp->rgos_exp == RCU_GET_STATE_COMPLETED || rcu_seq_done_exact(&rcu_state.expedited_sequence, rgosp->rgos_exp)) {
        smp_mb();
        return true;
    }
    return false;
}

void cond_synchronize_rcu(unsigned long oldstate)
{
    if (!poll_state_synchronize_rcu(oldstate))
        synchronize_rcu();
}

void cond_synchronize_rcu_full(rcu_gp_oldstate *rgosp)
{
    if (!poll_state_synchronize_rcu_full(rgosp))
        synchronize_rcu();
}

// ---- CPU bring-up ---------------------------------------------------------------------------

int rcutree_prepare_cpu(unsigned int cpu)
{
    (void)cpu;
    rcu_data *rdp = this_rdp();
    rcu_node *rnp = rcu_get_root();
    rdp->qlen_last_fqs_check = 0;
    rdp->n_force_qs_snap = READ_ONCE(rcu_state.n_force_qs);
    rdp->blimit = blimit;
    context_tracking_cpu.nesting = 1;
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    // A list that is already enabled is left as it is, so callbacks queued on it are not lost.
    if (!rcu_segcblist_is_enabled(&rdp->cblist))
        rcu_segcblist_init(&rdp->cblist);
    // No quiescent state has been noted, but core_needs_qs is false, so nothing is owed either.
    // The CPU gets its debt from __note_gp_changes once a period that includes it begins.
    rdp->cpu_no_qs.norm = true;
    rdp->gp_seq = rdp->gp_seq_needed = rnp->gp_seq;
    rdp->core_needs_qs = false;
    rdp->rcu_iw_pending = false;
    init_irq_work(&rdp->rcu_iw, rcu_iw_handler);
    init_irq_work(&rdp->defer_qs_iw, rcu_preempt_deferred_qs_handler);
    // One less than gp_seq, so the record differs from the node's number and
    // rcu_watching_snap_recheck may queue the first interrupt probe.
    rdp->rcu_iw_gp_seq = rdp->gp_seq - 1;
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
    rcu_state.n_online_cpus++;
    return 0;
}

void rcutree_report_cpu_starting(unsigned int cpu)
{
    (void)cpu;
    rcu_data *rdp = this_rdp();
    // A repeated call has no effect until rcutree_report_cpu_dead clears the mark.
    if (rdp->cpu_started)
        return;
    rdp->cpu_started = true;
    if (!(rcu_ct_state() & CT_RCU_WATCHING))
        atomic_add(CT_RCU_WATCHING, &context_tracking_cpu.state);
    rcu_node *rnp = rdp->mynode;
    unsigned long mask = rdp->grpmask, flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    // rcutree_report_cpu_dead clears the bit in qsmaskinitnext but not in expmaskinitnext, so a
    // CPU that returns is not counted in ncpus again.
    bool newcpu = !(rnp->expmaskinitnext & mask);
    // Takes effect with the next grace period, when rcu_gp_init copies the mask. The running one
    // does not wait for this CPU, and the warning below checks that.
    WRITE_ONCE(rnp->qsmaskinitnext, rnp->qsmaskinitnext | mask);
    WRITE_ONCE(rnp->expmaskinitnext, rnp->expmaskinitnext | mask);
    if (newcpu)
        rcu_state.ncpus++;
    rcu_gpnum_ovf(rnp, rdp);
    rdp->rcu_onl_gp_seq = READ_ONCE(rcu_state.gp_seq);
    rdp->rcu_onl_gp_state = READ_ONCE(rcu_state.gp_state);
    WARN_ON_ONCE(rnp->qsmask & mask);
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
    rdp->beenonline = true;
}

int rcutree_online_cpu(unsigned int cpu)
{
    (void)cpu;
    rcu_data *rdp = this_rdp();
    unsigned long flags;
    raw_spin_lock_irqsave(&rdp->mynode->lock, flags);
    rdp->mynode->ffmask |= rdp->grpmask;
    raw_spin_unlock_irqrestore(&rdp->mynode->lock, flags);
    return 0;
}

void rcutree_report_cpu_dead()
{
    rcu_data *rdp = this_rdp();
    rcu_node *rnp = rdp->mynode;
    WARN_ON_ONCE(rdp->cpu_no_qs.exp);
    rcu_preempt_deferred_qs(current);
    unsigned long mask = rdp->grpmask, flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    rdp->rcu_ofl_gp_seq = READ_ONCE(rcu_state.gp_seq);
    rdp->rcu_ofl_gp_state = READ_ONCE(rcu_state.gp_state);
    // A running period may still wait for this CPU, which will not report again, so the report is
    // made now. It releases the node lock, and the lock must be taken again before the mask is
    // changed.
    if (rnp->qsmask & mask) {
        rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
        raw_spin_lock_irqsave(&rnp->lock, flags);
    }
    WRITE_ONCE(rnp->qsmaskinitnext, rnp->qsmaskinitnext & ~mask);
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
    rdp->cpu_started = false;
}

// ---- start-up -------------------------------------------------------------------------------

static void rcu_bootup_announce_oddness()
{
    if (rcu_fanout_leaf != RCU_FANOUT_LEAF)
        pr_info("\tBoot-time adjustment of leaf fanout to %d.\n", rcu_fanout_leaf);
    if (blimit != 10)
        pr_info("\tBoot-time adjustment of callback invocation limit to %ld.\n", blimit);
    if (qhimark != 10000)
        pr_info("\tBoot-time adjustment of callback high-water mark to %ld.\n", qhimark);
    if (qlowmark != 100)
        pr_info("\tBoot-time adjustment of callback low-water mark to %ld.\n", qlowmark);
    if (qovld != 20000)
        pr_info("\tBoot-time adjustment of callback overload level to %ld.\n", qovld);
    if (jiffies_till_first_fqs != ~0ul)
        pr_info("\tBoot-time adjustment of first FQS scan delay to %ld jiffies.\n", long(jiffies_till_first_fqs));
    if (jiffies_till_next_fqs != ~0ul)
        pr_info("\tBoot-time adjustment of subsequent FQS scan delay to %ld jiffies.\n", long(jiffies_till_next_fqs));
    if (jiffies_till_sched_qs != ~0ul)
        pr_info("\tBoot-time adjustment of scheduler-enlistment delay to %ld jiffies.\n", long(jiffies_till_sched_qs));
    if (rcu_kick_kthreads)
        pr_info("\tKick kthreads if too-long grace period.\n");
    if (gp_preinit_delay)
        pr_info("\tRCU debug GP pre-init slowdown %d jiffies.\n", gp_preinit_delay);
    if (gp_init_delay)
        pr_info("\tRCU debug GP init slowdown %d jiffies.\n", gp_init_delay);
    if (gp_cleanup_delay)
        pr_info("\tRCU debug GP cleanup slowdown %d jiffies.\n", gp_cleanup_delay);
    if (!use_softirq)
        pr_info("\tRCU_SOFTIRQ processing moved to rcuc kthreads.\n");
    rcupdate_announce_bootup_oddness();
}

static void sanitize_kthread_prio()
{
    int kthread_prio_in = kthread_prio;
    // Limits the priority to 0..99, so -5 becomes 0 and 120 becomes 99. With 0,
    // rcu_spawn_gp_kthread leaves the thread's scheduling policy alone.
    kthread_prio = clamp(kthread_prio, 0, 99);
    if (kthread_prio != kthread_prio_in)
        pr_alert("%s: Limited prio to %d from %d\n", "sanitize_kthread_prio", kthread_prio, kthread_prio_in);
}

static void rcu_init_geometry()
{
    // The integer division gives 1 / 256 = 0, so the default is 3 ticks. Values given at boot are
    // kept; the scheduler-enlistment delay is derived after both are settled.
    unsigned long d = RCU_JIFFIES_TILL_FORCE_QS + 1 / RCU_JIFFIES_FQS_DIV; // one CPU
    if (jiffies_till_first_fqs == ~0ul)
        jiffies_till_first_fqs = d;
    if (jiffies_till_next_fqs == ~0ul)
        jiffies_till_next_fqs = d;
    adjust_jiffies_till_sched_qs();
    if (rcu_fanout_leaf == RCU_FANOUT_LEAF)
        return;
    pr_info("Adjusting geometry for rcu_fanout_leaf=%d, nr_cpu_ids=%u\n", rcu_fanout_leaf, nr_cpu_ids);
    // A leaf fanout outside 2 to 32, such as 64, goes back to the default with a warning.
    if (rcu_fanout_leaf < 2 || rcu_fanout_leaf > 32) {
        rcu_fanout_leaf = RCU_FANOUT_LEAF;
        WARN_ON(1);
    }
}

static void rcu_dump_rcu_node_tree()
{
    pr_info("rcu_node tree layout dump\n");
    pr_info(" ");
    rcu_node *rnp = rcu_get_root();
    pr_cont("%d:%d ^%d  ", rnp->grplo, rnp->grphi, rnp->grpnum);
    pr_cont("\n");
}

static void rcu_init_one()
{
    constexpr int rcu_num_lvls = 1;
    if (rcu_num_lvls != 1)
        panic("rcu_init_one: rcu_num_lvls out of range");
    rcu_state.level[0] = &rcu_state.node[0];
    rcu_node *rnp = rcu_get_root();
    raw_spin_lock_init(&rnp->lock);
    // The three numbers start level with the global sequence, so the node shows no running period
    // and no outstanding request.
    rnp->gp_seq = rnp->gp_seq_needed = rnp->completedqs = rcu_state.gp_seq;
    rnp->qsmask = rnp->qsmaskinit = rnp->qsmaskinitnext = 0;
    rnp->expmask = rnp->expmaskinit = rnp->expmaskinitnext = 0;
    rnp->grplo = 0;
    rnp->grphi = int(nr_cpu_ids) - 1;
    // The root has no bit in any parent. Reports stop there because parent is null, and the tree
    // walks in this file rely on that.
    rnp->grpmask = 0;
    rnp->grpnum = 0;
    rnp->level = 0;
    rnp->parent = nullptr;
    INIT_LIST_HEAD(&rnp->blkd_tasks);
    rnp->gp_tasks = rnp->exp_tasks = rnp->boost_tasks = nullptr;
    mutex_init(&rnp->kthread_mutex);
    for (swait_queue_head &q : rnp->exp_wq)
        init_swait_queue_head(&q);
    rnp->exp_seq_rq = rcu_state.expedited_sequence;
    rnp->exp_seq_poll_rq = RCU_GET_STATE_COMPLETED;
    init_swait_queue_head(&rcu_state.gp_wq);
    init_swait_queue_head(&rcu_state.expedited_wq);

    rcu_data *rdp = this_rdp();
    // Must be set before rcu_boot_init_percpu_data and the bring-up steps, which reach the node
    // through mynode. With grplo at 0 the CPU's bit is 1 << 0 = 1.
    rdp->mynode = rnp;
    rdp->grpmask = 1ul << (0 - rnp->grplo);
}

// The per-CPU record before its CPU is prepared.
static void rcu_boot_init_percpu_data(int cpu)
{
    rcu_data *rdp = this_rdp();
    rdp->grpmask = 1ul << (cpu - rdp->mynode->grplo);
    INIT_WORK(&rdp->strict_work, nullptr);
    WARN_ON_ONCE(context_tracking_cpu.nesting != 1);
    WARN_ON_ONCE(!(rcu_ct_state() & CT_RCU_WATCHING));
    rdp->barrier_seq_snap = rcu_state.barrier_sequence;
    rdp->rcu_ofl_gp_seq = rcu_state.gp_seq;
    rdp->rcu_ofl_gp_state = RCU_GP_CLEANED;
    rdp->rcu_onl_gp_seq = rcu_state.gp_seq;
    rdp->rcu_onl_gp_state = RCU_GP_CLEANED;
    rdp->cpu = cpu;
}

void rcu_init()
{
    rcu_state.name = "rcu_preempt";
    pr_info("Preemptible hierarchical RCU implementation.\n");
    if (rcu_fanout_exact)
        pr_info("\tHierarchical RCU autobalancing is disabled.\n");
    rcu_bootup_announce_oddness();
    if (nohz_full_patience_delay < 0) {
        pr_info("\tRCU NOCB CPU patience negative (%d), resetting to zero.\n", nohz_full_patience_delay);
        nohz_full_patience_delay = 0;
    } else if (nohz_full_patience_delay > 5000) {
        pr_info("\tRCU NOCB CPU patience too large (%d), resetting to %ld.\n", nohz_full_patience_delay, 5000l);
        nohz_full_patience_delay = 5000;
    } else if (nohz_full_patience_delay) {
        pr_info("\tRCU NOCB CPU patience set to %d milliseconds.\n", nohz_full_patience_delay);
    }
    sanitize_kthread_prio();
    rcu_init_geometry();
    rcu_init_one();
    mutex_init(&rcu_state.barrier_mutex);
    mutex_init(&rcu_state.exp_mutex);
    mutex_init(&rcu_state.exp_wake_mutex);
    init_completion(&rcu_state.barrier_completion);
    INIT_WORK(&rcu_state.srs_cleanup_work, rcu_sr_normal_gp_cleanup_work);
    rcu_boot_init_percpu_data(0);
    if (dump_tree)
        rcu_dump_rcu_node_tree();
    if (use_softirq)
        open_softirq(RCU_SOFTIRQ, rcu_core_si);
    // The three steps depend on their order: the first prepares the record and its callback list,
    // the second enters the CPU in the masks that grace periods copy, and the third marks it fully
    // online so that interrupt probes may be sent to it.
    rcutree_prepare_cpu(0);
    rcutree_report_cpu_starting(0);
    rcutree_online_cpu(0);
    rcu_gp_wq = alloc_workqueue("rcu_gp", WQ_MEM_RECLAIM, 0);
    WARN_ON(!rcu_gp_wq);
    sync_wq = alloc_workqueue("sync_wq", WQ_MEM_RECLAIM, 0);
    WARN_ON(!sync_wq);
    if (rcu_normal_wake_from_gp < 0)
        rcu_normal_wake_from_gp = 1;
    // A negative setting derives the overload level from the high-water mark, so 10000 gives
    // 20000. A setting of 0 turns the overload check in rcu_gp_cleanup off, as that asks for a
    // level above 0.
    qovld_calc = qovld < 0 ? 2 * qhimark : qovld;
    rcu_barrier_last_throttle = jiffies - 63; // the first throttled barrier runs at once
    rcu_exp_init();
}

// ---- diagnostics ----------------------------------------------------------------------------

unsigned long rcu_get_gp_seq() { return READ_ONCE(rcu_state.gp_seq); }
unsigned long rcu_exp_batches_completed() { return rcu_state.expedited_sequence; }
int rcu_get_gp_kthreads_prio() { return kthread_prio; }
unsigned long rcu_get_gpwrap_count(int cpu) { return cpu == 0 ? READ_ONCE(this_rdp()->gpwrap_count) : 0; }
void rcu_set_gpwrap_lag(unsigned long lag_gps)
{
    // The lag is given in grace periods and stored in sequence units, four to a period: 3 becomes
    // 12. A lag of 0 restores the default.
    seq_gpwrap_lag = lag_gps ? lag_gps << RCU_SEQ_CTR_SHIFT : 0x3ffffffful;
}

void rcutorture_get_gp_data(int *flags, unsigned long *gp_seq)
{
    *flags = READ_ONCE(rcu_state.gp_flags);
    *gp_seq = rcu_seq_current_val(READ_ONCE(rcu_state.gp_seq));
}

u64 rcutorture_gather_gp_seqs()
{
    // Packs the low bits of three sequences into one number: 16 bits of the normal one from bit
    // 40, 24 bits of the expedited one from bit 16, and 16 bits of the polled one at the bottom.
    // The fields do not overlap, and rcutorture_format_gp_seqs takes them apart the same way.
    // Values 0x12, 0x34 and 0x56 print as g0012:e000034:p0056.
    return (u64(rcu_state.gp_seq & 0xffff) << 40) | (u64(rcu_state.expedited_sequence & 0xffffff) << 16) |
           u64(rcu_state.gp_seq_polled & 0xffff);
}

void rcutorture_format_gp_seqs(u64 seqs, char *cp, size_t len)
{
    snprintf(cp, len, "g%04x:e%06x:p%04x", unsigned((seqs >> 40) & 0xffff), unsigned((seqs >> 16) & 0xffffff),
             unsigned(seqs & 0xffff));
}

void rcu_gp_slow_register(atomic_t *rgssp)
{
    // One counter can be registered at a time; a second registration warns and replaces the first.
    // The counter must stay valid until it is unregistered, since rcu_gp_slow reads it from the
    // grace-period thread.
    WARN_ON_ONCE(rcu_gp_slow_suppress);
    WRITE_ONCE(rcu_gp_slow_suppress, rgssp);
}

void rcu_gp_slow_unregister(atomic_t *rgssp)
{
    // Passing null is accepted, and so is unregistering when nothing is registered; a warning
    // comes only when a different counter is in place. The pointer is cleared in every case.
    WARN_ON_ONCE(rgssp && rgssp != rcu_gp_slow_suppress && rcu_gp_slow_suppress);
    WRITE_ONCE(rcu_gp_slow_suppress, nullptr);
}

void rcu_gp_set_torture_wait(int) {}
void rcu_async_hurry() {}
void rcu_async_relax() {}
// The answer is constant, so the two calls above have no state to change.
bool rcu_async_should_hurry() { return true; }

} // namespace vorel
