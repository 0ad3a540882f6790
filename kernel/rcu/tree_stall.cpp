// Stall warnings: each tick during a grace period checks whether it has lasted past
// jiffies_stall; exactly one reporter claims the report by compare-and-swap and prints the
// CPUs and the preempted readers that hold it, then re-arms the check three timeouts later.
// Also the timeouts and their clamps, the suppression rules, the optional panic, the stall
// count and the diagnostics of the grace-period thread.
#define pr_fmt(fmt) "rcu: " fmt

#include "rcu.h"

#include <vorel/bug.h>
#include <vorel/console.h>
#include <vorel/context_tracking.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/sprintf.h>
#include <vorel/time64.h>
#include <vorel/cpumask.h>
#include <vorel/jiffies.h>
#include <vorel/interrupt.h>
#include <vorel/irqdesc.h>
#include <vorel/kernel_stat.h>
#include <asm/hardirq.h>
#include <vorel/kernel.h>
#include <vorel/kobject.h>
#include <vorel/moduleparam.h>
#include <vorel/notifier.h>
#include <vorel/panic.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/smp.h>
#include <vorel/sysctl.h>
#include <vorel/sysfs.h>
#include <vorel/sysrq.h>

namespace vorel {

// Zero lets reports through and any other value silences them. rcu_sysrq_start stores 2 as its own
// mark, and rcu_panic stores 1, which rcu_sysrq_end does not clear.
constinit int rcu_cpu_stall_suppress = 0;
// In seconds. rcu_jiffies_till_stall_check brings it into 3 to 300 whenever it is read.
constinit int rcu_cpu_stall_timeout = 21;
// In milliseconds; zero means the expedited check borrows the normal timeout.
constinit int rcu_exp_cpu_stall_timeout = 0;
constinit int rcu_cpu_stall_suppress_at_boot = 0;
constinit int rcu_cpu_stall_cputime = 0;
constinit int rcu_cpu_stall_ftrace_dump = 0;
constinit bool rcu_exp_stall_task_details = false;
static constinit bool csd_lock_suppress_rcu_stall = false;
constinit int sysctl_panic_on_rcu_stall = 0;
constinit int sysctl_max_rcu_stall_to_panic = 0;
constinit unsigned long rcu_stall_count_value = 0;

module_param_named("rcupdate.", rcu_cpu_stall_suppress, rcu_cpu_stall_suppress, int, 0644);
module_param_named("rcupdate.", rcu_cpu_stall_timeout, rcu_cpu_stall_timeout, int, 0644);
module_param_named("rcupdate.", rcu_exp_cpu_stall_timeout, rcu_exp_cpu_stall_timeout, int, 0644);
module_param_named("rcupdate.", rcu_cpu_stall_suppress_at_boot, rcu_cpu_stall_suppress_at_boot, int, 0444);
module_param_named("rcupdate.", rcu_cpu_stall_cputime, rcu_cpu_stall_cputime, int, 0644);
module_param_named("rcupdate.", rcu_cpu_stall_ftrace_dump, rcu_cpu_stall_ftrace_dump, int, 0644);
module_param_named("rcupdate.", rcu_exp_stall_task_details, rcu_exp_stall_task_details, bool, 0644);
module_param_named("rcutree.", csd_lock_suppress_rcu_stall, csd_lock_suppress_rcu_stall, bool, 0644);

// ---- timeouts -------------------------------------------------------------------------------

int rcu_jiffies_till_stall_check()
{
    // The clamped value is written back, so the parameter shows what is in force: a stored 1
    // becomes 3, a stored 1000 becomes 300, and 21 stays and yields 21 * HZ jiffies.
    int till_stall_check = READ_ONCE(rcu_cpu_stall_timeout);
    if (till_stall_check < 3) {
        WRITE_ONCE(rcu_cpu_stall_timeout, 3);
        till_stall_check = 3;
    } else if (till_stall_check > 300) {
        WRITE_ONCE(rcu_cpu_stall_timeout, 300);
        till_stall_check = 300;
    }
    return till_stall_check * int(HZ);
}

// Works in jiffies, whichever source the value comes from, and keeps the result between 2 and
// 300000 jiffies.
unsigned long rcu_exp_jiffies_till_stall_check()
{
    int cpu_stall_timeout = READ_ONCE(rcu_exp_cpu_stall_timeout);
    unsigned long j;
    if (cpu_stall_timeout)
        j = msecs_to_jiffies(unsigned(cpu_stall_timeout));
    else
        j = (unsigned long)(rcu_jiffies_till_stall_check());
    j = clamp(j, 2ul, 300000ul);
    // Conversion and clamping can both change the setting, so the effective time is stored back.
    // With HZ at 1000, 1 ms gives 1 jiffy, is raised to 2, and the parameter then reads 2. A zero
    // setting is left alone, since storing a number there would cut the link to the normal
    // timeout.
    if (cpu_stall_timeout && jiffies_to_msecs(j) != unsigned(cpu_stall_timeout))
        WRITE_ONCE(rcu_exp_cpu_stall_timeout, int(jiffies_to_msecs(j)));
    return j;
}

// Arms the check for a new grace period. With the default of 21 seconds, the stall deadline is 21
// * HZ after the start and jiffies_resched falls halfway, at 10.5 * HZ.
void record_gp_stall_check_time()
{
    unsigned long j = jiffies;
    WRITE_ONCE(rcu_state.gp_start, j);
    unsigned long j1 = (unsigned long)(rcu_jiffies_till_stall_check());
    // The start time must be visible before the new deadline. __rcu_check_cpu_stall reads them in
    // the opposite order, so a CPU that sees the new jiffies_stall also sees the new gp_start and
    // cannot pair a new deadline with an old start.
    smp_mb();
    // Lifts any hold left by rcu_cpu_stall_reset, so that the deadline counts again.
    WRITE_ONCE(rcu_state.nr_fqs_jiffies_stall, 0);
    WRITE_ONCE(rcu_state.jiffies_stall, j + j1);
    rcu_state.jiffies_resched = j + j1 / 2;
    // Baseline for the fqs= figure in the report, which shows only the forcing passes made since
    // this point.
    rcu_state.n_force_qs_gpstart = READ_ONCE(rcu_state.n_force_qs);
}

// ---- suppression and panics -----------------------------------------------------------------

bool rcu_stall_is_suppressed()
{
    // This setting acts only until the in-kernel boot has ended; after that rcu_cpu_stall_suppress
    // alone decides.
    if (rcu_cpu_stall_suppress_at_boot && !rcu_inkernel_boot_has_ended())
        return true;
    return READ_ONCE(rcu_cpu_stall_suppress) != 0;
}

void rcu_sysrq_start()
{
    // Claims the switch only when it is zero, so a value set by an administrator or by rcu_panic
    // survives the matching rcu_sysrq_end.
    if (!rcu_cpu_stall_suppress)
        rcu_cpu_stall_suppress = 2;
}

void rcu_sysrq_end()
{
    if (rcu_cpu_stall_suppress == 2)
        rcu_cpu_stall_suppress = 0;
}

void rcu_cpu_stall_reset()
{
    // While this count is above zero, __rcu_check_cpu_stall returns before it even reads
    // jiffies_stall. It is set first so that the hold is in place before the deadline changes.
    WRITE_ONCE(rcu_state.nr_fqs_jiffies_stall, 3);
    WRITE_ONCE(rcu_state.jiffies_stall, 0xfffffffful);
}

// Panic notifier: a system that is going down holds up grace periods, and stall reports would only
// clutter the panic output.
static int rcu_panic(notifier_block *, unsigned long, void *)
{
    rcu_cpu_stall_suppress = 1;
    return notifier_done;
}
static constinit notifier_block rcu_panic_block = {rcu_panic, nullptr, 0};

// Counts the calls of panic_on_rcu_stall; nothing sets it back to zero.
static constinit int cpu_stall = 0;
void panic_on_rcu_stall()
{
    // With a limit of 3, the first two calls return and the third may panic. The initial limit of
    // 0 holds nothing back, as 1 < 0 is false on the first call. Calls are counted even while
    // panicking is switched off.
    if (++cpu_stall < READ_ONCE(sysctl_max_rcu_stall_to_panic))
        return;
    if (READ_ONCE(sysctl_panic_on_rcu_stall))
        panic("RCU Stall\n");
}

unsigned int rcu_stall_count() { return unsigned(READ_ONCE(rcu_stall_count_value)); }

// The handler rejects writes outside the bounds: 0 to 1 for the panic switch, 1 to INT_MAX for the
// limit. The limit therefore starts at 0 but cannot be written back to 0 through this table.
const ctl_table rcu_stall_sysctl_table[] = {
    {"panic_on_rcu_stall", &sysctl_panic_on_rcu_stall, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
     SYSCTL_ZERO, SYSCTL_ONE},
    {"max_rcu_stall_to_panic", &sysctl_max_rcu_stall_to_panic, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
     SYSCTL_ONE, SYSCTL_INT_MAX},
};

static int rcu_stall_sysctl_init()
{
    register_sysctl_init("kernel", rcu_stall_sysctl_table);
    return 0;
}
late_initcall(rcu_stall_sysctl_init);

static ssize_t rcu_stall_count_show(kobject *, kobj_attr *, char *buf)
{
    return sysfs_emit(buf, "%u\n", rcu_stall_count());
}
static constinit kobj_attr rcu_stall_count_attr = {{"rcu_stall_count", 0444}, rcu_stall_count_show, nullptr};

// The file joins /sys/kernel once that directory exists.
static int rcu_sysfs_init()
{
    if (kernel_kobj)
        return sysfs_add_file_to_group(kernel_kobj, &rcu_stall_count_attr.attr, nullptr);
    return -ENOENT;
}
late_initcall(rcu_sysfs_init);

void rcu_stall_init() { atomic_notifier_chain_register(&panic_notifier_list, &rcu_panic_block); }

// ---- the report -----------------------------------------------------------------------------

static bool rcu_is_gp_kthread_starving(unsigned long *jp)
{
    // Unsigned subtraction keeps the age right when jiffies wraps. The age is handed out even when
    // the answer is false, unlike in rcu_is_rcuc_kthread_starving.
    unsigned long j = jiffies - READ_ONCE(rcu_state.gp_activity);
    if (jp)
        *jp = j;
    return j > 2 * HZ;
}

// The early returns leave *jp unwritten, so a caller may use the age only when the result is true.
static bool rcu_is_rcuc_kthread_starving(rcu_data *rdp, unsigned long *jp)
{
    task_struct *rcuc = rdp->rcu_cpu_kthread_task;
    if (!rcuc)
        return false;
    // The CPU is busy when the task on it is not its idle task.
    if (current == idle_task(0))
        return false;
    unsigned long j = jiffies - READ_ONCE(rdp->rcuc_activity);
    if (jp)
        *jp = j;
    return j > 2 * HZ;
}

// ---- CPU-time lines ------------------------------------------------------------------------

static u64 rcu_cpu_nr_hardirqs(unsigned cpu) { return u64(READ_ONCE(kstat_irqs_all)) + arch_irq_stat_cpu(cpu); }

// The sum may wrap; print_cpu_stat_info uses only the unsigned difference between two sums, which
// stays right across one wrap.
static unsigned int rcu_cpu_nr_softirqs()
{
    unsigned int sum = 0;
    for (unsigned int n : softirq_counts)
        sum += READ_ONCE(n);
    return sum;
}

// Records the counters from which print_cpu_stat_info later subtracts, so the report covers a span
// of time and not totals since boot.
void rcu_take_cputime_snapshot(rcu_data *rdp)
{
    rcu_snap_record *rsrp = &rdp->snap_record;
    kernel_cpustat &kcs = kcpustat_cpu(rdp->cpu);
    rsrp->cputime_irq = READ_ONCE(kcs.cpustat[CPUTIME_IRQ]);
    rsrp->cputime_softirq = READ_ONCE(kcs.cpustat[CPUTIME_SOFTIRQ]);
    rsrp->cputime_system = READ_ONCE(kcs.cpustat[CPUTIME_SYSTEM]);
    rsrp->nr_hardirqs = rcu_cpu_nr_hardirqs(unsigned(rdp->cpu));
    rsrp->nr_softirqs = rcu_cpu_nr_softirqs();
    rsrp->nr_csw = nr_context_switches_cpu(rdp->cpu);
    rsrp->jiffies = jiffies;
    // Ties the snapshot to its grace period; the printing side drops a snapshot whose number no
    // longer matches.
    rsrp->gp_seq = rdp->gp_seq;
}

// What the CPU did since the snapshot of this grace period: interrupts, soft interrupts and
// context switches, then the interrupt, soft-interrupt and system time in milliseconds.
static void print_cpu_stat_info(rcu_data *rdp)
{
    if (!READ_ONCE(rcu_cpu_stall_cputime))
        return;
    const rcu_snap_record *rsrp = &rdp->snap_record;
    // A snapshot from another grace period would give differences over the wrong span, so nothing
    // is printed.
    if (rsrp->gp_seq != rdp->gp_seq)
        return;
    kernel_cpustat &kcs = kcpustat_cpu(rdp->cpu);
    pr_err("\t         hardirqs   softirqs   csw/system\n");
    pr_err("\t number: %8lld %10d %12lld\n", (long long)(rcu_cpu_nr_hardirqs(unsigned(rdp->cpu)) - rsrp->nr_hardirqs),
           int(rcu_cpu_nr_softirqs() - rsrp->nr_softirqs),
           (long long)(nr_context_switches_cpu(rdp->cpu) - rsrp->nr_csw));
    // The counters are in nanoseconds: a growth of 2500000000 prints as 2500. The last figure is
    // the elapsed time since the snapshot, against which the three shares can be judged.
    pr_err("\tcputime: %8lld %10lld %12lld   ==> %d(ms)\n",
           (long long)((READ_ONCE(kcs.cpustat[CPUTIME_IRQ]) - rsrp->cputime_irq) / u64(NSEC_PER_MSEC)),
           (long long)((READ_ONCE(kcs.cpustat[CPUTIME_SOFTIRQ]) - rsrp->cputime_softirq) / u64(NSEC_PER_MSEC)),
           (long long)((READ_ONCE(kcs.cpustat[CPUTIME_SYSTEM]) - rsrp->cputime_system) / u64(NSEC_PER_MSEC)),
           int(jiffies_to_msecs(jiffies - rsrp->jiffies)));
}

// Both callers in the report path hold the node lock, so the masks tested here belong to one
// moment. The cpu argument serves the label and the online test; the other figures come from
// this_rdp().
void print_cpu_stall_info(int cpu)
{
    rcu_data *rdp = this_rdp();
    rcu_node *rnp = rdp->mynode;
    char buf[32] = "";
    unsigned long j;
    // j is set only when this returns true, which is also the only case in which it is read.
    if (rcu_is_rcuc_kthread_starving(rdp, &j))
        snprintf(buf, sizeof(buf), " rcuc=%ld jiffies(starved)", long(j));
    int ct = atomic_read(&context_tracking_cpu.state);
    // A CPU that RCU is not watching is already in a quiescent state. If the grace-period thread
    // has not run for over two seconds, it may simply not have noticed, so the CPU is perhaps not
    // to blame.
    bool falsepositive = rcu_is_gp_kthread_starving(nullptr) && !(ct & CT_RCU_WATCHING);
    const char *ticks_title;
    unsigned long ticks_value;
    // When the CPU knows of the current grace period, the ticks it has taken in it are telling.
    // Otherwise that count belongs to an older one, and the number of grace periods it lags is
    // shown instead.
    if (rdp->gp_seq == rnp->gp_seq) {
        ticks_title = "ticks this GP";
        ticks_value = rdp->ticks_this_gp;
    } else {
        ticks_title = "GPs behind";
        ticks_value = rcu_seq_ctr(rnp->gp_seq - rdp->gp_seq);
    }
    unsigned long delta = rcu_seq_ctr(rnp->gp_seq - rdp->rcu_iw_gp_seq);
    // A digit means the interrupt work is still pending and gives the grace periods since it was
    // queued, capped so that one character suffices: 12 prints as 9. If it is not pending, a dot
    // means the numbers match and an exclamation mark that they differ.
    char iw = rdp->rcu_iw_pending ? char(min(delta, 9ul) + '0') : "!."[!delta];
    // The double negation gives index 0 or 1, and 1 picks the dot. A letter thus marks what is
    // absent: O for not online, o for a bit missing from qsmaskinit, N for one missing from
    // qsmaskinitnext.
    pr_err("\t%d-%c%c%c%c: (%lu %s) idle=%04x/%ld/%#lx softirq=%u/%u fqs=%ld%s%s\n", cpu, "O."[!!cpu_online(unsigned(cpu))],
           "o."[!!(rdp->grpmask & rnp->qsmaskinit)], "N."[!!(rdp->grpmask & rnp->qsmaskinitnext)], iw, ticks_value,
           ticks_title, unsigned(ct & 0xffff & ~CT_STATE_MASK), context_tracking_cpu.nesting,
           (unsigned long)(context_tracking_cpu.nmi_nesting), rdp->softirq_snap, rcu_softirq_runs,
           long(READ_ONCE(rcu_state.n_force_qs) - rcu_state.n_force_qs_gpstart), buf,
           falsepositive ? " (false positive?)" : "");
    print_cpu_stat_info(rdp);
}

static const char *const gp_state_names[] = {
    "RCU_GP_IDLE", "RCU_GP_WAIT_GPS", "RCU_GP_DONE_GPS", "RCU_GP_ONOFF", "RCU_GP_INIT",
    "RCU_GP_WAIT_FQS", "RCU_GP_DOING_FQS", "RCU_GP_CLEANUP", "RCU_GP_CLEANED",
};
static const char *gp_state_getname(u16 gs) { return gs < ARRAY_SIZE(gp_state_names) ? gp_state_names[gs] : "???"; }

static void rcu_check_gp_kthread_expired_fqs_timer()
{
    task_struct *gpk = rcu_state.gp_kthread;
    u16 gp_state = READ_ONCE(rcu_state.gp_state);
    unsigned long jiffies_fqs = READ_ONCE(rcu_state.jiffies_force_qs);
    // The thread sleeps in this state with a timeout. If the time is more than two seconds past
    // and the thread is still not on a run queue, the timer did not wake it. A thread that is
    // queued but gets no CPU is the case of rcu_check_gp_kthread_starvation.
    if (gp_state == RCU_GP_WAIT_FQS && time_after(jiffies, jiffies_fqs + 2 * HZ) && gpk && !READ_ONCE(gpk->on_rq)) {
        pr_err("%s kthread timer wakeup didn't happen for %ld jiffies! g%ld f%#x %s(%d) ->state=%#x\n", rcu_state.name,
               long(jiffies - jiffies_fqs), long(rcu_state.gp_seq), unsigned(READ_ONCE(rcu_state.gp_flags)),
               gp_state_getname(RCU_GP_WAIT_FQS), RCU_GP_WAIT_FQS, unsigned(READ_ONCE(gpk->state)));
        pr_err("\tPossible timer handling issue on cpu=%d timer-softirq=%u\n", 0, 0u);
    }
}

static void rcu_check_gp_kthread_starvation()
{
    task_struct *gpk = rcu_state.gp_kthread;
    unsigned long j;
    if (!rcu_is_gp_kthread_starving(&j))
        return;
    // Without a thread, the state prints as all ones and the CPU as -1, and the function stops
    // before anything dereferences the pointer.
    pr_err("%s kthread starved for %ld jiffies! g%ld f%#x %s(%d) ->state=%#x ->cpu=%d\n", rcu_state.name, long(j),
           long(rcu_state.gp_seq), unsigned(READ_ONCE(rcu_state.gp_flags)), gp_state_getname(rcu_state.gp_state),
           int(rcu_state.gp_state), gpk ? unsigned(READ_ONCE(gpk->state)) : ~0u, gpk ? 0 : -1);
    if (!gpk)
        return;
    pr_err("\tUnless %s kthread gets sufficient CPU time, OOM is now expected behavior.\n", rcu_state.name);
    pr_err("RCU grace-period kthread stack dump:\n");
    sched_show_task(gpk);
    // rcu_dump_cpu_stacks covers the CPU only while its bit is set in qsmask. With the bit clear
    // its stack would not appear, so it is dumped here, as it shows what kept the thread from
    // running.
    if (!(READ_ONCE(rcu_get_root()->qsmask) & this_rdp()->grpmask)) {
        pr_err("Stack dump where RCU GP kthread last ran:\n");
        dump_cpu_task(0);
    }
    // Helps if a wakeup was lost; it has no effect on a thread that is already runnable.
    wake_up_process(gpk);
}

// The caller passes the number of the grace period it is reporting, so that a stack is not blamed
// for a stall that has ended in the meantime.
static void rcu_dump_cpu_stacks(unsigned long gp_seq)
{
    rcu_node *rnp = rcu_get_root();
    rcu_data *rdp = this_rdp();
    // Console output is deferred for the whole dump, because the printing below happens with the
    // node lock held and interrupts off.
    __printk_deferred_enter();
    if (READ_ONCE(rnp->qsmask) & rdp->grpmask) {
        if (gp_seq != READ_ONCE(rcu_state.gp_seq)) {
            pr_err("INFO: Stall ended during stack backtracing.\n");
        } else {
            unsigned long flags;
            raw_spin_lock_irqsave(&rnp->lock, flags);
            if (cpu_online(unsigned(rdp->cpu)))
                dump_cpu_task(rdp->cpu);
            else
                pr_err("Offline CPU %d blocking current GP.\n", rdp->cpu);
            raw_spin_unlock_irqrestore(&rnp->lock, flags);
        }
    }
    __printk_deferred_exit();
}

// Leaf lock held; released.  Prints up to 8 readers that block the grace period.
static int rcu_print_task_stall(rcu_node *rnp, unsigned long flags)
{
    if (!rcu_preempt_blocked_readers_cgp(rnp)) {
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        return 0;
    }
    // The header goes out before the tasks are gathered; the names follow on the same line through
    // pr_cont.
    pr_err("\tTasks blocked on level-%d rcu_node (CPUs %d-%d):", rnp->level, rnp->grplo, rnp->grphi);
    task_struct *ts[8];
    int i = 0;
    // gp_tasks points at the first reader that blocks this grace period, and those from there to
    // the end of blkd_tasks block it too. Entries before it do not, so the walk starts in the
    // middle of the list.
    for (list_head *p = rnp->gp_tasks; p != &rnp->blkd_tasks && i < 8; p = p->next) {
        task_struct *t = container_of(p, task_struct, rcu_node_entry);
        // The reference keeps the task from being freed once the lock is dropped, as it is printed
        // only after that. The put_task_struct below pairs with it.
        ts[i++] = get_task_struct(t);
    }
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
    int ndetected = 0;
    // Counts down, so the tasks print in the reverse of list order: three gathered tasks come out
    // as 2, 1, 0.
    while (i) {
        task_struct *t = ts[--i];
        // The nesting and flags of a running task change while they are read, so only its number
        // is printed.
        if (READ_ONCE(t->on_cpu)) {
            pr_cont(" P%d", t->pid);
        } else {
            rcu_special rs = t->rcu_read_unlock_special;
            // Here a letter means the condition holds, the reverse of the dots in
            // print_cpu_stall_info: b for blocked, q for a needed quiescent state, e for the
            // expedited hint, l for still being on a blocked list.
            pr_cont(" P%d/%d:%c%c%c%c", t->pid, t->rcu_read_lock_nesting, ".b"[!!rs.b.blocked], ".q"[!!rs.b.need_qs],
                    ".e"[!!rs.b.exp_hint], ".l"[!list_empty(&t->rcu_node_entry)]);
        }
        put_task_struct(t);
        ndetected++;
    }
    pr_cont("\n");
    return ndetected;
}

// Takes the lock anew, since rcu_print_task_stall released it, and so must test again for blocked
// readers: they may have left meanwhile. It has no limit of eight and prints under the lock, which
// keeps the list still.
static void rcu_print_detail_task_stall_rnp(rcu_node *rnp)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    if (rcu_preempt_blocked_readers_cgp(rnp)) {
        for (list_head *p = rnp->gp_tasks; p != &rnp->blkd_tasks; p = p->next)
            sched_show_task(container_of(p, task_struct, rcu_node_entry));
    }
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
}

// Moves the deadline only if it has already passed. The claim value set by __rcu_check_cpu_stall
// lies far ahead and is left for that function to replace; this covers a newer deadline that ran
// out during slow printing.
static void rearm_stall()
{
    if (ULONG_CMP_GE(jiffies, READ_ONCE(rcu_state.jiffies_stall)))
        WRITE_ONCE(rcu_state.jiffies_stall, jiffies + 3 * (unsigned long)(rcu_jiffies_till_stall_check()) + 3);
}

static void print_other_cpu_stall(unsigned long gp_seq, unsigned long gps)
{
    // The claim has been made and counted by now. Returning here prints nothing, and the caller
    // still re-arms the deadline.
    if (rcu_stall_is_suppressed())
        return;
    nbcon_cpu_emergency_enter();
    pr_err("INFO: %s detected stalls on CPUs/tasks:\n", rcu_state.name);
    int ndetected = 0;
    rcu_node *rnp = rcu_get_root();
    rcu_data *rdp = this_rdp();
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    if (rnp->qsmask & rdp->grpmask) {
        print_cpu_stall_info(rdp->cpu);
        ndetected++;
    }
    // This call releases the node lock taken above, so the lines after it run unlocked.
    ndetected += rcu_print_task_stall(rnp, flags);
    unsigned long totqlen = (unsigned long)(rcu_segcblist_n_cbs(&rdp->cblist));
    pr_err("\t(detected by %d, t=%ld jiffies, g=%ld, q=%lu ncpus=%d)\n", int(smp_processor_id()), long(jiffies - gps),
           long(rcu_state.gp_seq), totqlen, rcu_state.n_online_cpus);
    // Three outcomes: something holds the grace period and its stacks follow; nothing does and the
    // number has changed, so the stall ended by itself; or nothing does and the number is the
    // same, which points to the grace-period thread, so its last activity is printed.
    if (ndetected) {
        rcu_dump_cpu_stacks(gp_seq);
        rcu_print_detail_task_stall_rnp(rnp);
    } else if (READ_ONCE(rcu_state.gp_seq) != gp_seq) {
        pr_err("INFO: Stall ended before state dump start\n");
    } else {
        unsigned long j = jiffies, gpa = READ_ONCE(rcu_state.gp_activity);
        pr_err("All QSes seen, last %s kthread activity %ld (%ld-%ld), jiffies_till_next_fqs=%ld, root ->qsmask %#lx\n",
               rcu_state.name, long(j - gpa), long(j), long(gpa), long(READ_ONCE(jiffies_till_next_fqs)),
               READ_ONCE(rcu_get_root()->qsmask));
    }
    rearm_stall();
    rcu_check_gp_kthread_expired_fqs_timer();
    rcu_check_gp_kthread_starvation();
    nbcon_cpu_emergency_exit();
    // Comes after the emergency console section is closed, so a panic does not start inside it.
    panic_on_rcu_stall();
    // Asks for another forcing pass, to push the grace period along after the report.
    rcu_force_quiescent_state();
}

static void print_cpu_stall(unsigned long gps)
{
    if (rcu_stall_is_suppressed())
        return;
    nbcon_cpu_emergency_enter();
    pr_err("INFO: %s self-detected stall on CPU\n", rcu_state.name);
    rcu_data *rdp = this_rdp();
    rcu_node *rnp = rdp->mynode;
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    print_cpu_stall_info(int(smp_processor_id()));
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
    pr_err("\t(t=%lu jiffies g=%ld q=%lu ncpus=%d)\n", jiffies - gps, long(rcu_state.gp_seq),
           (unsigned long)(rcu_segcblist_n_cbs(&rdp->cblist)), rcu_state.n_online_cpus);
    rcu_check_gp_kthread_expired_fqs_timer();
    rcu_check_gp_kthread_starvation();
    rcu_dump_cpu_stacks(rcu_state.gp_seq);
    rearm_stall();
    nbcon_cpu_emergency_exit();
    panic_on_rcu_stall();
    // A context switch on this CPU is a quiescent state, so asking for one may end the stall just
    // reported.
    set_tsk_thread_flag(current, tif_need_resched);
}

static void rcu_stall_kick_kthreads()
{
    if (!READ_ONCE(rcu_kick_kthreads))
        return;
    unsigned long j = READ_ONCE(rcu_state.jiffies_kick_kthreads);
    // A kick needs a grace period under way or a request waiting in gp_flags; an idle thread is
    // left asleep.
    if (time_after(jiffies, j) && rcu_state.gp_kthread &&
        (rcu_gp_in_progress() || READ_ONCE(rcu_state.gp_flags))) {
        WARN_ONCE(1, "Kicking %s grace-period kthread\n", rcu_state.name);
        wake_up_process(rcu_state.gp_kthread);
        // The next time is counted from the old one, not from now, so after a long gap several
        // calls in a row may kick until it has caught up. The warning above prints only once.
        WRITE_ONCE(rcu_state.jiffies_kick_kthreads, j + HZ);
    }
}

noinline void __rcu_check_cpu_stall(rcu_data *rdp)
{
    rcu_stall_kick_kthreads();
    if (READ_ONCE(rcu_state.nr_fqs_jiffies_stall) > 0)
        return;
    unsigned long j = jiffies;
    // The sequence number is read before and after the two times. If both reads agree, the
    // deadline and the start are taken to belong to one grace period; the barriers keep the reads
    // in this order, the reverse of the writes in record_gp_stall_check_time.
    unsigned long gs1 = READ_ONCE(rcu_state.gp_seq);
    smp_rmb();
    unsigned long js = READ_ONCE(rcu_state.jiffies_stall);
    smp_rmb();
    unsigned long gps = READ_ONCE(rcu_state.gp_start);
    smp_rmb();
    unsigned long gs2 = READ_ONCE(rcu_state.gp_seq);
    // Gives up if the grace period changed, the deadline lies ahead, the start is not before the
    // deadline (a new start seen with an old deadline), or no grace period is running. With HZ at
    // 100, a start at 1000 and 21 seconds, the deadline is 3100: tick 3099 returns, tick 3100 goes
    // on.
    if (gs1 != gs2 || ULONG_CMP_LT(j, js) || ULONG_CMP_GE(gps, js) || !rcu_seq_state(gs2))
        return;
    rcu_node *rnp = rdp->mynode;
    // Claim value, far enough ahead that other CPUs find the deadline not reached while the report
    // is printed.
    unsigned long jn = jiffies + 0x7ffffffful;
    bool self_detected = READ_ONCE(rnp->qsmask) & rdp->grpmask;
    // A CPU that holds up the grace period may report at once; others wait two more jiffies, 3102
    // in the example above, so that it can speak for itself first. The exchange succeeds for one
    // CPU only, as the rest no longer find js.
    if (rcu_gp_in_progress() && (self_detected || ULONG_CMP_GE(j, js + 2)) &&
        cmpxchg(&rcu_state.jiffies_stall, js, jn) == js) {
        WRITE_ONCE(rcu_stall_count_value, rcu_stall_count_value + 1);
        if (self_detected)
            print_cpu_stall(gps);
        else
            print_other_cpu_stall(gs2, gps);
        // Replaced only if the claim value is still there; otherwise a new grace period or a reset
        // has written its own deadline, which must stand. With 21 seconds and HZ at 100, the next
        // report is due 6303 jiffies from now.
        if (READ_ONCE(rcu_state.jiffies_stall) == jn)
            WRITE_ONCE(rcu_state.jiffies_stall, jiffies + 3 * (unsigned long)(rcu_jiffies_till_stall_check()) + 3);
    }
}

// ---- diagnostics ----------------------------------------------------------------------------

void show_rcu_gp_kthreads()
{
    // One reading of the clock serves all the ages below, so they can be compared with each other.
    // Without a thread, 0x1ffff and 0xff stand in for its state and priority.
    unsigned long j = jiffies;
    task_struct *t = READ_ONCE(rcu_state.gp_kthread);
    u16 gs = READ_ONCE(rcu_state.gp_state);
    pr_info("%s: wait state: %s(%d) ->state: %#x ->rt_priority %u delta ->gp_start %lu ->gp_activity %lu "
            "->gp_req_activity %lu ->gp_wake_time %lu ->gp_wake_seq %ld ->gp_seq %ld ->gp_seq_needed %ld ->gp_max %lu "
            "->gp_flags %#x\n",
            rcu_state.name, gp_state_getname(gs), int(gs), t ? unsigned(READ_ONCE(t->state)) : 0x1ffffu,
            t ? unsigned(t->rt_priority) : 0xffu, j - READ_ONCE(rcu_state.gp_start), j - READ_ONCE(rcu_state.gp_activity),
            j - READ_ONCE(rcu_state.gp_req_activity), j - READ_ONCE(rcu_state.gp_wake_time),
            long(READ_ONCE(rcu_state.gp_wake_seq)), long(READ_ONCE(rcu_state.gp_seq)),
            long(READ_ONCE(rcu_get_root()->gp_seq_needed)), READ_ONCE(rcu_state.gp_max),
            unsigned(READ_ONCE(rcu_state.gp_flags)));
    rcu_node *rnp = rcu_get_root();
    // The node is left out when every requested grace period has been reached, no CPU is awaited
    // and no reader is listed as blocking.
    if (ULONG_CMP_GE(READ_ONCE(rcu_state.gp_seq), READ_ONCE(rnp->gp_seq_needed)) && !READ_ONCE(rnp->qsmask) &&
        !READ_ONCE(rnp->boost_tasks) && !READ_ONCE(rnp->exp_tasks) && !READ_ONCE(rnp->gp_tasks)) {
        // Nothing to show for the node.
    } else {
        pr_info("\trcu_node %d:%d ->gp_seq %ld ->gp_seq_needed %ld ->qsmask %#lx %c%c%c%c ->n_boosts %ld\n", rnp->grplo,
                rnp->grphi, long(READ_ONCE(rnp->gp_seq)), long(READ_ONCE(rnp->gp_seq_needed)), READ_ONCE(rnp->qsmask),
                '.', ".B"[!!READ_ONCE(rnp->boost_tasks)], ".E"[!!READ_ONCE(rnp->exp_tasks)],
                ".G"[!!READ_ONCE(rnp->gp_tasks)], 0l);
        rcu_data *rdp = this_rdp();
        if (ULONG_CMP_LT(READ_ONCE(rcu_state.gp_seq), READ_ONCE(rdp->gp_seq_needed)))
            pr_info("\tcpu %d ->gp_seq_needed %ld\n", rdp->cpu, long(READ_ONCE(rdp->gp_seq_needed)));
    }
    pr_info("RCU callbacks invoked since boot: %lu\n", this_rdp()->n_cbs_invoked);
}

void sysrq_show_rcu(u8) { show_rcu_gp_kthreads(); }

static const sysrq_key_op sysrq_rcudump_op = {sysrq_show_rcu, "show-rcu(y)", "Show RCU tree", SYSRQ_ENABLE_DUMP};

int rcu_sysrq_init()
{
    if (sysrq_rcu)
        register_sysrq_key('y', &sysrq_rcudump_op);
    return 0;
}
// After the grace-period thread exists: the registration waits for a grace period.
core_initcall(rcu_sysrq_init);

// Takes no lock, so the caller has to keep the blocked list still during the walk. ncheck limits
// only how many list entries are printed.
void dump_blkd_tasks(rcu_node *rnp, int ncheck)
{
    const char *fn = "dump_blkd_tasks";
    pr_info("%s: grp: %d-%d level: %d ->gp_seq %ld ->completedqs %ld\n", fn, rnp->grplo, rnp->grphi, int(rnp->level),
            long(rnp->gp_seq), long(rnp->completedqs));
    // Climbs to the root, so a bit that was cleared at one level but not passed up can be seen.
    for (rcu_node *r = rnp; r; r = r->parent)
        pr_info("%s: %d:%d ->qsmask %#lx ->qsmaskinit %#lx ->qsmaskinitnext %#lx\n", fn, r->grplo, r->grphi, r->qsmask,
                r->qsmaskinit, r->qsmaskinitnext);
    pr_info("%s: ->gp_tasks %p ->boost_tasks %p ->exp_tasks %p\n", fn, READ_ONCE(rnp->gp_tasks),
            READ_ONCE(rnp->boost_tasks), READ_ONCE(rnp->exp_tasks));
    pr_info("%s: ->blkd_tasks", fn);
    int i = 0;
    for (list_head *lhp = rnp->blkd_tasks.next; lhp != &rnp->blkd_tasks && i < ncheck; lhp = lhp->next, i++)
        pr_cont(" %p", lhp);
    pr_cont("\n");
    for (int cpu = rnp->grplo; cpu <= rnp->grphi && cpu >= 0; cpu++) {
        rcu_data *rdp = this_rdp(); // the one CPU's record
        bool onl = !!(rdp->grpmask & READ_ONCE(rnp->qsmaskinitnext));
        pr_info("\t%d: %c online: %ld(%d) offline: %ld(%d)\n", cpu, ".o"[onl], long(rdp->rcu_onl_gp_seq),
                int(rdp->rcu_onl_gp_state), long(rdp->rcu_ofl_gp_seq), int(rdp->rcu_ofl_gp_state));
    }
}

// j is the age of the running grace period as the caller measured it. It is ignored when none
// runs, and the time since the last one ended is worked out here instead.
void rcu_fwd_progress_check(unsigned long j)
{
    if (rcu_gp_in_progress()) {
        pr_info("%s: GP age %lu jiffies\n", "rcu_fwd_progress_check", j);
        show_rcu_gp_kthreads();
    } else {
        pr_info("%s: Last GP end %lu jiffies ago\n", "rcu_fwd_progress_check", jiffies - READ_ONCE(rcu_state.gp_end));
    }
    rcu_data *rdp = this_rdp();
    if (rcu_segcblist_n_cbs(&rdp->cblist)) {
        pr_info("%s: callbacks", "rcu_fwd_progress_check");
        pr_cont(" %d: %lu", rdp->cpu, (unsigned long)(rcu_segcblist_n_cbs(&rdp->cblist)));
        pr_cont("\n");
    }
}

// True means that no CPU is awaited and only blocked readers hold the grace period, the case that
// priority boosting should have resolved.
bool rcu_check_boost_fail(unsigned long, int *cpup)
{
    rcu_node *rnp = rcu_get_root();
    // Without a place for the CPU number, a quick answer from unlocked reads is enough.
    if (!cpup) {
        if (READ_ONCE(rnp->qsmask))
            return false;
        return READ_ONCE(rnp->gp_tasks) != nullptr;
    }
    *cpup = -1;
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    // Read under the same lock as qsmask, so both describe one moment.
    bool tasks = rnp->gp_tasks != nullptr;
    // A CPU is still awaited, so boosting is not at fault. The lowest set bit names it: a mask of
    // 0x4 gives 2. In the other outcomes *cpup stays -1.
    if (rnp->qsmask) {
        *cpup = __ffs(rnp->qsmask);
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        return false;
    }
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
    return tasks;
}

} // namespace vorel
