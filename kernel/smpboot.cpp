// Idle-thread records: CPU 0's is the boot task, recorded by the scheduler's start-up.
#include <vorel/cpumask.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/sched.h>
#include <vorel/smpboot.h>

namespace vorel {

static constinit task_struct *idle_threads[NR_CPUS] = {};

task_struct *idle_thread_get(unsigned cpu)
{
    task_struct *tsk = cpu < NR_CPUS ? idle_threads[cpu] : nullptr;
    if (!tsk)
        return static_cast<task_struct *>(ERR_PTR(-ENOMEM));
    return tsk;
}

void idle_thread_set_boot_cpu() { idle_threads[0] = current; }

} // namespace vorel
