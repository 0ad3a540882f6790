// The scheduler's entry points.  One task runs on the one processor and no other task exists
// to switch to: a reschedule request is served by the running task keeping the processor, so
// schedule clears the request and returns.
#include <vorel/irqflags.h>
#include <vorel/preempt.h>
#include <vorel/sched.h>
#include <vorel/thread_info.h>

namespace vorel {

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
