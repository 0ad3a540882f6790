// Stack-pointer validation and the back-chain walk (stacktrace.cpp).
#pragma once

namespace vorel {

struct task_struct;
struct pt_regs;

// Whether a frame of nbytes at sp lies wholly in one of the task's stacks (its own, the
// interrupt stacks, the emergency stack).
bool validate_sp_size(unsigned long sp, task_struct *p, unsigned long nbytes);
bool validate_sp(unsigned long sp, task_struct *p);
// The task's stack with a reference taken, or null when it is already gone.
void *try_get_task_stack(task_struct *tsk);
void put_task_stack(task_struct *tsk);
// "Call Trace:" and the frames from sp (at most 64), exception frames dumped.
void show_stack_back_chain(task_struct *task, unsigned long sp, const char *loglvl);
// The first return address outside the scheduler in a sleeping task's stack, or 0.
unsigned long __get_wchan(task_struct *p);
void __show_regs(pt_regs *regs);

} // namespace vorel
