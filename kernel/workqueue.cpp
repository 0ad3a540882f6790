// The workqueue's part of task reports.  No worker thread exists, so no task has a
// description to add.
#include <vorel/crash_services.h>

namespace vorel {

void print_worker_info(const char *, task_struct *) {}

} // namespace vorel
