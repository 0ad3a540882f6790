// Tasks in the hosted layer: the current-task variable, the initial task of light mode, and
// the scheduler entry points that the processor layer calls before the scheduler exists.
#pragma once

#include <vorel/sched.h>

namespace vorel {

// Light mode: a current task (the initial task, in RAM) with preemption count 0 and
// interrupts enabled, for unit tests of code that needs only memory and a current task.
void hosted_light_init();
task_struct *hosted_init_task();

// Until the scheduler provides preempt_schedule, the preemption point counts its calls here:
// nothing can set need-resched before then except a test.
extern unsigned long hosted_preempt_schedule_calls;

} // namespace vorel
