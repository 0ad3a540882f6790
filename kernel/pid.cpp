// Process ids of tasks as the kernel's reports show them.
#include <vorel/crash_services.h>
#include <vorel/sched.h>

namespace vorel {

int task_pid_nr(task_struct *task) { return task->pid; }

} // namespace vorel
