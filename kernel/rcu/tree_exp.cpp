// Expedited grace periods.  One runs at a time under exp_mutex: it examines every CPU at once
// (on this one-CPU build the CPU running the request is itself a quiescent state), records the
// readers already preempted inside their sections in the node's exp_tasks, and ends when the
// last of them leaves.  Concurrent requests that a running or following expedited grace period
// covers wait on the node's exp_wq slot of their sequence number; the wake phase runs under
// exp_wake_mutex so that the next one may start meanwhile.  Also the switches that select
// expediting (boot, "rcupdate.rcu_expedited", "rcupdate.rcu_normal"), the polled expedited
// interface and the expedited stall report.
#define pr_fmt(fmt) "rcu: " fmt

#include "rcu.h"

#include <asm/delay.h>
#include <vorel/bug.h>
#include <vorel/console.h>
#include <vorel/context_tracking.h>
#include <vorel/cpumask.h>
#include <vorel/err.h>
#include <vorel/hardirq.h>
#include <vorel/jiffies.h>
#include <vorel/kthread.h>
#include <vorel/moduleparam.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/smp.h>
#include <vorel/srcu.h>

namespace vorel {

constinit int rcu_normal_after_boot = 0;
// Boot-time expediting: 1 until rcu_end_inkernel_boot.
constinit atomic_t rcu_expedited_nesting = ATOMIC_INIT(1);
static constinit bool rcu_boot_ended = false;
constinit kthread_worker *rcu_exp_gp_kworker = nullptr;
constinit kthread_worker *rcu_exp_par_gp_kworker = nullptr;

module_param_named("rcupdate.", rcu_normal_after_boot, rcu_normal_after_boot, int, 0444);

// The setting is ignored during RCU_SCHEDULER_INIT, so that synchronize_rcu_expedited does the
// work itself at that stage instead of handing over to synchronize_rcu_normal.
bool rcu_gp_is_normal() { return READ_ONCE(rcu_normal) && rcu_scheduler_active != RCU_SCHEDULER_INIT; }
// Either the switch or a non-zero nesting count selects expediting, so rcu_expedite_gp and
// rcu_unexpedite_gp calls must be balanced.
bool rcu_gp_is_expedited() { return rcu_expedited || atomic_read(&rcu_expedited_nesting); }
void rcu_expedite_gp() { atomic_inc(&rcu_expedited_nesting); }
void rcu_unexpedite_gp() { atomic_dec(&rcu_expedited_nesting); }

void rcu_end_inkernel_boot()
{
    // Drops the reference the count was initialised with. Expediting goes on if other holders
    // remain or rcu_expedited is set.
    rcu_unexpedite_gp();
    if (rcu_normal_after_boot)
        WRITE_ONCE(rcu_normal, 1);
    rcu_boot_ended = true;
}

bool rcu_inkernel_boot_has_ended() { return rcu_boot_ended; }

void rcupdate_announce_bootup_oddness()
{
    // Listed in order of precedence, so one of the three messages at most is printed.
    if (rcu_normal)
        pr_info("\tNo expedited grace period (rcu_normal).\n");
    else if (rcu_normal_after_boot)
        pr_info("\tNo expedited grace period (rcu_normal_after_boot).\n");
    else if (rcu_expedited)
        pr_info("\tAll grace periods are expedited (rcu_expedited).\n");
    if (rcu_cpu_stall_suppress)
        pr_info("\tRCU CPU stall warnings suppressed (rcu_cpu_stall_suppress).\n");
    if (rcu_cpu_stall_timeout != 21)
        pr_info("\tRCU CPU stall warnings timeout set to %d (rcu_cpu_stall_timeout).\n", rcu_cpu_stall_timeout);
    srcu_bootup_announce();
}

// ---- the expedited sequence -----------------------------------------------------------------

static void rcu_exp_gp_seq_start() { rcu_seq_start(&rcu_state.expedited_sequence); }
// The barrier after the end keeps what follows, such as the test for waiters, from being ordered
// before the new sequence value.
static void rcu_exp_gp_seq_end()
{
    rcu_seq_end(&rcu_state.expedited_sequence);
    smp_mb();
}
// The barrier orders the caller's earlier updates before the sample. The value returned is reached
// once a grace period that started after this point has ended; one already running is not enough.
static unsigned long rcu_exp_gp_seq_snap()
{
    smp_mb();
    return rcu_seq_snap(&rcu_state.expedited_sequence);
}
static bool rcu_exp_gp_seq_done(unsigned long s) { return rcu_seq_done(&rcu_state.expedited_sequence, s); }
static bool rcu_exp_root_done(unsigned long);
// Four queues are shared by the low two bits of the counter: counters 4 to 7 use slots 0 to 3, and
// 8 shares slot 0 with 4. Waiters test their own s, so a wake-up meant for the other counter just
// costs a recheck.
static swait_queue_head *rcu_exp_wq(rcu_node *rnp, unsigned long s) { return &rnp->exp_wq[rcu_seq_ctr(s) & 0x3]; }

// Both conditions are needed: no preempted reader still blocking, and no CPU or child node yet to
// report. The two reads are consistent with each other only under the node lock.
static bool sync_rcu_exp_done(rcu_node *rnp) { return !READ_ONCE(rnp->exp_tasks) && !READ_ONCE(rnp->expmask); }
// Takes the node as an integer so that it fits the condition signature of rcu_exp_wait_event, and
// holds the node lock to see both fields at one moment.
static bool rcu_exp_root_done(unsigned long rnp_addr)
{
    auto *rnp = reinterpret_cast<rcu_node *>(rnp_addr);
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    bool ret = sync_rcu_exp_done(rnp);
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
    return ret;
}

// Waits uninterruptibly on q until cond_fn(arg) holds, at most timeout ticks (MAX_SCHEDULE_TIMEOUT:
// without limit); true when it holds.  The idle task, which must not sleep, lets the others
// run and time pass instead.
static bool rcu_exp_wait_event(swait_queue_head *q, bool (*cond_fn)(unsigned long), unsigned long arg, long timeout,
                               bool exclusive)
{
    if (current == idle_task(0)) {
        unsigned long end = jiffies + (unsigned long)(timeout);
        while (!cond_fn(arg)) {
            // The unlimited value is tested first, because end has no meaning for it.
            if (timeout != MAX_SCHEDULE_TIMEOUT && time_after_eq(jiffies, end))
                return false;
            rcu_let_others_run();
            if (!cond_fn(arg))
                udelay(100);
        }
        return true;
    }
    swait_queue w;
    init_swait_queue(&w, current);
    long left = timeout;
    bool ok;
    for (;;) {
        // Joining the queue and setting the task state come before the condition is tested. In the
        // opposite order, a wake-up between the test and the sleep would be lost.
        if (exclusive)
            prepare_to_swait_exclusive(q, &w, TASK_UNINTERRUPTIBLE);
        else
            (void)prepare_to_swait_event(q, &w, TASK_UNINTERRUPTIBLE);
        ok = cond_fn(arg);
        // After the time has run out the loop still comes back here once, so a condition that
        // became true during the last sleep counts as success.
        if (ok || !left)
            break;
        left = schedule_timeout(left);
    }
    finish_swait(q, &w);
    // Tests once more after leaving the queue, so a condition that came true right at the timeout
    // is not reported as a failure.
    return ok || cond_fn(arg);
}

// ---- reporting ------------------------------------------------------------------------------

// Node lock held; released.  Walks up while the node is done and wakes the waiter at the root.
static void __rcu_report_exp_rnp(rcu_node *rnp, bool wake, unsigned long flags)
{
    for (;;) {
        // A node with readers or bits left stops the walk; the report that clears the last of them
        // will continue it from there.
        if (!sync_rcu_exp_done(rnp)) {
            // Priority boosting of the remaining readers would start here; this build has none.
            raw_spin_unlock_irqrestore(&rnp->lock, flags);
            return;
        }
        if (!rnp->parent) {
            raw_spin_unlock_irqrestore(&rnp->lock, flags);
            // wake is false while the CPUs are still being selected, when the requester has not
            // begun to wait and will test the condition itself.
            if (wake) {
                smp_mb();
                swake_up_one(&rcu_state.expedited_wq);
            }
            return;
        }
        // The bit is read before the child's lock is dropped, and the parent's is taken
        // afterwards, so two node locks are not held together.
        unsigned long mask = rnp->grpmask;
        raw_spin_unlock(&rnp->lock);
        rnp = rnp->parent;
        raw_spin_lock(&rnp->lock);
        // The parent must still be waiting for this child; a bit already clear would mean that the
        // child reported twice.
        WARN_ON_ONCE(!(rnp->expmask & mask));
        WRITE_ONCE(rnp->expmask, rnp->expmask & ~mask);
    }
}

void rcu_report_exp_rnp(rcu_node *rnp, bool wake)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    __rcu_report_exp_rnp(rnp, wake, flags);
}

// Node lock held; released.
static void rcu_report_exp_cpu_mult(rcu_node *rnp, unsigned long flags, unsigned long mask, bool wake)
{
    // Nothing in mask is still awaited, so an earlier report got here first; going on could wake
    // the waiter a second time.
    if (!(rnp->expmask & mask)) {
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    WRITE_ONCE(rnp->expmask, rnp->expmask & ~mask);
    rcu_data *rdp = this_rdp();
    // This CPU's deferred request is cancelled together with its bit, so that a later quiescent
    // state is not reported for a request already met.
    if (mask & rdp->grpmask)
        WRITE_ONCE(rdp->cpu_no_qs.exp, false);
    __rcu_report_exp_rnp(rnp, wake, flags);
}

void rcu_report_exp_rdp(rcu_data *rdp)
{
    WRITE_ONCE(rdp->cpu_no_qs.exp, false);
    unsigned long flags;
    raw_spin_lock_irqsave(&rdp->mynode->lock, flags);
    rcu_report_exp_cpu_mult(rdp->mynode, flags, rdp->grpmask, true);
}

// ---- selecting the CPUs ---------------------------------------------------------------------

static void sync_exp_reset_tree_hotplug()
{
    // ncpus works as a change marker: while it equals the snapshot, expmaskinit is still current
    // and the node lock is not needed.
    int ncpus = READ_ONCE(rcu_state.ncpus);
    if (likely(ncpus == rcu_state.ncpus_snap))
        return;
    rcu_state.ncpus_snap = ncpus;
    // The one node is the root: it has no ancestor to tell of its first CPU.
    rcu_node *rnp = rcu_get_root();
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    rnp->expmaskinit = rnp->expmaskinitnext;
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
}

// Prepares the node for a new grace period: expmask is reloaded with the CPUs to wait for, and
// exp_tasks is pointed at the readers already preempted.
static void sync_exp_reset_tree()
{
    sync_exp_reset_tree_hotplug();
    rcu_node *rnp = rcu_get_root();
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    // The previous grace period must have cleared every bit before it ended.
    WARN_ON_ONCE(rnp->expmask);
    WRITE_ONCE(rnp->expmask, rnp->expmaskinit);
    // Recorded here as well as in the selection step, since that step is skipped when expmask is
    // zero and the blocked readers must be waited for even then.
    if (rcu_preempt_has_tasks(rnp))
        WRITE_ONCE(rnp->exp_tasks, rnp->blkd_tasks.next);
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
}

static bool rcu_is_cpu_rrupt_from_idle() { return context_tracking_cpu.nesting == 0; }

// Run on the CPU an expedited grace period waits for.
static void rcu_exp_handler(void *)
{
    int depth = rcu_preempt_depth();
    rcu_data *rdp = this_rdp();
    rcu_node *rnp = rdp->mynode;
    task_struct *t = current;
    // Called with the CPU's bit still set and no request outstanding; anything else is reported
    // once and ignored.
    if (WARN_ON_ONCE(!(READ_ONCE(rnp->expmask) & rdp->grpmask) || READ_ONCE(rdp->cpu_no_qs.exp)))
        return;
    if (!depth) {
        // Outside any reader, with neither preemption nor bottom halves disabled, or with the CPU
        // idle, the present moment is already a quiescent state and is reported at once.
        if (!(preempt_count() & (PREEMPT_MASK | SOFTIRQ_MASK)) || rcu_is_cpu_rrupt_from_idle()) {
            rcu_report_exp_rdp(rdp);
        } else {
            // Disabled preemption or bottom halves also count as a reader, so the report is put
            // off. The flags ask the next quiescent state to make it, and the reschedule request
            // brings that about soon.
            WRITE_ONCE(rdp->cpu_no_qs.exp, true);
            WRITE_ONCE(rdp->rcu_urgent_qs, true);
            set_tsk_thread_flag(t, tif_need_resched);
        }
        return;
    }
    if (depth > 0) {
        unsigned long flags;
        raw_spin_lock_irqsave(&rnp->lock, flags);
        // Checked again under the lock, in case the CPU's bit was cleared since the first test.
        // The hint makes the outermost rcu_read_unlock take the slow path, where the report can be
        // made.
        if (rnp->expmask & rdp->grpmask) {
            WRITE_ONCE(rdp->cpu_no_qs.exp, true);
            t->rcu_read_unlock_special.b.exp_hint = true;
        }
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    // A negative nesting depth means unbalanced read-side calls; it is reported and the CPU's bit
    // is left set.
    WARN_ON_ONCE(1);
}

// Splits the work in two: CPUs already known to be quiescent are collected in mask_ofl_test and
// reported together at the end, and the rest are examined through rcu_exp_handler.
static void sync_rcu_exp_select_node_cpus(rcu_node *rnp)
{
    unsigned long flags, mask_ofl_test = 0;
    rcu_data *rdp = this_rdp();
    raw_spin_lock_irqsave(&rnp->lock, flags);
    // The node's one CPU.
    unsigned long mask = rdp->grpmask;
    int snap = 0;
    // The CPU running this code is in no reader of its own, and an offline one has none, so both
    // count as quiescent.
    if (smp_processor_id() == unsigned(rdp->cpu) || !(rnp->qsmaskinitnext & mask)) {
        mask_ofl_test |= mask;
    } else {
        // The state bits are masked off, leaving the part that changes when the CPU enters or
        // leaves a quiescent period. If RCU is not watching, it is in one now; otherwise the value
        // is kept for comparison.
        snap = atomic_read(&context_tracking_cpu.state) & ~CT_STATE_MASK;
        if (!(snap & CT_RCU_WATCHING))
            mask_ofl_test |= mask;
        else
            rdp->exp_watching_snap = snap;
    }
    unsigned long mask_ofl_ipi = rnp->expmask & ~mask_ofl_test;
    // The lock was dropped since sync_exp_reset_tree, so a reader may have been preempted in
    // between; the pointer is taken afresh from the head of the list.
    if (rcu_preempt_has_tasks(rnp))
        WRITE_ONCE(rnp->exp_tasks, rnp->blkd_tasks.next);
    raw_spin_unlock_irqrestore(&rnp->lock, flags);

    if (mask_ofl_ipi & mask) {
        int now = atomic_read(&context_tracking_cpu.state) & ~CT_STATE_MASK;
        // A changed value shows that the CPU went through a quiescent period after the first look,
        // so there is no need to disturb it.
        if (now != rdp->exp_watching_snap || smp_processor_id() == unsigned(rdp->cpu)) {
            mask_ofl_test |= mask;
        } else {
            // The handler expects to run as an interrupt would, hence with interrupts off.
            unsigned long irqf = arch_local_irq_save();
            rcu_exp_handler(nullptr);
            arch_local_irq_restore(irqf);
        }
    }
    if (mask_ofl_test) {
        raw_spin_lock_irqsave(&rnp->lock, flags);
        // rcu_report_exp_cpu_mult releases the lock taken above. No wake-up is asked for, because
        // the wait starts after the selection and tests the condition first.
        rcu_report_exp_cpu_mult(rnp, flags, mask_ofl_test, false);
    }
}

static void sync_rcu_exp_select_cpus()
{
    sync_exp_reset_tree();
    // The one leaf is the last leaf, whose step always runs here rather than on the per-node
    // worker.
    rcu_node *rnp = rcu_get_root();
    if (READ_ONCE(rnp->expmask))
        sync_rcu_exp_select_node_cpus(rnp);
}

// ---- waiting, the stall report and waking ---------------------------------------------------

static void synchronize_rcu_expedited_stall(unsigned long jiffies_start, unsigned long j)
{
    rcu_node *rnp_root = rcu_get_root();
    rcu_node *rnp = rnp_root; // the one leaf
    rcu_data *rdp = this_rdp();
    pr_err("INFO: %s detected expedited stalls on CPUs/tasks: {", rcu_state.name);
    int ndetected = 0;
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    if (rnp->exp_tasks) {
        // exp_tasks points into blkd_tasks, and every entry from there to the end of the list
        // blocks this grace period; entries before it do not.
        for (list_head *p = rnp->exp_tasks; p != &rnp->blkd_tasks; p = p->next) {
            task_struct *t = container_of(p, task_struct, rcu_node_entry);
            pr_cont(" P%d", t->pid);
            ndetected++;
        }
    }
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
    unsigned long mask = rdp->grpmask;
    if (READ_ONCE(rnp->expmask) & mask) {
        ndetected++;
        // Each pair of characters is indexed by 0 or 1. O means offline, o and N absent from
        // expmaskinit and expmaskinitnext, D that no deferred report is requested; a dot means the
        // opposite. An online CPU in both masks with none requested prints ...D.
        pr_cont(" %d-%c%c%c%c", rdp->cpu, "O."[!!cpu_online(unsigned(rdp->cpu))], "o."[!!(mask & rnp->expmaskinit)],
                "N."[!!(mask & rnp->expmaskinitnext)], "D."[!!READ_ONCE(rdp->cpu_no_qs.exp)]);
    }
    pr_cont(" } %lu jiffies s: %lu root: %#lx/%c\n", j - jiffies_start, rcu_state.expedited_sequence,
            READ_ONCE(rnp_root->expmask), ".T"[!!READ_ONCE(rnp_root->exp_tasks)]);
    // The lock was taken after the timeout, so the last blocker may have left in the meantime;
    // then there is nothing to show but that the stall is over.
    if (ndetected) {
        // Every non-root node that is not done; the one node is the root.
        pr_err("blocking rcu_node structures (internal RCU debug):");
        pr_cont("\n");
    } else {
        pr_err("INFO: Expedited stall ended before state dump start\n");
    }
    // Read again instead of reusing the earlier result, so a CPU that has reported since then is
    // not dumped.
    if (READ_ONCE(rnp->expmask) & mask)
        dump_cpu_task(rdp->cpu);
    if (rcu_exp_stall_task_details) {
        raw_spin_lock_irqsave(&rnp->lock, flags);
        if (rnp->exp_tasks) {
            for (list_head *p = rnp->exp_tasks; p != &rnp->blkd_tasks; p = p->next)
                sched_show_task(container_of(p, task_struct, rcu_node_entry));
        }
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
    }
}

static void synchronize_rcu_expedited_wait()
{
    rcu_node *rnp_root = rcu_get_root();
    unsigned long jiffies_start = jiffies;
    unsigned long jiffies_stall = rcu_exp_jiffies_till_stall_check();
    for (;;) {
        // The exclusive wait matches swake_up_one in __rcu_report_exp_rnp: the one requester
        // holding exp_mutex is the waiter.
        if (rcu_exp_wait_event(&rcu_state.expedited_wq, rcu_exp_root_done, (unsigned long)rnp_root,
                               long(jiffies_stall), true))
            return;
        // With reports suppressed, the same interval is simply waited for again.
        if (rcu_stall_is_suppressed())
            continue;
        nbcon_cpu_emergency_enter();
        synchronize_rcu_expedited_stall(jiffies_start, jiffies);
        nbcon_cpu_emergency_exit();
        panic_on_rcu_stall();
        // Later reports come further apart: a check interval of 100 ticks gives 3 * 100 + 3 = 303.
        jiffies_stall = 3 * rcu_exp_jiffies_till_stall_check() + 3;
    }
}

static void rcu_exp_wait_wake(unsigned long s)
{
    synchronize_rcu_expedited_wait();
    // Taken before the sequence ends. A following grace period may begin once exp_mutex is free,
    // but it cannot end before the waiters of this one have been woken.
    mutex_lock(&rcu_state.exp_wake_mutex);
    // The polled sequence is closed first, so that whoever sees the expedited sequence done also
    // finds the polled state up to date.
    rcu_poll_gp_seq_end_unlocked(&rcu_state.gp_seq_polled_exp_snap);
    rcu_exp_gp_seq_end();
    rcu_node *rnp = rcu_get_root();
    // The fast path of exp_funnel_lock does not write exp_seq_rq, so it is brought up to s here.
    // The second test under the lock keeps a newer request from being lowered.
    if (ULONG_CMP_LT(READ_ONCE(rnp->exp_seq_rq), s)) {
        unsigned long flags;
        raw_spin_lock_irqsave(&rnp->lock, flags);
        if (ULONG_CMP_LT(rnp->exp_seq_rq, s))
            WRITE_ONCE(rnp->exp_seq_rq, s);
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
    }
    // Orders the sequence and request updates before the look for waiters; it pairs with a waiter
    // queueing itself before it tests the condition.
    smp_mb();
    swake_up_all(rcu_exp_wq(rnp, s));
    mutex_unlock(&rcu_state.exp_wake_mutex);
}

static void rcu_exp_sel_wait_wake(unsigned long s)
{
    sync_rcu_exp_select_cpus();
    rcu_exp_wait_wake(s);
}

namespace {
// Lives on the stack of synchronize_rcu_expedited and carries the sequence number to the worker,
// so that function must not return while the worker may still use it.
struct rcu_exp_work {
    unsigned long rew_s;
    kthread_work rew_work;
};
} // namespace

static void wait_rcu_exp_gp(kthread_work *wp)
{
    rcu_exp_work *rewp = container_of(wp, rcu_exp_work, rew_work);
    rcu_exp_sel_wait_wake(rewp->rew_s);
}

// ---- requesting -----------------------------------------------------------------------------

// True when a covering expedited grace period ended meanwhile (nothing left to do); false with
// exp_mutex held and a new expedited grace period started.
static bool exp_funnel_lock(unsigned long s)
{
    rcu_node *rnp = this_rdp()->mynode;
    rcu_node *root = rcu_get_root();
    // With no request for s or later recorded and the mutex free, the node walk is skipped
    // altogether.
    if (ULONG_CMP_LT(READ_ONCE(rnp->exp_seq_rq), s) && ULONG_CMP_LT(READ_ONCE(root->exp_seq_rq), s) &&
        mutex_trylock(&rcu_state.exp_mutex))
        goto fastpath;
    for (; rnp; rnp = rnp->parent) {
        // Tested at each level, as a covering grace period may have ended while the caller was
        // moving up.
        if (rcu_exp_gp_seq_done(s))
            return true;
        unsigned long flags;
        raw_spin_lock_irqsave(&rnp->lock, flags);
        // Someone has already asked for s or later and will see it through, so this caller sleeps
        // on the queue for s instead of competing for the mutex.
        if (ULONG_CMP_GE(rnp->exp_seq_rq, s)) {
            raw_spin_unlock_irqrestore(&rnp->lock, flags);
            (void)rcu_exp_wait_event(rcu_exp_wq(rnp, s), rcu_exp_gp_seq_done, s, MAX_SCHEDULE_TIMEOUT, false);
            return true;
        }
        // Marks this caller as the one responsible for s at this node; later callers with the same
        // s will wait for it.
        WRITE_ONCE(rnp->exp_seq_rq, s);
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
    }
    mutex_lock(&rcu_state.exp_mutex);
fastpath:
    // Both paths test again with the mutex held, because the previous holder's grace period may
    // have covered s.
    if (rcu_exp_gp_seq_done(s)) {
        mutex_unlock(&rcu_state.exp_mutex);
        return true;
    }
    rcu_exp_gp_seq_start();
    return false;
}

void synchronize_rcu_expedited()
{
    WARN_ONCE(rcu_preempt_depth() > 0, "Illegal synchronize_rcu_expedited() in RCU read-side critical section");
    if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE) {
        // Before the first switch the call is itself a grace period.
        unsigned long snap = 0;
        // Starting and ending the polled sequence back to back lets polled states taken earlier be
        // seen as complete.
        rcu_poll_gp_seq_start_unlocked(&snap);
        rcu_poll_gp_seq_end_unlocked(&snap);
        unsigned long flags = arch_local_irq_save();
        // Adds one to the counter and leaves the state bits as they are, which equals a start
        // followed by an end.
        WRITE_ONCE(rcu_state.expedited_sequence, rcu_state.expedited_sequence + (1ul << RCU_SEQ_CTR_SHIFT));
        arch_local_irq_restore(flags);
        return;
    }
    if (rcu_gp_is_normal()) {
        synchronize_rcu_normal();
        return;
    }
    // From here until exp_funnel_lock returns, s decides whether someone else's grace period is
    // good enough for this caller.
    unsigned long s = rcu_exp_gp_seq_snap();
    if (exp_funnel_lock(s))
        return;
    rcu_poll_gp_seq_start_unlocked(&rcu_state.gp_seq_polled_exp_snap);
    rcu_exp_work rew;
    bool queued = false;
    // Before the worker exists, and during RCU_SCHEDULER_INIT, the caller drives the grace period
    // itself rather than waiting on a thread.
    if (rcu_scheduler_active == RCU_SCHEDULER_INIT || !READ_ONCE(rcu_exp_gp_kworker)) {
        rcu_exp_sel_wait_wake(s);
    } else {
        rew.rew_s = s;
        kthread_init_work(&rew.rew_work, wait_rcu_exp_gp);
        queued = kthread_queue_work(rcu_exp_gp_kworker, &rew.rew_work);
        if (!queued)
            rcu_exp_sel_wait_wake(s);
    }
    // After a direct call the condition already holds and this returns at once; with a queued item
    // the caller sleeps until the worker has ended the sequence.
    rcu_node *rnp = rcu_get_root();
    (void)rcu_exp_wait_event(rcu_exp_wq(rnp, s), rcu_exp_gp_seq_done, s, MAX_SCHEDULE_TIMEOUT, false);
    // The worker is done with the on-stack item before it goes away.
    if (queued)
        kthread_flush_work(&rew.rew_work);
    mutex_unlock(&rcu_state.exp_mutex);
}

// ---- the polled interface -------------------------------------------------------------------

static void sync_rcu_do_polled_gp(work_item *wp)
{
    rcu_node *rnp = container_of(wp, rcu_node, exp_poll_wq);
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    // Takes the request and resets the field in one locked step, so that a request stored after
    // the unlock can be told from this one.
    unsigned long s = rnp->exp_seq_poll_rq;
    rnp->exp_seq_poll_rq = RCU_GET_STATE_COMPLETED;
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
    if (s == RCU_GET_STATE_COMPLETED)
        return;
    // Repeats until the polled state itself says that s is complete. As i starts at 0, the
    // messages come after the 11th and 21st passes.
    for (int i = 0; !poll_state_synchronize_rcu(s); i++) {
        synchronize_rcu_expedited();
        if (i == 10 || i == 20)
            pr_info("%s: i = %d s = %lx gp_seq_polled = %lx\n", "sync_rcu_do_polled_gp", i, s,
                    READ_ONCE(rcu_state.gp_seq_polled));
    }
    raw_spin_lock_irqsave(&rnp->lock, flags);
    // A newer request may have arrived meanwhile. It is cleared only if already covered; otherwise
    // it stays for the run that its own queue_work asked for.
    s = rnp->exp_seq_poll_rq;
    if (poll_state_synchronize_rcu(s))
        rnp->exp_seq_poll_rq = RCU_GET_STATE_COMPLETED;
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
}

unsigned long start_poll_synchronize_rcu_expedited()
{
    unsigned long s = get_state_synchronize_rcu();
    if (poll_state_synchronize_rcu(s))
        return s;
    rcu_node *rnp = this_rdp()->mynode;
    // Without the workqueue nothing is recorded or queued; s is still returned, and rcu_exp_init
    // makes a further request later on.
    bool initialised = READ_ONCE(rcu_gp_wq) != nullptr;
    unsigned long flags = 0;
    if (initialised)
        raw_spin_lock_irqsave(&rnp->lock, flags);
    if (!poll_state_synchronize_rcu(s) && initialised) {
        // Overwriting an older request loses nothing, since a grace period that completes the
        // later s completes the earlier one too.
        rnp->exp_seq_poll_rq = s;
        queue_work(rcu_gp_wq, &rnp->exp_poll_wq);
    }
    if (initialised)
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
    return s;
}

void start_poll_synchronize_rcu_expedited_full(rcu_gp_oldstate *rgosp)
{
    // The state is recorded before the request is made, so the grace period started next covers
    // it.
    get_state_synchronize_rcu_full(rgosp);
    (void)start_poll_synchronize_rcu_expedited();
}

// Returns at once if a grace period has completed since oldstate was taken; otherwise it waits for
// a whole new one, even if one is already under way.
void cond_synchronize_rcu_expedited(unsigned long oldstate)
{
    if (!poll_state_synchronize_rcu(oldstate))
        synchronize_rcu_expedited();
}

void cond_synchronize_rcu_expedited_full(rcu_gp_oldstate *rgosp)
{
    if (!poll_state_synchronize_rcu_full(rgosp))
        synchronize_rcu_expedited();
}

// ---- start-up -------------------------------------------------------------------------------

void rcu_exp_init()
{
    // The work item has to be initialised before the request below, which may queue it.
    INIT_WORK(&rcu_get_root()->exp_poll_wq, sync_rcu_do_polled_gp);
    rcu_stall_init();
    (void)start_poll_synchronize_rcu_expedited();
}

static void rcu_exp_kworker_prio(kthread_worker *w)
{
    // A zero kthread_prio leaves the worker with its default scheduling policy.
    if (kthread_prio) {
        sched_param sp = {};
        sp.sched_priority = kthread_prio;
        sched_setscheduler_nocheck(w->task, SCHED_FIFO, &sp);
    }
}

void rcu_spawn_exp_kworkers()
{
    kthread_worker *w = kthread_create_worker_on_node(0, -1, "%s", "rcu_exp_gp_kthread_worker");
    // On failure the pointer stays null and synchronize_rcu_expedited keeps running its grace
    // periods in the caller.
    if (IS_ERR_OR_NULL(w)) {
        pr_err("Failed to create %s!\n", "rcu_exp_gp_kthread_worker");
        return;
    }
    // The priority is set before the pointer is published, so no request reaches the worker at its
    // default priority.
    rcu_exp_kworker_prio(w);
    WRITE_ONCE(rcu_exp_gp_kworker, w);
    // The per-node worker, made once under the node's kthread_mutex, bound to its CPUs.
    rcu_node *rnp = rcu_get_root();
    mutex_lock(&rnp->kthread_mutex);
    // The test under the mutex makes a repeated call keep the existing worker; a failure leaves
    // the pointer null, so a later call tries again.
    if (!rcu_exp_par_gp_kworker) {
        kthread_worker *pw = kthread_create_worker_on_node(0, -1, "rcu_exp_par_gp_kthread_worker/%d", 0);
        if (IS_ERR_OR_NULL(pw)) {
            pr_err("Failed to create par gp kworker on %d/%d\n", rnp->grplo, rnp->grphi);
        } else {
            rcu_exp_kworker_prio(pw);
            WRITE_ONCE(rcu_exp_par_gp_kworker, pw);
        }
    }
    mutex_unlock(&rnp->kthread_mutex);
}

} // namespace vorel
