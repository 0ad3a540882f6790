// Blocking set-up and tear-down steps of the benchmarks, run by process 1.  The benchmarks
// themselves run on the boot task, which the scheduler's start-up made the idle task: it may
// give way but never sleep, so whatever waits for another thread (a flushed work item, a
// kthread's exit) is handed to process 1 while the boot task gives way until it is done.
#include <vorel/irqflags.h>
#include <vorel/preempt.h>
#include <vorel/sched.h>

#include "../tests/shared/process1.h"

void bench_blocking(void (*fn)(void *), void *arg)
{
    using namespace vorel;
    local_irq_enable();
    process1_request r{fn, arg, false};
    process1_hand(&r);
    int saved = preempt_count();
    preempt_count_set(0);
    while (!READ_ONCE(r.done))
        schedule();
    preempt_count_set(saved);
}
