// The hosted test points' state (see asm/test_points.h).
#include <asm/test_points.h>

namespace vorel {

void (*hosted_prb_cas_hook)(const char *field) = nullptr;
void (*hosted_maple_write_hook)(const char *step) = nullptr;
void (*hosted_kthread_create_hook)(const char *where) = nullptr;
constinit hosted_reclaim_control hosted_reclaim = {};
void (*hosted_seqcount_hook)(const void *seqcount, bool retry) = nullptr;
void (*hosted_syscall_handler_hook)(unsigned long nr) = nullptr;
void (*hosted_task_work_cancel_hook)() = nullptr;

} // namespace vorel
