// Sleeping with a timeout.  An unlimited sleep is a plain schedule.  No timer wheel runs yet, so
// nothing would end a timed sleep: a timed sleep gives the processor to the other runnable tasks
// once and reports its time as used up, so that a caller waiting with a time limit sees the
// wake-ups that happened meanwhile and then its time-out.
#include <vorel/dump_stack.h>
#include <vorel/printk.h>
#include <vorel/sched.h>

namespace vorel {

long schedule_timeout(long timeout)
{
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    if (timeout < 0) {
        printk(KERN_ERR "%s: wrong timeout value %lx\n", "schedule_timeout", static_cast<unsigned long>(timeout));
        dump_stack();
        WRITE_ONCE(current->state, TASK_RUNNING);
        return 0;
    }
    yield();
    return 0;
}

} // namespace vorel
