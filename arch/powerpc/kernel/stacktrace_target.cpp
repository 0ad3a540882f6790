// The stack dump on the console: the back chain from the given frame, the current frame, or a
// switched-out task's saved stack pointer.
#include <asm/stack.h>
#include <asm/stacktrace.h>
#include <vorel/dump_stack.h>
#include <vorel/sched.h>

namespace vorel {

void show_stack(task_struct *task, unsigned long *stack, const char *loglvl)
{
    if (!task)
        task = current;
    unsigned long sp = reinterpret_cast<unsigned long>(stack);
    if (!sp)
        sp = task == current ? current_stack_frame() : task->thread.ksp;
    show_stack_back_chain(task, sp, loglvl);
}

} // namespace vorel
