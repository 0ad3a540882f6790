// Stack inspection of a task: its stack reference and its wait channel (stacktrace.cpp).
#pragma once

namespace vorel {

struct task_struct;

// The task's stack with a reference taken, or null when it is already gone.
void *try_get_task_stack(task_struct *tsk);
void put_task_stack(task_struct *tsk);
// The first return address outside the scheduler in a sleeping task's stack, or 0.
unsigned long __get_wchan(task_struct *p);

} // namespace vorel
