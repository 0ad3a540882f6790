// The console dump of the scheduler's state (the end of a full task dump): the clocks, the
// tunables, the run queue with its fair, real-time and deadline sub-queues, and a row per task; and
// the warning for a reschedule left pending too long.
#include "sched.h"

#include <vorel/crash_services.h>
#include <vorel/dump_stack.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/sched_debug.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>

namespace vorel {

// No scheduler feature can be switched in this build: the feature word has no bit set.
constexpr unsigned int sysctl_sched_features = 0;

// Indexed directly by sysctl_sched_tunable_scaling, so the order is fixed: fair.cpp starts that
// value at 1, which prints "logarithmic". A value above 2 would read past the end.
static const char *const sched_tunable_scaling_names[] = {"none", "logarithmic", "linear"};

// Returns the tree entity with the latest deadline, or null for an empty tree. The tree is ordered
// by deadline, so this need not be the entity with the greatest vruntime. The running entity is
// never found here, as it is kept out of the tree.
static sched_entity *__pick_last_entity(cfs_rq *cfs_rq)
{
    rbtree_node *last = rb_last(&cfs_rq->tasks_timeline.root);
    return last ? container_of(last, sched_entity, run_node) : nullptr;
}

// Copies the virtual-time state under the run queue lock and prints it afterwards. The counters
// and load averages further down are read straight from the queue without the lock, so they may be
// slightly newer than the copied values.
void print_cfs_rq(seq_file *m, int cpu, cfs_rq *cfs_rq)
{
    // The -1 values remain when the tree is empty; left and right then cancel out, and the spread
    // prints as 0.
    s64 left_vruntime = -1, left_deadline = -1, right_vruntime = -1, zero_vruntime, avg_vruntime_v, sum_w_vruntime;
    u64 sum_weight;
    u32 sum_shift;
    SEQ_printf(m, "\n");
    SEQ_printf(m, "cfs_rq[%d]:\n", cpu);
    {
        rq *rq = cpu_rq(cpu);
        // Interrupts go off before the lock is taken and come back after it is dropped, so a
        // handler on this CPU cannot spin on a lock that its own CPU holds.
        unsigned long flags = arch_local_irq_save();
        raw_spin_rq_lock(rq);
        // The root's min_vruntime covers its whole subtree, which gives the least vruntime in the
        // tree without a walk. The leftmost node would not do, being first by deadline.
        if (rbtree_node *root = cfs_rq->tasks_timeline.root.node)
            left_vruntime = s64(container_of(root, sched_entity, run_node)->min_vruntime);
        if (rbtree_node *first = rb_first_cached(&cfs_rq->tasks_timeline))
            left_deadline = s64(container_of(first, sched_entity, run_node)->deadline);
        if (sched_entity *last = __pick_last_entity(cfs_rq))
            right_vruntime = s64(last->vruntime);
        // These copies must come before avg_vruntime, which moves zero_vruntime to the average and
        // rebases the sum. With one queued entity of weight 1024 at 10 past a zero_vruntime of
        // 1000, the dump shows 1000 and 10240; read afterwards, they would be 1010 and 0.
        zero_vruntime = s64(cfs_rq->zero_vruntime);
        sum_w_vruntime = cfs_rq->sum_w_vruntime;
        sum_weight = cfs_rq->sum_weight;
        sum_shift = cfs_rq->sum_shift;
        // Not a plain read: it writes zero_vruntime and sum_w_vruntime, so it needs the lock. It
        // also counts a queued running entity, which the copied sum and weight leave out.
        avg_vruntime_v = s64(avg_vruntime(cfs_rq));
        raw_spin_rq_unlock(rq);
        arch_local_irq_restore(flags);
    }
    // The sign is removed first, because a small negative sum cast to u64 would count as 64 bits.
    u64 mag = sum_w_vruntime < 0 ? u64(-sum_w_vruntime) : u64(sum_w_vruntime);
    SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "left_deadline", SPLIT_NS(left_deadline));
    SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "left_vruntime", SPLIT_NS(left_vruntime));
    SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "zero_vruntime", SPLIT_NS(zero_vruntime));
    // fls64 counts bits from 1, so the figure is the index of the highest set bit: 10240 gives 13,
    // and a sum of 0 gives -1.
    SEQ_printf(m, "  .%-30s: %Ld (%d bits)\n", "sum_w_vruntime", (long long)sum_w_vruntime, fls64(mag) - 1);
    SEQ_printf(m, "  .%-30s: %Lu\n", "sum_weight", (unsigned long long)sum_weight);
    SEQ_printf(m, "  .%-30s: %u\n", "sum_shift", sum_shift);
    SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "avg_vruntime", SPLIT_NS(avg_vruntime_v));
    SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "right_vruntime", SPLIT_NS(right_vruntime));
    SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "spread", SPLIT_NS(right_vruntime - left_vruntime));
    SEQ_printf(m, "  .%-30s: %d\n", "nr_queued", int(cfs_rq->nr_queued));
    SEQ_printf(m, "  .%-30s: %d\n", "h_nr_runnable", int(cfs_rq->h_nr_runnable));
    SEQ_printf(m, "  .%-30s: %d\n", "h_nr_queued", int(cfs_rq->h_nr_queued));
    SEQ_printf(m, "  .%-30s: %d\n", "h_nr_idle", int(cfs_rq->h_nr_idle));
    SEQ_printf(m, "  .%-30s: %ld\n", "load", long(cfs_rq->load.weight));
    SEQ_printf(m, "  .%-30s: %lu\n", "load_avg", cfs_rq->avg.load_avg);
    SEQ_printf(m, "  .%-30s: %lu\n", "runnable_avg", cfs_rq->avg.runnable_avg);
    SEQ_printf(m, "  .%-30s: %lu\n", "util_avg", cfs_rq->avg.util_avg);
    SEQ_printf(m, "  .%-30s: %u\n", "util_est", cfs_rq->avg.util_est);
    SEQ_printf(m, "  .%-30s: %ld\n", "removed.load_avg", long(cfs_rq->removed.load_avg));
    SEQ_printf(m, "  .%-30s: %ld\n", "removed.util_avg", long(cfs_rq->removed.util_avg));
    SEQ_printf(m, "  .%-30s: %ld\n", "removed.runnable_avg", long(cfs_rq->removed.runnable_avg));
}

// One fair sub-queue per CPU: no group scheduling.
void print_cfs_stats(seq_file *m, int cpu) { print_cfs_rq(m, cpu, &cpu_rq(cpu)->cfs); }

void print_rt_rq(seq_file *m, int cpu, rt_rq *rt_rq)
{
    SEQ_printf(m, "\n");
    SEQ_printf(m, "rt_rq[%d]:\n", cpu);
    SEQ_printf(m, "  .%-30s: %lu\n", "rt_nr_running", (unsigned long)rt_rq->rt_nr_running);
}

void print_rt_stats(seq_file *m, int cpu)
{
    rcu_read_guard rcu;
    print_rt_rq(m, cpu, &cpu_rq(cpu)->rt);
}

// The running count belongs to this CPU's queue, while the two bandwidth figures are reached
// through rq->rd.
void print_dl_stats(seq_file *m, int cpu)
{
    rq *rq = cpu_rq(cpu);
    SEQ_printf(m, "\n");
    SEQ_printf(m, "dl_rq[%d]:\n", cpu);
    SEQ_printf(m, "  .%-30s: %lu\n", "dl_nr_running", (unsigned long)rq->dl.dl_nr_running);
    dl_bw *b = &rq->rd->dl_bw;
    SEQ_printf(m, "  .%-30s: %lld\n", "dl_bw->bw", (long long)b->bw);
    SEQ_printf(m, "  .%-30s: %lld\n", "dl_bw->total_bw", (long long)b->total_bw);
}

// Prints one row whose widths must stay in step with the heading in print_rq.
static void print_task(seq_file *m, rq *rq, task_struct *p)
{
    // Both branches print two characters, which keeps the columns aligned.
    if (rq->curr == p)
        SEQ_printf(m, ">R");
    else
        SEQ_printf(m, " %c", task_state_to_char(p));
    // E means the vruntime is not ahead of the queue's weighted average. With a sum of 10240 and a
    // load of 1024, an entity 10 past zero_vruntime is E and one 11 past is N. S marks a custom
    // slice, which placement and new deadlines leave alone instead of resetting it to the base
    // slice.
    SEQ_printf(m,
               " %15s %5d %9Ld.%06ld   %c   %9Ld.%06ld %c %9Ld.%06ld %9Ld.%06ld "
               "%9Ld   %5d ",
               p->comm, task_pid_nr(p), SPLIT_NS(p->se.vruntime), entity_eligible(&rq->cfs, &p->se) ? 'E' : 'N',
               SPLIT_NS(p->se.deadline), p->se.custom_slice ? 'S' : ' ', SPLIT_NS(p->se.slice),
               SPLIT_NS(p->se.sum_exec_runtime), (long long)(p->voluntary_switches + p->involuntary_switches), p->prio);
    // Wait, sleep and block times are not kept.
    SEQ_printf(m, "%9lld.%06ld %9lld.%06ld %9lld.%06ld", SPLIT_NS(0), SPLIT_NS(0), SPLIT_NS(0));
    SEQ_printf(m, "\n");
}

// Despite the heading, the walk filters by neither state nor queue, so sleeping tasks get rows
// too, judged against this queue's average.
static void print_rq(seq_file *m, rq *rq)
{
    SEQ_printf(m, "\n");
    SEQ_printf(m, "runnable tasks:\n");
    SEQ_printf(m,
               " S            task   PID       vruntime   eligible    "
               "deadline             slice          sum-exec"
               "      switches  prio         wait-time        sum-sleep       "
               "sum-block\n");
    SEQ_printf(m,
               "--------------------------------------------------------------"
               "-----------------------"
               "--------------------------------------------------------------"
               "----------------\n");
    // Without an idle task there is no list to start from, and only the headings are printed.
    task_struct *head = idle_task(0);
    if (!head)
        return;
    // Held for the whole walk, so that a task leaving the list meanwhile is not freed under it.
    rcu_read_guard rcu;
    for (auto *p : list_entries_rcu(&head->tasks, &task_struct::tasks))
        print_task(m, rq, p);
}

// The caller must not hold this queue's lock, since print_cfs_rq takes it.
static void print_cpu(seq_file *m, int cpu)
{
    rq *rq = cpu_rq(cpu);
    SEQ_printf(m, "cpu#%d\n", cpu);
    SEQ_printf(m, "  .%-30s: %d\n", "nr_running", int(rq->nr_running));
    SEQ_printf(m, "  .%-30s: %Ld\n", "nr_switches", (long long)rq->nr_switches);
    SEQ_printf(m, "  .%-30s: %d\n", "nr_uninterruptible", int(rq->nr_uninterruptible));
    SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "next_balance", SPLIT_NS(rq->next_balance));
    SEQ_printf(m, "  .%-30s: %ld\n", "curr->pid", long(task_pid_nr(READ_ONCE(rq->curr))));
    SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "clock", SPLIT_NS(rq->clock));
    SEQ_printf(m, "  .%-30s: %Ld.%06ld\n", "clock_task", SPLIT_NS(rq->clock_task));
    SEQ_printf(m, "  .%-30s: %Ld\n", "avg_idle", (long long)rq->avg_idle);
    SEQ_printf(m, "  .%-30s: %Ld\n", "max_idle_balance_cost", (long long)rq->max_idle_balance_cost);
    print_cfs_stats(m, cpu);
    print_rt_stats(m, cpu);
    print_dl_stats(m, cpu);
    print_rq(m, rq);
}

static void sched_debug_header(seq_file *m)
{
    u64 ktime, sched_clk, cpu_clk;
    {
        // With interrupts off, no handler can run between the three readings and push them apart;
        // the slow printing waits until the guard has ended.
        irq_save_guard g;
        ktime = u64(ktime_get());
        sched_clk = sched_clock();
        cpu_clk = sched_clock_cpu(0);
    }
    const char *version = kernel_version();
    // The precision cuts the version at its first space, or prints it whole if it has none.
    SEQ_printf(m, "Sched Debug Version: v0.11, %s %.*s\n", kernel_release(), int(strcspn(version, " ")), version);
    SEQ_printf(m, "%-40s: %Ld.%06ld\n", "ktime", SPLIT_NS(ktime));
    SEQ_printf(m, "%-40s: %Ld.%06ld\n", "sched_clk", SPLIT_NS(sched_clk));
    SEQ_printf(m, "%-40s: %Ld.%06ld\n", "cpu_clk", SPLIT_NS(cpu_clk));
    SEQ_printf(m, "%-40s: %Ld\n", "jiffies", (long long)jiffies);
    SEQ_printf(m, "\n");
    SEQ_printf(m, "sysctl_sched\n");
    SEQ_printf(m, "  .%-40s: %Ld.%06ld\n", "sysctl_sched_base_slice", SPLIT_NS(sysctl_sched_base_slice));
    SEQ_printf(m, "  .%-40s: %Ld\n", "sysctl_sched_features", (long long)sysctl_sched_features);
    SEQ_printf(m, "  .%-40s: %d (%s)\n", "sysctl_sched_tunable_scaling", int(sysctl_sched_tunable_scaling),
               sched_tunable_scaling_names[sysctl_sched_tunable_scaling]);
    SEQ_printf(m, "\n");
}

void sysrq_sched_debug_show()
{
    sched_debug_header(nullptr);
    print_cpu(nullptr, 0);
    SEQ_printf(nullptr, "\n");
}

void resched_latency_warn(int cpu, u64 latency_ns)
{
    // One warning per hour, with a burst of 1. The state is static and so shared by all CPUs: a
    // warning for one CPU also silences the others for that hour.
    static DEFINE_RATELIMIT_STATE(latency_check_ratelimit, 60 * 60 * HZ, 1);
    if (!__ratelimit(&latency_check_ratelimit))
        return;
    pr_err("sched: CPU %d need_resched set for > %llu ns (%d ticks) without "
           "schedule\n",
           cpu, (unsigned long long)latency_ns, cpu_rq(cpu)->ticks_without_resched);
    // Shows the stack of the CPU running this function, which is the late one only if the caller
    // runs there.
    dump_stack();
}

} // namespace vorel
