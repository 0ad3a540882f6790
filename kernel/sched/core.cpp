// The scheduler as its callers see it while only the boot task runs: every task reports the
// boot task's identity (pid 0, "swapper", root, normal priority), no task is a reclaim victim,
// a workqueue worker, dumping core or signalled, and a voluntary preemption point has no other
// task to switch to, but is a quiescent state for RCU and runs the queued work items.  A sleep
// is a delay of the same length.
#include <asm/delay.h>
#include <vorel/bug.h>
#include <vorel/crash_services.h>
#include <vorel/irqflags.h>
#include <vorel/jiffies.h>
#include <vorel/preempt.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/workqueue.h>

namespace vorel {

int task_pid_nr(task_struct *) { return 0; }
const char *task_comm(task_struct *) { return "swapper"; }
unsigned int task_euid(task_struct *) { return 0; }
const char *preempt_model_str() { return "PREEMPT"; }

const char *current_comm() { return task_comm(current); }
int current_prio() { return 120; }
bool current_is_oom_victim() { return false; }
bool current_is_workqueue_worker() { return false; }
bool current_is_dumping_core() { return false; }
bool fatal_signal_pending_current() { return false; }

// A task's first run: it arrives with interrupts disabled and the count at 2 (the scheduling
// entry and the run-queue lock), and continues preemptible with interrupts on.
void schedule_tail(task_struct *)
{
    WARN_ON(preempt_count() != 2);
    preempt_count_set(0);
    local_irq_enable();
}

// The places where the task could sleep also run the work items queued so far.
void cond_resched()
{
    if (!preempt_count() && !irqs_disabled()) {
        rcu_quiescent_state();
        run_queued_work();
    }
}

void schedule_timeout_uninterruptible(long ticks)
{
    rcu_quiescent_state();
    run_queued_work();
    for (long t = 0; t < ticks; t++)
        udelay(1000000 / HZ);
}

} // namespace vorel
