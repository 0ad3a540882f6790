// Where a new task's first switch starts on the console: ksp is the switch frame itself.
#pragma once

#include <vorel/sched.h>

namespace vorel {

__always_inline void arch_set_initial_ksp(task_struct *p, unsigned long switch_frame)
{
    p->thread.ksp = switch_frame;
}

} // namespace vorel
