// The process CPU-time limit's expiry: the process's PROF base holds the earliest expiry of its
// CPU-time limit, which the tick's check compares with the group's accumulated time.
#include <vorel/posix-timers.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>

namespace vorel {

void set_process_cpu_timer(task_struct *tsk, unsigned int clkid, u64 *newval, u64 *oldval)
{
    posix_cputimers &pct = tsk->signal->posix_cputimers;
    posix_cputimer_base &base = pct.bases[clkid];
    if (oldval)
        *oldval = base.nextevt;
    if (*newval < base.nextevt)
        WRITE_ONCE(base.nextevt, *newval);
    WRITE_ONCE(pct.timers_active, true);
}

void update_rlimit_cpu(task_struct *task, unsigned long rlim_new)
{
    u64 nsecs = u64(rlim_new) * 1000000000ull;
    set_process_cpu_timer(task, CPUCLOCK_PROF, &nsecs, nullptr);
}

} // namespace vorel
