// RCU callbacks: queueing into the CPU's segmented list, invocation of the ready ones in
// batches from the RCU softirq or the "rcuc/%u" thread, and barriers.  A batch is bounded by
// blimit (lifted while the queue is long) and, when large, by a time budget tested every 32
// callbacks, so that a flood cannot monopolise the softirq.  A barrier entrains one callback
// of its own behind every callback already queued and waits for it.
#define pr_fmt(fmt) "rcu: " fmt

#include "rcu.h"

#include <vorel/bottom_half.h>
#include <vorel/bug.h>
#include <vorel/context_tracking.h>
#include <vorel/errno.h>
#include <vorel/hardirq.h>
#include <vorel/interrupt.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/kstrtox.h>
#include <vorel/moduleparam.h>
#include <vorel/preempt.h>
#include <vorel/printk.h>
#include <vorel/rcutree.h>
#include <vorel/sched.h>
#include <vorel/sched_clock.h>
#include <vorel/slab.h>
#include <vorel/smp.h>
#include <vorel/smpboot.h>
#include <vorel/sprintf.h>

namespace vorel {

constexpr long DEFAULT_RCU_BLIMIT = 10;
constexpr long DEFAULT_MAX_RCU_BLIMIT = 10000;
constexpr long DEFAULT_RCU_QHIMARK = 10000;
// Serves two purposes: the default low-water mark, and the batch size above which rcu_do_batch
// adds a time budget.
constexpr long DEFAULT_RCU_QLOMARK = 100;
constexpr long DEFAULT_RCU_QOVLD = 2 * DEFAULT_RCU_QHIMARK;
constexpr long RCU_RESCHED_NS_MIN = 1000000;    // 1 ms
constexpr long RCU_RESCHED_NS_MAX = 1000000000; // 1 s

constinit long blimit = DEFAULT_RCU_BLIMIT;
constinit long qhimark = DEFAULT_RCU_QHIMARK;
constinit long qlowmark = DEFAULT_RCU_QLOMARK;
constinit long qovld = DEFAULT_RCU_QOVLD;
// While this is zero or negative, check_cb_ovld returns at once, so overload marking stays off
// until a positive threshold is stored here.
constinit long qovld_calc = -1;
// Right shift that sizes a batch from the number of ready callbacks: with 7, 12800 ready ones
// allow 12800 >> 7 = 100, while 1000 give only 7 and the CPU's own limit wins.
constinit int rcu_divisor = 7;
// Time budget of a large batch in nanoseconds, 3 ms by default. It can be written at run time, so
// rcu_do_batch clamps it where it is read.
constinit long rcu_resched_ns = 3000000;
// Number of writers of the do_rcu_barrier parameter that are inside the barrier right now; reading
// the parameter shows it.
constinit atomic_t do_rcu_barrier_count = ATOMIC_INIT(0);

static int param_set_do_rcu_barrier(const char *val, const kernel_param *kp);
static int param_get_do_rcu_barrier(char *buffer, const kernel_param *kp);
static constexpr kernel_param_ops do_rcu_barrier_ops = {0, param_set_do_rcu_barrier, param_get_do_rcu_barrier, nullptr};

module_param_named("rcutree.", blimit, blimit, long, 0444);
module_param_named("rcutree.", qhimark, qhimark, long, 0444);
module_param_named("rcutree.", qlowmark, qlowmark, long, 0444);
module_param_named("rcutree.", qovld, qovld, long, 0444);
module_param_named("rcutree.", rcu_divisor, rcu_divisor, int, 0644);
module_param_named("rcutree.", rcu_resched_ns, rcu_resched_ns, long, 0644);
module_param_cb("rcutree.", do_rcu_barrier, &do_rcu_barrier_ops, &do_rcu_barrier_count, 0644);

// ---- queueing -------------------------------------------------------------------------------

// Interrupts off: the overload bit of this CPU in its leaf follows its queue length.
static void check_cb_ovld(rcu_data *rdp)
{
    rcu_node *rnp = rdp->mynode;
    // The node lock is taken only when the bit and the comparison disagree, that is when the
    // length has crossed qovld_calc in either direction since the bit was last written.
    if (qovld_calc <= 0 || ((rcu_segcblist_n_cbs(&rdp->cblist) >= qovld_calc) == !!(READ_ONCE(rnp->cbovldmask) & rdp->grpmask)))
        return;
    raw_spin_lock(&rnp->lock);
    if (rcu_segcblist_n_cbs(&rdp->cblist) >= qovld_calc)
        WRITE_ONCE(rnp->cbovldmask, rnp->cbovldmask | rdp->grpmask);
    else
        WRITE_ONCE(rnp->cbovldmask, rnp->cbovldmask & ~rdp->grpmask);
    raw_spin_unlock(&rnp->lock);
}

// A queue that grew past the high-water mark since the last check: make sure a grace period
// is coming, and lift the batch limit while one runs.
static void __call_rcu_core(rcu_data *rdp, rcu_head *head, unsigned long flags)
{
    // If RCU is not watching this CPU, core processing is requested explicitly so that the new
    // callback gets noticed.
    if (!rcu_is_watching())
        invoke_rcu_core();
    // flags holds the caller's interrupt state; interrupts are off here in any case. A caller that
    // had them off skips the heavier work, and as qlen_last_fqs_check is left alone, a later call
    // with them on still finds the excess.
    if (irqs_disabled_flags(flags))
        return;
    // With qhimark at 10000 and a last check at 0, a length of 10001 is the first to pass.
    // Recording 10001 below moves the next trigger to 20002.
    if (rcu_segcblist_n_cbs(&rdp->cblist) > rdp->qlen_last_fqs_check + qhimark) {
        // Catches up with grace periods that began or ended without this CPU noticing, before
        // deciding whether a new one is needed.
        note_gp_changes(rdp);
        if (!rcu_gp_in_progress()) {
            rcu_node *rnp = rdp->mynode;
            raw_spin_lock(&rnp->lock);
            bool needwake = rcu_accelerate_cbs(rnp, rdp);
            raw_spin_unlock(&rnp->lock);
            // The wake-up waits until the node lock is released, so that it does not run under it.
            if (needwake)
                rcu_gp_kthread_wake();
        } else {
            // The raised limit stays until rcu_do_batch finds the queue at or below qlowmark; the
            // gap between the two marks keeps it from flipping back and forth.
            rdp->blimit = DEFAULT_MAX_RCU_BLIMIT;
            // Forcing is skipped if some forcing already took place since this CPU's last
            // snapshot, or if head itself is the first pending callback, in which case no older
            // one is held up.
            if (READ_ONCE(rcu_state.n_force_qs) == rdp->n_force_qs_snap &&
                rcu_segcblist_first_pend_cb(&rdp->cblist) != head)
                rcu_force_quiescent_state();
            rdp->n_force_qs_snap = READ_ONCE(rcu_state.n_force_qs);
            rdp->qlen_last_fqs_check = rcu_segcblist_n_cbs(&rdp->cblist);
        }
    }
}

static void __call_rcu_common(rcu_head *head, void (*func)(rcu_head *head))
{
    // The two low address bits must be clear. A misaligned head is reported but still queued,
    // whereas a null function makes the call return with nothing queued.
    WARN_ON_ONCE(reinterpret_cast<unsigned long>(head) & 0x3);
    if (WARN_ON_ONCE(!func))
        return;
    head->func = func;
    head->next = nullptr;
    // Interrupts stay off from finding rdp to the end of the enqueue, because an interrupt handler
    // may queue callbacks on the same list.
    unsigned long flags = arch_local_irq_save();
    rcu_data *rdp = this_rdp();
    if (unlikely(!rcu_segcblist_is_enabled(&rdp->cblist))) {
        // Before start-up initialisation: only the boot task runs.
        WARN_ON_ONCE(rcu_scheduler_active != RCU_SCHEDULER_INACTIVE);
        WARN_ON_ONCE(!rcu_is_watching());
        if (rcu_segcblist_empty(&rdp->cblist))
            rcu_segcblist_init(&rdp->cblist);
    }
    // Runs before the enqueue, so the length does not include head yet: with a threshold of 20000,
    // the call that queues callback 20001 sets the bit.
    check_cb_ovld(rdp);
    rcu_segcblist_enqueue(&rdp->cblist, head);
    __call_rcu_core(rdp, head, flags);
    arch_local_irq_restore(flags);
}

// This and call_rcu_hurry queue in exactly the same way; no callback is held back lazily, so the
// hurried form gains nothing here.
void call_rcu(rcu_head *head, void (*func)(rcu_head *head)) { __call_rcu_common(head, func); }
void call_rcu_hurry(rcu_head *head, void (*func)(rcu_head *head)) { __call_rcu_common(head, func); }

// Counts callbacks in any segment, including those still waiting for a grace period, not just the
// ready ones.
bool rcu_needs_cpu() { return !rcu_segcblist_empty(&this_rdp()->cblist); }

// ---- invoking -------------------------------------------------------------------------------

static void invoke_rcu_core_kthread()
{
    rcu_data *rdp = this_rdp();
    unsigned long flags = arch_local_irq_save();
    // Set before the wake-up, since the thread tests this flag to decide whether to run. If the
    // thread does not exist yet, the flag keeps the request for it.
    WRITE_ONCE(rdp->rcu_cpu_has_work, 1);
    task_struct *t = rdp->rcu_cpu_kthread_task;
    // A yielding thread is sleeping on purpose to let others run, so it is left alone unless the
    // idle task is current and nobody else wants the CPU.
    if (t && t != current && (rdp->rcu_cpu_kthread_status != RCU_KTHREAD_YIELDING || current == idle_task(0)))
        wake_up_process(t);
    arch_local_irq_restore(flags);
}

void invoke_rcu_core()
{
    if (use_softirq)
        raise_softirq(RCU_SOFTIRQ);
    else
        invoke_rcu_core_kthread();
}

// A callback found with no function is reported, not called: the object it was part of may
// already be reused, so nothing else is done with it.
static void rcu_report_null_callback(rcu_head *rhp)
{
    WARN_ONCE(1, "rcu: callback %px has no function\n", rhp);
    kmem_dump_obj(rhp);
}

// Must be entered with bottom halves disabled, as the loop may enable and disable them again
// between callbacks. The ready callbacks move to a private list, run with the list itself
// unlocked, and whatever is left when a limit strikes goes back.
void rcu_do_batch(rcu_data *rdp)
{
    int div = READ_ONCE(rcu_divisor);
    // A negative shift falls back to 7 and a large one is cut to 30, so the shift below stays
    // within the width of long.
    if (div < 0)
        div = 7;
    if (div > 30)
        div = 30;
    bool in_serving = in_serving_softirq();
    bool in_kthread = current == rdp->rcu_cpu_kthread_task;
    rcu_cblist rcl;
    rcu_cblist_init(&rcl);
    unsigned long flags = arch_local_irq_save();
    long pending = rcu_segcblist_get_seglen(&rdp->cblist, RCU_DONE_TAIL);
    // The larger of the CPU's limit and a share of the backlog: a limit of 10 with 25600 ready
    // callbacks gives max(10, 200) = 200, which also exceeds 100 and so brings in the time budget.
    long bl = max(rdp->blimit, pending >> div);
    u64 tlimit = 0;
    if ((in_serving || (in_kthread && rdp->rcu_cpu_kthread_status == RCU_KTHREAD_RUNNING)) && bl > DEFAULT_RCU_QLOMARK) {
        long rrn = clamp(READ_ONCE(rcu_resched_ns), RCU_RESCHED_NS_MIN, RCU_RESCHED_NS_MAX);
        tlimit = local_clock() + u64(rrn);
    }
    // From here callbacks can queue new ones on cblist without disturbing the batch. The extracted
    // ones still count in the list's length until count is subtracted below.
    rcu_segcblist_extract_done_cbs(&rdp->cblist, &rcl);
    arch_local_irq_restore(flags);

    long count = 0;
    for (rcu_head *rhp = rcu_cblist_dequeue(&rcl); rhp; rhp = rcu_cblist_dequeue(&rcl)) {
        void (*f)(rcu_head *) = rhp->func;
        // Counted even when the function turns out to be null, so that the length subtracted later
        // matches the entries removed.
        count++;
        if (!f) {
            rcu_report_null_callback(rhp);
        } else {
            // Cleared before the call, because f may free or requeue rhp; a write afterwards would
            // hit freed memory or wipe out a new function. For the same reason rhp is not touched
            // after f returns.
            WRITE_ONCE(rhp->func, nullptr);
            f(rhp);
        }
        if (in_serving) {
            // The count limit is soft: the idle task with no reschedule pending carries on past
            // bl, since no one else is waiting.
            if (count >= bl && (need_resched() || current != idle_task(0)))
                break;
            // The clock is read only at counts 32, 64, 96 and so on, which keeps its cost small
            // next to the callbacks.
            if (tlimit && !(count & 31) && local_clock() >= tlimit)
                break;
        } else {
            // Outside softirq, pending softirqs get a chance to run between any two callbacks, so
            // no count limit is needed; the rcuc thread still obeys the time budget.
            local_bh_enable();
            local_bh_disable();
            if (in_kthread && rdp->rcu_cpu_kthread_status == RCU_KTHREAD_RUNNING && tlimit && !(count & 31) &&
                local_clock() >= tlimit) {
                // The thread cleared this flag before calling in; setting it again makes
                // rcu_cpu_kthread take another pass for the remainder.
                WRITE_ONCE(rdp->rcu_cpu_has_work, 1);
                break;
            }
        }
    }

    flags = arch_local_irq_save();
    rdp->n_cbs_invoked += count;
    rcu_segcblist_insert_done_cbs(&rdp->cblist, &rcl);
    // Only now, with the callbacks finished, does the length drop. rcu_barrier skips a CPU whose
    // length is zero, so an earlier drop would let it miss callbacks still being invoked.
    rcu_segcblist_add_len(&rdp->cblist, -count);
    long len = rcu_segcblist_n_cbs(&rdp->cblist);
    if (rdp->blimit >= DEFAULT_MAX_RCU_BLIMIT && len <= qlowmark)
        rdp->blimit = blimit;
    // Lowers the reference point of __call_rcu_core as the queue drains, or a new flood would be
    // noticed too late. With a mark of 25000 and qhimark 10000, a length of 14999 becomes the new
    // mark, while 15000 leaves it.
    if (len == 0 && rdp->qlen_last_fqs_check != 0) {
        rdp->qlen_last_fqs_check = 0;
        rdp->n_force_qs_snap = READ_ONCE(rcu_state.n_force_qs);
    } else if (len < rdp->qlen_last_fqs_check - qhimark) {
        rdp->qlen_last_fqs_check = len;
    }
    // The length must be zero exactly when the list is empty, and the per-segment counts must
    // agree with it.
    WARN_ON_ONCE(!len != rcu_segcblist_empty(&rdp->cblist) ||
                 (len != 0) != (rcu_segcblist_n_segment_cbs(&rdp->cblist) != 0));
    arch_local_irq_restore(flags);
    if (rcu_segcblist_ready_cbs(&rdp->cblist))
        invoke_rcu_core();
}

// ---- the "rcuc/%u" threads ------------------------------------------------------------------

static int rcu_cpu_kthread_should_run(unsigned int) { return READ_ONCE(this_rdp()->rcu_cpu_has_work); }

static void rcu_cpu_kthread_setup(unsigned int) { WRITE_ONCE(this_rdp()->rcuc_activity, jiffies); }

static void rcu_cpu_kthread_park(unsigned int) { WRITE_ONCE(this_rdp()->rcu_cpu_kthread_status, RCU_KTHREAD_OFFCPU); }

// One run makes up to ten passes while new work keeps arriving. Bottom halves are off around
// rcu_core, as rcu_do_batch expects.
static void rcu_cpu_kthread(unsigned int)
{
    rcu_data *rdp = this_rdp();
    for (int spincnt = 0; spincnt < 10; spincnt++) {
        WRITE_ONCE(rdp->rcuc_activity, jiffies);
        local_bh_disable();
        WRITE_ONCE(rdp->rcu_cpu_kthread_status, RCU_KTHREAD_RUNNING);
        // Reading and clearing happen with interrupts off; a request raised by an interrupt
        // between the two would otherwise be erased.
        unsigned long flags = arch_local_irq_save();
        u8 work = rdp->rcu_cpu_has_work;
        rdp->rcu_cpu_has_work = 0;
        arch_local_irq_restore(flags);
        if (work)
            rcu_core();
        local_bh_enable();
        // Tested after bottom halves are enabled again, since softirqs run at that point, or the
        // batch itself, may have asked for more work.
        if (!READ_ONCE(rdp->rcu_cpu_has_work)) {
            WRITE_ONCE(rdp->rcu_cpu_kthread_status, RCU_KTHREAD_WAITING);
            return;
        }
    }
    // Ten passes in a row: let others run for two ticks.
    WRITE_ONCE(rdp->rcu_cpu_kthread_status, RCU_KTHREAD_YIELDING);
    schedule_timeout_idle(2);
    WRITE_ONCE(rdp->rcu_cpu_kthread_status, RCU_KTHREAD_WAITING);
    WRITE_ONCE(rdp->rcuc_activity, jiffies);
}

static constinit task_struct *rcu_cpu_kthread_task_slot = nullptr;

static constinit smpboot_thread rcu_cpu_thread_spec = {
    .store = &rcu_cpu_kthread_task_slot,
    .list = {},
    .should_run = rcu_cpu_kthread_should_run,
    .work_fn = rcu_cpu_kthread,
    .create = nullptr,
    .setup = rcu_cpu_kthread_setup,
    .cleanup = nullptr,
    .park = rcu_cpu_kthread_park,
    .unpark = nullptr,
    .self_parking = false,
    .name_pattern = "rcuc/%u",
};

int rcu_spawn_core_kthreads()
{
    if (use_softirq)
        return 0;
    int ret = smpboot_register_percpu_thread(&rcu_cpu_thread_spec);
    if (WARN_ONCE(ret, "%s: Could not start rcuc kthread, OOM is now expected behavior\n", "rcu_spawn_core_kthreads"))
        return 0;
    // Until this is set, invoke_rcu_core_kthread finds no task and just leaves the work flag, and
    // rcu_do_batch does not recognise the thread as its own.
    this_rdp()->rcu_cpu_kthread_task = rcu_cpu_kthread_task_slot;
    return 0;
}

// ---- barriers -------------------------------------------------------------------------------

static void rcu_barrier_callback(rcu_head *rhp)
{
    rhp->next = rhp; // marks the head invoked
    // Whoever brings the count to zero, this callback or rcu_barrier dropping its own 2, signals
    // the completion.
    if (atomic_dec_and_test(&rcu_state.barrier_cpu_count))
        complete(&rcu_state.barrier_completion);
}

// Interrupts off, on the CPU of rdp.
static void rcu_barrier_entrain(rcu_data *rdp)
{
    unsigned long gseq = READ_ONCE(rcu_state.barrier_sequence);
    unsigned long lseq = READ_ONCE(rdp->barrier_seq_snap);
    // Entrains once per barrier. If the snapshot is idle at counter 5 and the barrier is running
    // at counter 5, the callback is queued and the snapshot becomes the running value, so a second
    // call returns here.
    if (rcu_seq_state(lseq) || !rcu_seq_state(gseq) || rcu_seq_ctr(gseq) != rcu_seq_ctr(lseq))
        return;
    rdp->barrier_head.func = rcu_barrier_callback;
    // Counted only if it was really queued. With interrupts off, the callback cannot run before
    // the increment.
    if (rcu_segcblist_entrain(&rdp->cblist, &rdp->barrier_head))
        atomic_inc(&rcu_state.barrier_cpu_count);
    // Orders the count before the snapshot: whoever sees the snapshot equal to gseq may rely on
    // the callback having been counted.
    smp_wmb();
    WRITE_ONCE(rdp->barrier_seq_snap, gseq);
}

static void rcu_barrier_handler(void *) { rcu_barrier_entrain(this_rdp()); }

// Before the scheduler runs nothing else can end a grace period (see synchronize_rcu): the
// caller ends one and invokes every callback that was queued before the call.
static void rcu_barrier_early()
{
    rcu_data *rdp = this_rdp();
    rcu_node *rnp = rdp->mynode;
    if (!rcu_segcblist_is_enabled(&rdp->cblist) || !rcu_segcblist_n_cbs(&rdp->cblist))
        return;
    unsigned long flags = arch_local_irq_save();
    // Assigns the waiting callbacks a grace period under the node lock; the one ended next is then
    // the one they wait for.
    raw_spin_lock(&rnp->lock);
    (void)rcu_accelerate_cbs(rnp, rdp);
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
    rcu_early_grace_period();
    flags = arch_local_irq_save();
    // Moves the callbacks whose grace period has ended by the node's gp_seq to the ready segment,
    // where rcu_do_batch looks for them.
    rcu_segcblist_advance(&rdp->cblist, rnp->gp_seq);
    arch_local_irq_restore(flags);
    local_bh_disable();
    rcu_do_batch(rdp);
    local_bh_enable();
}

void rcu_barrier()
{
    if (rcu_gp_by_caller_phase()) {
        rcu_barrier_early();
        return;
    }
    // Sampled before the mutex, so it names a barrier that begins after this call; if one has
    // completed by the time the mutex is held, there is nothing left to do.
    unsigned long s = rcu_seq_snap(&rcu_state.barrier_sequence);
    mutex_lock(&rcu_state.barrier_mutex);
    if (rcu_seq_done(&rcu_state.barrier_sequence, s)) {
        smp_mb(); // another caller's barrier covered this one
        mutex_unlock(&rcu_state.barrier_mutex);
        return;
    }
    unsigned long flags = arch_local_irq_save();
    rcu_seq_start(&rcu_state.barrier_sequence);
    unsigned long gseq = rcu_state.barrier_sequence;
    init_completion(&rcu_state.barrier_completion);
    // Starts at 2 rather than 0 so that the callback cannot complete the barrier while the CPU is
    // still being examined. One entrained callback makes it 3; after the final subtraction of 2,
    // that callback takes 1 to 0 and completes.
    atomic_set(&rcu_state.barrier_cpu_count, 2);
    arch_local_irq_restore(flags);

    rcu_data *rdp = this_rdp();
    for (;;) {
        if (READ_ONCE(rdp->barrier_seq_snap) == gseq)
            break;
        // Nothing is queued, so nothing has to be waited for; the snapshot records that this CPU
        // is dealt with.
        if (!rcu_segcblist_n_cbs(&rdp->cblist)) {
            WRITE_ONCE(rdp->barrier_seq_snap, gseq);
            break;
        }
        if (!rcu_cpu_online()) {
            flags = arch_local_irq_save();
            rcu_barrier_entrain(rdp);
            arch_local_irq_restore(flags);
            WARN_ON_ONCE(READ_ONCE(rdp->barrier_seq_snap) != gseq);
            break;
        }
        // A non-zero result means the handler did not run, so the CPU is examined afresh one tick
        // later.
        if (smp_call_function_single(rdp->cpu, rcu_barrier_handler, nullptr, 1)) {
            schedule_timeout_uninterruptible(1);
            continue;
        }
        WARN_ON_ONCE(READ_ONCE(rdp->barrier_seq_snap) != gseq);
        break;
    }
    if (atomic_sub_and_test(2, &rcu_state.barrier_cpu_count))
        complete(&rcu_state.barrier_completion);
    rcu_wait_for_completion(&rcu_state.barrier_completion);
    rcu_seq_end(&rcu_state.barrier_sequence);
    // Stores the idle value left by the end of the sequence. The next barrier starts from the same
    // counter, which is what rcu_barrier_entrain compares.
    WRITE_ONCE(rdp->barrier_seq_snap, rcu_state.barrier_sequence);
    mutex_unlock(&rcu_state.barrier_mutex);
}

// The start of the last throttled barrier, in jiffies; set by rcu_init so the first runs.
constinit unsigned long rcu_barrier_last_throttle = 0;
constexpr unsigned long RCU_BARRIER_THROTTLE = HZ / 16; // 62 ticks

// Limits how often parameter writes start a barrier. A caller that arrives too early, or loses the
// exchange to another, sleeps and then checks whether someone else's barrier has covered it.
static void rcu_barrier_throttled()
{
    unsigned long s = rcu_seq_snap(&rcu_state.barrier_sequence);
    for (;;) {
        unsigned long j = jiffies;
        unsigned long old = READ_ONCE(rcu_barrier_last_throttle);
        // With a last start at tick 1000, tick 1062 still waits and 1063 may go. The unsigned
        // difference stays right when jiffies wraps.
        if (j - old <= RCU_BARRIER_THROTTLE || cmpxchg(&rcu_barrier_last_throttle, old, j) != old) {
            schedule_timeout_idle(long(RCU_BARRIER_THROTTLE));
            if (rcu_seq_done(&rcu_state.barrier_sequence, s)) {
                smp_mb();
                return;
            }
            continue;
        }
        break;
    }
    rcu_barrier();
}

static int param_set_do_rcu_barrier(const char *val, const kernel_param *kp)
{
    // The barrier may sleep and relies on running threads, so writes are turned down until the
    // scheduler is fully up.
    if (rcu_scheduler_active != RCU_SCHEDULER_RUNNING)
        return -EAGAIN;
    bool b;
    int ret = kstrtobool(val, &b);
    // A false value is accepted and does nothing; text that does not parse returns the error from
    // kstrtobool.
    if (!ret && b) {
        atomic_inc(static_cast<atomic_t *>(kp->target));
        rcu_barrier_throttled();
        atomic_dec(static_cast<atomic_t *>(kp->target));
    }
    return ret;
}

static int param_get_do_rcu_barrier(char *buffer, const kernel_param *kp)
{
    return snprintf(buffer, KPARAM_GET_BUF, "%d\n", atomic_read(static_cast<atomic_t *>(kp->target)));
}

} // namespace vorel
