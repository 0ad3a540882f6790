// Sleepable RCU domains: grace periods advanced by the domain's delayed work on "rcu_gp": phase 1
// waits until the inactive index's counters balance, the flip sends new readers to it, phase 2
// waits for the other index.  Expedited requests run the phases without delay (up to a limit of
// zero-delay passes), normal ones pause at least a tick between passes.  A small domain keeps
// its callbacks on the boot CPU's list; converting it to big builds a tree of srcu_node records
// through which each CPU's requests funnel, one size state per grace period, so that no
// callback queued in the old form is stranded while the new form takes over.
#define pr_fmt(fmt) "rcu: " fmt

#include "rcu.h"

#include <asm/delay.h>
#include <vorel/bottom_half.h>
#include <vorel/bug.h>
#include <vorel/cpumask.h>
#include <vorel/errno.h>
#include <vorel/hardirq.h>
#include <vorel/jiffies.h>
#include <vorel/moduleparam.h>
#include <vorel/percpu.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/smp.h>
#include <vorel/srcu.h>
#include <vorel/timekeeping.h>

namespace vorel {

// ---- tunables -------------------------------------------------------------------------------

constexpr unsigned long DEFAULT_SRCU_EXP_HOLDOFF = 25000; // ns
// Nanoseconds after the end of a grace period during which srcu_might_be_idle reports the domain
// busy, so that synchronize_srcu takes the normal path. Zero turns the automatic expediting off
// altogether, since that function then returns false every time.
static constinit unsigned long exp_holdoff = DEFAULT_SRCU_EXP_HOLDOFF;
// Used as a mask on the finished sequence number in srcu_gp_end: the catch-up pass over the CPUs
// runs when all of these bits are clear, which with 26 low bits set means once per 0x4000000 steps
// of the sequence.
static constinit unsigned long counter_wrap_check = 0x3ffffffful;
constexpr int SRCU_SIZING_NONE = 0;
constexpr int SRCU_SIZING_INIT = 1;
constexpr int SRCU_SIZING_TORTURE = 2;
constexpr int SRCU_SIZING_AUTO = 3;
// A flag beside the modes above rather than a further mode: tests for a mode mask it out first, so
// that 0x11 means conversion at initialisation with contention counting as well.
constexpr int SRCU_SIZING_CONTEND = 0x10;
// Until srcu_init replaces SRCU_SIZING_AUTO, a domain initialised early does not match
// SRCU_SIZING_INIT and so starts small.
constinit int srcu_convert_to_big = SRCU_SIZING_AUTO;
static constinit int big_cpu_lim = 128;
static constinit int small_contention_lim = 100;
constexpr unsigned long UINT_SRCU_RETRY_CHECK_DELAY = 5;
// Microseconds of busy waiting between two counter checks within one try_check_zero call.
static constinit unsigned long srcu_retry_check_delay = UINT_SRCU_RETRY_CHECK_DELAY;
constexpr unsigned long SRCU_DEFAULT_MAX_NODELAY_PHASE = 400;
// Limits how often srcu_get_delay may answer zero within one phase. It counts calls, not passes of
// the work: process_srcu, try_check_zero and srcu_irq_work each ask, so a single pass can use up
// more than one.
static constinit unsigned long srcu_max_nodelay_phase = SRCU_DEFAULT_MAX_NODELAY_PHASE;
constexpr unsigned long SRCU_DEFAULT_MAX_NODELAY = 400;
// Limits the zero-delay passes of process_srcu within one tick, whichever phase or grace period
// they belong to.
static constinit unsigned long srcu_max_nodelay = SRCU_DEFAULT_MAX_NODELAY;
constexpr unsigned long SRCU_MAX_INTERVAL = 10;

module_param_named("srcutree.", exp_holdoff, exp_holdoff, ulong, 0444);
module_param_named("srcutree.", counter_wrap_check, counter_wrap_check, ulong, 0444);
module_param_named("srcutree.", convert_to_big, srcu_convert_to_big, int, 0444);
module_param_named("srcutree.", big_cpu_lim, big_cpu_lim, int, 0444);
module_param_named("srcutree.", small_contention_lim, small_contention_lim, int, 0444);
module_param_named("srcutree.", srcu_retry_check_delay, srcu_retry_check_delay, ulong, 0444);
module_param_named("srcutree.", srcu_max_nodelay_phase, srcu_max_nodelay_phase, ulong, 0444);
module_param_named("srcutree.", srcu_max_nodelay, srcu_max_nodelay, ulong, 0444);

// Whether srcu_init has run; domains that start a grace period before wait on the boot list.
static constinit bool srcu_init_done = false;
// Domains are linked here through the list entry inside their own work item, so a domain has to be
// taken off this list before its work can be queued.
static constinit list_head srcu_boot_list = LIST_HEAD_INIT(srcu_boot_list);

static void process_srcu(work_item *work);
static void srcu_irq_work(irq_work *work);
static void srcu_invoke_callbacks(work_item *work);
static void srcu_delay_timer(timer_list *t);
static void srcu_reschedule(srcu_struct *ssp, unsigned long delay);

static unsigned long srcu_now_ns() { return (unsigned long)ktime_get_mono_fast_ns(); }

// A CPU's part of the domain.  The per-CPU area holds one instance: there is one CPU.
static_assert(nr_cpu_ids == 1);
// The CPU number is ignored because the per-CPU area is itself the one instance. The assertion
// above is what makes this valid; with more CPUs every caller would get the same data.
static srcu_data *srcu_cpu_sdp(srcu_struct *ssp, unsigned) { return ssp->sda; }
// The data a request is queued on: the boot CPU's until the domain takes per-CPU calls.
static srcu_data *srcu_request_sdp(srcu_struct *ssp)
{
    // The size states are compared by order. Barriers cover all CPUs from SRCU_SIZE_WAIT_BARRIER
    // on, one step before calls may go to the per-CPU lists here, so a barrier does not overlook a
    // callback queued on another CPU.
    if (READ_ONCE(ssp->srcu_sup->srcu_size_state) < SRCU_SIZE_WAIT_CALL)
        return srcu_cpu_sdp(ssp, 0);
    return srcu_cpu_sdp(ssp, smp_processor_id());
}

// The leaf a request funnels through: none until the domain takes per-CPU calls.
static srcu_node *srcu_request_leaf(srcu_struct *ssp, srcu_data *sdp)
{
    // A null leaf makes the funnel loops run zero times, so a small domain's request goes straight
    // to the fields in srcu_usage. The mynode pointer is set for each CPU before the state can
    // reach this value.
    return READ_ONCE(ssp->srcu_sup->srcu_size_state) < SRCU_SIZE_WAIT_CALL ? nullptr : sdp->mynode;
}

// ---- the node tree --------------------------------------------------------------------------

// The tree's shape for the possible CPUs: nodes per level, root first.
struct srcu_geometry {
    // Only the first "levels" entries of count are filled; the rest stay zero. Entry 0 is the root
    // level and entry levels - 1 the leaves.
    int levels;
    int count[SRCU_MAX_LVLS];
    // Sum over the levels, which sizes the single array that holds the whole tree.
    int total;
};

static srcu_geometry srcu_tree_geometry()
{
    int per_level[SRCU_MAX_LVLS];
    // Divisions round up so that a partly filled node is still counted. With one CPU this gives (1
    // + SRCU_FANOUT_LEAF - 1) / SRCU_FANOUT_LEAF = 1, the loop below does not run, and the tree is
    // one node that is root and leaf at once.
    int n = (int(nr_cpu_ids) + SRCU_FANOUT_LEAF - 1) / SRCU_FANOUT_LEAF;
    int levels = 0;
    per_level[levels++] = n;
    while (n > 1 && levels < SRCU_MAX_LVLS) {
        n = (n + SRCU_FANOUT - 1) / SRCU_FANOUT;
        per_level[levels++] = n;
    }
    srcu_geometry g = {levels, {}, 0};
    // Levels were counted from the leaves upwards, while the tree is stored root first, so the
    // order is reversed here.
    for (int i = 0; i < levels; i++) {
        g.count[i] = per_level[levels - 1 - i];
        g.total += g.count[i];
    }
    return g;
}

// The marker stands for "nothing recorded yet". Test for it before using ULONG_CMP_GE or
// ULONG_CMP_LT on a node's field, since those would treat it as an ordinary sequence number and
// could take the node for one that already covers the request.
static bool srcu_invl_snp_seq(unsigned long s) { return s == SRCU_SNP_INIT_SEQ; }

// Builds the node tree and points each CPU's data at its leaf; false when it cannot be
// allocated (the domain stays as it was).  The caller sets the size state.
static bool init_srcu_struct_nodes(srcu_struct *ssp, gfp_t gfp)
{
    srcu_usage *sup = ssp->srcu_sup;
    srcu_geometry g = srcu_tree_geometry();
    // All levels share one array, root first. This lets srcu_gp_end visit every node in a plain
    // loop, recognise leaves by address, and lets srcu_free_nodes release everything with one
    // call.
    auto *nodes = static_cast<srcu_node *>(kcalloc(size_t(g.total), sizeof(srcu_node), gfp));
    if (!nodes)
        return false;
    int first = 0;
    for (int l = 0; l < SRCU_MAX_LVLS; l++) {
        sup->level[l] = l < g.levels ? nodes + first : nullptr;
        if (l < g.levels)
            first += g.count[l];
    }
    for (int l = 0; l < g.levels; l++) {
        for (int i = 0; i < g.count[l]; i++) {
            srcu_node *snp = sup->level[l] + i;
            spin_lock_init(&snp->lock);
            for (int k = 0; k < 4; k++) {
                // Four slots, indexed by the grace period counter modulo 4, so that requests for
                // neighbouring grace periods are recorded side by side.
                snp->srcu_have_cbs[k] = SRCU_SNP_INIT_SEQ;
                snp->srcu_data_have_cbs[k] = 0;
            }
            snp->srcu_gp_seq_needed_exp = SRCU_SNP_INIT_SEQ;
            // Minus one means that no CPU is covered yet. The loop over the CPUs below relies on
            // it to find the first one, and srcu_schedule_cbs_snp does nothing for a node that
            // still has it.
            snp->grplo = -1;
            snp->grphi = -1;
            // Node i of a level hangs under node i / SRCU_FANOUT of the level above; the root has
            // no parent, which ends the upward walks.
            snp->srcu_parent = l ? sup->level[l - 1] + i / SRCU_FANOUT : nullptr;
        }
    }
    srcu_node *leaves = sup->level[g.levels - 1];
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
        srcu_data *sdp = srcu_cpu_sdp(ssp, cpu);
        srcu_node *leaf = leaves + int(cpu) / SRCU_FANOUT_LEAF;
        sdp->mynode = leaf;
        // Widens the CPU range of each node on the way to the root. CPUs are visited in ascending
        // order, so the first visitor fixes grplo and the last one leaves its number in grphi.
        for (srcu_node *snp = leaf; snp; snp = snp->srcu_parent) {
            if (snp->grplo < 0)
                snp->grplo = int(cpu);
            snp->grphi = int(cpu);
        }
        // The bit is relative to the leaf's first CPU, the same numbering srcu_schedule_cbs_snp
        // uses to turn a mask back into CPUs. For CPU 0, grplo is 0 and the mask is 1.
        sdp->grpmask = 1ul << (int(cpu) - leaf->grplo);
    }
    sup->srcu_num_lvls = g.levels;
    sup->srcu_num_nodes = g.total;
    // The nodes and the tree's shape must be visible before the pointer to them. Requests do not
    // look at this pointer but at the size state, which the caller raises only after this function
    // has succeeded.
    smp_wmb();
    WRITE_ONCE(sup->node, nodes);
    return true;
}

// Asks for the conversion to big: the next grace period's end builds the tree.
static void srcu_transition_to_big(srcu_struct *ssp)
{
    srcu_usage *sup = ssp->srcu_sup;
    // A cheap look without the lock turns away domains that are already converting or big. The
    // test is repeated under the lock because the state may have moved meanwhile, and it must not
    // be set back to SRCU_SIZE_ALLOC.
    if (READ_ONCE(sup->srcu_size_state) != SRCU_SIZE_SMALL)
        return;
    unsigned long flags;
    spin_lock_irqsave(&sup->lock, flags);
    if (sup->srcu_size_state == SRCU_SIZE_SMALL)
        WRITE_ONCE(sup->srcu_size_state, SRCU_SIZE_ALLOC);
    spin_unlock_irqrestore(&sup->lock, flags);
}

// Takes a CPU data's lock; a lock found busy counts as contention, and with contention-based
// sizing more than "small_contention_lim" of them within one tick ask for the tree.  On one CPU
// with interrupts off the lock is never found busy.
static void spin_lock_irqsave_sdp_contention(srcu_struct *ssp, srcu_data *sdp, unsigned long *flags)
{
    *flags = arch_local_irq_save();
    // Both ways out of this function leave the lock held and interrupts off; the caller releases
    // them with the saved flags.
    if (spin_trylock(&sdp->lock))
        return;
    spin_lock(&sdp->lock);
    srcu_usage *sup = ssp->srcu_sup;
    if (!(srcu_convert_to_big & SRCU_SIZING_CONTEND) || READ_ONCE(sup->srcu_size_state))
        return;
    unsigned long j = jiffies;
    // The count belongs to one tick and starts again when jiffies has moved on. With the default
    // limit of 100, the 101st busy lock within the same tick asks for the conversion.
    if (READ_ONCE(sup->srcu_size_jiffies) != j) {
        WRITE_ONCE(sup->srcu_size_jiffies, j);
        WRITE_ONCE(sup->srcu_n_lock_retries, 0ul);
    }
    WRITE_ONCE(sup->srcu_n_lock_retries, READ_ONCE(sup->srcu_n_lock_retries) + 1);
    // This takes the domain lock while sdp->lock is held, which fixes the nesting order: CPU data
    // first, domain second. Code holding the domain lock must therefore not take a CPU data's
    // lock.
    if (READ_ONCE(sup->srcu_n_lock_retries) > (unsigned long)small_contention_lim)
        srcu_transition_to_big(ssp);
}

static void srcu_free_nodes(srcu_usage *sup)
{
    kfree(sup->node);
    sup->node = nullptr;
    for (srcu_node *&l : sup->level)
        l = nullptr;
    sup->srcu_num_lvls = 0;
    sup->srcu_num_nodes = 0;
}

// ---- initialisation -------------------------------------------------------------------------

static void init_srcu_struct_data(srcu_struct *ssp, unsigned cpu)
{
    srcu_data *sdp = srcu_cpu_sdp(ssp, cpu);
    spin_lock_init(&sdp->lock);
    rcu_segcblist_init(&sdp->srcu_cblist);
    sdp->srcu_cblist_invoking = false;
    // Starting from the current sequence makes the first request's snapshot look newer than
    // anything recorded, so that request goes through the funnel.
    sdp->srcu_gp_seq_needed = ssp->srcu_sup->srcu_gp_seq;
    sdp->srcu_gp_seq_needed_exp = ssp->srcu_sup->srcu_gp_seq;
    // A head that points to itself is not queued; srcu_barrier_cb and a failed entrain restore
    // this form.
    sdp->srcu_barrier_head.next = &sdp->srcu_barrier_head;
    sdp->mynode = nullptr;
    sdp->cpu = int(cpu);
    INIT_WORK(&sdp->work, srcu_invoke_callbacks);
    // The timer only queues the work above once a delay has passed; callbacks are invoked from the
    // work, not from the timer.
    timer_setup(&sdp->delay_work, srcu_delay_timer, 0);
    sdp->ssp = ssp;
}

static int init_srcu_struct_fields(srcu_struct *ssp, bool is_static)
{
    // A static domain brings its own srcu_usage and per-CPU data, so only the other kind allocates
    // here, and the error exits free only what this function allocated.
    if (!is_static)
        ssp->srcu_sup = static_cast<srcu_usage *>(kzalloc(sizeof(srcu_usage), GFP_KERNEL));
    if (!ssp->srcu_sup)
        return -ENOMEM;
    srcu_usage *sup = ssp->srcu_sup;
    spin_lock_init(&sup->lock);
    sup->srcu_size_state = SRCU_SIZE_SMALL;
    sup->node = nullptr;
    mutex_init(&sup->srcu_cb_mutex);
    mutex_init(&sup->srcu_gp_mutex);
    sup->srcu_gp_seq = SRCU_GP_SEQ_INITIAL_VAL;
    sup->srcu_barrier_seq = 0;
    mutex_init(&sup->srcu_barrier_mutex);
    init_completion(&sup->srcu_barrier_completion);
    atomic_set(&sup->srcu_barrier_cpu_cnt, 0);
    INIT_DELAYED_WORK(&sup->work, process_srcu);
    init_irq_work(&sup->irq_work, srcu_irq_work);
    sup->sda_is_static = is_static;
    if (!is_static) {
        ssp->sda = static_cast<srcu_data *>(__alloc_percpu(sizeof(srcu_data), alignof(srcu_data)));
        // Readers start on index 0, which makes index 1 the inactive one that the first grace
        // period checks in phase 1.
        if (ssp->sda)
            ssp->srcu_ctrp = &ssp->sda->srcu_ctrs[0];
    }
    if (!ssp->sda)
        goto err_free_sup;
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
        init_srcu_struct_data(ssp, cpu);
    WRITE_ONCE(sup->srcu_gp_seq_needed_exp, SRCU_GP_SEQ_INITIAL_VAL);
    // Counts initialisation as the end of a grace period, so with the default holdoff a
    // synchronize_srcu in the first 25000 ns is not expedited automatically.
    sup->srcu_last_gp_end = srcu_now_ns();
    if ((srcu_convert_to_big & ~SRCU_SIZING_CONTEND) == SRCU_SIZING_INIT) {
        // Conversion at initialisation: at once where the caller may sleep, else at the end of
        // the first grace period.
        if (!preemptible()) {
            // check_init_srcu_struct calls with interrupts off, so static domains come this way:
            // an allocation that may sleep is impossible there, and srcu_gp_end builds the tree
            // later.
            WRITE_ONCE(sup->srcu_size_state, SRCU_SIZE_ALLOC);
        } else if (init_srcu_struct_nodes(ssp, GFP_KERNEL)) {
            // The waiting states can be skipped because no callback has been queued in the small
            // form yet.
            WRITE_ONCE(sup->srcu_size_state, SRCU_SIZE_BIG);
        } else {
            goto err_free_sda;
        }
    }
    sup->srcu_ssp = ssp;
    smp_wmb();
    // Written last, after the barrier: check_init_srcu_struct takes state bits in this field as
    // the sign of an uninitialised domain, so clearing them earlier would let others use
    // half-filled fields.
    WRITE_ONCE(sup->srcu_gp_seq_needed, SRCU_GP_SEQ_INITIAL_VAL);
    return 0;

err_free_sda:
    if (!is_static) {
        free_percpu(ssp->sda);
        ssp->sda = nullptr;
    }
err_free_sup:
    if (!is_static) {
        kfree(ssp->srcu_sup);
        ssp->srcu_sup = nullptr;
    }
    return -ENOMEM;
}

static int init_srcu_struct_flavor(srcu_struct *ssp, u8 flavor)
{
    // Nonzero binds the domain's readers to this flavor, and __srcu_check_read_flavor warns about
    // another. With zero, the first flavor recorded on the CPU becomes the expected one.
    ssp->srcu_reader_flavor = flavor;
    return init_srcu_struct_fields(ssp, false);
}

int init_srcu_struct(srcu_struct *ssp, const char *, void *) { return init_srcu_struct_flavor(ssp, 0); }
int init_srcu_struct_fast(srcu_struct *ssp, const char *, void *)
{
    return init_srcu_struct_flavor(ssp, SRCU_READ_FLAVOR_FAST);
}
int init_srcu_struct_fast_updown(srcu_struct *ssp, const char *, void *)
{
    return init_srcu_struct_flavor(ssp, SRCU_READ_FLAVOR_FAST_UPDOWN);
}

// A static domain is initialised on its first update-side use.
static void check_init_srcu_struct(srcu_struct *ssp)
{
    // The usual case costs one read. The test is repeated with interrupts off because an interrupt
    // handler may have initialised the domain in between, and a second initialisation would wipe
    // callbacks and counters already in use.
    if (!rcu_seq_state(READ_ONCE(ssp->srcu_sup->srcu_gp_seq_needed)))
        return;
    unsigned long flags = arch_local_irq_save();
    if (rcu_seq_state(ssp->srcu_sup->srcu_gp_seq_needed))
        WARN_ON_ONCE(init_srcu_struct_fields(ssp, true));
    arch_local_irq_restore(flags);
}

// ---- the read side --------------------------------------------------------------------------

int __srcu_read_lock(srcu_struct *ssp)
{
    // srcu_flip may change the pointer between this read and the increment, so a reader can still
    // be counted on the index that has just become inactive. Phase 1 of the next grace period
    // waits for such latecomers before new readers are sent to that index again.
    srcu_ctr *scp = READ_ONCE(ssp->srcu_ctrp);
    // The increment is a separate load, add and store. With interrupts on, a handler entering its
    // own section in between would have its count overwritten.
    unsigned long flags = arch_local_irq_save();
    scp->srcu_locks++;
    arch_local_irq_restore(flags);
    // Keeps the accesses inside the section after the increment; otherwise a grace period could
    // find the counters balanced while the reader already uses the data.
    smp_mb();
    // Computed from the pointer that was used, not from a fresh read of srcu_ctrp, which may have
    // flipped since. The caller must hand this value to the matching unlock.
    return int(scp - &ssp->sda->srcu_ctrs[0]);
}

void __srcu_read_unlock(srcu_struct *ssp, int idx)
{
    // Keeps the accesses inside the section before the unlock count. Without it the update side
    // could see the reader gone and free data that is still being read.
    smp_mb();
    unsigned long flags = arch_local_irq_save();
    ssp->sda->srcu_ctrs[idx].srcu_unlocks++;
    arch_local_irq_restore(flags);
}

void __srcu_check_read_flavor(srcu_struct *ssp, int read_flavor)
{
    // The single-bit test stays an and of the value and the value less one: left to itself
    // the compiler makes a population count of it, which this processor does in software.
    int below = read_flavor - 1;
    asm("" : "+r"(below));
    // A single-bit value has no bit in common with itself less one: 4 & 3 is 0, while 6 & 5 is 4
    // and warns. Zero needs its own test, since 0 & -1 is 0 too.
    WARN_ON_ONCE(!read_flavor || (read_flavor & below));
    // Turning interrupts off, as __srcu_read_lock does, does not hold back an NMI, so a plain
    // count made in an NMI handler could spoil an interrupted increment.
    WARN_ON_ONCE(in_nmi() && read_flavor != SRCU_READ_FLAVOR_NMI && read_flavor != SRCU_READ_FLAVOR_FAST);
    if (ssp->srcu_reader_flavor)
        WARN_ON_ONCE(read_flavor != ssp->srcu_reader_flavor);
    else
        WARN_ON_ONCE(read_flavor == SRCU_READ_FLAVOR_FAST);
    srcu_data *sdp = ssp->sda;
    // Once recorded, the compare-and-swap would change nothing.
    if (READ_ONCE(sdp->srcu_reader_flavor) == read_flavor)
        return;
    // Only the first flavor is stored. A later, different one leaves the record as it is and is
    // reported below with both values.
    int old = cmpxchg(&sdp->srcu_reader_flavor, 0, read_flavor);
    if (!old || old == read_flavor)
        return;
    WARN_ONCE(1, "CPU %d old state %d new state %d\n", int(smp_processor_id()), old, read_flavor);
}

static unsigned long srcu_readers_lock_idx(srcu_struct *ssp, int idx)
{
    return READ_ONCE(ssp->sda->srcu_ctrs[idx].srcu_locks);
}

// The unlock count of idx; *rdm gets the flavors the readers used.
static unsigned long srcu_readers_unlock_idx(srcu_struct *ssp, int idx, int *rdm)
{
    *rdm = READ_ONCE(ssp->sda->srcu_reader_flavor) | ssp->srcu_reader_flavor;
    return READ_ONCE(ssp->sda->srcu_ctrs[idx].srcu_unlocks);
}

bool srcu_readers_active(srcu_struct *ssp)
{
    srcu_data *sdp = ssp->sda;
    // Adds up both indexes in unsigned arithmetic, so a counter that has wrapped still gives the
    // right difference. Locks of 5 and 3 with unlocks of 5 and 2 give 8 - 7 = 1, one reader
    // inside.
    unsigned long sum = READ_ONCE(sdp->srcu_ctrs[0].srcu_locks) + READ_ONCE(sdp->srcu_ctrs[1].srcu_locks);
    sum -= READ_ONCE(sdp->srcu_ctrs[0].srcu_unlocks) + READ_ONCE(sdp->srcu_ctrs[1].srcu_unlocks);
    return sum;
}

static bool srcu_gp_is_expedited(srcu_struct *ssp)
{
    srcu_usage *sup = ssp->srcu_sup;
    // True while an expedited request lies ahead of the sequence. When the sequence catches up at
    // the end of a grace period this turns false by itself, so no flag has to be cleared.
    return ULONG_CMP_LT(READ_ONCE(sup->srcu_gp_seq), READ_ONCE(sup->srcu_gp_seq_needed_exp));
}

static bool srcu_readers_active_idx_check(srcu_struct *ssp, int idx)
{
    int rdm;
    // The unlocks must be read before the locks. Take reader A inside, with 1 lock and 0 unlocks.
    // Were the locks read first as 1, and reader B then entered and left, the unlocks would read 1
    // and the index would look empty although A is still there. In this order the unlocks read 0
    // and the locks at least 1, so A is noticed.
    unsigned long unlocks = srcu_readers_unlock_idx(ssp, idx, &rdm);
    if (rdm & SRCU_READ_FLAVOR_SLOWGP) {
        // The fast readers order nothing themselves: a full grace period does it for them.
        if (srcu_gp_is_expedited(ssp))
            synchronize_rcu_expedited();
        else
            synchronize_rcu();
    } else {
        // Orders the two counts and pairs with the full barriers in __srcu_read_lock and
        // __srcu_read_unlock.
        smp_mb();
    }
    return srcu_readers_lock_idx(ssp, idx) == unlocks;
}

// ---- delays ---------------------------------------------------------------------------------

static unsigned long srcu_get_delay(srcu_struct *ssp)
{
    srcu_usage *sup = ssp->srcu_sup;
    // The result is in ticks: a normal grace period starts from one, an expedited one from zero.
    unsigned long jbase = 1;
    if (srcu_gp_is_expedited(ssp))
        jbase = 0;
    if (rcu_seq_state(READ_ONCE(sup->srcu_gp_seq))) {
        // The longer a grace period runs, the longer the pauses become, with the first tick free.
        // A normal one started at tick 100 gets 1 + (103 - 100) = 4 at tick 104. An expedited one
        // gets 0 at tick 101 and 3 at tick 104, so it loses its zero delay as well when readers
        // linger.
        unsigned long j = jiffies - 1;
        unsigned long gpstart = READ_ONCE(sup->srcu_gp_start);
        if (time_after(j, gpstart))
            jbase += j - gpstart;
        if (!jbase) {
            // Within the first tick only this count limits an expedited phase. It is reset when a
            // grace period starts and after each phase, so each phase has its own allowance.
            WRITE_ONCE(sup->srcu_n_exp_nodelay, READ_ONCE(sup->srcu_n_exp_nodelay) + 1);
            if (READ_ONCE(sup->srcu_n_exp_nodelay) > srcu_max_nodelay_phase)
                jbase = 1;
        }
    }
    return jbase > SRCU_MAX_INTERVAL ? SRCU_MAX_INTERVAL : jbase;
}

static bool try_check_zero(srcu_struct *ssp, int idx, int trycount)
{
    // Despite its name this is 1 when no delay is wanted and 0 otherwise, and it buys one more
    // check. The index is checked trycount + curdelay times at most: once for a normal phase 1,
    // twice if expedited; twice for a normal phase 2, three times if expedited.
    int curdelay = !srcu_get_delay(ssp);
    for (;;) {
        if (srcu_readers_active_idx_check(ssp, idx))
            return true;
        if (--trycount + curdelay <= 0)
            return false;
        udelay(srcu_retry_check_delay);
    }
}

static void srcu_flip(srcu_struct *ssp)
{
    // Keeps the phase 1 counter reads before the flip, so that readers sent to the new index by
    // the flip cannot disturb the balance that allowed it.
    smp_mb();
    int idx = int(ssp->srcu_ctrp - &ssp->sda->srcu_ctrs[0]);
    // The only change of the pointer after initialisation. srcu_advance_state calls this with
    // srcu_gp_mutex held, so two flips cannot cross.
    WRITE_ONCE(ssp->srcu_ctrp, &ssp->sda->srcu_ctrs[!idx]);
    // Makes the flip visible before phase 2 counts the old index; otherwise new readers could keep
    // arriving there and hold the grace period up.
    smp_mb();
}

// ---- grace periods --------------------------------------------------------------------------

// Domain lock held.
static void srcu_gp_start(srcu_struct *ssp)
{
    srcu_usage *sup = ssp->srcu_sup;
    WARN_ON_ONCE(ULONG_CMP_GE(sup->srcu_gp_seq, sup->srcu_gp_seq_needed));
    // Set before the sequence leaves idle, because srcu_get_delay uses the start time as soon as
    // it sees state bits, and a stale one would give too long a delay.
    WRITE_ONCE(sup->srcu_gp_start, jiffies);
    WRITE_ONCE(sup->srcu_n_exp_nodelay, 0ul);
    // Whatever the requesters did before asking for the grace period must be visible before it is
    // seen to have started.
    smp_mb();
    rcu_seq_start(&sup->srcu_gp_seq);
    int state = rcu_seq_state(sup->srcu_gp_seq);
    WARN_ON_ONCE(state != SRCU_STATE_SCAN1);
}

static void srcu_delay_timer(timer_list *t)
{
    srcu_data *sdp = container_of(t, srcu_data, delay_work);
    queue_work_on(sdp->cpu, rcu_gp_wq, &sdp->work);
}

static void srcu_queue_delayed_work_on(srcu_data *sdp, unsigned long delay)
{
    if (!delay) {
        queue_work_on(sdp->cpu, rcu_gp_wq, &sdp->work);
        return;
    }
    // timer_reduce moves a pending timer only to an earlier time, so a later request cannot push
    // back an invocation that is already due.
    timer_reduce(&sdp->delay_work, jiffies + delay);
}

static void srcu_schedule_cbs_sdp(srcu_data *sdp, unsigned long delay) { srcu_queue_delayed_work_on(sdp, delay); }

// Schedules the invocation for the CPUs of leaf snp whose bit (cpu - grplo) is in mask.
static void srcu_schedule_cbs_snp(srcu_struct *ssp, srcu_node *snp, unsigned long mask, unsigned long delay)
{
    // A leaf without CPUs has grplo and grphi of -1, and the test for cpu >= 0 ends the loop
    // before it would shift by a meaningless amount.
    for (int cpu = snp->grplo; cpu <= snp->grphi && cpu >= 0; cpu++)
        if (mask & (1ul << (cpu - snp->grplo)))
            srcu_schedule_cbs_sdp(srcu_cpu_sdp(ssp, unsigned(cpu)), delay);
}

static void srcu_gp_end(srcu_struct *ssp)
{
    srcu_usage *sup = ssp->srcu_sup;
    // Taken before srcu_gp_mutex is released. The next grace period may then run while this one is
    // still marking nodes, but its end has to wait here, so the node slots are updated in grace
    // period order.
    mutex_lock(&sup->srcu_cb_mutex);
    unsigned long flags;
    spin_lock_irqsave(&sup->lock, flags);
    int idx = rcu_seq_state(sup->srcu_gp_seq);
    WARN_ON_ONCE(idx != SRCU_STATE_SCAN2);
    // Has to be worked out before rcu_seq_end: once the sequence has moved on, an expedited
    // request that this grace period satisfies no longer counts as ahead of it.
    unsigned long cbdelay = srcu_gp_is_expedited(ssp) ? 0 : 1;
    WRITE_ONCE(sup->srcu_last_gp_end, srcu_now_ns());
    rcu_seq_end(&sup->srcu_gp_seq);
    unsigned long gpseq = READ_ONCE(sup->srcu_gp_seq);
    // Pulls an old expedited need along with the sequence, so that wrap-around cannot make it look
    // like a future request.
    if (ULONG_CMP_LT(sup->srcu_gp_seq_needed_exp, gpseq))
        WRITE_ONCE(sup->srcu_gp_seq_needed_exp, gpseq);
    spin_unlock_irqrestore(&sup->lock, flags);
    mutex_unlock(&sup->srcu_gp_mutex);

    // Read once and used for both the callbacks and the conversion step at the end. A request for
    // conversion that comes in after this read therefore takes effect from the next grace period
    // on.
    int ss_state = READ_ONCE(sup->srcu_size_state);
    if (ss_state < SRCU_SIZE_WAIT_BARRIER) {
        srcu_schedule_cbs_sdp(srcu_cpu_sdp(ssp, 0), cbdelay);
    } else {
        // Mark this grace period done in every node and invoke the callbacks the leaves
        // recorded for it; until the domain is big, callbacks may sit on any CPU without a
        // record, so every CPU of a leaf is scheduled.
        int slot = int(rcu_seq_ctr(gpseq) % 4);
        // The leaves lie at the end of the array, so every node from this address on is a leaf.
        srcu_node *last_lvl = sup->level[sup->srcu_num_lvls - 1];
        for (srcu_node *snp = sup->node; snp < sup->node + sup->srcu_num_nodes; snp++) {
            spin_lock_irqsave(&snp->lock, flags);
            bool cbs = false;
            if (snp >= last_lvl)
                cbs = ss_state < SRCU_SIZE_BIG || snp->srcu_have_cbs[slot] == gpseq;
            // The extra state bit makes the slot slightly larger than the finished number. A late
            // request for that same grace period then finds a value that is past s but not equal
            // to it, and srcu_funnel_gp_start schedules the callbacks itself. With the bare number
            // it would only set its bit in a mask that has already been collected.
            snp->srcu_have_cbs[slot] = gpseq | SRCU_STATE_SCAN1;
            unsigned long sgsne = snp->srcu_gp_seq_needed_exp;
            if (srcu_invl_snp_seq(sgsne) || ULONG_CMP_LT(sgsne, gpseq))
                WRITE_ONCE(snp->srcu_gp_seq_needed_exp, gpseq);
            unsigned long mask = ss_state < SRCU_SIZE_BIG ? ~0ul : snp->srcu_data_have_cbs[slot];
            // The mask was copied above under the same lock, so a bit set after this point belongs
            // to a later use of the slot.
            snp->srcu_data_have_cbs[slot] = 0;
            spin_unlock_irqrestore(&snp->lock, flags);
            if (cbs)
                srcu_schedule_cbs_snp(ssp, snp, mask, cbdelay);
        }
    }
    // ULONG_CMP_GE works only within half the number range, so a CPU without requests for very
    // long would seem to need a grace period far ahead, and its new requests would be taken as
    // already made. Values at least 100 behind are brought up to date here; nearer ones are left
    // alone.
    if (!(gpseq & counter_wrap_check)) {
        for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
            srcu_data *sdp = srcu_cpu_sdp(ssp, cpu);
            spin_lock_irqsave(&sdp->lock, flags);
            if (ULONG_CMP_GE(gpseq, sdp->srcu_gp_seq_needed + 100))
                sdp->srcu_gp_seq_needed = gpseq;
            if (ULONG_CMP_GE(gpseq, sdp->srcu_gp_seq_needed_exp + 100))
                WRITE_ONCE(sdp->srcu_gp_seq_needed_exp, gpseq);
            spin_unlock_irqrestore(&sdp->lock, flags);
        }
    }
    mutex_unlock(&sup->srcu_cb_mutex);

    spin_lock_irqsave(&sup->lock, flags);
    // srcu_gp_mutex was released above, so another grace period may have started by now. Only an
    // idle sequence with an unmet request starts one here.
    gpseq = READ_ONCE(sup->srcu_gp_seq);
    if (!rcu_seq_state(gpseq) && ULONG_CMP_LT(gpseq, sup->srcu_gp_seq_needed)) {
        srcu_gp_start(ssp);
        spin_unlock_irqrestore(&sup->lock, flags);
        // Called after the lock is dropped, since srcu_reschedule takes it itself.
        srcu_reschedule(ssp, 0);
    } else {
        spin_unlock_irqrestore(&sup->lock, flags);
    }

    // A conversion in progress takes one step per grace period: the tree is built, then
    // barriers, then calls move to the per-CPU form, and four more grace periods let every
    // callback queued in the old form be invoked before the recorded form alone is trusted.
    if (ss_state != SRCU_SIZE_SMALL && ss_state < SRCU_SIZE_BIG) {
        // If the allocation succeeds at once, going from SRCU_SIZE_ALLOC to SRCU_SIZE_BIG takes
        // seven grace period ends: one to build the tree and one for each of the six states that
        // follow.
        if (ss_state == SRCU_SIZE_ALLOC) {
            // A failed allocation is tried again at the end of the next grace period.
            if (init_srcu_struct_nodes(ssp, GFP_KERNEL)) {
                // The finished tree must be visible before the state that allows others to use it.
                smp_wmb();
                WRITE_ONCE(sup->srcu_size_state, SRCU_SIZE_WAIT_BARRIER);
            }
        } else {
            smp_wmb();
            // Counts on the size states being consecutive and on SRCU_SIZE_BIG being the last.
            WRITE_ONCE(sup->srcu_size_state, ss_state + 1);
        }
    }
}

// Queues the domain's work: at once, or before srcu_init on the boot list (once).
static void srcu_queue_gp_work(srcu_struct *ssp)
{
    srcu_usage *sup = ssp->srcu_sup;
    // The caller holds the domain lock, which srcu_irq_work needs as well; going through the
    // irq_work lets the work be queued after that lock has been released.
    if (likely(srcu_init_done))
        irq_work_queue(&sup->irq_work);
    else if (list_empty(&sup->work.work.entry))
        list_add(&sup->work.work.entry, &srcu_boot_list);
}

static void srcu_irq_work(irq_work *work)
{
    srcu_usage *sup = container_of(work, srcu_usage, irq_work);
    unsigned long flags;
    spin_lock_irqsave(&sup->lock, flags);
    unsigned long delay = srcu_get_delay(sup->srcu_ssp);
    spin_unlock_irqrestore(&sup->lock, flags);
    // Only whether a delay is wanted matters for the first pass, so a longer answer from
    // srcu_get_delay is cut to one tick.
    queue_delayed_work(rcu_gp_wq, &sup->work, delay ? 1 : 0);
}

// Raises the expedited need from snp (the CPU's leaf, or NULL in the small mode) up to the root
// until a node already has s or later, then the domain's.
static void srcu_funnel_exp_start(srcu_struct *ssp, srcu_node *snp, unsigned long s)
{
    srcu_usage *sup = ssp->srcu_sup;
    unsigned long flags;
    for (; snp; snp = snp->srcu_parent) {
        unsigned long sgsne = READ_ONCE(snp->srcu_gp_seq_needed_exp);
        // A node that already has s or a later number was reached by a request that carries the
        // need further up itself, so this one can stop. It can also stop when grace period s is
        // over and there is nothing left to hurry.
        if (rcu_seq_done(&sup->srcu_gp_seq, s) || (!srcu_invl_snp_seq(sgsne) && ULONG_CMP_GE(sgsne, s)))
            return;
        spin_lock_irqsave(&snp->lock, flags);
        // Read again under the lock, because another CPU may have raised the value since the look
        // above.
        sgsne = snp->srcu_gp_seq_needed_exp;
        if (!srcu_invl_snp_seq(sgsne) && ULONG_CMP_GE(sgsne, s)) {
            spin_unlock_irqrestore(&snp->lock, flags);
            return;
        }
        WRITE_ONCE(snp->srcu_gp_seq_needed_exp, s);
        spin_unlock_irqrestore(&snp->lock, flags);
    }
    // Reached only when no node on the way covered the request, or at once in the small mode.
    spin_lock_irqsave(&sup->lock, flags);
    if (ULONG_CMP_LT(sup->srcu_gp_seq_needed_exp, s))
        WRITE_ONCE(sup->srcu_gp_seq_needed_exp, s);
    spin_unlock_irqrestore(&sup->lock, flags);
}

// Records the need for grace period s from sdp's leaf up to the root (tree mode), stopping
// where an earlier request already covers it, then starts the grace period if none runs.
static void srcu_funnel_gp_start(srcu_struct *ssp, srcu_data *sdp, unsigned long s, bool do_norm)
{
    srcu_usage *sup = ssp->srcu_sup;
    unsigned long flags;
    // The same counter modulo 4 that srcu_gp_end uses, so counter 5 is recorded in slot 1 and is
    // looked for there when that grace period ends.
    int idx = int(rcu_seq_ctr(s) % 4);
    srcu_node *snp_leaf = srcu_request_leaf(ssp, sdp);
    for (srcu_node *snp = snp_leaf; snp; snp = snp->srcu_parent) {
        spin_lock_irqsave(&snp->lock, flags);
        unsigned long snp_seq = snp->srcu_have_cbs[idx];
        if (!srcu_invl_snp_seq(snp_seq) && ULONG_CMP_GE(snp_seq, s)) {
            // The grace period is already on record for the leaf, but this CPU's bit may not be.
            // Without it srcu_gp_end would not schedule this CPU once the domain is big.
            if (snp == snp_leaf && snp_seq == s)
                snp->srcu_data_have_cbs[idx] |= sdp->grpmask;
            spin_unlock_irqrestore(&snp->lock, flags);
            if (snp == snp_leaf && snp_seq != s) {
                // That grace period has already ended here: invoke this CPU's callbacks.
                srcu_schedule_cbs_sdp(sdp, do_norm ? 1 : 0);
                return;
            }
            // The earlier request may have been a normal one, so the hurry still has to be passed
            // up from this node.
            if (!do_norm)
                srcu_funnel_exp_start(ssp, snp, s);
            return;
        }
        // Claims the slot for s, replacing the marker or the number of an older grace period.
        snp->srcu_have_cbs[idx] = s;
        if (snp == snp_leaf)
            snp->srcu_data_have_cbs[idx] |= sdp->grpmask;
        unsigned long sgsne = snp->srcu_gp_seq_needed_exp;
        if (!do_norm && (srcu_invl_snp_seq(sgsne) || ULONG_CMP_LT(sgsne, s)))
            WRITE_ONCE(snp->srcu_gp_seq_needed_exp, s);
        spin_unlock_irqrestore(&snp->lock, flags);
    }
    spin_lock_irqsave(&sup->lock, flags);
    if (ULONG_CMP_LT(sup->srcu_gp_seq_needed, s))
        WRITE_ONCE(sup->srcu_gp_seq_needed, s);
    if (!do_norm && ULONG_CMP_LT(sup->srcu_gp_seq_needed_exp, s))
        WRITE_ONCE(sup->srcu_gp_seq_needed_exp, s);
    // If a grace period is running, recording the need is enough: srcu_gp_end compares it with the
    // sequence and starts the next one. Grace period s cannot be over yet, because the caller's
    // read-side section began before s was computed.
    if (!WARN_ON_ONCE(rcu_seq_done(&sup->srcu_gp_seq, s)) && rcu_seq_state(sup->srcu_gp_seq) == SRCU_STATE_IDLE) {
        srcu_gp_start(ssp);
        srcu_queue_gp_work(ssp);
    }
    spin_unlock_irqrestore(&sup->lock, flags);
}

// Enqueues head (if given) and requests the grace period it needs; the snapshot.
static unsigned long srcu_gp_start_if_needed(srcu_struct *ssp, rcu_head *rhp, bool do_norm)
{
    check_init_srcu_struct(ssp);
    // A read-side section keeps the sequence from wrapping meanwhile.
    int idx = __srcu_read_lock(ssp);
    srcu_usage *sup = ssp->srcu_sup;
    srcu_data *sdp = srcu_request_sdp(ssp);
    bool needgp = false, needexp = false;
    unsigned long flags;
    spin_lock_irqsave_sdp_contention(ssp, sdp, &flags);
    if (rhp)
        rcu_segcblist_enqueue(&sdp->srcu_cblist, rhp);
    // Yields the sequence value at which a full grace period starting from now will have ended. If
    // one is running already it may have missed readers that matter here, so the one after it is
    // meant.
    unsigned long s = rcu_seq_snap(&sup->srcu_gp_seq);
    if (rhp) {
        // The snapshot has to come before this read. A grace period ending in between then makes
        // cur newer, and the advance can clear segments before the new callback is given its
        // number. The other way round, the list could have no segment free for s and the callback
        // would be left without a number.
        unsigned long cur = READ_ONCE(sup->srcu_gp_seq);
        rcu_segcblist_advance(&sdp->srcu_cblist, cur);
        WARN_ON_ONCE(!rcu_segcblist_accelerate(&sdp->srcu_cblist, s) && rcu_seq_state(cur));
    }
    // Only a CPU's first request for a given grace period climbs the funnel. Ten calls in a row
    // with the same snapshot enqueue ten callbacks and record the need once.
    if (ULONG_CMP_LT(sdp->srcu_gp_seq_needed, s)) {
        sdp->srcu_gp_seq_needed = s;
        needgp = true;
    }
    // A normal request for s may have been made before, so the expedited need is tracked
    // separately and can be raised alone through srcu_funnel_exp_start.
    if (!do_norm && ULONG_CMP_LT(sdp->srcu_gp_seq_needed_exp, s)) {
        WRITE_ONCE(sdp->srcu_gp_seq_needed_exp, s);
        needexp = true;
    }
    spin_unlock_irqrestore(&sdp->lock, flags);
    if (needgp)
        srcu_funnel_gp_start(ssp, sdp, s, do_norm);
    else if (needexp)
        srcu_funnel_exp_start(ssp, srcu_request_leaf(ssp, sdp), s);
    __srcu_read_unlock(ssp, idx);
    return s;
}

static void srcu_advance_state(srcu_struct *ssp)
{
    srcu_usage *sup = ssp->srcu_sup;
    // Held for the whole pass so that the phases are worked by one task at a time. Each return
    // below releases it, except the last one, where srcu_gp_end does.
    mutex_lock(&sup->srcu_gp_mutex);
    int idx = rcu_seq_state(READ_ONCE(sup->srcu_gp_seq));
    if (idx == SRCU_STATE_IDLE) {
        unsigned long flags;
        spin_lock_irqsave(&sup->lock, flags);
        // No request is open, so the pass ends here. The comparison is made under the lock because
        // a new request raises the needed number there.
        if (ULONG_CMP_GE(sup->srcu_gp_seq, sup->srcu_gp_seq_needed)) {
            WARN_ON_ONCE(rcu_seq_state(sup->srcu_gp_seq));
            spin_unlock_irqrestore(&sup->lock, flags);
            mutex_unlock(&sup->srcu_gp_mutex);
            return;
        }
        // The state was read without the lock before, so it is looked at again; only a sequence
        // that is still idle may be started.
        idx = rcu_seq_state(READ_ONCE(sup->srcu_gp_seq));
        if (idx == SRCU_STATE_IDLE)
            srcu_gp_start(ssp);
        spin_unlock_irqrestore(&sup->lock, flags);
        if (idx != SRCU_STATE_IDLE) {
            mutex_unlock(&sup->srcu_gp_mutex);
            return; // someone else started the grace period
        }
    }
    if (rcu_seq_state(READ_ONCE(sup->srcu_gp_seq)) == SRCU_STATE_SCAN1) {
        // Negating the current index gives the other one: 0 becomes 1 and 1 becomes 0.
        idx = !int(READ_ONCE(ssp->srcu_ctrp) - &ssp->sda->srcu_ctrs[0]);
        // On failure the sequence stays in SRCU_STATE_SCAN1, so the next pass of the work comes
        // back to this check without starting anything again.
        if (!try_check_zero(ssp, idx, 1)) {
            mutex_unlock(&sup->srcu_gp_mutex);
            return; // readers of the inactive index remain
        }
        srcu_flip(ssp);
        unsigned long flags;
        spin_lock_irqsave(&sup->lock, flags);
        // Replaces only the state bits; the counter stays, because this is still the same grace
        // period.
        WRITE_ONCE(sup->srcu_gp_seq, (sup->srcu_gp_seq & ~RCU_SEQ_STATE_MASK) | SRCU_STATE_SCAN2);
        WRITE_ONCE(sup->srcu_n_exp_nodelay, 0ul);
        spin_unlock_irqrestore(&sup->lock, flags);
    }
    if (rcu_seq_state(READ_ONCE(sup->srcu_gp_seq)) == SRCU_STATE_SCAN2) {
        // Computed anew after the flip, so it names the index that was the active one during phase
        // 1.
        idx = !int(READ_ONCE(ssp->srcu_ctrp) - &ssp->sda->srcu_ctrs[0]);
        if (!try_check_zero(ssp, idx, 2)) {
            mutex_unlock(&sup->srcu_gp_mutex);
            return;
        }
        WRITE_ONCE(sup->srcu_n_exp_nodelay, 0ul);
        srcu_gp_end(ssp); // releases srcu_gp_mutex
        return;
    }
    mutex_unlock(&sup->srcu_gp_mutex);
}

static void srcu_reschedule(srcu_struct *ssp, unsigned long delay)
{
    srcu_usage *sup = ssp->srcu_sup;
    bool pushgp = true;
    unsigned long flags;
    spin_lock_irqsave(&sup->lock, flags);
    // The sequence is compared with the latest request, so the work keeps being queued until every
    // recorded need is met.
    if (rcu_seq_done(&sup->srcu_gp_seq, sup->srcu_gp_seq_needed)) {
        // All requests are done; a phase still set would be a fault, so keep the work going.
        if (!WARN_ON_ONCE(rcu_seq_state(sup->srcu_gp_seq)))
            pushgp = false;
    } else if (!rcu_seq_state(sup->srcu_gp_seq)) {
        srcu_gp_start(ssp);
    }
    spin_unlock_irqrestore(&sup->lock, flags);
    // Reached for a running grace period as well as a new one: each pass that finds readers left
    // relies on this to be called again.
    if (pushgp)
        queue_delayed_work(rcu_gp_wq, &sup->work, delay);
}

static void process_srcu(work_item *work)
{
    srcu_usage *sup = container_of(work, srcu_usage, work.work);
    srcu_struct *ssp = sup->srcu_ssp;
    srcu_advance_state(ssp);
    unsigned long flags;
    spin_lock_irqsave(&sup->lock, flags);
    // The delay depends on the phase reached by the pass above, so it is asked for after
    // srcu_advance_state.
    unsigned long curdelay = srcu_get_delay(ssp);
    spin_unlock_irqrestore(&sup->lock, flags);
    if (curdelay) {
        WRITE_ONCE(sup->reschedule_count, 0ul);
    } else {
        unsigned long j = jiffies;
        // Counts zero-delay passes within the same tick. With the default limit, the 401st waits a
        // tick, so that readers which stay long cannot make this work item occupy the CPU.
        if (READ_ONCE(sup->reschedule_jiffies) == j) {
            WRITE_ONCE(sup->reschedule_count, READ_ONCE(sup->reschedule_count) + 1);
            if (READ_ONCE(sup->reschedule_count) > srcu_max_nodelay)
                curdelay = 1;
        } else {
            WRITE_ONCE(sup->reschedule_count, 1ul);
            WRITE_ONCE(sup->reschedule_jiffies, j);
        }
    }
    srcu_reschedule(ssp, curdelay);
}

// ---- callbacks ------------------------------------------------------------------------------

static void srcu_invoke_callbacks(work_item *work)
{
    srcu_data *sdp = container_of(work, srcu_data, work);
    srcu_struct *ssp = sdp->ssp;
    rcu_cblist ready_cbs;
    rcu_cblist_init(&ready_cbs);
    unsigned long flags;
    spin_lock_irqsave(&sdp->lock, flags);
    // Each enqueue in srcu_gp_start_if_needed gives its callback a grace period number under this
    // same lock, so the part of the list without numbers should be empty here.
    WARN_ON_ONCE(!rcu_segcblist_segempty(&sdp->srcu_cblist, RCU_NEXT_TAIL));
    rcu_segcblist_advance(&sdp->srcu_cblist, READ_ONCE(ssp->srcu_sup->srcu_gp_seq));
    // While another invocation is under way this one can leave: the running one looks for ready
    // callbacks again when it has finished.
    if (sdp->srcu_cblist_invoking || !rcu_segcblist_ready_cbs(&sdp->srcu_cblist)) {
        spin_unlock_irqrestore(&sdp->lock, flags);
        return;
    }
    sdp->srcu_cblist_invoking = true;
    rcu_segcblist_extract_done_cbs(&sdp->srcu_cblist, &ready_cbs);
    // Kept because dequeuing counts ready_cbs.len down. The list's own total is lowered only after
    // the callbacks have run, so cleanup_srcu_struct still sees those being invoked.
    long len = ready_cbs.len;
    spin_unlock_irqrestore(&sdp->lock, flags);
    for (rcu_head *rhp = rcu_cblist_dequeue(&ready_cbs); rhp; rhp = rcu_cblist_dequeue(&ready_cbs)) {
        // The head is off the list and its function is read before the call, because the callback
        // may free the memory that contains it.
        void (*f)(rcu_head *) = rhp->func;
        if (!f) {
            // Calling it would jump to address 0: report it and leave it alone.
            pr_err("%s: callback %p of srcu_struct %p has no function\n", "srcu_invoke_callbacks", rhp, ssp);
            continue;
        }
        // Callbacks run with bottom halves disabled and therefore must not sleep.
        local_bh_disable();
        f(rhp);
        local_bh_enable();
    }
    WARN_ON_ONCE(ready_cbs.len);
    spin_lock_irqsave(&sdp->lock, flags);
    rcu_segcblist_add_len(&sdp->srcu_cblist, -len);
    sdp->srcu_cblist_invoking = false;
    bool more = rcu_segcblist_ready_cbs(&sdp->srcu_cblist);
    spin_unlock_irqrestore(&sdp->lock, flags);
    if (more)
        srcu_schedule_cbs_sdp(sdp, 0);
}

void call_srcu(srcu_struct *ssp, rcu_head *rhp, void (*func)(rcu_head *head))
{
    // Set before the head is queued, since from then on it may be invoked at any time.
    rhp->func = func;
    (void)srcu_gp_start_if_needed(ssp, rhp, true);
}

// ---- synchronous waits ----------------------------------------------------------------------

namespace {
// Lives on the stack of the waiting task; the head sits in the domain's callback list until
// srcu_wakeme completes it.
struct srcu_sync {
    rcu_head head;
    completion done;
};
} // namespace

static void srcu_wakeme(rcu_head *head) { complete(&container_of(head, srcu_sync, head)->done); }

static void __synchronize_srcu(srcu_struct *ssp, bool do_norm)
{
    if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE)
        return; // one task only: nothing can be inside a section
    check_init_srcu_struct(ssp);
    srcu_sync rs;
    init_completion(&rs.done);
    rs.head.func = srcu_wakeme;
    (void)srcu_gp_start_if_needed(ssp, &rs.head, do_norm);
    // This function must not return before the callback has run, because the queued head is part
    // of this stack frame.
    rcu_wait_for_completion(&rs.done);
    // Orders what the caller does next, such as freeing the old data, after the end of the grace
    // period.
    smp_mb();
}

// Whether the domain looks idle enough that an expedited grace period costs nothing.
static bool srcu_might_be_idle(srcu_struct *ssp)
{
    srcu_usage *sup = ssp->srcu_sup;
    check_init_srcu_struct(ssp);
    srcu_data *sdp = ssp->sda;
    // For these flavors each counter check includes an RCU grace period, so expediting would not
    // be cheap.
    if (READ_ONCE(sdp->srcu_reader_flavor) & SRCU_READ_FLAVOR_SLOWGP)
        return false;
    if (rcu_segcblist_pend_cbs(&sdp->srcu_cblist))
        return false;
    unsigned long tlast = READ_ONCE(sup->srcu_last_gp_end);
    unsigned long now = srcu_now_ns();
    // The first difference guards against a time that seems to lie before tlast. With tlast =
    // 1000000 and a holdoff of 25000, now = 1020000 gives 20000 and -5000, which is too soon; now
    // = 1030000 gives 30000 and 5000, and the checks go on.
    if (exp_holdoff == 0 || (long(now - tlast) >= 0 && long(now - (tlast + exp_holdoff)) < 0))
        return false;
    unsigned long curseq = READ_ONCE(sup->srcu_gp_seq);
    smp_mb();
    if (ULONG_CMP_LT(curseq, READ_ONCE(sup->srcu_gp_seq_needed)))
        return false;
    smp_mb();
    // An unchanged sequence shows that no grace period started or ended while the needed number
    // was being compared.
    return curseq == READ_ONCE(sup->srcu_gp_seq);
}

// The system-wide preference for normal grace periods wins over the caller's wish to hurry.
void synchronize_srcu_expedited(srcu_struct *ssp) { __synchronize_srcu(ssp, rcu_gp_is_normal()); }

void synchronize_srcu(srcu_struct *ssp)
{
    if (srcu_might_be_idle(ssp) || rcu_gp_is_expedited())
        synchronize_srcu_expedited(ssp);
    else
        __synchronize_srcu(ssp, true);
}

unsigned long get_state_synchronize_srcu(srcu_struct *ssp)
{
    // The caller's earlier updates must be visible before the snapshot, or the cookie could name a
    // grace period that began too early to cover them.
    smp_mb();
    check_init_srcu_struct(ssp);
    // Only names a grace period and requests none. The cookie becomes complete when other requests
    // drive the sequence that far; start_poll_synchronize_srcu asks for it as well.
    return rcu_seq_snap(&ssp->srcu_sup->srcu_gp_seq);
}

unsigned long start_poll_synchronize_srcu(srcu_struct *ssp) { return srcu_gp_start_if_needed(ssp, nullptr, true); }

bool poll_state_synchronize_srcu(srcu_struct *ssp, unsigned long cookie)
{
    // The exact form also treats a cookie as done when the sequence has gone so far past it that a
    // plain comparison would wrap and call it unfinished.
    if (cookie != RCU_GET_STATE_COMPLETED && !rcu_seq_done_exact(&ssp->srcu_sup->srcu_gp_seq, cookie))
        return false;
    smp_mb();
    return true;
}

// The raw sequence with the phase in its state bits, so it also changes within a grace period and
// is not a count of them.
unsigned long srcu_batches_completed(srcu_struct *ssp) { return READ_ONCE(ssp->srcu_sup->srcu_gp_seq); }

// ---- barriers -------------------------------------------------------------------------------

static void srcu_barrier_cb(rcu_head *rhp)
{
    srcu_data *sdp = container_of(rhp, srcu_data, srcu_barrier_head);
    rhp->next = rhp; // not queued
    srcu_usage *sup = sdp->ssp->srcu_sup;
    if (atomic_dec_and_test(&sup->srcu_barrier_cpu_cnt))
        complete(&sup->srcu_barrier_completion);
}

// Queues the barrier callback behind every callback already on sdp's list.
static void srcu_barrier_one_cpu(srcu_struct *ssp, srcu_data *sdp)
{
    srcu_usage *sup = ssp->srcu_sup;
    // Counted before the head is queued, since the callback may run and count down as soon as the
    // lock is released.
    atomic_inc(&sup->srcu_barrier_cpu_cnt);
    sdp->srcu_barrier_head.func = srcu_barrier_cb;
    unsigned long flags;
    spin_lock_irqsave(&sdp->lock, flags);
    // Entraining fails when the list holds no callbacks. There is nothing to wait for then, so the
    // count and the head are put back.
    if (!rcu_segcblist_entrain(&sdp->srcu_cblist, &sdp->srcu_barrier_head)) {
        atomic_dec(&sup->srcu_barrier_cpu_cnt);
        sdp->srcu_barrier_head.next = &sdp->srcu_barrier_head;
    }
    spin_unlock_irqrestore(&sdp->lock, flags);
}

void srcu_barrier(srcu_struct *ssp)
{
    check_init_srcu_struct(ssp);
    srcu_usage *sup = ssp->srcu_sup;
    // Taken before waiting for the mutex: if others complete a whole barrier that began after this
    // point, it covers this caller too and the work below can be skipped.
    unsigned long s = rcu_seq_snap(&sup->srcu_barrier_seq);
    mutex_lock(&sup->srcu_barrier_mutex);
    if (rcu_seq_done(&sup->srcu_barrier_seq, s)) {
        smp_mb();
        mutex_unlock(&sup->srcu_barrier_mutex);
        return; // a barrier that started after the call has finished
    }
    rcu_seq_start(&sup->srcu_barrier_seq);
    init_completion(&sup->srcu_barrier_completion);
    // The initial 1 belongs to this function and keeps the completion from firing while CPUs are
    // still being added. With one busy CPU the count goes 1, 2, then 1 and 0 as the callback and
    // the decrement below happen in either order. With an empty list it returns to 1 and the
    // decrement below completes it.
    atomic_set(&sup->srcu_barrier_cpu_cnt, 1);
    // A grace period that starts after this point cannot end while the section is open, which
    // limits how far a conversion can move on while the choice of lists below is being acted on.
    int idx = __srcu_read_lock(ssp);
    if (READ_ONCE(sup->srcu_size_state) < SRCU_SIZE_WAIT_BARRIER) {
        srcu_barrier_one_cpu(ssp, srcu_cpu_sdp(ssp, 0));
    } else {
        for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
            srcu_barrier_one_cpu(ssp, srcu_cpu_sdp(ssp, cpu));
    }
    // The section must be left before the wait: the barrier callbacks need grace periods to end,
    // and those would wait for this very reader.
    __srcu_read_unlock(ssp, idx);
    if (atomic_dec_and_test(&sup->srcu_barrier_cpu_cnt))
        complete(&sup->srcu_barrier_completion);
    rcu_wait_for_completion(&sup->srcu_barrier_completion);
    rcu_seq_end(&sup->srcu_barrier_seq);
    mutex_unlock(&sup->srcu_barrier_mutex);
}

// ---- expediting the current grace period ----------------------------------------------------

static void srcu_expedite_current_cb(rcu_head *rhp)
{
    // Both functions share a small state: 0 means the head is free, 1 that it is queued, 2 that it
    // is queued and was asked for again. Three calls in a row go 0 to 1, 1 to 2, and stay at 2;
    // the callback then goes from 2 to 1 and queues the head once more, and its next run goes from
    // 1 to 0.
    srcu_data *sdp = container_of(rhp, srcu_data, srcu_ec_head);
    bool needcb = false;
    unsigned long flags;
    spin_lock_irqsave(&sdp->lock, flags);
    if (sdp->srcu_ec_state == 1) {
        sdp->srcu_ec_state = 0;
    } else if (sdp->srcu_ec_state == 2) {
        sdp->srcu_ec_state = 1;
        needcb = true;
    } else {
        WARN_ON_ONCE(1);
    }
    spin_unlock_irqrestore(&sdp->lock, flags);
    // Queued again only after the lock is dropped, since srcu_gp_start_if_needed takes the same
    // lock.
    if (needcb)
        (void)srcu_gp_start_if_needed(sdp->ssp, &sdp->srcu_ec_head, false);
}

void srcu_expedite_current(srcu_struct *ssp)
{
    check_init_srcu_struct(ssp);
    srcu_data *sdp = ssp->sda;
    bool needcb = false;
    unsigned long flags;
    spin_lock_irqsave(&sdp->lock, flags);
    if (sdp->srcu_ec_state == 0) {
        sdp->srcu_ec_state = 1;
        needcb = true;
    } else if (sdp->srcu_ec_state == 1) {
        sdp->srcu_ec_state = 2;
    } else if (sdp->srcu_ec_state != 2) {
        WARN_ON_ONCE(1);
    }
    spin_unlock_irqrestore(&sdp->lock, flags);
    if (needcb) {
        // Only the caller that moved the state from 0 to 1 gets here, so the head is not in any
        // list and may be written.
        sdp->srcu_ec_head.func = srcu_expedite_current_cb;
        (void)srcu_gp_start_if_needed(ssp, &sdp->srcu_ec_head, false);
    }
}

// ---- clean-up -------------------------------------------------------------------------------

void cleanup_srcu_struct(srcu_struct *ssp)
{
    srcu_usage *sup = ssp->srcu_sup;
    unsigned long flags;
    spin_lock_irqsave(&sup->lock, flags);
    unsigned long delay = srcu_get_delay(ssp);
    spin_unlock_irqrestore(&sup->lock, flags);
    if (WARN_ON(!delay))
        return; // an expedited grace period still runs: leave the domain allocated
    // Here and at the later checks a domain still in use is left allocated after the warning,
    // since freeing it would pull memory away from its users.
    if (WARN_ON(srcu_readers_active(ssp)))
        return;
    // The order follows the way work is handed on: the irq_work queues the domain's work, that
    // work arms the timers, and a timer queues the invocation. Stopping each source before what it
    // feeds means nothing is queued again behind this function's back.
    irq_work_sync(&sup->irq_work);
    // Before the workqueues are online no work has run or can be running: nothing to flush.
    if (wq_online)
        flush_delayed_work(&sup->work);
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
        srcu_data *sdp = srcu_cpu_sdp(ssp, cpu);
        timer_delete_sync(&sdp->delay_work);
        if (wq_online)
            flush_work(&sdp->work);
        // The count includes callbacks that were extracted but not yet finished, so zero means
        // that all of them have run.
        if (WARN_ON(rcu_segcblist_n_cbs(&sdp->srcu_cblist)))
            return;
    }
    // Looked at after everything has been flushed: no phase may be open, the sequence must have
    // reached exactly the last request, and no reader may have entered since the first check.
    if (WARN_ON(rcu_seq_state(READ_ONCE(sup->srcu_gp_seq)) != SRCU_STATE_IDLE) ||
        WARN_ON(READ_ONCE(sup->srcu_gp_seq) != sup->srcu_gp_seq_needed) || WARN_ON(srcu_readers_active(ssp))) {
        pr_info("%s: Active srcu_struct %p read state: %d gp state: %lu/%lu\n", "cleanup_srcu_struct", ssp,
                rcu_seq_state(READ_ONCE(sup->srcu_gp_seq)), READ_ONCE(sup->srcu_gp_seq), sup->srcu_gp_seq_needed);
        return;
    }
    srcu_free_nodes(sup);
    // Goes with the freed tree: any larger state would let code look for nodes that are gone.
    sup->srcu_size_state = SRCU_SIZE_SMALL;
    if (!sup->sda_is_static) {
        free_percpu(ssp->sda);
        ssp->sda = nullptr;
        kfree(sup);
        ssp->srcu_sup = nullptr;
    }
}

// ---- statistics and start-up ----------------------------------------------------------------

static const char *const srcu_size_state_names[] = {
    "SRCU_SIZE_SMALL",     "SRCU_SIZE_ALLOC",     "SRCU_SIZE_WAIT_BARRIER", "SRCU_SIZE_WAIT_CALL", "SRCU_SIZE_WAIT_CBS1",
    "SRCU_SIZE_WAIT_CBS2", "SRCU_SIZE_WAIT_CBS3", "SRCU_SIZE_WAIT_CBS4",    "SRCU_SIZE_BIG",
};

void srcu_torture_stats_print(srcu_struct *ssp, const char *tt, const char *tf)
{
    int ss_state = READ_ONCE(ssp->srcu_sup->srcu_size_state);
    // The table is indexed by the state's number, so its names must stay in the order of the
    // states.
    const char *name = ss_state >= 0 && ss_state <= SRCU_SIZE_BIG ? srcu_size_state_names[ss_state] : "SRCU_SIZE_???";
    int idx = int(READ_ONCE(ssp->srcu_ctrp) - &ssp->sda->srcu_ctrs[0]) & 0x1;
    pr_alert("%s%s Tree SRCU g%ld state %d (%s)", tt, tf, long(READ_ONCE(ssp->srcu_sup->srcu_gp_seq)), ss_state, name);
    if (!ssp->sda) {
        pr_cont(" No per-CPU srcu_data structures (->sda == NULL).\n");
        return;
    }
    pr_cont(" per-CPU(idx=%d):", idx);
    long s0 = 0, s1 = 0;
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
        srcu_data *sdp = srcu_cpu_sdp(ssp, cpu);
        // The inactive index is printed first and the current one second. Each figure is locks
        // minus unlocks, the number of readers still inside on that index.
        long l0 = long(READ_ONCE(sdp->srcu_ctrs[!idx].srcu_locks)), l1 = long(READ_ONCE(sdp->srcu_ctrs[idx].srcu_locks));
        long u0 = long(READ_ONCE(sdp->srcu_ctrs[!idx].srcu_unlocks)), u1 = long(READ_ONCE(sdp->srcu_ctrs[idx].srcu_unlocks));
        long c0 = l0 - u0, c1 = l1 - u1;
        // Picks a character by the test's result: "C" when callbacks are queued, "." when the list
        // is empty.
        pr_cont(" %d(%ld,%ld %c)", sdp->cpu, c0, c1, "C."[rcu_segcblist_empty(&sdp->srcu_cblist)]);
        s0 += c0;
        s1 += c1;
    }
    pr_cont(" T(%ld,%ld)\n", s0, s1);
    // In the torture mode it is this printout that starts the conversion, so a domain begins small
    // and changes while it is in use.
    if (srcu_convert_to_big == SRCU_SIZING_TORTURE)
        srcu_transition_to_big(ssp);
}

void srcutorture_get_gp_data(srcu_struct *ssp, int *flags, unsigned long *gp_seq)
{
    *flags = 0;
    *gp_seq = READ_ONCE(ssp->srcu_sup->srcu_gp_seq);
}

void srcu_bootup_announce()
{
    // Tunables are named only if they differ from their defaults, apart from the phase limit,
    // which is printed every time.
    pr_info("Hierarchical SRCU implementation.\n");
    if (exp_holdoff != DEFAULT_SRCU_EXP_HOLDOFF)
        pr_info("\tNon-default auto-expedite holdoff of %lu ns.\n", exp_holdoff);
    if (srcu_retry_check_delay != UINT_SRCU_RETRY_CHECK_DELAY)
        pr_info("\tNon-default retry check delay of %lu us.\n", srcu_retry_check_delay);
    if (srcu_max_nodelay != SRCU_DEFAULT_MAX_NODELAY)
        pr_info("\tNon-default max no-delay of %lu.\n", srcu_max_nodelay);
    pr_info("\tMax phase no-delay instances is %lu.\n", srcu_max_nodelay_phase);
}

void srcu_init()
{
    if ((srcu_convert_to_big & ~SRCU_SIZING_CONTEND) == SRCU_SIZING_AUTO) {
        // One CPU against the default limit of 128 gives the contention mode, stored as 0x10;
        // SRCU_SIZING_INIT is chosen from 128 CPUs up.
        if (int(nr_cpu_ids) >= big_cpu_lim) {
            srcu_convert_to_big = SRCU_SIZING_INIT;
            pr_info("%s: Setting srcu_struct sizes to big.\n", "srcu_init");
        } else {
            srcu_convert_to_big = SRCU_SIZING_NONE | SRCU_SIZING_CONTEND;
            pr_info("%s: Setting srcu_struct sizes based on contention.\n", "srcu_init");
        }
    }
    // Set before the list is emptied, so that a request made from now on uses the irq_work and the
    // list can only get shorter.
    srcu_init_done = true;
    while (!list_empty(&srcu_boot_list)) {
        srcu_usage *sup = container_of(srcu_boot_list.next, srcu_usage, work.work.entry);
        // The workqueue links the work through this same entry, so it has to be unlinked and reset
        // before queue_work.
        list_del_init(&sup->work.work.entry);
        // These domains were initialised while the mode was still undecided and are small. Their
        // first grace period has already been asked for, and its end will build the tree.
        if ((srcu_convert_to_big & ~SRCU_SIZING_CONTEND) == SRCU_SIZING_INIT &&
            sup->srcu_size_state == SRCU_SIZE_SMALL)
            sup->srcu_size_state = SRCU_SIZE_ALLOC;
        queue_work(rcu_gp_wq, &sup->work.work);
    }
}

} // namespace vorel
