// Putting a task into a scheduling policy for tests through the kernel's own policy change
// without permission checks: rt_priority 1..99 for FIFO and round-robin, 0 for the fair
// policies (the task's nice value kept); the deadline policy with its parameters (period 0
// means equal to the deadline): 0, -EINVAL for parameters the check refuses, -EBUSY when they
// do not fit in the bandwidth.
#pragma once

#include "../../kernel/sched/sched.h"

#include <vorel/bug.h>
#include <vorel/errno.h>

namespace vorel {

inline void test_set_policy(task_struct *p, u32 policy, int rt_priority)
{
    sched_param sp = {rt_policy(policy) ? rt_priority : 0};
    WARN_ON(sched_setscheduler_nocheck(p, int(policy), &sp) != 0);
}

inline int test_set_dl_policy(task_struct *p, u64 runtime, u64 deadline, u64 period, u64 flags = 0)
{
    sched_attr attr{};
    attr.sched_policy = SCHED_DEADLINE;
    attr.sched_flags = flags;
    attr.sched_runtime = runtime;
    attr.sched_deadline = deadline;
    attr.sched_period = period;
    return sched_setattr_nocheck(p, &attr);
}

} // namespace vorel
