// The tick's work for the running task: its CPU time, RCU's quiescent states, the lazy
// interrupt work and the scheduler's tick.
#include <vorel/irq_work.h>
#include <vorel/kernel_stat.h>
#include <vorel/preempt.h>
#include <vorel/rcutree.h>
#include <vorel/sched.h>
#include <vorel/timer.h>

namespace vorel {

void update_process_times(int user_tick)
{
    account_process_tick(current, user_tick);
    rcu_sched_clock_irq(user_tick);
    if (in_hardirq())
        irq_work_tick();
    sched_tick();
}

} // namespace vorel
