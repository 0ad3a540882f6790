// Task stacks: their references.  No task is ever freed yet, so dropping the last reference
// leaves the stack in place.
#include <asm/stacktrace.h>
#include <vorel/sched.h>

namespace vorel {

void put_task_stack(task_struct *tsk) { atomic_dec(&tsk->stack_refcount); }

} // namespace vorel
