// A task's effective I/O priority in line, for the paths that read the caller's own on every
// call (each read and write sets up a control block with it): the priority of the task's I/O
// context when that has a class, else the one its scheduling policy and nice value give.
#pragma once

#include <vorel/compiler.h>
#include <vorel/iocontext.h>
#include <vorel/ioprio.h>
#include <vorel/sched.h>

namespace vorel {

__always_inline int task_ioprio_inline(const task_struct *task)
{
    int prio = task->io_context ? task->io_context->ioprio : 0;
    if (ioprio_class_of(u16(prio)) != IOPRIO_CLASS_NONE_V)
        return prio;
    unsigned cls = IOPRIO_CLASS_BE_V;
    if (task->policy == SCHED_IDLE)
        cls = IOPRIO_CLASS_IDLE_V;
    else if (task->policy == SCHED_FIFO || task->policy == SCHED_RR || task->policy == SCHED_DEADLINE)
        cls = IOPRIO_CLASS_RT_V;
    unsigned level = unsigned(task_nice(task) + 20) / 5;
    return level > IOPRIO_LEVEL_MASK_V ? IOPRIO_INVALID_VALUE : ioprio_value_of(cls, level);
}

} // namespace vorel
