// The scheduler as its callers see it while only the boot task runs: every task reports the
// boot task's identity (pid 0, "swapper", root, normal priority), no task is a reclaim victim,
// a workqueue worker, dumping core or signalled, and a voluntary preemption point has no other
// task to switch to, but is a quiescent state for RCU.  A sleep is a delay of the same length.
// A reschedule request is served by the running task keeping the processor: schedule clears
// the request and returns.
#include <asm/delay.h>
#include <vorel/bug.h>
#include <vorel/crash_services.h>
#include <vorel/irqflags.h>
#include <vorel/jiffies.h>
#include <vorel/preempt.h>
#include <vorel/sched.h>
#include <vorel/thread_info.h>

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

void cond_resched()
{
    if (!preempt_count() && !irqs_disabled())
        rcu_quiescent_state();
}

void schedule_timeout_uninterruptible(long ticks)
{
    rcu_quiescent_state();
    for (long t = 0; t < ticks; t++)
        udelay(1000000 / HZ);
}

static void __schedule()
{
    clear_thread_flag(tif_need_resched);
    clear_thread_flag(tif_need_resched_lazy);
}

void schedule() { __schedule(); }

// Kernel preemption from the interrupt exit: called with interrupts off and a zero count.
void preempt_schedule_irq()
{
    do {
        preempt_disable();
        local_irq_enable();
        __schedule();
        local_irq_disable();
        preempt_enable_no_resched();
    } while (need_resched());
}

// The scheduler's own functions are not kept in a section of their own yet: no address is one.
bool in_sched_functions(unsigned long) { return false; }

} // namespace vorel
