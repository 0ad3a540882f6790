// The tick's work for the running task: the lazy interrupt work and the scheduler's tick.
#include <vorel/irq_work.h>
#include <vorel/preempt.h>
#include <vorel/sched.h>
#include <vorel/timer.h>

namespace vorel {

void update_process_times(int)
{
    if (in_hardirq())
        irq_work_tick();
    sched_tick();
}

} // namespace vorel
