// The workqueue's part of task reports and decisions.  Workers are the tasks with the worker
// flag; no worker thread exists yet, so no task has a description to add.
#include <vorel/crash_services.h>
#include <vorel/sched.h>

namespace vorel {

void print_worker_info(const char *, task_struct *) {}

bool current_is_workqueue_worker() { return (current->flags & PF_WQ_WORKER) != 0; }

} // namespace vorel
