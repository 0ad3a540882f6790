// Stack dumps in the hosted build: the host's own unwinder walks the frames of the current
// thread (a kernel task runs on a host stack).  Only the current task's stack can be walked.
#include <vorel/dump_stack.h>
#include <vorel/printk.h>
#include <vorel/sched.h>

namespace vorel {

int hosted_backtrace(unsigned long *pcs, int max);

static constexpr int STACK_DUMP_FRAMES = 64;

void show_stack(task_struct *task, unsigned long *sp, const char *log_lvl)
{
    printk("%sCall Trace:\n", log_lvl);
    if (task && task != current)
        return;
    unsigned long pcs[STACK_DUMP_FRAMES];
    int n = hosted_backtrace(pcs, STACK_DUMP_FRAMES);
    // The first frame is this function itself.
    for (int i = 1; i < n; i++)
        printk("%s[%08lx] %pS\n", log_lvl, pcs[i], reinterpret_cast<void *>(pcs[i]));
}

} // namespace vorel
