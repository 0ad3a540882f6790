// The tick's check of the running task's CPU-time timers, in line in the tick's per-task work:
// with no timer of the task's nor of its process's armed (every tick's usual case) it decides
// without a call; otherwise the check goes on out of line from the prefilter's two answers
// (posix-cpu-timers.cpp).
#pragma once

#include <vorel/compiler.h>
#include <vorel/posix-timers.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>

namespace vorel {

void run_posix_cpu_timers_check(task_struct *tsk, bool thread_armed, bool process_armed);

// No expiry cached in any of the three clocks' bases.
__always_inline bool expiry_cache_is_inactive(const posix_cputimers *pct)
{
    return (pct->bases[0].nextevt & pct->bases[1].nextevt & pct->bases[2].nextevt) == ~0ull;
}

__always_inline void run_posix_cpu_timers_inline()
{
    task_struct *tsk = current;
    if (tsk->exit_state & (EXIT_ZOMBIE | EXIT_DEAD))
        return;
    // The test is made once: the check goes on from its two answers.
    bool thread_armed = !expiry_cache_is_inactive(&tsk->posix_cputimers);
    bool process_armed = READ_ONCE(tsk->signal->posix_cputimers.timers_active);
    if (!thread_armed && !process_armed)
        return;
    run_posix_cpu_timers_check(tsk, thread_armed, process_armed);
}

} // namespace vorel
