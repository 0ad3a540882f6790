// The task's active pid namespace in line, for the hot callers (kill's sending path): the same
// steps as task_active_pid_ns (kernel/pid.cpp), which is this function out of line.
#pragma once

#include <vorel/pid.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>

namespace vorel {

__always_inline pid_namespace *task_active_pid_ns_inline(task_struct *task)
{
    pid *p = rcu_dereference(task->thread_pid);
    return p ? p->numbers[p->level].ns : nullptr;
}

} // namespace vorel
