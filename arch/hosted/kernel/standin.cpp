// Weak stand-ins for services of other subsystems (see hosted/standin.h).
#include <hosted/standin.h>
#include <vorel/console.h>
#include <vorel/crash_services.h>
#include <vorel/kmsg_dump.h>
#include <vorel/moduleparam.h>
#include <vorel/printk.h>

namespace vorel {

int hosted_kmsg_dumps[6];

__weak int oops_in_progress;

__weak void console_unblank() {}
__weak void nbcon_atomic_flush_unsafe() {}
__weak void kmsg_dump_desc(kmsg_dump_reason reason, const char *)
{
    if (unsigned(reason) < 6)
        hosted_kmsg_dumps[reason]++;
}

__weak void bust_spinlocks(int yes)
{
    if (yes) {
        oops_in_progress++;
    } else {
        console_unblank();
        oops_in_progress--;
    }
}
__weak int debug_locks_off() { return 0; }
__weak void print_modules() {}
__weak void sys_info(unsigned long) {}
__weak void print_worker_info(const char *, task_struct *) {}

// The parameter mutexes take their uncontended path.
static int param_lock_depth;
__weak void kernel_param_lock(module *) { param_lock_depth++; }
__weak void kernel_param_unlock(module *) { param_lock_depth--; }
__weak bool kernel_param_locked(module *) { return param_lock_depth > 0; }

__weak unsigned int task_euid(task_struct *) { return 0; }
__weak const char *kernel_release() { return "0.0.0-hosted"; }
__weak const char *kernel_version() { return "#1 hosted"; }
__weak const char *preempt_model_str() { return "PREEMPT"; }

} // namespace vorel
