// Signal-pending state of tasks: the SIGPENDING flag follows the task's pending set.
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/thread_info.h>

namespace vorel {

void recalc_sigpending()
{
    if (!current->pending.signal)
        clear_thread_flag(tif_sigpending);
}

void calculate_sigpending()
{
    set_thread_flag(tif_sigpending);
    recalc_sigpending();
}

} // namespace vorel
