// Task stacks: their end marker and references.  No task is ever freed yet, so dropping the
// last reference leaves the stack in place.
#include <asm/stacktrace.h>
#include <vorel/sched.h>

namespace vorel {

void set_task_stack_end_magic(task_struct *tsk) { *static_cast<u32 *>(tsk->stack) = STACK_END_MAGIC; }

void put_task_stack(task_struct *tsk) { atomic_dec(&tsk->stack_refcount); }

} // namespace vorel
