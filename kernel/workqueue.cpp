// Workqueue workers are the tasks with the worker flag.
#include <vorel/sched.h>

namespace vorel {

bool current_is_workqueue_worker() { return (current->flags & PF_WQ_WORKER) != 0; }

} // namespace vorel
